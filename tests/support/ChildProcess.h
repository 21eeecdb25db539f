// What every test helper that starts a program needs: the child ends with the test binary, is stopped
// politely and then firmly, and its text files are read back.
#pragma once

#include <QProcess>
#include <QString>

namespace quortest {

// The child gets SIGTERM should the test binary die first (a crash, a ctest timeout).
void DieWithParent(QProcess &process);
// SIGTERM, then SIGKILL after graceMs; at once with SIGKILL when graceMs is 0 or less.
void EndProcess(QProcess &process, int graceMs);
// The whole file as UTF-8; empty when it cannot be read.
QString ReadText(const QString &path);

} // namespace quortest
