// The signed server request, the blocking file download and the local port test.
#include "core/UHttpUtil.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

QString HttpUtil::s_signKey = HttpUtil::DefaultSignKey();
int HttpUtil::s_requestTimeoutMs = HttpUtil::kDefaultRequestTimeoutMs;

namespace {

// Aborts reply as soon as its announced or received size passes limit; tells through *tooLarge.
void limitSize(QNetworkReply *reply, qint64 limit, bool *tooLarge) {
    const auto check = [reply, limit, tooLarge](qint64 size) {
        if (size > limit && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            check(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [check](qint64 received, qint64) { check(received); });
}

bool succeeded(QNetworkReply *reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

} // namespace

void HttpUtil::SetRequestTimeout(int ms) {
    s_requestTimeoutMs = ms;
}

int HttpUtil::RequestTimeout() {
    return s_requestTimeoutMs;
}

void HttpUtil::SetSignKey(const QString &key) {
    s_signKey = key;
}

QString HttpUtil::SignKey() {
    return s_signKey;
}

qint64 HttpUtil::TimeValue() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.toSecsSinceEpoch() + now.offsetFromUtc() - 28800;
}

QString HttpUtil::SignatureText(const QString &key, const QString &loginId, const QString &pass,
                                QStringList &params, qint64 t) {
    std::stable_sort(params.begin(), params.end(), [](const QString &a, const QString &b) {
        return QString::localeAwareCompare(a.toLower(), b.toLower()) < 0;
    });
    QString s = key + "#" + loginId + "#" + pass + "#";
    for (const QString &line : params) {
        const int eq = line.indexOf('=');
        if (eq >= 1)
            s += line.left(eq) + "#";
    }
    s += QString::number(t) + "000" + key;
    return s;
}

QString HttpUtil::Md5Upper(const QString &text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text)
        bytes.append(c.unicode() < 128 ? char(c.unicode()) : '?');
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

QByteArray HttpUtil::FormEncode(const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out.append(char(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 15]);
        }
    }
    return out;
}

QByteArray HttpUtil::FormBody(const QStringList &lines) {
    QByteArray body;
    for (int i = 0; i < lines.size(); ++i) {
        if (i)
            body.append('&');
        const QString &line = lines[i];
        const int eq = line.indexOf('=');
        if (eq < 0) {
            body.append(FormEncode(line));
        } else {
            body.append(FormEncode(line.left(eq)));
            body.append('=');
            body.append(FormEncode(line.mid(eq + 1)));
        }
    }
    return body;
}

QStringList HttpUtil::SignedParams(const QString &loginId, const QString &pass, QStringList params,
                                   qint64 t) {
    const QString sign = Md5Upper(SignatureText(s_signKey, loginId, pass, params, t));
    params << "sign=" + sign << "loginId=" + loginId << "password=" + pass
           << "t=" + QString::number(t) + "000";
    return params;
}

bool HttpUtil::PostForm(const QString &url, const QByteArray &body, QByteArray *answer, int timeoutMs) {
    // A fresh manager per request: no cookies or connections carry over.
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that accepts the connection and never answers would otherwise hold the caller for good.
    request.setTransferTimeout(timeoutMs > 0 ? qMin(timeoutMs, s_requestTimeoutMs) : s_requestTimeoutMs);
    QNetworkReply *reply = manager.post(request, body);
    bool tooLarge = false;
    limitSize(reply, kMaxAnswerBytes, &tooLarge);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = succeeded(reply) && !tooLarge;
    if (ok && answer)
        *answer = reply->readAll();
    reply->deleteLater();
    return ok;
}

JsonValue HttpUtil::Request(const QString &url, const QString &loginId, const QString &pass,
                            QStringList params, int timeoutMs) {
    const QStringList lines = SignedParams(loginId, pass, std::move(params), TimeValue());
    QByteArray answer;
    if (!PostForm(url, FormBody(lines), &answer, timeoutMs))
        return nullptr;
    return JSONUtil::parseLenient(answer);
}

bool HttpUtil::downloadFile(const QString &url, const QString &savePath) {
    // The download runs on a thread of its own with its own event loop; this thread just waits for it.
    bool ok = false;
    std::thread worker([&] {
        QNetworkAccessManager manager;
        manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QNetworkRequest request{QUrl(url)};
        QNetworkReply *reply = manager.get(request);
        bool tooLarge = false;
        limitSize(reply, kMaxDownloadBytes, &tooLarge);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
        deadline.start(kDownloadTimeoutMs);
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A file: address has no status.
        if (reply->error() == QNetworkReply::NoError && !tooLarge &&
            (status == 0 || (status >= 200 && status < 300))) {
            QFile f(savePath);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                const QByteArray data = reply->readAll();
                ok = f.write(data) == data.size() && f.flush();
                f.close();
                // A full disk leaves no half picture behind.
                if (!ok)
                    f.remove();
            }
        }
        delete reply;
    });
    worker.join();
    return ok;
}

bool HttpUtil::IsPortUsed(int aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // Bound as the listener binds: connections of an earlier run that wait out TIME_WAIT leave the port free
    // for it, and a listening socket still holds it.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(quint16(aPort));
    const bool used =
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return used;
}
