// Form encoding, request time, password encoding and request signature of the centre's protocol.
#include "devserver/Wire.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cctype>

namespace devserver {

namespace {

// Turns form bodies into field lists and back, and derives the password form and the request
// signature. Bodies are cut at "&" and "=" while still encoded and decoded afterwards, so an
// escaped separator stays part of its name or value. A signature takes two steps: signatureText
// orders the decoded fields and builds the text, then signatureOf hashes it. No function keeps
// state between calls.
bool isPlain(unsigned char c) {
    return std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_';
}

bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Takes both cases, unlike isUpperHex, and gives -1 for a non-digit so that one call both tests
// and converts.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string lowered(const std::string &s) {
    std::string out = s;
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // above 0x7F have in a signed char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::string formEncode(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isPlain(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

std::string formDecode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // The bound needs both digits inside the text, so a trailing "%4" is copied as it
            // stands.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // "%2b" gives 2 * 16 + 11 = 43, a "+" that is not read again and so does not become a
            // space.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<FormField> parseForm(const std::string &body) {
    std::vector<FormField> fields;
    // Without this an empty body would yield one field with an empty name.
    if (body.empty())
        return fields;
    std::size_t start = 0;
    // "<=" keeps the empty piece after a final "&": "a=1&" gives two fields.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string piece = body.substr(start, end - start);
        // Only the first "=" splits, so "a=b=c" has the value "b=c".
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            fields.push_back({formDecode(piece), {}, false});
        else
            fields.push_back({formDecode(piece.substr(0, eq)), formDecode(piece.substr(eq + 1)), true});
        start = end + 1;
    }
    return fields;
}

std::string buildForm(const std::vector<FormField> &fields) {
    std::string body;
    for (const FormField &f : fields) {
        // Compares addresses, not contents, so a later field equal to the first still gets its
        // "&".
        if (&f != &fields.front())
            body += '&';
        body += formEncode(f.name);
        if (f.hasValue)
            body += '=' + formEncode(f.value);
    }
    return body;
}

std::string encodingFault(const std::string &body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '%') {
            // Stricter than formDecode, which also reads lowercase digits and tolerates broken
            // escapes.
            if (i + 2 >= body.size() || !isUpperHex(body[i + 1]) || !isUpperHex(body[i + 2]))
                return "bad escape at offset " + std::to_string(i) + " (want %XX, uppercase hex)";
            i += 2;
        } else if (!isPlain(c) && c != '+' && c != '=' && c != '&') {
            return "unencoded byte 0x" + std::string(1, "0123456789ABCDEF"[c >> 4]) +
                   std::string(1, "0123456789ABCDEF"[c & 0x0F]) + " at offset " + std::to_string(i);
        }
    }
    return {};
}

std::int64_t requestTime(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    // timegm adds the zone's offset: on a UTC+8 machine the result equals now, on a UTC machine it
    // is 28800 less.
    return static_cast<std::int64_t>(timegm(&local)) - 28800;
}

std::string base64Lines(const std::string &bytes) {
    const QByteArray flat = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    std::string out;
    for (qsizetype i = 0; i < flat.size(); i += 76) {
        out += flat.mid(i, 76).toStdString();
        // 57 bytes make 76 characters and one CRLF; 58 bytes make 80, with a CRLF after the 76th
        // and none at the end.
        if (i + 76 <= flat.size())
            out += "\r\n";
    }
    return out;
}

std::string encodePassword(const std::string &password, const std::string &key) {
    // Line breaks of the inner results are encoded too. A 3-byte password and an 11-byte key give
    // 4 + 16 characters, then 28.
    return base64Lines(base64Lines(password) + base64Lines(key));
}

std::string signatureText(const std::string &key, const std::string &loginId, const std::string &password,
                          std::vector<FormField> callerFields, const std::string &t) {
    auto line = [](const FormField &f) { return lowered(f.hasValue ? f.name + '=' + f.value : f.name); };
    // Stable, so lines differing only in case keep their body order, on which the signature
    // depends. The "=" takes part in the comparison: "a1=x" sorts before "a=x".
    std::stable_sort(callerFields.begin(), callerFields.end(),
                     [&](const FormField &a, const FormField &b) { return line(a) < line(b); });
    std::string text = key + '#' + loginId + '#' + password + '#';
    for (const FormField &f : callerFields) {
        // Values affect only the order. Key K, login u, password p, fields B=2 and a=1, t 5 give
        // "K#u#p#a#B#5K".
        if (f.hasValue && !f.name.empty())
            text += f.name + '#';
    }
    return text + t + key;
}

std::string signatureOf(const std::string &text) {
    // The client hashes UTF-16 characters narrowed to ASCII: a non-BMP character is two "?".
    QByteArray ascii;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ascii += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte alone sets the length. A stray continuation byte counts as one character,
        // and a cut-off sequence moves i past the end, which ends the loop.
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        ascii += length == 4 ? "??" : "?";
        i += static_cast<std::size_t>(length);
    }
    return QCryptographicHash::hash(ascii, QCryptographicHash::Md5).toHex().toUpper().toStdString();
}

} // namespace devserver
