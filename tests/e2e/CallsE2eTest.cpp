// The agent's day on the real program: signing in, click-to-call, an answered and a missed inbound call,
// checked on the centre server (status reports) and on the wire (what SIPp saw).
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

using quortest::waitFor;
using quortest::at::alertAnswer;
using quortest::at::callOrHangup;
using Codes = std::vector<std::string>;

namespace {

class E2eCalls : public quortest::E2eTest {};

// Whether a message that went in that direction has a first line starting with prefix.
bool sawStartLine(const QList<quortest::SipMessage> &messages, bool sent, const QString &prefix) {
    return quortest::countStartLines(messages, sent, prefix) > 0;
}

TEST_F(E2eCalls, SignInRefusesAWrongPasswordThenRegistersTheExtension) {
    ASSERT_TRUE(startAll());
    EXPECT_FALSE(extensionReachable("8001")) << "nobody has registered 8001 yet";

    ASSERT_TRUE(submitLogin("1001", "wrong"));
    ASSERT_TRUE(waitFor([&] { return requests("login.json").size() == 1; }, 10000));
    EXPECT_TRUE(display.waitWindow(quortest::kMainTitle, 2000).isEmpty())
        << "a refused login opened the softphone";
    EXPECT_FALSE(display.windows(quortest::kLoginTitle).isEmpty());

    ASSERT_TRUE(signIn());
    const auto logins = requests("login.json");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].field("loginId"), "1001");
    EXPECT_FALSE(logins[1].field("password").empty());
    EXPECT_NE(logins[1].field("password"), "1001pass") << "the password must travel encoded";

    // The engine registered 8001 with Kamailio (digest auth): a request to 8001 now reaches quor.
    EXPECT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000));
    EXPECT_EQ(askListener("/"), R"(callback({"code":9999,"message":"url not found"}))");
}

TEST_F(E2eCalls, ClickToCallConnectsAndTheAgentsHangUpEndsInTheChosenStatus) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    bool answered = false;
    EXPECT_EQ(askListener("/call?phone=13911112220", &answered), R"(callback({"code":0}))");
    ASSERT_TRUE(answered) << "the local listener did not answer";
    EXPECT_FALSE(display.waitWindow(QStringLiteral("去电：13911112220")).isEmpty())
        << "no outbound screen pop";
    // The outside world rings for 3 s, then answers.
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));

    EXPECT_EQ(askListener("/call?phone=13911112221"),
              R"(callback({"code":10001,"message":"client is busy."}))");
    // Short rest chosen during the call takes effect after the wrap-up, not before.
    ASSERT_TRUE(chooseStatus(2));
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"90", "100", "70", "40"}));

    const auto checks = requests("validate_phone.json");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].field("phone"), "13911112220");
    const auto wire = outsideMessages();
    EXPECT_TRUE(sawStartLine(wire, false, "INVITE sip:13911112220@"));
    EXPECT_TRUE(sawStartLine(wire, false, "BYE ")) << "the agent's hang-up did not reach the far end";
    EXPECT_FALSE(sawStartLine(wire, true, "BYE ")) << "the far end hung up first";
}

TEST_F(E2eCalls, InboundCallPopsTheCustomerPageIsAnsweredAndEndedByTheCaller) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    auto customer = callAgent("8001", "13800138000", 30000, 3000);
    const QString alert = display.waitWindow(quortest::kAlertTitle);
    ASSERT_FALSE(alert.isEmpty()) << "no call alert";
    EXPECT_FALSE(display.waitWindow(QStringLiteral("来电：13800138000")).isEmpty())
        << "no inbound screen pop";
    EXPECT_EQ(waitStatuses(1, mark), (Codes{"110"}));

    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    EXPECT_TRUE(display.waitNoWindow(quortest::kAlertTitle)) << "the alert stayed after answering";
    // The customer talks 3 s, then hangs up.
    ASSERT_TRUE(customer->waitFinished(30000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();
    const auto wire = customer->messages();
    EXPECT_TRUE(sawStartLine(wire, false, "SIP/2.0 200")) << customer->diagnostics().toStdString();
    EXPECT_TRUE(sawStartLine(wire, true, "BYE ")) << customer->diagnostics().toStdString();
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"110", "100", "70", "10"}));
}

TEST_F(E2eCalls, AMissedCallSwitchesTheAgentToBusy) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    // The customer gives up after 6 s of ringing.
    auto customer = callAgent("8001", "13900000000", 6000, 3000);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty()) << "no call alert";
    EXPECT_EQ(waitStatuses(1, mark), (Codes{"110"}));
    ASSERT_TRUE(customer->waitFinished(30000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();
    const auto wire = customer->messages();
    EXPECT_TRUE(sawStartLine(wire, true, "CANCEL ")) << customer->diagnostics().toStdString();
    EXPECT_TRUE(sawStartLine(wire, false, "SIP/2.0 487")) << customer->diagnostics().toStdString();

    EXPECT_TRUE(display.waitNoWindow(quortest::kAlertTitle)) << "the alert outlived the call";
    // Busy it stays: no wrap-up follows a missed call.
    EXPECT_EQ(waitStatuses(3, mark, 4000), (Codes{"110", "30"}));
}

} // namespace
