// Helpers of the engine tests: free loopback ports, SIPp runs, and an engine that records its events.
#pragma once

#include "sip/LinphoneSipEngine.h"
#include "tests/support/SipPeers.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>

namespace quortest {

// The scenario file of the source tree, or a copy of it in folder with each key replaced by its value.
QString scenario(const QString &name);
QString scenario(const QString &name, const QString &folder, const QHash<QString, QString> &replacements);

// SIPp on 127.0.0.1 with a scenario, as Sipp runs it, with the engine tests' defaults: its port is picked
// (with the one after it free) when the object is made, and it gives up after 40 s.
class ScenarioSipp : public Sipp {
public:
    // target: "127.0.0.1:port" for a scenario that calls out; empty for one that waits. calls: how many
    // calls the scenario serves before SIPp ends. port: where it listens (0: picked here).
    ScenarioSipp(const QString &scenarioFile, const QString &folder, const QStringList &extraArgs = {},
                 const QString &target = {}, int calls = 1, int port = 0);
};

// A UDP socket on 127.0.0.1 that keeps every datagram it receives (RTP of a call, keep-alives).
class UdpSink {
public:
    UdpSink();
    ~UdpSink();
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;
    int port() const { return m_port; }
    // Reads what has arrived; call it from a waitFor predicate.
    void poll();
    const QList<QPair<qint64, QByteArray>> &packets() const { return m_packets; } // (ms since start, data)
    // Sends data back to whoever sent the latest datagram.
    void reply(const QByteArray &data);

private:
    QByteArray m_lastSender; // a sockaddr_storage
    int m_fd = -1;
    int m_port = 0;
    qint64 m_started = 0;
    QList<QPair<qint64, QByteArray>> m_packets;
};

// A registrar's answer to the REGISTER request: status 200 takes it (with its Contact and Expires),
// anything else refuses it ("Service Unavailable").
QByteArray RegisterAnswer(const QString &request, int status = 200);

// An engine under test: a LinphoneSipEngine writing under folder, recording each event it raises.
class RecordingEngine {
public:
    struct Event {
        int id;
        QVariantList params;
    };

    explicit RecordingEngine(const QString &folder);
    ~RecordingEngine();

    LinphoneSipEngine &operator*() { return *m_engine; }
    LinphoneSipEngine *operator->() { return m_engine.get(); }
    int sipPort() const { return m_sipPort; }

    // Initialize on 127.0.0.1 with user 8001 / secret, server 127.0.0.1:serverPort (and the outbound proxy
    // 127.0.0.1:proxyPort when given), no sound card.
    bool start(int serverPort, const QString &user = "8001", const QString &password = "secret",
               int proxyPort = -1);
    // start() with a SIPp registrar of its own (uas_register.xml) as its server (and the outbound proxy
    // 127.0.0.1:proxyPort when given), registered there: a caller straight at the phone then needs
    // contactKeys(), the token of the registered Contact, as the proxy would.
    bool startRegistered(const QString &folder, int proxyPort = -1);
    QStringList contactKeys() const { return ContactKeys(m_registered); }

    const QList<Event> &events() const { return m_events; }
    QList<int> ids() const;
    int count(int id) const;
    // Parameters of the first event id raised at or after position from (see mark()); empty list if none.
    QVariantList params(int id, int from = 0) const;
    // Runs the event loop until event id has been raised at or after position from.
    bool waitFor(int id, int timeoutMs = 10000, int from = 0);
    int mark() const { return int(m_events.size()); }

private:
    // Declared first: it answers the un-REGISTER while the engine goes.
    std::unique_ptr<ScenarioSipp> m_registrar;
    QString m_registered; // the REGISTER it took
    std::unique_ptr<LinphoneSipEngine> m_engine;
    QList<Event> m_events;
    int m_sipPort;
};

} // namespace quortest
