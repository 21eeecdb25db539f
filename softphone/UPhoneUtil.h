// Phone number helpers: masking for display, splitting a delimited list, outside versus internal numbers.
#pragma once

#include <QString>
#include <QStringList>

class PhoneUtil {
public:
    // Replaces the four characters before the last four with "*" for numbers of 8 characters or more.
    static QString DecodePhoneNumber(const QString &phone);
    // Splits Source at every occurrence of Deli; empty items are kept, n delimiters give n + 1 items.
    static QStringList Split(const QString &Source, const QString &Deli);
    // Numbers of 8 or more characters are outside numbers, except those beginning with "10".
    static bool IsOutsideNumber(const QString &number);
};
