// Why a task number ended, in the panel's caption: the panel's own ring time-out reads 无人接听, and stays
// while the task does not dial on; an end the agent chose leaves no reason.
#include "tests/unit/campaign/CampaignFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class RingTimeoutCaption : public CampaignFixture {};

const QString kNoAnswer = QStringLiteral("未接通：无人接听");

TEST_F(RingTimeoutCaption, TheTimeOutSaysNoAnswerUntilTheNextDial) {
    panel()->SetRingTimeout(2);
    panel()->SetUnicomSpcTime(0);
    panel()->SetTelecomSpcTime(0);
    OpenAndStart("17");
    ASSERT_EQ(Dialled(), QStringList{"13600000001"});

    // Timed out while the task runs: the next number's dial text follows at once.
    Ring();
    Tick(2);
    Settle();
    ASSERT_EQ(Dialled().last(), "13600000002");
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "13600000002   拨号中...");

    // Paused while it rings, the number times out and nothing follows: the reason stays.
    Ring();
    panel()->PauseButton->click();
    const int before = Disconnects();
    Tick(2);
    EXPECT_EQ(Disconnects(), before + 1);
    Settle();
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), kNoAnswer);
    EXPECT_EQ(Dialled().last(), "13600000002");

    // The agent's own hang-up of the next number is no failure to explain.
    panel()->StartButton->click();
    ASSERT_EQ(Dialled().last(), "13600000003");
    Ring();
    panel()->PauseButton->click();
    panel()->HangupButton->click();
    Settle();
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), "");
}

TEST_F(RingTimeoutCaption, TheLastNumberTimedOutKeepsItsReason) {
    server->scriptAnswer("/client/api/load_taskphone.json",
                         {{"code", 0},
                          {"total", 1},
                          {"list", nlohmann::json::array({{{"id", "1701"}, {"phones", "13600000004"}}})}},
                         1);
    panel()->SetRingTimeout(2);
    panel()->SetUnicomSpcTime(0);
    panel()->SetTelecomSpcTime(0);
    OpenAndStart("17");
    ASSERT_EQ(Dialled(), QStringList{"13600000004"});
    Ring();
    Tick(2);
    Settle();
    EXPECT_EQ(Reports(), QStringList{"1701/4/1"});
    EXPECT_EQ(panel()->CallStatusBarLabel->text(), kNoAnswer);
}

} // namespace
