/*
 * Reduces a number to the characters that are dialled, or to empty text as soon as one character
 * is not acceptable.
 */
#include "core/UPhoneUtil.h"

QString DiallableNumber(const QString &number) {
    if (number.size() > kMaxDiallableText)
        return {};
    QString digits;
    digits.reserve(number.size());
    bool anyDigit = false;
    for (const QChar c : number) {
        const char16_t u = c.unicode();
        if (u == u' ' || u == u'-')
            continue;
        if (u >= u'0' && u <= u'9')
            anyDigit = true;
        else if (!(u == u'*' || u == u'#' || (u == u'+' && digits.isEmpty())))
            return {};
        digits.append(c);
    }
    if (!anyDigit || digits.size() > kMaxDiallableDigits)
        return {};
    return digits;
}

bool IsDiallableNumber(const QString &number) {
    return !DiallableNumber(number).isEmpty();
}
