// Fuzzes the phone number helpers: masking, splitting a delimited list, outside versus internal numbers.
//
// Input: the delimiter, "\n", then the text to split (which may hold further line breaks).
#include "fuzz/FuzzCheck.h"
#include "softphone/UPhoneUtil.h"

#include <QStringList>
#include <cstdint>

using fuzzcheck::require;

namespace {

void checkNumber(const QString &phone) {
    const QString masked = PhoneUtil::DecodePhoneNumber(phone);
    require(masked.size() == phone.size(), "masking changed the length", phone);
    if (phone.size() <= 7) {
        require(masked == phone, "a short number was masked", phone);
    } else {
        require(masked.left(phone.size() - 8) == phone.left(phone.size() - 8), "masking changed the head",
                phone);
        require(masked.mid(phone.size() - 8, 4) == "****",
                "the four characters before the last four not hidden", phone);
        require(masked.right(4) == phone.right(4), "masking changed the last four", phone);
    }
    const bool outside = PhoneUtil::IsOutsideNumber(phone);
    require(outside == (!phone.startsWith("10") && phone.size() >= 8), "outside number misjudged", phone);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString input =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype nl = input.indexOf('\n');
    const QString deli = nl < 0 ? QStringLiteral(",") : input.left(nl);
    const QString source = nl < 0 ? input : input.mid(nl + 1);

    const QStringList items = PhoneUtil::Split(source, deli);
    if (deli.isEmpty()) {
        require(items == QStringList{source}, "an empty delimiter did not give the text whole", source);
    } else {
        // n delimiters give n + 1 items, none holding the delimiter, and joining them restores the text.
        qsizetype count = 0;
        for (qsizetype p = source.indexOf(deli); p >= 0; p = source.indexOf(deli, p + deli.size()))
            ++count;
        require(items.size() == count + 1, "item count is not delimiters + 1", deli + "|" + source);
        require(items.join(deli) == source, "items do not join back to the text", deli + "|" + source);
        for (const QString &item : items)
            require(!item.contains(deli), "an item holds the delimiter", deli + "|" + item);
    }
    checkNumber(source);
    for (const QString &item : items.mid(0, 64))
        checkNumber(item);
    return 0;
}
