// The encrypted side of the SIP tests: a private CA and server certificates (deploy/tls-certs), the demo's
// Kamailio (deploy/kamailio.cfg) also listening on TLS, and rtpengine turning the agents' SRTP into the
// outside world's RTP, as a centre's SBC does.
#pragma once

#include "tests/support/SipPeers.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quortest {

// A certificate authority of its own under folder; the server certificates it issues lie beside it.
class TestCa {
public:
    explicit TestCa(const QString &folder);
    bool ok() const { return m_ok; }
    // The CA certificate: what the phone's sipTlsCaFile names.
    QString caFile() const { return m_folder + "/ca.pem"; }
    // A certificate for host, valid from..until (YYYYMMDDHHMMSSZ; empty: from now, for two years), as
    // <folder>/<name>.pem and .key; the path without the suffix, empty on failure.
    QString issue(const QString &name, const QString &host, const QString &from = {},
                  const QString &until = {}) const;

private:
    QString m_folder;
    bool m_ok = false;
};

// The tls module's settings for a server certificate (the path issue() gave): its file, made in folder.
QString TlsConfig(const QString &folder, const QString &certificate);

// Kamailio with deploy/kamailio.cfg: UDP (for the outside world) and TLS on the same port number. The
// demo's accounts: 8001/8001pass, 8002/8002pass, 8003/8003pass; other numbers go to outsideWorld.
// With an rtpengine control port, media goes through it, agentMedia towards the agents.
Kamailio::Options TlsProxyOptions(const QString &folder, const QString &tlsConfig, int outsideWorldPort,
                                  int rtpengineControlPort = 0, const QString &agentMedia = {});

// rtpengine in the foreground, forwarding in user space, on 127.0.0.1 only; port() is its control (ng)
// port, which Kamailio's rtpengine module talks to.
class Rtpengine : public SipPeer {
public:
    explicit Rtpengine(const QString &folder);
    bool start();
    QString diagnostics() const;
    // The media ports it takes from.
    int firstMediaPort() const { return m_firstMediaPort; }
    int lastMediaPort() const { return m_firstMediaPort + kMediaPorts - 1; }

protected:
    bool lostItsPort() const override;
    bool mayEndEarly() const override { return false; }

private:
    static constexpr int kMediaPorts = 40;
    int m_firstMediaPort = 0;
};

// What crosses the loopback interface, as a wire tap between the phone and its peers sees it: every IPv4
// TCP and UDP packet's ports and payload, read on a thread of its own. Needs CAP_NET_RAW (root).
class LoopbackCapture {
public:
    struct Packet {
        bool tcp = false;
        int sourcePort = 0;
        int destinationPort = 0;
        QByteArray payload;
    };
    LoopbackCapture() = default;
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture &) = delete;
    LoopbackCapture &operator=(const LoopbackCapture &) = delete;
    // False without the right to capture.
    bool start();
    void stop();
    std::vector<Packet> packets() const;

private:
    void run();
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<Packet> m_packets;
};

} // namespace quortest
