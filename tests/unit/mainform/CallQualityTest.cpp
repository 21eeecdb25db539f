// The call's quality mark: the agent sees how the customer's voice arrives while the call lasts, and is
// warned when it is poor; nothing is shown outside a talking call.
#include "tests/unit/calls/CallsFixture.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

class CallQuality : public CallsFixture {
protected:
    // What the agent sees at the end of the call line: the mark's name, or empty without one.
    QString Mark() const {
        QLabel *mark = mainForm->QualityMark;
        return mark && mark->isVisibleTo(mainForm.get()) ? mark->accessibleName() : QString();
    }
    // The engine measures this now; the mark follows with the call clock's next tick.
    bool Measured(double score, double loss, double jitter, double roundTrip, const QString &mark) {
        fake()->setLineQuality(0, {score, loss, jitter, roundTrip});
        return waitFor([&] { return Mark() == mark; }, 3000);
    }
};

TEST_F(CallQuality, TheMarkFollowsTheEstimateWarnsWhenPoorAndIsGoneOnHoldAndAfterTheCall) {
    SignIn();
    mainForm->show();
    fake()->farEndCalls("c1", "name", "13800000006");
    fake()->deliverQueued();
    spin(10);
    EXPECT_EQ(Mark(), "") << "no mark while the call rings";
    answerForm->AnswerBtn->click();
    fake()->deliverQueued();
    ASSERT_TRUE(mainForm->FCallTalking);
    // Nothing measured yet: no guess.
    spin(1200);
    EXPECT_EQ(Mark(), "");

    ASSERT_TRUE(Measured(4.4, 0.2, 8, 42, "通话质量好"));
    EXPECT_EQ(mainForm->QualityMark->text(), "●");
    const QString tip = mainForm->QualityMark->toolTip();
    EXPECT_TRUE(tip.contains("丢包 0.2%") && tip.contains("抖动 8 ms") && tip.contains("往返 42 ms"))
        << tip.toStdString();
    // The call line still reads whole beside the mark.
    EXPECT_LE(mainForm->CallStateLabel->geometry().right(), mainForm->QualityMark->x());
    EXPECT_TRUE(mainForm->CallStateText().startsWith("13800000006 通话中"));

    ASSERT_TRUE(Measured(3.4, 2.5, 35, -1, "通话质量一般"));
    EXPECT_TRUE(mainForm->QualityMark->toolTip().contains("往返 未知"));
    ASSERT_TRUE(Measured(2.2, 9, 80, 300, "通话质量差"));
    EXPECT_EQ(mainForm->QualityMark->text(), "通话质量差") << "the warning is written out";
    // An estimate just over the line does not take the warning away at once; a clear recovery does.
    fake()->setLineQuality(0, {3.2, 3, 40, 120});
    spin(2200);
    EXPECT_EQ(Mark(), "通话质量差");
    ASSERT_TRUE(Measured(4.1, 0, 5, 40, "通话质量好"));

    // On hold the customer's side says nothing of the talk.
    mainForm->HoldCallBtn->click();
    EXPECT_TRUE(waitFor([&] { return Mark().isEmpty(); }, 3000));
    mainForm->UnholdCallBtn->click();
    EXPECT_TRUE(waitFor([&] { return Mark() == "通话质量好"; }, 3000));

    fake()->farEndHangsUp(0);
    fake()->deliverQueued();
    EXPECT_EQ(Mark(), "") << "gone with the call";
    finishWrapUp();
}

} // namespace
