// SIP over tcp and tls: the phone's connection to the proxy in place of a listening port, the check of the
// server's certificate and why it failed, and encrypted calls (SRTP with SDES keys, DTLS-SRTP).
#include "sip/linphone/EnginePrivate.h"

#include "core/OwnDescriptors.h"
#include "sip/ShownText.h"
#include "sip/VaxSIPEvents.h"

#include <QFileInfo>

#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/stat.h>

// belle-sip's look at every certificate it checks. Declared here rather than taken from its header, which
// marks it deprecated for being process-wide: one engine runs per process, so that suits.
extern "C" int belle_sip_tls_set_verify_error_cb(void *callback);

using namespace linphonebackend;

namespace {

// bctoolbox's verification flags (bctoolbox/crypto.h).
constexpr uint32_t kExpired = 0x01, kRevoked = 0x02, kNameMismatch = 0x04, kNotTrusted = 0x08,
                   kFuture = 0x0200;
// liblinphone's port value for a transport that connects out but listens nowhere.
constexpr int kDontBind = -2;

// The flags of the chain being checked, and those of the last check that failed, until taken. belle-sip
// shows the chain from its top down to the server's own certificate (depth 0), which ends the check.
std::atomic<uint32_t> s_chainFlags{0};
std::atomic<uint32_t> s_failedFlags{0};

int certificateChecked(unsigned char *, int, int depth, uint32_t *flags) {
    s_chainFlags |= *flags;
    if (depth == 0)
        s_failedFlags = s_chainFlags.exchange(0);
    return 0; // the verdict stays belle-sip's
}

QString certificateProblem(uint32_t flags, const QString &host) {
    if (flags & kNotTrusted)
        return QStringLiteral("不是受信任的机构签发的");
    if (flags & kExpired)
        return QStringLiteral("已过期");
    if (flags & kFuture)
        return QStringLiteral("尚未生效");
    if (flags & kNameMismatch)
        return QStringLiteral("不属于%1").arg(ShownText(host));
    if (flags & kRevoked)
        return QStringLiteral("已被吊销");
    return QStringLiteral("无法验证");
}

ino_t socketIdentity(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

bool sameEndpoint(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a),
                   &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto &x = reinterpret_cast<const sockaddr_in6 &>(a), &y = reinterpret_cast<const sockaddr_in6 &>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// A stream socket connected to one of peers.
bool connectedTo(int fd, const std::vector<sockaddr_storage> &peers) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &length) != 0)
        return false;
    return std::any_of(peers.begin(), peers.end(),
                       [&](const sockaddr_storage &peer) { return sameEndpoint(peer, remote); });
}

} // namespace

bool LinphoneSipEngine::SetSecurity(const QString &Transport, const QString &CaFile,
                                    const QString &MediaEncryption) {
    using Impl = LinphoneSipEngine::Impl;
    const QString transport = Transport.trimmed().toLower(), media = MediaEncryption.trimmed().toLower();
    Impl::SipTransport chosen;
    if (transport == QLatin1String("udp"))
        chosen = Impl::SipTransport::Udp;
    else if (transport == QLatin1String("tcp"))
        chosen = Impl::SipTransport::Tcp;
    else if (transport == QLatin1String("tls"))
        chosen = Impl::SipTransport::Tls;
    else
        return false;
    linphone::MediaEncryption encryption;
    if (media == QLatin1String("none"))
        encryption = linphone::MediaEncryption::None;
    else if (media == QLatin1String("srtp"))
        encryption = linphone::MediaEncryption::SRTP;
    else if (media == QLatin1String("dtls"))
        encryption = linphone::MediaEncryption::DTLS;
    else
        return false;
    // SDES keys travel in the SDP: over anything but tls, anyone on the path could read them.
    if (encryption == linphone::MediaEncryption::SRTP && chosen != Impl::SipTransport::Tls)
        return false;
    d->m_transport = chosen;
    d->m_caFile = CaFile.trimmed();
    d->m_mediaEncryption = encryption;
    return true;
}

bool LinphoneSipEngine::IsLineEncrypted(int LineNo) {
    return d->encrypted(d->onLine(LineNo));
}

QString LinphoneSipEngine::Impl::transportParameter() const {
    switch (m_transport) {
    case SipTransport::Tcp:
        return QStringLiteral("tcp");
    case SipTransport::Tls:
        return QStringLiteral("tls");
    default:
        return QStringLiteral("udp");
    }
}

// Why the engine cannot start as set, or empty. Without a CA file of its own liblinphone would check the
// server against the bundle it ships (years old), so a missing one stops the start.
QString LinphoneSipEngine::Impl::checkSecurity() const {
    if (m_mediaEncryption == linphone::MediaEncryption::SRTP && m_transport != SipTransport::Tls)
        return QStringLiteral("SRTP加密通话需要TLS信令");
    if (m_transport == SipTransport::Tls) {
        const QFileInfo ca(m_caFile);
        if (m_caFile.isEmpty() || !ca.isFile() || !ca.isReadable())
            return QStringLiteral("无法读取SIP服务器的根证书文件 %1").arg(m_caFile);
    }
    return {};
}

// Set before the core is made, so the core never reads another bundle and checks the server from its
// first connection on.
void LinphoneSipEngine::Impl::applySecurityConfig(const std::shared_ptr<linphone::Config> &config) const {
    if (!m_caFile.isEmpty())
        config->setString("sip", "root_ca", utf8(QFileInfo(m_caFile).absoluteFilePath()));
    config->setInt("sip", "verify_server_certs", 1);
    config->setInt("sip", "verify_server_cn", 1);
    // The 128-bit AES suites only: with the 256-bit ones this engine hears nothing from rtpengine 10.5
    // (an SBC that offers them first), so a call would be silent one way.
    config->setString("sip", "srtp_crypto_suites", "AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32");
    // Keep-alives on the connection too: NAT keeps it open, and a dead one is noticed.
    config->setInt("sip", "tcp_tls_keepalive", 1);
    belle_sip_tls_set_verify_error_cb(reinterpret_cast<void *>(&certificateChecked));
}

// Over tcp and tls nothing listens: the phone connects out, and its requests come back on that connection.
void LinphoneSipEngine::Impl::applySecurity(const std::shared_ptr<linphone::Transports> &transports) {
    if (!streamTransport())
        return;
    transports->setUdpPort(0);
    transports->setTcpPort(m_transport == SipTransport::Tcp ? kDontBind : 0);
    transports->setTlsPort(m_transport == SipTransport::Tls ? kDontBind : 0);
    transports->setDtlsPort(0);
}

// The connection to the proxy for the socket notifier: the one it watches while that stays, else the one
// there is now (liblinphone opens another after losing one). -1 while there is none.
int LinphoneSipEngine::Impl::serverConnection() {
    if (m_sipNotifier) {
        const int fd = int(m_sipNotifier->socket());
        if (socketIdentity(fd) == m_streamSocket && connectedTo(fd, m_trustedPeers))
            return fd;
    }
    int found = -1;
    ForEachOwnDescriptor([&](int fd) {
        if (!connectedTo(fd, m_trustedPeers))
            return false;
        found = fd;
        return true;
    });
    m_streamSocket = found >= 0 ? socketIdentity(found) : 0;
    return found;
}

// {0, reason} when the last TLS handshake failed on the server's certificate (taken: the next failure may
// have another cause), else empty. The agent hears of a new such reason once, in a balloon.
QVariantList LinphoneSipEngine::Impl::certificateFailure() {
    const uint32_t flags = s_failedFlags.exchange(0);
    if (!flags || m_transport != SipTransport::Tls) {
        m_certificateProblem.clear();
        return {};
    }
    const QString reason = BadCertificateReason(certificateProblem(flags, m_serverAddr));
    if (reason != m_certificateProblem)
        failed("RegisterToProxy", reason);
    m_certificateProblem = reason;
    qCWarning(lcSip) << "the SIP server's certificate was refused, flags" << Qt::hex << flags;
    return {0, reason};
}

// The failure of a dial that could not be encrypted ({488, phrase}, and the agent told why in a balloon),
// or empty for any other failure. liblinphone ends such a call itself, with no SIP answer to report.
QVariantList LinphoneSipEngine::Impl::unencryptedFailure(const std::shared_ptr<TrackedCall> &tracked) {
    // liblinphone drops an answered call whose answer it cannot use; with the codecs every phone has,
    // that is an answer without the encryption asked for.
    if (m_mediaEncryption == linphone::MediaEncryption::None || !tracked->answered || tracked->connected)
        return {};
    failed("DialCall", QStringLiteral("对方不支持加密通话，电话未接通"));
    return {488, QStringLiteral("Not Acceptable Here")};
}

// liblinphone 5.1 leaves the current parameters of an answered call at "none" even once its SRTP keys are
// in place; what the two sides agreed on then tells, as a call that was to be encrypted and could not
// never connects.
bool LinphoneSipEngine::Impl::encrypted(const std::shared_ptr<TrackedCall> &tracked) const {
    if (!tracked || tracked->ended || !tracked->connected)
        return false;
    const auto current = tracked->call->getCurrentParams();
    if (current && current->getMediaEncryption() != linphone::MediaEncryption::None)
        return true;
    const auto remote = tracked->call->getRemoteParams();
    return m_mediaEncryption != linphone::MediaEncryption::None && remote &&
           remote->getMediaEncryption() == m_mediaEncryption;
}
