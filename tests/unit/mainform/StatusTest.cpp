// The agent status: the wrap-up countdown, the status menu and what reaches the server when.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"

#include "tests/support/AppFixture.h"
#include <QTimer>

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>

using quortest::waitFor;

namespace {

// Follows the agent's status from the menu or the wrap-up countdown to the label, the icon and the
// change_status requests. StartArrange starts the countdown, StatusTimerTimer takes one step of
// it, and the last step shows the status chosen before. What is shown and what is sent can differ:
// during a call a choice changes only the display, and the server hears of it after the wrap-up.
// SetUp clears the requests made by the login, so sent() holds only what a test caused.
class Status : public quortest::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
        server->clearRequests();
    }
    // Returns the codes in the order the server received them and checks on the way that each
    // request names the signed-in agent.
    QStringList sent() const {
        QStringList codes;
        for (const auto &r : server->requests("/client/api/change_status.json")) {
            codes << QString::fromStdString(r.field("status"));
            EXPECT_EQ(r.field("loginId"), "1001");
        }
        return codes;
    }
    int icon() const { return mainForm->StatusMainButton->property("iconIndex").toInt(); }
    QString text() const { return mainForm->StatusTextShowLabel->text(); }
    QAction *item(const char *name) const { return mainForm->StatusPopupMenu->findChild<QAction *>(name); }
};

TEST_F(Status, CountdownsBelowThreeSecondsRunTwoSecondsWithoutWrapUpStatus) {
    const struct {
        int seconds;
        QStringList shown;
        QStringList codes;
    } cases[] = {
        {0, {" 整理中... 2", " 整理中... 1", " 空闲"}, {"10"}},
        {1, {" 整理中... 2", " 整理中... 1", " 空闲"}, {"10"}},
        {2, {" 整理中... 2", " 整理中... 1", " 空闲"}, {"10"}},
        {3, {" 整理中... 3", " 整理中... 2", " 整理中... 1", " 空闲"}, {"70", "10"}},
    };
    for (const auto &c : cases) {
        server->clearRequests();
        mainForm->StartArrange(c.seconds);
        EXPECT_TRUE(mainForm->StatusTimer->isActive());
        EXPECT_EQ(icon(), 3);
        QStringList shown{text()};
        // The ticks are called by hand, so the loop need not wait for real seconds; it ends when
        // the last tick stops the timer.
        while (mainForm->StatusTimer->isActive()) {
            mainForm->StatusTimerTimer();
            // The label passes through 0 only inside the last tick, which shows the chosen status.
            shown << text();
        }
        EXPECT_EQ(shown, c.shown) << c.seconds;
        EXPECT_EQ(sent(), c.codes) << c.seconds;
        EXPECT_EQ(icon(), 0);
    }
}

TEST_F(Status, TheRealTimerCountsDown) {
    mainForm->StartArrange(2);
    EXPECT_TRUE(waitFor([&] { return text() == " 空闲"; }, 4000));
    EXPECT_FALSE(mainForm->StatusTimer->isActive());
}

TEST_F(Status, ChoosingDuringWrapUpCutsItShortAndSendsAtOnce) {
    mainForm->StartArrange(5);
    item("PopupBusyBtn")->trigger();
    EXPECT_FALSE(mainForm->StatusTimer->isActive());
    EXPECT_EQ(text(), " 繁忙");
    EXPECT_EQ(icon(), 1);
    EXPECT_EQ(sent(), QStringList({"70", "30"}));
    // FCurrentShowStatus remembers the choice, and this is what the next wrap-up returns to.
    EXPECT_EQ(mainForm->FCurrentShowStatus, "30");

    // The next wrap-up ends in the chosen status.
    server->clearRequests();
    mainForm->StartArrange(3);
    finishWrapUp();
    EXPECT_EQ(text(), " 繁忙");
    EXPECT_EQ(sent(), QStringList({"70", "30"}));
}

TEST_F(Status, ChoosingDuringACallShowsAtOnceAndSendsAfterTheWrapUp) {
    for (const QString &realStatus : {QString("90"), QString("110"), QString("100")}) {
        server->clearRequests();
        // Setting the real status by hand puts the form in a call without any SIP events; each of
        // the three codes must hold back the request.
        mainForm->FCurrentRealStatus = realStatus;
        item("PopupRestBtn")->trigger();
        EXPECT_EQ(text(), " 小休");
        EXPECT_EQ(icon(), 2);
        EXPECT_TRUE(sent().isEmpty()) << realStatus.toStdString();
    }
    // The call ends: the wrap-up takes the chosen status along and sends it at its end.
    mainForm->FCurrentRealStatus = mainForm->FCurrentShowStatus;
    mainForm->StartArrange(3);
    finishWrapUp();
    EXPECT_EQ(sent(), QStringList({"70", "40"}));
    EXPECT_EQ(text(), " 小休");
}

TEST_F(Status, AWrapUpEndingDuringANewCallChangesOnlyTheDisplay) {
    item("PopupIdelBtn")->trigger();
    server->clearRequests();
    // Two seconds is below the limit for "70", so an empty list proves that FBusy held back the
    // final "10" as well.
    mainForm->StartArrange(2);
    mainForm->FBusy = true;
    finishWrapUp();
    EXPECT_EQ(text(), " 空闲");
    EXPECT_TRUE(sent().isEmpty());
    mainForm->FBusy = false;
}

TEST_F(Status, MenuHasItsThreeChoicesAndOpensBelowTheStatusIcon) {
    QMenu *menu = mainForm->StatusPopupMenu;
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->objectName(), "PopupIdelBtn");
    EXPECT_EQ(actions[0]->text(), "空闲");
    EXPECT_EQ(actions[1]->text(), "繁忙");
    EXPECT_EQ(actions[2]->text(), "小休");
    for (QAction *a : actions)
        EXPECT_FALSE(a->icon().isNull());

    QTest::mouseClick(mainForm->StatusMainButton, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 2000));
    const QRect outer = mainForm->frameGeometry();
    const int caption = mainForm->geometry().top() - outer.top();
    // The frame includes the title bar and geometry() does not, so their difference is the caption
    // height. It has to be added because the offsets 56 + 16 + 2 count from the top of the client
    // area.
    EXPECT_EQ(menu->pos(), QPoint(outer.left() + 170, outer.top() + caption + 56 + 16 + 2));
    // Hidden first, so that the menu seen after the next click was opened by the label and not
    // left over from the icon.
    menu->hide();

    QTest::mouseClick(mainForm->StatusTextShowLabel, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return menu->isVisible(); }, 2000));
    menu->hide();
}

TEST_F(Status, OtherCodesLeaveTheDisplayAlone) {
    item("PopupRestBtn")->trigger();
    // Only "10", "30" and "40" have a display of their own here; the rest, the empty code
    // included, must keep the earlier choice on screen.
    for (const char *code : {"20", "70", "90", "100", "110", ""})
        mainForm->ShowStatus(code);
    EXPECT_EQ(text(), " 小休");
    EXPECT_EQ(icon(), 2);
}

TEST_F(Status, EverySignInEndsItsFirstWrapUpIdleWhateverTheLastAgentChose) {
    // Another agent, and the same one, signing in after a re-login.
    for (const char *next : {"1003", "1001"}) {
        SCOPED_TRACE(next);
        item("PopupRestBtn")->trigger();
        ASSERT_EQ(text(), " 小休");
        ctrlForm->ReLogin();
        ASSERT_TRUE(login(next));
        EXPECT_EQ(icon(), 3);
        finishWrapUp();
        EXPECT_EQ(text(), " 空闲");
        EXPECT_EQ(icon(), 0);
        EXPECT_EQ(server->statusHistory(next).back(), "10");
        server->clearRequests();
    }
}

TEST_F(Status, AFailingStatusRequestIsIgnored) {
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Status500, -1});
    item("PopupBusyBtn")->trigger();
    // The display does not depend on the answer: it shows the choice even when the request fails,
    // and no box interrupts the agent.
    EXPECT_EQ(text(), " 繁忙");
    EXPECT_TRUE(boxes.empty());
}

// The server stops answering statuses: it takes requests in and holds them unanswered (a hung server), with
// a short time-out so that each unanswered request fails in 2 s.
class StatusOutage : public Status {
protected:
    void SetUp() override {
        Status::SetUp();
        HttpUtil::SetRequestTimeout(2000);
        mark = server->statusHistory("1001").size();
    }
    void TearDown() override {
        HttpUtil::SetRequestTimeout(HttpUtil::kDefaultRequestTimeoutMs);
        Status::TearDown();
    }
    void hang() {
        server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::NoAnswer, -1});
    }
    // The server answers again; the requests it held fail at once.
    void answerAgain() { server->clearFailures(); }
    // Statuses the server took since the outage began.
    std::vector<std::string> taken() const {
        const auto all = server->statusHistory("1001");
        return {all.begin() + qMin(all.size(), mark), all.end()};
    }
    std::size_t mark = 0;
};

TEST_F(StatusOutage, TheWrapUpCountsDownWhileItsStatusHangsAndTheStatusFollowsWhenTheServerAnswers) {
    hang();
    QElapsedTimer clock;
    clock.start();
    mainForm->StartArrange(60);
    // The countdown runs at once, without waiting for the server to fail the request; the window is the
    // agent's meanwhile.
    EXPECT_LT(clock.elapsed(), 2000) << "the wrap-up waited for its status";
    EXPECT_TRUE(mainForm->StatusTimer->isActive());
    EXPECT_EQ(text(), " 整理中... 60");
    ASSERT_TRUE(waitFor([&] { return sent() == QStringList{"70"}; }, 3000));
    ASSERT_TRUE(waitFor([&] { return text() == " 整理中... 58"; }, 10000));
    EXPECT_TRUE(mainForm->isVisible());

    answerAgain();
    EXPECT_TRUE(waitFor([&] { return taken() == std::vector<std::string>{"70"}; }, 15000));
    EXPECT_TRUE(mainForm->StatusTimer->isActive()) << "the wrap-up was cut short";
    // The status chosen at the end goes after the one sent again.
    finishWrapUp();
    EXPECT_TRUE(waitFor([&] { return mainForm->StatusesSettled(); }, 5000));
    EXPECT_EQ(taken(), (std::vector<std::string>{"70", "10"}));
}

TEST_F(StatusOutage, OnlyTheNewestStatusTheServerMissedIsSentAgain) {
    hang();
    mainForm->StartArrange(5);
    ASSERT_TRUE(waitFor([&] { return sent() == QStringList{"70"}; }, 3000));
    // Choices while the server is away show at once; the window never waits longer than a request's
    // time-out, and once the server is known to be away not at all.
    item("PopupBusyBtn")->trigger();
    EXPECT_EQ(text(), " 繁忙");
    QElapsedTimer clock;
    clock.start();
    item("PopupRestBtn")->trigger();
    EXPECT_LT(clock.elapsed(), 2000) << "the choice waited for the silent server";
    EXPECT_EQ(text(), " 小休");
    EXPECT_FALSE(mainForm->StatusesSettled());

    answerAgain();
    EXPECT_TRUE(waitFor([&] { return mainForm->StatusesSettled(); }, 15000));
    EXPECT_EQ(taken(), std::vector<std::string>{"40"});
    EXPECT_EQ(server->agentStatus("1001"), "40");
    // With the server back, statuses go straight through again.
    item("PopupIdelBtn")->trigger();
    EXPECT_EQ(server->agentStatus("1001"), "10");
}

} // namespace

// The polling sees the server go and come back while no status waits: the sign-out that follows still
// reaches the server before the program goes on (at exit it would be lost otherwise).
TEST_F(Status, AfterTheServerCameBackASignOutReachesItBeforeTheProgramGoesOn) {
    ctrlForm->StopRemindPolling();
    server->scriptFailure("/client/api/query_waterline.json", {devserver::FailureKind::Status500, -1});
    ctrlForm->RemindTimerTimer();
    ASSERT_EQ(balloons.size(), 1);
    server->clearFailures();
    ctrlForm->RemindTimerTimer();
    ASSERT_EQ(balloons.size(), 2);
    EXPECT_EQ(balloons[1].second, "与服务器的连接已恢复");

    ctrlForm->PopupReloginBtnClick();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_EQ(server->agentStatus("1001"), "20");
}
