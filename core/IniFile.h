// Minimal reader of the program's ini file: sections, key=value lines, keys without regard to case.
#pragma once

#include <QHash>
#include <QString>

class IniFile {
public:
    // Reads path; a missing or unreadable file gives an empty set of keys.
    explicit IniFile(const QString &path);
    bool contains(const QString &section, const QString &key) const;
    // The value of key in section; defaultValue when the key is absent (an empty value is not absent).
    QString value(const QString &section, const QString &key, const QString &defaultValue) const;

private:
    QHash<QString, QString> m_values; // "section\nkey" (lower case) -> value
};
