// The liblinphone backend: lines 0 and 1 over liblinphone calls, callbacks turned into queued numbered
// events.
#include "sip/LinphoneSipEngine.h"

#include "core/OwnDescriptors.h"
#include "core/UPhoneUtil.h"
#include "sip/ShownText.h"

#include "sip/VaxSIPEvents.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <linphone++/linphone.hh>
#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Quiet unless enabled, e.g. QT_LOGGING_RULES="quor.sip.debug=true".
Q_LOGGING_CATEGORY(lcSip, "quor.sip", QtCriticalMsg)

constexpr int kLineCount = 2;
// liblinphone works only inside iterate(). Messages on the SIP socket wake it at once (a socket
// notifier); the clock drives its timers: every 20 ms while anything is going on, every 200 ms when the
// phone is idle, so a signed-in agent's idle program costs next to nothing.
constexpr int kTickMs = 20;
constexpr int kIdleTickMs = 200;
// How long after the last message or operation the fast clock keeps running.
constexpr int kHotMs = 2000;
// How long a stopped core may take to go off (its un-REGISTER unanswered) before it is stopped hard.
constexpr int kStopLimitMs = 10000;
constexpr int kDefaultKeepAliveMs = 3000;
// A registration that failed (first attempt, refresh, or one the server dropped) is tried again after
// these delays, doubling from the first to the last, for as long as registering is wanted.
constexpr int kRegisterRetryFirstMs = 2000;
constexpr int kRegisterRetryLastMs = 60000;
// A registration the server refused outright (wrong password, unknown extension) stays refused until
// someone changes the server: it is tried again at the slow end of the schedule only.
constexpr int kRegisterRefusedRetryMs = 60000;
// liblinphone sends a refresh unnoticed and says nothing until it is answered or its transaction gives
// up 32 s later, long after the registrar dropped the phone. So the engine expects each refresh to have
// succeeded within the refresh period (learnt from the last two, or 90 % of what was asked) plus a tenth
// and this margin; a refresh that has not is an unanswered one (a SIP transaction without an answer
// counts as a 408) and the registration is lost.
constexpr int kRefreshAnswerMs = 4000;
// A change of the machine's network comes as a burst of kernel messages: it is looked at once the burst
// is over.
constexpr int kNetworkSettleMs = 300;
// The jitter buffer the customer's voice starts with, in ms.
constexpr int kJitterMs = 20;
// How long after a call started or ended the sound devices are listed again: the alert, the 180 and the
// INVITE's first answers go first.
constexpr int kDeviceListDelayMs = 150;
// Gap between two DTMF tones: liblinphone's tone (100 ms) and its end packets fit in it.
constexpr int kDtmfSpacingMs = 250;
// How long a transfer may wait for its call to finish a hold or resume before it is given up.
constexpr int kTransferWaitMs = 5000;

// mediastreamer loads every library in its plugin folder. The engine's is an empty folder of this process
// alone (mode 0700, made fresh in the temporary folder and removed at exit), so nothing planted beside the
// engine's data in the working folder is ever loaded, nor anything from the system's plugin folder (whose
// Qt 5 renderer must not load into this Qt 6 process). Empty when it cannot be made.
QString emptyPluginFolder() {
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quor-msplugins-XXXXXX"));
    return folder.isValid() ? folder.path() : QString();
}

std::string utf8(const QString &text) {
    return text.toStdString();
}
QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

// A short PCM file of silence: what the engine "plays" when no sound card is used, so RTP still flows.
bool writeSilenceWav(const QString &path) {
    if (QFileInfo::exists(path))
        return true;
    const quint32 rate = 8000, samples = rate;
    QByteArray wav;
    auto u32 = [&wav](quint32 v) {
        v = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&v), 4);
    };
    auto u16 = [&wav](quint16 v) {
        v = qToLittleEndian(v);
        wav.append(reinterpret_cast<const char *>(&v), 2);
    };
    wav.append("RIFF");
    u32(36 + samples * 2);
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(samples * 2);
    wav.append(QByteArray(int(samples * 2), '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

// The address and port the far end's RTP comes from, as negotiated for the audio stream.
std::pair<QString, int> remoteRtpAddress(const std::shared_ptr<linphone::Call> &call) {
    RtpTransport *transport = linphone_call_get_meta_rtp_transport(call->cPtr(), 0);
    if (!transport || !transport->session)
        return {};
    const OrtpStream &stream = transport->session->rtp.gs;
    if (stream.rem_addrlen == 0)
        return {};
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&stream.rem_addr), stream.rem_addrlen, host,
                    sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return {QString::fromLatin1(host), QString::fromLatin1(port).toInt()};
}

bool isDtmfDigit(const QString &digit) {
    return digit.size() == 1 && QStringLiteral("0123456789*#ABCD").contains(digit.at(0).toUpper());
}

// liblinphone's log lines go to Qt's logging under quor.sip; levels map one step down, so that its
// routine errors (no sound card, missing optional files) stay out of sight unless asked for.
class LogForwarder : public linphone::LoggingServiceListener {
public:
    void onLogMessageWritten(const std::shared_ptr<linphone::LoggingService> &, const std::string &domain,
                             linphone::LogLevel level, const std::string &message) override {
        const QString line = qs(domain) + ": " + qs(message);
        switch (level) {
        case linphone::LogLevel::Fatal:
            qCCritical(lcSip).noquote() << line;
            break;
        case linphone::LogLevel::Error:
            qCWarning(lcSip).noquote() << line;
            break;
        case linphone::LogLevel::Warning:
            qCInfo(lcSip).noquote() << line;
            break;
        default:
            qCDebug(lcSip).noquote() << line;
        }
    }
};

void installLogForwarder() {
    static std::shared_ptr<LogForwarder> forwarder;
    if (forwarder)
        return;
    forwarder = std::make_shared<LogForwarder>();
    auto service = linphone::LoggingService::get();
    service->addListener(forwarder);
    unsigned mask = unsigned(linphone::LogLevel::Fatal) | unsigned(linphone::LogLevel::Error);
    if (lcSip().isInfoEnabled())
        mask |= unsigned(linphone::LogLevel::Warning);
    if (lcSip().isDebugEnabled())
        mask |= unsigned(linphone::LogLevel::Message) | unsigned(linphone::LogLevel::Debug);
    service->setLogLevelMask(mask);
}

// The addresses host:port stands for (numeric hosts without a lookup), IPv4-mapped ones as IPv4.
std::vector<sockaddr_storage> resolvedAddresses(const QString &host, int port) {
    std::vector<sockaddr_storage> found;
    if (host.trimmed().isEmpty() || port <= 0)
        return found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.trimmed().toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                    &list) != 0)
        return found;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        sockaddr_storage address{};
        if (ai->ai_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
                v4->sin_family = AF_INET;
                v4->sin_port = v6->sin6_port;
                std::memcpy(&v4->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
            } else {
                std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in6));
            }
        } else if (ai->ai_family == AF_INET) {
            std::memcpy(&address, ai->ai_addr, sizeof(sockaddr_in));
        } else {
            continue;
        }
        const bool seen = std::any_of(found.begin(), found.end(), [&](const sockaddr_storage &other) {
            return std::memcmp(&other, &address, sizeof address) == 0;
        });
        if (!seen)
            found.push_back(address);
    }
    freeaddrinfo(list);
    return found;
}

// The local address the system would send to peer from: the one interface that faces the SIP server.
QString addressTowards(const sockaddr_storage &peer) {
    const socklen_t len = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    char host[NI_MAXHOST] = {};
    const bool found = ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), len) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) == 0 &&
                       getnameinfo(reinterpret_cast<const sockaddr *>(&local), localLen, host, sizeof host,
                                   nullptr, 0, NI_NUMERICHOST) == 0;
    ::close(fd);
    return found ? QString::fromLatin1(host) : QString();
}

// A classic BPF program for the SIP socket, put together with jump labels.
class FilterProgram {
public:
    int label() {
        m_labels.push_back(-1);
        return int(m_labels.size()) - 1;
    }
    void bind(int label) { m_labels[size_t(label)] = int(m_code.size()); }
    void op(quint16 code, quint32 k) { m_code.push_back(BPF_STMT(code, k)); }
    // if (A == k) goto onTrue else goto onFalse; kNext: the next instruction.
    void jeq(quint32 k, int onTrue, int onFalse) {
        m_jumps.push_back({m_code.size(), onTrue, onFalse});
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
    }
    void jump(int label) { jeq(0, label, label); } // A == 0 or not, it goes to label
    // The finished program; empty when a jump is out of a classic BPF jump's reach.
    std::vector<sock_filter> finish() {
        for (const Jump &jump : m_jumps) {
            const auto offset = [&](int label) {
                return label == kNext ? 0 : m_labels[size_t(label)] - int(jump.at) - 1;
            };
            const int t = offset(jump.onTrue), f = offset(jump.onFalse);
            if (t < 0 || t > 255 || f < 0 || f > 255)
                return {};
            m_code[jump.at].jt = quint8(t);
            m_code[jump.at].jf = quint8(f);
        }
        return m_code;
    }
    static constexpr int kNext = -1;

private:
    struct Jump {
        size_t at;
        int onTrue;
        int onFalse;
    };
    std::vector<sock_filter> m_code;
    std::vector<Jump> m_jumps;
    std::vector<int> m_labels;
};

// The kernel's filter on the SIP socket, applied before liblinphone reads anything.
//
// A REFER is never let in: liblinphone answers one from the far end of a call by putting the call on hold
// and calling wherever it points, on the agent's account. The program sends REFERs but takes none, so
// the datagram is dropped, whoever sent it.
//
// With trusted set, only the registrar and the outbound proxy (addresses and ports in trusted) are heard:
// everything else, requests and answers alike, is dropped. The agent's calls arrive through the server,
// so a host beside it cannot ring the phone, have a call answered or act on a call it learnt of.
//
// The socket filter sees a datagram with its UDP header first; the IP header is reached at SKF_NET_OFF.
std::vector<sock_filter> sipSocketFilter(bool trusted, const std::vector<sockaddr_storage> &peers) {
    constexpr quint32 kUdpHeader = 8;
    constexpr int kMaxLineBreaks = 8;
    constexpr quint32 kDrop = 0, kAccept = 0xFFFFFFFF;
    const int next = FilterProgram::kNext;
    FilterProgram p;
    const int method = p.label(), source = p.label(), drop = p.label(), accept = p.label();

    // Line breaks may come before the start line (keep-alives): skipped, up to a few.
    p.op(BPF_LDX | BPF_IMM, kUdpHeader);
    for (int i = 0; i < kMaxLineBreaks; ++i) {
        const int skip = p.label();
        p.op(BPF_LD | BPF_B | BPF_IND, 0);
        p.jeq('\r', skip, next);
        p.jeq('\n', skip, method);
        p.bind(skip);
        p.op(BPF_MISC | BPF_TXA, 0);
        p.op(BPF_ALU | BPF_ADD | BPF_K, 1);
        p.op(BPF_MISC | BPF_TAX, 0);
    }
    p.jump(drop);
    p.bind(method);
    p.op(BPF_LD | BPF_W | BPF_IND, 0);
    p.jeq(0x52454645, next, source); // "REFE"
    p.op(BPF_LD | BPF_H | BPF_IND, 4);
    p.jeq(0x5220, drop, source); // "R "

    p.bind(source);
    if (!trusted) {
        p.jump(accept);
    } else {
        const int v4 = p.label(), v6 = p.label();
        p.op(BPF_LD | BPF_B | BPF_ABS, quint32(SKF_NET_OFF));
        p.op(BPF_ALU | BPF_AND | BPF_K, 0xF0);
        p.jeq(0x40, v4, next);
        p.jeq(0x60, v6, drop);
        p.bind(v4);
        for (const sockaddr_storage &peer : peers) {
            if (peer.ss_family != AF_INET)
                continue;
            const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
            const int other = p.label();
            p.op(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_NET_OFF + 12));
            p.jeq(ntohl(in->sin_addr.s_addr), next, other);
            p.op(BPF_LD | BPF_H | BPF_ABS, 0);
            p.jeq(ntohs(in->sin_port), accept, other);
            p.bind(other);
        }
        p.jump(drop);
        p.bind(v6);
        for (const sockaddr_storage &peer : peers) {
            if (peer.ss_family != AF_INET6)
                continue;
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
            const int other = p.label();
            for (int word = 0; word < 4; ++word) {
                quint32 value;
                std::memcpy(&value, in6->sin6_addr.s6_addr + 4 * word, 4);
                p.op(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_NET_OFF + 8 + 4 * word));
                p.jeq(ntohl(value), next, other);
            }
            p.op(BPF_LD | BPF_H | BPF_ABS, 0);
            p.jeq(ntohs(in6->sin6_port), accept, other);
            p.bind(other);
        }
        p.jump(drop);
    }
    p.bind(drop);
    p.op(BPF_RET | BPF_K, kDrop);
    p.bind(accept);
    p.op(BPF_RET | BPF_K, kAccept);
    return p.finish();
}

// The identity of the socket behind fd: liblinphone may close its socket and open another on the same
// descriptor number, which then has no filter yet.
ino_t socketIdentity(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

} // namespace

// One call liblinphone told us about, with what the events need to know of it.
struct TrackedCall {
    std::shared_ptr<linphone::Call> call;
    QString callId; // the Call-ID as first seen (a followed redirect changes the call's own)
    int line = -1;  // the line it is on, -1 for an incoming call not answered (yet)
    bool incoming = false;
    bool connected = false;
    bool localEnd = false; // we ended it (DisconnectCall, RejectCall, UnInitialize)
    bool rejected = false; // by RejectCall: its end is still reported, as the end of a ringing call
    bool ended = false;
};

// A transfer asked while its call was between two states (a hold or resume under way): the dialog cannot
// carry a REFER until that re-INVITE is answered, so the transfer waits for the call to settle.
struct PendingTransfer {
    const char *operation; // the engine operation that asked for it, named when it fails
    std::shared_ptr<TrackedCall> call;
    std::shared_ptr<TrackedCall> replaces;     // attended: the call it is joined to
    std::shared_ptr<linphone::Address> target; // blind: where the far end is sent
    QDeadlineTimer deadline;
};

// A UDP socket bound to port.
bool isUdpSocketOn(int fd, int port) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM)
        return false;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port) == port;
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port) == port;
    return false;
}

// The UDP socket bound to port on this process (liblinphone does not hand out its sockets), or -1.
int findUdpSocket(int port) {
    int found = -1;
    ForEachOwnDescriptor([&](int fd) {
        if (!isUdpSocketOn(fd, port))
            return false;
        found = fd;
        return true;
    });
    return found;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// A core on its way down after UnInitialize.
struct StoppingCore {
    std::shared_ptr<linphone::Core> core;
    std::shared_ptr<linphone::Account> unregistering; // whose un-REGISTER result is still to be reported
    QDeadlineTimer deadline;
    bool report = false;
};

class LinphoneSipEngine::Impl : public QObject, public linphone::CoreListener {
public:
    Impl(LinphoneSipEngine *owner, const QString &dataFolder) : q(owner), m_dataFolder(dataFolder) {
        m_tick.setInterval(kTickMs);
        QObject::connect(&m_tick, &QTimer::timeout, this, [this] { tick(); });
        m_registerRetry.setSingleShot(true);
        QObject::connect(&m_registerRetry, &QTimer::timeout, this, [this] { retryRegister(); });
        m_refreshWatch.setSingleShot(true);
        QObject::connect(&m_refreshWatch, &QTimer::timeout, this, [this] { refreshUnanswered(); });
        m_networkSettle.setSingleShot(true);
        m_networkSettle.setInterval(kNetworkSettleMs);
        QObject::connect(&m_networkSettle, &QTimer::timeout, this, [this] { networkChanged(); });
    }

    ~Impl() override {
        shutdown(false);
        finishStopping();
    }

    LinphoneSipEngine *q;
    QString m_dataFolder;
    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<linphone::Account> m_account;
    // The listener registration holds a shared pointer; this one does not own the object.
    std::shared_ptr<Impl> m_self{this, [](Impl *) {}};
    std::vector<StoppingCore> m_stopping;
    QTimer m_tick;
    // Wakes the tick when a SIP message arrives; none when the socket could not be found (then the clock
    // alone drives liblinphone, at its fast rate).
    std::unique_ptr<QSocketNotifier> m_sipNotifier;
    int m_sipPort = 0;
    QElapsedTimer m_lastActivity;
    // An event waiting for delivery, with the call it belongs to (none for the engine's own events).
    struct QueuedEvent {
        int id;
        QVariantList params;
        std::shared_ptr<TrackedCall> call;
    };
    std::deque<QueuedEvent> m_queue;
    bool m_flushPosted = false;
    // Call audio: sound devices or files, and the gains the program asked for (linear, 1 = unchanged).
    bool m_useSoundDevice = true;
    bool m_devicesChanged = false;
    bool m_devicesStale = false;
    QElapsedTimer m_staleSince;
    QString m_silenceFile;
    // The sound system's default devices, by name, as the program last heard of them.
    QString m_wantedOutput;
    QString m_wantedInput;
    double m_playbackGain = 1.0;
    double m_captureGain = 1.0;
    float m_micBoostDb = 0.0f;
    std::vector<std::shared_ptr<TrackedCall>> m_calls;
    std::array<std::shared_ptr<TrackedCall>, kLineCount> m_lines;
    // Calls we did not ask for (a REFER the far end sent): ended after iterate().
    std::vector<std::shared_ptr<linphone::Call>> m_strayCalls;
    // The dial being placed right now.
    std::shared_ptr<TrackedCall> m_pendingDial;
    std::deque<std::pair<std::shared_ptr<TrackedCall>, char>> m_dtmfQueue;
    std::vector<PendingTransfer> m_pendingTransfers;
    QElapsedTimer m_lastDtmf;
    QString m_serverAddr;
    int m_serverPort = 5060;
    QString m_domain;
    // Whom the SIP socket hears: the registrar and the outbound proxy only, unless turned off.
    bool m_trustedOnly = true;
    std::vector<sockaddr_storage> m_trustedPeers;
    ino_t m_guardedSocket = 0;
    bool m_registered = false;
    bool m_registerRequested = false;
    bool m_refreshReported = false;
    QTimer m_registerRetry;
    int m_registerRetryMs = kRegisterRetryFirstMs;
    QTimer m_refreshWatch;
    QElapsedTimer m_lastRegistered;
    qint64 m_refreshPeriodMs = 0;
    int m_askedExpires = 0;
    bool m_forcedRefresh = false;
    static int s_keepAliveMs;
    static int s_refusedRetryMs;
    // The machine's network, as it concerns the SIP server: the kernel's route and address messages, the
    // address the engine listens on (chosen for the server, unless the program named one), and whether
    // the server is out of reach or the network was interrupted since it was last looked at.
    int m_netlinkFd = -1;
    std::unique_ptr<QSocketNotifier> m_netlinkNotifier;
    QTimer m_networkSettle;
    QString m_boundAddress;
    bool m_followNetwork = false;
    bool m_networkDown = false;
    bool m_networkInterrupted = false;

    // Events ---------------------------------------------------------------------------------------------

    void post(int id, const QVariantList &params = {}, std::shared_ptr<TrackedCall> call = {}) {
        m_queue.push_back({id, params, std::move(call)});
        if (!m_flushPosted) {
            m_flushPosted = true;
            QTimer::singleShot(0, this, [this] { flush(); });
        }
    }

    // Hands queued events over one at a time; a handler may run a nested event loop, call operations
    // or even destroy the engine, so nothing here is assumed to survive a delivery.
    void flush() {
        m_flushPosted = false;
        QPointer<Impl> alive(this);
        while (alive && !m_queue.empty()) {
            QueuedEvent event = std::move(m_queue.front());
            m_queue.pop_front();
            // A call the program ended (hung up, refused, or the engine stopped) is over for it: whatever
            // the call reported before or after that is not delivered, so no "connected" or "ringing"
            // arrives for a call that is gone. Only the dial's own start notice, which the program's dial
            // itself caused, and the end of a refused call still go out.
            if (event.call && event.call->localEnd && event.id != VaxEvent::OnDialCallStarted &&
                !(event.call->rejected && event.id == VaxEvent::OnIncomingCallEnded))
                continue;
            q->deliver(event.id, event.params);
        }
    }

    void failed(const char *funcName, const QString &message, int code = -1) {
        qCInfo(lcSip) << funcName << "failed:" << message;
        post(VaxEvent::OnVaxErrorMsg, {QString::fromLatin1(funcName), message, code});
    }

    // A tone takes a while on the wire and liblinphone drops a key pressed before the last one ended,
    // so keys wait their turn here.
    void sendQueuedDtmf() {
        while (!m_dtmfQueue.empty() && (!m_lastDtmf.isValid() || m_lastDtmf.hasExpired(kDtmfSpacingMs))) {
            auto [tracked, digit] = m_dtmfQueue.front();
            m_dtmfQueue.pop_front();
            if (tracked->ended || !tracked->connected)
                continue;
            m_lastDtmf.start();
            if (tracked->call->sendDtmf(digit) != 0)
                failed("DigitDTMF", QStringLiteral("无法发送按键"));
        }
    }

    // Transfers ------------------------------------------------------------------------------------------

    // A call that can carry a REFER now: no re-INVITE of ours or of the far end is awaiting its answer.
    static bool settled(const std::shared_ptr<TrackedCall> &tracked) {
        using State = linphone::Call::State;
        const auto state = tracked->call->getState();
        return state == State::StreamsRunning || state == State::Paused || state == State::PausedByRemote;
    }

    // A call that has ended, or is ending, and so can no longer be transferred.
    static bool over(const std::shared_ptr<TrackedCall> &tracked) {
        using State = linphone::Call::State;
        const auto state = tracked->call->getState();
        return tracked->ended || state == State::End || state == State::Error || state == State::Released;
    }

    // Sends the transfer, or keeps it until its call has settled; true when it was sent or is kept.
    bool transfer(PendingTransfer request) {
        // A newer request for the same call is what the agent wants now.
        std::erase_if(m_pendingTransfers,
                      [&](const PendingTransfer &pending) { return pending.call == request.call; });
        if (over(request.call) || (request.replaces && over(request.replaces))) {
            failed(request.operation, QStringLiteral("线路%1没有通话").arg(request.call->line));
            return false;
        }
        if (!settled(request.call)) {
            qCDebug(lcSip) << request.operation << "waits for line" << request.call->line << "to settle";
            m_pendingTransfers.push_back(std::move(request));
            return true;
        }
        if (!refer(request)) {
            failed(request.operation, QStringLiteral("无法转接线路%1").arg(request.call->line));
            return false;
        }
        return true;
    }

    static bool refer(const PendingTransfer &request) {
        return request.replaces ? request.call->call->transferToAnother(request.replaces->call) == 0
                                : request.call->call->transferTo(request.target) == 0;
    }

    // A kept transfer that cannot be sent after all: the operation already returned true, so the
    // failure is reported as the transfer failing.
    void transferFailed(const PendingTransfer &request, const QString &message) {
        failed(request.operation, message);
        post(VaxEvent::OnTransferCallFailed, {request.call->line, 0, QStringLiteral("Transfer failed")},
             request.call);
    }

    // Runs after iterate(), never from a liblinphone callback: the REFER goes out once the call settled.
    void sendPendingTransfers() {
        if (m_pendingTransfers.empty())
            return;
        std::vector<PendingTransfer> due;
        for (auto it = m_pendingTransfers.begin(); it != m_pendingTransfers.end();) {
            const bool ready = it->call->localEnd || over(it->call) || (it->replaces && over(it->replaces)) ||
                               settled(it->call) || it->deadline.hasExpired();
            if (ready) {
                due.push_back(std::move(*it));
                it = m_pendingTransfers.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &request : due) {
            const int line = request.call->line;
            if (request.call->localEnd)
                continue; // the agent hung up the call being transferred: nothing left to send
            if (over(request.call) || (request.replaces && over(request.replaces)))
                transferFailed(request, QStringLiteral("转接前通话已结束，无法转接线路%1").arg(line));
            else if (!settled(request.call))
                transferFailed(request, QStringLiteral("线路%1转接超时").arg(line));
            else if (!refer(request))
                transferFailed(request, QStringLiteral("无法转接线路%1").arg(line));
        }
    }

    // Events raised here reach the handlers from their own zero-timer, not from this slot: Qt does not
    // fire a timer again while its slot runs, and a handler waiting in a nested event loop needs the
    // tick to keep liblinphone going.
    void tick() {
        driveStoppingCores();
        if (!m_core)
            return;
        m_core->iterate();
        sendQueuedDtmf();
        sendPendingTransfers();
        endStrayCalls();
        if (m_devicesChanged) {
            m_devicesChanged = false;
            chooseSoundDevices();
        }
        refreshSoundDevices();
        if (m_core)
            pace();
    }

    // Something happened (a message, an operation): run the fast clock for a while.
    void wake() {
        m_lastActivity.start();
        if (m_tick.isActive() && m_tick.interval() != kTickMs)
            m_tick.start(kTickMs);
    }

    bool idle() const {
        return m_sipNotifier && m_calls.empty() && !m_pendingDial && m_dtmfQueue.empty() &&
               m_pendingTransfers.empty() && m_strayCalls.empty() && m_stopping.empty() &&
               m_lastActivity.isValid() && m_lastActivity.hasExpired(kHotMs);
    }

    // Sets the clock's rate, and keeps the socket notifier and the filter on the socket liblinphone
    // listens on.
    void pace() {
        if (m_sipNotifier && !m_sipNotifier->isEnabled())
            m_sipNotifier->setEnabled(true);
        if (m_sipNotifier && !isUdpSocketOn(int(m_sipNotifier->socket()), m_sipPort))
            watchSipSocket();
        else if (m_sipNotifier && socketIdentity(int(m_sipNotifier->socket())) != m_guardedSocket)
            guardSipSocket(int(m_sipNotifier->socket()));
        const int interval = idle() ? kIdleTickMs : kTickMs;
        if (m_tick.isActive() && m_tick.interval() != interval)
            m_tick.start(interval);
    }

    // The notifier may be the one whose signal is running: it goes at the next event-loop turn.
    void dropSipNotifier() {
        if (!m_sipNotifier)
            return;
        m_sipNotifier->setEnabled(false);
        m_sipNotifier.release()->deleteLater();
    }

    void watchSipSocket() {
        dropSipNotifier();
        const int fd = findUdpSocket(m_sipPort);
        if (fd < 0) {
            qCInfo(lcSip) << "SIP socket not found; the clock drives the engine";
            return;
        }
        guardSipSocket(fd);
        m_sipNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(m_sipNotifier.get(), &QSocketNotifier::activated, this, [this] {
            wake();
            tick();
            // liblinphone reads what it wants in iterate(); a socket it left readable would wake us again
            // at once, so it waits for the clock's next tick instead.
            if (m_sipNotifier && readable(int(m_sipNotifier->socket())))
                m_sipNotifier->setEnabled(false);
        });
    }

    // Puts the kernel's filter (see sipSocketFilter) on the SIP socket. Without it the phone would take
    // requests from anyone: it is not run without one.
    void guardSipSocket(int fd) {
        const std::vector<sock_filter> code = sipSocketFilter(m_trustedOnly, m_trustedPeers);
        sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter *>(code.data())};
        if (code.empty() || setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
            qCCritical(lcSip) << "cannot filter the SIP socket; it is closed";
            ::shutdown(fd, SHUT_RD);
            m_guardedSocket = 0;
            return;
        }
        m_guardedSocket = socketIdentity(fd);
        qCDebug(lcSip) << "SIP socket filtered:" << (m_trustedOnly ? "server only" : "any sender") << ","
                       << m_trustedPeers.size() << "server addresses";
    }

    void setTrustedOnly(bool trusted) {
        m_trustedOnly = trusted;
        if (m_sipNotifier)
            guardSipSocket(int(m_sipNotifier->socket()));
    }

    // Lines and calls ------------------------------------------------------------------------------------

    std::shared_ptr<TrackedCall> track(const std::shared_ptr<linphone::Call> &call) {
        for (const auto &tracked : m_calls)
            if (tracked->call == call)
                return tracked;
        return nullptr;
    }

    std::shared_ptr<TrackedCall> onLine(int line) const {
        return line >= 0 && line < kLineCount ? m_lines[line] : nullptr;
    }

    void freeLine(const std::shared_ptr<TrackedCall> &tracked) {
        if (tracked->line >= 0 && tracked->line < kLineCount && m_lines[tracked->line] == tracked)
            m_lines[tracked->line].reset();
    }

    void endStrayCalls() {
        auto stray = std::move(m_strayCalls);
        m_strayCalls.clear();
        for (const auto &call : stray)
            if (call->getState() != linphone::Call::State::End &&
                call->getState() != linphone::Call::State::Released)
                call->terminate();
    }

    // The request URI for a phone number: the number at the SIP server; none for anything but a number.
    std::shared_ptr<linphone::Address> targetAddress(const QString &number) const {
        QString user = DiallableNumber(number);
        if (user.isEmpty())
            return nullptr;
        user.replace('#', QLatin1String("%23"));
        const QString uri = "sip:" + user + '@' + m_serverAddr + ':' + QString::number(m_serverPort);
        auto address = linphone::Factory::get()->createAddress(utf8(uri));
        if (!address || address->getUsername().empty())
            return nullptr;
        return address;
    }

    // Core callbacks: they only record and queue; liblinphone is never called back from here. ------------

    void onCallStateChanged(const std::shared_ptr<linphone::Core> &core,
                            const std::shared_ptr<linphone::Call> &call, linphone::Call::State state,
                            const std::string &message) override {
        using State = linphone::Call::State;
        qCDebug(lcSip) << "call state" << int(state) << qs(message);
        if (core != m_core)
            return; // a core that is stopping has no lines any more
        auto tracked = track(call);
        if (!tracked && m_pendingDial && !m_pendingDial->call) {
            // The first states of our own dial arrive while inviteAddressWithParams is still running.
            m_pendingDial->call = call;
            tracked = m_pendingDial;
        }
        if (!tracked) {
            if (state == State::IncomingReceived)
                incomingCall(call);
            else if (state == State::OutgoingInit)
                m_strayCalls.push_back(call); // e.g. a REFER the far end sent: we place no calls on our own
            return;
        }
        switch (state) {
        case State::OutgoingRinging:
            if (tracked->line >= 0)
                post(VaxEvent::OnDialingCall, {tracked->line, 180, QStringLiteral("Ringing")}, tracked);
            break;
        case State::OutgoingEarlyMedia:
            if (tracked->line >= 0)
                post(VaxEvent::OnDialingCall, {tracked->line, 183, QStringLiteral("Session Progress")},
                     tracked);
            break;
        case State::StreamsRunning:
            if (!tracked->connected) {
                tracked->connected = true;
                if (tracked->line >= 0) {
                    const auto [ip, port] = remoteRtpAddress(call);
                    post(VaxEvent::OnConnectedCall, {tracked->line, ip, port}, tracked);
                }
            }
            break;
        case State::Error:
        case State::End:
            callEnded(tracked);
            break;
        case State::Released:
            callEnded(tracked);
            std::erase(m_calls, tracked);
            markDevicesStale();
            break;
        default:
            break;
        }
    }

    void incomingCall(const std::shared_ptr<linphone::Call> &call) {
        auto tracked = std::make_shared<TrackedCall>();
        tracked->call = call;
        tracked->incoming = true;
        if (auto log = call->getCallLog())
            tracked->callId = qs(log->getCallId());
        m_calls.push_back(tracked);
        markDevicesStale();
        const auto from = call->getRemoteAddress();
        const auto to = call->getToAddress();
        post(VaxEvent::OnIncomingCallStarted,
             {tracked->callId, from ? qs(from->getDisplayName()) : QString(),
              from ? qs(from->getUsername()) : QString(), to ? qs(to->getUsername()) : QString(),
              from ? qs(from->asStringUriOnly()) : QString(), to ? qs(to->asStringUriOnly()) : QString()},
             tracked);
    }

    void callEnded(const std::shared_ptr<TrackedCall> &tracked) {
        if (tracked->ended)
            return;
        tracked->ended = true;
        const int line = tracked->line;
        freeLine(tracked);
        // The end of a call the program ended itself (hung up, cancelled, or the engine stopped) is not
        // reported back: the program already knows, and by the time the report came its line may hold the
        // next call. A refused incoming call is the exception: its end is reported as the end of a ringing
        // call, by its own id, which the program judges by that id.
        if (tracked->localEnd && !tracked->rejected)
            return;
        if (line < 0) {
            if (tracked->incoming)
                post(VaxEvent::OnIncomingCallEnded, {tracked->callId}, tracked);
            return;
        }
        if (tracked->connected || tracked->incoming) {
            post(VaxEvent::OnHungupCall, {line}, tracked);
            return;
        }
        // An outbound call that never connected ends in a failed dial.
        int code = 408;
        QString phrase = QStringLiteral("Request Timeout");
        if (auto info = tracked->call->getErrorInfo(); info && info->getProtocolCode() > 0) {
            code = info->getProtocolCode();
            phrase = qs(info->getPhrase());
        }
        post(VaxEvent::OnDialCallFailed, {line, code, phrase, qs(tracked->call->getRemoteContact())},
             tracked);
    }

    void onTransferStateChanged(const std::shared_ptr<linphone::Core> &,
                                const std::shared_ptr<linphone::Call> &transferred,
                                linphone::Call::State state) override {
        auto tracked = track(transferred);
        if (!tracked || tracked->line < 0)
            return;
        if (state == linphone::Call::State::Connected) {
            post(VaxEvent::OnTransferCallAccepted, {tracked->line}, tracked);
        } else if (state == linphone::Call::State::Error) {
            post(VaxEvent::OnTransferCallFailed, {tracked->line, 0, QStringLiteral("Transfer failed")},
                 tracked);
        }
    }

    void onDtmfReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                        int dtmf) override {
        auto tracked = track(call);
        if (tracked && tracked->line >= 0)
            post(VaxEvent::OnDigitDTMF, {tracked->line, QString(QChar(dtmf))}, tracked);
    }

    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core> &,
                                           const std::shared_ptr<linphone::Account> &account,
                                           linphone::RegistrationState state,
                                           const std::string &message) override {
        using RS = linphone::RegistrationState;
        qCDebug(lcSip) << "registration state" << int(state) << qs(message);
        if (account != m_account) {
            unregistered(account, state);
            return;
        }
        auto failure = [&]() -> QVariantList {
            auto info = account->getErrorInfo();
            const int code = info ? info->getProtocolCode() : 0;
            const QString phrase = info && !info->getPhrase().empty() ? qs(info->getPhrase()) : qs(message);
            return {code, phrase};
        };
        if (!m_registerRequested)
            return;
        switch (state) {
        case RS::Progress:
            // A refresh the server refused with 503 stays "in progress" while liblinphone waits a minute
            // or more to try again: for the agent the registration is lost, so it is reported and retried
            // like any other failure.
            // (A new attempt after a failure still carries the old error: only a held registration counts.)
            if (const auto info = account->getErrorInfo();
                m_registered && info && info->getProtocolCode() >= 300) {
                reRegistering();
                const QVariantList reason = failure();
                post(VaxEvent::OnFailToReRegister, reason);
                m_registered = false;
                m_refreshReported = false;
                scheduleRegisterRetry(reason.value(0).toInt());
            } else if (m_registered) {
                reRegistering();
            } else {
                post(VaxEvent::OnTryingToRegister);
            }
            break;
        case RS::Ok:
            expectRefresh();
            if (m_registered)
                reRegistering();
            post(m_registered ? VaxEvent::OnSuccessToReRegister : VaxEvent::OnSuccessToRegister);
            m_registered = true;
            m_refreshReported = false;
            m_registerRetry.stop();
            m_registerRetryMs = kRegisterRetryFirstMs;
            break;
        case RS::Failed: {
            m_refreshWatch.stop();
            if (m_registered)
                reRegistering();
            const QVariantList reason = failure();
            post(m_registered ? VaxEvent::OnFailToReRegister : VaxEvent::OnFailToRegister, reason);
            m_registered = false;
            m_refreshReported = false;
            scheduleRegisterRetry(reason.value(0).toInt());
            break;
        }
        default:
            break;
        }
    }

    // liblinphone leaves a failed registration failed (a 503 or a silent server is not tried again), so the
    // engine tries again itself, backing off, until the registrar takes it or the engine is stopped. Each
    // attempt reports its own start and outcome, once, like the first one.
    // A server that refuses the extension or its password answers the same until someone changes it, so
    // such a refusal is tried again only slowly. While the server is out of reach nothing is tried: the
    // network's return starts the next attempt.
    void scheduleRegisterRetry(int code = 0) {
        if (!m_registerRequested || m_registerRetry.isActive() || m_networkDown)
            return;
        const bool refused = code == 401 || code == 403 || code == 404 || code == 407;
        const int delay = refused ? s_refusedRetryMs : m_registerRetryMs;
        qCInfo(lcSip) << "registration failed; trying again in" << delay << "ms";
        m_registerRetry.start(delay);
        m_registerRetryMs = std::min(m_registerRetryMs * 2, kRegisterRetryLastMs);
    }

    void expectRefresh() {
        // Only liblinphone's own refreshes tell the period; one the engine asked for early does not.
        if (m_registered && m_lastRegistered.isValid() && !m_forcedRefresh)
            m_refreshPeriodMs = m_lastRegistered.elapsed();
        m_forcedRefresh = false;
        m_lastRegistered.start();
        const qint64 period = m_refreshPeriodMs > 0 ? m_refreshPeriodMs : m_askedExpires * 900LL;
        if (period <= 0)
            return;
        m_refreshWatch.start(int(std::min<qint64>(period + period / 10 + kRefreshAnswerMs, INT_MAX)));
    }

    void refreshUnanswered() {
        if (!m_account || !m_registered)
            return;
        qCInfo(lcSip) << "the registrar does not answer the refresh";
        reRegistering();
        post(VaxEvent::OnFailToReRegister, {408, QStringLiteral("Request Timeout")});
        m_registered = false;
        m_refreshReported = false;
        scheduleRegisterRetry(408);
    }

    // Registers again now: after the network came back or moved, the registrar may hold an address the
    // phone no longer has, or none.
    void registerNow() {
        m_registerRetry.stop();
        m_registerRetryMs = kRegisterRetryFirstMs;
        if (!m_core || !m_account || !m_registerRequested)
            return;
        m_forcedRefresh = true;
        if (m_registered) {
            wake();
            m_account->refreshRegister();
        } else {
            retryRegister();
        }
    }

    void retryRegister() {
        if (!m_core || !m_account || !m_registerRequested || m_registered)
            return;
        wake();
        if (m_account->getState() != linphone::RegistrationState::Progress) {
            m_account->refreshRegister();
            if (m_account->getState() == linphone::RegistrationState::Progress)
                return;
        }
        // liblinphone does not refresh a registration it holds as in progress, nor one whose attempt never
        // left; switching registering off and on again makes it start a new one.
        auto off = m_account->getParams()->clone();
        off->enableRegister(false);
        auto on = m_account->getParams()->clone();
        on->enableRegister(true);
        m_account->setParams(off);
        m_account->setParams(on);
    }

    // The machine's network -------------------------------------------------------------------------------

    // Listens to the kernel's messages about links, addresses and routes. They only say when to look
    // again: what counts is whether the SIP server can still be reached, and from which address.
    void watchNetwork() {
        stopWatchingNetwork();
        m_netlinkFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
        if (m_netlinkFd < 0 || ::bind(m_netlinkFd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            qCWarning(lcSip) << "network changes cannot be followed:" << strerror(errno);
            stopWatchingNetwork();
            return;
        }
        m_netlinkNotifier = std::make_unique<QSocketNotifier>(m_netlinkFd, QSocketNotifier::Read);
        QObject::connect(m_netlinkNotifier.get(), &QSocketNotifier::activated, this,
                         [this] { readNetworkMessages(); });
    }

    void stopWatchingNetwork() {
        m_networkSettle.stop();
        if (m_netlinkNotifier) {
            m_netlinkNotifier->setEnabled(false);
            m_netlinkNotifier.release()->deleteLater();
        }
        if (m_netlinkFd >= 0)
            ::close(m_netlinkFd);
        m_netlinkFd = -1;
        m_networkDown = false;
        m_networkInterrupted = false;
    }

    void readNetworkMessages() {
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            sockaddr_nl from{};
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(m_netlinkFd, &message, 0);
            if (n < 0) {
                // ENOBUFS: messages were lost; looking again covers them.
                if (errno == ENOBUFS)
                    m_networkInterrupted = true;
                if (errno == EINTR || errno == ENOBUFS)
                    continue;
                break;
            }
            if (n == 0)
                break;
            if (from.nl_pid != 0)
                continue; // only the kernel speaks for the network
            int remaining = int(n);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                // A link that stopped carrying, or an address taken away: registrations through it are
                // stale even if it is back before the burst is over.
                if (header->nlmsg_type == RTM_DELADDR || header->nlmsg_type == RTM_DELLINK) {
                    m_networkInterrupted = true;
                } else if (header->nlmsg_type == RTM_NEWLINK &&
                           header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
                    if (!(link->ifi_flags & IFF_RUNNING) && !(link->ifi_flags & IFF_LOOPBACK))
                        m_networkInterrupted = true;
                }
            }
        }
        m_networkSettle.start();
    }

    // Looks at the way to the SIP server after a change: gone, the registration is lost (and not tried
    // while there is no way); back, or from another address, the phone registers again at once. Calls
    // are left alone: one whose address stayed carries on once the link is back.
    void networkChanged() {
        if (!m_core || m_trustedPeers.empty())
            return;
        const QString towards = addressTowards(m_trustedPeers.front());
        if (towards.isEmpty()) {
            m_networkInterrupted = false;
            if (m_networkDown)
                return;
            qCInfo(lcSip) << "the SIP server is out of reach: the network is down";
            m_networkDown = true;
            m_registerRetry.stop();
            m_refreshWatch.stop();
            if (m_registerRequested && m_registered) {
                reRegistering();
                post(VaxEvent::OnFailToReRegister, {0, NoNetworkReason()});
                m_registered = false;
                m_refreshReported = false;
            }
            return;
        }
        const bool moved = m_followNetwork && towards != m_boundAddress;
        const bool again = m_networkDown || m_networkInterrupted || moved;
        m_networkDown = false;
        m_networkInterrupted = false;
        if (moved)
            listenOn(towards);
        if (again) {
            qCInfo(lcSip) << "the network is back; registering again from" << towards;
            registerNow();
        }
    }

    // Moves SIP and the next calls' RTP to the address that now faces the server, on the same port.
    // liblinphone opens its SIP socket again when its transports change; the new socket gets the
    // notifier and the filter before liblinphone reads from it.
    void listenOn(const QString &address) {
        qCInfo(lcSip) << "listening on" << address << "instead of" << m_boundAddress;
        m_boundAddress = address;
        auto config = m_core->getConfig();
        config->setString("sip", "bind_address", utf8(address));
        config->setString("rtp", "bind_address", utf8(address));
        auto transports = m_core->getTransports();
        const int port = m_sipPort;
        transports->setUdpPort(0);
        m_core->setTransports(transports);
        transports->setUdpPort(port);
        m_core->setTransports(transports);
        watchSipSocket();
        wake();
    }

    // The outcome of the un-REGISTER of a core stopped by UnInitialize.
    void unregistered(const std::shared_ptr<linphone::Account> &account, linphone::RegistrationState state) {
        for (auto &stopping : m_stopping) {
            if (stopping.unregistering != account)
                continue;
            if (state == linphone::RegistrationState::Cleared) {
                stopping.unregistering.reset();
                post(VaxEvent::OnSuccessToUnRegister);
            } else if (state == linphone::RegistrationState::Failed) {
                stopping.unregistering.reset();
                post(VaxEvent::OnFailToUnRegister);
            }
        }
    }

    // liblinphone refreshes a registration without a state change and reports only the outcome, so the
    // refresh's start is reported together with it, once per refresh.
    void reRegistering() {
        if (m_refreshReported)
            return;
        m_refreshReported = true;
        post(VaxEvent::OnConnectingToReRegister);
        post(VaxEvent::OnTryingToReRegister);
    }

    // Start and stop -------------------------------------------------------------------------------------

    QString dataPath(const QString &name) const { return QDir(m_dataFolder).absoluteFilePath(name); }

    bool start(const QString &listenIP, int listenPort, const QString &displayName, const QString &userName,
               const QString &authLogin, const QString &authPwd, const QString &domainRealm,
               const QString &serverAddr, int serverPort, const QString &proxyAddr, int proxyPort,
               bool useSoundDevice) {
        const QString plugins = emptyPluginFolder();
        if (!QDir().mkpath(m_dataFolder) || plugins.isEmpty()) {
            failed("Initialize", QStringLiteral("无法创建SIP数据目录 %1").arg(m_dataFolder));
            return false;
        }
        m_serverAddr = serverAddr.trimmed();
        m_serverPort = serverPort > 0 ? serverPort : 5060;
        m_domain = domainRealm.trimmed().isEmpty() ? m_serverAddr : domainRealm.trimmed();
        if (m_serverAddr.isEmpty() || userName.trimmed().isEmpty()) {
            failed("Initialize", QStringLiteral("SIP服务器或账号为空"));
            return false;
        }
        if (listenPort > 0)
            finishStopping(); // a stopping core may still hold the port
        installLogForwarder();
        auto factory = linphone::Factory::get();
        const std::string folder = utf8(QDir(m_dataFolder).absolutePath() + '/');
        factory->setMspluginsDir(utf8(plugins));
        factory->setDataDir(folder);
        factory->setConfigDir(folder);
        factory->setDownloadDir(folder);

        // The server's addresses: the only senders the SIP socket hears, and where the interface to listen
        // on is found.
        const QString proxyHost = proxyAddr.trimmed().isEmpty() ? m_serverAddr : proxyAddr.trimmed();
        const int proxyPortUsed =
            proxyAddr.trimmed().isEmpty() ? m_serverPort : (proxyPort > 0 ? proxyPort : 5060);
        m_trustedPeers = resolvedAddresses(proxyHost, proxyPortUsed);
        for (const sockaddr_storage &address : resolvedAddresses(m_serverAddr, m_serverPort))
            if (std::none_of(m_trustedPeers.begin(), m_trustedPeers.end(),
                             [&](const sockaddr_storage &known) {
                                 return std::memcmp(&known, &address, sizeof address) == 0;
                             }))
                m_trustedPeers.push_back(address);
        if (m_trustedPeers.empty())
            qCWarning(lcSip) << "the SIP server" << proxyHost
                             << "has no address; nothing will be heard from it";
        // SIP and RTP listen on the interface that faces the server, not on every interface.
        QString bindAddress = listenIP.trimmed();
        if (bindAddress.isEmpty() && !m_trustedPeers.empty())
            bindAddress = addressTowards(m_trustedPeers.front());

        const QString silence = dataPath("silence.wav");
        const bool haveSilence = writeSilenceWav(silence);
        QString config;
        config += "[sip]\n";
        if (!bindAddress.isEmpty())
            config += "bind_address=" + bindAddress + "\n";
        // A call that says it replaces one of ours rings like any other: the agent answers it or not.
        config += "auto_answer_replacing_calls=0\n";
        config += "keepalive_period=" + QString::number(s_keepAliveMs) + "\n";
        config += "auto_net_state_mon=0\n";
        config += "register_only_when_network_is_up=0\n";
        config += "ping_with_options=0\n";
        config += "store_auth_info=0\n";
        config += "use_ipv6=0\n";
        config += "[rtp]\n";
        if (!bindAddress.isEmpty())
            config += "bind_address=" + bindAddress + "\n";
        config += "[storage]\nuri=null\ncall_logs_db_uri=null\nzrtp_secrets_db_uri=null\n";
        config +=
            "[misc]\nfriends_db_uri=null\ncall_logs_db_uri=null\nuuid=0\nlog_collection_upload_server_url=\n";
        config += "[sound]\n";
        if (haveSilence)
            config += "hold_music=" + silence + "\n";
        config += "[net]\nfirewall_policy=0\n";
        config += "[video]\nautomatically_initiate=0\nautomatically_accept=0\ncapture=0\ndisplay=0\n";
        auto lpConfig = factory->createConfigFromString(utf8(config));
        m_core = factory->createCoreWithConfig(lpConfig, nullptr);
        if (!m_core) {
            failed("Initialize", QStringLiteral("无法创建SIP引擎"));
            return false;
        }
        m_core->addListener(m_self);
        m_core->enableAutoIterate(false);
        m_core->setMediaResourceMode(linphone::MediaResourceMode::SharedMediaResources);
        m_core->setIncTimeout(24 * 3600);
        m_core->setNortpTimeout(24 * 3600);
        m_core->removeSupportedTag("gruu");
        // The phone has no chat, and liblinphone's chat needs the message store, which is off: a MESSAGE
        // from anyone would crash it. Refused with 501 instead.
        m_core->disableChat(linphone::Reason::NotImplemented);
        m_core->setMediaEncryption(linphone::MediaEncryption::None);
        m_core->enableVideoCapture(false);
        m_core->enableVideoDisplay(false);
        // Agents wear headsets: there is no echo to cancel, and the canceller would cost delay and eat into
        // a voice that sounds like what the agent hears.
        m_core->enableEchoCancellation(false);
        // The customer's voice waits in the jitter buffer before the headset plays it: liblinphone's 60 ms
        // is most of the voice's delay. It adapts upwards on a network that needs more.
        m_core->setAudioJittcomp(kJitterMs);
        m_core->enableAudioAdaptiveJittcomp(true);
        m_core->setUseRfc2833ForDtmf(true);
        m_core->setUseInfoForDtmf(false);
        m_core->setUserAgent("quor", "1.0");
        m_core->setAudioPortRange(16000, 32000);
        m_core->setCallLogsDatabasePath(utf8(dataPath("call-history.db")));
        linphone_core_set_ring(m_core->cPtr(), nullptr);
        linphone_core_set_ringback(m_core->cPtr(), nullptr);
        m_useSoundDevice = useSoundDevice;
        m_silenceFile = haveSilence ? silence : QString();
        m_devicesStale = false;
        applyGains();
        for (const auto &payload : m_core->getAudioPayloadTypes()) {
            const QString mime = qs(payload->getMimeType()).toUpper();
            payload->enable(mime == "PCMU" || mime == "PCMA" || mime == "OPUS" || mime == "TELEPHONE-EVENT");
        }

        auto nat = m_core->createNatPolicy();
        nat->enableStun(false);
        nat->enableIce(false);
        nat->enableTurn(false);
        nat->enableUpnp(false);
        m_core->setNatPolicy(nat);

        auto transports = factory->createTransports();
        transports->setUdpPort(listenPort > 0 ? listenPort : -1);
        transports->setTcpPort(0);
        transports->setTlsPort(0);
        transports->setDtlsPort(0);
        if (m_core->setTransports(transports) != 0 || m_core->start() != 0) {
            failed("Initialize", QStringLiteral("SIP端口 %1 无法使用").arg(listenPort));
            stopCore();
            return false;
        }
        // liblinphone starts even when it could not bind its SIP port; it then listens nowhere.
        const auto used = m_core->getTransportsUsed();
        const int boundPort = used ? used->getUdpPort() : 0;
        if (boundPort <= 0 || (listenPort > 0 && boundPort != listenPort)) {
            failed("Initialize", QStringLiteral("SIP端口 %1 无法使用").arg(listenPort));
            stopCore();
            return false;
        }
        m_core->setNetworkReachable(true);
        m_core->enableKeepAlive(false);
        // The sound system's devices are known only once the core has started (and change later).
        chooseSoundDevices();

        auto identity = factory->createAddress(utf8("sip:" + userName.trimmed() + '@' + m_domain));
        auto server = factory->createAddress(
            utf8("sip:" + m_serverAddr + ':' + QString::number(m_serverPort) + ";transport=udp"));
        auto proxy = proxyAddr.trimmed().isEmpty()
                         ? server
                         : factory->createAddress(utf8("sip:" + proxyAddr.trimmed() + ':' +
                                                       QString::number(proxyPort > 0 ? proxyPort : 5060) +
                                                       ";transport=udp;lr"));
        if (!identity || !server || !proxy) {
            failed("Initialize", QStringLiteral("SIP地址无效"));
            stopCore();
            return false;
        }
        identity->setDisplayName(utf8(displayName));
        const QString login = authLogin.isEmpty() ? userName : authLogin;
        m_core->addAuthInfo(
            factory->createAuthInfo(utf8(userName), utf8(login), utf8(authPwd), "", "", utf8(m_domain)));
        auto params = m_core->createAccountParams();
        params->setIdentityAddress(identity);
        params->setServerAddress(server);
        params->setRoutesAddresses({proxy});
        params->enableRegister(false);
        params->enablePublish(false);
        params->setNatPolicy(nat);
        m_account = m_core->createAccount(params);
        if (!m_account || m_core->addAccount(m_account) != 0) {
            failed("Initialize", QStringLiteral("无法创建SIP账号"));
            stopCore();
            return false;
        }
        m_core->setDefaultAccount(m_account);
        m_sipPort = boundPort;
        watchSipSocket();
        if (!m_guardedSocket) {
            failed("Initialize", QStringLiteral("SIP端口 %1 无法过滤来源").arg(boundPort));
            stopCore();
            return false;
        }
        m_boundAddress = bindAddress;
        m_followNetwork = listenIP.trimmed().isEmpty() && !bindAddress.isEmpty();
        watchNetwork();
        m_tick.start(kTickMs);
        wake();
        post(VaxEvent::OnInitialized);
        return true;
    }

    // Sound devices -------------------------------------------------------------------------------------

    static bool usable(const std::shared_ptr<const linphone::AudioDevice> &device,
                       linphone::AudioDevice::Capabilities capability) {
        return device && (int(device->getCapabilities()) & int(capability)) &&
               !qs(device->getDeviceName()).contains(QLatin1String("dummy"), Qt::CaseInsensitive);
    }

    // A microphone the engine can open. getAudioDevices() keeps one device per known type and drops
    // every device of an unknown type, which is what the sound system's devices are: the extended list
    // has them all.
    bool hasCaptureDevice() const {
        using Caps = linphone::AudioDevice::Capabilities;
        if (usable(m_core->getDefaultInputAudioDevice(), Caps::CapabilityRecord))
            return true;
        for (const auto &device : m_core->getExtendedAudioDevices())
            if (usable(device, Caps::CapabilityRecord))
                return true;
        return false;
    }

    // The device named name (as the sound system calls it) that can do capability; none when absent.
    std::shared_ptr<linphone::AudioDevice> namedDevice(const QString &name,
                                                       linphone::AudioDevice::Capabilities capability) const {
        if (name.isEmpty())
            return nullptr;
        for (const auto &device : m_core->getExtendedAudioDevices())
            if (usable(device, capability) &&
                (qs(device->getDeviceName()) == name || qs(device->getId()).endsWith(": " + name)))
                return device;
        return nullptr;
    }

    // Calls use the sound system when it offers a microphone, through its default devices; without one the
    // engine still has to send RTP, so it plays silence from a file and records nothing. Applies to the
    // calls that start next.
    void chooseSoundDevices() {
        if (!m_core)
            return;
        using Caps = linphone::AudioDevice::Capabilities;
        const bool useCard = m_useSoundDevice && hasCaptureDevice();
        m_core->setUseFiles(!useCard);
        if (!useCard) {
            if (!m_silenceFile.isEmpty())
                m_core->setPlayFile(utf8(m_silenceFile));
            linphone_core_set_record_file(m_core->cPtr(), nullptr);
        } else {
            // liblinphone keeps the devices it had, or its first ones once those are gone: a headset
            // plugged in again, or another default chosen, would not be used.
            if (auto output = namedDevice(m_wantedOutput, Caps::CapabilityPlay))
                m_core->setDefaultOutputAudioDevice(output);
            if (auto input = namedDevice(m_wantedInput, Caps::CapabilityRecord))
                m_core->setDefaultInputAudioDevice(input);
        }
        const auto in = m_core->getDefaultInputAudioDevice();
        const auto out = m_core->getDefaultOutputAudioDevice();
        qCInfo(lcSip).noquote() << (useCard ? "call audio through" : "no microphone: call audio from files")
                                << (in ? qs(in->getId()) : QString()) << "/"
                                << (out ? qs(out->getId()) : QString())
                                << "; the sound system's:" << m_wantedInput << "/" << m_wantedOutput;
    }

    // The devices are listed again when a call starts (while it rings, before any of its audio) and after
    // it ended, so that a headset plugged in or pulled out meanwhile is used or dropped: the sound system
    // does not tell liblinphone. Listing takes some 20 ms, so never on the way to the INVITE or the 180,
    // and never while a call carries audio.
    void refreshSoundDevices() {
        if (!m_core || !m_devicesStale || m_pendingDial || !m_staleSince.hasExpired(kDeviceListDelayMs))
            return;
        for (const auto &tracked : m_calls)
            if (tracked->connected && !tracked->ended)
                return;
        m_devicesStale = false;
        m_core->reloadSoundDevices();
        chooseSoundDevices();
        applyGains();
        // A call set up meanwhile took the devices there were then; its audio has not started yet.
        if (m_core->getUseFiles())
            return;
        const auto out = sameDevice(m_core->getDefaultOutputAudioDevice());
        const auto in = sameDevice(m_core->getDefaultInputAudioDevice());
        for (const auto &tracked : m_calls) {
            if (tracked->ended || !tracked->call)
                continue;
            if (out)
                tracked->call->setOutputAudioDevice(out);
            if (in)
                tracked->call->setInputAudioDevice(in);
        }
    }

    // The listed device that is device (the core hands out read-only copies).
    std::shared_ptr<linphone::AudioDevice>
    sameDevice(const std::shared_ptr<const linphone::AudioDevice> &device) const {
        if (!device)
            return nullptr;
        for (const auto &listed : m_core->getExtendedAudioDevices())
            if (listed->getId() == device->getId())
                return listed;
        return nullptr;
    }

    void onAudioDevicesListUpdated(const std::shared_ptr<linphone::Core> &core) override {
        if (core == m_core)
            m_devicesChanged = true; // handled after iterate(), outside the callback
    }

    void markDevicesStale() {
        if (!m_devicesStale)
            m_staleSince.start();
        m_devicesStale = true;
    }

    // The engine's gain for a linear factor of the sound's amplitude: its volume filter reads the value as
    // ten times the decimal logarithm of the factor (measured: "-8 dB" scales the amplitude by 0.16).
    static float gainDb(double linear) {
        return linear <= 0.000001 ? -60.0f : float(10.0 * std::log10(std::min(linear, 1.0)));
    }

    void applyGains() {
        if (!m_core)
            return;
        m_core->setPlaybackGainDb(gainDb(m_playbackGain));
        m_core->setMicGainDb(m_micBoostDb + gainDb(m_captureGain));
    }

    // Ends the calls and stops the core, which unregisters. Reported (UnInitialize), the core then stops in
    // the background: the tick keeps driving it until it is off, so a registrar that never answers cannot
    // freeze the UI. Unreported (a new Initialize, destruction), it stops at once.
    void shutdown(bool report) {
        if (!m_core)
            return;
        for (const auto &tracked : m_calls) {
            tracked->localEnd = true;
            tracked->ended = true; // no call events once the engine is being stopped
            const auto state = tracked->call->getState();
            if (state != linphone::Call::State::End && state != linphone::Call::State::Released &&
                state != linphone::Call::State::Error)
                tracked->call->terminate();
        }
        StoppingCore stopping{m_core, nullptr, QDeadlineTimer(kStopLimitMs), report};
        // Stopping the core unregisters the account itself.
        if (report && m_account && m_account->getParams()->registerEnabled()) {
            stopping.unregistering = m_account;
            post(VaxEvent::OnTryingToUnRegister);
        }
        detachCore();
        if (report) {
            stopping.core->stopAsync();
            m_stopping.push_back(stopping);
            m_tick.start(kTickMs);
        } else {
            release(stopping);
        }
    }

    // Drives the cores that are stopping; releases those that are off (or overdue).
    void driveStoppingCores() {
        for (auto it = m_stopping.begin(); it != m_stopping.end();) {
            it->core->iterate();
            if (it->core->getGlobalState() == linphone::GlobalState::Off || it->deadline.hasExpired()) {
                StoppingCore done = *it;
                it = m_stopping.erase(it);
                release(done);
            } else {
                ++it;
            }
        }
        if (!m_core && m_stopping.empty())
            m_tick.stop();
    }

    void release(StoppingCore &stopping) {
        if (stopping.core->getGlobalState() != linphone::GlobalState::Off)
            stopping.core->stop();
        stopping.core->removeListener(m_self);
        if (stopping.unregistering)
            post(VaxEvent::OnFailToUnRegister);
        if (stopping.report)
            post(VaxEvent::OnUnInitialized);
    }

    // Forgets the current core and everything that belonged to it.
    void detachCore() {
        m_calls.clear();
        m_strayCalls.clear();
        m_pendingDial.reset();
        m_dtmfQueue.clear();
        m_pendingTransfers.clear();
        m_lines = {};
        m_account.reset();
        dropSipNotifier();
        stopWatchingNetwork();
        m_core.reset();
        m_registered = false;
        m_registerRequested = false;
        m_refreshReported = false;
        m_registerRetry.stop();
        m_registerRetryMs = kRegisterRetryFirstMs;
        m_refreshWatch.stop();
        if (m_stopping.empty())
            m_tick.stop();
    }

    // A core that failed to start.
    void stopCore() {
        if (!m_core)
            return;
        StoppingCore stopping{m_core, nullptr, QDeadlineTimer(0), false};
        detachCore();
        release(stopping);
    }

    void finishStopping() {
        auto stopping = std::move(m_stopping);
        m_stopping.clear();
        for (auto &core : stopping)
            release(core);
    }
};

int LinphoneSipEngine::Impl::s_keepAliveMs = kDefaultKeepAliveMs;
int LinphoneSipEngine::Impl::s_refusedRetryMs = kRegisterRefusedRetryMs;

// The plugin's entry: the program owns the engine made here.
extern "C" Q_DECL_EXPORT SipEngine *quor_create_sip_engine(const QString &dataFolder) {
    return new LinphoneSipEngine(dataFolder);
}

LinphoneSipEngine::LinphoneSipEngine(const QString &dataFolder)
    : d(std::make_unique<Impl>(this, dataFolder)) {}

LinphoneSipEngine::~LinphoneSipEngine() = default;

void LinphoneSipEngine::deliver(int dispId, const QVariantList &params) {
    emitEvent(dispId, params);
}

bool LinphoneSipEngine::Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                                   const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                                   const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                                   const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) {
    d->shutdown(false);
    return d->start(ListenIP, ListenPort, DisplayName, UserName, AuthLogin, AuthPwd, DomainRealm, ServerAddr,
                    ServerPort, ProxyAddr, ProxyPort, UseSoundDevice);
}

void LinphoneSipEngine::UnInitialize() {
    d->shutdown(true);
}

bool LinphoneSipEngine::RegisterToProxy(int Expire) {
    d->wake();
    if (!d->m_core || !d->m_account) {
        d->failed("RegisterToProxy", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    auto params = d->m_account->getParams()->clone();
    params->setExpires(Expire > 0 ? Expire : 1800);
    params->enableRegister(true);
    d->m_registerRequested = true;
    d->m_registered = false;
    d->m_askedExpires = Expire > 0 ? Expire : 1800;
    d->m_refreshPeriodMs = 0;
    d->m_lastRegistered.invalidate();
    d->m_registerRetry.stop();
    d->m_registerRetryMs = kRegisterRetryFirstMs;
    d->post(VaxEvent::OnConnectingToRegister);
    if (d->m_account->setParams(params) != 0) {
        d->failed("RegisterToProxy", QStringLiteral("注册参数无效"));
        return false;
    }
    d->m_account->refreshRegister();
    return true;
}

void LinphoneSipEngine::SetRefusedRetryDelay(int Ms) {
    Impl::s_refusedRetryMs = Ms > 0 ? Ms : kRegisterRefusedRetryMs;
}

void LinphoneSipEngine::SetTrustedPeersOnly(bool TrustedOnly) {
    d->setTrustedOnly(TrustedOnly);
}

bool LinphoneSipEngine::EnableKeepAlive(int Seconds) {
    d->wake();
    if (!d->m_core) {
        d->failed("EnableKeepAlive", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    // liblinphone reads the period only when a core is created: a new one applies from the next start.
    if (Seconds > 0)
        Impl::s_keepAliveMs = Seconds * 1000;
    d->m_core->enableKeepAlive(Seconds > 0);
    return true;
}

bool LinphoneSipEngine::IsLineBusy(int LineNo) {
    return d->onLine(LineNo) != nullptr;
}

bool LinphoneSipEngine::DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                                 const QString &DialNo, int, int) {
    d->wake();
    if (!d->m_core) {
        d->failed("DialCall", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    if (LineNo < 0 || LineNo >= kLineCount) {
        d->failed("DialCall", QStringLiteral("线路%1不可用").arg(LineNo));
        return false;
    }
    if (d->m_lines[LineNo]) {
        d->failed("DialCall", QStringLiteral("线路%1正忙").arg(LineNo));
        return false;
    }
    auto address = d->targetAddress(DialNo);
    if (!address) {
        d->failed("DialCall", QStringLiteral("号码无效: %1").arg(ShownText(DialNo)));
        return false;
    }
    auto params = d->m_core->createCallParams(nullptr);
    params->enableVideo(false);
    params->setMediaEncryption(linphone::MediaEncryption::None);
    auto tracked = std::make_shared<TrackedCall>();
    tracked->line = LineNo;
    // Track the call before liblinphone reports its first states, which it does inside the invite.
    d->m_calls.push_back(tracked);
    d->m_lines[LineNo] = tracked;
    d->m_pendingDial = tracked;
    auto call = d->m_core->inviteAddressWithParams(address, params);
    d->m_pendingDial.reset();
    if (!call) {
        std::erase(d->m_calls, tracked);
        d->m_lines[LineNo].reset();
        d->failed("DialCall", QStringLiteral("无法呼叫 %1").arg(ShownText(DialNo)));
        return false;
    }
    tracked->call = call;
    if (auto log = call->getCallLog())
        tracked->callId = qs(log->getCallId());
    d->markDevicesStale();
    d->post(VaxEvent::OnDialCallStarted, {LineNo, CallerName, CallerId, DialNo});
    return true;
}

bool LinphoneSipEngine::AcceptCall(int LineNo, const QString &CallId, int, int) {
    d->wake();
    if (!d->m_core) {
        d->failed("AcceptCall", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    if (LineNo < 0 || LineNo >= kLineCount) {
        d->failed("AcceptCall", QStringLiteral("线路%1不可用").arg(LineNo));
        return false;
    }
    if (d->m_lines[LineNo]) {
        d->failed("AcceptCall", QStringLiteral("线路%1正忙").arg(LineNo));
        return false;
    }
    std::shared_ptr<TrackedCall> tracked;
    for (const auto &candidate : d->m_calls)
        if (candidate->incoming && !candidate->ended && candidate->line < 0 && candidate->callId == CallId)
            tracked = candidate;
    if (!tracked) {
        d->failed("AcceptCall", QStringLiteral("找不到来电 %1").arg(CallId));
        return false;
    }
    auto params = d->m_core->createCallParams(tracked->call);
    if (params) {
        params->enableVideo(false);
        params->setMediaEncryption(linphone::MediaEncryption::None);
    }
    // The line is the call's before the answer: liblinphone reports the connection inside acceptWithParams.
    tracked->line = LineNo;
    d->m_lines[LineNo] = tracked;
    if (!params || tracked->call->acceptWithParams(params) != 0) {
        if (d->m_lines[LineNo] == tracked)
            d->m_lines[LineNo].reset();
        if (!tracked->ended)
            tracked->line = -1;
        d->failed("AcceptCall", QStringLiteral("无法接听来电"));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::RejectCall(const QString &CallId) {
    d->wake();
    if (!d->m_core)
        return false;
    for (const auto &tracked : d->m_calls) {
        if (tracked->incoming && !tracked->ended && tracked->line < 0 && tracked->callId == CallId) {
            tracked->localEnd = true;
            tracked->rejected = true;
            if (tracked->call->decline(linphone::Reason::Busy) != 0) {
                d->failed("RejectCall", QStringLiteral("无法拒接来电"));
                return false;
            }
            return true;
        }
    }
    d->failed("RejectCall", QStringLiteral("找不到来电 %1").arg(CallId));
    return false;
}

bool LinphoneSipEngine::DisconnectCall(int LineNo) {
    d->wake();
    // An idle line is the usual case (the far end hung up first): nothing to do, nothing to report.
    auto tracked = d->onLine(LineNo);
    if (!tracked)
        return false;
    tracked->localEnd = true;
    d->m_lines[LineNo].reset();
    const auto state = tracked->call->getState();
    if (state == linphone::Call::State::End || state == linphone::Call::State::Error ||
        state == linphone::Call::State::Released)
        return true;
    if (tracked->call->terminate() != 0) {
        d->failed("DisconnectCall", QStringLiteral("无法挂断线路%1").arg(LineNo));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::HoldLine(int LineNo) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("HoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    const auto state = tracked->call->getState();
    if (state == linphone::Call::State::Paused || state == linphone::Call::State::Pausing)
        return true;
    if (tracked->call->pause() != 0) {
        d->failed("HoldLine", QStringLiteral("线路%1无法保持").arg(LineNo));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::UnHoldLine(int LineNo) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("UnHoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    if (tracked->call->resume() != 0) {
        d->failed("UnHoldLine", QStringLiteral("线路%1无法恢复通话").arg(LineNo));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::IsLineHold(int LineNo) {
    auto tracked = d->onLine(LineNo);
    if (!tracked)
        return false;
    const auto state = tracked->call->getState();
    return state == linphone::Call::State::Pausing || state == linphone::Call::State::Paused;
}

bool LinphoneSipEngine::TransferCallBlind(int LineNo, const QString &ToUserName) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("TransferCallBlind", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    auto target = d->targetAddress(ToUserName);
    if (!target) {
        d->failed("TransferCallBlind", QStringLiteral("号码无效: %1").arg(ShownText(ToUserName)));
        return false;
    }
    return d->transfer({"TransferCallBlind", tracked, nullptr, target, QDeadlineTimer(kTransferWaitMs)});
}

bool LinphoneSipEngine::TransferCallConsult(int LineNoA, int LineNoB) {
    d->wake();
    auto a = d->onLine(LineNoA);
    auto b = d->onLine(LineNoB);
    if (!a || !b || a == b || !a->connected || !b->connected) {
        d->failed("TransferCallConsult", QStringLiteral("线路%1或线路%2没有通话").arg(LineNoA).arg(LineNoB));
        return false;
    }
    return d->transfer({"TransferCallConsult", a, b, nullptr, QDeadlineTimer(kTransferWaitMs)});
}

bool LinphoneSipEngine::DigitDTMF(int LineNo, const QString &Digit) {
    d->wake();
    if (!isDtmfDigit(Digit)) {
        d->failed("DigitDTMF", QStringLiteral("无效的按键: %1").arg(Digit));
        return false;
    }
    // The dial pad sends its key whether or not a call is up; without one there is nothing to report.
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected)
        return false;
    d->m_dtmfQueue.push_back({tracked, Digit.at(0).toUpper().toLatin1()});
    d->sendQueuedDtmf();
    return true;
}

bool LinphoneSipEngine::ForceDigitDTMF(int LineNo, int TypeId, bool Enable) {
    if (!d->m_core || LineNo < 0 || LineNo > 8 || TypeId < 0 || TypeId > 2) {
        d->failed("ForceDigitDTMF", QStringLiteral("无效的DTMF方式"));
        return false;
    }
    // The mode is the engine's for all lines: 0 RFC 2833, 1 in-band (neither of the others), 2 SIP INFO.
    if (TypeId == 0)
        d->m_core->setUseRfc2833ForDtmf(Enable);
    else if (TypeId == 2)
        d->m_core->setUseInfoForDtmf(Enable);
    else if (Enable) {
        d->m_core->setUseRfc2833ForDtmf(false);
        d->m_core->setUseInfoForDtmf(false);
    }
    return true;
}

bool LinphoneSipEngine::RegisterToProxyREC(bool, int, const QString &, const QString &, const QString &,
                                           const QString &, const QString &, const QString &) {
    d->failed("RegisterToProxyREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::OpenLineREC(int, const QString &, int) {
    d->failed("OpenLineREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::DialCallToREC(int, const QString &) {
    d->failed("DialCallToREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::DialRingEnable(const QString &WaveFile) {
    if (!d->m_core || !QFileInfo(WaveFile).isReadable()) {
        d->failed("DialRingEnable", QStringLiteral("无法访问文件 %1").arg(WaveFile));
        return false;
    }
    d->m_core->setRingback(utf8(QFileInfo(WaveFile).absoluteFilePath()));
    return true;
}

bool LinphoneSipEngine::BusyRingEnable(const QString &WaveFile) {
    if (!d->m_core || !QFileInfo(WaveFile).isReadable()) {
        d->failed("BusyRingEnable", QStringLiteral("无法访问文件 %1").arg(WaveFile));
        return false;
    }
    linphone_core_set_tone(d->m_core->cPtr(), LinphoneToneBusy,
                           QFileInfo(WaveFile).absoluteFilePath().toLocal8Bit().constData());
    return true;
}

bool LinphoneSipEngine::SetVolumeMic(int Volume) {
    if (!d->m_core || Volume < 0 || Volume > 100) {
        d->failed("SetVolumeMic", QStringLiteral("无法设置麦克风音量"));
        return false;
    }
    // The engine's volume steps are half decibels of gain: 20 is a 10 dB boost.
    d->m_micBoostDb = float(Volume) / 2.0f;
    d->applyGains();
    return true;
}

bool LinphoneSipEngine::SetPlaybackGain(double Gain) {
    d->m_playbackGain = std::clamp(Gain, 0.0, 1.0);
    d->applyGains();
    return true;
}

bool LinphoneSipEngine::SetSoundDevices(const QString &Output, const QString &Input) {
    d->m_wantedOutput = Output;
    d->m_wantedInput = Input;
    d->markDevicesStale();
    d->wake();
    return true;
}

bool LinphoneSipEngine::SetCaptureGain(double Gain) {
    d->m_captureGain = std::clamp(Gain, 0.0, 1.0);
    d->applyGains();
    return true;
}

namespace {

QStringList cameras(const std::shared_ptr<linphone::Core> &core) {
    QStringList found;
    if (!core)
        return found;
    for (const auto &id : core->getVideoDevicesList()) {
        const QString name = qs(id);
        if (!name.startsWith(QLatin1String("StaticImage")) && !name.contains(QLatin1String("NoWebcam")))
            found << name;
    }
    return found;
}

} // namespace

int LinphoneSipEngine::GetVideoDevTotal() {
    return int(cameras(d->m_core).size());
}

bool LinphoneSipEngine::OpenVideoDev(int DeviceId, int) {
    const QStringList list = cameras(d->m_core);
    if (DeviceId < 0 || DeviceId >= list.size()) {
        d->failed("OpenVideoDev", QStringLiteral("没有视频设备"));
        return false;
    }
    d->m_core->setVideoDevice(utf8(list.at(DeviceId)));
    d->m_core->enableVideoCapture(true);
    return true;
}

bool LinphoneSipEngine::CloseVideoDev() {
    if (cameras(d->m_core).isEmpty()) {
        d->failed("CloseVideoDev", QStringLiteral("没有视频设备"));
        return false;
    }
    d->m_core->enableVideoCapture(false);
    return true;
}

bool LinphoneSipEngine::ActivateQosRTP(int LineNo, int PriorityQos) {
    if (!d->m_core || LineNo < 0 || LineNo > 8 || PriorityQos < 0 || PriorityQos > 63) {
        d->failed("ActivateQosRTP", QStringLiteral("无效的QoS设置"));
        return false;
    }
    // DSCP is set for the whole engine; every line shares it.
    d->m_core->setAudioDscp(PriorityQos);
    return true;
}

bool LinphoneSipEngine::DeactivateQosRTP(int LineNo) {
    if (!d->m_core || LineNo < 0 || LineNo > 8) {
        d->failed("DeactivateQosRTP", QStringLiteral("无效的QoS设置"));
        return false;
    }
    d->m_core->setAudioDscp(0);
    return true;
}
