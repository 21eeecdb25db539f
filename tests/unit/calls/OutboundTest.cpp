// Outbound calls: the number check and its refusals, dialling on line 0, the status line, the dial pad and
// the dial progress events.
#include "tests/unit/calls/CallsFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class Outbound : public CallsFixture {};

TEST_F(Outbound, CheckedNumberIsDialledWithItsLeadingZeroAndShownOnTheStatusLine) {
    SignIn();
    mainForm->PhoneField->setText("13911112222");
    mainForm->CallOutBtn->click();

    // The check gets the number as typed; the engine, the status line and the field get the "0".
    EXPECT_EQ(Checked(), QStringList{"13911112222"});
    EXPECT_EQ(Ops(), QStringList{"DialCall(0,,,013911112222,0,0)"});
    EXPECT_EQ(mainForm->StatusBar->text(), "013911112222 上海 移动 拨号中...");
    EXPECT_EQ(mainForm->PhoneField->text(), "013911112222");
    EXPECT_EQ(mainForm->FCallingPhone, "013911112222");
    EXPECT_TRUE(mainForm->FCallout);
    // The busy state starts with the dial, not with the connection. The call button is only hidden
    // behind the hang-up button and stays enabled, so it works as soon as it is shown again.
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_TRUE(Shown(mainForm->HangupBtn));
    EXPECT_FALSE(Shown(mainForm->CallOutBtn));
    EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
    // Status 90 is reported at the dial and 100 is added by the connection, so the second check
    // below expects both in that order.
    EXPECT_EQ(Statuses(), QStringList{"90"});
    EXPECT_EQ(mainForm->FCurrentRealStatus, "90");

    // Ringing changes nothing on the status line; the connection turns "拨号中" into "通话中".
    Raise(VaxEvent::OnDialingCall, {0, 180, QString("Ringing")});
    EXPECT_EQ(mainForm->StatusBar->text(), "013911112222 上海 移动 拨号中...");
    // Set just before the connection so that the volume check at the end proves the connection
    // handler applies this setting: 7 must come back as VolumeWord(7).
    mainForm->BaseTalkSound = 7;
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_EQ(mainForm->StatusBar->text(), "013911112222 上海 移动 通话中...");
    EXPECT_EQ(Statuses(), QStringList({"90", "100"}));
    EXPECT_EQ(mainForm->FCurrentRealStatus, "100");
    EXPECT_TRUE(mainForm->FCallTalking);
    EXPECT_TRUE(mainForm->HoldCallBtn->isEnabled());
    EXPECT_TRUE(mainForm->TransferCallBtn->isEnabled());
    EXPECT_EQ(quortest::SoundLog::History(), QStringList{"connect.wav"});
    EXPECT_EQ(Sounds::Volume(), TMainForm::VolumeWord(7));
}

// This account has hidden numbers. The mask keeps the first three and the last four digits, so
// 13800138000 shows as 138****8000, while the engine still needs the full number to dial.
TEST_F(Outbound, HiddenNumbersAreMaskedOnTheStatusLineOnlyAndTheFieldIsLeftAlone) {
    SignIn("1002");
    mainForm->PhoneField->setText("13800138000");
    mainForm->CallOutBtnClick();
    // The number is the fourth argument of DialCall, after the line and two empty texts, hence
    // index 3.
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "13800138000");
    EXPECT_EQ(mainForm->StatusBar->text(), "138****8000 北京 联通 拨号中...");
    EXPECT_EQ(mainForm->PhoneField->text(), "13800138000");
}

// Every way a request ends before dialling: nothing is dialled and the softphone is free again.
TEST_F(Outbound, RefusedRequestsDialNothingAndLeaveTheSoftphoneFree) {
    // One row per way to be refused. prepare runs after the form is reset, asksServer tells
    // whether the refusal comes before or after the number check, and an empty boxTexts means the
    // refusal must be silent.
    struct Case {
        const char *name;
        QString phone;
        std::function<void()> prepare;
        bool asksServer;
        QStringList boxTexts;
    };
    const QList<Case> cases = {
        {"empty number", "", {}, false, {}},
        {"already busy", "13800138000", [this] { mainForm->FBusy = true; }, false, {}},
        {"call shown in progress", "13800138000", [this] { mainForm->HangupBtn->show(); }, false, {}},
        {"call in progress while the window is in the tray",
         "13800138000",
         [this] {
             // Hiding the window makes isVisible() false for the button in it too, although the
             // button itself was shown. A busy test built on isVisible() would let a second call
             // through here.
             mainForm->HangupBtn->show();
             mainForm->hide();
         },
         false,
         {}},
        {"refused by the server", "13500000000", {}, true, {"该号码已列入黑名单，禁止呼出"}},
        {"server does not answer",
         "13800138000",
         [this] {
             server->scriptFailure("/client/api/validate_phone.json",
                                   {devserver::FailureKind::CloseWithoutAnswer, -1});
         },
         true,
         {}},
        {"server answers garbage",
         "13800138000",
         [this] {
             server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::NotJson, -1});
         },
         true,
         {}},
    };
    SignIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one form, engine and server, so each round drops the recorded traffic and
        // scripted failures and puts the buttons back to idle before prepare runs. Without this a
        // row would be judged by what the row before it left behind.
        ForgetHistory();
        server->clearFailures();
        mainForm->FBusy = false;
        mainForm->show();
        mainForm->HangupBtn->hide();
        mainForm->CallOutBtn->show();
        if (c.prepare)
            c.prepare();
        // Some rows start busy. A refusal must not clear the busy state of a call already there,
        // nor leave one behind of its own, so the state is compared with this value and not with
        // false.
        const bool busyBefore = mainForm->IsBusy();
        EXPECT_FALSE(mainForm->CallOutRequest(c.phone, false));
        EXPECT_EQ(fake()->count("DialCall"), 0);
        // Only whether the server was asked: the request helper may try a silent server more than once.
        EXPECT_EQ(!Checked().isEmpty(), c.asksServer);
        EXPECT_EQ(Statuses(), QStringList());
        EXPECT_EQ(mainForm->IsBusy(), busyBefore);
        EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
        EXPECT_EQ(boxTexts(), c.boxTexts);
    }
}

// The markup must reach the box character for character. The code 3 marks the answer as a refusal,
// so no call is started.
TEST_F(Outbound, ARefusalShowsTheServersMessageAsPlainText) {
    SignIn();
    server->scriptAnswer("/client/api/validate_phone.json", {{"code", 3}, {"message", "<b>禁止</b> 呼出"}},
                         1);
    EXPECT_FALSE(mainForm->CallOutRequest("13800138000", false));
    EXPECT_EQ(boxTexts(), QStringList{"<b>禁止</b> 呼出"});
    EXPECT_EQ(boxes.at(0).title, "呼叫中心");
    EXPECT_FALSE(mainForm->FCallout);
}

TEST_F(Outbound, CityAndCarrierFromTheServerAreShownAsPlainText) {
    SignIn();
    server->scriptAnswer("/client/api/validate_phone.json",
                         {{"code", 0}, {"city", "<b>北京</b>"}, {"isp", "<img src=x>"}}, 1);
    ASSERT_TRUE(mainForm->CallOutRequest("8002", false));
    EXPECT_EQ(mainForm->StatusBar->text(), "8002 <b>北京</b> <img src=x> 拨号中...");
    // The text comparison alone cannot prove this: text() returns the same string whether or not
    // the tags are rendered. The plain format is what keeps them from being interpreted.
    EXPECT_EQ(mainForm->StatusBar->textFormat(), Qt::PlainText);
}

TEST_F(Outbound, AnEngineThatRefusesOrFailsToDialEndsQuietly) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "engine raises" : "engine refuses");
        SignIn();
        if (throws)
            fake()->setThrows("DialCall");
        else
            fake()->setResult("DialCall", false);
        mainForm->PhoneField->setText("8002");
        EXPECT_FALSE(mainForm->CallOutRequest("8002", false));
        EXPECT_EQ(Ops(), QStringList({"DialCall(0,,,8002,0,0)", "DisconnectCall(0)"}));
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_TRUE(Shown(mainForm->CallOutBtn));
        EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
        EXPECT_EQ(mainForm->StatusBar->text().trimmed(), "");
        EXPECT_EQ(Statuses(), QStringList());
        EXPECT_TRUE(boxes.empty());
        // The agent can try again at once.
        fake()->setThrows("DialCall", false);
        // Both settings are restored whichever way was scripted, so the same lines serve both
        // rounds.
        fake()->setResult("DialCall", true);
        EXPECT_TRUE(mainForm->CallOutRequest("8002", false));
        mainForm->HangupCall();
        // The fixture is rebuilt by hand so that the second round signs in on a fresh form and
        // engine. The framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
    }
}

TEST_F(Outbound, ABusyLineZeroIsDroppedBeforeDialling) {
    SignIn();
    // The fake goes on answering "busy" after the disconnect, so the dial must follow without
    // waiting for the line to report itself free.
    fake()->setResult("IsLineBusy", true);
    ASSERT_TRUE(mainForm->CallOutRequest("8002", false));
    EXPECT_EQ(Ops(), QStringList({"DisconnectCall(0)", "DialCall(0,,,8002,0,0)"}));
}

TEST_F(Outbound, DialPadSendsTonesAndStopsAtThirtyTwoCharacters) {
    SignIn();
    mainForm->Num5Btn->click();
    // The button numbers do not follow the key order: Num11Btn is "*" and Num10Btn is "#".
    mainForm->Num11Btn->click();
    mainForm->Num10Btn->click();
    EXPECT_EQ(mainForm->PhoneField->text(), "5*#");
    EXPECT_EQ(mainForm->PhoneField->cursorPosition(), 3);
    EXPECT_EQ(Ops(), QStringList({"DigitDTMF(0,5)", "DigitDTMF(0,*)", "DigitDTMF(0,#)"}));

    // 31 characters leave room for one more: "2" makes 32 and "3" is dropped. The dropped key
    // sends no tone either, so the count is three from the buttons plus one, 4.
    mainForm->PhoneField->setText(QString(31, '1'));
    mainForm->AppendDialKey("2");
    mainForm->AppendDialKey("3");
    EXPECT_EQ(mainForm->PhoneField->text(), QString(31, '1') + "2");
    EXPECT_EQ(fake()->count("DigitDTMF"), 4);

    // A tone the engine cannot send still lands in the field.
    fake()->setThrows("DigitDTMF");
    mainForm->PhoneField->clear();
    mainForm->AppendDialKey("7");
    EXPECT_EQ(mainForm->PhoneField->text(), "7");

    mainForm->DeleteBtn->click();
    EXPECT_EQ(mainForm->PhoneField->text(), "");
}

TEST_F(Outbound, ProvisionalAnswersAndEventsOfOtherLines) {
    SignIn();
    ASSERT_TRUE(mainForm->CallOutRequest("8002", false));
    for (int code : {100, 180, 183, 184})
        Raise(VaxEvent::OnDialingCall, {0, code, QString("x")});
    // City and carrier are empty here but their separating blanks stay, which gives three blanks
    // after the number.
    EXPECT_EQ(mainForm->StatusBar->text(), "8002   拨号中...");

    // A failed dial or a connection on line 2 changes nothing.
    Raise(VaxEvent::OnDialCallFailed, {2, 486, QString("Busy"), QString()});
    Raise(VaxEvent::OnConnectedCall, {2, QString("127.0.0.1"), 4000});
    EXPECT_TRUE(mainForm->IsBusy());
    EXPECT_FALSE(mainForm->FCallTalking);
    EXPECT_EQ(Statuses(), QStringList{"90"});
    EXPECT_EQ(fake()->count("DisconnectCall"), 0);
}

TEST_F(Outbound, AConnectedIncomingCallLeavesTheStatusLineEmpty) {
    SignIn();
    // Emptied first so that the check below sees only what the incoming call writes. The
    // connection turns the text of a dial into "通话中" and must add nothing when there was no dial.
    mainForm->StatusBar->clear();
    Incoming("c1", "13800138000");
    mainForm->AcceptCall(0);
    Raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    EXPECT_EQ(mainForm->StatusBar->text(), "");
    EXPECT_TRUE(mainForm->FCallTalking);
}

} // namespace
