// Free ports, SIPp processes and the recording engine of the engine tests.
#include "tests/sip/SipTestHelpers.h"

#include "sip/VaxSIPEvents.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quortest {

// Supplies the far ends that the engine tests talk to and the engine that they watch. scenario()
// finds or fills in a SIPp script, ScenarioSipp runs it, and UdpSink stands in for a server whose
// answers the test writes itself, for instance with RegisterAnswer. RecordingEngine starts an
// engine against either and appends its events to one list, which count, params and waitFor search
// by index. UdpSink reads only when polled, so a test has to call poll() before reply() has anyone
// to answer.
QString scenario(const QString &name) {
    return SourceDir() + "/tests/sip/scenarios/" + name;
}

QString scenario(const QString &name, const QString &folder, const QHash<QString, QString> &replacements) {
    QString text = ReadText(scenario(name));
    // QHash has no fixed order, so a value must not contain another placeholder: whether that one
    // is replaced as well would vary.
    for (auto it = replacements.begin(); it != replacements.end(); ++it)
        text.replace(it.key(), it.value());
    // The copy keeps the scenario's name, so a second call with the same name and folder
    // overwrites the first.
    const QString copy = folder + "/" + name;
    QFile file(copy);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
    return copy;
}

// A port of 0 or less means a free one is picked. The caller's arguments follow the default
// -max_recv_loops.
ScenarioSipp::ScenarioSipp(const QString &scenarioFile, const QString &folder, const QStringList &extraArgs,
                           const QString &target, int calls, int port)
    : Sipp({.scenario = scenarioFile,
            .folder = folder,
            .port = port > 0 ? port : FreeUdpPort(2),
            .target = target,
            .calls = calls,
            .timeoutSeconds = 40,
            .extraArgs = QStringList{"-max_recv_loops", "1000"} + extraArgs}) {}

UdpSink::UdpSink() : m_started(QDateTime::currentMSecsSinceEpoch()) {
    // Non-blocking, so that poll() can read until nothing is left and return instead of waiting.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address asks for port 0, so the kernel picks a free one and getsockname reads back
    // which.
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
        // An empty queue ends the loop here as an error return; an empty datagram gives 0 and is
        // still recorded.
        if (n < 0)
            return;
        // Each datagram overwrites the sender, so after a poll that read several, reply() goes to
        // the source of the last.
        m_lastSender = QByteArray(reinterpret_cast<const char *>(&from), int(fromLen));
        // The time is when poll() read the datagram, in milliseconds since the sink was made, so
        // intervals are only as exact as the polling is frequent.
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
    : m_engine(std::make_unique<LinphoneSipEngine>(folder)), m_sipPort(FreeUdpPort(2)) {
    m_engine->setEventSink([this](int id, const QVariantList &params) { m_events.append({id, params}); });
}

RecordingEngine::~RecordingEngine() {
    // The sink captures this, so it is removed before the engine goes: events raised during its
    // destruction are not recorded.
    m_engine->setEventSink({});
    m_engine.reset();
}

bool RecordingEngine::start(int serverPort, const QString &user, const QString &password, int proxyPort) {
    return m_engine->Initialize("127.0.0.1", m_sipPort, user, user, user, password, "127.0.0.1", "127.0.0.1",
                                serverPort, proxyPort > 0 ? QStringLiteral("127.0.0.1") : QString(),
                                proxyPort, false);
}

// True only if the engine registered and its first REGISTER, kept in m_registered, has Contact
// parameters.
bool RecordingEngine::startRegistered(const QString &folder, int proxyPort) {
    m_registrar = std::make_unique<ScenarioSipp>(scenario("uas_register.xml"), folder);
    if (!m_registrar->start() || !start(m_registrar->port(), "8001", "secret", proxyPort))
        return false;
    // Taken before RegisterToProxy, so a success raised during that call counts and an older one
    // does not.
    const int from = mark();
    if (!m_engine->RegisterToProxy(1800) || !waitFor(VaxEvent::OnSuccessToRegister, 10000, from)) {
        ADD_FAILURE() << "the engine did not register: " << m_registrar->diagnostics().toStdString();
        return false;
    }
    m_registered = m_registrar->received("REGISTER").value(0);
    return !ContactParams(m_registered).isEmpty();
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

// Searches from index from onwards, that index included, and gives the first match. An empty list
// means no such event or one without parameters.
QVariantList RecordingEngine::params(int id, int from) const {
    for (int i = from; i < m_events.size(); ++i)
        if (m_events[i].id == id)
            return m_events[i].params;
    return {};
}

// An event already recorded at or after from ends the wait at once; pass a fresh mark() to wait
// for a new one.
bool RecordingEngine::waitFor(int id, int timeoutMs, int from) {
    auto seen = [this, id, from] {
        for (int i = from; i < m_events.size(); ++i)
            if (m_events[i].id == id)
                return true;
        return false;
    };
    // Qualified because the member of the same name hides the free function.
    return quortest::waitFor(seen, timeoutMs);
}

QByteArray RegisterAnswer(const QString &request, int status) {
    // Any status other than 200, 403 and 500 gets the phrase of 503.
    const char *phrase = status == 200   ? "OK"
                         : status == 403 ? "Forbidden"
                         : status == 500 ? "Server Internal Error"
                                         : "Service Unavailable";
    QString response = QString("SIP/2.0 %1 %2\r\n").arg(status).arg(phrase);
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Expires"}) {
        // Only a 200 repeats Contact and Expires, which grants the binding for the lifetime asked.
        if (status != 200 && (QLatin1String(name) == QLatin1String("Contact") ||
                              QLatin1String(name) == QLatin1String("Expires")))
            continue;
        // Takes the first line that starts with the name, up to its line break; a header the
        // request lacks is left out.
        const auto match =
            QRegularExpression(QString("^") + name + ":[^\r\n]*", QRegularExpression::MultilineOption)
                .match(request);
        // The To header gains the tag that the answering side has to add, so "To: <sip:8001@host>"
        // becomes "To: <sip:8001@host>;tag=reg1".
        if (match.hasMatch())
            response +=
                match.captured(0) + (QLatin1String(name) == QLatin1String("To") ? ";tag=reg1" : "") + "\r\n";
    }
    response += "Content-Length: 0\r\n\r\n";
    return response.toUtf8();
}

} // namespace quortest
