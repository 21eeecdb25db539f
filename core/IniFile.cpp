/*
 * Parses the whole file once, in the constructor, into one flat hash that the lookups then read,
 * so later edits to the file go unseen.
 */
#include "core/IniFile.h"

#include <QFile>

namespace {
// The line break cannot occur in a parsed name, so section "a" with key "bc" stays distinct from
// "ab" with "c".
QString slot(const QString &section, const QString &key) {
    return section.toLower() + "\n" + key.toLower();
}
} // namespace

IniFile::IniFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    QByteArray data = f.readAll();
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    QString section;
    for (const QString &raw : QString::fromUtf8(data).split('\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const int end = line.indexOf(']');
            section = (end > 0 ? line.mid(1, end - 1) : line.mid(1)).trimmed();
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        // Strips one matching pair of quotes after trimming, so quoted outer spaces survive; a
        // lone quote stays.
        if (value.size() >= 2 && ((value.startsWith('"') && value.endsWith('"')) ||
                                  (value.startsWith('\'') && value.endsWith('\''))))
            value = value.mid(1, value.size() - 2);
        const QString k = slot(section, line.left(eq).trimmed());
        // The first of duplicate keys wins, also across repeated sections.
        if (!m_values.contains(k))
            m_values.insert(k, value);
    }
}

bool IniFile::contains(const QString &section, const QString &key) const {
    return m_values.contains(slot(section, key));
}

QString IniFile::value(const QString &section, const QString &key, const QString &defaultValue) const {
    auto it = m_values.constFind(slot(section, key));
    return it == m_values.constEnd() ? defaultValue : it.value();
}
