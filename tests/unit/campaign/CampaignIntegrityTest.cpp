// The task panel when the server or the timing goes wrong: no record is lost for the session, a silent
// number check pauses the task, the ring time-out never hangs up a customer who answered, and the task's
// end reaches the server however late the server learns it has no more.
#include "core/FLogin.h"
#include "settings/FOptionSet.h"
#include "tests/unit/campaign/CampaignFixture.h"

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

class CampaignIntegrity : public CampaignFixture {
protected:
    // Ends every dial with a failure until the panel stops dialling.
    void FailEveryDial(int limit = 20) {
        for (int i = 0; i < limit && panel()->FCalling && mainForm->IsBusy(); ++i)
            DialFails();
    }
};

const QString kPaused = "号码校验无应答，任务已暂停，请稍后点击开始继续";

TEST_F(CampaignIntegrity, ARecordWhoseReportWasLostIsDialledAgainWhenTheServerHandsItOut) {
    OpenAndStart("34");
    ASSERT_EQ(Dialled(), QStringList{"13600000001"});
    // The report of record 3401 is lost; then the server goes silent for the next number's check.
    server->scriptFailure("/client/api/recive_detail_status.json", {devserver::FailureKind::Status500, 1});
    server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::Status500, 1});
    DialFails();
    EXPECT_TRUE(Reports("34").isEmpty());
    // The agent closes the panel and opens the task again once the server is back.
    panel()->close();
    ASSERT_FALSE(panel()->isVisible());
    Open("34");
    const int before = int(Dialled().size());
    panel()->StartButton->click();
    FailEveryDial();
    const QStringList dialled = Dialled().mid(before);
    EXPECT_TRUE(dialled.contains("13600000001")) << dialled.join(",").toStdString();
    EXPECT_TRUE(dialled.contains("13600000002")) << dialled.join(",").toStdString();
    QStringList reported;
    for (const QString &r : Reports("34"))
        reported << r.section('/', 0, 0);
    reported.sort();
    EXPECT_EQ(reported, (QStringList{"3401", "3402"}));
}

TEST_F(CampaignIntegrity, ASilentNumberCheckPausesTheTaskInsteadOfReportingEveryNumber) {
    const std::vector<std::pair<const char *, devserver::FailureKind>> faults = {
        {"server error", devserver::FailureKind::Status500},
        {"no answer at all", devserver::FailureKind::CloseWithoutAnswer},
    };
    for (const auto &[name, kind] : faults) {
        SCOPED_TRACE(name);
        server->scriptFailure("/client/api/validate_phone.json", {kind, -1});
        OpenAndStart("17");
        Settle();
        EXPECT_TRUE(Dialled().isEmpty());
        EXPECT_TRUE(Reports().isEmpty()) << "nothing is reported for a number that was never dialled";
        EXPECT_TRUE(balloons.contains(qMakePair(QStringLiteral("提示"), kPaused)));
        EXPECT_TRUE(Shown(panel()->StartButton));
        EXPECT_TRUE(panel()->StartButton->isEnabled());
        EXPECT_EQ(panel()->TotalCallValue->text(), "0");

        // Once the server answers again, start goes on with the same number.
        server->clearFailures();
        panel()->StartButton->click();
        Settle();
        EXPECT_EQ(Dialled(), QStringList{"13600000001"});
        TearDown();
        SetUp();
    }
}

TEST_F(CampaignIntegrity, TheRingTimeOutNeverHangsUpACustomerWhoHasAnswered) {
    panel()->SetRingTimeout(1);
    OpenAndStart("32");
    Ring();
    // The customer answers just as the countdown runs out, while the talking status is on its way.
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 500});
    QTimer::singleShot(100, panel(), [this] { Tick(3); });
    Connect();
    EXPECT_EQ(Disconnects(), 0);
    EXPECT_TRUE(mainForm->FCallTalking);
    EXPECT_TRUE(panel()->FTalking);
}

TEST_F(CampaignIntegrity, TheServersLateNoMoreClosesTheTask) {
    // The first batch is full, so the server may have more; it says it has none only after the last
    // number was reported without "fini=1".
    server->scriptAnswer("/client/api/load_taskphone.json",
                         {{"code", 0},
                          {"total", 5},
                          {"list", nlohmann::json::array({{{"id", "1701"}, {"phones", "13600000001"}},
                                                          {{"id", "1703"}, {"phones", "13600000004"}},
                                                          {{"id", "1705"}, {"phones", "13600000008"}},
                                                          {{"id", "1707"}, {"phones", "13600000011"}},
                                                          {{"id", "1708"}, {"phones", "13600000012"}}})}},
                         1);
    server->scriptAnswer("/client/api/load_taskphone.json",
                         {{"code", 0}, {"total", 5}, {"list", nlohmann::json::array()}});
    Open("17");
    // The two refills asked for while the last records are worked fail; the next one says "no more".
    server->scriptFailure("/client/api/load_taskphone.json", {devserver::FailureKind::Status500, 2});
    panel()->StartButton->click();
    FailEveryDial();
    const QStringList reports = Reports();
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_TRUE(reports.last().endsWith("/1")) << reports.join(",").toStdString();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), "请关闭此面板以结束该轮播任务");
    // Closing needs no question.
    boxes.clear();
    panel()->close();
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CampaignIntegrity, OnlyRingingNoticesStartTheRingCountdown) {
    const struct {
        int code;
        bool countdown;
    } cases[] = {{100, false}, {179, false}, {180, true}, {181, true},
                 {182, true},  {183, true},  {184, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        OpenAndStart("32");
        ASSERT_EQ(Dialled(), QStringList{"13600000001"});
        Ring(c.code);
        EXPECT_EQ(panel()->FRing, c.countdown);
        EXPECT_EQ(panel()->HangupButton->isEnabled(), c.countdown);
        TearDown();
        SetUp();
    }
}

TEST_F(CampaignIntegrity, TheRingTimesSavedInTheSettingsReachThePanel) {
    optionSetForm->show();
    optionSetForm->AutoRingTimeoutText->setText("30");
    optionSetForm->TelecomScpTimeText->setText("7");
    optionSetForm->UnicomSpcTimeText->setText("5");
    optionSetForm->BaseSetSaveBtn->click();
    optionSetForm->hide();
    OpenAndStart("31");
    ASSERT_EQ(Dialled(), QStringList{"13800138000"}); // 联通: the base time and the Unicom extra
    Ring();
    Tick();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), QStringLiteral("将在 34 秒后自动进入下一个号码拨打"));
    Tick(34);
    Settle();
    ASSERT_EQ(Dialled().last(), "018912345678"); // 电信: the base time and the Telecom extra
    Ring();
    Tick();
    EXPECT_EQ(panel()->RingStatusBarLabel->text(), QStringLiteral("将在 36 秒后自动进入下一个号码拨打"));
}

TEST_F(CampaignIntegrity, ARecordWhoseNumberIsNoPhoneNumberIsReportedUnreachedAndTheTaskGoesOn) {
    server->scriptAnswer(
        "/client/api/load_taskphone.json",
        {{"code", 0},
         {"total", 3},
         {"list", nlohmann::json::array({{{"id", "1701"}, {"phones", "sip:8001@evil.example"}},
                                         {{"id", "1702"}, {"phones", "1380013<8000>"}},
                                         {{"id", "1703"}, {"phones", "136-0000-0004"}}})}},
        1);
    server->scriptAnswer("/client/api/load_taskphone.json",
                         {{"code", 0}, {"total", 3}, {"list", nlohmann::json::array()}});
    OpenAndStart("17");
    Settle();
    EXPECT_EQ(Checked(), QStringList{"13600000004"});
    EXPECT_EQ(Dialled(), QStringList{"13600000004"});
    EXPECT_EQ(Reports().mid(0, 2), (QStringList{"1701/3/0", "1702/3/0"}));
}

TEST_F(CampaignIntegrity, SigningOutDuringTheTasksCallEndsItThereAndDialsNoFurther) {
    struct Case {
        const char *name;
        bool talked;
        const char *report;
    };
    for (const Case &c : {Case{"ringing", false, "1701/4/0"}, Case{"talking", true, "1701/2/0"}}) {
        SCOPED_TRACE(c.name);
        OpenAndStart("17");
        Ring();
        if (c.talked)
            Connect();
        ctrlForm->ReLogin();
        Settle();
        EXPECT_FALSE(panel()->CallTimer->isActive()) << "the panel's clock runs on for a call that is gone";
        EXPECT_EQ(Reports(), QStringList{c.report});
        EXPECT_EQ(Dialled().size(), 1);
        EXPECT_TRUE(Shown(panel()->StartButton));
        TearDown();
        SetUp();
    }
}

TEST_F(CampaignIntegrity, ClosingTheLoginWindowEndsTheRunWithThePanelStillOpen) {
    OpenAndStart("17");
    ctrlForm->ReLogin();
    ASSERT_TRUE(loginForm->isVisible());
    ASSERT_TRUE(panel()->isVisible());
    loginForm->close();
    // Nothing is left on screen to keep the program alive: the panel asked nothing.
    for (QWidget *window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();
    EXPECT_TRUE(boxes.empty());
}

} // namespace
