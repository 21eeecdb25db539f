// The settings dialog's volume sliders show their values beside them, as stored and as the agent moves
// them.
#include "settings/FOptionSet.h"
#include "tests/support/AppFixture.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

class OptionValues : public AppFixture {};

TEST_F(OptionValues, EachSliderShowsItsValueBesideIt) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    const struct {
        QSlider *slider;
        QLabel *value;
    } sliders[] = {{optionSetForm->HeadPhoneRingSound, optionSetForm->HeadPhoneRingSoundValue},
                   {optionSetForm->HeadPhoneTalkSound, optionSetForm->HeadPhoneTalkSoundValue},
                   {optionSetForm->MicroPhoneSound, optionSetForm->MicroPhoneSoundValue}};
    for (const auto &s : sliders) {
        SCOPED_TRACE(s.slider->objectName().toStdString());
        ASSERT_NE(s.value, nullptr);
        EXPECT_TRUE(s.value->isVisible());
        // Beside its slider, on the same line, inside the dialog.
        const QRect slider = s.slider->geometry();
        EXPECT_GT(s.value->geometry().left(), slider.right());
        EXPECT_TRUE(s.value->geometry().contains(s.value->geometry().left() + 1, slider.center().y()));
        EXPECT_LE(s.value->mapTo(optionSetForm.get(), QPoint(s.value->width(), 0)).x(),
                  optionSetForm->width());
        EXPECT_EQ(s.value->text(), "25") << "the stored default";
        QTest::keyClick(s.slider, Qt::Key_Left);
        EXPECT_EQ(s.value->text(), "24");
        QTest::keyClick(s.slider, Qt::Key_Home);
        EXPECT_EQ(s.value->text(), "0");
    }
    // A saved value shows when the dialog opens again.
    optionSetForm->HeadPhoneTalkSound->setValue(7);
    optionSetForm->BaseSetSaveBtn->click();
    optionSetForm->BaseSetCloseBtn->click();
    optionSetForm->show();
    EXPECT_EQ(optionSetForm->HeadPhoneTalkSoundValue->text(), "7");
}

} // namespace
