// The carousel task panel against the softphone on the fake engine and the in-process server: the dialling
// loop, the ring time-out, the buttons, closing, and the faults a server, the softphone or the agent can
// cause.
#include "tests/unit/campaign/CampaignFixture.h"

#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// Runs calling tasks through the panel, with the test playing engine, server and agent. Opening a
// task loads a batch of records; Start reports the task status, has the server check a number and
// passes it to the engine. Ring(), Connect(), DialFails() and FarEndHangsUp() then move the call
// on, and Tick() stands for the panel's seconds. When a number ends, the panel reports it and
// dials the next, unless it was paused or the call was talked. Clicks and engine events can arrive
// while a request waits, so several tests aim them into the middle of a step.
class AutoCallPanel : public CampaignFixture {};

const QString kEndText = "请关闭此面板以结束该轮播任务";
const QPair<QString, QString> kReportFailed{"提示", "更改任务详情状态失败！"};

// The argument is the time left after a tick: with a limit of 25 seconds the first tick shows 24.
QString Countdown(int seconds) {
    return QStringLiteral("将在 %1 秒后自动进入下一个号码拨打").arg(seconds);
}

TEST_F(AutoCallPanel, OpeningShowsTheTaskAndStartDialsTheFirstNumberWithItsPage) {
    Open("17");
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_EQ(panel()->windowTitle(), "轮播任务");
    EXPECT_TRUE(Shown(panel()->LoadingPanel));
    EXPECT_EQ(panel()->LoadingPanel->text(), "点击左下方的[播放]按钮以启动任务...");
    const auto loads = server->requests("/client/api/load_taskphone.json");
    // Opening makes one request for up to five records. cacheIds has to be sent even when nothing
    // is held, hence the separate check that the field exists.
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].field("taskId"), "17");
    EXPECT_EQ(loads[0].field("limit"), "5");
    EXPECT_TRUE(loads[0].hasField("cacheIds"));
    EXPECT_EQ(loads[0].field("cacheIds"), "");
    // The counters are answered, not connected, dialled, records in the task, and talk time. The 8
    // counts records, not numbers: the 8 records of this task hold 12 numbers.
    EXPECT_EQ(Counters(), (QStringList{"0", "0", "0", "8", "00:00"}));
    EXPECT_TRUE(Dialled().isEmpty());

    panel()->StartButton->click();
    EXPECT_EQ(server->taskStatus("17"), "2");
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
    EXPECT_EQ(panel()->TotalCallValue->text(), "1");
    EXPECT_FALSE(Shown(panel()->LoadingPanel));
    EXPECT_FALSE(Shown(panel()->StartButton));
    EXPECT_TRUE(Shown(panel()->PauseButton));
    EXPECT_TRUE(panel()->PauseButton->isEnabled());
    EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
    EXPECT_FALSE(panel()->HangupButton->isEnabled());
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "13600000001   拨号中...");
    EXPECT_EQ(panel()->PageUrl().toString(), ctrlForm->GetBombScreenUrl("13600000001"));
    // Five records are held, so the first number needs no further batch.
    EXPECT_EQ(Requests("load_taskphone.json"), 1);

    // Opening again while the panel is up only raises it: the running task goes on.
    Open("31");
    EXPECT_EQ(panel()->FTaskId, "17");
    EXPECT_EQ(Requests("load_taskphone.json"), 1);
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
}

// The limit is the base time plus an extra for the number's carrier: 20 + 5 = 25 ticks for the
// first number, 20 + 7 = 27 for the second, and 20 alone for the third, which has no carrier. The
// label shows what is left after each tick, so the first tick reads 24, 26 and 19.
TEST_F(AutoCallPanel, RingTimeOutAddsTheCarrierExtraAndCancelsTheCall) {
    panel()->SetRingTimeout(20);
    panel()->SetUnicomSpcTime(5);
    panel()->SetTelecomSpcTime(7);
    OpenAndStart("31");
    ASSERT_EQ(Dialled(), QStringList{"13800138000"}); // 北京 联通
    Ring();
    EXPECT_TRUE(panel()->HangupButton->isEnabled());
    EXPECT_TRUE(panel()->IgnoreButton->isEnabled());
    Tick();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), Countdown(24));
    Tick(23);
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), Countdown(1));
    // Another ringing notice of the same call starts the count again from the full time.
    Ring();
    // Only one second was left before the repeated notice. Without the restart, the first of these
    // 24 ticks would already cancel the call.
    Tick(24);
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), Countdown(1));
    EXPECT_EQ(Disconnects(), 0);
    Tick();
    EXPECT_EQ(Disconnects(), 1) << "cancelled at the 25th tick";
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), "");
    EXPECT_FALSE(panel()->CallTimer->isActive());

    // The cancel ends the number at once: one that rang and was not answered.
    Settle();
    // A report reads record id, status and last-number flag. Across these tests the status is 2
    // for a number that rang and was answered, 4 for one that rang unanswered, and 3 for one that
    // did not ring, whether answered or not. The flag is 1 when the task's last number ends.
    EXPECT_EQ(Reports("31"), QStringList{"3101/4/0"});
    EXPECT_EQ(panel()->CallFailValue->text(), "1");
    ASSERT_EQ(Dialled().last(), "018912345678"); // 广州 电信, dialled with the "0" the check asks for

    Ring(183);
    Tick();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), Countdown(26));
    const int before = Disconnects();
    Tick(25);
    EXPECT_EQ(Disconnects(), before);
    Tick();
    EXPECT_EQ(Disconnects(), before + 1) << "cancelled at the 27th tick";
    Settle();
    EXPECT_FALSE(panel()->EndWaitTimer->isActive());
    EXPECT_EQ(Reports("31"), (QStringList{"3101/4/0", "3102/4/0"}));
    EXPECT_EQ(panel()->CallFailValue->text(), "2");
    ASSERT_EQ(Dialled().last(), "13600000001"); // no carrier: the base time alone

    // The last number: skipping is not offered.
    Ring();
    EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
    Tick();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), Countdown(19));
}

TEST_F(AutoCallPanel, AnsweredWithoutRingingReportsThreeCountsAnsweredAndStops) {
    OpenAndStart("17");
    // Connecting without Ring() leaves FRing false. The status therefore comes out as 3, although
    // the call was answered and is counted as a success.
    Connect();
    EXPECT_EQ(panel()->CallSuccessValue->text(), "1");
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "13600000001   通话中...");
    Tick(2);
    EXPECT_EQ(panel()->CallTimerLabel->text(), "00:02");
    // A ringing notice while the call talks belongs to another leg: no countdown starts.
    Ring();
    EXPECT_FALSE(panel()->FRing);
    Tick();
    EXPECT_EQ(panel()->CallTimerLabel->text(), "00:03");
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), "");

    FarEndHangsUp();
    EXPECT_EQ(Reports(), QStringList{"1701/3/0"});
    // The three seconds of talk stay in the task's counters, while the label of the current call
    // goes back to 00:00.
    EXPECT_EQ(Counters(), (QStringList{"1", "0", "1", "8", "00:03"}));
    EXPECT_EQ(panel()->CallTimerLabel->text(), "00:00");
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "");
    // After a talked call the agent starts the next one.
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_FALSE(Shown(panel()->PauseButton));
    EXPECT_EQ(Dialled().size(), 1);
    panel()->StartButton->click();
    EXPECT_EQ(Dialled(), (QStringList{"13600000001", "13600000002"}));
    // Each press of Start reports the task status again, so going on after a talked call makes a
    // second request.
    EXPECT_EQ(Requests("change_task_status.json"), 2);
}

TEST_F(AutoCallPanel, PauseDuringRingingLetsTheCallEndWithoutDiallingOn) {
    OpenAndStart("17");
    Ring();
    panel()->PauseButton->click();
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_TRUE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(Shown(panel()->PauseButton));
    EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
    EXPECT_EQ(Disconnects(), 0) << "the call goes on";
    Ring();
    EXPECT_TRUE(panel()->IgnoreButton->isEnabled()) << "a later ringing notice offers skipping again";

    DialFails(480);
    EXPECT_EQ(Reports(), QStringList{"1701/4/0"});
    // A number that ends while the task is paused is reported but not counted as a failure. That
    // is why the count further down is 1 and not 2: it holds the second number alone.
    EXPECT_EQ(panel()->CallFailValue->text(), "0");
    EXPECT_EQ(Dialled().size(), 1);

    // Start goes on with the next number; a start while the paused call still rings hangs it up first.
    panel()->StartButton->click();
    ASSERT_EQ(Dialled().last(), "13600000002");
    Ring();
    panel()->PauseButton->click();
    const int before = Disconnects();
    // Start lifts the pause before the ringing call ends, so the end of that call counts as a
    // failure and carries the loop on to the third number.
    panel()->StartButton->click();
    EXPECT_EQ(Disconnects(), before + 1);
    Settle();
    EXPECT_EQ(Reports(), (QStringList{"1701/4/0", "1702/4/0"}));
    EXPECT_EQ(panel()->CallFailValue->text(), "1");
    EXPECT_EQ(Dialled().last(), "13600000003");
}

TEST_F(AutoCallPanel, HangupButtonEndsATalkedCallAndStops) {
    OpenAndStart("17");
    Ring();
    Connect();
    panel()->HangupButton->click();
    Settle();
    EXPECT_EQ(Disconnects(), 1);
    EXPECT_EQ(Reports(), QStringList{"1701/2/0"});
    EXPECT_FALSE(panel()->HangupButton->isEnabled());
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_EQ(Dialled().size(), 1);
    panel()->StartButton->click();
    EXPECT_EQ(Dialled().last(), "13600000002");
}

TEST_F(AutoCallPanel, SkippingARingingNumberCountsAFailureAndDialsTheNext) {
    OpenAndStart("17");
    Ring();
    panel()->IgnoreButton->click();
    EXPECT_EQ(Disconnects(), 1);
    // The number ends with the cancel, once: no wait for an engine report.
    Settle();
    EXPECT_FALSE(panel()->EndWaitTimer->isActive());
    EXPECT_EQ(Reports(), QStringList{"1701/4/0"});
    EXPECT_EQ(panel()->CallFailValue->text(), "1");
    EXPECT_EQ(Dialled().last(), "13600000002");
    EXPECT_TRUE(Shown(panel()->PauseButton));

    Ring();
    panel()->IgnoreButton->click();
    Settle();
    EXPECT_EQ(Dialled().last(), "13600000003");
    EXPECT_EQ(Reports(), (QStringList{"1701/4/0", "1702/4/0"}));
    EXPECT_EQ(panel()->CallFailValue->text(), "2");
}

TEST_F(AutoCallPanel, NumbersWrittenWithDashesOrSpacesAreDialledAndWorkedLikeAnyOther) {
    // The softphone dials a record's number without its separators (and with the "0" the check asks
    // for); the panel still knows the call as its own: ring time-out, skip, report and the next dial.
    server->scriptAnswer("/client/api/load_taskphone.json",
                         {{"code", 0},
                          {"total", 3},
                          {"list", nlohmann::json::array({{{"id", "1701"}, {"phones", "136-0000-0004"}},
                                                          {{"id", "1702"}, {"phones", "189 1234 5678"}},
                                                          {{"id", "1703"}, {"phones", " 136 0000-0005"}}})}},
                         1);
    // With both carrier extras at zero, the limit is two ticks for each of the three numbers,
    // including the 189 number, which would otherwise get the extra for its carrier.
    panel()->SetRingTimeout(2);
    panel()->SetUnicomSpcTime(0);
    panel()->SetTelecomSpcTime(0);
    OpenAndStart("17");
    // The rows follow the order of the batch. Its total is 3, so the third number is the last of
    // the task: skipping is off and its report ends in 1.
    const struct {
        const char *dialled;
        bool last;
        const char *report;
    } numbers[] = {{"13600000004", false, "1701/4/0"},
                   {"018912345678", false, "1702/4/0"},
                   {"13600000005", true, "1703/4/1"}};
    QStringList reports;
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.dialled);
        ASSERT_EQ(Dialled().last(), n.dialled);
        EXPECT_NE(panel()->CallStatusBarLabel->text(), "");
        Ring();
        EXPECT_TRUE(panel()->HangupButton->isEnabled());
        EXPECT_EQ(panel()->IgnoreButton->isEnabled(), !n.last);
        const int before = Disconnects();
        Tick(2);
        EXPECT_EQ(Disconnects(), before + 1) << "the ring time-out cancels the call";
        Settle();
        reports << n.report;
        EXPECT_EQ(Reports(), reports);
    }
    EXPECT_EQ(Dialled().size(), 3);
    EXPECT_EQ(panel()->CallFailValue->text(), "3");
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), kEndText);
}

TEST_F(AutoCallPanel, TheLastNumberEndsTheTaskAndTheCloseNeedsNoQuestion) {
    OpenAndStart("32");
    ASSERT_EQ(Dialled(), QStringList{"13600000001"});
    EXPECT_TRUE(Shown(panel()->PauseButton));
    // No number follows this one, so there is nothing to pause before or skip to and both buttons
    // are off. Hanging up still makes sense and stays available.
    EXPECT_FALSE(panel()->PauseButton->isEnabled());
    Ring();
    EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
    EXPECT_TRUE(panel()->HangupButton->isEnabled());
    Connect();
    FarEndHangsUp();
    EXPECT_EQ(Reports("32"), QStringList{"3201/2/1"});
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), kEndText);
    EXPECT_FALSE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(panel()->PauseButton->isEnabled());

    panel()->close();
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(AutoCallPanel, WholeTaskIsDialledReportedAndCountedOnce) {
    OpenAndStart("17");
    // Each DialFails() ends the current number and lets the panel dial the next, until FCalling
    // drops. The guard of 20 is above the 12 numbers of the task and stops a loop that would
    // otherwise never end.
    for (int guard = 0; guard < 20 && panel()->FCalling; ++guard)
        DialFails();
    const QStringList numbers{"13600000001", "13600000002", "13600000003", "13600000004",
                              "13600000005", "13600000006", "13600000007", "13600000008",
                              "13600000009", "13600000010", "13600000011", "13600000012"};
    EXPECT_EQ(Dialled(), numbers);
    EXPECT_EQ(Checked(), numbers);
    // There is one report per number, so an id repeats for a record with several: 1702 has two,
    // 1704 three and 1706 two, which with five single ones makes 12. Only the final report carries
    // the flag 1.
    EXPECT_EQ(Reports(),
              (QStringList{"1701/3/0", "1702/3/0", "1702/3/0", "1703/3/0", "1704/3/0", "1704/3/0", "1704/3/0",
                           "1705/3/0", "1706/3/0", "1706/3/0", "1707/3/0", "1708/3/1"}));
    EXPECT_EQ(Counters(), (QStringList{"0", "12", "12", "8", "00:00"}));
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), kEndText);
    EXPECT_FALSE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(panel()->PauseButton->isEnabled());
    EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
    // Batches were asked for only while two or fewer records were held, naming what was held.
    QStringList held;
    // The second request comes when 1703 has been taken and 1704 and 1705 are left. It brings the
    // remaining three of the 8 records, after which the queue runs down without a third request.
    for (const auto &request : server->requests("/client/api/load_taskphone.json"))
        held << QString::fromStdString(request.field("cacheIds"));
    EXPECT_EQ(held, (QStringList{"", "1704,1705,"}));
}

TEST_F(AutoCallPanel, ClosingAsksAndReopeningGoesOnWithTheQueuedNumbers) {
    OpenAndStart("17");
    DialFails();
    ASSERT_EQ(Dialled().last(), "13600000002"); // the first of record 1702's two numbers
    Ring();

    closeAnswer = false;
    panel()->close();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, Dialogs::Kind::Question);
    EXPECT_EQ(boxes[0].title, "提示");
    EXPECT_EQ(boxes[0].text, "关闭面板后，当前任务将被中断，您可以刷新网页后重新发起呼叫，是否确定关闭？");
    EXPECT_TRUE(panel()->isVisible());

    closeAnswer = true;
    // The second number is still ringing when the panel closes. The call stays with the softphone,
    // so the hidden panel has to remember it as its own in order to report its end.
    const int disconnects = Disconnects();
    panel()->close();
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(Disconnects(), disconnects) << "closing never hangs up";
    EXPECT_EQ(Counters(), (QStringList{"0", "0", "0", "0", "00:00"}));
    // The call goes on in the softphone; when it ends its result still reaches the server, and nothing
    // further is dialled.
    DialFails();
    EXPECT_EQ(Reports(), (QStringList{"1701/3/0", "1702/4/0"}));
    EXPECT_EQ(Dialled().last(), "13600000002");

    server->clearRequests();
    Open("17");
    const auto loads = server->requests("/client/api/load_taskphone.json");
    ASSERT_EQ(loads.size(), 1u);
    // Only 1702 is named as held, because its second number is still queued. The untouched records
    // from the first batch are given up at the close, and 1703 comes again with the new one.
    EXPECT_EQ(loads[0].field("cacheIds"), "1702,");
    EXPECT_EQ(Counters(), (QStringList{"0", "0", "0", "8", "00:00"}));
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_TRUE(panel()->StartButton->isEnabled());
    panel()->StartButton->click();
    EXPECT_EQ(Dialled().last(), "13600000003") << "the record's queued number comes first";
    DialFails();
    EXPECT_EQ(Dialled().last(), "13600000004");
    EXPECT_EQ(Reports(), (QStringList{"1701/3/0", "1702/4/0", "1702/3/0"}));
}

// A dial that starts no call counts as not connected and the loop goes on.
struct NoCallCase {
    const char *name;
    std::function<void(devserver::DevServer &, FakeSipEngine &)> arrange;
    // The numbers expected to reach the engine, whether or not a call came of them.
    QStringList dialled;
};

// googletest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of NoCallCase. Without it, a failing case would be printed as raw bytes.
void PrintTo(const NoCallCase &c, std::ostream *os) {
    *os << c.name;
}

class DialWithoutCall : public CampaignFixture, public ::testing::WithParamInterface<NoCallCase> {};

TEST_P(DialWithoutCall, CountsAsNotConnectedAndGoesOn) {
    GetParam().arrange(*server, *fake());
    OpenAndStart("34");
    Settle();
    EXPECT_EQ(Checked().last(), "13600000002");
    // This is where the two cases differ: a number the server refuses does not reach the engine
    // and is missing from the list, while one the engine refuses is on it. Report and counters are
    // the same for both.
    EXPECT_EQ(Dialled(), GetParam().dialled);
    EXPECT_EQ(Reports("34"), QStringList{"3401/3/0"});
    EXPECT_EQ(panel()->CallFailValue->text(), "1");
    EXPECT_EQ(panel()->TotalCallValue->text(), "2");
    EXPECT_TRUE(Shown(panel()->PauseButton));
    EXPECT_FALSE(panel()->FRing);
}

INSTANTIATE_TEST_SUITE_P(AutoCallPanel, DialWithoutCall,
                         ::testing::Values(NoCallCase{"NumberRefused",
                                                      [](devserver::DevServer &server, FakeSipEngine &) {
                                                          // The final 1 limits the refusal to the first check,
                                                          // so the second number passes and the loop can be
                                                          // seen to go on.
                                                          server.scriptAnswer(
                                                              "/client/api/validate_phone.json",
                                                              {{"code", 1}, {"message", "禁止呼出"}}, 1);
                                                      },
                                                      {"13600000002"}},
                                           NoCallCase{"EngineRefuses",
                                                      [](devserver::DevServer &, FakeSipEngine &fake) {
                                                          fake.pushResult("DialCall", false);
                                                      },
                                                      {"13600000001", "13600000002"}}),
                         [](const ::testing::TestParamInfo<NoCallCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(AutoCallPanel, RefusedNumberShowsTheServersMessage) {
    server->scriptAnswer("/client/api/validate_phone.json", {{"code", 1}, {"message", "禁止呼出"}}, 1);
    OpenAndStart("34");
    EXPECT_EQ(boxTexts(), QStringList{"禁止呼出"});
    EXPECT_EQ(Reports("34"), QStringList{"3401/3/0"});
}

TEST_F(AutoCallPanel, AnAgentOnAnotherCallKeepsTheNumberForLater) {
    Open("17");
    Incoming("in-1", "13988887777");
    ASSERT_TRUE(mainForm->IsBusy());
    panel()->StartButton->click();
    // A busy softphone stops the step before anything is spent on the number: no check, no report
    // and no count. The same number is therefore still first when Start is pressed after the other
    // call.
    EXPECT_TRUE(Dialled().isEmpty());
    EXPECT_TRUE(Checked().isEmpty());
    EXPECT_TRUE(Reports().isEmpty());
    EXPECT_EQ(panel()->TotalCallValue->text(), "0");
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_TRUE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(panel()->FCalling);

    fake()->raise(VaxEvent::OnIncomingCallEnded, {QString("in-1")});
    ASSERT_FALSE(mainForm->IsBusy());
    panel()->StartButton->click();
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
}

TEST_F(AutoCallPanel, EmptyNumbersAreSkippedWithoutADial) {
    OpenAndStart("33");
    // Record 3301 has no number: it is reported, not dialled and not counted.
    EXPECT_EQ(Reports("33"), QStringList{"3301/3/0"});
    ASSERT_EQ(Dialled(), QStringList{"13600000002"});
    DialFails();
    ASSERT_EQ(Dialled().last(), "13600000003") << "the empty piece between the commas is skipped";
    DialFails();
    ASSERT_EQ(Dialled().last(), "13600000004");
    DialFails();
    // Record 3302 gives two reports for its two real numbers and none for the empty piece between
    // them, while 3301, with no number at all, is reported once.
    EXPECT_EQ(Reports("33"), (QStringList{"3301/3/0", "3302/3/0", "3302/3/0", "3303/3/1"}));
    EXPECT_FALSE(Checked().contains(""));
    EXPECT_EQ(Counters(), (QStringList{"0", "3", "3", "3", "00:00"}));
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), kEndText);
}

// Clicks while a request of the panel waits: one dial step at a time.
TEST_F(AutoCallPanel, PauseAndStartWhileTheStartIsReportedDialOnce) {
    Open("17");
    // The status request is held for 400 ms and the timer fires after 100, so both clicks land
    // while the first press of Start is still waiting for its answer.
    server->scriptFailure("/client/api/change_task_status.json", {devserver::FailureKind::Delay, 1, 400});
    QTimer::singleShot(100, panel(), [this] {
        panel()->PauseButton->click();
        panel()->StartButton->click();
    });
    panel()->StartButton->click();
    Settle();
    // Two presses of Start are under way at the same time, and only one of them may go on to dial.
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
    EXPECT_EQ(Checked(), QStringList{"13600000001"});
    EXPECT_EQ(Requests("change_task_status.json"), 2) << "each press reports the task status";
    EXPECT_TRUE(Shown(panel()->PauseButton));
    // The number dialled is not hung up by the second press: it is the dial that press asked for.
    EXPECT_EQ(Disconnects(), 0);
    EXPECT_TRUE(panel()->IsOwnCall());
}

TEST_F(AutoCallPanel, ClicksWhileAReportWaitsDecideAfterIt) {
    OpenAndStart("17");
    // Pause and start again while the report of an unanswered number waits: the next number once.
    server->scriptFailure("/client/api/recive_detail_status.json", {devserver::FailureKind::Delay, 1, 400});
    // Both clicks come before the report is answered. The panel has to decide by its state after
    // the wait, when it is running again with one dial due, not two.
    QTimer::singleShot(100, panel(), [this] {
        panel()->PauseButton->click();
        panel()->StartButton->click();
    });
    DialFails();
    EXPECT_EQ(Dialled(), (QStringList{"13600000001", "13600000002"}));
    EXPECT_EQ(Reports(), QStringList{"1701/3/0"});

    // A pause alone while the report waits stops the loop; the number still counts as not connected.
    server->scriptFailure("/client/api/recive_detail_status.json", {devserver::FailureKind::Delay, 1, 400});
    // Here the pause comes alone. The number had already ended by then, so it is counted as a
    // failure, unlike one that ends while the task is already paused.
    QTimer::singleShot(100, panel(), [this] { panel()->PauseButton->click(); });
    DialFails();
    EXPECT_EQ(Dialled().size(), 2);
    EXPECT_EQ(panel()->CallFailValue->text(), "2");
    EXPECT_TRUE(Shown(panel()->StartButton));
}

TEST_F(AutoCallPanel, StartWhileTheFirstBatchLoadsWaitsForIt) {
    server->scriptFailure("/client/api/load_taskphone.json", {devserver::FailureKind::Delay, 1, 400});
    // The timer is set before Open(), which does not return until the batch has arrived.
    QTimer::singleShot(100, panel(), [this] { panel()->StartButton->click(); });
    Open("17");
    Settle();
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
    EXPECT_EQ(Requests("load_taskphone.json"), 1);
    // Five records were loaded and one was taken for the dial, which leaves 4.
    EXPECT_EQ(panel()->FQueue.FDetailList.size(), 4) << "the batch was taken once";
}

TEST_F(AutoCallPanel, CallsThePanelDidNotDialLeaveTheTaskAlone) {
    OpenAndStart("17");
    Ring();
    Connect();
    FarEndHangsUp();
    ASSERT_EQ(Reports(), QStringList{"1701/2/0"});
    const QStringList counters = Counters();

    // A call from the dial pad.
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "");
    Ring();
    EXPECT_FALSE(panel()->CallTimer->isActive());
    EXPECT_FALSE(panel()->HangupButton->isEnabled());
    Connect();
    Tick(3);
    FarEndHangsUp();
    // An incoming call, answered, then ended by the caller.
    Incoming("in-1", "13988887777");
    mainForm->AcceptCall(0);
    Connect();
    FarEndHangsUp();

    EXPECT_EQ(Counters(), counters);
    EXPECT_EQ(panel()->CallTimerLabel->text(), "00:00");
    EXPECT_EQ(Reports(), QStringList{"1701/2/0"});
    // Dialled() lists what the engine was asked to dial, whoever asked, so the number from the
    // dial pad is in it.
    EXPECT_EQ(Dialled(), (QStringList{"13600000001", "013911112222"}));
    EXPECT_TRUE(Shown(panel()->StartButton));
    panel()->StartButton->click();
    EXPECT_EQ(Dialled().last(), "13600000002");
}

TEST_F(AutoCallPanel, ALateEndOfTheCancelledCallDoesNotEndTheNextDial) {
    OpenAndStart("17");
    Ring();
    // A failure report of the skipped call, as an engine may send it, comes while the skip is reported
    // and while the next number is checked.
    server->scriptFailure("/client/api/recive_detail_status.json", {devserver::FailureKind::Delay, 1, 300});
    server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::Delay, 1, 300});
    for (int at : {100, 400})
        QTimer::singleShot(at, panel(), [this] {
            fake()->raise(VaxEvent::OnDialCallFailed, {0, 487, QString("Request Terminated"), QString()});
        });
    panel()->IgnoreButton->click();
    Settle();
    EXPECT_EQ(Reports(), QStringList{"1701/4/0"});
    ASSERT_EQ(Dialled().last(), "13600000002");
    // The new number must still count as the panel's own, or its ringing and its real end below
    // would be ignored.
    EXPECT_TRUE(panel()->IsOwnCall());
    Ring();
    EXPECT_TRUE(panel()->FRing);
    DialFails();
    EXPECT_EQ(Reports(), (QStringList{"1701/4/0", "1702/4/0"}));
}

TEST_F(AutoCallPanel, FailedReportsShowBalloonsAndTheTaskGoesOn) {
    // Each fault is scripted for one request. A failed report costs a balloon and nothing more:
    // the first dial still follows the failed task status, and the second follows the failed
    // result.
    server->scriptFailure("/client/api/change_task_status.json", {devserver::FailureKind::Status500, 1});
    server->scriptFailure("/client/api/recive_detail_status.json", {devserver::FailureKind::NotJson, 1});
    OpenAndStart("17");
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{{"提示", "更改任务状态失败！"}}));
    ASSERT_EQ(Dialled(), QStringList{"13600000001"});
    DialFails();
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{{"提示", "更改任务状态失败！"}, kReportFailed}));
    EXPECT_EQ(Dialled().last(), "13600000002");
}

TEST_F(AutoCallPanel, UnusableBatchAnswersEndInTheFinishedState) {
    // Each answer lacks something a batch needs: the list, the total, a list in array form, or a
    // success code. In the last three tests of this kind of state the panel must not be left
    // waiting for records.
    const std::vector<std::pair<const char *, nlohmann::json>> answers = {
        {"no list", {{"code", 0}, {"total", 8}}},
        {"no total",
         {{"code", 0}, {"list", nlohmann::json::array({{{"id", "1701"}, {"phones", "13600000001"}}})}}},
        {"list not an array",
         {{"code", 0}, {"total", 8}, {"list", {{"id", "1701"}, {"phones", "13600000001"}}}}},
        {"refused", {{"code", 107}, {"message", "任务不存在"}}},
    };
    int task = 90;
    for (const auto &[name, answer] : answers) {
        SCOPED_TRACE(name);
        server->clearAnswers();
        server->scriptAnswer("/client/api/load_taskphone.json", answer);
        OpenAndStart(QString::number(++task));
        EXPECT_TRUE(Dialled().isEmpty());
        EXPECT_FALSE(panel()->StartButton->isEnabled());
        EXPECT_FALSE(panel()->PauseButton->isEnabled());
        EXPECT_FALSE(panel()->IgnoreButton->isEnabled());
        EXPECT_EQ(panel()->AllTaskCountValue->text(), "0");
        // The panel has to be closed between the cases, because opening it while it is visible
        // only raises it and would not load the next answer.
        panel()->close();
        ASSERT_FALSE(panel()->isVisible());
    }
}

TEST_F(AutoCallPanel, FaultyRecordsAreLeftOutAndTheRestIsWorked) {
    // Of these five entries, the repeated 1701, the one without an id and the bare string are
    // dropped. 1702 is kept although it has no phones, and is reported in the same way as a record
    // with an empty number.
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"id", "1701"}, {"phones", "13600000001"}});
    list.push_back({{"id", "1701"}, {"phones", "13600000001"}});
    list.push_back({{"phones", "13600000099"}});
    list.push_back({{"id", "1702"}});
    list.push_back("junk");
    // The total says 8 while only two usable records ever come, so the panel cannot wait for that
    // count to be reached before it finishes.
    server->scriptAnswer("/client/api/load_taskphone.json", {{"code", 0}, {"total", 8}, {"list", list}});
    OpenAndStart("17");
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
    DialFails();
    // Record 1702 has no number; the same faulty batch keeps coming but adds nothing new.
    EXPECT_EQ(Reports(), (QStringList{"1701/3/0", "1702/3/0"}));
    EXPECT_EQ(Dialled(), QStringList{"13600000001"});
    EXPECT_FALSE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(panel()->PauseButton->isEnabled());
}

TEST_F(AutoCallPanel, ServerThatStopsAnsweringPausesTheTask) {
    OpenAndStart("17");
    ASSERT_EQ(Dialled(), QStringList{"13600000001"});
    // The -1 keeps each failure in force for all later requests, where other tests give a count of
    // one. The faults begin only after the first number has been dialled.
    for (const char *endpoint : {"validate_phone.json", "change_status.json", "load_taskphone.json",
                                 "change_task_status.json", "recive_detail_status.json"})
        server->scriptFailure(std::string("/client/api/") + endpoint,
                              {devserver::FailureKind::CloseWithoutAnswer, -1});
    DialFails();
    // The next number's check gets no answer: the task pauses with that number kept for later.
    EXPECT_EQ(Dialled().size(), 1);
    // Both 1s belong to the first number. The second is counted neither as dialled nor as failed,
    // because its check got no answer and it stays queued.
    EXPECT_EQ(Counters(), (QStringList{"0", "1", "1", "8", "00:00"}));
    ASSERT_EQ(balloons.size(), 2);
    EXPECT_EQ(balloons.value(0), kReportFailed);
    EXPECT_TRUE(Shown(panel()->StartButton));
    EXPECT_TRUE(panel()->StartButton->isEnabled());
    EXPECT_FALSE(panel()->FCalling);
    // The server may still hold records: no end of the task is claimed.
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), "");
}

// As on the screen-pop clock, minutes are not folded into hours: 65 is one minute and five
// seconds, and 6000 gives 100:00.
TEST(AutoCallPanelClock, DurationsShowMinutesAndSeconds) {
    EXPECT_EQ(TAutoCallPanel::FormatDuration(0), "00:00");
    EXPECT_EQ(TAutoCallPanel::FormatDuration(65), "01:05");
    EXPECT_EQ(TAutoCallPanel::FormatDuration(6000), "100:00");
}

} // namespace
