// The liblinphone backend against a registrar played by the test: keep-alives, refreshes of an idle phone,
// and a registrar gone silent.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace quortest;

namespace {

// Answers each REGISTER in the sink with 200 OK; returns how many it answered.
int answerRegisters(UdpSink &registrar, int &handled) {
    // Nothing is answered unless a test gets here, so the waits call this from inside their
    // conditions.
    registrar.poll();
    // The caller keeps the position between calls. It moves past packets of every kind, so
    // repeated polling answers each REGISTER just once.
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

    // A keep-alive is a packet with nothing but whitespace in it. The list is rebuilt from all
    // packets on each call, and REGISTERs arriving meanwhile still get their answer.
    auto keepAlives = [&] {
        answerRegisters(registrar, handled);
        QList<qint64> times;
        for (const auto &packet : registrar.packets())
            if (packet.second.trimmed().isEmpty())
                times << packet.first;
        return times;
    };
    // At one every 3 s the third is due after about 9 s, which leaves some 3 s to spare.
    ASSERT_TRUE(quortest::waitFor([&] { return keepAlives().size() >= 3; }, 12000));
    const QList<qint64> times = keepAlives();
    // Three arrivals give two gaps, each allowed half a second either way: 3010 ms passes, while
    // one lost keep-alive makes a gap near 6000 ms and fails.
    for (int i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 2500) << i;
        EXPECT_LE(times[i] - times[i - 1], 3500) << i;
    }
    engine->EnableKeepAlive(0);
    engine->UnInitialize();
}

// Signed in with no call, the engine sleeps between liblinphone's deadlines; each refresh still reaches
// the registrar before the registration it renews has run out, cycle after cycle, keep-alives or not.
TEST(SipIdlePhone, RefreshesItsRegistrationBeforeItRunsOut) {
    constexpr int kExpiresSeconds = 6;
    for (const bool keepAlives : {false, true}) {
        SCOPED_TRACE(keepAlives ? "with keep-alives" : "without keep-alives");
        quortest::TempWorkDir dir;
        UdpSink registrar;
        RecordingEngine engine(dir.path() + "/sipdata");
        ASSERT_TRUE(engine.start(registrar.port()));
        ASSERT_TRUE(engine->RegisterToProxy(kExpiresSeconds));
        ASSERT_TRUE(engine->EnableKeepAlive(keepAlives ? 3 : 0));
        int handled = 0;
        QList<qint64> answered; // when the registrar took each REGISTER, in ms
        // Answers like answerRegisters, but also keeps the arrival times that the gap check needs.
        auto serve = [&] {
            registrar.poll();
            for (; handled < registrar.packets().size(); ++handled) {
                const auto &[at, data] = registrar.packets()[handled];
                const QString request = QString::fromUtf8(data);
                if (!request.startsWith("REGISTER "))
                    continue;
                registrar.reply(RegisterAnswer(request));
                answered << at;
            }
            return answered.size();
        };
        // Three REGISTERs are the sign-in and two refreshes; waiting for the events too makes sure
        // the engine has taken in the answers. The 24 s limit leaves room for late refreshes: at 7
        // s apart the third comes after 14 s, so the gap check below gets to name the late one.
        ASSERT_TRUE(quortest::waitFor(
            [&] { return serve() >= 3 && engine.count(VaxEvent::OnSuccessToReRegister) >= 2; },
            4 * kExpiresSeconds * 1000));
        for (int i = 1; i < answered.size(); ++i)
            EXPECT_LT(answered[i] - answered[i - 1], kExpiresSeconds * 1000) << "refresh " << i;
        // Refreshes must be reported as such: a second OnSuccessToRegister would mean one was
        // taken for a new sign-in.
        EXPECT_EQ(engine.count(VaxEvent::OnSuccessToRegister), 1);
        EXPECT_EQ(engine.count(VaxEvent::OnFailToReRegister), 0);
        engine->EnableKeepAlive(0);
        engine->UnInitialize();
        // Signing off sends another REGISTER, so the registrar has to go on answering until the
        // stop is reported.
        ASSERT_TRUE(quortest::waitFor(
            [&] {
                serve();
                return engine.count(VaxEvent::OnUnInitialized) == 1;
            },
            15000));
    }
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
    // Still no end reported here, which shows the call returned before the stop was complete.
    EXPECT_EQ(engine.count(VaxEvent::OnUnInitialized), 0);
    EXPECT_FALSE(engine->IsLineBusy(0));
    // A dial during the stop must be refused, and the refusal leaves an error event among the
    // recorded ones.
    EXPECT_FALSE(engine->DialCall(0, "", "", "1000", 0, 0));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnUnInitialized, 15000));
    QList<int> ids = engine.ids();
    ids.removeAll(VaxEvent::OnVaxErrorMsg); // the refused dial
    // Only the last three events count, in this order; earlier ones belong to the start and the
    // sign-in.
    EXPECT_EQ(ids.mid(ids.size() - 3), QList<int>({VaxEvent::OnTryingToUnRegister,
                                                   VaxEvent::OnFailToUnRegister, VaxEvent::OnUnInitialized}));
    // Nothing has read the socket since the sign-in, so the sign-off must be fetched before
    // looking at the last packet.
    registrar.poll();
    EXPECT_TRUE(
        QString::fromUtf8(registrar.packets().last().second).contains(QRegularExpression("Expires: 0")));
}

} // namespace
