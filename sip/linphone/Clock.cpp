// The clock and the wake-ups that drive liblinphone on the UI thread: the tick and its pace, the SIP
// socket's notifier, the kernel's filter on that socket and what the screen behind it knows, and the watch
// on the machine's network.
#include "sip/linphone/EnginePrivate.h"

#include "core/OwnDescriptors.h"
#include "sip/ShownText.h"
#include "sip/VaxSIPEvents.h"

#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linphonebackend;

namespace {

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

} // namespace

namespace linphonebackend {

// ortp 5.1's RTP_SESSION_SOCKET_REFRESH_REQUESTED (a private header): set, the session's media thread opens
// its sockets again before the next packet it sends, and clears it.
constexpr uint32_t kSocketRefreshRequested = 1u << 16;

static RtpSession *audioSession(const std::shared_ptr<linphone::Call> &call) {
    RtpTransport *transport = call ? linphone_call_get_meta_rtp_transport(call->cPtr(), 0) : nullptr;
    return transport ? transport->session : nullptr;
}

// Moves a call's RTP and RTCP sockets to address, on the same ports, as liblinphone's own socket refresh
// has ortp do; only the address they are bound to is new.
static void moveMediaSockets(const std::shared_ptr<linphone::Call> &call, const QString &address) {
    RtpSession *session = audioSession(call);
    if (!session)
        return;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(address.toLatin1().constData(), nullptr, &hints, &found) != 0 || !found)
        return;
    if (found->ai_addrlen <= sizeof session->rtp.gs.loc_addr) {
        std::memcpy(&session->rtp.gs.loc_addr, found->ai_addr, found->ai_addrlen);
        session->rtp.gs.loc_addrlen = found->ai_addrlen;
        session->flags |= kSocketRefreshRequested;
    }
    freeaddrinfo(found);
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

} // namespace linphonebackend

// Events raised here reach the handlers from their own zero-timer, not from this slot: Qt does not
// fire a timer again while its slot runs, and a handler waiting in a nested event loop needs the
// tick to keep liblinphone going.
void LinphoneSipEngine::Impl::tick() {
    m_kick.stop();
    driveStoppingCores();
    if (!m_core)
        return;
    // liblinphone's clock and this one count whole milliseconds from different origins: a keep-alive is
    // taken as sent only from a tick clearly past its deadline.
    const bool keepAliveDue = m_keepAliveDue >= 0 && m_clock.elapsed() >= m_keepAliveDue + kClockSkewMs;
    m_core->iterate();
    if (keepAliveDue && m_core)
        followKeepAlive();
    if (m_core)
        watchMedia();
    if (m_core && m_callsToMove)
        moveCalls();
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

// Something happened (a message, an operation): run the fast clock for a while, and liblinphone as
// soon as the event loop is back, so that what the operation asked for goes out now.
void LinphoneSipEngine::Impl::wake() {
    m_lastActivity.start();
    if (m_tick.isActive() && m_tick.interval() != kTickMs)
        m_tick.start(kTickMs);
    if (m_tick.isActive())
        m_kick.start();
}

bool LinphoneSipEngine::Impl::idle() const {
    const bool refreshing = m_refreshDue >= 0 && m_clock.elapsed() >= m_refreshDue;
    return m_sipNotifier && m_calls.empty() && !m_pendingDial && m_dtmfQueue.empty() &&
           m_pendingTransfers.empty() && m_strayCalls.empty() && m_stopping.empty() && !m_devicesStale &&
           !refreshing && m_lastActivity.isValid() && m_lastActivity.hasExpired(kHotMs);
}

// How long an idle engine sleeps: until the next keep-alive or the registration's refresh falls due,
// and never longer than kIdleTickMs.
qint64 LinphoneSipEngine::Impl::idleSleepMs() const {
    const qint64 now = m_clock.elapsed();
    qint64 sleep = kIdleTickMs;
    if (m_keepAliveDue >= 0)
        sleep = std::min(sleep, m_keepAliveDue + kKeepAliveLagMs - now);
    if (m_refreshDue >= 0)
        sleep = std::min(sleep, m_refreshDue - now);
    return std::max<qint64>(sleep, 1);
}

// liblinphone sends a keep-alive from the first iterate that begins at or after it fell due, and counts
// the next period from the moment it sent it. Counted from the end of that iterate, the engine's
// deadline is never earlier than liblinphone's, even when the thread was held up inside it: the idle
// clock never wakes before the keep-alive is due.
void LinphoneSipEngine::Impl::followKeepAlive() {
    m_keepAliveDue = m_clock.elapsed() + m_keepAlivePeriodMs;
}

// liblinphone (re)starts its keep-alive timer when keep-alives are turned on and when it opens its SIP
// socket again; turned on again while on, it keeps the schedule it has.
void LinphoneSipEngine::Impl::keepAliveArmed(bool on) {
    if (!on || m_keepAlivePeriodMs <= 0)
        m_keepAliveDue = -1;
    else
        m_keepAliveDue = m_clock.elapsed() + m_keepAlivePeriodMs;
}

// Sets the clock's rate, and keeps the socket notifier and the filter on the socket liblinphone
// listens on.
void LinphoneSipEngine::Impl::pace() {
    if (m_sipNotifier && !m_sipNotifier->isEnabled())
        m_sipNotifier->setEnabled(true);
    if (streamTransport()) {
        // Over tcp and tls: the connection to the proxy, which liblinphone opens again after losing it.
        if (serverConnection() != (m_sipNotifier ? int(m_sipNotifier->socket()) : -1))
            watchSipSocket();
    } else if (m_sipNotifier && !isUdpSocketOn(int(m_sipNotifier->socket()), m_sipPort))
        watchSipSocket();
    else if (m_sipNotifier && socketIdentity(int(m_sipNotifier->socket())) != m_guardedSocket)
        guardSipSocket(int(m_sipNotifier->socket()));
    const int interval = idle() ? int(idleSleepMs()) : kTickMs;
    if (m_tick.isActive() && m_tick.interval() != interval)
        m_tick.start(interval);
}

// The notifier may be the one whose signal is running: it goes at the next event-loop turn.
void LinphoneSipEngine::Impl::dropSipNotifier() {
    if (!m_sipNotifier)
        return;
    m_sipNotifier->setEnabled(false);
    m_sipNotifier.release()->deleteLater();
}

void LinphoneSipEngine::Impl::watchSipSocket() {
    dropSipNotifier();
    const int fd = streamTransport() ? serverConnection() : findUdpSocket(m_sipPort);
    if (fd < 0) {
        qCInfo(lcSip) << "SIP socket not found; the clock drives the engine";
        return;
    }
    if (!streamTransport()) // the filter reads UDP datagrams; a connection has no sender to check
        guardSipSocket(fd);
    m_sipNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_sipNotifier.get(), &QSocketNotifier::activated, this, [this] {
        wake();
        tick();
        // liblinphone reads what it wants in iterate(); a socket it left readable (a burst of messages)
        // is served again as soon as the event loop is back, a few times, then at the clock's ticks: a
        // datagram liblinphone never reads must not keep the loop spinning.
        if (m_sipNotifier && readable(int(m_sipNotifier->socket()))) {
            m_sipNotifier->setEnabled(false);
            if (++m_drainTicks <= kDrainTicks)
                m_kick.start();
        } else {
            m_drainTicks = 0;
        }
    });
}

// Puts the kernel's filter (see sipSocketFilter) on the SIP socket. Without it the phone would take
// requests from anyone: it is not run without one. The filter is the first line; a source address proves
// nothing, so what passes it then meets the screen (Screen.h) as the engine reads it.
void LinphoneSipEngine::Impl::guardSipSocket(int fd) {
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

void LinphoneSipEngine::Impl::setTrustedOnly(bool trusted) {
    m_trustedOnly = trusted;
    if (m_sipNotifier && !streamTransport())
        guardSipSocket(int(m_sipNotifier->socket()));
}

// A new token for the Contact, as its URI parameters. The former one is still taken until the registrar
// has the new Contact: calls it routes meanwhile go to the old one.
std::string LinphoneSipEngine::Impl::renewToken() {
    if (!m_screen)
        return {};
    m_screen->formerToken = m_screen->token;
    m_screen->token = newContactToken();
    return std::string(kTokenParameter) + '=' + m_screen->token;
}

// Requests of a call's dialog carry no token when the phone was not registered as the call began (its
// Contact then has none): they are known by their Call-ID instead.
void LinphoneSipEngine::Impl::noteDialog(const std::shared_ptr<linphone::Call> &call,
                                         linphone::Call::State state) {
    const auto log = call->getCallLog();
    if (!m_screen || !log)
        return;
    using State = linphone::Call::State;
    if (state == State::End || state == State::Error || state == State::Released)
        m_screen->dialogOver(log->getCallId());
    else
        m_screen->dialogLive(log->getCallId());
}

// The machine's network -------------------------------------------------------------------------------

// Listens to the kernel's messages about links, addresses and routes. They only say when to look
// again: what counts is whether the SIP server can still be reached, and from which address.
void LinphoneSipEngine::Impl::watchNetwork() {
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

void LinphoneSipEngine::Impl::stopWatchingNetwork() {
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

void LinphoneSipEngine::Impl::readNetworkMessages() {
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
void LinphoneSipEngine::Impl::networkChanged() {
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
        m_refreshDue = -1;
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
    if (moved) {
        listenOn(towards);
        for (const auto &tracked : m_calls)
            if (!tracked->ended)
                moveMediaSockets(tracked->call, towards);
        m_callsToMove = !m_calls.empty();
        m_callsMovedAt.start();
    }
    if (again) {
        qCInfo(lcSip) << "the network is back; registering again from" << towards;
        registerNow();
    }
}

// Moves SIP and RTP to the address that now faces the server, on the same ports: the next calls' RTP, and
// the running calls' (see moveCalls). liblinphone opens its SIP socket again when its transports change;
// the new socket gets the notifier and the filter before liblinphone reads from it.
void LinphoneSipEngine::Impl::listenOn(const QString &address) {
    qCInfo(lcSip) << "listening on" << address << "instead of" << m_boundAddress;
    m_boundAddress = address;
    auto config = m_core->getConfig();
    config->setString("sip", "bind_address", utf8(address));
    config->setString("rtp", "bind_address", utf8(address));
    auto transports = m_core->getTransports();
    const int port = m_sipPort;
    transports->setUdpPort(0);
    transports->setTcpPort(0);
    transports->setTlsPort(0);
    m_core->setTransports(transports);
    transports->setUdpPort(port);
    applySecurity(transports); // tcp and tls: a new connection, from the new address
    m_core->setTransports(transports);
    if (m_keepAliveDue >= 0)
        keepAliveArmed(true);
    watchSipSocket();
    wake();
}

// The calls going on when the address changed: their sockets are on the new address already
// (moveMediaSockets); once the registrar has the new Contact, each is offered again (a re-INVITE, its SDP
// with the new address) and the far end sends there. liblinphone repairs on its own only calls it saw
// broken (a lost transaction, the network marked down), and never moves a call's RTP sockets.
void LinphoneSipEngine::Impl::moveCalls() {
    const auto contact = m_account ? m_account->getContactAddress() : nullptr;
    if (!m_account || m_account->getState() != linphone::RegistrationState::Ok || !contact ||
        QString::fromStdString(contact->getDomain()) != m_boundAddress)
        return;
    // The far end is told of the new address once something listens there (a call that sends nothing,
    // held, has its sockets moved only when it sends again: it is not waited for long).
    constexpr int kSocketMoveWaitMs = 1000;
    for (const auto &tracked : m_calls) {
        RtpSession *session = audioSession(tracked->call);
        if (!tracked->ended && session && (session->flags & kSocketRefreshRequested) &&
            !m_callsMovedAt.hasExpired(kSocketMoveWaitMs))
            return;
    }
    m_callsToMove = false;
    using State = linphone::Call::State;
    for (const auto &tracked : m_calls) {
        const auto state = tracked->call->getState();
        if (tracked->ended ||
            (state != State::StreamsRunning && state != State::Paused && state != State::PausedByRemote))
            continue;
        qCInfo(lcSip) << "offering a call's media again from" << m_boundAddress;
        tracked->call->update(m_core->createCallParams(tracked->call));
    }
}
