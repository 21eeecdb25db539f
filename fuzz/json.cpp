// Fuzzes the lenient reader of server answers and the accessors that turn members into numbers and texts.
#include "core/UJSONUtil.h"
#include "fuzz/FuzzCheck.h"

#include <QByteArray>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

using fuzzcheck::require;

namespace {

// Checks the conversions of one value against rules that hold whatever the value's type.
void checkConversions(const nlohmann::json &value) {
    const int number = JSONUtil::toInt(value);
    const QString text = JSONUtil::toText(value);

    if (value.is_number_float()) {
        // Rounding to the nearest integer never moves a value of the 32-bit range by more than a half.
        const double d = value.get<double>();
        if (std::fabs(d) < 2147483647.0)
            require(std::fabs(d - number) <= 0.5, "float member not rounded to the nearest integer",
                    QString::number(d, 'g', 17) + " gave " + QString::number(number));
    }
    if (value.is_string()) {
        // A string that spells an integer converts like the integer itself.
        const std::string s = value.get<std::string>();
        const std::size_t digits = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
        std::int64_t parsed = 0;
        const char *first = s.data() + digits;
        const char *last = s.data() + s.size();
        const auto [end, error] = std::from_chars(first, last, parsed);
        if (first != last && std::isdigit(static_cast<unsigned char>(*first)) && error == std::errc() &&
            end == last) {
            const std::int64_t signedValue = digits && s[0] == '-' ? -parsed : parsed;
            require(number == JSONUtil::toInt(nlohmann::json(signedValue)),
                    "integer string converts unlike the integer", QString::fromStdString(s));
        }
    }
    if (!value.is_string() && !value.is_null()) {
        // The compact text of a non-string value reads back as the same value.
        const JsonValue back = JSONUtil::parseLenient(text.toUtf8());
        require(back && *back == value, "compact text does not read back as the same value", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const JsonValue value = JSONUtil::parseLenient(text);
    if (!value) {
        require(JSONUtil::getIntOrDefault(value, "code", -3) == -3, "nothing did not give the default");
        require(JSONUtil::getStringOrDefault(value, "code", "d") == "d", "nothing did not give the default");
        return 0;
    }

    // Whatever follows the first complete value is ignored.
    const JsonValue again = JSONUtil::parseLenient(text + " }]\"tail");
    require(again && *again == *value, "text after the first value changed it", QString::fromUtf8(text));

    checkConversions(*value);
    if (value->is_object()) {
        for (auto it = value->begin(); it != value->end(); ++it) {
            // Member names go through QString on their way to the lookup, including NUL and non-ASCII ones.
            const QString key = QString::fromStdString(it.key());
            require(JSONUtil::getIntOrDefault(value, key, -3) == JSONUtil::toInt(it.value()),
                    "present member not converted", key);
            require(JSONUtil::getStringOrDefault(value, key, "\x01") == JSONUtil::toText(it.value()),
                    "present member not converted", key);
            checkConversions(it.value());
        }
        const QString absent = QStringLiteral("\x01absent");
        if (!value->contains(absent.toStdString())) {
            require(JSONUtil::getIntOrDefault(value, absent, -3) == -3, "absent member not the default");
            require(JSONUtil::getString(value, absent).isEmpty(), "absent member not empty text");
        }
    } else if (value->is_array()) {
        for (const nlohmann::json &item : *value)
            checkConversions(item);
        require(JSONUtil::getIntOrDefault(value, "0", -3) == -3, "an array has no members");
    }
    return 0;
}
