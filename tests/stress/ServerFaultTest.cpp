// Every server endpoint the client calls, under every kind of server fault: what the agent sees when the
// answer is "nothing", that the next normal request works again, and how late the UI thread's timers ran
// while the fault lasted (printed per case; a stall of a second or more fails where the UI must keep
// dispatching). QUOR_STRESS_LONG=1 runs every delay at 30 s and lets unanswered requests run into the
// client's own time-out.
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UHttpUtil.h"
#include "reminders/FRemind.h"
#include "sip/VaxSIPEvents.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using devserver::FailureKind;
using quortest::spin;
using quortest::waitFor;

bool LongRun() {
    return qEnvironmentVariableIntValue("QUOR_STRESS_LONG") == 1;
}

enum class Fault {
    NoAnswer,           // connection accepted, request read, never answered
    NotListening,       // nothing listens on the server's port
    CloseWithoutAnswer, // the connection closes before the first byte of an answer
    Status500,
    NotJson,
    Redirect, // 302 to another server on loopback
    HugeBody, // a 10 MB answer
    Delay,    // a normal answer, late
    CloseMidBody,
};

const Fault kFaults[] = {Fault::NoAnswer,  Fault::NotListening, Fault::CloseWithoutAnswer,
                         Fault::Status500, Fault::NotJson,      Fault::Redirect,
                         Fault::HugeBody,  Fault::Delay,        Fault::CloseMidBody};

// The server did its work and only the answer was lost on the way back.
bool ServerActed(Fault f) {
    return f == Fault::HugeBody || f == Fault::CloseMidBody;
}

const char *FaultName(Fault f) {
    switch (f) {
    case Fault::NoAnswer:
        return "no answer";
    case Fault::NotListening:
        return "nothing listening";
    case Fault::CloseWithoutAnswer:
        return "closed without answer";
    case Fault::Status500:
        return "status 500";
    case Fault::NotJson:
        return "not JSON";
    case Fault::Redirect:
        return "redirect";
    case Fault::HugeBody:
        return "10 MB body";
    case Fault::Delay:
        return "delay";
    case Fault::CloseMidBody:
        return "closed mid-body";
    }
    return "?";
}

// How late a 10 ms timer of the UI thread fires, at worst, while the probe runs.
class LatencyProbe {
public:
    LatencyProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Mark(); });
        m_clock.start();
        m_timer.start();
    }
    // The worst lateness in milliseconds; the wait since the last tick counts too.
    qint64 Stop() {
        Mark();
        m_timer.stop();
        return std::max<qint64>(0, m_maxGap - kIntervalMs);
    }

private:
    static constexpr int kIntervalMs = 10;
    void Mark() {
        const qint64 now = m_clock.elapsed();
        m_maxGap = std::max(m_maxGap, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_maxGap = 0;
};

class ServerFault;

// One endpoint: the client action that calls it and what the agent must see afterwards.
struct Endpoint {
    const char *name;
    std::string suffix; // path suffix the faults are scripted on
    void (ServerFault::*setUp)();
    // Brings the client to where the action can start (may itself talk to the server).
    void (ServerFault::*prepare)();
    // The client action that calls the endpoint.
    void (ServerFault::*act)();
    // What the agent must see when the endpoint's answer is "nothing".
    void (ServerFault::*failed)(Fault);
    // What the agent must see after a normal (possibly late) answer.
    void (ServerFault::*answered)();
    // Back to the state before prepare.
    void (ServerFault::*reset)();
    // Endpoints reached only after an earlier request of the same action: a stopped server would fail
    // that earlier request instead, so "nothing listening" is covered by the endpoint asked first.
    bool firstRequest = true;
    // The picture download blocks the UI thread by design (bounded by the download's own time-out).
    bool blocksUi = false;
    // A late answer still counts as failed because the client gives up earlier (the bounded download, the
    // number check the agent waits on).
    bool delayFails = false;
    // Full 30 s delay in the normal run.
    bool longDelay = false;
};

void PrintTo(const Endpoint &endpoint, std::ostream *os) {
    *os << endpoint.name;
}

class ServerFault : public quortest::AppFixture, public ::testing::WithParamInterface<Endpoint> {
public:
    ServerFault() {
        // Two reminders for agent 1001 (user id 1), so that the first reminder cycle has something to fetch.
        serverOptions.data.reminders = {{"1", "31", "提醒一", "内容一", "", "", ""},
                                        {"1", "32", "提醒二", "内容二", "", "", ""}};
    }

    void TearDown() override {
        HttpUtil::SetRequestTimeout(HttpUtil::kDefaultRequestTimeoutMs);
        if (elsewhere)
            elsewhere->stop();
        AppFixture::TearDown();
    }

    // ---- Shared steps ----
    void Nothing() {}

    void SignIn() {
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
        // Only the test's own ticks poll, so that no background request mixes into a case.
        ctrlForm->StopRemindPolling();
        mainForm->BaseCalloutBombScreen = false;
        ForgetHistory();
    }

    void ForgetHistory() {
        if (fake())
            fake()->clearCalls();
        server->clearRequests();
        boxes.clear();
        balloons.clear();
    }

    size_t Requests(const std::string &endpoint) const {
        return server->requests("/client/api/" + endpoint).size();
    }

    int Dialled() const { return fake() ? fake()->count("DialCall") : 0; }

    void DialFails() { fake()->raise(VaxEvent::OnDialCallFailed, {0, 486, QString("Busy Here"), QString()}); }

    // ---- login.json ----
    void LoginAct() { submitLogin("1001", "1001pass"); }
    void LoginFailed(Fault fault) {
        EXPECT_EQ(loginForm->MessageArea->text(), fault == Fault::NotJson
                                                      ? QString("请求服务器错误，请联系系统管理员")
                                                      : QString("连接服务器失败，请检查您的网络"));
        EXPECT_TRUE(loginForm->isVisible());
        EXPECT_TRUE(loginForm->Loginbtn->isEnabled());
        EXPECT_FALSE(mainForm->isVisible());
        EXPECT_FALSE(ctrlForm->IsTrayIconVisible());
        EXPECT_TRUE(boxes.empty());
    }
    void LoginAnswered() {
        EXPECT_TRUE(mainForm->isVisible());
        EXPECT_FALSE(loginForm->isVisible());
        ASSERT_NE(ctrlForm->GetUser(), nullptr);
        EXPECT_EQ(ctrlForm->GetUser()->GetLoginId(), "1001");
    }
    void LoginReset() {
        if (mainForm->isVisible())
            ctrlForm->ReLogin();
        loginForm->MessageArea->clear();
        ForgetHistory();
    }

    // ---- the agent's picture (GET <base>/images/head/agent1001.png) ----
    static QString PictureCache() { return QStringLiteral("./hsp/agent1001.bmp"); }
    void PictureAct() { mainForm->LoadUserHeaderImage("images/head/agent1001.png"); }
    void PictureFailed(Fault) {
        EXPECT_TRUE(mainForm->HeaderImage->pixmap().isNull());
        EXPECT_FALSE(QFile::exists(PictureCache()));
        // Nothing half-downloaded stays behind.
        EXPECT_FALSE(QFile::exists("./hsp/agent1001.png"));
        EXPECT_TRUE(mainForm->isVisible());
    }
    void PictureAnswered() {
        EXPECT_FALSE(mainForm->HeaderImage->pixmap().isNull());
        EXPECT_TRUE(QFile::exists(PictureCache()));
    }
    void PictureSetUp() {
        SignIn();
        PictureReset();
    }
    void PictureReset() {
        QDir("./hsp").removeRecursively();
        mainForm->HeaderImage->clear();
        ForgetHistory();
    }

    // ---- validate_phone.json: the number check before every outbound call ----
    void DialAct() {
        mainForm->PhoneField->setText("13800138000");
        mainForm->CallOutBtn->click();
    }
    void DialFailed(Fault) {
        EXPECT_EQ(Dialled(), 0);
        EXPECT_FALSE(mainForm->IsBusy());
        EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
        EXPECT_TRUE(mainForm->CallOutBtn->isVisibleTo(mainForm.get()));
        EXPECT_FALSE(mainForm->HangupBtn->isVisibleTo(mainForm.get()));
        // The agent sees why no call started.
        EXPECT_EQ(mainForm->StatusBar->text(), "服务器无响应");
        EXPECT_TRUE(boxes.empty());
    }
    void DialAnswered() {
        ASSERT_EQ(Dialled(), 1);
        EXPECT_EQ(fake()->lastCall("DialCall").value(3), "13800138000");
        EXPECT_TRUE(mainForm->HangupBtn->isVisibleTo(mainForm.get()));
    }
    void DialReset() {
        if (mainForm->HangupBtn->isVisibleTo(mainForm.get()))
            DialFails();
        finishWrapUp();
        ForgetHistory();
    }

    // ---- change_status.json: a status chosen from the menu ----
    void StatusAct() { mainForm->PopupBusyBtnClick(); }
    void StatusFailed(Fault fault) {
        EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 繁忙");
        EXPECT_EQ(server->agentStatus("1001"), ServerActed(fault) ? "30" : "10");
        EXPECT_TRUE(boxes.empty());
        // The status the server missed goes again once it answers, and the next case starts from a sender
        // that knows the server is back.
        EXPECT_TRUE(waitFor([this] { return mainForm->StatusesSettled(); }, 20000));
        EXPECT_EQ(server->agentStatus("1001"), "30");
    }
    void StatusAnswered() {
        EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 繁忙");
        EXPECT_EQ(server->agentStatus("1001"), "30");
    }
    void StatusReset() {
        mainForm->PopupIdelBtnClick();
        ASSERT_EQ(server->agentStatus("1001"), "10");
        ForgetHistory();
    }

    // ---- change_status.json with "20": signing out through the tray menu's re-login ----
    void LogoutAct() { ctrlForm->PopupReloginBtnClick(); }
    void LogoutFailed(Fault fault) {
        EXPECT_TRUE(loginForm->isVisible());
        EXPECT_FALSE(mainForm->isVisible());
        EXPECT_FALSE(ctrlForm->IsTrayIconVisible());
        EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
        EXPECT_EQ(server->agentStatus("1001"), ServerActed(fault) ? "20" : "10");
        EXPECT_TRUE(boxes.empty());
        // The sign-out the server missed reaches it once it answers again.
        EXPECT_TRUE(waitFor([this] { return mainForm->StatusesSettled(); }, 20000));
        EXPECT_EQ(server->agentStatus("1001"), "20");
    }
    void LogoutAnswered() {
        EXPECT_TRUE(loginForm->isVisible());
        EXPECT_FALSE(mainForm->isVisible());
        EXPECT_EQ(server->agentStatus("1001"), "20");
    }
    void LogoutReset() {
        if (!mainForm->isVisible())
            SignIn();
        ForgetHistory();
    }

    // ---- the reminder cycle: query_waterline, query_remind_message, recive_waterline ----
    void Tick() { ctrlForm->RemindTimerTimer(); }
    void AddReminder() { server->addRemindMessage({"1", "", "新提醒", "新内容", "", "", ""}); }
    void RemindSetUp() { SignIn(); }
    void RemindAnswered() {
        EXPECT_TRUE(remindForm->isVisible());
        EXPECT_GT(remindForm->HeldCount(), 0);
        // Fetched and acknowledged: nothing waits any more.
        EXPECT_EQ(Requests("recive_waterline.json"), 1u);
        EXPECT_EQ(server->waterline("1"), "0");
    }
    void RemindReset() {
        remindForm->hide();
        AddReminder();
        ForgetHistory();
    }
    void WaterlineFailed(Fault) {
        EXPECT_EQ(Requests("query_remind_message.json"), 0u);
        EXPECT_FALSE(remindForm->isVisible());
        EXPECT_FALSE(loginForm->isVisible()) << "one unanswered waterline request does not sign out";
        EXPECT_TRUE(boxes.empty());
    }
    void FetchFailed(Fault) {
        EXPECT_FALSE(remindForm->isVisible());
        EXPECT_EQ(Requests("recive_waterline.json"), 0u);
        EXPECT_NE(server->waterline("1"), "0");
        EXPECT_TRUE(boxes.empty());
    }
    void AckFailed(Fault fault) {
        // The reminders are shown even though the client could not tell whether the server learnt it.
        EXPECT_TRUE(remindForm->isVisible());
        EXPECT_GT(remindForm->HeldCount(), 0);
        if (!ServerActed(fault)) {
            EXPECT_NE(server->waterline("1"), "0");
        }
        EXPECT_TRUE(boxes.empty());
    }

    // ---- read_message.json: the agent reads the reminder shown ----
    void ReadSetUp() {
        SignIn();
        ReadReset();
    }
    void ReadPrepare() {
        ASSERT_TRUE(remindForm->isVisible());
        readId = remindForm->CrtMsgId();
        heldBefore = remindForm->HeldCount();
        ASSERT_FALSE(readId.isEmpty());
    }
    void ReadAct() { remindForm->ReadButtonClick(); }
    void ReadFailed(Fault fault) {
        // The window drops the message whatever the outcome.
        EXPECT_EQ(remindForm->HeldCount(), heldBefore - 1);
        EXPECT_EQ(server->reminderHandling(readId.toStdString()), ServerActed(fault) ? "1" : "");
        EXPECT_TRUE(boxes.empty());
    }
    void ReadAnswered() {
        EXPECT_EQ(remindForm->HeldCount(), heldBefore - 1);
        EXPECT_EQ(server->reminderHandling(readId.toStdString()), "1");
    }
    void ReadReset() {
        // A fresh batch of two unread reminders on the screen.
        AddReminder();
        AddReminder();
        Tick();
        ASSERT_TRUE(remindForm->isVisible());
        ForgetHistory();
    }

    // ---- the carousel task: load_taskphone, change_task_status, recive_detail_status ----
    void OpenTask() { autoCallPanel->ShowPanel("17", BaseUrl, "1001", ctrlForm->GetUser()->GetPassword()); }
    void LoadFailed(Fault) {
        EXPECT_TRUE(autoCallPanel->isVisible());
        EXPECT_EQ(autoCallPanel->AllTaskCountValue->text(), "0");
        EXPECT_EQ(Dialled(), 0);
        EXPECT_TRUE(balloons.empty());
        EXPECT_TRUE(boxes.empty());
    }
    void LoadAnswered() {
        EXPECT_TRUE(autoCallPanel->isVisible());
        EXPECT_EQ(autoCallPanel->AllTaskCountValue->text(), "8");
    }
    void StartTask() { autoCallPanel->StartButton->click(); }
    void TaskStatusFailed(Fault fault) {
        ASSERT_FALSE(balloons.empty());
        EXPECT_EQ(balloons[0], (QPair<QString, QString>{"提示", "更改任务状态失败！"}));
        EXPECT_EQ(server->taskStatus("17"), ServerActed(fault) ? "2" : "");
        // Dialling goes on, unless the server is gone for the number checks as well (each number then ends
        // unconnected with a report that fails too).
        if (fault != Fault::NotListening) {
            EXPECT_EQ(balloons.size(), 1);
            EXPECT_EQ(Dialled(), 1);
        }
    }
    void TaskStatusAnswered() {
        EXPECT_TRUE(balloons.empty());
        EXPECT_EQ(server->taskStatus("17"), "2");
        EXPECT_EQ(Dialled(), 1);
    }
    void StartAndPause() {
        OpenTask();
        StartTask();
        ASSERT_EQ(Dialled(), 1);
        // Paused, so that the end of this call dials nothing more.
        autoCallPanel->PauseButtonClick();
        balloons.clear();
    }
    void ReportAct() {
        DialFails();
        // The panel reports after the softphone's call-end handling, from the event loop.
        waitFor([this] { return !balloons.empty() || !server->detailReports("17").empty(); }, 120000);
        // A report the server took is still on its way back to the panel.
        spin(200);
    }
    void ReportFailed(Fault fault) {
        EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{{"提示", "更改任务详情状态失败！"}}));
        EXPECT_EQ(server->detailReports("17").size(), ServerActed(fault) ? 1u : 0u);
    }
    void ReportAnswered() {
        EXPECT_TRUE(balloons.empty());
        ASSERT_EQ(server->detailReports("17").size(), 1u);
        EXPECT_EQ(server->detailReports("17")[0].status, "3");
    }
    void TaskReset() {
        if (mainForm->HangupBtn->isVisibleTo(mainForm.get())) {
            autoCallPanel->PauseButtonClick();
            DialFails();
            spin(20);
        }
        autoCallPanel->hide();
        // The panel remembers how far it got with a task until another task is opened: a passing visit to
        // another one lets the next case start task 17 from its beginning.
        autoCallPanel->ShowPanel("0", BaseUrl, "1001", ctrlForm->GetUser()->GetPassword());
        autoCallPanel->hide();
        finishWrapUp();
        server->resetTask("17");
        ForgetHistory();
    }

    // ---- the table loop ----
    void Arm(const Endpoint &ep, Fault fault) {
        HttpUtil::SetRequestTimeout(
            fault == Fault::NoAnswer && !LongRun() ? 2000 : HttpUtil::kDefaultRequestTimeoutMs);
        switch (fault) {
        case Fault::NoAnswer:
            server->scriptFailure(ep.suffix, {FailureKind::NoAnswer, -1});
            break;
        case Fault::NotListening:
            serverPort = server->port();
            server->stop();
            break;
        case Fault::CloseWithoutAnswer:
            server->scriptFailure(ep.suffix, {FailureKind::CloseWithoutAnswer, -1});
            break;
        case Fault::Status500:
            server->scriptFailure(ep.suffix, {FailureKind::Status500, -1});
            break;
        case Fault::NotJson:
            server->scriptFailure(ep.suffix, {FailureKind::NotJson, -1});
            break;
        case Fault::Redirect:
            server->scriptFailure(ep.suffix,
                                  {FailureKind::Redirect, -1, 0, elsewhere->baseUrl() + "/moved.json"});
            break;
        case Fault::HugeBody:
            server->scriptFailure(ep.suffix, {FailureKind::HugeBody, -1});
            break;
        case Fault::Delay:
            server->scriptFailure(ep.suffix, {FailureKind::Delay, -1, DelayMs(ep)});
            break;
        case Fault::CloseMidBody:
            server->scriptFailure(ep.suffix, {FailureKind::CloseMidBody, -1});
            break;
        }
    }

    void Disarm(Fault fault) {
        HttpUtil::SetRequestTimeout(HttpUtil::kDefaultRequestTimeoutMs);
        if (fault == Fault::NotListening) {
            ASSERT_EQ(server->start("127.0.0.1", serverPort), serverPort);
        }
        server->clearFailures();
    }

    static int DelayMs(const Endpoint &ep) { return LongRun() || ep.longDelay ? 30000 : 3000; }

    std::unique_ptr<devserver::DevServer> elsewhere; // the redirect's target, which must see nothing
    int serverPort = 0;
    QString readId;
    int heldBefore = 0;
};

TEST_P(ServerFault, EachFaultThenANormalRequest) {
    const Endpoint &ep = GetParam();
    elsewhere = std::make_unique<devserver::DevServer>();
    ASSERT_GT(elsewhere->start(), 0);
    (this->*ep.setUp)();
    ASSERT_FALSE(HasFatalFailure());

    for (const Fault fault : kFaults) {
        const std::string label = std::string(ep.name) + " / " + FaultName(fault);
        SCOPED_TRACE(label);
        if (fault == Fault::NotListening && !ep.firstRequest) {
            std::printf(
                "[ latency  ] %-36s n/a (an earlier request of the action meets the stopped server)\n",
                label.c_str());
            continue;
        }
        (this->*ep.prepare)();
        ASSERT_FALSE(HasFatalFailure());
        Arm(ep, fault);
        LatencyProbe probe;
        (this->*ep.act)();
        const qint64 late = probe.Stop();
        Disarm(fault);
        ASSERT_FALSE(HasFatalFailure());

        if (fault == Fault::Delay && !ep.delayFails)
            (this->*ep.answered)();
        else
            (this->*ep.failed)(fault);
        if (fault == Fault::Redirect) {
            EXPECT_TRUE(elsewhere->requests().empty()) << "the redirect was followed";
        }
        if (!ep.blocksUi) {
            EXPECT_LT(late, 1000) << "the UI thread stalled";
        }
        std::printf("[ latency  ] %-36s max timer lateness %lld ms%s\n", label.c_str(),
                    static_cast<long long>(late),
                    fault == Fault::Delay ? (DelayMs(ep) == 30000 ? " (30 s delay)" : " (3 s delay)") : "");
        std::fflush(stdout);
        (this->*ep.reset)();

        // With the fault gone, the same action works again.
        (this->*ep.prepare)();
        (this->*ep.act)();
        (this->*ep.answered)();
        (this->*ep.reset)();
        ASSERT_FALSE(HasFatalFailure());
    }
}

const Endpoint kEndpoints[] = {
    {"login", "/client/api/login.json", &ServerFault::Nothing, &ServerFault::Nothing, &ServerFault::LoginAct,
     &ServerFault::LoginFailed, &ServerFault::LoginAnswered, &ServerFault::LoginReset},
    {"picture", "images/head/agent1001.png", &ServerFault::PictureSetUp, &ServerFault::Nothing,
     &ServerFault::PictureAct, &ServerFault::PictureFailed, &ServerFault::PictureAnswered,
     &ServerFault::PictureReset, true, true, true, true},
    {"validate_phone", "/client/api/validate_phone.json", &ServerFault::SignIn, &ServerFault::Nothing,
     &ServerFault::DialAct, &ServerFault::DialFailed, &ServerFault::DialAnswered, &ServerFault::DialReset,
     true, false, true, true},
    {"change_status", "/client/api/change_status.json", &ServerFault::SignIn, &ServerFault::Nothing,
     &ServerFault::StatusAct, &ServerFault::StatusFailed, &ServerFault::StatusAnswered,
     &ServerFault::StatusReset},
    {"logout", "/client/api/change_status.json", &ServerFault::SignIn, &ServerFault::Nothing,
     &ServerFault::LogoutAct, &ServerFault::LogoutFailed, &ServerFault::LogoutAnswered,
     &ServerFault::LogoutReset},
    {"query_waterline", "/client/api/query_waterline.json", &ServerFault::RemindSetUp, &ServerFault::Nothing,
     &ServerFault::Tick, &ServerFault::WaterlineFailed, &ServerFault::RemindAnswered,
     &ServerFault::RemindReset},
    {"query_remind_message", "/client/api/query_remind_message.json", &ServerFault::RemindSetUp,
     &ServerFault::Nothing, &ServerFault::Tick, &ServerFault::FetchFailed, &ServerFault::RemindAnswered,
     &ServerFault::RemindReset, false},
    {"recive_waterline", "/client/api/recive_waterline.json", &ServerFault::RemindSetUp,
     &ServerFault::Nothing, &ServerFault::Tick, &ServerFault::AckFailed, &ServerFault::RemindAnswered,
     &ServerFault::RemindReset, false},
    {"read_message", "/client/api/read_message.json", &ServerFault::ReadSetUp, &ServerFault::ReadPrepare,
     &ServerFault::ReadAct, &ServerFault::ReadFailed, &ServerFault::ReadAnswered, &ServerFault::ReadReset},
    {"load_taskphone", "/client/api/load_taskphone.json", &ServerFault::SignIn, &ServerFault::Nothing,
     &ServerFault::OpenTask, &ServerFault::LoadFailed, &ServerFault::LoadAnswered, &ServerFault::TaskReset},
    {"change_task_status", "/client/api/change_task_status.json", &ServerFault::SignIn,
     &ServerFault::OpenTask, &ServerFault::StartTask, &ServerFault::TaskStatusFailed,
     &ServerFault::TaskStatusAnswered, &ServerFault::TaskReset},
    {"recive_detail_status", "/client/api/recive_detail_status.json", &ServerFault::SignIn,
     &ServerFault::StartAndPause, &ServerFault::ReportAct, &ServerFault::ReportFailed,
     &ServerFault::ReportAnswered, &ServerFault::TaskReset},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, ServerFault, ::testing::ValuesIn(kEndpoints),
                         [](const ::testing::TestParamInfo<Endpoint> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
