// The 呼叫 button against a server that takes the number check in and never answers.
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"

#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

class NumberCheckOutage : public quortest::AppFixture {};

TEST_F(NumberCheckOutage, TheButtonComesBackWithinSecondsAndTheStatusLineSaysWhy) {
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::NoAnswer, -1});
    bool greyWhileWaiting = false;
    QTimer::singleShot(1000, mainForm.get(), [&] { greyWhileWaiting = !mainForm->CallOutBtn->isEnabled(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(mainForm->CallOutRequest("13800138000", false));
    // Seconds, not the minute it used to take.
    EXPECT_LT(clock.elapsed(), HttpUtil::kDefaultRequestTimeoutMs / 2);
    EXPECT_TRUE(greyWhileWaiting);
    EXPECT_TRUE(mainForm->CallOutBtn->isEnabled());
    EXPECT_TRUE(mainForm->CallOutBtn->isVisibleTo(mainForm.get()));
    EXPECT_FALSE(mainForm->IsBusy());
    EXPECT_EQ(mainForm->StatusBar->text(), "服务器无响应");
    EXPECT_EQ(fake()->count("DialCall"), 0);
    EXPECT_TRUE(boxes.empty());

    // The server answers again: the next try dials, and the status line says so instead.
    server->clearFailures();
    EXPECT_TRUE(mainForm->CallOutRequest("13800138000", false));
    EXPECT_EQ(mainForm->StatusBar->text(), "13800138000 北京 联通 拨号中...");
}

} // namespace
