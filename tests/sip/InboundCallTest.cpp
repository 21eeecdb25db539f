// Calls that reach the liblinphone backend from a SIPp caller: alert, answer, refusal, cancel, hostile peers.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quortest;

namespace {

class InboundCall : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata");
        // Registered, so that the callers know the token of its Contact as the registrar would tell it.
        ASSERT_TRUE(engine->startRegistered(dir.path()));
        afterStart = engine->mark();
        // The callers here reach the engine directly, as a deployment with the SIP server rule off.
        (*engine)->SetTrustedPeersOnly(false);
    }

    // Starts a SIPp caller that calls user 8001 at the engine.
    void call(const QString &scenarioFile) {
        caller = std::make_unique<ScenarioSipp>(
            scenarioFile, dir.path(),
            QStringList{"-s", "8001", "-key", "rtp_port", QString::number(rtp.port())} +
                engine->contactKeys(),
            "127.0.0.1:" + QString::number(engine->sipPort()));
        ASSERT_TRUE(caller->start()) << diag();
    }

    bool callerPassed() { return caller->waitFinished(10000) && caller->exitCode() == 0; }
    std::string diag() const { return caller ? caller->diagnostics().toStdString() : std::string(); }
    QString callId() const { return caller->sentHeader("Call-ID"); }
    QList<int> responseCodes() const {
        QList<int> codes;
        for (const QString &message : caller->received())
            if (message.startsWith("SIP/2.0 "))
                codes << message.mid(8, 3).toInt();
        return codes;
    }

    quortest::TempWorkDir dir;
    UdpSink rtp;
    std::unique_ptr<RecordingEngine> engine;
    std::unique_ptr<ScenarioSipp> caller;
    int afterStart = 0; // the events of the start and the registration come before
};

TEST_F(InboundCall, RingsWithCallIdAndCallerAndConnectsWhenAccepted) {
    ASSERT_NO_FATAL_FAILURE(call(scenario("uac_call.xml")));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    const QVariantList started = engine->params(VaxEvent::OnIncomingCallStarted);
    ASSERT_EQ(started.size(), 6);
    EXPECT_FALSE(callId().isEmpty());
    EXPECT_EQ(started[0].toString(), callId());
    EXPECT_EQ(started[1].toString(), "Alice");
    EXPECT_EQ(started[2].toString(), "13800000000");
    EXPECT_EQ(started[3].toString(), "8001");
    EXPECT_TRUE(started[4].toString().startsWith("sip:13800000000@127.0.0.1"));
    EXPECT_TRUE(started[5].toString().startsWith("sip:8001@127.0.0.1"));
    EXPECT_FALSE((*engine)->IsLineBusy(0));

    // Taken on line 1, as a call taken over from a colleague is.
    ASSERT_TRUE((*engine)->AcceptCall(1, callId(), 0, 0));
    EXPECT_TRUE((*engine)->IsLineBusy(1));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnConnectedCall), QVariantList({1, "127.0.0.1", rtp.port()}));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnHungupCall), QVariantList({1}));
    EXPECT_FALSE((*engine)->IsLineBusy(1));
    EXPECT_TRUE(callerPassed()) << diag();
    EXPECT_TRUE(responseCodes().contains(180));
    // An answered call is ended by the hang-up event, not by the end of an unanswered one.
    EXPECT_EQ(engine->count(VaxEvent::OnIncomingCallEnded), 0);
    // A second accept of the same call finds nothing to answer.
    EXPECT_FALSE((*engine)->AcceptCall(0, callId(), 0, 0));
}

TEST_F(InboundCall, RejectedCallGetsBusyHereAndEnds) {
    ASSERT_NO_FATAL_FAILURE(call(scenario("uac_call_refused.xml", dir.path(), {{"@CODE@", "486"}})));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    ASSERT_TRUE((*engine)->RejectCall(callId()));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallEnded, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnIncomingCallEnded), QVariantList({callId()}));
    // The caller's ACK closes the refusal silently: the next answer it gets is the one to its OPTIONS probe
    // (a caller that got anything in between fails as an unexpected message).
    EXPECT_TRUE(callerPassed()) << diag();
    const QList<int> codes = responseCodes();
    ASSERT_GE(codes.size(), 2) << diag();
    EXPECT_EQ(codes.mid(codes.size() - 2), QList<int>({486, 200})) << diag();
    EXPECT_EQ(engine->count(VaxEvent::OnHungupCall), 0);
}

TEST_F(InboundCall, CallerCancellingEndsTheIncomingCall) {
    ASSERT_NO_FATAL_FAILURE(call(scenario("uac_call_cancel.xml")));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallEnded, 5000)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnIncomingCallEnded), QVariantList({callId()}));
    EXPECT_TRUE(callerPassed()) << diag();
    // Too late to answer now.
    EXPECT_FALSE((*engine)->AcceptCall(0, callId(), 0, 0));
    EXPECT_FALSE((*engine)->IsLineBusy(0));
}

TEST_F(InboundCall, HostilePeerGetsAnswersAndItsNamelessCallIsStillACall) {
    ASSERT_NO_FATAL_FAILURE(call(scenario("uac_hostile.xml")));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 8000)) << diag();
    const QVariantList started = engine->params(VaxEvent::OnIncomingCallStarted);
    ASSERT_EQ(started.size(), 6);
    EXPECT_EQ(started[0].toString(), callId());
    EXPECT_EQ(started[2].toString(), "");
    ASSERT_TRUE((*engine)->RejectCall(callId()));
    EXPECT_TRUE(callerPassed()) << diag();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallEnded, 3000));
    quortest::spin(300);
    // Nothing but the nameless call was reported; the REFER placed no call of ours on any line.
    const QList<int> ids = engine->ids().mid(afterStart);
    EXPECT_EQ(ids, QList<int>({VaxEvent::OnIncomingCallStarted, VaxEvent::OnIncomingCallEnded}));
    EXPECT_FALSE((*engine)->IsLineBusy(0));
    EXPECT_FALSE((*engine)->IsLineBusy(1));
}

} // namespace
