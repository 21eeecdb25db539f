// Rules of the liblinphone backend that need no engine: how a call's end is reported, and the
// configuration a core is made from. Kept apart from liblinphone so they can be checked on their own.
#pragma once

#include <QString>

namespace linphonebackend {

// What is known of a call when it ends.
struct CallEndFacts {
    int line = -1;         // the line it was on, -1 for an incoming call never answered
    bool incoming = false; // the far end called
    bool connected = false;
    bool localEnd = false; // the program ended it (hung up, cancelled, refused, or the engine stopped)
    bool rejected = false; // refused by the program while it rang
};

// The event that tells the program a call ended (a VaxEvent number), or 0 when it is not told.
int callEndEvent(const CallEndFacts &call);

// Why a dial failed, as its failure event reports it.
struct DialFailure {
    int code;
    QString phrase;
};

// The failure of an outbound call that never connected, from the SIP code and phrase its error carries
// (protocolCode 0 when there is none).
DialFailure dialFailure(int protocolCode, const QString &phrase);

// The configuration text a core is made from. bindAddress: where SIP and RTP listen (all interfaces when
// empty); keepAliveMs: the keep-alive period; holdMusic: what a held far end hears (nothing when empty).
QString engineConfigText(const QString &bindAddress, int keepAliveMs, const QString &holdMusic);

} // namespace linphonebackend
