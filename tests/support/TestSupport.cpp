#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

namespace quortest {

TempWorkDir::TempWorkDir() {
    QTemporaryDir dir(QDir::tempPath() + "/quortest-XXXXXX");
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

} // namespace quortest
