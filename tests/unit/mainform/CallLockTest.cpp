// The lock beside the call's state in the softphone and beside the screen pop's clock: shown while the
// call's voice is encrypted, nothing for a plain call.
#include "tests/unit/calls/CallsFixture.h"

#include <QLabel>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

class CallLockMark : public CallsFixture {
protected:
    static bool LockShown(QLabel *beside) {
        const auto *lock = beside->parentWidget()->findChild<QLabel *>(beside->objectName() + "Lock");
        return lock && lock->isVisibleTo(beside->window()) &&
               !lock->geometry().intersects(beside->geometry());
    }
};

TEST_F(CallLockMark, AnEncryptedCallShowsTheLockAPlainOneNothing) {
    SignIn();
    mainForm->show();
    mainForm->BaseCallinBombScreen = true;
    for (const bool encrypted : {false, true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        fake()->setLinesEncrypted(encrypted);
        fake()->farEndCalls(encrypted ? "c-enc" : "c-plain", "name", "13800000006");
        fake()->deliverQueued();
        ASSERT_TRUE(answerForm->isVisible());
        EXPECT_FALSE(LockShown(mainForm->CallStateLabel)) << "a lock while it rings";
        answerForm->AnswerBtn->click();
        fake()->deliverQueued();
        ASSERT_TRUE(mainForm->FCallTalking);
        EXPECT_EQ(LockShown(mainForm->CallStateLabel), encrypted);
        TBombScreenForm *pop = mainForm->CurrentBombScreenForm;
        ASSERT_NE(pop, nullptr);
        pop->CallTimerTimer();
        pop->CallTimerTimer(); // the clock ticks on: the lock stays where it is
        EXPECT_EQ(LockShown(pop->TimerLabel), encrypted);

        fake()->farEndHangsUp(0);
        fake()->deliverQueued();
        EXPECT_FALSE(LockShown(mainForm->CallStateLabel)) << "the lock outlived the call";
        EXPECT_FALSE(LockShown(pop->TimerLabel)) << "the lock outlived the call in the pop";
        pop->close();
        finishWrapUp();
    }
}

} // namespace
