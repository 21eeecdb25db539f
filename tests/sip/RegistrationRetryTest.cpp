// A registration the server refuses or drops is tried again, backing off, until it is taken again: the phone
// never stays unreachable while the agent is signed in.
#include "sip/LinphoneSipEngine.h"
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace quortest;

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

// Starts the engine and registers it with the sink for a short lifetime, which liblinphone refreshes
// within a couple of seconds.
bool registerShortly(UdpSink &registrar, RecordingEngine &engine, int &handled) {
    return engine.start(registrar.port()) && engine->RegisterToProxy(3) &&
           quortest::waitFor(
               [&] {
                   answerRegisters(registrar, handled, 200);
                   return engine.count(VaxEvent::OnSuccessToRegister) == 1;
               },
               5000);
}

int failures(RecordingEngine &engine) {
    return engine.count(VaxEvent::OnFailToRegister) + engine.count(VaxEvent::OnFailToReRegister);
}

// Refuses every REGISTER with status until three were refused (and reported); their arrival times.
QList<qint64> refuseThree(UdpSink &registrar, RecordingEngine &engine, int &handled, int status) {
    QList<qint64> refused;
    const bool done = quortest::waitFor(
        [&] {
            refused += answerRegisters(registrar, handled, status);
            return refused.size() >= 3 && failures(engine) >= 3;
        },
        20000);
    EXPECT_TRUE(done) << refused.size() << " refused, " << failures(engine) << " failures reported";
    return done ? refused : QList<qint64>();
}

TEST(SipRegistrationRetry, AFirstRegistrationRefusedTwiceIsTakenOnTheThirdTry) {
    quortest::TempWorkDir dir;
    ScenarioSipp registrar(scenario("reg_fails_twice.xml"), dir.path());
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
    int handled = 0;
    ASSERT_TRUE(registerShortly(registrar, engine, handled));

    // The server now refuses: the refresh fails, and so does each retry.
    const QList<qint64> refused = refuseThree(registrar, engine, handled, 503);
    ASSERT_EQ(refused.size(), 3);
    EXPECT_EQ(engine.count(VaxEvent::OnFailToReRegister), 1);
    // The tries back off instead of hammering the server: two seconds, then four (each spread by up to a
    // fifth either way, so that phones do not retry in step).
    EXPECT_GE(refused[1] - refused[0], 1500);
    EXPECT_GE(refused[2] - refused[1], 3000);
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

TEST(SipRegistrationRetry, ARefusedRefreshIsRetriedOnlySlowly) {
    // A password changed on the server: the refresh is refused with 403, and so is every retry, until the
    // server takes the extension again. Such a refusal waits the long delay (shortened here) each time.
    constexpr int kRefusedDelayMs = 5000;
    LinphoneSipEngine::SetRefusedRetryDelay(kRefusedDelayMs);
    struct Restore {
        ~Restore() { LinphoneSipEngine::SetRefusedRetryDelay(0); }
    } restore;
    quortest::TempWorkDir dir;
    UdpSink registrar;
    RecordingEngine engine(dir.path() + "/sipdata");
    int handled = 0;
    ASSERT_TRUE(registerShortly(registrar, engine, handled));

    const QList<qint64> refused = refuseThree(registrar, engine, handled, 403);
    ASSERT_EQ(refused.size(), 3);
    EXPECT_EQ(engine.params(VaxEvent::OnFailToReRegister), QVariantList({403, QString("Forbidden")}));
    // Less a fifth at most: the delay's random spread.
    EXPECT_GE(refused[1] - refused[0], kRefusedDelayMs * 8 / 10 - 200);
    EXPECT_GE(refused[2] - refused[1], kRefusedDelayMs * 8 / 10 - 200);

    // Taken again at the next slow retry.
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            answerRegisters(registrar, handled, 200);
            return engine.count(VaxEvent::OnSuccessToRegister) == 2;
        },
        kRefusedDelayMs + 3000));
    engine->UnInitialize();
}

} // namespace
