// A short auto-call task on the real program, started from the listener like the centre's page does:
// a busy number, an answered one (written with separators, as records often are) hung up from the panel,
// and the last one, reported to the server.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/TestSupport.h"

#include <algorithm>

using quortest::waitFor;

namespace {

class E2eCampaign : public quortest::E2eTest {
protected:
    E2eCampaign() {
        // By last digit the outside world is busy (4) or answers after 3 s of ringing (1).
        serverOptions.data.tasks = {
            {"23", "回访", {{"2301", "13700000004"}, {"2302", "137-0000 0001"}, {"2303", "13700000014"}}}};
    }
    std::vector<devserver::DetailReport> reports() const { return server->detailReports("23"); }
};

std::string describe(const std::vector<devserver::DetailReport> &reports) {
    std::string text;
    for (const auto &r : reports)
        text += r.detailId + "/" + r.status + "/" + r.fini + " ";
    return text;
}

TEST_F(E2eCampaign, DialsTheTaskReportsEachNumberAndMarksTheLast) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    EXPECT_EQ(askListener("/calltask?id=23"), R"(callback({"code":0}))");
    const QString panel = display.waitWindow(quortest::kTaskTitle);
    ASSERT_FALSE(panel.isEmpty()) << "the task panel did not open";
    ASSERT_TRUE(waitFor([&] { return !requests("load_taskphone.json").empty(); }, 10000));
    EXPECT_EQ(requests("load_taskphone.json")[0].field("taskId"), "23");

    // Start: the busy number fails without ringing and the next one is dialled at once, then answered.
    ASSERT_TRUE(display.click(quortest::kTaskTitle, quortest::at::taskStart[0], quortest::at::taskStart[1]));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto codes = statuses("1001", mark);
            return std::find(codes.begin(), codes.end(), "100") != codes.end();
        },
        30000))
        << "the second number was not answered; reports: " << describe(reports());
    ASSERT_EQ(reports().size(), 1u) << describe(reports());
    EXPECT_EQ(describe(reports()), "2301/3/0 ");

    // The agent ends the talk from the panel: the task stops until started again.
    ASSERT_TRUE(
        display.click(quortest::kTaskTitle, quortest::at::taskHangup[0], quortest::at::taskHangup[1]));
    ASSERT_TRUE(waitFor([&] { return reports().size() == 2; }, 15000)) << describe(reports());
    EXPECT_EQ(reports()[1].detailId, "2302");
    EXPECT_EQ(reports()[1].status, "2");

    ASSERT_TRUE(display.click(quortest::kTaskTitle, quortest::at::taskStart[0], quortest::at::taskStart[1]));
    ASSERT_TRUE(waitFor([&] { return reports().size() == 3; }, 20000)) << describe(reports());
    EXPECT_EQ(describe(reports()), "2301/3/0 2302/2/0 2303/3/1 ");

    const auto starts = requests("change_task_status.json");
    ASSERT_EQ(starts.size(), 2u) << "one task status report per start";
    EXPECT_EQ(starts[0].field("taskId"), "23");
    EXPECT_EQ(starts[0].field("status"), "2");
    QStringList dialled;
    for (const QString &line : quortest::startLines(outsideMessages(), false))
        if (line.startsWith("INVITE "))
            dialled << line.section('@', 0, 0).mid(11);
    EXPECT_EQ(dialled, (QStringList{"13700000004", "13700000001", "13700000014"}));
}

} // namespace
