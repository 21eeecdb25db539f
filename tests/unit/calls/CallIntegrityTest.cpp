// What the agent sees when events meet: a dial hung up while it rings, reports that arrive after the call
// they belong to, a sign-out in the middle of a call, the wrap-up request overtaken by the countdown, and a
// screen pop left from an earlier call.
#include "tests/unit/calls/CallsFixture.h"

#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

class CallIntegrity : public CallsFixture {};

TEST_F(CallIntegrity, HangingUpARingingDialEndsItOnceAndQuietly) {
    SignIn();
    ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
    Raise(VaxEvent::OnDialingCall, {0, 180, QString("Ringing")});
    ForgetHistory();
    mainForm->HangupCall();
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->CallOutBtn));
    // A late failure report of the cancelled dial, as an engine may send it, ends nothing a second time.
    Raise(VaxEvent::OnDialCallFailed, {0, 487, QString("Request Terminated"), QString()});
    EXPECT_FALSE(quortest::SoundLog::History().contains("hangup.wav"))
        << quortest::SoundLog::History().join(",").toStdString();
    EXPECT_EQ(mainForm->FCurrentArrangeSeconds, 2);
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(0)"});
    EXPECT_TRUE(mainForm->CallOutRequest("8002", false));
}

TEST_F(CallIntegrity, ALateConnectionAfterTheAgentHungUpLeavesTheSoftphoneFree) {
    struct Case {
        const char *name;
        std::function<void()> start;
    };
    const QList<Case> cases = {
        {"a ringing dial", [this] { ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false)); }},
        {"an answered incoming call",
         [this] {
             Incoming("c1", "13800138000");
             mainForm->AcceptCall(0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignIn();
        c.start();
        mainForm->HangupCall();
        ForgetHistory();
        // Queued by the engine before it was told to hang up.
        Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_FALSE(mainForm->FCallTalking);
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        EXPECT_FALSE(mainForm->HoldCallBtn->isEnabled());
        EXPECT_EQ(Statuses(), QStringList());
        EXPECT_TRUE(quortest::SoundLog::History().isEmpty());
        TearDown();
        SetUp();
    }
}

TEST_F(CallIntegrity, SigningOutInTheMiddleOfACallLeavesNothingForTheNextAgent) {
    struct Case {
        const char *name;
        std::function<void()> start;
    };
    const QList<Case> cases = {
        {"an incoming call ringing with its page",
         [this] {
             mainForm->BaseCallinBombScreen = true;
             Incoming("c1", "13800138000");
             ASSERT_TRUE(answerForm->isVisible());
         }},
        {"a connected outbound call with its page",
         [this] {
             mainForm->BaseCalloutBombScreen = true;
             ConnectedOutbound("13800138000");
             mainForm->TransferCallBtn->click();
         }},
        {"a ringing dial", [this] { ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignIn("1002");
        mainForm->PhoneField->setText("13800138000");
        c.start();
        QPointer<TBombScreenForm> pop = mainForm->CurrentBombScreenForm;
        ctrlForm->ReLogin();
        EXPECT_FALSE(answerForm->isVisible());
        EXPECT_EQ(quortest::SoundLog::History().value(quortest::SoundLog::History().size() - 1), "stop");
        EXPECT_FALSE(pop && pop->IsTimerRunning());
        EXPECT_FALSE(transferForm->isVisible());

        // The next agent finds an empty softphone and dials at once.
        ASSERT_TRUE(login("1003"));
        EXPECT_EQ(mainForm->PhoneField->text(), "");
        EXPECT_EQ(mainForm->StatusBar->text(), "");
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        EXPECT_FALSE(Shown(mainForm->HangupBtn));
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_TRUE(mainForm->CallOutRequest("8002", false));
        TearDown();
        SetUp();
    }
}

TEST_F(CallIntegrity, TheOldCountdownCannotEndDuringANewWrapUpRequest) {
    SignIn();
    mainForm->FCurrentShowStatus = "10";
    mainForm->StartArrange(2);
    ForgetHistory();
    // The "70" request waits longer than the running two-second countdown has left; a call arrives
    // meanwhile.
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 2500});
    QTimer::singleShot(2300, mainForm.get(), [this] { Incoming("c9", "13911112222"); });
    mainForm->StartArrange(10);
    EXPECT_EQ(Statuses(), QStringList({"70", "110"}));
    EXPECT_EQ(mainForm->FCurrentRealStatus, "110");
    EXPECT_TRUE(answerForm->isVisible());
}

TEST_F(CallIntegrity, AScreenPopOfAnEarlierCallIsNotRevivedByTheNext) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "13800138000");
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    ASSERT_EQ(ScreenPops().size(), 1);
    TBombScreenForm *old = ScreenPops().first();
    ASSERT_TRUE(old->isVisible());
    finishWrapUp();

    // The next call has no page of its own (the option is off for outbound calls).
    mainForm->BaseCalloutBombScreen = false;
    ConnectedOutbound("13700000000");
    EXPECT_FALSE(old->IsTimerRunning());
    EXPECT_FALSE(old->HangupBtn->isVisibleTo(old));
    EXPECT_FALSE(old->AnswerBtn->isVisibleTo(old));
    EXPECT_EQ(mainForm->CurrentBombScreenForm, nullptr);
    mainForm->HangupCall();
    EXPECT_EQ(ScreenPops().size(), 1);
}

TEST_F(CallIntegrity, TheAlertIsInFrontOfTheCustomerPage) {
    SignIn();
    mainForm->BaseCallinBombScreen = true;
    Incoming("c1", "13800138000");
    ASSERT_EQ(ScreenPops().size(), 1);
    EXPECT_TRUE(answerForm->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(QTest::qWaitForWindowActive(answerForm.get(), 2000));
}

} // namespace
