// Fuzzes the ini reader with arbitrary file contents, including the line endings and byte-order mark
// that Windows editors leave behind.
#include "core/IniFile.h"
#include "fuzz/FuzzCheck.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

using fuzzcheck::require;

namespace {

std::unique_ptr<QTemporaryDir> folder;

IniFile readIni(const QByteArray &content) {
    const QString path = folder->filePath("quor.ini");
    QFile f(path);
    require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the ini file", path);
    f.write(content);
    f.close();
    return IniFile(path);
}

// Swaps the case of ASCII letters only, since the reader ignores case in section and key names.
QString swapCase(const QString &text) {
    QString out = text;
    for (QChar &c : out) {
        if (c >= 'a' && c <= 'z')
            c = QChar(c.unicode() - 32);
        else if (c >= 'A' && c <= 'Z')
            c = QChar(c.unicode() + 32);
    }
    return out;
}

// The keys worth asking for: the program's own settings and every name-like text of the file.
QList<QPair<QString, QString>> probes(const QByteArray &content) {
    QStringList sections{"base", ""};
    QStringList keys{"porject",        "defaultHttpType", "defaultHost",   "defaultPort", "defaultSipHost",
                     "defaultSipPort", "webSystemUrl",    "bombScreenUrl", "signKey"};
    for (const QString &raw : QString::fromUtf8(content).split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith('['))
            sections << line.mid(1, line.indexOf(']') - 1).trimmed();
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            keys << line.left(eq).trimmed();
    }
    QList<QPair<QString, QString>> out;
    for (const QString &s : sections.mid(0, 8)) {
        for (const QString &k : keys.mid(0, 24))
            out.append({s, k});
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The reader takes a path, so every input is written to a file: keep it in memory where possible.
    const QString shm = QStringLiteral("/dev/shm");
    folder = QFileInfo(shm).isWritable() ? std::make_unique<QTemporaryDir>(shm + "/quor-fuzz-ini-XXXXXX")
                                         : std::make_unique<QTemporaryDir>();
    require(folder->isValid(), "no temporary folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray content(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const IniFile ini = readIni(content);
    QByteArray crlf = content;
    crlf.replace('\n', "\r\n");
    const IniFile windows = readIni(crlf);
    const bool hasBom = content.startsWith("\xEF\xBB\xBF");
    const IniFile withBom = readIni(hasBom ? content : "\xEF\xBB\xBF" + content);

    for (const auto &[section, key] : probes(content)) {
        const QString a = ini.value(section, key, "a");
        const QString b = ini.value(section, key, "b");
        if (ini.contains(section, key))
            require(a == b, "a present key gave its default", section + "/" + key);
        else
            require(a == "a" && b == "b", "an absent key gave a value", section + "/" + key);
        require(ini.value(swapCase(section), swapCase(key), "a") == a, "names are not case-blind",
                section + "/" + key);
        require(windows.value(section, key, "a") == a, "CRLF line ends change a value", section + "/" + key);
        require(withBom.value(section, key, "a") == a, "a byte-order mark changes a value",
                section + "/" + key);
    }
    return 0;
}
