// The task panel when the server or the timing goes wrong: no record is lost for the session, a silent
// number check pauses the task, the ring time-out never hangs up a customer who answered, and the task's
// end reaches the server however late the server learns it has no more.
#include "core/FLogin.h"
#include "settings/FOptionSet.h"
#include "tests/unit/campaign/CampaignFixture.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <functional>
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

// Two tasks of exactly one full batch each: the server can tell that it has no more only once asked again.
class CampaignIntegrityFullBatches : public CampaignIntegrity {
protected:
    CampaignIntegrityFullBatches() {
        for (const QString task : {"35", "36"}) {
            devserver::Task t{task.toStdString(), "整批", {}};
            for (int i = 1; i <= 5; ++i)
                t.records.push_back(
                    {QStringLiteral("%1%2").arg(task).arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                     QStringLiteral("1360000%1%2").arg(task).arg(i, 2, 10, QLatin1Char('0')).toStdString()});
            serverOptions.data.tasks.push_back(t);
        }
    }
};

TEST_F(CampaignIntegrityFullBatches, TheServersLateNoMoreClosesEveryTaskOfTheRun) {
    // The first batch is full, so the server may have more; the two refills asked for while its last
    // records are worked fail, and the server says it has none only after the last number was reported
    // without "fini=1". Each task of the run is closed so, the second as the first.
    for (const char *task : {"35", "36"}) {
        SCOPED_TRACE(task);
        Open(task);
        server->scriptFailure("/client/api/load_taskphone.json", {devserver::FailureKind::Status500, 2});
        panel()->StartButton->click();
        FailEveryDial();
        const QStringList reports = Reports(task);
        EXPECT_EQ(reports.size(), 6) << reports.join(",").toStdString();
        EXPECT_EQ(reports.value(reports.size() - 1), QString(task) + "05/3/1");
        EXPECT_EQ(panel()->RingStatusBarLabel->text(), "请关闭此面板以结束该轮播任务");
        // Closing needs no question.
        boxes.clear();
        panel()->close();
        EXPECT_FALSE(panel()->isVisible());
        EXPECT_TRUE(boxes.empty());
    }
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

TEST_F(CampaignIntegrity, ACallLeftUpWhenThePanelClosesIsReportedWhenItEnds) {
    // Closing never hangs up the customer; the call's result still reaches the server when it ends, and
    // the panel opened again shows the call as it is.
    enum class End { WhileClosed, BySignOutWhileClosed, AfterReopening };
    for (const End end : {End::WhileClosed, End::BySignOutWhileClosed, End::AfterReopening}) {
        SCOPED_TRACE(int(end));
        OpenAndStart("17");
        Ring();
        Connect();
        Tick(2);
        panel()->close();
        ASSERT_FALSE(panel()->isVisible());
        EXPECT_TRUE(mainForm->FCallTalking);
        EXPECT_EQ(Disconnects(), 0);
        EXPECT_TRUE(Reports().isEmpty());

        if (end == End::AfterReopening) {
            Open("17");
            EXPECT_TRUE(panel()->CallStatusBarLabel->text().contains("通话中"));
            EXPECT_TRUE(panel()->CallTimer->isActive());
            EXPECT_NE(panel()->CallTimerLabel->text(), "00:00");
            EXPECT_TRUE(panel()->HangupButton->isEnabled());
            FarEndHangsUp();
        } else {
            if (end == End::WhileClosed)
                FarEndHangsUp();
            else
                ctrlForm->ReLogin();
            Settle();
            EXPECT_EQ(Reports(), QStringList{"1701/2/0"});
            if (end == End::BySignOutWhileClosed) {
                ASSERT_TRUE(login("1001"));
                finishWrapUp();
            }
            Open("17");
        }
        EXPECT_EQ(Reports(), QStringList{"1701/2/0"});
        EXPECT_EQ(panel()->CallStatusBarLabel->text(), "");
        EXPECT_EQ(panel()->CallTimerLabel->text(), "00:00");
        EXPECT_FALSE(panel()->CallTimer->isActive());
        EXPECT_FALSE(panel()->HangupButton->isEnabled());
        EXPECT_TRUE(Shown(panel()->StartButton));
        EXPECT_TRUE(panel()->StartButton->isEnabled());
        EXPECT_EQ(Dialled().size(), 1) << "nothing is dialled until the agent starts again";
        panel()->StartButton->click();
        EXPECT_EQ(Dialled().last(), "13600000002");
        TearDown();
        SetUp();
    }
}

TEST_F(CampaignIntegrity, WhileTheSoftphoneHangsUpThePanelDoesNotHangUpAgain) {
    // The wrap-up status of a talked call goes to a slow server; as the call ends the panel's hang-up and
    // its ring time-out are off, so the call ends once: one report of a talked call, one wrap-up, one sound.
    const std::vector<std::pair<const char *, std::function<void()>>> hangUps = {
        {"the agent in the softphone", [this] { mainForm->HangupBtn->click(); }},
        {"the customer", [this] { fake()->raise(VaxEvent::OnHungupCall, {0}); }},
    };
    for (const auto &[who, hangUp] : hangUps) {
        SCOPED_TRACE(who);
        OpenAndStart("17");
        Ring();
        Connect();
        const auto statusesBefore = server->statusHistory("1001").size();
        SoundLog::Clear();
        server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Delay, 1, 500});
        bool hangupOffered = true;
        QTimer::singleShot(0, panel(), [&] {
            hangupOffered = panel()->HangupButton->isEnabled();
            panel()->HangupButtonClick();
            Tick(30);
        });
        hangUp();
        Settle();
        ASSERT_TRUE(waitFor([&] { return !Reports().isEmpty(); }, 5000));
        Settle();
        EXPECT_FALSE(hangupOffered);
        EXPECT_EQ(Reports(), QStringList{"1701/2/0"});
        EXPECT_EQ(Disconnects(), 1);
        ASSERT_TRUE(waitFor([&] { return mainForm->StatusesSettled(); }, 5000));
        const auto statuses = server->statusHistory("1001");
        EXPECT_EQ(std::count(statuses.begin() + long(statusesBefore), statuses.end(), "70"), 1);
        EXPECT_GT(mainForm->FCurrentArrangeSeconds, 2) << "the talked call's wrap-up";
        EXPECT_EQ(SoundLog::History().count("hangup.wav"), 1) << SoundLog::History().join(",").toStdString();
        EXPECT_EQ(Dialled().size(), 1);
        TearDown();
        SetUp();
    }
}

TEST_F(CampaignIntegrity, ClosingTheLoginWindowEndsTheRunWithThePanelStillOpen) {
    OpenAndStart("17");
    ctrlForm->ReLogin();
    ASSERT_TRUE(loginForm->isVisible());
    ASSERT_TRUE(panel()->isVisible());
    QTimer::singleShot(0, loginForm.get(), [this] { loginForm->close(); });
    // A program that does not end is stopped with another code.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // Nothing is left on screen: the panel asked nothing.
    for (QWidget *window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();
    EXPECT_TRUE(boxes.empty());
}

} // namespace
