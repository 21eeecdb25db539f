// A far end that vanishes mid-call (SIPp frozen with SIGSTOP: no BYE, no RTP, no RTCP), with the engine's
// real 30 s: a talking call ends as the far end's hang-up with the reason for the agent; a held call,
// whose customer rightly sends nothing, stays up.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <iostream>
#include <signal.h>

using namespace quortest;

namespace {

class VanishedFarEnd : public ::testing::Test {
protected:
    // A far end that answers and echoes the phone's RTP back, as a talking customer's phone sends media.
    void SetUp() override {
        const int media = FreeUdpPort(2);
        // Its global time-out counts the time it is frozen too.
        farEnd =
            std::make_unique<Sipp>(Sipp::Options{.scenario = scenario("uas_answer.xml"),
                                                 .folder = dir.path(),
                                                 .port = FreeUdpPort(2),
                                                 .keys = {"rtp_port", QString::number(media)},
                                                 .timeoutSeconds = 150,
                                                 .extraArgs = {"-max_recv_loops", "1000", "-mi", "127.0.0.1",
                                                               "-mp", QString::number(media), "-rtp_echo"}});
        ASSERT_TRUE(farEnd->start()) << farEnd->diagnostics().toStdString();
        engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata");
        ASSERT_TRUE(engine->start(farEnd->port()));
        ASSERT_TRUE((*engine)->DialCall(0, "", "", "1000", 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 8000)) << farEnd->diagnostics().toStdString();
    }

    void TearDown() override {
        if (farEnd && frozen)
            ::kill(pid_t(farEnd->pid()), SIGCONT);
    }

    void Freeze() {
        ASSERT_EQ(::kill(pid_t(farEnd->pid()), SIGSTOP), 0);
        frozen = true;
    }
    void Thaw() {
        ASSERT_EQ(::kill(pid_t(farEnd->pid()), SIGCONT), 0);
        frozen = false;
    }

    TempWorkDir dir;
    std::unique_ptr<Sipp> farEnd;
    std::unique_ptr<RecordingEngine> engine;
    bool frozen = false;
};

TEST_F(VanishedFarEnd, ATalkingCallEndsAsTheFarEndsHangUpAndTheAgentIsToldWhy) {
    // A few seconds of talk: the customer's media arrives.
    spin(3000);
    ASSERT_EQ(engine->count(VaxEvent::OnHungupCall), 0);
    const int from = engine->mark();
    Freeze();
    QElapsedTimer silent;
    silent.start();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 45000, from)) << "the call stayed up";
    const qint64 endedAfter = silent.elapsed();
    // The silence rule ended it, not something sooner.
    EXPECT_GE(endedAfter, 28000);
    EXPECT_EQ(engine->params(VaxEvent::OnHungupCall, from), QVariantList({0}));
    EXPECT_FALSE((*engine)->IsLineBusy(0));
    // The reason reaches the agent as an engine message, which the softphone shows as a balloon.
    const QVariantList told = engine->params(VaxEvent::OnVaxErrorMsg, from);
    EXPECT_EQ(told.value(1).toString(), "对方网络中断，通话已结束");
    // Whoever may still hear the call is sent a BYE.
    Thaw();
    EXPECT_TRUE(farEnd->waitFinished(15000)) << farEnd->diagnostics().toStdString();
    EXPECT_FALSE(farEnd->received("BYE").isEmpty()) << farEnd->diagnostics().toStdString();
    std::cout << "far end frozen: the call ended " << endedAfter << " ms later\n";
}

TEST_F(VanishedFarEnd, AHeldCallOutlastsTheSilenceRuleAndResumes) {
    ASSERT_TRUE((*engine)->HoldLine(0));
    ASSERT_TRUE(waitFor([&] { return (*engine)->IsLineHold(0); }, 5000));
    // The hold's re-INVITE is answered and acknowledged: the call is held, not on its way there.
    ASSERT_TRUE(waitFor([&] { return farEnd->received("ACK").size() >= 2; }, 5000))
        << farEnd->diagnostics().toStdString();
    // Held, the customer's phone sends nothing at all, for longer than a talking call may stay silent.
    Freeze();
    spin(40000);
    EXPECT_EQ(engine->count(VaxEvent::OnHungupCall), 0);
    EXPECT_EQ(engine->count(VaxEvent::OnVaxErrorMsg), 0);
    EXPECT_TRUE((*engine)->IsLineBusy(0));

    // Back from hold, the customer is there again and the call goes on.
    Thaw();
    ASSERT_TRUE((*engine)->UnHoldLine(0));
    ASSERT_TRUE(waitFor([&] { return !(*engine)->IsLineHold(0); }, 10000))
        << farEnd->diagnostics().toStdString();
    spin(3000);
    EXPECT_EQ(engine->count(VaxEvent::OnHungupCall), 0);
    ASSERT_TRUE((*engine)->DisconnectCall(0));
    EXPECT_TRUE(farEnd->waitFinished(15000)) << farEnd->diagnostics().toStdString();
}

} // namespace
