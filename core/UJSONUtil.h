// Failure-free access to members of a server's JSON answer, with the client's fixed conversions.
#pragma once

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>

// A parsed server answer; an empty pointer means "nothing" (no answer, or not JSON).
using JsonValue = std::shared_ptr<const nlohmann::json>;

class JSONUtil {
public:
    static int getIntOrDefault(const nlohmann::json *json, const QString &key, int defaultValue);
    static QString getStringOrDefault(const nlohmann::json *json, const QString &key,
                                      const QString &defaultValue);
    static int getInt(const nlohmann::json *json, const QString &key) {
        return getIntOrDefault(json, key, 0);
    }
    static QString getString(const nlohmann::json *json, const QString &key) {
        return getStringOrDefault(json, key, QString());
    }

    static int getIntOrDefault(const JsonValue &json, const QString &key, int defaultValue) {
        return getIntOrDefault(json.get(), key, defaultValue);
    }
    static QString getStringOrDefault(const JsonValue &json, const QString &key,
                                      const QString &defaultValue) {
        return getStringOrDefault(json.get(), key, defaultValue);
    }
    static int getInt(const JsonValue &json, const QString &key) { return getInt(json.get(), key); }
    static QString getString(const JsonValue &json, const QString &key) { return getString(json.get(), key); }

    // Conversions of a single value, as the accessors apply them to a present member.
    static int toInt(const nlohmann::json &value);
    static QString toText(const nlohmann::json &value);

    // Parses the first complete JSON value of text and ignores whatever follows; nothing when none parses.
    static JsonValue parseLenient(const QByteArray &text);
};
