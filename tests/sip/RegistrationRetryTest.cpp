// A registration the server refuses or drops is tried again, backing off, until it is taken again: the phone
// never stays unreachable while the agent is signed in.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace siptest;

namespace {

// Answers each new REGISTER in the sink with status (200 takes it, for the lifetime asked); returns the
// arrival times (ms) of the REGISTERs answered by this call.
QList<qint64> answerRegisters(UdpSink &registrar, int &handled, int status) {
    QList<qint64> times;
    registrar.poll();
    for (; handled < registrar.packets().size(); ++handled) {
        const QString request = QString::fromUtf8(registrar.packets()[handled].second);
        if (!request.startsWith("REGISTER "))
            continue;
        times << registrar.packets()[handled].first;
        registrar.reply(RegisterAnswer(request, status));
    }
    return times;
}

int failures(RecordingEngine &engine) {
    return engine.count(VaxEvent::OnFailToRegister) + engine.count(VaxEvent::OnFailToReRegister);
}

TEST(SipRegistrationRetry, AFirstRegistrationRefusedTwiceIsTakenOnTheThirdTry) {
    quortest::TempWorkDir dir;
    Sipp registrar(scenario("reg_fails_twice.xml"), dir.path());
    ASSERT_TRUE(registrar.start()) << registrar.diagnostics().toStdString();
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port()));
    ASSERT_TRUE(engine->RegisterToProxy(1800));
    // 503 at once, 500 two seconds later, 200 four seconds after that: well inside 15 s.
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnSuccessToRegister, 15000))
        << registrar.diagnostics().toStdString();

    EXPECT_EQ(engine.count(VaxEvent::OnFailToRegister), 2);
    const int second = [&] {
        int seen = 0;
        for (int i = 0; i < engine.events().size(); ++i)
            if (engine.events()[i].id == VaxEvent::OnFailToRegister && ++seen == 2)
                return i;
        return 0;
    }();
    EXPECT_EQ(engine.params(VaxEvent::OnFailToRegister), QVariantList({503, QString("Service Unavailable")}));
    EXPECT_EQ(engine.params(VaxEvent::OnFailToRegister, second),
              QVariantList({500, QString("Server Internal Error")}));
    engine->UnInitialize();
    ASSERT_TRUE(registrar.waitFinished(5000)) << registrar.diagnostics().toStdString();
    EXPECT_EQ(registrar.exitCode(), 0) << registrar.diagnostics().toStdString();
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnUnInitialized, 2000));
}

TEST(SipRegistrationRetry, ALostRegistrationIsRetriedWithBackOffUntilTheServerTakesItAgain) {
    quortest::TempWorkDir dir;
    UdpSink registrar;
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(registrar.port()));
    // A short lifetime: liblinphone refreshes within a couple of seconds.
    ASSERT_TRUE(engine->RegisterToProxy(3));
    int handled = 0;
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled, 200);
            return engine.count(VaxEvent::OnSuccessToRegister) == 1;
        },
        5000));

    // The server now refuses: the refresh fails, and so does each retry.
    QList<qint64> refused;
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            refused += answerRegisters(registrar, handled, 503);
            return refused.size() >= 3 && failures(engine) >= 3;
        },
        20000))
        << refused.size() << " refused, " << failures(engine) << " failures reported";
    EXPECT_EQ(engine.count(VaxEvent::OnFailToReRegister), 1);
    // The tries back off instead of hammering the server: two seconds, then four.
    EXPECT_GE(refused[1] - refused[0], 1500);
    EXPECT_GE(refused[2] - refused[1], 3500);
    // One failure reported per refused attempt, no more.
    EXPECT_EQ(failures(engine), refused.size());

    // The server takes registrations again: the next retry registers.
    const int before = engine.mark();
    auto raisedSince = [&](int id) {
        for (int i = before; i < engine.events().size(); ++i)
            if (engine.events()[i].id == id)
                return true;
        return false;
    };
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled, 200);
            return raisedSince(VaxEvent::OnSuccessToRegister) || raisedSince(VaxEvent::OnSuccessToReRegister);
        },
        15000));
    engine->UnInitialize();
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled, 200);
            return raisedSince(VaxEvent::OnUnInitialized);
        },
        5000));
}

} // namespace
