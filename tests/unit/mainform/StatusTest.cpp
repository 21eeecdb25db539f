// The agent status: the wrap-up countdown, the status menu and what reaches the server when.
#include "softphone/FMain.h"

#include "tests/support/AppFixture.h"
#include <QTimer>

#include <QAction>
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

TEST_F(Status, AFailingStatusRequestIsIgnored) {
    server->scriptFailure("/client/api/change_status.json", {devserver::FailureKind::Status500, -1});
    item("PopupBusyBtn")->trigger();
    // The display does not depend on the answer: it shows the choice even when the request fails,
    // and no box interrupts the agent.
    EXPECT_EQ(text(), " 繁忙");
    EXPECT_TRUE(boxes.empty());
}

} // namespace
