// Inbound calls: ringing, automatic answer, answering, the busy rules for a second call, and missed calls.
#include "tests/unit/calls/CallsFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class Inbound : public CallsFixture {};

TEST_F(Inbound, ACallFindingTheAgentFreeRingsAndIsAnsweredFromTheAlert) {
    SignIn();
    Incoming("c1", "13800138000");
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_EQ(mainForm->FCallId, "c1");
    EXPECT_EQ(mainForm->FCallerId, "13800138000");
    EXPECT_EQ(mainForm->FCallingPhone, "13800138000");
    EXPECT_FALSE(mainForm->FCallout);
    EXPECT_FALSE(mainForm->FCallInAnswer);
    EXPECT_TRUE(Shown(mainForm->HangupBtn));
    EXPECT_FALSE(Shown(mainForm->CallOutBtn));
    EXPECT_EQ(Statuses(), QStringList{"110"});
    EXPECT_EQ(mainForm->FCurrentRealStatus, "110");
    EXPECT_TRUE(answerForm->isVisible());
    EXPECT_EQ(answerForm->PhoneLabel->text(), "13800138000");
    EXPECT_EQ(quortest::SoundLog::History(), QStringList{"ring.wav(loop)"});
    EXPECT_EQ(mainForm->StatusBar->text().trimmed(), "");

    answerForm->AnswerBtn->click();
    EXPECT_TRUE(mainForm->FAnswerCall);
    EXPECT_TRUE(mainForm->FCallInAnswer);
    EXPECT_FALSE(answerForm->isVisible());
    EXPECT_EQ(quortest::SoundLog::History(), QStringList({"ring.wav(loop)", "stop"}));
    EXPECT_EQ(Ops(), QStringList{"AcceptCall(0,c1,0,0)"});

    // The engine reports the answered call connected.
    fake()->deliverQueued();
    EXPECT_EQ(Statuses(), QStringList({"110", "100"}));
    EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
}

TEST_F(Inbound, TheAlertRefusesTheCall) {
    SignIn();
    Incoming("c1", "8002");
    answerForm->HangupBtn->click();
    EXPECT_EQ(Ops(), QStringList{"RejectCall(c1)"});
    EXPECT_FALSE(answerForm->isVisible());
    EXPECT_FALSE(mainForm->IsBusy());
    // Refusing puts the flag back to outbound, the value an incoming call had cleared.
    EXPECT_TRUE(mainForm->FCallout);
    // The engine then reports the end of the refused call: the agent becomes busy.
    fake()->deliverQueued();
    EXPECT_EQ(Statuses(), QStringList({"110", "30"}));
}

TEST_F(Inbound, CallerIdsOfAnyContentAreShownAsTheyAre) {
    // An empty id, markup, 200 digits, non-Latin text with an entity, and a line break: each must
    // arrive in the label and in FCallingPhone unchanged.
    const QList<QString> ids = {"", "<b>x</b>", QString(200, '9'), "张三&amp;<i>", "8001\n8002"};
    SignIn();
    int n = 0;
    for (const QString &id : ids) {
        SCOPED_TRACE(id.left(20).toStdString());
        // Each call needs an id of its own, c1 to c5, because the matching end event names the
        // call it ends. The loop also shows that calls keep ringing after a missed one has
        // switched the agent to busy.
        const QString callId = "c" + QString::number(++n);
        Incoming(callId, id);
        ASSERT_TRUE(answerForm->isVisible());
        EXPECT_EQ(answerForm->PhoneLabel->text(), id);
        // Comparing the text is not enough: a label on automatic format returns the same string
        // but draws "<b>x</b>" as a bold x.
        EXPECT_EQ(answerForm->PhoneLabel->textFormat(), Qt::PlainText);
        EXPECT_EQ(mainForm->FCallingPhone, id);
        Raise(VaxEvent::OnIncomingCallEnded, {callId});
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_FALSE(answerForm->isVisible());
    }
}

TEST_F(Inbound, HiddenNumbersAreMaskedInTheAlertOnly) {
    SignIn("1002");
    Incoming("c1", "13800138000");
    EXPECT_EQ(answerForm->PhoneLabel->text(), "138****8000");
    // Masking is a matter of display. The stored caller id keeps all its digits.
    EXPECT_EQ(mainForm->FCallerId, "13800138000");
}

TEST_F(Inbound, AutoAnswerTakesTheCallWithoutRingingOrStatus) {
    SignIn();
    // Set directly after signing in, so the very first call is taken without the alert. Neither
    // the ringing status 110 nor any sound may appear, since the agent is never asked.
    mainForm->FAutoAnswer = true;
    Incoming("c1", "13800138000");
    EXPECT_EQ(Ops(), QStringList{"AcceptCall(0,c1,0,0)"});
    EXPECT_FALSE(answerForm->isVisible());
    EXPECT_EQ(Statuses(), QStringList());
    EXPECT_EQ(quortest::SoundLog::History(), QStringList());
    EXPECT_TRUE(mainForm->FCallInAnswer);
    EXPECT_TRUE(Shown(mainForm->HangupBtn));
}

TEST_F(Inbound, AnAnswerTheEngineRefusesFreesTheSoftphoneButKeepsTheHangupButton) {
    // An engine that raises must be handled like one that returns false, so both runs share the
    // same expectations.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "engine raises" : "engine refuses");
        SignIn();
        Incoming("c1", "13800138000");
        if (throws)
            fake()->setThrows("AcceptCall");
        else
            fake()->setResult("AcceptCall", false);
        mainForm->AcceptCall(0);
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_FALSE(mainForm->FCallInAnswer);
        EXPECT_EQ(Ops(), QStringList({"AcceptCall(0,c1,0,0)", "DisconnectCall(0)"}));
        EXPECT_TRUE(mainForm->StatusTimer->isActive());
        EXPECT_EQ(mainForm->FCurrentArrangeSeconds, 2);
        EXPECT_TRUE(Shown(mainForm->HangupBtn));
        // Pressing it then refuses the call.
        mainForm->HangupBtn->click();
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        // The call id outlives the failed answer: the hangup button still refuses c1 by name, and
        // only then does the call-out button return.
        EXPECT_EQ(fake()->lastCall("RejectCall"), QStringList{"c1"});
        TearDown();
        SetUp();
    }
}

// A second call while the agent is busy: repeated, refused, or ringing in the alert and taken over on line 1
// only when the agent answers it.
TEST_F(Inbound, ASecondCallIsIgnoredTakenOverOnTheAgentsAnswerOrRefused) {
    enum Outcome { Ignored, TakenOver, Refused };
    // How far the first call has come when the second arrives. Ringing means nobody has answered
    // yet; Answered means it was accepted but the engine has not reported the connection;
    // Connected is the default for a case.
    enum First { Ringing, Answered, Connected };
    struct Case {
        const char *name;
        QString current;
        QString callId;
        QString caller;
        Outcome outcome;
        First first = Connected;
    };
    // The call id is looked at first: c1 again is ignored even with another caller's number.
    // Otherwise a call may take over if its caller is the current party, or if the current party
    // is internal and the caller is not. With 8002 on the line, 13800138000 is offered but 8003 is
    // refused; 1012345678 counts as internal on either side. While the first call still rings, the
    // same pairs are refused.
    const QList<Case> cases = {
        {"the same call again", "13800138000", "c1", "13911112222", Ignored},
        {"the same caller again", "13800138000", "c2", "13800138000", TakenOver},
        {"internal hands an outside caller over", "8002", "c2", "13800138000", TakenOver},
        {"internal then another internal", "8002", "c2", "8003", Refused},
        {"outside then another outside", "13800138000", "c2", "13911112222", Refused},
        {"outside then internal", "13800138000", "c2", "8002", Refused},
        {"a 10 number counts as internal when new", "8002", "c2", "1012345678", Refused},
        {"a 10 number counts as internal when current", "1012345678", "c2", "13800138000", TakenOver},
        // Nobody is on the line to hand over or to call again while the first call still rings.
        {"internal still ringing, an outside caller", "8002", "c2", "13800138000", Refused, Ringing},
        {"still ringing, the same caller", "13800138000", "c2", "13800138000", Refused, Ringing},
        {"answered, not yet connected", "8002", "c2", "13800138000", TakenOver, Answered},
    };
    const QString hangUpBoth[] = {"AcceptCall(1,c2,0,0)", "DisconnectCall(0)"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignIn();
        // Automatic answering is for first calls only: it answers no take-over.
        mainForm->FAutoAnswer = c.first == Connected && c.outcome == TakenOver;
        Incoming("c1", c.current);
        // With automatic answering on, the first call has already been accepted, and a second
        // accept must not be sent for it.
        if (c.first != Ringing && !mainForm->FAutoAnswer)
            mainForm->AcceptCall(0);
        if (c.first == Connected)
            Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
        // Remembered before the second call comes in, because a refused or ignored call has to
        // leave the alert exactly as it found it, open or closed.
        const bool firstRinging = answerForm->isVisible();
        ForgetHistory();

        Incoming(c.callId, c.caller);
        // A take-over sends nothing at this point either: the engine hears of it when the agent
        // answers. Just the refused calls produce an operation straight away.
        EXPECT_EQ(Ops(), c.outcome == Refused ? QStringList{"RejectCall(c2)"} : QStringList());
        // The first call's identity stays; no status goes out and the call is not touched.
        EXPECT_EQ(mainForm->FCallId, "c1");
        EXPECT_EQ(mainForm->FCallerId, c.current);
        EXPECT_TRUE(mainForm->IsBusy());
        EXPECT_FALSE(mainForm->FOnTransfer);
        EXPECT_EQ(Statuses(), QStringList());
        if (c.outcome == TakenOver) {
            // It rings in the alert, saying what answering does.
            EXPECT_TRUE(answerForm->isVisible());
            EXPECT_EQ(answerForm->PhoneLabel->text(), c.caller);
            // The note differs by reason. The same caller is announced as calling again, another
            // one as transferred, and both texts say that answering replaces the current call.
            EXPECT_EQ(answerForm->NoteLabel->text(), c.caller == c.current ? "再次来电，接听将替换当前通话"
                                                                           : "转接来电，接听将替换当前通话");
            EXPECT_TRUE(answerForm->NoteLabel->isVisibleTo(answerForm.get()));
            EXPECT_EQ(quortest::SoundLog::History(), QStringList{"ring.wav(loop)"});
            answerForm->AnswerBtn->click();
            EXPECT_EQ(Ops(), QStringList(std::begin(hangUpBoth), std::end(hangUpBoth)));
            EXPECT_FALSE(answerForm->isVisible());
            EXPECT_EQ(quortest::SoundLog::History(), QStringList({"ring.wav(loop)", "stop"}));
        } else {
            // Whatever rang before rings on; nothing new shows or sounds.
            EXPECT_EQ(answerForm->isVisible(), firstRinging);
            EXPECT_EQ(answerForm->PhoneLabel->text(), c.current);
            // Asks whether the note would show if the alert were open, so the check also holds
            // when the alert is closed.
            EXPECT_FALSE(answerForm->NoteLabel->isVisibleTo(answerForm.get()));
            EXPECT_EQ(quortest::SoundLog::History(), QStringList());
        }
        EXPECT_EQ(mainForm->FOnTransfer, c.outcome == TakenOver);
        // Hold and transfer belong to a connected call. They are enabled when the first call was
        // connected and stays, and disabled once it has been replaced.
        EXPECT_EQ(mainForm->TransferCallBtn->isEnabled(), c.first == Connected && c.outcome != TakenOver);
        EXPECT_EQ(mainForm->HoldCallBtn->isEnabled(), c.first == Connected && c.outcome != TakenOver);
        EXPECT_EQ(Statuses(), QStringList());

        // The end of the refused or taken-over call's ringing leaves the agent's call alone.
        Raise(VaxEvent::OnIncomingCallEnded, {QString("c2")});
        EXPECT_TRUE(mainForm->IsBusy());
        EXPECT_EQ(answerForm->isVisible(), c.outcome != TakenOver && firstRinging);
        // Line 1 is taken: a further caller who would take over is refused at once.
        if (c.outcome == TakenOver) {
            ForgetHistory();
            Incoming("c3", c.caller);
            EXPECT_EQ(Ops(), QStringList{"RejectCall(c3)"});
            EXPECT_FALSE(answerForm->isVisible());
        }
        TearDown();
        SetUp();
    }
}

// A take-over alert the agent refuses, or whose caller gives up, leaves the current call as it was.
TEST_F(Inbound, ATakeOverAlertRefusedOrGivenUpLeavesTheCurrentCallUndisturbed) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused in the alert" : "the caller gives up");
        SignIn();
        ConnectedOutbound("13800138000");
        ForgetHistory();
        Incoming("c2", "13800138000");
        ASSERT_TRUE(answerForm->isVisible());
        if (refused)
            answerForm->HangupBtn->click();
        else
            Raise(VaxEvent::OnIncomingCallEnded, {QString("c2")});
        // When the agent refuses, the engine must be told. When the caller gives up, the call is
        // already over and nothing is sent.
        EXPECT_EQ(Ops(), refused ? QStringList{"RejectCall(c2)"} : QStringList());
        EXPECT_FALSE(answerForm->isVisible());
        EXPECT_EQ(quortest::SoundLog::History(), QStringList({"ring.wav(loop)", "stop"}));
        EXPECT_TRUE(mainForm->IsBusy());
        EXPECT_TRUE(mainForm->FCallTalking);
        EXPECT_FALSE(mainForm->FOnTransfer);
        EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
        EXPECT_TRUE(mainForm->TransferCallBtn->isEnabled());
        EXPECT_TRUE(Shown(mainForm->HangupBtn));
        EXPECT_EQ(Statuses(), QStringList());
        // The current call ends as any other, and the next call rings normally.
        mainForm->HangupCall();
        EXPECT_EQ(Ops().last(), "DisconnectCall(0)");
        EXPECT_FALSE(Ops().contains("DisconnectCall(1)"));
        Incoming("c3", "13800138000");
        EXPECT_TRUE(answerForm->isVisible());
        EXPECT_FALSE(answerForm->NoteLabel->isVisibleTo(answerForm.get()));
        TearDown();
        SetUp();
    }
}

TEST_F(Inbound, ATakeOverAlertWhoseCurrentCallEndsRingsAsAnOrdinaryCall) {
    for (const bool agentHangsUp : {true, false}) {
        SCOPED_TRACE(agentHangsUp ? "the agent hangs up" : "the customer hangs up");
        // Agent 1002 has hidden numbers, so the test also catches an alert that loses its masking
        // when it changes from a take-over into an ordinary call.
        SignIn("1002");
        ConnectedOutbound("13800138000");
        Incoming("c2", "13800138000");
        ForgetHistory();
        if (agentHangsUp)
            mainForm->HangupCall();
        else
            Raise(VaxEvent::OnHungupCall, {0});
        ASSERT_TRUE(mainForm->IsBusy());
        // The waiting call has moved up to be the current one. Its status 110 follows the 70 that
        // ended the old call, in that order, and the note goes because there is nothing left to
        // replace.
        EXPECT_EQ(mainForm->FCallId, "c2");
        EXPECT_TRUE(answerForm->isVisible());
        EXPECT_EQ(answerForm->PhoneLabel->text(), "138****8000");
        EXPECT_FALSE(answerForm->NoteLabel->isVisibleTo(answerForm.get()));
        EXPECT_EQ(Statuses(), QStringList({"70", "110"}));
        // Answered now, it is the agent's call on line 0.
        answerForm->AnswerBtn->click();
        EXPECT_EQ(Ops(), QStringList({"DisconnectCall(0)", "AcceptCall(0,c2,0,0)"}));
        TearDown();
        SetUp();
    }
}

TEST_F(Inbound, ARefusedSecondCallLeavesTheFirstOneRinging) {
    SignIn();
    Incoming("c1", "13800138000");
    Incoming("c2", "13911112222");
    // Ends the refused call by its own id. The alert belongs to c1, so it stays open, and the
    // single sound entry shows that the ringing was neither stopped nor started afresh.
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c2")});
    EXPECT_TRUE(answerForm->isVisible());
    EXPECT_EQ(quortest::SoundLog::History(), QStringList({"ring.wav(loop)"}));
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_EQ(Ops(), QStringList({"RejectCall(c2)"}));
}

TEST_F(Inbound, DuringAnOutboundCallTheDialledPartyDecidesWhetherASecondCallIsTakenOver) {
    struct Case {
        const char *name;
        QString dialled;
        QString caller;
        bool takenOver;
    };
    // The caller id of the last inbound call (none after login) plays no part.
    const QList<Case> cases = {
        {"customer dialled, another customer calls", "13800138000", "13911112222", false},
        {"customer dialled, a colleague calls", "13800138000", "8002", false},
        {"colleague dialled, she hands a customer over", "8002", "13911112222", true},
        {"colleague dialled, another colleague calls", "8002", "8003", false},
        {"the dialled customer calls back", "13800138000", "13800138000", true},
        // 13911112222 is dialled as 013911112222: the customer calls back without that "0", or with it.
        {"the customer dialled with a 0 calls back without it", "13911112222", "13911112222", true},
        {"the customer dialled with a 0 calls back with it", "13911112222", "013911112222", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignIn();
        // The dialled number takes the place a caller id has for an inbound call. After dialling
        // 8002, 13911112222 is offered as a hand-over; after dialling 13800138000, the same caller
        // is refused.
        ConnectedOutbound(c.dialled);
        ForgetHistory();
        Incoming("c2", c.caller);
        EXPECT_EQ(answerForm->isVisible(), c.takenOver);
        if (c.takenOver)
            answerForm->AnswerBtn->click();
        const QStringList expected = c.takenOver ? QStringList{"AcceptCall(1,c2,0,0)", "DisconnectCall(0)"}
                                                 : QStringList{"RejectCall(c2)"};
        EXPECT_EQ(Ops(), expected);
        EXPECT_EQ(mainForm->FOnTransfer, c.takenOver);
        EXPECT_TRUE(mainForm->IsBusy());
        TearDown();
        SetUp();
    }
}

TEST_F(Inbound, ASecondCallWhileTheAgentIsStillDiallingIsRefused) {
    // Whoever calls while the number check waits (even a customer arriving for a colleague's number, which
    // a connected call would let through) finds nobody on the line to be handed to.
    for (const QString &caller : {QString("13911112222"), QString("8002")}) {
        SCOPED_TRACE(caller.toStdString());
        SignIn();
        server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::Delay, 1, 300});
        // Arranged before dialling, because CallOutRequest waits for the number check. The check
        // is delayed by 300 ms, so a call arriving after 100 ms falls inside that wait.
        QTimer::singleShot(100, mainForm.get(), [&] { Incoming("c2", caller); });
        ASSERT_TRUE(mainForm->CallOutRequest("8002", false));
        // The refusal comes first in the list, ahead of any dialling, which shows that the call
        // arrived while the number was still being checked.
        EXPECT_EQ(Ops().first(), "RejectCall(c2)");
        EXPECT_FALSE(mainForm->FOnTransfer);
        EXPECT_FALSE(Ops().contains("DisconnectCall(0)")) << Ops().join(", ").toStdString();
        TearDown();
        SetUp();
    }
}

TEST_F(Inbound, AMissedCallSwitchesTheAgentToBusy) {
    // The agent starts out with status 10, so the 30 checked below can only come from the missed
    // call.
    SignIn();
    ASSERT_EQ(mainForm->FCurrentShowStatus, "10");
    Incoming("c1", "13800138000");
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    EXPECT_EQ(Statuses(), QStringList({"110", "30"}));
    // Asks the server for its own record too, so the change is proved to have arrived there and
    // not just to show on the softphone.
    EXPECT_EQ(server->agentStatus("1001"), "30");
    EXPECT_EQ(mainForm->FCurrentShowStatus, "30");
    EXPECT_EQ(mainForm->FCurrentRealStatus, "30");
    EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 繁忙");
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->CallOutBtn));
    EXPECT_FALSE(answerForm->isVisible());

    // An answered call ending the same way only frees the softphone.
    Incoming("c2", "13800138000");
    mainForm->AcceptCall(0);
    // Forgets the second call's ringing status and its accept. What follows must be empty: the end
    // of an answered call sends no busy status and no further operation.
    ForgetHistory();
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c2")});
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_EQ(Statuses(), QStringList());
    EXPECT_EQ(Ops(), QStringList());
}

TEST_F(Inbound, ACallerWhoGivesUpWhileTheRingingStatusIsSentLeavesNothingRinging) {
    SignIn();
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 300});
    // Arranged before the call comes in, because Incoming does not return until the status has
    // been sent. The reply is delayed by 300 ms, so the caller gives up at 100 ms, while 110 is
    // still on its way.
    QTimer::singleShot(100, mainForm.get(),
                       [this] { Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")}); });
    Incoming("c1", "13800138000");
    // The alert rang at once and the end of the call silenced it.
    EXPECT_FALSE(answerForm->isVisible());
    const QStringList sounds = quortest::SoundLog::History();
    ASSERT_TRUE(sounds.contains("ring.wav(loop)"));
    // Compares the last of each sound, since what matters is that silence comes after the final
    // ring, however many stops were recorded.
    EXPECT_GT(sounds.lastIndexOf("stop"), sounds.lastIndexOf("ring.wav(loop)"));
    EXPECT_FALSE(mainForm->IsBusy());
    // The missed call's status must win: the late reply to 110 may not put the agent back to
    // ringing.
    EXPECT_EQ(mainForm->FCurrentRealStatus, "30");
}

TEST_F(Inbound, TheAlertRingsBeforeTheServerHearsOfTheCall) {
    SignIn();
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 300});
    // Starts as false, so the test also fails if the timer never fires during the wait.
    bool ringingWhileWaiting = false;
    QTimer::singleShot(100, mainForm.get(), [&] {
        // Looks at the alert and the sound about 100 ms into the 300 ms delay, before the server
        // has replied. An alert that waited for the reply would leave the caller unanswered for as
        // long as the server is slow.
        ringingWhileWaiting =
            answerForm->isVisible() && quortest::SoundLog::History().contains("ring.wav(loop)");
    });
    Incoming("c1", "13800138000");
    EXPECT_TRUE(ringingWhileWaiting);
    EXPECT_TRUE(answerForm->isVisible());
    EXPECT_EQ(Statuses(), QStringList{"110"});
}

} // namespace
