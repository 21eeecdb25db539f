// A transfer on the real program through the centre's proxy: the agent consults an outside number, then
// hands the customer on to it, and the customer's side sees it done in order.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>

using quortest::countStartLines;
using quortest::kTransferTitle;
using quortest::waitFor;
using quortest::at::transfer;
using quortest::at::transferComplete;
using quortest::at::transferConsult;
using quortest::at::transferTarget;
using Codes = std::vector<std::string>;

namespace {

class E2eTransfer : public quortest::E2eTest {};

TEST_F(E2eTransfer, AnOutsideNumberTakesTheCustomerAndTheAgentIsFreeAgain) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    // The customer: the outside world rings 3 s, then answers.
    EXPECT_EQ(askListener("/call?phone=13911112220"), R"(callback({"code":0}))");
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));

    // The customer goes on hold while the agent consults the target, which answers after 3 s.
    ASSERT_TRUE(display.click(quortest::kMainTitle, transfer[0], transfer[1]));
    ASSERT_FALSE(display.waitWindow(kTransferTitle).isEmpty()) << "no transfer window";
    ASSERT_TRUE(display.click(kTransferTitle, transferTarget[0], transferTarget[1]));
    ASSERT_TRUE(display.type(QStringLiteral("13922223330")));
    ASSERT_TRUE(display.click(kTransferTitle, transferConsult[0], transferConsult[1]));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto wire = outsideMessages();
            return countStartLines(wire, false, "INVITE sip:13922223330@") > 0 &&
                   countStartLines(wire, true, "SIP/2.0 200") >= 3;
        },
        15000))
        << "the target did not answer the consultation";

    // Completed: the consultation ends, and after the countdown the customer is resumed and sent on.
    ASSERT_TRUE(display.click(kTransferTitle, transferComplete[0], transferComplete[1]));
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"90", "100", "70", "10"}))
        << "the agent's call did not end after the transfer";
    EXPECT_TRUE(display.waitNoWindow(kTransferTitle)) << "the transfer window stayed";

    const auto wire = outsideMessages();
    bool referredOn = false;
    for (const auto &message : wire)
        if (!message.sent && message.startLine.startsWith("REFER "))
            referredOn = message.text.contains(QRegularExpression("Refer-To: *<?sip:13922223330@"));
    EXPECT_TRUE(referredOn) << "no REFER to the target reached the customer's side";
    // The customer's side took the REFER in its turn (after the ACK of the resume) and accepted it.
    EXPECT_EQ(countStartLines(wire, true, "SIP/2.0 202"), 1);
    EXPECT_TRUE(outsideWorld->running()) << outsideWorld->diagnostics().toStdString();
    EXPECT_FALSE(quortest::ReadText(work + "/outside-world-errors.log").contains("Dead call"))
        << "the customer's side dropped the call on a message out of turn";
}

} // namespace
