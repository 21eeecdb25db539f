// Free ports, SIPp processes and the recording engine of the engine tests.
#include "tests/sip/SipTestHelpers.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace siptest {

namespace {

QString readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

int freeUdpPort() {
    return quortest::FreeUdpPort(2);
}

QString sourceDir() {
    const QString fromEnvironment = qEnvironmentVariable("QUOR_SOURCE_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Compiled with a path relative to the build folder, whose tests/ folder holds this binary.
    const QString buildDir = QCoreApplication::applicationDirPath() + "/..";
    return QDir::cleanPath(QDir(buildDir).absoluteFilePath(QStringLiteral(__FILE__) + "/../../.."));
}

QString scenario(const QString &name) {
    return sourceDir() + "/tests/sip/scenarios/" + name;
}

QString scenario(const QString &name, const QString &folder, const QHash<QString, QString> &replacements) {
    QString text = readAll(scenario(name));
    for (auto it = replacements.begin(); it != replacements.end(); ++it)
        text.replace(it.key(), it.value());
    const QString copy = folder + "/" + name;
    QFile file(copy);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
    return copy;
}

Sipp::Sipp(const QString &scenarioFile, const QString &folder, const QStringList &extraArgs,
           const QString &target, int calls)
    : m_scenario(scenarioFile), m_folder(folder), m_extraArgs(extraArgs), m_target(target), m_calls(calls),
      m_port(freeUdpPort()) {
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setWorkingDirectory(folder);
}

Sipp::~Sipp() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool Sipp::start() {
    const QString tag = QString::number(m_port);
    QStringList args = {"-sf",
                        m_scenario,
                        "-i",
                        "127.0.0.1",
                        "-p",
                        tag,
                        "-m",
                        QString::number(m_calls),
                        "-nostdin",
                        "-trace_msg",
                        "-message_file",
                        m_folder + "/sipp-" + tag + "-messages.log",
                        "-trace_err",
                        "-error_file",
                        m_folder + "/sipp-" + tag + "-errors.log",
                        "-timeout",
                        "40s",
                        "-timeout_error",
                        "-max_recv_loops",
                        "1000"};
    args += m_extraArgs;
    if (!m_target.isEmpty())
        args << m_target;
    m_process.start("sipp", args);
    if (!m_process.waitForStarted(5000))
        return false;
    return quortest::waitFor(
               [this] { return quortest::UdpPortTaken(m_port) || m_process.state() == QProcess::NotRunning; },
               5000) &&
           m_process.state() == QProcess::Running;
}

bool Sipp::waitFinished(int timeoutMs) {
    return quortest::waitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

int Sipp::exitCode() const {
    return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
               ? m_process.exitCode()
               : -1;
}

QString Sipp::messages() const {
    return readAll(m_folder + "/sipp-" + QString::number(m_port) + "-messages.log");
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

QStringList Sipp::logged(const QString &direction) const {
    // The log is a sequence of blocks, each starting with a dashed line and "... message received/sent ...".
    QStringList found;
    const QStringList blocks = ("\n" + messages()).split(QRegularExpression("\n-{20,}[^\n]*\n"));
    for (const QString &block : blocks) {
        const int eol = block.indexOf('\n');
        if (eol > 0 && block.left(eol).contains("message " + direction))
            found << block.mid(eol + 1).trimmed();
    }
    return found;
}

QString Sipp::diagnostics() const {
    return "SIPp exit " + QString::number(exitCode()) + "\n" +
           QString::fromUtf8(const_cast<QProcess &>(m_process).readAll()).right(3000) + "\nerrors:\n" +
           readAll(m_folder + "/sipp-" + QString::number(m_port) + "-errors.log").right(3000) +
           "\nmessages:\n" + messages().right(6000);
}

UdpSink::UdpSink() : m_started(QDateTime::currentMSecsSinceEpoch()) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        m_port = ntohs(addr.sin_port);
}

UdpSink::~UdpSink() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void UdpSink::poll() {
    char buffer[4096];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            return;
        m_lastSender = QByteArray(reinterpret_cast<const char *>(&from), int(fromLen));
        m_packets.append({QDateTime::currentMSecsSinceEpoch() - m_started, QByteArray(buffer, int(n))});
    }
}

void UdpSink::reply(const QByteArray &data) {
    if (!m_lastSender.isEmpty())
        ::sendto(m_fd, data.constData(), size_t(data.size()), 0,
                 reinterpret_cast<const sockaddr *>(m_lastSender.constData()),
                 socklen_t(m_lastSender.size()));
}

RecordingEngine::RecordingEngine(const QString &folder)
    : m_engine(std::make_unique<LinphoneSipEngine>(folder)), m_sipPort(freeUdpPort()) {
    m_engine->setEventSink([this](int id, const QVariantList &params) { m_events.append({id, params}); });
}

RecordingEngine::~RecordingEngine() {
    m_engine->setEventSink({});
    m_engine.reset();
}

bool RecordingEngine::start(int serverPort, const QString &user, const QString &password) {
    return m_engine->Initialize("127.0.0.1", m_sipPort, user, user, user, password, "127.0.0.1", "127.0.0.1",
                                serverPort, QString(), -1, false);
}

QList<int> RecordingEngine::ids() const {
    QList<int> list;
    for (const Event &event : m_events)
        list << event.id;
    return list;
}

int RecordingEngine::count(int id) const {
    return int(ids().count(id));
}

QVariantList RecordingEngine::params(int id, int from) const {
    for (int i = from; i < m_events.size(); ++i)
        if (m_events[i].id == id)
            return m_events[i].params;
    return {};
}

bool RecordingEngine::waitFor(int id, int timeoutMs, int from) {
    auto seen = [this, id, from] {
        for (int i = from; i < m_events.size(); ++i)
            if (m_events[i].id == id)
                return true;
        return false;
    };
    return quortest::waitFor(seen, timeoutMs);
}

} // namespace siptest
