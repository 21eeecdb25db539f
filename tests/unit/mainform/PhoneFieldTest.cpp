// The number field's keys: Enter dials, only digits stay, typing stops at 20 characters.
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QTest>

namespace {

// Feeds the number field from two sides, simulated keystrokes and AppendDialKey, and checks the
// text that remains. SetUp signs the agent in and finishes the wrap-up, so each test starts from
// an idle agent. Enter leads to one number check on the server and then to DialCall on the fake
// engine.
class PhoneField : public quortest::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
    }
};

TEST_F(PhoneField, EnterDialsTheFieldAndIsNotTyped) {
    QTest::keyClicks(mainForm->PhoneField, "13800138000");
    QTest::keyClick(mainForm->PhoneField, Qt::Key_Return);
    const auto checks = server->requests("/client/api/validate_phone.json");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].field("phone"), "13800138000");
    EXPECT_EQ(fake()->lastCall("DialCall").value(3), "13800138000");
    EXPECT_EQ(mainForm->PhoneField->text(), "13800138000");
}

TEST_F(PhoneField, EveryKeyLeavesOnlyDigits) {
    mainForm->AppendDialKey("*");
    mainForm->AppendDialKey("1");
    mainForm->AppendDialKey("#");
    EXPECT_EQ(mainForm->PhoneField->text(), "*1#");
    QTest::keyClicks(mainForm->PhoneField, "2a-3");
    // The filter works on the whole text, not just the new key: typing "2" also strips the pad's
    // "*" and "#", then "a" and "-" are dropped.
    EXPECT_EQ(mainForm->PhoneField->text(), "123");
    EXPECT_EQ(mainForm->PhoneField->cursorPosition(), 3);
}

TEST_F(PhoneField, TypingStopsAtTwentyCharactersButThePadGoesOn) {
    QTest::keyClicks(mainForm->PhoneField, QString(25, '7'));
    EXPECT_EQ(mainForm->PhoneField->text(), QString(20, '7'));
    for (int i = 0; i < 15; ++i)
        mainForm->AppendDialKey("8");
    // 20 typed plus 15 from the pad would be 35, but the pad stops at 32.
    EXPECT_EQ(mainForm->PhoneField->text().size(), 32);
    // Editing keys still work at the limit.
    QTest::keyClick(mainForm->PhoneField, Qt::Key_Backspace);
    EXPECT_EQ(mainForm->PhoneField->text().size(), 31);
}

} // namespace
