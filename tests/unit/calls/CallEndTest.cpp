// What every way of ending a call resets, row by row, and the line-1 and hold rules of call ends.
#include "tests/unit/calls/CallsFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class CallEnd : public CallsFixture {};

// Declared ahead because Row holds pointers to its member functions.
class CallEndRows;

// One way of ending a call: the two steps to run and the state expected after them. The table
// fills the fields by position, so a field added or moved here must be added or moved in every
// row.
struct Row {
    const char *name;
    // Establishes the call (with its screen pop), then ends it.
    void (CallEndRows::*call)();
    // Compared with DialFails in Check, which expects a different status line for that step.
    void (CallEndRows::*end)();
    // False means the text must be exactly what it was before the end.
    bool statusBarEmptied;
    bool hangupSound;
    // True requires all of it together: Hold shown but disabled, Unhold hidden, Transfer disabled
    // and the transfer window closed. False requires only that at least one of these does not
    // hold.
    bool lineButtonsReset;
    // True expects the ring volume, 3 in Check; false expects the talk volume, 8, to be left as it
    // was.
    bool ringVolume;
    // Engine operations in the exact order they were made; an extra or swapped one fails the row.
    QStringList ops;
    bool popCleared;
    QString realStatus;
    QStringList statuses;
    int wrapUp; // seconds of the countdown started, 0 for none
    bool alertHidden;
    // True means the flag keeps the value it had before the end, not that it must be set; false
    // means it must be cleared.
    bool talkingAfter;
    // True means the flag must be set whatever it was before; false means it must not change.
    bool calloutAfter;
};

class CallEndRows : public CallEnd {
public:
    // The screen pop option goes on before the call starts, since Check needs the page that the
    // call opens.
    void OutboundConnected() {
        mainForm->BaseCalloutBombScreen = true;
        ConnectedOutbound("13800138000");
    }
    void OutboundRinging() {
        mainForm->BaseCalloutBombScreen = true;
        ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
        Raise(VaxEvent::OnDialingCall, {0, 180, QString("Ringing")});
    }
    void IncomingRinging() {
        mainForm->BaseCallinBombScreen = true;
        Incoming("c1", "13800138000");
        ASSERT_TRUE(answerForm->isVisible());
    }
    void HangUp() { mainForm->HangupCall(); }
    void FarEndHangsUp() { Raise(VaxEvent::OnHungupCall, {0}); }
    void DialFails() { Raise(VaxEvent::OnDialCallFailed, {0, 486, QString("Busy Here"), QString()}); }
    void Reject() { mainForm->RejectCall(0); }
    // The id has to match the one IncomingRinging used.
    void CallerGivesUp() { Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")}); }

    // Runs one row: signs in, starts the call, puts the window in a state that resets would
    // visibly change, ends the call and compares. The fixture is then rebuilt, so that no row sees
    // what another left.
    void Check(const Row &row) {
        SCOPED_TRACE(row.name);
        SignIn();
        // The two volumes differ so that the final volume tells which of them was applied last.
        mainForm->BaseRingSound = 3;
        mainForm->BaseTalkSound = 8;
        (this->*row.call)();
        // Kept in a local because the form's own pointer is expected to be null after the end,
        // while the page itself stays open and is still checked.
        TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
        ASSERT_NE(pop, nullptr);

        // A state that every reset would change: held line, open transfer window, talk volume, an alert,
        // a status chosen during the call, a line taken over, something on the status line.
        mainForm->HoldCallBtn->hide();
        mainForm->UnholdCallBtn->show();
        mainForm->TransferCallBtn->setEnabled(true);
        transferForm->show();
        Sounds::SetVolume(TMainForm::VolumeWord(8));
        answerForm->show();
        // The rows that start a wrap-up expect this same value as the real status afterwards.
        mainForm->FCurrentShowStatus = "40";
        mainForm->FOnTransfer = true;
        // With a blank line, cleared and untouched would look the same.
        if (mainForm->StatusBar->text().trimmed().isEmpty())
            mainForm->StatusBar->setText("marker");
        const QString statusBefore = mainForm->StatusBar->text();
        // Both flags depend on how the call was started, so the rows state their expectation
        // relative to these values.
        const bool talkingBefore = mainForm->FCallTalking;
        const bool calloutBefore = mainForm->FCallout;
        // Comes last before the end, so that the operations, statuses and sounds compared below
        // belong to the ending alone.
        ForgetHistory();

        (this->*row.end)();

        // A failed dial puts its reason in place of the dial text.
        const QString emptied =
            row.end == &CallEndRows::DialFails ? QStringLiteral("未接通：对方忙线") : QString();
        EXPECT_EQ(mainForm->StatusBar->text(), row.statusBarEmptied ? emptied : statusBefore);
        EXPECT_FALSE(Shown(mainForm->HangupBtn));
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        EXPECT_EQ(quortest::SoundLog::History().contains("hangup.wav"), row.hangupSound);
        EXPECT_EQ(!Shown(mainForm->UnholdCallBtn) && Shown(mainForm->HoldCallBtn) &&
                      !mainForm->HoldCallBtn->isEnabled() && !mainForm->TransferCallBtn->isEnabled() &&
                      !transferForm->isVisible(),
                  row.lineButtonsReset);
        EXPECT_EQ(Sounds::Volume(), TMainForm::VolumeWord(row.ringVolume ? 3 : 8));
        EXPECT_EQ(Ops(), row.ops);
        // The screen pop's clock stops and its call buttons go, however the call ended.
        EXPECT_FALSE(pop->IsTimerRunning());
        EXPECT_FALSE(pop->AnswerBtn->isVisibleTo(pop));
        EXPECT_FALSE(pop->RejectBtn->isVisibleTo(pop));
        EXPECT_FALSE(pop->HangupBtn->isVisibleTo(pop));
        EXPECT_TRUE(pop->isVisible()); // the page stays open for the agent
        EXPECT_EQ(mainForm->CurrentBombScreenForm == nullptr, row.popCleared);
        EXPECT_EQ(mainForm->FCurrentRealStatus, row.realStatus);
        EXPECT_EQ(Statuses(), row.statuses);
        // A row with 0 seconds also checks that no countdown is running.
        EXPECT_EQ(mainForm->StatusTimer->isActive(), row.wrapUp > 0);
        if (row.wrapUp > 0) {
            EXPECT_EQ(mainForm->FCurrentArrangeSeconds, row.wrapUp);
        }
        EXPECT_EQ(!answerForm->isVisible(), row.alertHidden);
        EXPECT_FALSE(mainForm->IsBusy());
        // For a far-end hangup the row says true, so the result must equal talkingBefore; for an
        // agent's hangup it says false, so the flag must be off even if it was on.
        EXPECT_EQ(mainForm->FCallTalking, row.talkingAfter && talkingBefore);
        // The reject row says true and demands the flag even though the call came in; the rows
        // with false demand calloutBefore.
        EXPECT_EQ(mainForm->FCallout, row.calloutAfter || calloutBefore);
        // Line 1 is dropped, and the take-over flag cleared, exactly where the drop is listed.
        EXPECT_EQ(mainForm->FOnTransfer, !row.ops.contains("DisconnectCall(1)"));

        // The test's own SetUp serves the first row and its own TearDown the last fixture built
        // here, so the calls stay paired.
        pop->close();
        TearDown();
        SetUp();
    }
};

TEST_F(CallEndRows, EveryWayOfEndingACallResetsWhatItShould) {
    using R = CallEndRows;
    const QStringList bothLines = {"DisconnectCall(1)", "DisconnectCall(0)"};
    // A call that was connected sends "70" and winds up for 5 seconds; an outbound one that never
    // connected sends no status and gets 2. Incoming calls that were never answered start no
    // countdown.
    const QList<Row> rows = {
        // name, call, end, status line, sound, line buttons, volume, ops, pop cleared (however the call
        // ended,
        // so no later call reaches the window), real status,
        // statuses, wrap-up, alert hidden, talking kept, callout set
        {"agent hangs up a connected call",
         &R::OutboundConnected,
         &R::HangUp,
         true,
         true,
         true,
         true,
         bothLines,
         true,
         "40",
         {"70"},
         5,
         true,
         false,
         false},
        {"agent hangs up a ringing outbound call",
         &R::OutboundRinging,
         &R::HangUp,
         true,
         false,
         false,
         true,
         bothLines,
         true,
         "40",
         {},
         2,
         true,
         false,
         false},
        {"far end hangs up a connected call",
         &R::OutboundConnected,
         &R::FarEndHangsUp,
         true,
         true,
         true,
         true,
         bothLines,
         true,
         "40",
         {"70"},
         5,
         false,
         true,
         false},
        {"far end ends a call never connected",
         &R::OutboundRinging,
         &R::FarEndHangsUp,
         true,
         true,
         true,
         true,
         bothLines,
         true,
         "40",
         {},
         2,
         false,
         true,
         false},
        {"dial fails",
         &R::OutboundRinging,
         &R::DialFails,
         true,
         true,
         true,
         false,
         {"DisconnectCall(0)"},
         true,
         "40",
         {},
         2,
         false,
         false,
         false},
        {"agent rejects a ringing call",
         &R::IncomingRinging,
         &R::Reject,
         true,
         false,
         false,
         false,
         {"RejectCall(c1)"},
         true,
         "110",
         {},
         0,
         true,
         true,
         true},
        {"agent hangs up a ringing call",
         &R::IncomingRinging,
         &R::HangUp,
         true,
         false,
         false,
         false,
         {"RejectCall(c1)"},
         true,
         "110",
         {},
         0,
         true,
         true,
         true},
        {"caller gives up",
         &R::IncomingRinging,
         &R::CallerGivesUp,
         false,
         false,
         false,
         false,
         {"DisconnectCall(0)"},
         true,
         "30",
         {"30"},
         0,
         true,
         true,
         false},
    };
    // A fatal failure leaves only Check, so the remaining rows still run; the trace set there
    // names the row that failed.
    for (const Row &row : rows)
        Check(row);
}

TEST_F(CallEnd, ARefusedRejectDisconnectsTheLineInstead) {
    SignIn();
    Incoming("c1", "8002");
    // Makes the fake engine refuse the rejection, which is what sends the form on to disconnect
    // the line.
    fake()->setResult("RejectCall", false);
    mainForm->RejectCall(0);
    EXPECT_EQ(Ops(), QStringList({"RejectCall(c1)", "DisconnectCall(0)"}));
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_FALSE(answerForm->isVisible());
    // The looping ring is stopped and no hangup sound follows, as in the table's reject row.
    EXPECT_EQ(quortest::SoundLog::History(), QStringList({"ring.wav(loop)", "stop"}));
}

TEST_F(CallEnd, TheConsultedPartyHangingUpEndsOnlyTheConsultation) {
    SignIn();
    ConnectedOutbound();
    mainForm->TransferCallBtnClick();
    transferForm->TransferText->setText("8002");
    transferForm->TransferCallBtn->click();
    Raise(VaxEvent::OnConnectedCall, {1, QString("127.0.0.1"), 4002});
    // Drops the dialling operations of both calls, so the single disconnect below is the hangup's.
    ForgetHistory();

    Raise(VaxEvent::OnHungupCall, {1});
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(1)"});
    EXPECT_EQ(transferForm->TransferStatusValue->text(), "未转接");
    EXPECT_TRUE(transferForm->TransferCallBtn->isEnabled());
    EXPECT_TRUE(transferForm->isVisible());
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->HangupBtn));
    // No wrap-up status goes out, because the customer's call is still running.
    EXPECT_EQ(Statuses(), QStringList());

    // Events of line 2 end nothing.
    Raise(VaxEvent::OnHungupCall, {2});
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_EQ(fake()->count("DisconnectCall"), 1);
}

TEST_F(CallEnd, ATakenOverCallEndsFullyWhicheverLineReportsIt) {
    SignIn();
    Incoming("c1", "8002");
    mainForm->AcceptCall(0);
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    Incoming("c2", "13800138000");
    answerForm->AnswerBtn->click();
    ASSERT_TRUE(mainForm->FOnTransfer);
    ForgetHistory();

    Raise(VaxEvent::OnHungupCall, {2});
    EXPECT_FALSE(mainForm->FOnTransfer);
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_EQ(Ops(), QStringList({"DisconnectCall(1)", "DisconnectCall(0)"}));
    // The first call was connected, so this is the ending of a talked call.
    EXPECT_EQ(Statuses(), QStringList{"70"});
}

TEST_F(CallEnd, AnAnsweredCallNotYetConnectedIsHungUpNotRefused) {
    SignIn();
    Incoming("c1", "13800138000");
    mainForm->AcceptCall(0);
    // Forgets the accept, so only what the hangup button does is compared.
    ForgetHistory();
    mainForm->HangupBtn->click();
    // The call is already accepted, so the line is disconnected; RejectCall is for one still
    // ringing, as the table's ringing rows show.
    EXPECT_EQ(Ops(), QStringList{"DisconnectCall(0)"});
    EXPECT_TRUE(balloons.isEmpty());
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->CallOutBtn));
    // A short wrap-up, and the ringing status is not left behind to hold back the agent's choices.
    EXPECT_TRUE(mainForm->StatusTimer->isActive());
    EXPECT_EQ(mainForm->FCurrentArrangeSeconds, 2);
    mainForm->PopupBusyBtnClick();
    // The agent's choice goes out at once, during the countdown, and is the only status sent since
    // the accept.
    EXPECT_EQ(Statuses(), QStringList{"30"});
}

TEST_F(CallEnd, FarEndHangingUpAHeldCallShowsTheHoldButtonAgainDisabled) {
    SignIn();
    ConnectedOutbound();
    // Holding swaps the two buttons; the assertion below makes sure the swap happened, or the
    // final checks would prove nothing.
    mainForm->HoldCallBtn->click();
    ASSERT_TRUE(Shown(mainForm->UnholdCallBtn));
    Raise(VaxEvent::OnHungupCall, {0});
    EXPECT_TRUE(Shown(mainForm->HoldCallBtn));
    EXPECT_FALSE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_FALSE(Shown(mainForm->UnholdCallBtn));
}

TEST_F(CallEnd, EngineErrorsWhileEndingLeaveNoBusySoftphone) {
    SignIn();
    ConnectedOutbound();
    // The exception comes in the middle of the hangup, and the form must still come out free.
    fake()->setThrows("DisconnectCall");
    mainForm->HangupCall();
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->CallOutBtn));
    // The next call can start.
    fake()->setThrows("DisconnectCall", false);
    EXPECT_TRUE(mainForm->CallOutRequest("8002", false));
}

TEST_F(CallEnd, AHangupWhileTheTalkingStatusIsSentEndsTheCallForGood) {
    SignIn();
    ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
    // Holds up the talking status request so that the hangup, timed at 100 ms, arrives while the
    // form is still waiting for the reply. Both must be set up before the connection is raised,
    // because that call does not return until the request is over.
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 300});
    QTimer::singleShot(100, mainForm.get(), [this] { Raise(VaxEvent::OnHungupCall, {0}); });
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_FALSE(mainForm->IsBusy());
    // A talked call's wrap-up, and no "talking" left behind to hold back the agent's later choices.
    EXPECT_EQ(Statuses(), QStringList({"90", "100", "70"}));
    EXPECT_EQ(mainForm->FCurrentArrangeSeconds, 5);
    // The value comes from the status in force before the call, not from the talking one whose
    // request was overtaken.
    EXPECT_EQ(mainForm->FCurrentRealStatus, "10");
    EXPECT_TRUE(Shown(mainForm->CallOutBtn));
}

TEST_F(CallEnd, ACallArrivingWhileTheWrapUpStatusIsSentRingsNormally) {
    SignIn();
    ConnectedOutbound();
    // The same timing from the other side: the delayed request is the wrap-up status of the ended
    // call, and the new call arrives before HangupCall returns.
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 300});
    QTimer::singleShot(100, mainForm.get(), [this] { Incoming("c9", "13911112222"); });
    mainForm->HangupCall();
    // Returns at once if the call came in during HangupCall, and otherwise runs the event loop
    // until it does.
    ASSERT_TRUE(quortest::waitFor([this] { return mainForm->FCallId == "c9"; }));
    // What remained of the old call's ending must not clear the new call's id, alert or hangup
    // button.
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_EQ(mainForm->FCallId, "c9");
    EXPECT_TRUE(answerForm->isVisible());
    EXPECT_TRUE(Shown(mainForm->HangupBtn));
}

} // namespace
