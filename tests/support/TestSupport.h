// Helpers shared by the test binaries: private working folders and waiting on the event loop.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <functional>

namespace quortest {

// Creates a fresh folder and makes it the working directory for the object's lifetime, so that
// "./quor.ini", "./db/data.db" and the other relative paths of the program land there.
class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir &) = delete;
    TempWorkDir &operator=(const TempWorkDir &) = delete;
    QString path() const { return m_path; }
    // Writes a file relative to the folder.
    void writeFile(const QString &relPath, const QByteArray &content) const;

private:
    QString m_path;
    QString m_previous;
};

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000);

// Runs the event loop for ms milliseconds.
void spin(int ms);

// True while something is bound to 127.0.0.1:port (UDP).
bool UdpPortTaken(int port);

// A loopback UDP port whose span ports from it are all free, above the range liblinphone takes its media
// ports from, and none of which this process was given before (so two peers picked before either binds
// never share one); 0 when none was found.
int FreeUdpPort(int span = 1);

// The source tree: QUOR_SOURCE_DIR, which the test main always sets.
QString SourceDir();
// The build tree (the program, its sounds): QUOR_BUILD_DIR, which the test main always sets.
QString BuildDir();

// Runs the current test again, alone, in a fresh process of this test binary with environment (for a test
// that needs what a process decides once: the sound server Qt found, the display's window manager). Fails
// the current test with the child's output unless the child passed within timeoutMs.
void RunCurrentTestInChild(const QProcessEnvironment &environment, int timeoutMs = 120000);

} // namespace quortest
