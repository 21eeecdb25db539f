// SIPp and Kamailio processes of the tests, and the reading of SIPp's message logs.
#include "tests/support/SipPeers.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace quortest {

QList<SipMessage> ParseSippLog(const QString &path) {
    // The log is a sequence of blocks, each starting with a dashed line and "... message received/sent ...".
    QList<SipMessage> messages;
    const QStringList blocks = ("\n" + ReadText(path)).split(QRegularExpression("\n-{20,}[^\n]*\n"));
    for (const QString &block : blocks) {
        const int eol = block.indexOf('\n');
        if (eol <= 0)
            continue;
        const QString head = block.left(eol);
        if (!head.contains("message sent") && !head.contains("message received"))
            continue;
        SipMessage message;
        message.sent = head.contains("message sent");
        message.text = block.mid(eol + 1).trimmed();
        message.startLine = message.text.section('\n', 0, 0).trimmed();
        messages << message;
    }
    return messages;
}

// --- SipPeer -----------------------------------------------------------------------------------------

SipPeer::SipPeer(QString folder, QString label, int port, int stopGraceMs)
    : m_folder(std::move(folder)), m_label(std::move(label)), m_port(port), m_portGiven(port > 0),
      m_process(m_label, stopGraceMs) {}

SipPeer::~SipPeer() = default;

QString SipPeer::logPath(const QString &suffix) const {
    const QString label = m_label.isEmpty() ? "sipp-" + QString::number(m_port) : m_label;
    return m_folder + "/" + label + suffix;
}

namespace {

// Whether process pid itself holds a UDP socket bound to port. The tables under /proc/<pid>/net list every
// socket of the process's network namespace, so a socket found there for the port must also be one of
// the process's open files: another program that took the port first does not count.
bool ProcessOwnsUdpPort(qint64 pid, int port) {
    if (pid <= 0)
        return false;
    const QString hexPort = QString(":%1").arg(port, 4, 16, QChar('0')).toUpper();
    QSet<QString> sockets;
    for (const char *table : {"udp", "udp6"}) {
        const QStringList lines = ReadText(QString("/proc/%1/net/%2").arg(pid).arg(table)).split('\n');
        for (const QString &line : lines) {
            const QStringList fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields[1].endsWith(hexPort))
                sockets << "socket:[" + fields[9] + "]";
        }
    }
    if (sockets.isEmpty())
        return false;
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (sockets.contains(QFile::symLinkTarget(fds.filePath(fd)).section('/', -1)))
            return true;
    return false;
}

} // namespace

bool SipPeer::launch(const QString &program, const QStringList &args, int settleMs, const QString &netns) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!m_portGiven)
            m_port = FreeUdpPort();
        if (m_port <= 0)
            return false;
        QStringList withPort;
        for (const QString &arg : args)
            withPort << QString(arg).replace("{port}", QString::number(m_port));
        // A start again adds to the log: what an earlier run logged is still read (registrations counted
        // per run of the proxy, a failed attempt).
        const ChildProcess::Options options{
            .workDir = m_folder, .logFile = logPath(".log"), .appendLog = true};
        const bool started =
            netns.isEmpty()
                ? m_process.start(program, withPort, options)
                : m_process.start("ip", QStringList{"netns", "exec", netns, program} + withPort, options);
        if (!started)
            return false;
        const bool bound = waitFor([&] { return ProcessOwnsUdpPort(pid(), m_port) || !running(); }, 10000);
        if (running() && bound && (settleMs <= 0 || !waitFor([this] { return !running(); }, settleMs)))
            return true;
        if (!running() && !lostItsPort())
            return mayEndEarly();
        stop(0);
        if (m_portGiven)
            return false;
    }
    return false;
}

bool SipPeer::waitFinished(int timeoutMs) {
    return m_process.waitFinished(timeoutMs);
}

int SipPeer::exitCode() const {
    return m_process.exitCode();
}

void SipPeer::stop(int graceMs) {
    m_process.stop(graceMs);
}

QString SipPeer::output() const {
    return m_process.log();
}

// --- Sipp --------------------------------------------------------------------------------------------

// SIPp has nothing to save on the way out: it is killed at once.
Sipp::Sipp(Options options)
    : SipPeer(options.folder, options.label, options.port, 0), m_options(std::move(options)) {}

bool Sipp::start() {
    // The log names follow the port when no label is given, so they are filled in per attempt.
    QStringList args = {"-sf",
                        m_options.scenario,
                        "-i",
                        m_options.address,
                        "-p",
                        "{port}",
                        "-nostdin",
                        "-trace_msg",
                        "-message_file",
                        m_label.isEmpty() ? m_folder + "/sipp-{port}-messages.log" : logPath("-messages.log"),
                        "-trace_err",
                        "-error_file",
                        m_label.isEmpty() ? m_folder + "/sipp-{port}-errors.log" : logPath("-errors.log")};
    if (m_options.calls > 0)
        args << "-m" << QString::number(m_options.calls);
    if (m_options.timeoutSeconds > 0)
        args << "-timeout" << QString::number(m_options.timeoutSeconds) + "s"
             << "-timeout_error";
    if (m_options.media)
        args << "-mi" << m_options.address << "-mp" << QString::number(FreeUdpPort(4)) << "-rtp_echo";
    for (int i = 0; i + 1 < m_options.keys.size(); i += 2)
        args << "-key" << m_options.keys[i] << m_options.keys[i + 1];
    args += m_options.extraArgs;
    if (!m_options.target.isEmpty())
        args << m_options.target;
    return launch("sipp", args, m_options.settleMs, m_options.netns);
}

// Between choosing a free port and binding it another program may take it; SIPp reports that in its error
// log (and sometimes on its output), and the start is tried again on a new port.
bool Sipp::lostItsPort() const {
    return output().contains("Unable to bind") || ReadText(logPath("-errors.log")).contains("Unable to bind");
}

bool Sipp::passed(int timeoutMs) {
    return waitFinished(timeoutMs) && exitCode() == 0;
}

QString ContactParams(const QString &message) {
    static const QRegularExpression contact(R"(^(?:Contact|m)\s*:[^<\r\n]*<sips?:[^;>]*((?:;[^>]*)?)>)",
                                            QRegularExpression::MultilineOption |
                                                QRegularExpression::CaseInsensitiveOption);
    return contact.match(message).captured(1);
}

QStringList ContactKeys(const QString &message) {
    return {"-key", "contact_params", ContactParams(message)};
}

QStringList Sipp::received(const QString &method) const {
    QStringList found;
    for (const SipMessage &message : messages())
        if (!message.sent && (method.isEmpty() || message.startLine.startsWith(method + " ")))
            found << message.text;
    return found;
}

QStringList Sipp::sent() const {
    QStringList found;
    for (const SipMessage &message : messages())
        if (message.sent)
            found << message.text;
    return found;
}

QString Sipp::sentHeader(const QString &header) const {
    const QRegularExpression line("^" + QRegularExpression::escape(header) + ": *(.*)$",
                                  QRegularExpression::MultilineOption);
    for (const QString &message : sent()) {
        const auto match = line.match(message);
        if (match.hasMatch())
            return match.captured(1).trimmed();
    }
    return {};
}

QString Sipp::diagnostics() const {
    return "SIPp " + QFileInfo(m_options.scenario).fileName() + " on port " + QString::number(m_port) +
           ", exit " + QString::number(exitCode()) + "\n" + output().right(2000) + "\nerrors:\n" +
           ReadText(logPath("-errors.log")).right(2000) + "\nmessages:\n" +
           ReadText(messageLog()).right(6000);
}

// --- Kamailio ----------------------------------------------------------------------------------------

Kamailio::Kamailio(Options options)
    : SipPeer(options.folder, QStringLiteral("kamailio"), options.port, 5000), m_options(std::move(options)) {
}

bool Kamailio::start() {
    QDir().mkpath(m_folder);
    QStringList args = {"-DD", "-E",
                        "-f",  m_options.config,
                        "-P",  m_folder + "/kamailio.pid",
                        "-Y",  m_folder,
                        "-w",  m_folder,
                        "-m",  QString::number(m_options.sharedMemoryMb),
                        "-M",  QString::number(m_options.privateMemoryMb)};
    if (m_options.listenDefine.isEmpty())
        args << "-l"
             << "udp:" + m_options.address + ":{port}";
    else
        args << "-A" << m_options.listenDefine + "=udp:" + m_options.address + ":{port}";
    for (const QString &define : m_options.defines)
        args << "-A" << define;
    // Its workers start after the main process bound the port; a configuration error ends it early.
    const bool started = launch("kamailio", args, 300, m_options.netns);
    // From now on a restart uses the same port.
    m_portGiven = m_port > 0;
    return started;
}

bool Kamailio::lostItsPort() const {
    return output().contains("Address already in use");
}

QString Kamailio::diagnostics() const {
    return "Kamailio on port " + QString::number(m_port) + "\n" + output().right(4000);
}

} // namespace quortest
