// Child processes of the tests: ending with the test binary, stopping, reading their logs.
#include "tests/support/ChildProcess.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>

namespace quortest {

void DieWithParent(QProcess &process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void EndProcess(QProcess &process, int graceMs) {
    if (process.state() == QProcess::NotRunning)
        return;
    if (graceMs > 0)
        process.terminate();
    if (graceMs <= 0 || !process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

QString ReadText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace quortest
