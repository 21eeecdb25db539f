// The embedded browser on the real program: it is not in memory while the agent waits for calls, it comes
// in for the first customer page, and a program without it still takes calls.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <QFile>

using quortest::waitFor;
using quortest::at::alertAnswer;

namespace {

class E2eBrowser : public quortest::E2eTest {
protected:
    bool browserMapped() const {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(quor.pid()));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
    }
    std::size_t customerPages() const { return server->requests("bomb_screen.html").size(); }
};

TEST_F(E2eBrowser, TheBrowserComesInForTheFirstCustomerPageAndNotBefore) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000));
    quortest::spin(2000);
    EXPECT_FALSE(browserMapped()) << "the browser was loaded with nothing to show";

    auto customer = callAgent("8001", "13800138000", 30000, 2000);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty()) << "no call alert";
    EXPECT_FALSE(display.waitWindow(QStringLiteral("来电：13800138000")).isEmpty()) << "no screen pop";
    // The page reached the centre's server: the browser runs and loads it.
    EXPECT_TRUE(waitFor([&] { return customerPages() == 1; }, 20000)) << "the customer page was not loaded";
    EXPECT_TRUE(browserMapped());
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    ASSERT_TRUE(customer->waitFinished(30000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();
}

TEST_F(E2eBrowser, WithoutTheBrowserPluginACallIsStillAlertedAnsweredAndEnded) {
    appExtraEnvironment.insert(QStringLiteral("QUOR_BROWSER_PLUGIN"), work + "/no-such-plugin.so");
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    auto customer = callAgent("8001", "13800138000", 30000, 2000);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty()) << "no call alert";
    // The screen-pop window still shows the call's clock and buttons, with a blank page.
    EXPECT_FALSE(display.waitWindow(QStringLiteral("来电：13800138000")).isEmpty()) << "no screen pop";
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    ASSERT_TRUE(customer->waitFinished(30000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();
    EXPECT_EQ(waitStatuses(4, mark), (std::vector<std::string>{"110", "100", "70", "10"}));
    EXPECT_EQ(customerPages(), 0u);
    EXPECT_TRUE(quor.log().contains("quor-browser.so could not be loaded")) << "no reason logged";
}

} // namespace
