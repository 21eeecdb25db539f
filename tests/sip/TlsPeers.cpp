// Certificates, Kamailio over TLS and rtpengine for the encrypted-call tests.
#include "tests/sip/TlsPeers.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quortest {

namespace {

// True only when the tool ran to a normal end with exit code 0. A tool that cannot be started or
// is still running after 60 s also gives false, as waitForFinished then fails.
bool runCerts(const QStringList &args) {
    QProcess tool;
    tool.start(SourceDir() + "/deploy/tls-certs", args);
    return tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

} // namespace

TestCa::TestCa(const QString &folder) : m_folder(folder) {
    m_ok = QDir().mkpath(folder) && runCerts({"ca", folder});
}

// The validity dates go to the tool as a pair and from decides: with from empty, until is ignored.
QString TestCa::issue(const QString &name, const QString &host, const QString &from,
                      const QString &until) const {
    const QString out = m_folder + "/" + name;
    QStringList args{"server", m_folder, out, host};
    if (!from.isEmpty())
        args << from << until;
    return runCerts(args) ? out : QString();
}

QString TlsConfig(const QString &folder, const QString &certificate) {
    const QString path = folder + "/tls.cfg";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // The single arg() fills both %1 places, so certificate has to be the path without suffix; the
    // key and the certificate must lie side by side.
    file.write(
        QString("[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
                "private_key = %1.key\ncertificate = %1.pem\n"
                "[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n")
            .arg(certificate)
            .toUtf8());
    return path;
}

Kamailio::Options TlsProxyOptions(const QString &folder, const QString &tlsConfig, int outsideWorldPort,
                                  int rtpengineControlPort, const QString &agentMedia) {
    // {port} stays as literal text here, as the port is not among the arguments. The escaped
    // quotes belong to the values.
    QStringList defines{"WITH_TLS", "TLS_LISTEN=tls:127.0.0.1:{port}", "TLS_CONFIG=\"" + tlsConfig + "\"",
                        QString("OUTSIDE_WORLD=\"sip:127.0.0.1:%1\"").arg(outsideWorldPort)};
    // agentMedia counts only together with a control port; with 0 neither define is added.
    if (rtpengineControlPort > 0) {
        defines << "WITH_RTPENGINE"
                << QString("RTPENGINE_SOCK=\"udp:127.0.0.1:%1\"").arg(rtpengineControlPort);
        if (!agentMedia.isEmpty())
            defines << "AGENT_MEDIA=\"" + agentMedia + "\"";
    }
    return {.config = SourceDir() + "/deploy/kamailio.cfg",
            .folder = folder,
            .listenDefine = "SIP_LISTEN",
            .defines = defines};
}

Rtpengine::Rtpengine(const QString &folder) : SipPeer(folder, QStringLiteral("rtpengine"), 0, 3000) {}

bool Rtpengine::start() {
    QDir().mkpath(m_folder);
    // An odd start moves up by one, and --port-max is one below lastMediaPort() so that the range
    // still ends inside the block asked for: from 30001, the range is 30002 to 30040.
    m_firstMediaPort = FreeUdpPort(kMediaPorts);
    if (m_firstMediaPort % 2)
        ++m_firstMediaPort; // RTP on even ports
    return launch("rtpengine",
                  {"--config-file=none", "--foreground", "--log-stderr", "--table=-1",
                   "--interface=127.0.0.1", "--listen-ng=127.0.0.1:{port}",
                   QString("--port-min=%1").arg(m_firstMediaPort),
                   QString("--port-max=%1").arg(lastMediaPort() - 1), "--log-level=6",
                   "--pidfile=" + m_folder + "/rtpengine.pid"},
                  300);
}

// Judged from the text of rtpengine's output, so it depends on the wording of those messages.
bool Rtpengine::lostItsPort() const {
    return output().contains("Address already in use") || output().contains("Failed to open");
}

QString Rtpengine::diagnostics() const {
    return "rtpengine on control port " + QString::number(m_port) + "\n" + output().right(4000);
}

LoopbackCapture::~LoopbackCapture() {
    stop();
}

bool LoopbackCapture::start() {
    // SOCK_DGRAM on a packet socket strips the link-layer header, so each read begins at the IP
    // header, as run() expects.
    m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_fd < 0)
        return false;
    sockaddr_ll on{};
    on.sll_family = AF_PACKET;
    on.sll_protocol = htons(ETH_P_IP);
    on.sll_ifindex = int(if_nametoindex("lo"));
    // Reads give up after 100 ms, so that run() sees m_stop even when no traffic comes.
    timeval wait{0, 100000};
    if (on.sll_ifindex == 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&on), sizeof on) != 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the socket closes, since run() still reads from m_fd until then. A
// repeated call, such as the destructor's after an explicit stop, finds nothing left to do.
void LoopbackCapture::stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Returns a copy made under the lock, so it can be called while the capture is running.
std::vector<LoopbackCapture::Packet> LoopbackCapture::packets() const {
    std::lock_guard lock(m_lock);
    return m_packets;
}

void LoopbackCapture::run() {
    // Larger than the 65535 bytes an IPv4 packet can have, so none is cut short.
    std::vector<uint8_t> buffer(70000);
    while (!m_stop) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        // A timeout gives -1, which the length check below also catches, and the loop then looks
        // at m_stop again.
        const ssize_t n =
            ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        // Loopback shows each packet twice, leaving and arriving: the arriving one is kept.
        if (n < 20 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        const uint8_t *ip = buffer.data();
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        const size_t ipHeader = size_t(ip[0] & 0x0F) * 4;
        const size_t total = std::min<size_t>(size_t(n), (size_t(ip[2]) << 8) | ip[3]);
        if ((ip[0] >> 4) != 4 || total < ipHeader + 8)
            continue;
        const uint8_t *l4 = ip + ipHeader;
        Packet packet;
        packet.sourcePort = (l4[0] << 8) | l4[1];
        packet.destinationPort = (l4[2] << 8) | l4[3];
        size_t header = 0;
        if (ip[9] == IPPROTO_UDP) {
            header = 8;
        } else if (ip[9] == IPPROTO_TCP && total >= ipHeader + 20) {
            packet.tcp = true;
            // The TCP header length is in the upper four bits of byte 12, again in words: 0x80
            // gives 32 bytes, options included.
            header = size_t(l4[12] >> 4) * 4;
        } else {
            continue;
        }
        // Without this check a header length beyond the packet's end would make the unsigned
        // subtraction below wrap. Equality passes: a bare TCP acknowledgement is kept with an
        // empty payload.
        if (ipHeader + header > total)
            continue;
        packet.payload =
            QByteArray(reinterpret_cast<const char *>(l4 + header), int(total - ipHeader - header));
        std::lock_guard lock(m_lock);
        m_packets.push_back(std::move(packet));
    }
}

} // namespace quortest
