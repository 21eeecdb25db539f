// Masking, splitting and internal/outside classification of numbers.
#include "softphone/UPhoneUtil.h"

#include <gtest/gtest.h>

// Checks masking, splitting and the outside-number rule against fixed tables; masking leaves up to
// seven characters alone and otherwise stars the four before the last four, so 12345678901 becomes
// 123****8901.
TEST(PhoneUtil, Masking) {
    const std::pair<QString, QString> cases[] = {
        {"", ""}, {"1234567", "1234567"}, {"12345678", "****5678"}, {"12345678901", "123****8901"}};
    for (const auto &[in, out] : cases)
        EXPECT_EQ(PhoneUtil::DecodePhoneNumber(in), out) << in.toStdString();
}

TEST(PhoneUtil, Split) {
    EXPECT_EQ(PhoneUtil::Split("a,b,,c", ","), (QStringList{"a", "b", "", "c"}));
    EXPECT_EQ(PhoneUtil::Split("", ","), (QStringList{""}));
    EXPECT_EQ(PhoneUtil::Split("abc", ","), (QStringList{"abc"}));
    // The separator may be longer than one character, and a trailing one yields a final empty
    // part.
    EXPECT_EQ(PhoneUtil::Split("1<>2<>", "<>"), (QStringList{"1", "2", ""}));
    EXPECT_EQ(PhoneUtil::Split(",", ","), (QStringList{"", ""}));
}

// Length alone does not decide: 12345678 is outside, while 10012345 with as many digits and the
// longer 1012345678 are not.
TEST(PhoneUtil, OutsideNumbers) {
    const std::pair<QString, bool> cases[] = {
        {"8001", false},    {"10012345", false}, {"12345678901", true}, {"12345678", true},
        {"1234567", false}, {"", false},         {"1012345678", false}, {"01012345678", true}};
    for (const auto &[number, outside] : cases)
        EXPECT_EQ(PhoneUtil::IsOutsideNumber(number), outside) << number.toStdString();
}
