// The one rule for numbers that come from outside the softphone (a web page, a reminder, a campaign
// record, a server answer) before anything dials them: a phone number and nothing else, so that no text
// can smuggle an address, a URI parameter or markup into a call.
#pragma once

#include <QString>

// Longest number, separators removed, and longest text a number may arrive as.
constexpr qsizetype kMaxDiallableDigits = 32;
constexpr qsizetype kMaxDiallableText = 64;

// True when number, once its spaces and dashes are removed, is digits with an optional leading "+" and
// any "*" and "#", at least one digit and at most kMaxDiallableDigits characters, and the text as it came
// is at most kMaxDiallableText characters. A sip: URI, "@", ";", "<", letters, other digits than 0 to 9,
// control characters and long text are refused.
bool IsDiallableNumber(const QString &number);

// number without its spaces and dashes when it is diallable; empty text when it is not.
QString DiallableNumber(const QString &number);
