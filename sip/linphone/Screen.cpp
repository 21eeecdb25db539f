// The screen's rules: the token, the dialogs of the engine's calls, and the shape a datagram must have.
#include "sip/linphone/Screen.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace linphonebackend {

namespace {

// A header that names a party (a display name and an address). liblinphone 5.1 crashes on an incoming
// INVITE whose caller's display name is about 1,010 characters or longer; a whole such header line of
// 1,000 bytes keeps any name below that, and is four times what the centre's proxy lets through (256) and
// far beyond what phones and gateways send.
constexpr size_t kPartyHeaderMax = 1000;
// Any other header line (with its continuation lines): well above the longest a proxy, a gateway or a
// carrier adds (Record-Route sets, identity tokens), and no larger than the engine has any use for.
constexpr size_t kHeaderMax = 4000;

constexpr std::array<std::string_view, 15> kPartyHeaders = {"from",
                                                            "f",
                                                            "to",
                                                            "t",
                                                            "contact",
                                                            "m",
                                                            "reply-to",
                                                            "refer-to",
                                                            "r",
                                                            "referred-by",
                                                            "b",
                                                            "p-asserted-identity",
                                                            "p-preferred-identity",
                                                            "remote-party-id",
                                                            "diversion"};

char lower(char c) {
    return char(std::tolower(static_cast<unsigned char>(c)));
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithText(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

bool containsText(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

// RFC 3261's token: what a method and a header name are made of.
bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool onlyLineBreaks(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// Whether the Request-URI carries token as the token parameter (the phone's Contact, as the proxy routes to).
bool carriesToken(std::string_view uri, std::string_view token) {
    if (token.empty())
        return false;
    uri = uri.substr(0, uri.find('?'));
    for (size_t at = uri.find(';'); at != std::string_view::npos; at = uri.find(';', at + 1)) {
        std::string_view parameter = uri.substr(at + 1);
        parameter = parameter.substr(0, parameter.find(';'));
        const size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && sameText(parameter.substr(0, equals), kTokenParameter) &&
            parameter.substr(equals + 1) == token)
            return true;
    }
    return false;
}

// An SDP text with its origin line (liblinphone 5.1 crashes on an offer or answer without one).
bool hasOrigin(std::string_view sdp) {
    for (size_t at = 0; at < sdp.size();) {
        const size_t end = std::min(sdp.find('\n', at), sdp.size());
        const std::string_view line = sdp.substr(at, end - at);
        if (line.substr(0, 2) == "o=" && line.find(" IN IP") != std::string_view::npos)
            return true;
        at = end + 1;
    }
    return false;
}

// A Content-Type with a boundary parameter, spelt as belle-sip looks for it (lower case).
bool hasBoundary(std::string_view contentType) {
    for (size_t at = contentType.find(';'); at != std::string_view::npos;
         at = contentType.find(';', at + 1)) {
        std::string_view parameter = contentType.substr(at + 1);
        parameter = parameter.substr(0, parameter.find(';'));
        const size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && trimmed(parameter.substr(0, equals)) == "boundary" &&
            !trimmed(parameter.substr(equals + 1)).empty())
            return true;
    }
    return false;
}

} // namespace

std::string newContactToken() {
    std::array<quint32, 4> bits{};
    QRandomGenerator::system()->fillRange(bits.data(), bits.size());
    const QByteArray raw(reinterpret_cast<const char *>(bits.data()), int(sizeof bits));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

void ScreenRules::dialogLive(const std::string &callId) {
    if (!callId.empty())
        m_dialogs[callId] = Clock::time_point::max();
}

void ScreenRules::dialogOver(const std::string &callId) {
    const auto now = Clock::now();
    std::erase_if(m_dialogs, [&](const auto &dialog) { return dialog.second < now; });
    if (!callId.empty())
        m_dialogs[callId] = now + kDialogAfterlife;
}

bool ScreenRules::knowsDialog(std::string_view callId) const {
    const auto found = m_dialogs.find(std::string(callId));
    return found != m_dialogs.end() && found->second >= Clock::now();
}

const char *screenDatagram(std::string_view datagram, const ScreenRules &rules) {
    // Line breaks before a message are keep-alives; the engine has no use for a datagram of nothing else.
    const size_t first = datagram.find_first_not_of("\r\n");
    if (first == std::string_view::npos)
        return "no message";
    datagram.remove_prefix(first);
    // The engine waits for the end of the header block and then for the body its Content-Length names,
    // taking the sender's next datagrams for the rest: a datagram must hold one whole message.
    const size_t headEnd = datagram.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return "no end of the header block";
    const std::string_view head = datagram.substr(0, headEnd);
    const std::string_view body = datagram.substr(headEnd + 4);
    if (head.find('\0') != std::string_view::npos)
        return "NUL in the header block";

    std::string_view startLine;
    std::optional<std::string_view> callId, contentLength, contentType;
    int callIds = 0, contentLengths = 0;
    std::string_view name;
    size_t headerLength = 0;
    const auto headerDone = [&]() -> const char * {
        if (name.empty())
            return nullptr;
        const bool party = std::any_of(kPartyHeaders.begin(), kPartyHeaders.end(),
                                       [&](std::string_view known) { return sameText(name, known); });
        if (headerLength > (party ? kPartyHeaderMax : kHeaderMax))
            return "header line too long";
        return nullptr;
    };
    for (size_t at = 0; at <= head.size();) {
        const size_t end = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return "bare line break";
        if (startLine.empty() && name.empty()) {
            startLine = line;
            if (startLine.empty())
                return "no start line";
            continue;
        }
        if (line.empty())
            return "empty header line";
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation of the header above.
            if (name.empty())
                return "continuation without a header";
            headerLength += line.size() + 2;
            continue;
        }
        if (const char *why = headerDone())
            return why;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return "header without a colon";
        name = trimmed(line.substr(0, colon));
        // A header with no name leaves belle-sip's channel broken, and stopping the engine then crashes.
        if (name.empty())
            return "header without a name";
        if (!isToken(name))
            return "bad header name";
        headerLength = line.size();
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameText(name, "call-id") || sameText(name, "i")) {
            ++callIds;
            callId = value;
        } else if (sameText(name, "content-length") || sameText(name, "l")) {
            ++contentLengths;
            contentLength = value;
        } else if (sameText(name, "content-type") || sameText(name, "c")) {
            contentType = value;
        }
    }
    if (const char *why = headerDone())
        return why;

    if (callIds > 1 || contentLengths > 1)
        return "repeated Call-ID or Content-Length";
    size_t length = 0;
    if (contentLength) {
        if (contentLength->empty() || contentLength->size() > 6 ||
            !std::all_of(contentLength->begin(), contentLength->end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return "bad Content-Length";
        length = std::stoul(std::string(*contentLength));
    }
    // Shorter than what follows, the rest would be read as another message; longer, the body would be
    // completed from the sender's next datagrams.
    if (length > body.size())
        return "Content-Length beyond the datagram";
    if (!onlyLineBreaks(body.substr(length)))
        return "bytes beyond the Content-Length";
    const std::string_view content = body.substr(0, length);
    if (contentType && !content.empty()) {
        // belle-sip looks for a multipart body's boundary as ";boundary=" and crashes when it finds none.
        if (startsWithText(*contentType, "multipart") && !hasBoundary(*contentType))
            return "multipart without a boundary";
        const bool sdp =
            startsWithText(*contentType, "application/sdp") ||
            (startsWithText(*contentType, "multipart") && containsText(content, "application/sdp"));
        if (sdp && !hasOrigin(content))
            return "session description without an origin";
    }

    if (startLine.substr(0, 8) == "SIP/2.0 ") {
        const std::string_view code = startLine.substr(8, 3);
        if (code.size() != 3 ||
            !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (startLine.size() > 11 && startLine[11] != ' '))
            return "bad status line";
        return nullptr; // an answer belongs to a transaction of the engine's or is dropped by it
    }
    const size_t space1 = startLine.find(' ');
    const size_t space2 = space1 == std::string_view::npos ? space1 : startLine.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || startLine.substr(space2 + 1) != "SIP/2.0" ||
        !isToken(startLine.substr(0, space1)) || space2 == space1 + 1)
        return "bad request line";
    // What comes through the server is addressed to the phone's Contact, a SIP URI. belle-sip stops reading
    // from a sender at all after a request to a URI in angle brackets.
    const std::string_view uri = startLine.substr(space1 + 1, space2 - space1 - 1);
    if (!startsWithText(uri, "sip:") && !startsWithText(uri, "sips:"))
        return "Request-URI that is not a SIP URI";
    if (!callId || callId->empty())
        return "request without a Call-ID";
    if (!rules.requests)
        return "request to an engine that is stopping";
    if (carriesToken(uri, rules.token) || carriesToken(uri, rules.formerToken))
        return nullptr;
    if (rules.knowsDialog(*callId))
        return nullptr;
    return "request that did not come through the SIP server";
}

} // namespace linphonebackend
