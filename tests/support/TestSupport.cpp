/*
 * Process-wide state runs through these helpers: the current directory, the Qt event queue and the
 * set of UDP ports already handed out. Waiting is polling, with events processed between checks so
 * that timers and sockets of the tested code keep working. Port probing binds throwaway loopback
 * sockets, and the child run starts this same binary with a filter naming the current test.
 */
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quortest {

TempWorkDir::TempWorkDir() {
    QTemporaryDir dir(QDir::tempPath() + "/quortest-XXXXXX");
    // The QTemporaryDir ends with this constructor and would take the folder with it; the
    // destructor removes the folder instead.
    dir.setAutoRemove(false);
    m_path = dir.path();
    m_previous = QDir::currentPath();
    QDir::setCurrent(m_path);
}

TempWorkDir::~TempWorkDir() {
    QDir::setCurrent(m_previous);
    QDir(m_path).removeRecursively();
}

void TempWorkDir::writeFile(const QString &relPath, const QByteArray &content) const {
    const QString full = m_path + "/" + relPath;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

bool waitFor(const std::function<bool()> &pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The last look after expiry counts a condition that came true during the final sleep.
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

bool UdpPortTaken(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only EADDRINUSE counts as taken; a bind that fails for another reason reports false.
    const bool taken =
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

int FreeUdpPort(int span) {
    static QSet<int> given;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0, so the system picks one and getsockname reads it back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        // With span 4, port 64996 passes (65000) and 64997 is drawn again (65001).
        if (!bound || port < 33000 || port + span > 65000)
            continue;
        bool free = true;
        // The first port is probed again too, which works only because the socket above is already
        // closed.
        for (int p = port; p < port + span && free; ++p)
            free = !given.contains(p) && !UdpPortTaken(p);
        if (!free)
            continue;
        for (int p = port; p < port + span; ++p)
            given.insert(p);
        return port;
    }
    return 0;
}

QString SourceDir() {
    return qEnvironmentVariable("QUOR_SOURCE_DIR");
}

QString BuildDir() {
    return qEnvironmentVariable("QUOR_BUILD_DIR");
}

// The child runs the same test body, so the test must tell from environment that it is the child,
// or it would start another.
void RunCurrentTestInChild(const QProcessEnvironment &environment, int timeoutMs) {
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(program.waitForFinished(timeoutMs)) << "the test's own process did not end";
    const QByteArray output = program.readAll();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(program.exitCode(), 0) << output.constData();
    // A filter that matches nothing, or a skipped test, also exits with 0, so the passed line is
    // required as well.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.constData();
}

} // namespace quortest
