// The liblinphone backend against a registrar played by the test: keep-alives, and a registrar gone silent.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace quortest;

namespace {

// Answers each REGISTER in the sink with 200 OK; returns how many it answered.
int answerRegisters(UdpSink &registrar, int &handled) {
    registrar.poll();
    for (; handled < registrar.packets().size(); ++handled) {
        const QString request = QString::fromUtf8(registrar.packets()[handled].second);
        if (!request.startsWith("REGISTER "))
            continue;
        registrar.reply(RegisterAnswer(request));
    }
    return handled;
}

TEST(SipKeepAlive, SendsAKeepAliveEveryThreeSeconds) {
    quortest::TempWorkDir dir;
    UdpSink registrar;
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port()));
    ASSERT_TRUE(engine->RegisterToProxy(1800));
    int handled = 0;
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled);
            return engine.count(VaxEvent::OnSuccessToRegister) == 1;
        },
        5000));
    ASSERT_TRUE(engine->EnableKeepAlive(3));

    auto keepAlives = [&] {
        answerRegisters(registrar, handled);
        QList<qint64> times;
        for (const auto &packet : registrar.packets())
            if (packet.second.trimmed().isEmpty())
                times << packet.first;
        return times;
    };
    ASSERT_TRUE(quortest::waitFor([&] { return keepAlives().size() >= 3; }, 12000));
    const QList<qint64> times = keepAlives();
    for (int i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 2500) << i;
        EXPECT_LE(times[i] - times[i - 1], 3500) << i;
    }
    engine->EnableKeepAlive(0);
    engine->UnInitialize();
}

TEST(SipSilentRegistrar, UnInitializeReturnsAtOnceAndReportsTheFailedUnregister) {
    quortest::TempWorkDir dir;
    UdpSink registrar;
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port()));
    ASSERT_TRUE(engine->RegisterToProxy(1800));
    int handled = 0;
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled);
            return engine.count(VaxEvent::OnSuccessToRegister) == 1;
        },
        5000));

    // From now on the registrar answers nothing: the stop goes on behind the returned call.
    engine->UnInitialize();
    EXPECT_EQ(engine.count(VaxEvent::OnUnInitialized), 0);
    EXPECT_FALSE(engine->IsLineBusy(0));
    EXPECT_FALSE(engine->DialCall(0, "", "", "1000", 0, 0));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnUnInitialized, 15000));
    QList<int> ids = engine.ids();
    ids.removeAll(VaxEvent::OnVaxErrorMsg); // the refused dial
    EXPECT_EQ(ids.mid(ids.size() - 3), QList<int>({VaxEvent::OnTryingToUnRegister,
                                                   VaxEvent::OnFailToUnRegister, VaxEvent::OnUnInitialized}));
    registrar.poll();
    EXPECT_TRUE(
        QString::fromUtf8(registrar.packets().last().second).contains(QRegularExpression("Expires: 0")));
}

} // namespace
