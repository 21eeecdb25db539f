// tel:, sip: and callto: links handed from a second start of the program to the running one.
#include "core/LinkHandOff.h"

#include "core/FCtrl.h"
#include "core/UPhoneUtil.h"
#include "softphone/FMain.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int kHandOverMs = 3000;
// A link's text is short; a peer sending more is not a later start of this program.
constexpr qint64 kMaxLinkBytes = 256;

QString g_pending;

bool signedIn() {
    return MainForm && MainForm->UserAgent() &&
           (MainForm->isVisible() || (CtrlForm && CtrlForm->IsTrayIconVisible()));
}

void dialNow(const QString &number) {
    // From the event loop: a link that arrives while a handler waits on the server does not dial inside it.
    QTimer::singleShot(0, qApp, [number] {
        if (MainForm)
            MainForm->DialLink(number);
    });
}

// Looks for the sign-in while a number waits: only then, a few times a second.
QTimer *signInWatch() {
    static QPointer<QTimer> timer;
    if (!timer) {
        timer = new QTimer(qApp);
        timer->setInterval(300);
        QObject::connect(timer, &QTimer::timeout, qApp, [] {
            if (g_pending.isEmpty() || !signedIn())
                return;
            const QString number = g_pending;
            g_pending.clear();
            timer->stop();
            dialNow(number);
        });
    }
    return timer;
}

} // namespace

namespace LinkHandOff {

QString NumberOfLink(const QString &argument) {
    static const QStringList schemes = {"tel:", "sip:", "callto:"};
    QString rest;
    for (const QString &scheme : schemes)
        if (argument.startsWith(scheme, Qt::CaseInsensitive))
            rest = argument.mid(scheme.size());
    if (rest.isEmpty())
        return {};
    rest = QUrl::fromPercentEncoding(rest.toUtf8());
    if (rest.startsWith("//"))
        rest = rest.mid(2);
    // sip:number@host;params, callto://number, tel:number;phone-context=...: the user part only.
    rest = rest.section('@', 0, 0).section(';', 0, 0).section('?', 0, 0);
    if (rest.endsWith('/'))
        rest.chop(1);
    return DiallableNumber(rest.replace('.', '-').replace('(', '-').replace(')', '-'));
}

bool FindLink(const QStringList &arguments, QString *number) {
    for (const QString &argument : arguments) {
        if (argument.startsWith("tel:", Qt::CaseInsensitive) ||
            argument.startsWith("sip:", Qt::CaseInsensitive) ||
            argument.startsWith("callto:", Qt::CaseInsensitive)) {
            *number = NumberOfLink(argument);
            return true;
        }
    }
    return false;
}

bool HandOver(const QString &socketPath, const QString &number) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kHandOverMs))
        return false;
    socket.write(number.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(kHandOverMs))
        return false;
    // The running copy closes the connection once it has the number.
    socket.waitForDisconnected(kHandOverMs);
    return true;
}

bool Listen(const QString &socketPath) {
    // A socket left by a copy that was killed is in the way (the lock already said no copy runs).
    QLocalServer::removeServer(socketPath);
    auto *server = new QLocalServer(qApp);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath))
        return false;
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket *peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                if (peer->bytesAvailable() > kMaxLinkBytes) {
                    peer->abort();
                    return;
                }
                if (!peer->canReadLine())
                    return;
                const QString number = DiallableNumber(QString::fromUtf8(peer->readLine()).trimmed());
                peer->disconnectFromServer();
                if (!number.isEmpty())
                    Dial(number);
            });
        }
    });
    return true;
}

void Dial(const QString &number) {
    if (signedIn()) {
        dialNow(number);
        return;
    }
    // One number waits: the latest link is the one the agent clicked last.
    g_pending = number;
    signInWatch()->start();
}

QString Pending() {
    return g_pending;
}

} // namespace LinkHandOff
