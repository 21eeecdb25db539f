// The tray icon, its menu and the stand-in on the softphone window, re-login, exit and the shutdown sequence.
#include "core/BalloonWindow.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "reminders/FRemind.h"
#include "settings/FOptionSet.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "tests/support/AppFixture.h"
#include "tests/support/RawHttp.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

using namespace quortest;

// Takes the addresses the program hands to the system browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Addresses in the order they were opened. Nothing clears the list between sign-ins, so after
    // two opens for one agent the next agent's address stands at index 2.
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this slot by the name given in SetUp, so its name and its single QUrl
    // parameter have to stay in step with that registration.
    void open(const QUrl &url) { urls << url; }
};

namespace {

// Drives the program through the named actions of the control form, as a click in the tray menu
// would, and judges the outcome from the windows, the in-process server's records and the
// addresses caught on their way to the browser.
class TrayAppTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // From here an http address opened through QDesktopServices goes to the catcher instead of
        // starting a browser. The handler covers that one scheme.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    }
    void TearDown() override {
        // The registration holds for the whole process and points at a member of this fixture, so
        // it has to go before the fixture does.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        // The current balloon is reached through static functions and not through a window of the
        // fixture, so one left open would still be there for the next test.
        BalloonWindow::CloseCurrent();
        AppFixture::TearDown();
    }

    // Finds an action by its object name. An unknown name gives null, and the tests trigger the
    // result unchecked, so renaming an action means changing the names here too.
    QAction *action(const char *name) const { return ctrlForm->findChild<QAction *>(QLatin1String(name)); }
    // Looked up by type alone, which relies on the control form owning a single tray icon.
    QSystemTrayIcon *trayIcon() const { return ctrlForm->findChild<QSystemTrayIcon *>(); }
    QMenu *trayMenu() const { return ctrlForm->findChild<QMenu *>(QStringLiteral("CtrlPopupMenu")); }
    // The status codes the server recorded for one agent; the tests take the latest from the end
    // of the list.
    std::vector<std::string> statuses(const char *loginId) const { return server->statusHistory(loginId); }

    // The answer to an address of the listener, asked for as the system's browser asks (no Origin).
    static RawAnswer fetch(const QUrl &url) {
        // Sends the request over a raw exchange, so a redirect comes back as it is, with its
        // status and Location, instead of being followed. The address needs an explicit port, and
        // a query part would be left out, since just the path is sent.
        return RawAnswer::Parse(rawExchange(
            url.port(), "GET " + url.path().toLatin1() +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(url.port()) + "\r\n\r\n"));
    }

    UrlCatcher catcher;
};

TEST_F(TrayAppTest, TheTrayIconAndItsMenuAppearWithTheLogin) {
    EXPECT_FALSE(ctrlForm->IsTrayIconVisible());
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(ctrlForm->IsTrayIconVisible());
    EXPECT_EQ(trayIcon()->toolTip(), QStringLiteral("呼叫中心"));
    EXPECT_EQ(trayIcon()->contextMenu(), trayMenu());
    QStringList captions;
    // Gathers the captions in menu order. A separator would fail here as well, having no icon and
    // adding an empty caption to the list.
    for (const QAction *item : trayMenu()->actions()) {
        captions << item->text();
        EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString();
    }
    EXPECT_EQ(captions, (QStringList{"系统设置", "重新登录", "退出系统"}));
    EXPECT_FALSE(trayIcon()->icon().isNull());

    mainForm->hide();
    // The signal is emitted by hand, so no real tray is needed. The window was hidden just before,
    // which makes the double click the reason it is visible again.
    emit trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(mainForm->isVisible());

    action("PopupOptionSetBtn")->trigger();
    EXPECT_TRUE(optionSetForm->isVisible());
}

TEST_F(TrayAppTest, TheMenuDoesNothingWhileTheLoginWindowShows) {
    ASSERT_TRUE(loginForm->isVisible());
    action("PopupOptionSetBtn")->trigger();
    action("PopupReloginBtn")->trigger();
    action("PopupLogoutBtn")->trigger();
    // Gives anything the three actions might have queued time to run; without the wait, the checks
    // for "nothing happened" could pass too early.
    spin(100);
    EXPECT_FALSE(optionSetForm->isVisible());
    EXPECT_TRUE(loginForm->isVisible());
    // Exit closes the database and leaves this null, so a live handle shows that the exit action
    // was not carried out.
    EXPECT_NE(ctrlForm->GetDB(), nullptr);
    EXPECT_TRUE(server->requests("/client/api/change_status.json").empty());
}

TEST_F(TrayAppTest, ReLoginEndsTheSignedInStateAndTheNextLoginStartsAfresh) {
    ASSERT_TRUE(login("1001"));
    ctrlForm->OpenSystemBrowserLink();
    ASSERT_EQ(catcher.urls.size(), 1);
    // Fetching the first address uses it up. The second, opened next, is kept unused so that it
    // can be tried after the sign-out.
    EXPECT_TRUE(fetch(catcher.urls[0]).header("Location").contains("tk-1001"));
    ctrlForm->OpenSystemBrowserLink();
    const QUrl unused = catcher.urls.back();
    // Saved now because the getter returns 0 once the listener is closed, and the old port is
    // still needed for the connection attempt below.
    const int port = ctrlForm->GetHttpListenPort();
    // Both windows are shown first so that finding them hidden later is the work of the re-login.
    optionSetForm->show();
    remindForm->show();

    action("PopupReloginBtn")->trigger();
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_FALSE(optionSetForm->isVisible());
    EXPECT_FALSE(remindForm->isVisible());
    EXPECT_FALSE(ctrlForm->IsTrayIconVisible());
    EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
    EXPECT_TRUE(ctrlForm->CreatedWebSystemUrl().isEmpty());
    EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
    RawConnection connection;
    // Tries the port itself, as a cleared port number alone would not prove that the socket was
    // closed.
    EXPECT_FALSE(connection.Open(port));
    EXPECT_TRUE(mainForm->IsBusy());
    // back() on an empty list is undefined, so the test has to stop here if no status arrived.
    ASSERT_FALSE(statuses("1001").empty());
    EXPECT_EQ(statuses("1001").back(), "20");

    ASSERT_TRUE(login("1002"));
    EXPECT_TRUE(ctrlForm->IsTrayIconVisible());
    // The new listener may get the old port again. The address left unused then reaches it and
    // must not be forwarded; on another port it simply gets no redirect. The next check therefore
    // asks for "not 303" and for no particular status.
    EXPECT_GE(ctrlForm->GetHttpListenPort(), 12000);
    // The forward made for 1001 went with the sign-out.
    EXPECT_NE(fetch(unused).status, 303);
    ctrlForm->OpenSystemBrowserLink();
    // Two addresses from the first agent and one from the second; index 2 is the new one.
    ASSERT_EQ(catcher.urls.size(), 3);
    EXPECT_TRUE(fetch(catcher.urls[2]).header("Location").contains("tk-1002"));
}

TEST_F(TrayAppTest, ReLoginClosesThePreviousAgentsScreenPopsAndTransferWindow) {
    ASSERT_TRUE(login("1001"));
    // A login starts with the wrap-up countdown, which is ended here before the first call is
    // made.
    finishWrapUp();
    // Finds the pops among all top-level windows by their type and keeps the visible ones, so a
    // pop that is merely hidden does not count.
    const auto shownPops = [] {
        QStringList titles;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (qobject_cast<TBombScreenForm *>(window) && window->isVisible())
                titles << window->windowTitle();
        return titles;
    };
    // An earlier call's pop left open, and the current call's.
    ASSERT_TRUE(mainForm->CallOutRequest("13911112222", false));
    // Hanging up leads to another wrap-up, so it is ended once more before the second call.
    mainForm->HangupCall();
    finishWrapUp();
    ASSERT_TRUE(mainForm->CallOutRequest("13800138000", false));
    // Proves that the first pop outlived its call; otherwise the empty list after the re-login
    // would say less.
    ASSERT_EQ(shownPops().size(), 2);
    transferForm->show();

    action("PopupReloginBtn")->trigger();
    EXPECT_EQ(shownPops(), QStringList());
    EXPECT_FALSE(transferForm->isVisible());
    // The next agent, whose numbers are hidden, finds none of them.
    ASSERT_TRUE(login("1002"));
    EXPECT_EQ(shownPops(), QStringList());
    EXPECT_FALSE(transferForm->isVisible());
}

// The system opens an address by running programs with it on their command line, which every account on
// the workstation can read: what it gets carries no token, and takes the agent's browser, once, to the
// web system with the token.
TEST_F(TrayAppTest, TheWebSystemOpensThroughAOneTimeAddressThatCarriesNoToken) {
    ASSERT_TRUE(login("1001"));
    const QString token = ctrlForm->GetToken();
    // Every string contains the empty string, so with an empty token the checks below would mean
    // nothing.
    ASSERT_FALSE(token.isEmpty());
    mainForm->LinkWebBtn->click();
    mainForm->LinkWebBtn->click();
    ASSERT_EQ(catcher.urls.size(), 2);
    // Each click has to make an address of its own, because fetching one uses it up.
    EXPECT_NE(catcher.urls[0], catcher.urls[1]);
    for (const QUrl &opened : catcher.urls) {
        EXPECT_FALSE(opened.toString().contains(token)) << opened.toString().toStdString();
        EXPECT_EQ(opened.host(), "127.0.0.1");
        EXPECT_EQ(opened.port(), ctrlForm->GetHttpListenPort());
    }

    const RawAnswer first = fetch(catcher.urls[0]);
    EXPECT_EQ(first.status, 303);
    // The token shows up at this step: the redirect leads to the full web system address, which
    // the system's command line did not receive.
    EXPECT_EQ(QString::fromLatin1(first.header("Location")), ctrlForm->CreatedWebSystemUrl());
    EXPECT_TRUE(first.header("Location").contains(token.toLatin1()));
    // Tells the browser to send no Referer header.
    EXPECT_EQ(first.header("Referrer-Policy"), "no-referrer");
    // Used once, it leads nowhere; the other address still works.
    const RawAnswer again = fetch(catcher.urls[0]);
    EXPECT_NE(again.status, 303);
    EXPECT_TRUE(again.header("Location").isEmpty());
    EXPECT_FALSE(again.body.contains(token.toLatin1()));
    // Fetched after the first address was used and refused, which shows that using one forward
    // leaves the others in place.
    EXPECT_EQ(fetch(catcher.urls[1]).status, 303);
    // A page of another site guessing at the address finds nothing either.
    QUrl guessed = catcher.urls[0];
    guessed.setPath("/open/00000000000000000000000000000000");
    EXPECT_EQ(fetch(guessed).status, 403);
}

TEST_F(TrayAppTest, ExitLogsOutWithoutAskingAndEndsTheProgram) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    // The zero timer fires once exec() below is running. Triggered before that, the request to
    // quit would find no event loop and have no effect. With the control form as context, the
    // timer is dropped if the form goes first.
    QTimer::singleShot(0, ctrlForm.get(), [this] { action("PopupLogoutBtn")->trigger(); });
    // A program that does not end is stopped with another code.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    // exec() returns the code passed to exit, so 0 tells a regular end from the 99 of the timer
    // above.
    EXPECT_EQ(QCoreApplication::exec(), 0);

    // An empty list means that no box, and so no question, was shown on the way out.
    EXPECT_TRUE(boxTexts().isEmpty());
    EXPECT_EQ(statuses("1001").back(), "20");
    EXPECT_EQ(ctrlForm->GetDB(), nullptr);
    EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
    EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
    EXPECT_FALSE(ctrlForm->IsTrayIconVisible());
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_FALSE(optionSetForm->isVisible());
}

TEST_F(TrayAppTest, DestroyAppStopsTheListenerAndPollingAndClosesTheDatabase) {
    ASSERT_TRUE(login("1001"));
    ASSERT_TRUE(ctrlForm->IsRemindTimerActive());
    const int port = ctrlForm->GetHttpListenPort();
    // Called directly, without the menu or a running exec(), to check the shutdown sequence by
    // itself.
    ctrlForm->DestroyApp();
    EXPECT_EQ(ctrlForm->GetDB(), nullptr);
    EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
    RawConnection connection;
    EXPECT_FALSE(connection.Open(port));
    EXPECT_FALSE(ctrlForm->IsRemindTimerActive());
    // Counted after the shutdown, so polls made while signed in do not matter. An equal count 5600
    // ms later shows that nothing still asks.
    const size_t polls = server->requests("/client/api/query_waterline.json").size();
    spin(5600);
    EXPECT_EQ(server->requests("/client/api/query_waterline.json").size(), polls);
}

TEST_F(TrayAppTest, TheSoftphoneWindowOffersTheTrayMenuWhereThereIsNoTray) {
    ASSERT_TRUE(login("1001"));
    auto *shortcut = mainForm->findChild<QShortcut *>(QStringLiteral("TrayMenuShortcut"));
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_M));
    // Emitted by hand, so the test does not depend on which window has the keyboard focus.
    emit shortcut->activated();
    EXPECT_TRUE(trayMenu()->isVisible());
    // Hidden again so that the context menu event below has to bring the menu up by itself.
    trayMenu()->hide();

    QWidget *banner = mainForm->findChild<QWidget *>(QStringLiteral("BannerPanel"));
    ASSERT_NE(banner, nullptr);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), banner->mapToGlobal(QPoint(5, 5)));
    // sendEvent delivers at once, so the result can be checked on the next line without waiting.
    QCoreApplication::sendEvent(banner, &menuEvent);
    EXPECT_TRUE(trayMenu()->isVisible());
    trayMenu()->hide();

    // A second login installs nothing twice.
    ctrlForm->ReLogin();
    ASSERT_TRUE(login("1001"));
    // The softphone window stays the same object across sign-ins. A second shortcut with the same
    // keys would make them ambiguous, and Qt then does not emit activated for either.
    EXPECT_EQ(mainForm->findChildren<QShortcut *>(QStringLiteral("TrayMenuShortcut")).size(), 1);
}

TEST_F(TrayAppTest, BalloonsReachTheAgentWithoutATray) {
    // The test describes a desktop without a tray; where one exists its expectations do not apply,
    // so it stops here.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    ctrlForm->ShowTrayBoolHint(QStringLiteral("线路"), QStringLiteral("<b>注册失败</b>"));
    EXPECT_EQ(balloons, (QList<QPair<QString, QString>>{{"线路", "<b>注册失败</b>"}}));
    BalloonWindow *notice = BalloonWindow::Current();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->Title(), QStringLiteral("线路"));
    // The tags come back as literal text, not interpreted or removed.
    EXPECT_EQ(notice->Hint(), QStringLiteral("<b>注册失败</b>"));
    // The available geometry leaves out panels and docks, so the notice has to fit beside them,
    // window frame included.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(notice->frameGeometry()));
    // Together with the next check this places the middle of the notice in the lower right quarter
    // of the screen area.
    EXPECT_GT(notice->frameGeometry().center().x(), area.center().x());
    EXPECT_GT(notice->frameGeometry().center().y(), area.center().y());

    // A second balloon replaces the first.
    ctrlForm->ShowTrayBoolHint(QStringLiteral("任务"), QStringLiteral("下一个号码"));
    // The same window is used again with new text, so the pointer taken earlier is still the
    // current notice.
    EXPECT_EQ(BalloonWindow::Current(), notice);
    EXPECT_EQ(notice->Hint(), QStringLiteral("下一个号码"));
}

} // namespace

#include "TrayAppTest.moc"
