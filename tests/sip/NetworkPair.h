// Two network namespaces of a test's own, the SIP server's and the phone's, joined by one virtual link.
#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quortest {

// The two namespaces and the link between them; the test's thread runs in the phone's namespace while the
// object lives, so everything the engine opens is on the phone's side.
class NetworkPair {
public:
    // The server's side has serverAddress, the phone's phoneAddress (both /24).
    NetworkPair(QString serverAddress, QString phoneAddress)
        : m_server(QString("quor-srv-%1").arg(::getpid())), m_phone(QString("quor-phone-%1").arg(::getpid())),
          m_serverAddress(std::move(serverAddress)), m_phoneAddress(std::move(phoneAddress)) {}

    ~NetworkPair() {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
        run({"netns", "del", m_server});
        run({"netns", "del", m_phone});
    }

    // Empty when the pair stands; else why it could not be made (no root, no ip).
    QString create() {
        if (::geteuid() != 0)
            return "needs root to make network namespaces";
        const QList<QStringList> steps = {
            {"netns", "add", m_server},
            {"netns", "add", m_phone},
            {"-n", m_phone, "link", "add", "phone0", "type", "veth", "peer", "name", "server0", "netns",
             m_server},
            {"-n", m_server, "link", "set", "lo", "up"},
            {"-n", m_server, "addr", "add", m_serverAddress + "/24", "dev", "server0"},
            {"-n", m_server, "link", "set", "server0", "up"},
            {"-n", m_phone, "link", "set", "lo", "up"},
            {"-n", m_phone, "addr", "add", m_phoneAddress + "/24", "dev", "phone0"},
            {"-n", m_phone, "link", "set", "phone0", "up"},
        };
        for (const QStringList &step : steps)
            if (!run(step))
                return "ip " + step.join(' ') + " failed";
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int phone =
            ::open(QFile::encodeName("/run/netns/" + m_phone).constData(), O_RDONLY | O_CLOEXEC);
        const bool entered = m_home >= 0 && phone >= 0 && ::setns(phone, CLONE_NEWNET) == 0;
        if (phone >= 0)
            ::close(phone);
        return entered ? QString() : "cannot enter the phone's namespace";
    }

    // An ip command on the phone's side ("link set phone0 down", ...), or on the server's.
    bool phone(const QStringList &args) { return run(QStringList{"-n", m_phone} + args); }
    bool server(const QStringList &args) { return run(QStringList{"-n", m_server} + args); }
    QString serverNamespace() const { return m_server; }

    // A socket of the server's side (for a host on the server's network), though made from the phone's.
    int serverSocket(int domain, int type, int protocol) {
        const int server =
            ::open(QFile::encodeName("/run/netns/" + m_server).constData(), O_RDONLY | O_CLOEXEC);
        const int phone = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (server >= 0 && phone >= 0 && ::setns(server, CLONE_NEWNET) == 0) {
            fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
            ::setns(phone, CLONE_NEWNET);
        }
        if (server >= 0)
            ::close(server);
        if (phone >= 0)
            ::close(phone);
        return fd;
    }

private:
    static bool run(const QStringList &args) {
        QProcess ip;
        ip.setProcessChannelMode(QProcess::MergedChannels);
        ip.start("ip", args);
        return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
    }

    QString m_server;
    QString m_phone;
    QString m_serverAddress;
    QString m_phoneAddress;
    int m_home = -1;
};

} // namespace quortest
