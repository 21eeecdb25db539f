// A reminder on the real program: polled from the server, shown, and called back with its call button.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

using quortest::waitFor;
using Codes = std::vector<std::string>;

namespace {

// The base constructor leaves the server without reminders. This constructor's body runs after it,
// so its assignment wins, and it must happen before startAll() starts the server.
class E2eReminders : public quortest::E2eTest {
protected:
    // The built-in reminders of agent 1001: 31 with a customer number, 32 with a link.
    E2eReminders() { serverOptions.data.reminders = devserver::DemoData::builtin().reminders; }
};

TEST_F(E2eReminders, CallingBackAReminderDialsItsNumberAndMarksItRead) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    // Sign-in has already sent "70" and "10"; counting from here keeps them out of the comparisons
    // below.
    const std::size_t mark = statuses().size();

    const QString remind = display.waitWindow(quortest::kRemindTitle);
    ASSERT_FALSE(remind.isEmpty()) << "the reminders were not shown";
    ASSERT_TRUE(waitFor([&] { return !requests("recive_waterline.json").empty(); }, 10000))
        << "the waterline was not acknowledged";

    ASSERT_TRUE(
        display.click(quortest::kRemindTitle, quortest::at::remindCall[0], quortest::at::remindCall[1]));
    ASSERT_TRUE(waitFor([&] { return !requests("read_message.json").empty(); }, 15000));
    // Exactly one request, naming 31 alone: calling back one reminder must not mark the other as
    // read.
    const auto read = requests("read_message.json");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].field("messageIds"), "31");
    EXPECT_EQ(read[0].field("type"), "1");
    EXPECT_TRUE(waitFor([&] { return server->reminderHandling("31") == "1"; }, 5000));
    EXPECT_EQ(server->reminderHandling("32"), "") << "the second reminder is still waiting";
    EXPECT_FALSE(display.windows(quortest::kRemindTitle).isEmpty())
        << "the window closed with a reminder left";

    const QString pop = display.waitWindow(QStringLiteral("去电：13800138000"));
    ASSERT_FALSE(pop.isEmpty()) << "the call back opened no screen pop";
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"90", "100"}));
    // Hang up from the screen pop's own button.
    ASSERT_TRUE(display.click(QStringLiteral("去电：13800138000"), quortest::at::popHangup[0],
                              quortest::at::popHangup[1]));
    // Counted from the same mark, so the call's "90" and "100" come back again, followed by the
    // wrap-up "70" and the idle "10".
    EXPECT_EQ(waitStatuses(4, mark), (Codes{"90", "100", "70", "10"}));

    const auto checks = requests("validate_phone.json");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].field("phone"), "13800138000");
    // The far end's log is read once, without waiting, so this has to follow the wait for the
    // final "10". Passing false selects the messages it received, and the space after BYE matches
    // the whole method name in a request line.
    bool bye = false;
    for (const QString &line : quortest::startLines(outsideMessages(), false))
        bye = bye || line.startsWith("BYE ");
    EXPECT_TRUE(bye) << "the hang-up did not reach the far end";
}

} // namespace
