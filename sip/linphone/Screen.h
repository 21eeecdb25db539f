// The screen every datagram of the SIP socket passes before the engine reads it: only well-formed messages,
// and of the requests only those that prove they came through the SIP server. Kept apart from liblinphone
// so that its rules can be checked on their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>

namespace linphonebackend {

// The Contact URI parameter that carries the phone's token: the registrar hands the Contact, and so the
// token, to whoever it routes to the phone; nobody else learns it.
inline constexpr std::string_view kTokenParameter = "tok";

// A fresh token: 128 bits of the system's cryptographic generator, URL-safe (22 characters).
std::string newContactToken();

// What one core's SIP socket takes.
struct ScreenRules {
    // The token of the Contact the phone registers now; empty for none (then only known dialogs pass).
    std::string token;
    // The one registered before, still routed to until the registrar has taken the new one.
    std::string formerToken;
    // False for a core on its way down: answers only, no request at all.
    bool requests = true;
    // Where a read that found nothing but dropped datagrams says the empty datagram came from: the SIP
    // server, whose channel the engine already has (AF_UNSPEC: the dropped datagram's own source).
    sockaddr_storage anchor{};

    // The dialogs of the engine's calls: a live call's Call-ID, and that of a call that ended, for as long
    // as a transaction of it may still bring a retransmission or an ACK.
    void dialogLive(const std::string &callId);
    void dialogOver(const std::string &callId);
    bool knowsDialog(std::string_view callId) const;

    using Clock = std::chrono::steady_clock;
    // RFC 3261's 64*T1: no transaction of an ended call outlives it.
    static constexpr std::chrono::seconds kDialogAfterlife{32};

private:
    // Call-ID -> until when it is known; time_point::max() while its call lives.
    std::unordered_map<std::string, Clock::time_point> m_dialogs;
};

// Why the datagram must not reach the engine, or nullptr when it may. Dropped are: anything but one whole
// SIP message whose header block ends and whose Content-Length matches the bytes that follow (the engine
// would take the rest, or the sender's next datagrams, as another message or as the missing body); a
// header without a name, an overlong header line, a multipart body without its boundary, an offer without
// its origin line (each of which crashes liblinphone 5.1); and a request whose Request-URI does not carry
// the token, unless it belongs to a dialog of the engine's calls.
const char *screenDatagram(std::string_view datagram, const ScreenRules &rules);

// Puts the screen where belle-sip reads its UDP sockets, once per process: true when it is in place.
bool installSocketScreen();
// From now on what belle-sip reads from the UDP socket bound to port passes rules, until unscreenPort. The
// rules stay the caller's and must outlive their registration.
void screenPort(int port, const ScreenRules *rules);
void unscreenPort(int port, const ScreenRules *rules);

} // namespace linphonebackend
