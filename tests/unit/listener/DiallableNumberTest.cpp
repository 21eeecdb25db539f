// The rule every number from outside passes before anything dials it.
#include "core/UPhoneUtil.h"

#include <QList>
#include <QPair>
#include <gtest/gtest.h>

namespace {

// Runs both functions over one table, so the yes-or-no check cannot drift from the one that
// returns the number to dial.
TEST(DiallableNumberTest, PhoneNumbersPassWithoutTheirSeparatorsAndAnythingElseIsRefused) {
    // Spaces and hyphens are dropped, but a tab or a line break refuses the number. A plus may
    // stand only in front, at least one digit is needed, and 32 characters is the limit with the
    // plus included.
    const QList<QPair<QString, QString>> cases = {
        // number as it arrives, the number dialled ("" refused)
        {"13800138000", "13800138000"},
        {"+86 138-0013-8000", "+8613800138000"},
        {" 010 6234 5678 ", "01062345678"},
        {"*86#", "*86#"},
        {"10086#1", "10086#1"},
        {QString(32, '9'), QString(32, '9')},
        {"+" + QString(31, '1'), "+" + QString(31, '1')},
        {"", ""},
        {" - ", ""},
        {"+", ""},
        {"*#", ""},
        {QString(33, '9'), ""},
        {"86+138", ""},
        {"++86138", ""},
        {"sip:1001@evil.example", ""},
        {"1001@evil.example", ""},
        {"1001;transport=tcp", ""},
        {"<sip:1001>", ""},
        {"1001>", ""},
        {"138\r\n", ""},
        {"138\t0", ""},
        {QString("138") + QChar(0) + "0", ""},
        {"138abc", ""},
        {"１３８", ""},                          // full-width digits
        {QString::fromUtf8("\u0661\u0662"), ""}, // other scripts' digits
        {"138" + QString(8192, ' '), ""},        // 8 KB of text
        {QString(8192, '1'), ""},
    };
    for (const auto &[number, dialled] : cases) {
        // The failure message is cut to 40 characters because two of the inputs are over 8000
        // long. "138" with its spaces is refused for that length, although only three digits would
        // remain.
        EXPECT_EQ(DiallableNumber(number), dialled) << number.left(40).toStdString();
        EXPECT_EQ(IsDiallableNumber(number), !dialled.isEmpty()) << number.left(40).toStdString();
    }
}

} // namespace
