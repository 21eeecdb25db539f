// The engine's watch on what it cannot hear: the SIP server between two registrations (a probe), the far
// end of a call that went silent, and the random spread of the engine's retry times.
#include "sip/linphone/EnginePrivate.h"

#include "sip/VaxSIPEvents.h"

#include <QRandomGenerator>

#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace linphonebackend;

namespace linphonebackend {

// A time spread at random over ±20 %: phones that failed or started together (a floor of agents when
// their server restarts) do not all try again in the same second.
int spreadMs(int ms) {
    const double factor = 0.8 + 0.4 * QRandomGenerator::global()->generateDouble();
    return std::max(1, int(ms * factor));
}

} // namespace linphonebackend

namespace {

bool notFound(int code) {
    return code == 404 || code == 410 || code == 480 || code == 604;
}

} // namespace

int LinphoneSipEngine::Impl::s_probeIntervalMs = kProbeIntervalMs;
int LinphoneSipEngine::Impl::s_mediaSilenceMs = kMediaSilenceMs;

// The probe ---------------------------------------------------------------------------------------------
//
// liblinphone hears of the SIP server only when a registration is refreshed (every 27 minutes for the
// 1800 s the program asks), and its UDP keep-alive is a line break nobody answers. So the engine asks the
// server itself: an OPTIONS to the agent's own address every ~15 s, from a socket of its own. The server
// answers it (or routes it to the phone, which answers through the server); a server that answered before
// and now answers nothing is down, and the registration is reported lost. The first answer after the
// silence, or a "not found" for the agent from a server that routed the probe to the phone before (it
// restarted and lost its bindings), registers again at once. A server that never answers a probe is never
// judged by it.

void LinphoneSipEngine::Impl::startProbing() {
    stopProbing();
    if (streamTransport() || m_trustedPeers.empty())
        return; // over tcp and tls the phone's own connection to the proxy tells when the server is gone
    m_serverAnswers = false;
    m_serverSilent = false;
    m_probeReachedUs = false;
    m_probeTimer.start(spreadMs(s_probeIntervalMs));
}

void LinphoneSipEngine::Impl::stopProbing() {
    m_probeTimer.stop();
    closeProbe();
}

void LinphoneSipEngine::Impl::closeProbe() {
    if (m_probeNotifier) {
        m_probeNotifier->setEnabled(false);
        m_probeNotifier.release()->deleteLater();
    }
    if (m_probeFd >= 0)
        ::close(m_probeFd);
    m_probeFd = -1;
    m_probeSent.invalidate();
}

// The probe timer: a new probe when none is out, else a retransmission of it (RFC 3261's T1 doubling),
// until it is given up.
void LinphoneSipEngine::Impl::probeTimer() {
    if (m_probeSent.isValid()) {
        if (m_probeSent.elapsed() >= kProbeGiveUpMs) {
            closeProbe();
            probeUnanswered();
            m_probeTimer.start(spreadMs(s_probeIntervalMs));
            return;
        }
        ::send(m_probeFd, m_probeRequest.constData(), size_t(m_probeRequest.size()), MSG_DONTWAIT);
        m_probeRetransmitMs = std::min(m_probeRetransmitMs * 2, kProbeRetransmitLastMs);
        m_probeTimer.start(
            int(std::min<qint64>(m_probeRetransmitMs, kProbeGiveUpMs - m_probeSent.elapsed())));
        return;
    }
    if (!m_core || !m_account || !m_registerRequested || m_networkDown) {
        m_probeTimer.start(spreadMs(s_probeIntervalMs));
        return;
    }
    sendProbe();
}

void LinphoneSipEngine::Impl::sendProbe() {
    const sockaddr_storage &server = m_trustedPeers.front();
    const socklen_t length = server.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    m_probeFd = ::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    // Connected, the socket takes datagrams from the server's address and port only.
    if (m_probeFd < 0 || ::connect(m_probeFd, reinterpret_cast<const sockaddr *>(&server), length) != 0 ||
        ::getsockname(m_probeFd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        getnameinfo(reinterpret_cast<const sockaddr *>(&local), localLength, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        // No way to the server: the network's own watch speaks for it.
        closeProbe();
        m_probeTimer.start(spreadMs(s_probeIntervalMs));
        return;
    }
    const auto identity = m_account->getParams()->getIdentityAddress();
    const QString user = identity ? qs(identity->getUsername()) : QString();
    const QString aor = QStringLiteral("sip:%1@%2").arg(user, m_domain);
    const QString via = local.ss_family == AF_INET6 ? QStringLiteral("[%1]:%2").arg(host, port)
                                                    : QStringLiteral("%1:%2").arg(host, port);
    // Unguessable: an answer that carries them was written by whoever got the probe.
    m_probeBranch = "z9hG4bK" + newContactToken();
    m_probeCallId = newContactToken();
    const QString request =
        QStringLiteral("OPTIONS %1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP %2;branch=%3;rport\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: <%1>;tag=%4\r\n"
                       "To: <%1>\r\n"
                       "Call-ID: %5\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "User-Agent: quor\r\n"
                       "Content-Length: 0\r\n\r\n")
            .arg(aor, via, qs(m_probeBranch), qs(newContactToken().substr(0, 10)), qs(m_probeCallId));
    m_probeRequest = request.toUtf8();
    m_probeNotifier = std::make_unique<QSocketNotifier>(m_probeFd, QSocketNotifier::Read);
    QObject::connect(m_probeNotifier.get(), &QSocketNotifier::activated, this, [this] { readProbe(); });
    m_probeSent.start();
    m_probeRetransmitMs = kProbeRetransmitFirstMs;
    ::send(m_probeFd, m_probeRequest.constData(), size_t(m_probeRequest.size()), MSG_DONTWAIT);
    m_probeTimer.start(m_probeRetransmitMs);
}

void LinphoneSipEngine::Impl::readProbe() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_probeFd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ECONNREFUSED) {
            // Nothing listens at the server's port: as good as no answer, and known at once.
            closeProbe();
            probeUnanswered();
            m_probeTimer.start(spreadMs(s_probeIntervalMs));
            return;
        }
        if (n <= 0)
            return;
        const std::string_view answer(buffer, size_t(n));
        int code = 0;
        if (answer.substr(0, 8) != "SIP/2.0 " || answer.size() < 12 ||
            answer.find(m_probeBranch) == std::string_view::npos ||
            answer.find(m_probeCallId) == std::string_view::npos)
            continue;
        code = QByteArray(answer.data() + 8, 3).toInt();
        if (code < 200)
            continue; // a 100 Trying from a stateful proxy: the final answer follows
        closeProbe();
        probeAnswered(code);
        m_probeTimer.start(spreadMs(s_probeIntervalMs));
        return;
    }
}

void LinphoneSipEngine::Impl::probeAnswered(int code) {
    const bool wasSilent = m_serverSilent;
    m_serverAnswers = true;
    m_serverSilent = false;
    if (wasSilent) {
        qCInfo(lcSip) << "the SIP server answers again; registering again";
        m_probeReachedUs = false;
        registerNow();
    } else if (notFound(code) && m_probeReachedUs && m_registered) {
        qCInfo(lcSip) << "the SIP server no longer knows the phone (" << code << "); registering again";
        m_probeReachedUs = false;
        registerNow();
    } else if (code < 300) {
        m_probeReachedUs = true;
    }
}

void LinphoneSipEngine::Impl::probeUnanswered() {
    if (!m_serverAnswers || m_serverSilent)
        return;
    m_serverSilent = true;
    qCInfo(lcSip) << "the SIP server does not answer";
    if (!m_account || !m_registerRequested || !m_registered)
        return;
    m_refreshWatch.stop();
    m_refreshDue = -1;
    reRegistering();
    post(VaxEvent::OnFailToReRegister, {408, QStringLiteral("Request Timeout")});
    m_registered = false;
    m_refreshReported = false;
    scheduleRegisterRetry(408);
}

// The media watch ---------------------------------------------------------------------------------------
//
// liblinphone's own "no RTP" time-out also ends held calls, whose far end may rightly send nothing for
// twenty minutes, so it is off (Start.cpp) and the engine watches instead: a call that is connected and
// neither held nor holding, and whose far end sent no RTP and no RTCP for s_mediaSilenceMs, is ended
// (BYE, for whoever still hears it) and reported as the far end's hang-up, with the reason for the agent.
// Hold and every re-INVITE start the count again.

namespace {

// Everything the far end sent on the call's audio session so far, RTP and RTCP.
quint64 mediaHeard(const std::shared_ptr<linphone::Call> &call) {
    RtpTransport *transport = linphone_call_get_meta_rtp_transport(call->cPtr(), 0);
    if (!transport || !transport->session)
        return 0;
    // Read as liblinphone's own no-RTP check reads it (ortp is not linked here).
    const rtp_stats_t &stats = transport->session->stats;
    return stats.hw_recv + stats.packet_recv + stats.bad + stats.recv_rtcp_packets;
}

constexpr int kMediaCheckMs = 1000;

} // namespace

void LinphoneSipEngine::Impl::watchMedia() {
    if (m_calls.empty() || (m_mediaChecked.isValid() && !m_mediaChecked.hasExpired(kMediaCheckMs)))
        return;
    m_mediaChecked.start();
    const auto calls = m_calls; // terminate() reports the end at once
    for (const auto &tracked : calls) {
        if (!tracked->connected || tracked->ended || tracked->localEnd || tracked->mediaLost)
            continue;
        const quint64 heard = mediaHeard(tracked->call);
        if (tracked->call->getState() != linphone::Call::State::StreamsRunning ||
            heard != tracked->mediaHeard || !tracked->silentSince.isValid()) {
            tracked->mediaHeard = heard;
            tracked->silentSince.start();
            continue;
        }
        if (!tracked->silentSince.hasExpired(s_mediaSilenceMs))
            continue;
        qCInfo(lcSip) << "no media from the far end for" << tracked->silentSince.elapsed()
                      << "ms; the call is over";
        tracked->mediaLost = true;
        wake();
        tracked->call->terminate();
    }
}

void LinphoneSipEngine::SetServerProbeInterval(int Ms) {
    Impl::s_probeIntervalMs = Ms > 0 ? Ms : kProbeIntervalMs;
}

void LinphoneSipEngine::SetMediaSilenceLimit(int Ms) {
    Impl::s_mediaSilenceMs = Ms > 0 ? Ms : kMediaSilenceMs;
}
