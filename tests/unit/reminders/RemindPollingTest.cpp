// Reminder polling against the in-process server: the idle and fetching cycle, acknowledgements, the
// connection watch with its re-login, the version gate, one cycle at a time and the retry of a failed fetch.
#include "RemindFixture.h"

#include "tests/support/FakeSipEngine.h"

#include "core/UHttpUtil.h"
#include "sip/VaxSIPEvents.h"

#include <QElapsedTimer>
#include <QTimer>

using quortest::RemindFixture;
using quortest::spin;
using quortest::waitFor;

namespace {

const char *const kLostConnection = "您可能已经失去与服务器的连接，请检查您的网络是否正常，然后重新登录";

// Longer than a polling request that waited out its own time-out, shorter than one that waited out the
// time-out of the requests the agent waits on (timers may fire up to a twentieth early).
constexpr int kPollingTimedOutWithin = (HttpUtil::kPollingTimeoutMs + HttpUtil::kInteractiveTimeoutMs) / 2;

class RemindPolling : public RemindFixture {};

TEST_F(RemindPolling, WaterlineWithNothingToFetchLeavesTheCycleIdle) {
    SignIn();
    const std::pair<const char *, std::string> answers[] = {
        {"wl 0", R"({"code":0,"wl":"0"})"},
        {"no wl", R"({"code":0})"},
        {"numeric 0", R"({"code":0,"wl":0})"},
        {"refused with a mark", R"({"code":109,"wl":"15","message":"用户不匹配"})"},
        {"no code", R"({"wl":"15"})"},
        {"not an object", R"([{"code":0,"wl":"15"}])"},
        {"not JSON", "<html>busy</html>"},
    };
    for (const auto &[what, body] : answers) {
        SCOPED_TRACE(what);
        server->clearRequests();
        server->scriptRawAnswer("/client/api/query_waterline.json", body, 1);
        Tick();
        EXPECT_EQ(Exchanges(), QStringList{"query_waterline"});
        // Nothing was held: the next tick asks again.
        server->clearRequests();
        Tick();
        EXPECT_EQ(Exchanges(), QStringList{"query_waterline"});
    }
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RemindPolling, MarkIsFetchedShownAcknowledgedAndTheCycleReturnsToIdle) {
    SignIn();
    server->addRemindMessage({"1", "", "客户回访", "回拨 {phone}", "13800138000", "", ""});
    ScriptWaterLine("15");
    const auto waterlines = server->requests("/client/api/query_waterline.json");

    Tick();
    EXPECT_EQ(Exchanges(),
              QStringList({"query_waterline", "query_remind_message 15", "recive_waterline 15"}));
    const auto fetch = server->requests("/client/api/query_remind_message.json");
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0].field("userId"), "1");
    EXPECT_TRUE(remindForm->isVisible());
    EXPECT_EQ(remindForm->MessageTitleLabel->text(), "客户回访");

    // Acknowledged: the next tick asks for the waterline again (and the server has nothing newer).
    server->clearRequests();
    Tick();
    EXPECT_EQ(Exchanges(), QStringList{"query_waterline"});
}

TEST_F(RemindPolling, ReminderAnswerWithoutMessagesIsAcknowledgedWithoutShowingTheWindow) {
    SignIn();
    for (const char *body : {R"({"code":0,"list":[]})", R"({"code":0})", R"({"code":"0","list":"none"})"}) {
        SCOPED_TRACE(body);
        server->clearRequests();
        ScriptWaterLine("15");
        server->scriptRawAnswer("/client/api/query_remind_message.json", body, 1);
        Tick();
        EXPECT_EQ(Exchanges(),
                  QStringList({"query_waterline", "query_remind_message 15", "recive_waterline 15"}));
        EXPECT_FALSE(remindForm->isVisible());
    }
}

TEST_F(RemindPolling, OddEntriesOfAListStillShowAndTheMarkIsAcknowledged) {
    SignIn();
    ScriptWaterLine("15");
    server->scriptRawAnswer("/client/api/query_remind_message.json",
                            R"({"code":0,"list":[1,"x",null,{"srmTitle":"可读"}]} trailing garbage)", 1);
    Tick();
    EXPECT_EQ(Exchanges(),
              QStringList({"query_waterline", "query_remind_message 15", "recive_waterline 15"}));
    EXPECT_TRUE(remindForm->isVisible());
    EXPECT_EQ(remindForm->PageShowLabel->text(), "1 / 4");
    EXPECT_EQ(remindForm->MessageTitleLabel->text(), "提醒消息");
}

TEST_F(RemindPolling, FailedFetchIsRetriedOnALaterTickWithTheCurrentMark) {
    SignIn();
    server->addRemindMessage({"1", "", "客户回访", "回拨", "", "", ""});
    std::string mark = server->waterline("1");
    std::string acknowledged = "0";
    const std::pair<const char *, std::function<void()>> failures[] = {
        {"cut off",
         [&] {
             server->scriptFailure("/client/api/query_remind_message.json",
                                   {devserver::FailureKind::CloseMidBody, 1});
         }},
        {"status 500",
         [&] {
             server->scriptFailure("/client/api/query_remind_message.json",
                                   {devserver::FailureKind::Status500, 1});
         }},
        {"refused",
         [&] {
             server->scriptAnswer("/client/api/query_remind_message.json", {{"code", 3}}, 1);
         }},
        {"no code",
         [&] {
             server->scriptAnswer("/client/api/query_remind_message.json",
                                  {{"list", nlohmann::json::array({{{"srmId", "9"}}})}}, 1);
         }},
    };
    for (const auto &[what, fail] : failures) {
        SCOPED_TRACE(what);
        server->clearRequests();
        fail();
        Tick();
        const QString fetch = "query_remind_message " + QString::fromStdString(mark);
        EXPECT_EQ(Exchanges(), QStringList({"query_waterline", fetch}));
        EXPECT_FALSE(remindForm->isVisible());
        EXPECT_EQ(server->acknowledgedWaterline("1"), acknowledged);

        // The next tick does not stall on the held mark: it asks again and fetches again.
        server->clearRequests();
        Tick();
        EXPECT_EQ(Exchanges(), QStringList({"query_waterline", fetch,
                                            "recive_waterline " + QString::fromStdString(mark)}));
        EXPECT_TRUE(remindForm->isVisible());
        EXPECT_EQ(server->acknowledgedWaterline("1"), mark);
        acknowledged = mark;

        // Ready for the next round: the message is handled and the window empty again.
        remindForm->ReadButtonClick();
        server->addRemindMessage({"1", "", "客户回访", "回拨", "", "", ""});
        mark = server->waterline("1");
    }
}

TEST_F(RemindPolling, ConnectionWatchKeepsCountingWhileAFetchIsHeld) {
    SignIn();
    ScriptWaterLine("15", -1);
    server->scriptFailure("/client/api/query_remind_message.json", {devserver::FailureKind::Status500, 1});
    Tick(); // the fetch fails and the mark stays held
    server->clearAnswers();
    server->scriptFailure("/client/api/query_waterline.json",
                          {devserver::FailureKind::CloseWithoutAnswer, -1});
    for (int i = 0; i < 10; ++i)
        Tick();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_EQ(boxTexts(), QStringList{kLostConnection});
}

TEST_F(RemindPolling, ASilentServerCountsAsUnansweredWithinSecondsNotAMinute) {
    // Any longer time-out (the requests the agent waits on give up after no less than 8 s) would stretch
    // the ten silent polls before the sign-out.
    ASSERT_EQ(HttpUtil::RequestTimeout(), HttpUtil::kDefaultRequestTimeoutMs);
    SignIn();
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::NoAnswer, -1});
    QElapsedTimer clock;
    clock.start();
    Tick();
    EXPECT_LT(clock.elapsed(), kPollingTimedOutWithin);
    // It counted: nine more unanswered polls make ten, and the agent is signed out.
    server->clearFailures();
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 9});
    for (int i = 0; i < 9; ++i)
        Tick();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_EQ(boxTexts(), QStringList{kLostConnection});
}

TEST_F(RemindPolling, ASilentFetchOrAcknowledgementHoldsThePollingForSecondsNotAMinute) {
    // Without their own time-out these would wait as long as the requests the agent waits on (8 s at
    // least), and the reminders and the connection watch with them.
    ASSERT_EQ(HttpUtil::RequestTimeout(), HttpUtil::kDefaultRequestTimeoutMs);
    SignIn();
    for (const char *silent : {"query_remind_message", "recive_waterline"}) {
        SCOPED_TRACE(silent);
        server->addRemindMessage({"1", "", "客户回访", "回拨", "", "", ""});
        const QString mark = QString::fromStdString(server->waterline("1"));
        server->clearRequests();
        server->scriptFailure(std::string("/client/api/") + silent + ".json",
                              {devserver::FailureKind::NoAnswer, 1});
        QElapsedTimer clock;
        clock.start();
        Tick();
        EXPECT_LT(clock.elapsed(), kPollingTimedOutWithin);
        // The next tick runs the whole cycle again, and the reminders reach the agent.
        server->clearRequests();
        Tick();
        EXPECT_EQ(Exchanges(), QStringList({"query_waterline", "query_remind_message " + mark,
                                            "recive_waterline " + mark}));
        EXPECT_TRUE(remindForm->isVisible());
        remindForm->ReadButtonClick();
    }
}

TEST_F(RemindPolling, TenUnansweredPollsSignOutOnceNineThenAnAnswerStartOver) {
    SignIn();
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 9});
    for (int i = 0; i < 9; ++i)
        Tick();
    Tick(); // answered: the count starts over
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::NotJson, 9});
    for (int i = 0; i < 9; ++i)
        Tick();
    EXPECT_FALSE(loginForm->isVisible());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(server->requests("/client/api/query_waterline.json").size(), 19u);

    // The tenth in a row: re-login first (the login window is up when the message shows), then the message.
    bool loginShownAtMessage = false;
    Dialogs::SetHandler([&](const Dialogs::Box &box) {
        boxes.push_back(box);
        loginShownAtMessage = loginForm->isVisible() && !mainForm->isVisible();
        return true;
    });
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 1});
    remindForm->ShowRemindMessage(Batch(nlohmann::json::array({{{"srmId", "7"}}})));
    Tick();
    EXPECT_EQ(boxTexts(), QStringList{kLostConnection});
    EXPECT_TRUE(loginShownAtMessage);
    EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_FALSE(ctrlForm->IsTrayIconVisible());

    // While the login window shows, ticks do nothing at all.
    server->clearRequests();
    Tick();
    EXPECT_TRUE(Exchanges().isEmpty());

    // The count started over: after signing in again nine more failures do not sign out.
    ASSERT_TRUE(login("1001"));
    ctrlForm->StopRemindPolling();
    boxes.clear();
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 9});
    for (int i = 0; i < 9; ++i)
        Tick();
    EXPECT_FALSE(loginForm->isVisible());
    EXPECT_TRUE(boxes.empty());
}

// A third demo agent on a version-3 server.
class RemindVersions : public RemindFixture {
protected:
    RemindVersions() {
        devserver::Agent v3 = *serverOptions.data.findAgent("1001");
        v3.loginId = "1009";
        v3.password = "1009pass";
        v3.userId = "9";
        v3.bigVersion = 3;
        serverOptions.data.agents.push_back(v3);
    }
};

TEST_F(RemindVersions, OnlyServersAboveVersionTwoArePolled) {
    const std::pair<const char *, bool> agents[] = {
        {"1003", false}, {"1009", true}, {"1001", true}, {"1003", false}};
    for (const auto &[loginId, polled] : agents) {
        SCOPED_TRACE(loginId);
        ASSERT_TRUE(login(loginId));
        EXPECT_EQ(ctrlForm->IsRemindTimerActive(), polled);
        ctrlForm->ReLogin();
        EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
    }
}

TEST_F(RemindPolling, OneCycleRunsAtATimeWhileItsRequestsWait) {
    SignIn();
    server->addRemindMessage({"1", "", "客户回访", "回拨", "", "", ""});
    const QString mark = QString::fromStdString(server->waterline("1"));
    // Ticks arrive while the waterline request waits and again while the fetch waits.
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Delay, 1, 400});
    server->scriptFailure("/client/api/query_remind_message.json", {devserver::FailureKind::Delay, 1, 400});
    int ticksDuringWaits = 0;
    QTimer extra;
    extra.setInterval(50);
    QObject::connect(&extra, &QTimer::timeout, [&] {
        ++ticksDuringWaits;
        Tick();
    });
    extra.start();
    Tick();
    extra.stop();
    EXPECT_GE(ticksDuringWaits, 2);
    EXPECT_EQ(Exchanges(),
              QStringList({"query_waterline", "query_remind_message " + mark, "recive_waterline " + mark}));
    EXPECT_EQ(remindForm->HeldCount(), 1);
}

TEST_F(RemindPolling, SigningOutWhileAFetchWaitsDropsTheBatch) {
    SignIn();
    server->addRemindMessage({"1", "", "客户回访", "回拨", "", "", ""});
    server->scriptFailure("/client/api/query_remind_message.json", {devserver::FailureKind::Delay, 1, 400});
    QTimer::singleShot(100, [this] { ctrlForm->ReLogin(); });
    Tick();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_TRUE(server->requests("/client/api/recive_waterline.json").empty());
}

// The whole path on the running timer: a reminder added on the server pops up in the corner, pages, calls
// back and is reported; a server that stops answering brings the login window back.
TEST_F(RemindPolling, RunningTimerShowsNewRemindersAndWatchesTheConnection) {
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    ASSERT_TRUE(ctrlForm->IsRemindTimerActive());
    auto *timer = ctrlForm->findChild<QTimer *>("RemindTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 5000);
    timer->setInterval(30);

    server->addRemindMessage({"1", "", "新提醒", "请回拨客户 {phone}", "18912345678", "", ""});
    ASSERT_TRUE(waitFor([&] { return remindForm->isVisible() && remindForm->HeldCount() == 1; }));
    const QRect area = remindForm->screen()->availableGeometry();
    EXPECT_EQ(remindForm->frameGeometry().right(), area.right());
    EXPECT_EQ(remindForm->frameGeometry().bottom(), area.bottom());
    EXPECT_EQ(remindForm->MessageContentMemo->toPlainText(), "请回拨客户 18912345678");

    fake()->clearCalls();
    remindForm->CallButton->click();
    // The number check asks for a leading 0 for this number; the reminder passed it whole.
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "018912345678");
    EXPECT_FALSE(remindForm->isVisible());
    const auto reads = server->requests("/client/api/read_message.json");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].field("type"), "1");
    EXPECT_EQ(server->reminderHandling(reads[0].field("messageIds")), "1");

    // The call-back ends (a sign-out would wait for it); then the server goes away.
    fake()->raise(VaxEvent::OnDialCallFailed, {0, 486, QString("Busy Here")});
    ASSERT_TRUE(waitFor([&] { return !mainForm->IsBusy(); }));
    server->stop();
    ASSERT_TRUE(waitFor([&] { return loginForm->isVisible() && !boxes.empty(); }, 10000));
    EXPECT_EQ(boxTexts(), QStringList{kLostConnection});
    EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
}

// The web server going away during a call: the agent is told at the first unanswered poll, the call is
// never ended by the sign-out, which waits until the phone is idle, and an answer meanwhile calls it off.
TEST_F(RemindPolling, AnOutageIsShownAtOnceAndTheSignOutWaitsUntilTheCallIsOver) {
    const QString silent = QStringLiteral("服务器无响应，正在重试…通话不受影响");
    SignIn();
    ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
    fake()->raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    ASSERT_TRUE(mainForm->FCallTalking);
    balloons.clear();

    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 12});
    Tick();
    EXPECT_TRUE(mainForm->IsServerMarkShown());
    EXPECT_EQ(balloons.size(), 1);
    EXPECT_EQ(balloons.value(0).second, silent);
    for (int i = 0; i < 11; ++i)
        Tick();
    // Twelve unanswered polls: the call is up, nobody was signed out, and the agent was told once.
    EXPECT_TRUE(mainForm->FCallTalking);
    EXPECT_EQ(fake()->count("DisconnectCall"), 0);
    EXPECT_EQ(fake()->count("UnInitialize"), 0);
    EXPECT_FALSE(loginForm->isVisible());
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(balloons.size(), 1);

    // The server answers again before the call ends: nothing is left pending.
    Tick();
    EXPECT_FALSE(mainForm->IsServerMarkShown());
    EXPECT_EQ(balloons.value(1).second, QStringLiteral("与服务器的连接已恢复"));
    fake()->raise(VaxEvent::OnHungupCall, {0});
    ASSERT_FALSE(mainForm->IsBusy());
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 1});
    Tick();
    EXPECT_FALSE(loginForm->isVisible());

    // Gone again for ten polls during a second call: the sign-out comes with the first poll after it.
    Tick(); // answered
    ASSERT_TRUE(mainForm->CallOutRequest("13800138001", false));
    fake()->raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, 11});
    for (int i = 0; i < 10; ++i)
        Tick();
    EXPECT_FALSE(loginForm->isVisible());
    fake()->raise(VaxEvent::OnHungupCall, {0});
    EXPECT_FALSE(loginForm->isVisible());
    Tick();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_EQ(boxTexts(), QStringList{kLostConnection});
    EXPECT_FALSE(mainForm->IsServerMarkShown());
}

} // namespace
