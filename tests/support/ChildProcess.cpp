// Child processes of the tests: starting them with their logs, ending them with the test binary,
// stopping them, reading their files.
#include "tests/support/ChildProcess.h"

#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>

namespace quortest {

// Runs one child program at a time through a single QProcess that is set up afresh by each
// start(). Output is either merged into the log file or kept apart, so that readLine() can take it
// from the pipe or a named file receives it. Reading and waiting stop at a deadline or when the
// child ends, and stop() also runs on destruction.
ChildProcess::ChildProcess(QString name, int stopGraceMs)
    : m_name(std::move(name)), m_stopGraceMs(stopGraceMs) {
    // Nothing outlives a test binary that crashes or is killed by its timeout.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const QString &program, const QStringList &args, const Options &options) {
    m_logFile = options.logFile;
    const QIODevice::OpenMode logMode = options.appendLog ? QIODevice::Append : QIODevice::Truncate;
    const QString logOrNothing = m_logFile.isEmpty() ? QProcess::nullDevice() : m_logFile;
    m_process.setProgram(program);
    m_process.setArguments(args);
    m_process.setWorkingDirectory(options.workDir);
    // Set each time, so that a start without one does not keep the one an earlier start gave.
    m_process.setProcessEnvironment(
        options.environment.value_or(QProcessEnvironment(QProcessEnvironment::InheritFromParent)));
    m_process.setStandardInputFile(options.inputFile);
    if (options.readOutput || !options.outputFile.isEmpty()) {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // An empty outputFile leaves standard output on the pipe, which is where readLine() finds
        // it.
        m_process.setStandardOutputFile(options.outputFile);
        m_process.setStandardErrorFile(logOrNothing, logMode);
    } else {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logOrNothing, logMode);
        m_process.setStandardErrorFile(QString());
    }
    m_process.start();
    return m_process.waitForStarted(5000);
}

QString ChildProcess::readLine(int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // Lines already buffered are handed out even after the child has ended; the state only matters
    // once no whole line is left.
    while (!m_process.canReadLine()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || m_process.state() == QProcess::NotRunning)
            return {};
        m_process.waitForReadyRead(int(left));
    }
    return QString::fromUtf8(m_process.readLine()).trimmed();
}

void ChildProcess::stop() {
    stop(m_stopGraceMs);
}

void ChildProcess::stop(int graceMs) {
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (graceMs > 0)
        m_process.terminate();
    // With the default grace of 5000 this can block for 8 seconds: 5 after SIGTERM, then 3 after
    // SIGKILL. A grace of 0 skips straight to the kill.
    if (graceMs <= 0 || !m_process.waitForFinished(graceMs)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool ChildProcess::waitFinished(int timeoutMs) {
    return waitFor([this] { return !running(); }, timeoutMs);
}

int ChildProcess::exitCode() const {
    // A child that dies of the SIGTERM from stop() without handling it did not exit normally, so
    // it gives -1 too.
    if (running() || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QString ChildProcess::log() const {
    return ReadText(m_logFile);
}

QString ReadText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace quortest
