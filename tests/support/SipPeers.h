// The SIP peers of the tests: SIPp scenarios and a Kamailio registrar/proxy, each a child process on a
// loopback UDP port, with their logs kept in the test's folder.
#pragma once

#include "tests/support/ChildProcess.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quortest {

// One SIP message of a SIPp message log.
struct SipMessage {
    bool sent = false;
    QString startLine; // "INVITE sip:...", "SIP/2.0 200 OK"
    QString text;
};

// The messages of a SIPp message log (-trace_msg), in order.
QList<SipMessage> ParseSippLog(const QString &path);

// The URI parameters of the first Contact of a SIP message (";tok=...;transport=udp"): what a proxy that
// routes to that Contact puts after the address in the Request-URI. The scenarios that call the phone
// straight, not through a proxy, take them as the key "contact_params" (see ContactKeys).
QString ContactParams(const QString &message);
QStringList ContactKeys(const QString &message);

// A server or client process bound to a loopback UDP port; stopped with the object, and by the kernel
// should the test binary die first.
class SipPeer {
public:
    virtual ~SipPeer();
    SipPeer(const SipPeer &) = delete;
    SipPeer &operator=(const SipPeer &) = delete;

    int port() const { return m_port; }
    bool running() const { return m_process.running(); }
    qint64 pid() const { return m_process.pid(); }
    // Runs the event loop until the process ends; false on timeout.
    bool waitFinished(int timeoutMs = 20000);
    // The exit status, or -1 while running or after a crash or a signal.
    int exitCode() const;
    // SIGTERM, then SIGKILL after graceMs (at once when graceMs is 0).
    void stop(int graceMs = 5000);
    // Everything the process wrote to its standard output and error.
    QString output() const;
    QString outputFile() const { return m_process.logFile(); }

protected:
    SipPeer(QString folder, QString label, int port, int stopGraceMs);
    // Starts program with args (in which "{port}" stands for the port), inside netns when one is named,
    // and waits until the port is bound
    // and the process kept running for settleMs. A port picked here that someone else took first makes
    // the process end at once: another is tried. A process that ended for another reason counts as
    // started when mayEndEarly() (a scenario that was quickly done).
    bool launch(const QString &program, const QStringList &args, int settleMs, const QString &netns = {});
    // Whether the ended process says it could not bind its port.
    virtual bool lostItsPort() const = 0;
    virtual bool mayEndEarly() const = 0;
    QString logPath(const QString &suffix) const;

    QString m_folder;
    QString m_label;
    int m_port;
    bool m_portGiven;
    ChildProcess m_process;
};

// SIPp on 127.0.0.1 with a scenario; its message log tells what it saw and sent.
class Sipp : public SipPeer {
public:
    struct Options {
        QString scenario = {}; // the scenario file
        QString folder = {}; // working folder; logs are <label>-messages.log, <label>-errors.log, <label>.log
        QString label = {};  // default "sipp-<port>"
        int port = 0;        // 0: a free port picked at start
        QString target = {}; // "127.0.0.1:port" for a scenario that sends first; empty for one that waits
        int calls = 1;       // -m: calls served before SIPp ends; 0 for no limit
        QStringList keys = {};   // name, value, name, value ...: -key name value
        int timeoutSeconds = 40; // -timeout with -timeout_error; 0 for none
        bool media = false;      // RTP echo on 127.0.0.1 (-mi, -mp, -rtp_echo)
        int settleMs = 0;        // after binding, how long it must keep running to count as started
        QStringList extraArgs = {};
        QString address = QStringLiteral("127.0.0.1"); // where it listens (and its RTP echo with media)
        QString netns = {}; // a network namespace (by name) to run in instead of the test's own
    };

    explicit Sipp(Options options);
    // Starts SIPp and waits until it listens (or, for a scenario done at once, until it ended).
    bool start();
    // True when SIPp ended on its own within timeoutMs with every call of its scenario passed.
    bool passed(int timeoutMs = 10000);

    QString messageLog() const { return logPath("-messages.log"); }
    QList<SipMessage> messages() const { return ParseSippLog(messageLog()); }
    // Texts of the messages received (whose start line begins with method + " " when given) and sent.
    QStringList received(const QString &method = {}) const;
    QStringList sent() const;
    // The value of header in the first message SIPp sent with it (e.g. the Call-ID of its INVITE).
    QString sentHeader(const QString &header) const;
    QString diagnostics() const;

protected:
    bool lostItsPort() const override;
    bool mayEndEarly() const override { return true; }

private:
    Options m_options;
};

// Kamailio in the foreground with a configuration file, listening on one loopback UDP port.
class Kamailio : public SipPeer {
public:
    struct Options {
        QString config = {}; // absolute path (Kamailio changes directory to "/")
        QString folder = {}; // runtime files and the log kamailio.log
        int port = 0;        // 0: a free port picked at start
        // When set, the port is passed as this define ("-A NAME=udp:127.0.0.1:port"), else with "-l".
        QString listenDefine = {};
        QStringList defines = {}; // more "-A" values, e.g. "OUTSIDE_WORLD=\"sip:127.0.0.1:5070\""
        int sharedMemoryMb = 32;
        int privateMemoryMb = 4;
        QString address = QStringLiteral("127.0.0.1"); // where it listens
        QString netns = {}; // a network namespace (by name) to run in instead of the test's own
    };

    explicit Kamailio(Options options);
    // Starts Kamailio (again on the same port once it ran) and waits until its workers listen.
    bool start();
    QString diagnostics() const;

protected:
    bool lostItsPort() const override;
    bool mayEndEarly() const override { return false; }

private:
    Options m_options;
};

} // namespace quortest
