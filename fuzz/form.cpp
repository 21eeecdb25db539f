// Fuzzes the client's request envelope (signature, digest, form body) against the server's decoder and
// signature check: every request the client can write must decode to its lines and pass the check.
//
// Input: lines separated by "\n": the signing key, the login id, the password, T, then the caller's lines.
#include "core/UHttpUtil.h"
#include "devserver/Wire.h"
#include "fuzz/FuzzCheck.h"

#include <QHash>
#include <QLocale>
#include <QStringList>
#include <cstdint>
#include <string>

using fuzzcheck::require;

namespace {

std::string utf8(const QString &text) {
    return text.toUtf8().toStdString();
}

QString nameOf(const QString &line) {
    const qsizetype eq = line.indexOf('=');
    return eq < 0 ? line : line.left(eq);
}

bool isEnvelopeName(const QString &name) {
    return name == "sign" || name == "loginId" || name == "password" || name == "t";
}

bool lettersOnly(const QString &text) {
    for (QChar c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

bool asciiOnly(const QString &text) {
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// The signature the server expects for the fields it decoded, found by the server's own rules.
std::string serverSignature(const std::vector<devserver::FormField> &fields, const QString &key) {
    const devserver::FormField *loginId = nullptr;
    const devserver::FormField *password = nullptr;
    const devserver::FormField *t = nullptr;
    std::vector<devserver::FormField> caller;
    for (const devserver::FormField &f : fields) {
        if (f.name == "loginId" && !loginId)
            loginId = &f;
        else if (f.name == "password" && !password)
            password = &f;
        else if (f.name == "t" && !t)
            t = &f;
        if (f.name != "sign" && f.name != "loginId" && f.name != "password" && f.name != "t")
            caller.push_back(f);
    }
    require(loginId && password && t, "envelope field missing after decoding");
    return devserver::signatureOf(
        devserver::signatureText(utf8(key), loginId->value, password->value, caller, t->value));
}

void checkRequest(const QString &key, const QString &loginId, const QString &pass, const QStringList &params,
                  qint64 t, bool checkSignature) {
    HttpUtil::SetSignKey(key);
    const QStringList sent = HttpUtil::SignedParams(loginId, pass, params, t);
    const std::string body = HttpUtil::FormBody(sent).toStdString();

    // The server's strict check accepts every body the client writes.
    const std::string fault = devserver::encodingFault(body);
    require(fault.empty(), "client body fails the server's encoding check", QString::fromStdString(fault));

    // Every line comes back whole, in order.
    const std::vector<devserver::FormField> fields = devserver::parseForm(body);
    require(fields.size() == std::size_t(sent.size()), "line count changed on the wire",
            QString::fromStdString(body));
    for (qsizetype i = 0; i < sent.size(); ++i) {
        const QString &line = sent[i];
        const qsizetype eq = line.indexOf('=');
        const devserver::FormField expected{utf8(eq < 0 ? line : line.left(eq)),
                                            eq < 0 ? std::string() : utf8(line.mid(eq + 1)), eq >= 0};
        require(fields[i] == expected, "line changed on the wire", line);
        if (eq >= 0) {
            require(HttpUtil::FormEncode(line.mid(eq + 1)).toStdString() ==
                        devserver::formEncode(expected.value),
                    "client and server encode a value differently", line);
        }
    }

    // The server accepts the signature.
    if (!checkSignature)
        return;
    const QString sign = sent[sent.size() - 4].mid(5);
    require(utf8(sign) == serverSignature(fields, key), "server rejects the client's signature",
            sent.join('\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QStringList lines =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)).split('\n');
    if (lines.size() < 4)
        return 0;
    QStringList params;
    bool namesOfAscii = true;
    bool namesOfLetters = true;
    bool oneSpelling = true;
    QHash<QString, QString> spellings; // lower-case name -> the first spelling seen
    for (const QString &line : lines.mid(4)) {
        // Lines named like the envelope's own fields are taken by the server as those fields.
        if (isEnvelopeName(nameOf(line)))
            continue;
        params << line;
        if (line.indexOf('=') >= 1) {
            namesOfAscii = namesOfAscii && asciiOnly(nameOf(line));
            namesOfLetters = namesOfLetters && lettersOnly(nameOf(line));
            const QString spelt = spellings.value(nameOf(line).toLower(), nameOf(line));
            oneSpelling = oneSpelling && spelt == nameOf(line);
            spellings.insert(nameOf(line).toLower(), spelt);
        }
    }
    const qint64 t = lines[3].toLongLong();

    // Each line always travels whole. The server orders lines byte-wise, which is the client's order in
    // the C locale while the names are ASCII (beyond it UTF-16 and UTF-8 order differ) and no two names
    // differ only in case (that leaves the order to the values).
    QLocale::setDefault(QLocale::c());
    checkRequest(lines[0], lines[1], lines[2], params, t, namesOfAscii && oneSpelling);

    // The workstations' own locale orders such lines alike as long as the names are plain letters.
    if (namesOfLetters && oneSpelling) {
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
        checkRequest(lines[0], lines[1], lines[2], params, t, true);
    }
    return 0;
}
