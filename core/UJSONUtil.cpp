/*
 * Reads members of a parsed server answer as int or text, and parses the answer itself.
 * parseLenient turns bytes into a shared value or an empty pointer; the accessors pass that
 * pointer to member, which reports a null pointer, a non-object and a missing key alike as absent.
 * Only then does the caller's default apply: a member present as null goes through toInt or toText
 * and gives 0 or empty text.
 */
#include "core/UJSONUtil.h"

#include <cmath>
#include <sstream>

namespace {

// The result points into json, so it lasts only as long as the caller keeps that value alive and
// unchanged.
const nlohmann::json *member(const nlohmann::json *json, const QString &key) {
    if (!json || !json->is_object())
        return nullptr;
    auto it = json->find(key.toStdString());
    return it == json->end() ? nullptr : &*it;
}

// The whole string must be an optionally signed decimal integer literal; its low 32 bits are taken.
int stringToInt(const std::string &s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size())
        return 0;
    // Overflow wraps modulo 2^64, which leaves the low 32 bits right however long the literal is:
    // "4294967297" gives 1, and "-1" becomes all ones and so -1.
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return 0;
        v = v * 10 + uint64_t(s[i] - '0');
    }
    const uint32_t low = uint32_t(negative ? (~v + 1) : v);
    return int(int32_t(low));
}

} // namespace

// Integers beyond 32 bits wrap instead of clamping: 4294967295 gives -1.
int JSONUtil::toInt(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
        return int(int32_t(uint32_t(uint64_t(value.get<int64_t>()))));
    case nlohmann::json::value_t::number_unsigned:
        return int(int32_t(uint32_t(value.get<uint64_t>())));
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            return 0;
        const double r = std::nearbyint(d); // default rounding mode: halves to even
        // The bound lies just inside the int64 range, since converting a double outside it is
        // undefined.
        if (r >= 9.2e18 || r <= -9.2e18)
            return 0;
        return int(int32_t(uint32_t(uint64_t(int64_t(r)))));
    }
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::string:
        return stringToInt(value.get<std::string>());
    default:
        return 0;
    }
}

QString JSONUtil::toText(const nlohmann::json &value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QString();
    // The replace handler substitutes invalid UTF-8, where the default handler would throw.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int JSONUtil::getIntOrDefault(const nlohmann::json *json, const QString &key, int defaultValue) {
    const nlohmann::json *v = member(json, key);
    return v ? toInt(*v) : defaultValue;
}

QString JSONUtil::getStringOrDefault(const nlohmann::json *json, const QString &key,
                                     const QString &defaultValue) {
    const nlohmann::json *v = member(json, key);
    return v ? toText(*v) : defaultValue;
}

namespace {

// Nesting of the first value of text, counted until that value closes; strings are skipped.
int firstValueDepth(const QByteArray &text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            if (--depth <= 0)
                break;
        }
    }
    return deepest;
}

} // namespace

JsonValue JSONUtil::parseLenient(const QByteArray &text) {
    // Server answers are a few levels deep; absurd nesting would exhaust the stack when a value is written
    // out.
    if (firstValueDepth(text) > 512)
        return nullptr;
    // Stream extraction stops after one value; json::parse would reject trailing text.
    std::istringstream in(text.toStdString());
    try {
        auto value = std::make_shared<nlohmann::json>();
        in >> *value;
        return value;
    } catch (const std::exception &) {
        return nullptr;
    }
}
