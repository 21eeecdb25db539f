// The agent's desk on the softphone: mute, the call line (party, state, clock), tones during a call, the
// words for a failed dial, the balloon for a call refused while busy, and the call shortcuts.
#include "tests/unit/calls/CallsFixture.h"

#include <QShortcut>
#include <QTest>

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class Desk : public CallsFixture {
protected:
    // An incoming call from caller, answered in the alert and connected.
    void AnsweredIncoming(const QString &caller = "13800000006") {
        fake()->farEndCalls("c1", "name", caller);
        fake()->deliverQueued();
        ASSERT_TRUE(answerForm->isVisible());
        answerForm->AnswerBtn->click();
        fake()->deliverQueued();
        ASSERT_TRUE(mainForm->FCallTalking);
    }
    void Keys(const char *sequence, QWidget *where = nullptr) {
        QTest::keySequence(where ? where : mainForm.get(), QKeySequence(QString::fromLatin1(sequence)));
    }
    QString Line() const {
        return mainForm->CallStateLabel->isVisibleTo(mainForm.get()) ? mainForm->CallStateText() : QString();
    }
};

TEST_F(Desk, MuteCutsTheMicrophoneUntilUnmutedOrTheCallEndsAndIsIndependentOfHold) {
    SignIn();
    mainForm->show();
    EXPECT_FALSE(Shown(mainForm->MuteBtn)) << "no mute without a call";
    AnsweredIncoming();
    ASSERT_TRUE(Shown(mainForm->MuteBtn));
    EXPECT_EQ(mainForm->MuteBtn->text(), "静音");

    mainForm->MuteBtn->click();
    EXPECT_TRUE(fake()->microphoneMuted());
    EXPECT_TRUE(mainForm->MuteBtn->isChecked());
    EXPECT_EQ(mainForm->MuteBtn->text(), "已静音");
    EXPECT_TRUE(Line().endsWith("已静音")) << Line().toStdString();

    // Hold and resume leave the microphone cut off; mute leaves the hold alone.
    mainForm->HoldCallBtn->click();
    EXPECT_TRUE(fake()->microphoneMuted());
    Keys("Ctrl+Shift+M");
    EXPECT_FALSE(fake()->microphoneMuted());
    EXPECT_TRUE(fake()->lastCall("HoldLine") == QStringList{"0"} && fake()->count("UnHoldLine") == 0);
    Keys("Ctrl+Shift+M");
    mainForm->UnholdCallBtn->click();
    EXPECT_TRUE(fake()->microphoneMuted());

    // The call ends muted: the next one starts with the microphone on.
    fake()->farEndHangsUp(0);
    fake()->deliverQueued();
    EXPECT_FALSE(fake()->microphoneMuted());
    EXPECT_FALSE(Shown(mainForm->MuteBtn));
    Keys("Ctrl+Shift+M");
    EXPECT_FALSE(fake()->microphoneMuted()) << "muted without a call";
    finishWrapUp();
    AnsweredIncoming("13800000007");
    EXPECT_FALSE(mainForm->MuteBtn->isChecked());
    EXPECT_FALSE(fake()->microphoneMuted());
}

TEST_F(Desk, TheCallLineShowsPartyStateAndClockAndNothingOfTheCallStaysInTheNumberField) {
    SignIn("1002"); // numbers hidden
    mainForm->show();
    fake()->farEndCalls("c1", "name", "13800000006");
    fake()->deliverQueued();
    EXPECT_EQ(Line(), "138****0006 振铃中 00:00");
    answerForm->AnswerBtn->click();
    fake()->deliverQueued();
    EXPECT_EQ(Line(), "138****0006 通话中 00:00");
    // The clock runs.
    EXPECT_TRUE(waitFor([&] { return Line().endsWith("00:01"); }, 3000)) << Line().toStdString();
    mainForm->HoldCallBtn->click();
    spin(10);
    EXPECT_TRUE(Line().startsWith("138****0006 保持中")) << Line().toStdString();
    mainForm->UnholdCallBtn->click();
    spin(10);
    EXPECT_TRUE(Line().startsWith("138****0006 通话中")) << Line().toStdString();

    // Tones, from the pad and the keyboard, go to the call; none is left in the field afterwards.
    fake()->clearCalls();
    mainForm->Num5Btn->click();
    mainForm->PhoneField->setFocus();
    QTest::keyClicks(mainForm->PhoneField, "1#");
    EXPECT_EQ(fake()->callsOf("DigitDTMF").size(), 3);
    EXPECT_EQ(fake()->lastCall("DigitDTMF"), QStringList({"0", "#"}));
    mainForm->HangupBtn->click();
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(mainForm->PhoneField->text(), "");

    // An outbound call shows the number dialled, and leaves nothing to redial either.
    finishWrapUp();
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    EXPECT_EQ(Line(), "139****2222 振铃中 00:00");
    fake()->farEndRefuses(0, 486, "Busy Here");
    fake()->deliverQueued();
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(mainForm->PhoneField->text(), "");
}

TEST_F(Desk, AFailedDialSaysWhyOnTheStatusLine) {
    SignIn();
    const struct {
        int code;
        bool rang;
        QString text;
    } cases[] = {
        {486, true, "未接通：对方忙线"},      {600, false, "未接通：对方忙线"},
        {408, true, "未接通：无人接听"},      {480, true, "未接通：无人接听"},
        {603, true, "未接通：对方拒接"},      {404, false, "未接通：号码不存在"},
        {484, false, "未接通：号码不存在"},   {403, false, "未接通：网络拒绝呼叫"},
        {503, false, "未接通：网络拒绝呼叫"}, {500, true, "未接通：网络拒绝呼叫"},
        {408, false, "未接通：网络不通"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        SoundLog::Clear();
        ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
        if (c.rang)
            fake()->farEndRings(0);
        fake()->farEndRefuses(0, c.code, "x");
        fake()->deliverQueued();
        EXPECT_EQ(mainForm->StatusBar->text(), c.text);
        // Busy gets the short busy tone in place of the hang-up sound.
        const bool busy = c.code == 486 || c.code == 600;
        EXPECT_EQ(SoundLog::History().value(SoundLog::History().size() - 1), busy ? "busy.wav" : "hangup.wav")
            << SoundLog::History().join(' ').toStdString();
        finishWrapUp();
    }
    // A dial cancelled here says nothing.
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    mainForm->HangupBtn->click();
    EXPECT_EQ(mainForm->StatusBar->text(), "");
}

TEST_F(Desk, ACallRefusedWhileBusyIsToldInABalloon) {
    SignIn("1002");
    AnsweredIncoming();
    balloons.clear();
    fake()->farEndCalls("c2", "name", "13900000009");
    fake()->deliverQueued();
    EXPECT_EQ(fake()->lastCall("RejectCall"), QStringList{"c2"});
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons[0].second, "139****0009来电未接（忙线）");
}

TEST_F(Desk, CallShortcutsWorkInEveryCallWindowAndAreShownInTooltips) {
    SignIn();
    mainForm->show();
    // The alert: answer and refuse.
    fake()->farEndCalls("c1", "name", "13800000006");
    fake()->deliverQueued();
    Keys("Ctrl+Shift+S", answerForm.get());
    EXPECT_EQ(fake()->lastCall("AcceptCall").value(1), "c1");
    fake()->deliverQueued();
    ASSERT_TRUE(mainForm->FCallTalking);
    // Hold and resume, then hang up, from the transfer window.
    transferForm->show();
    Keys("Ctrl+Shift+P", transferForm.get());
    EXPECT_EQ(fake()->count("HoldLine"), 1);
    Keys("Ctrl+Shift+P", transferForm.get());
    EXPECT_EQ(fake()->count("UnHoldLine"), 1);
    transferForm->hide();
    Keys("Ctrl+Shift+H");
    EXPECT_FALSE(mainForm->IsBusy());
    finishWrapUp();

    fake()->farEndCalls("c2", "name", "13800000007");
    fake()->deliverQueued();
    Keys("Ctrl+Shift+D", answerForm.get());
    EXPECT_EQ(fake()->lastCall("RejectCall"), QStringList{"c2"});
    EXPECT_FALSE(answerForm->isVisible());
    // With no call the keys do nothing.
    fake()->clearCalls();
    for (const char *keys : {"Ctrl+Shift+S", "Ctrl+Shift+D", "Ctrl+Shift+H", "Ctrl+Shift+P", "Ctrl+Shift+M"})
        Keys(keys);
    EXPECT_EQ(Ops(), QStringList());

    EXPECT_EQ(answerForm->AnswerBtn->toolTip(), "接听 (Ctrl+Shift+S)");
    EXPECT_EQ(answerForm->HangupBtn->toolTip(), "拒接 (Ctrl+Shift+D)");
    EXPECT_EQ(mainForm->HangupBtn->toolTip(), "挂断 (Ctrl+Shift+H)");
    EXPECT_EQ(mainForm->HoldCallBtn->toolTip(), "保持 (Ctrl+Shift+P)");
    EXPECT_EQ(mainForm->MuteBtn->toolTip(), "静音 (Ctrl+Shift+M)");
    // Every button of the call windows has a name a screen reader can say, and Tab reaches the call buttons.
    for (QWidget *window : {static_cast<QWidget *>(mainForm.get()), static_cast<QWidget *>(answerForm.get()),
                            static_cast<QWidget *>(transferForm.get())})
        for (QPushButton *button : window->findChildren<QPushButton *>())
            EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    QStringList stops;
    QWidget *w = mainForm->PhoneField;
    for (int i = 0; i < 40 && w; ++i, w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            stops << w->objectName();
    EXPECT_TRUE(stops.indexOf("Num1Btn") < stops.indexOf("CallOutBtn") &&
                stops.indexOf("CallOutBtn") < stops.indexOf("HoldCallBtn") &&
                stops.indexOf("HoldCallBtn") < stops.indexOf("OptionSetBtn") && stops.indexOf("Num1Btn") > 0)
        << stops.join(' ').toStdString();
}

} // namespace
