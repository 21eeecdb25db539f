// This sign-in's call list: its rules on their own (order, what each call shows, masking, the missed
// count), and inside the whole client: the calls as the agent meets them, the call back with one click,
// and nothing left of it after a re-login.
#include "softphone/CallHistory.h"
#include "softphone/FDeskPages.h"
#include "tests/unit/calls/CallsFixture.h"

#include <QListWidget>
#include <QTest>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// The rule tests pass every time in as an offset from this fixed moment, so durations come out
// exact and no clock is involved.
const QDateTime t0(QDate(2024, 5, 6), QTime(9, 0, 0));

// Takes four calls through their different endings. The id returned at the start ties later
// reports to their entry, while a call refused as busy is complete in one step and has no id.
TEST(CallHistoryRules, NewestFirstWithKindPartyDurationAndOutcome) {
    CallHistory history;
    const int out = history.StartOutgoing("13800138000", false, t0);
    history.Connected(out, t0.addSecs(5));
    // Answered at 5 s and ended at 65 s, which gives the 01:00 expected below: the time spent
    // ringing does not count.
    history.Finished(out, t0.addSecs(65), false);
    const int missed = history.StartIncoming("13900139000", t0.addSecs(100));
    // Finished without a Connected before it is what makes an incoming call a missed one.
    history.Finished(missed, t0.addSecs(110), false);
    history.AddRefusedBusy("8002", t0.addSecs(120));
    const int task = history.StartOutgoing("13700137000", true, t0.addSecs(200));
    history.Ended(task, t0.addSecs(210), CallHistory::FailureReason(486));
    // A late report of a call already ended changes nothing.
    history.Ended(out, t0.addSecs(300), "x");

    const QList<CallHistory::Entry> entries = history.Entries();
    ASSERT_EQ(entries.size(), 4);
    struct Row {
        QString kind, party, duration, outcome;
    };
    // Masking keeps the first three and last four digits of the mobile numbers, while the short
    // extension 8002 stays whole.
    const Row expected[] = {{"呼出（任务）", "137****7000", "00:00", "未接通，对方忙"},
                            {"忙线拒接", "8002", "00:00", "忙线未接"},
                            {"未接", "139****9000", "00:00", "未接听，对方挂断"},
                            {"呼出", "138****8000", "01:00", "已接通，对方挂断"}};
    for (int i = 0; i < 4; ++i) {
        const CallHistory::Entry &e = entries[i];
        EXPECT_EQ(CallHistory::KindText(e), expected[i].kind) << i;
        EXPECT_EQ(CallHistory::Party(e, true), expected[i].party) << i;
        // The time passed in lies long after every call, so an ended call must use its own end
        // time; the answered one would otherwise show 994 seconds. The unanswered calls stay at
        // zero although they rang.
        EXPECT_EQ(CallHistory::DurationText(CallHistory::Seconds(e, t0.addSecs(999))), expected[i].duration)
            << i;
        EXPECT_EQ(e.outcome, expected[i].outcome) << i;
    }
    // Unmasked, and for the call back, the whole number is kept.
    EXPECT_EQ(CallHistory::Party(entries[0], false), "13700137000");
    // Masking belongs to Party alone; the entry itself holds the full number.
    EXPECT_EQ(entries[0].number, "13700137000");
}

TEST(CallHistoryRules, OnlyUnseenMissedAndRefusedWhileBusyCallsAreCounted) {
    CallHistory history;
    const int answered = history.StartIncoming("13900139000", t0);
    history.Connected(answered, t0.addSecs(3));
    history.Finished(answered, t0.addSecs(30), true);
    const int rejected = history.StartIncoming("13900139001", t0);
    // A call the agent declined is known to the agent, so it must not raise the count.
    history.Ended(rejected, t0, "已拒接", true);
    EXPECT_EQ(history.UnseenMissed(), 0);

    const int missed = history.StartIncoming("13900139002", t0);
    EXPECT_EQ(history.UnseenMissed(), 0) << "still ringing";
    history.Finished(missed, t0.addSecs(20), false);
    history.AddRefusedBusy("13900139003", t0.addSecs(40));
    EXPECT_EQ(history.UnseenMissed(), 2);
    history.MarkSeen();
    EXPECT_EQ(history.UnseenMissed(), 0);
    // One and not three: calls already marked as seen do not come back into the count when a new
    // one arrives.
    history.AddRefusedBusy("13900139004", t0.addSecs(50));
    EXPECT_EQ(history.UnseenMissed(), 1);
    history.Clear();
    EXPECT_TRUE(history.Entries().isEmpty());
    EXPECT_EQ(history.UnseenMissed(), 0);
}

// Several SIP codes share one reason, for example 486 and 600 for busy. A code without a wording
// of its own, such as 415, falls back to a general text that carries the number.
TEST(CallHistoryRules, FailureReasonsAndDurations) {
    const QList<QPair<int, QString>> reasons = {
        {486, "对方忙"},         {600, "对方忙"},     {408, "无人接听"},   {480, "无人接听"},
        {603, "对方拒接"},       {404, "号码不存在"}, {484, "号码不存在"}, {403, "网络拒绝"},
        {500, "网络拒绝"},       {503, "网络拒绝"},   {0, "网络不通"},     {487, "坐席取消"},
        {415, "呼叫失败（415）"}};
    for (const auto &[code, reason] : reasons)
        EXPECT_EQ(CallHistory::FailureReason(code), "未接通，" + reason) << code;
    EXPECT_EQ(CallHistory::DurationText(0), "00:00");
    EXPECT_EQ(CallHistory::DurationText(75), "01:15");
    // 3725 is 3600 + 2 * 60 + 5. The hour appears without a leading zero, and shorter durations
    // leave it out.
    EXPECT_EQ(CallHistory::DurationText(3725), "1:02:05");
}

class History : public CallsFixture {
protected:
    // Returns only the first line of each item. The second holds the start time, which depends on
    // when the test runs.
    QStringList rows() const {
        QStringList texts;
        for (int i = 0; i < mainForm->HistoryPage->HistoryList->count(); ++i)
            texts << mainForm->HistoryPage->HistoryList->item(i)->text().section('\n', 0, 0);
        return texts;
    }
    // isVisibleTo asks whether the badge would show if the form were shown, so the result does not
    // depend on a window being on screen.
    bool badgeShown() const { return mainForm->RecordBadge->isVisibleTo(mainForm.get()); }
};

TEST_F(History, MissedAndRefusedWhileBusyCallsShowOnTheTabAndAreCalledBackWithOneClick) {
    SignIn();
    // A caller who gives up while it rings.
    Incoming("c1", "13900139000");
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    finishWrapUp();
    EXPECT_TRUE(badgeShown());
    EXPECT_EQ(mainForm->RecordBadge->text(), "1");
    // One who calls while the agent talks to somebody else.
    ConnectedOutbound("13800138000");
    Incoming("c2", "13700137000");
    // Counted at once, while the agent's own call is still going on.
    EXPECT_EQ(mainForm->RecordBadge->text(), "2");
    mainForm->HangupCall();
    finishWrapUp();

    mainForm->RecordTabBtn->click();
    EXPECT_TRUE(mainForm->HistoryPage->isVisibleTo(mainForm.get()));
    EXPECT_FALSE(mainForm->CallPanel->isVisibleTo(mainForm.get()));
    EXPECT_FALSE(badgeShown()) << "seen once the list is open";
    // Newest first by when each call began: the refused one came during the outbound call.
    EXPECT_EQ(rows(),
              (QStringList{"忙线拒接  13700137000", "呼出  13800138000  00:00", "未接  13900139000"}));

    // Checked() must hold just the number called back, so what the earlier calls recorded is
    // dropped first. The rows of the list stay, as the next lines use them.
    ForgetHistory();
    QListWidget *list = mainForm->HistoryPage->HistoryList;
    // The rectangle is in viewport coordinates, which is why the mouse events go to the viewport
    // and not to the list.
    const QRect row = list->visualItemRect(list->item(0));
    // A double click as the agent makes it: a click, then the second press.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    // Exactly one number: the click and the double click together must start a single call, not
    // two.
    EXPECT_EQ(Checked(), QStringList{"13700137000"}) << "through the normal number check";
    EXPECT_TRUE(fake()->lastCall("DialCall").join(",").contains("13700137000"))
        << Ops().join(" ").toStdString();
    EXPECT_TRUE(mainForm->CallPanel->isVisibleTo(mainForm.get())) << "the call is followed on the dial pad";
}

// Signing in as 1002 is what turns masking on; the default sign-in above shows whole numbers. The
// call back therefore cannot take its number from the text of the row.
TEST_F(History, HiddenNumbersAreMaskedInTheListButCalledBackWhole) {
    SignIn("1002");
    Incoming("c1", "13900139000");
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    finishWrapUp();
    mainForm->RecordTabBtn->click();
    ASSERT_EQ(rows(), QStringList{"未接  139****9000"});
    ForgetHistory();
    // No row is clicked first, so the button has to find its call without the agent's selection.
    mainForm->HistoryPage->CallBackBtn->click();
    EXPECT_EQ(Checked(), QStringList{"13900139000"});
}

TEST_F(History, TaskCallsAreMarkedAndFailuresGiveTheirReason) {
    SignIn();
    ASSERT_TRUE(mainForm->CallOutRequest("13600136000", true));
    // The 480 in the event is what becomes 无人接听 in the row.
    Raise(VaxEvent::OnDialCallFailed, {0, 480, QString("Temporarily Unavailable"), QString()});
    finishWrapUp();
    mainForm->RecordTabBtn->click();
    // The start time is taken from the entry, so the expected text matches whatever the clock
    // said. The call was never connected, and its first line carries no duration.
    EXPECT_EQ(mainForm->HistoryPage->HistoryList->item(0)->text(),
              "呼出（任务）  13600136000\n" +
                  mainForm->FHistory.Entries().first().start.toString("HH:mm:ss") + "  未接通，无人接听");
}

TEST_F(History, ReloginLeavesNothingOfTheList) {
    SignIn();
    Incoming("c1", "13900139000");
    Raise(VaxEvent::OnIncomingCallEnded, {QString("c1")});
    finishWrapUp();
    mainForm->RecordTabBtn->click();
    // Makes sure there is something to remove; otherwise the checks after the re-login would pass
    // on a list that had been empty all along.
    ASSERT_EQ(rows().size(), 1);
    mainForm->Relogin();
    EXPECT_TRUE(mainForm->FHistory.Entries().isEmpty());
    EXPECT_EQ(mainForm->HistoryPage->HistoryList->count(), 0);
    EXPECT_FALSE(badgeShown());
    EXPECT_TRUE(mainForm->CallPanel->isVisibleTo(mainForm.get()))
        << "the next sign-in starts on the dial pad";
    ASSERT_TRUE(login("1001"));
    // Checked again after the new sign-in, which must not bring the old entries back.
    EXPECT_TRUE(mainForm->FHistory.Entries().isEmpty());
    // Nothing of it reached the disk: the database holds no number of the call.
    QFile db("./db/data.db");
    // Has to be an assertion: a file that did not open would read as empty and pass the check
    // below.
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    // Searches the raw bytes of the whole file, so the number would be found whichever table held
    // it as text.
    EXPECT_FALSE(db.readAll().contains("13900139000"));
}

} // namespace
