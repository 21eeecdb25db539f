/*
 * Pure string functions that judge a number by length and prefix alone, whatever characters it
 * holds.
 */
#include "softphone/UPhoneUtil.h"

QString PhoneUtil::DecodePhoneNumber(const QString &phone) {
    if (phone.size() <= 7)
        return phone;
    // 13800138000 becomes 138****8000; with exactly 8 characters nothing precedes the stars.
    return phone.left(phone.size() - 8) + "****" + phone.right(4);
}

QStringList PhoneUtil::Split(const QString &Source, const QString &Deli) {
    QStringList items;
    // An empty delimiter would match without moving from forward, so the loop below would never
    // end.
    if (Deli.isEmpty())
        return {Source};
    qsizetype from = 0;
    qsizetype p;
    while ((p = Source.indexOf(Deli, from)) >= 0) {
        items.append(Source.mid(from, p - from));
        from = p + Deli.size();
    }
    items.append(Source.mid(from));
    return items;
}

bool PhoneUtil::IsOutsideNumber(const QString &number) {
    if (number.startsWith("10"))
        return false;
    return number.size() >= 8;
}
