// What every test helper that starts a program needs: the child ends with the test binary, is stopped
// politely and then firmly, its output goes to a log file (or is read line by line), and its text files
// are read back.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace quortest {

// A program started by a test: stopped with the object, and by the kernel (SIGTERM) should the test binary
// die first (a crash, a ctest timeout). It can be started again once it ended.
class ChildProcess {
public:
    struct Options {
        QString workDir = {}; // empty: the test's own
        // Empty: the test binary's environment as it is when the child starts.
        std::optional<QProcessEnvironment> environment = {};
        // Output and errors; only the errors when the output is read or goes to outputFile. Empty: both
        // are dropped.
        QString logFile = {};
        bool appendLog = false;  // add to logFile rather than start it afresh (a program started again)
        bool readOutput = false; // the output is kept for readLine()
        QString outputFile = {}; // the output goes here (e.g. a fifo) instead of the log
        QString inputFile = {};  // the standard input; empty: none
    };

    // stopGraceMs: how long stop() and the destructor wait after SIGTERM before SIGKILL (0: at once).
    explicit ChildProcess(QString name = {}, int stopGraceMs = 5000);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program with args and waits until it runs (five seconds at most).
    bool start(const QString &program, const QStringList &args, const Options &options);
    // The next line of output (with readOutput), without its line end, waited for; null when the child
    // ended or on timeout.
    QString readLine(int timeoutMs);
    // SIGTERM, then SIGKILL after graceMs (at once when graceMs is 0 or less); stop() waits the object's
    // grace.
    void stop();
    void stop(int graceMs);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Runs the event loop until the process ends; false on timeout.
    bool waitFinished(int timeoutMs);
    // The exit status, or -1 while running or after a crash or a signal.
    int exitCode() const;
    qint64 pid() const { return m_process.processId(); }
    const QString &name() const { return m_name; }
    const QString &logFile() const { return m_logFile; }
    // Everything in the log file so far.
    QString log() const;

private:
    QString m_name;
    int m_stopGraceMs;
    QString m_logFile;
    QProcess m_process;
};

// The whole file as UTF-8; empty when it cannot be read.
QString ReadText(const QString &path);

} // namespace quortest
