// The one rule for numbers that come from outside the softphone (a web page, a reminder, a campaign
// record, a server answer) before anything dials them: a phone number and nothing else, so that no text
// can smuggle an address, a URI parameter or markup into a call. Header only: the SIP engine plugin, which
// links no program library, applies the same rule when it builds a request URI.
#pragma once

#include <QString>

// Longest number, separators removed, and longest text a number may arrive as.
constexpr qsizetype kMaxDiallableDigits = 32;
constexpr qsizetype kMaxDiallableText = 64;

// True when number, once its spaces and dashes are removed, is digits with an optional leading "+" and
// any "*" and "#", at least one digit and at most kMaxDiallableDigits characters, and the text as it came
// is at most kMaxDiallableText characters. A sip: URI, "@", ";", "<", letters, other digits than 0 to 9,
// control characters and long text are refused.
// number without its spaces and dashes when it is diallable; empty text when it is not.
inline QString DiallableNumber(const QString &number) {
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

inline bool IsDiallableNumber(const QString &number) {
    return !DiallableNumber(number).isEmpty();
}
