// Ending a session on the real program: re-login from the banner's menu, a new sign-in, then the exit
// from the Ctrl+M menu, checked on the server, the proxy and the local listener.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <QHostAddress>
#include <QTcpSocket>

using quortest::waitFor;
using Codes = std::vector<std::string>;

namespace {

class E2eSession : public quortest::E2eTest {};

TEST_F(E2eSession, ReLoginSignsOutAndInAgainAndExitSignsOut) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000));
    const std::size_t mark = statuses().size();

    ASSERT_TRUE(trayMenuByRightClick(1)) << "the banner's menu did not open";
    const QString login = display.waitWindow(quortest::kLoginTitle);
    ASSERT_FALSE(login.isEmpty()) << "re-login did not show the login window";
    EXPECT_TRUE(display.waitNoWindow(quortest::kMainTitle));
    EXPECT_EQ(waitStatuses(1, mark), (Codes{"20"}));
    EXPECT_TRUE(waitFor([&] { return listenerPort(100) == 0; }, 5000))
        << "the listener still runs after re-login";
    EXPECT_TRUE(waitFor([&] { return !extensionReachable("8001"); }, 10000))
        << "the extension is still registered after re-login";

    // The login window kept the fields: the button alone signs in again.
    ASSERT_TRUE(
        display.click(quortest::kLoginTitle, quortest::at::loginButton[0], quortest::at::loginButton[1]));
    ASSERT_FALSE(mainWindow(30000).isEmpty());
    EXPECT_EQ(requests("login.json").size(), 2u);
    EXPECT_EQ(waitStatuses(3, mark), (Codes{"20", "70", "10"}));
    EXPECT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000));
    EXPECT_EQ(askListener("/call"), R"(callback({"code":10000,"message":"parameter phone not exists"}))");

    ASSERT_TRUE(trayMenuByShortcut(2)) << "Ctrl+M did not open the menu";
    ASSERT_TRUE(quor.waitFinished(20000)) << "quor did not end after 退出系统";
    EXPECT_EQ(quor.exitCode(), 0);
    EXPECT_EQ(statuses("1001", mark), (Codes{"20", "70", "10", "20"}));
}

TEST_F(E2eSession, TwoReLoginsWithinAMinuteKeepTheListenersPort) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const int port = listenerPort();
    ASSERT_GT(port, 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // A page's connection is open when the agent re-logs in: the listener closes it, and its end of it
        // then waits out TIME_WAIT on the port.
        QTcpSocket page;
        page.connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(page.waitForConnected(3000));
        page.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        ASSERT_TRUE(page.waitForReadyRead(3000));
        ASSERT_TRUE(trayMenuByShortcut(1));
        ASSERT_FALSE(display.waitWindow(quortest::kLoginTitle).isEmpty());
        EXPECT_TRUE(page.state() == QAbstractSocket::UnconnectedState || page.waitForDisconnected(5000));
        ASSERT_TRUE(
            display.click(quortest::kLoginTitle, quortest::at::loginButton[0], quortest::at::loginButton[1]));
        ASSERT_FALSE(mainWindow(30000).isEmpty());
        EXPECT_TRUE(waitFor([&] { return listenerPort(100) > 0; }, 10000));
        EXPECT_EQ(listenerPort(), port) << "the centre's pages still name the old port";
    }
}

} // namespace
