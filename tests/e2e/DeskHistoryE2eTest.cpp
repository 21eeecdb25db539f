// The softphone's 通话记录 and 联系人 tabs with the real program, Kamailio and SIPp: a missed call and a
// call refused while the agent was busy are called back with one click, with the whole number even where
// the agent's numbers are hidden; a contact is the target of a transfer picked in the transfer window.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>

using quortest::countStartLines;
using quortest::kMainTitle;
using quortest::kTransferTitle;
using quortest::waitFor;
using quortest::at::callOrHangup;
using quortest::at::transfer;
using quortest::at::transferComplete;
using quortest::at::transferConsult;
using Codes = std::vector<std::string>;

namespace {

// Client-area centres on the softphone: the tabs, the first row of a list and the pages' bottom buttons.
constexpr int kDialTab[] = {46, 178};
constexpr int kContactsTab[] = {139, 178};
constexpr int kRecordTab[] = {224, 178};
constexpr int kFirstRow[] = {130, 226};
constexpr int kCallBack[] = {131, 594};
constexpr int kContactAdd[] = {39, 594};
// In the transfer window: the contacts button at the end of the number field.
constexpr int kTransferContacts[] = {276, 35};
const QString kAddContactTitle = QStringLiteral("新增联系人");

class E2eDeskHistory : public quortest::E2eTest {
protected:
    // Waits until the outside world received an INVITE for exactly number (the user part of its URI).
    bool dialled(const QString &number, int timeoutMs = 15000) const {
        return waitFor(
            [&] { return countStartLines(outsideMessages(), false, "INVITE sip:" + number + "@") > 0; },
            timeoutMs);
    }
    // Hangs up the softphone's call and waits for the wrap-up to end in idle.
    void hangUpAndWrapUp() {
        const std::size_t mark = statuses().size();
        ASSERT_TRUE(display.click(kMainTitle, callOrHangup[0], callOrHangup[1]));
        ASSERT_EQ(waitStatuses(2, mark), (Codes{"70", "10"}));
    }
};

TEST_F(E2eDeskHistory, AMissedAndARefusedWhileBusyCallAreCalledBackWithTheWholeNumber) {
    // The agent's numbers are masked on screen: the list shows them masked, the call back dials them whole.
    for (devserver::Agent &agent : serverOptions.data.agents)
        if (agent.loginId == "1001")
            agent.disablePhone = "1";
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());

    // On a call with an outside number, a second customer is refused as busy.
    std::size_t mark = statuses().size();
    EXPECT_EQ(askListener("/call?phone=13911112220"), R"(callback({"code":0}))");
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));
    auto busyCaller = callAgent("8001", "13800138002", 30000, 60000);
    ASSERT_TRUE(busyCaller->waitFinished(20000)) << busyCaller->diagnostics().toStdString();
    EXPECT_EQ(countStartLines(busyCaller->messages(), false, "SIP/2.0 486"), 1)
        << busyCaller->diagnostics().toStdString();
    hangUpAndWrapUp();

    // A customer who gives up while the alert rings; the agent picks 空闲 again after it.
    mark = statuses().size();
    auto missedCaller = callAgent("8001", "13800138001", 4000, 60000);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
        << missedCaller->diagnostics().toStdString();
    ASSERT_TRUE(missedCaller->waitFinished(20000)) << missedCaller->diagnostics().toStdString();
    ASSERT_TRUE(display.waitNoWindow(quortest::kAlertTitle)) << "the alert stayed after the caller gave up";
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"110", "30"}));
    ASSERT_TRUE(chooseStatus(0));
    ASSERT_EQ(waitStatuses(3, mark), (Codes{"110", "30", "10"}));

    // Newest first: the missed call on top, called back with a double click.
    ASSERT_TRUE(display.click(kMainTitle, kRecordTab[0], kRecordTab[1]));
    mark = statuses().size();
    ASSERT_TRUE(
        display.xdotool({"mousemove", "--window", mainWindow(), QString::number(kFirstRow[0]),
                         QString::number(kFirstRow[1]), "click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(dialled("13800138001")) << "the missed call was not called back with its whole number";
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));
    hangUpAndWrapUp();

    // The refused caller, above the call during which it came (the rows go by when each call began):
    // chosen with the keyboard, called back with 回拨.
    ASSERT_TRUE(display.click(kMainTitle, kRecordTab[0], kRecordTab[1]));
    // Without a window manager a click gives no keyboard focus: the softphone is focused as one would.
    ASSERT_TRUE(display.xdotool({"windowfocus", "--sync", mainWindow()}));
    ASSERT_TRUE(display.key({"End", "Up"}));
    mark = statuses().size();
    ASSERT_TRUE(display.click(kMainTitle, kCallBack[0], kCallBack[1]));
    ASSERT_TRUE(dialled("13800138002")) << "the caller refused while busy was not called back";
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));
    hangUpAndWrapUp();
    // Each call back dialled once; nothing dialled the masked text.
    const auto wire = outsideMessages();
    EXPECT_EQ(countStartLines(wire, false, "INVITE sip:13800138001@"), 1);
    EXPECT_EQ(countStartLines(wire, false, "INVITE sip:13800138002@"), 1);
    EXPECT_EQ(countStartLines(wire, false, "INVITE"), 3) << startLines(wire, false).join('\n').toStdString();
}

TEST_F(E2eDeskHistory, AContactPickedInTheTransferWindowTakesTheCustomer) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());

    // The agent adds a supervisor's number on the 联系人 tab.
    ASSERT_TRUE(display.click(kMainTitle, kContactsTab[0], kContactsTab[1]));
    ASSERT_TRUE(display.click(kMainTitle, kContactAdd[0], kContactAdd[1]));
    ASSERT_FALSE(display.waitWindow(kAddContactTitle).isEmpty()) << "no window to add a contact";
    ASSERT_TRUE(display.type(QStringLiteral("Wang")));
    ASSERT_TRUE(display.key({"Tab"}));
    ASSERT_TRUE(display.type(QStringLiteral("139-2222-3330")));
    ASSERT_TRUE(display.key({"Return"}));
    ASSERT_TRUE(display.waitNoWindow(kAddContactTitle)) << "the contact was not saved";
    ASSERT_TRUE(display.click(kMainTitle, kDialTab[0], kDialTab[1]));

    std::size_t mark = statuses().size();
    EXPECT_EQ(askListener("/call?phone=13911112220"), R"(callback({"code":0}))");
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));

    // In the transfer window the contact is picked from the field's menu, consulted and handed the call.
    ASSERT_TRUE(display.click(kMainTitle, transfer[0], transfer[1]));
    ASSERT_FALSE(display.waitWindow(kTransferTitle).isEmpty()) << "no transfer window";
    ASSERT_TRUE(display.pickMenuItem(
        [&] { return display.click(kTransferTitle, kTransferContacts[0], kTransferContacts[1]); }, 0));
    ASSERT_TRUE(display.click(kTransferTitle, transferConsult[0], transferConsult[1]));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto wire = outsideMessages();
            return countStartLines(wire, false, "INVITE sip:13922223330@") > 0 &&
                   countStartLines(wire, true, "SIP/2.0 200") >= 3;
        },
        15000))
        << "the contact was not consulted";
    mark = statuses().size();
    ASSERT_TRUE(display.click(kTransferTitle, transferComplete[0], transferComplete[1]));
    EXPECT_EQ(waitStatuses(2, mark), (Codes{"70", "10"}))
        << "the agent's call did not end after the transfer";

    bool referredToContact = false;
    for (const auto &message : outsideMessages())
        if (!message.sent && message.startLine.startsWith("REFER "))
            referredToContact = message.text.contains(QRegularExpression("Refer-To: *<?sip:13922223330@"));
    EXPECT_TRUE(referredToContact) << "the customer was not sent on to the contact";
}

} // namespace
