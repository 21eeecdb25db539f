// The signed server request, the blocking file download and the local port test.
#include "core/UHttpUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <memory>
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

void dropConnection(QAbstractSocket *socket) {
    socket->abort();
    socket->deleteLater();
}

// The bytes of one form post: what a browser's form would send, with the connection asked to stay open.
QByteArray requestBytes(const QUrl &url, const QByteArray &body) {
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const int port = url.port(https ? 443 : 80);
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (port != (https ? 443 : 80))
        host += ':' + QByteArray::number(port);
    QByteArray out;
    out.reserve(256 + target.size() + body.size());
    out += "POST " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(body.size()) +
           "\r\nConnection: keep-alive\r\nAccept-Language: en-US,*\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
    out += body;
    return out;
}

QString originKey(const QUrl &url) {
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return (https ? QLatin1String("https://") : QLatin1String("http://")) + url.host().toLower() + ':' +
           QString::number(url.port(https ? 443 : 80));
}

// Reads one HTTP/1.x answer as it arrives: status, framing (length, chunks or the close) and body, with the
// body held to a size limit.
class AnswerReader {
public:
    explicit AnswerReader(qint64 limit) : m_limit(limit) {}

    void Feed(const QByteArray &data) {
        m_buffer += data;
        Advance();
    }
    // The server closed the connection: only an answer that runs until the close is complete by it.
    void End() {
        if (m_state == State::UntilClose)
            m_state = State::Done;
        else if (m_state != State::Done)
            m_state = State::Bad;
    }
    bool Done() const { return m_state == State::Done; }
    bool Bad() const { return m_state == State::Bad; }
    bool Started() const { return m_started; }
    int Status() const { return m_status; }
    bool KeepAlive() const { return m_keepAlive && m_buffer.isEmpty(); }
    const QByteArray &Body() const { return m_body; }

private:
    enum class State { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Bad };
    static constexpr qsizetype kMaxHead = 64 * 1024;

    void Advance() {
        for (;;) {
            switch (m_state) {
            case State::Head:
                if (!ReadHead())
                    return;
                break;
            case State::Length:
                if (!TakeBody())
                    return;
                m_state = State::Done;
                break;
            case State::UntilClose:
                m_body += m_buffer;
                m_buffer.clear();
                if (m_body.size() > m_limit)
                    m_state = State::Bad;
                return;
            case State::ChunkSize: {
                const qsizetype eol = m_buffer.indexOf("\r\n");
                if (eol < 0) {
                    if (m_buffer.size() > 1024)
                        m_state = State::Bad;
                    return;
                }
                bool ok = false;
                const qint64 size = m_buffer.left(eol).split(';').value(0).trimmed().toLongLong(&ok, 16);
                m_buffer.remove(0, eol + 2);
                if (!ok || size < 0 || m_body.size() + size > m_limit) {
                    m_state = State::Bad;
                    return;
                }
                m_remaining = size;
                m_state = size == 0 ? State::Trailers : State::ChunkData;
                break;
            }
            case State::ChunkData:
                if (!TakeBody())
                    return;
                m_state = State::ChunkEnd;
                break;
            case State::ChunkEnd:
                if (m_buffer.size() < 2)
                    return;
                if (!m_buffer.startsWith("\r\n")) {
                    m_state = State::Bad;
                    return;
                }
                m_buffer.remove(0, 2);
                m_state = State::ChunkSize;
                break;
            case State::Trailers: {
                const qsizetype eol = m_buffer.indexOf("\r\n");
                if (eol < 0) {
                    if (m_buffer.size() > kMaxHead)
                        m_state = State::Bad;
                    return;
                }
                m_buffer.remove(0, eol + 2);
                if (eol == 0)
                    m_state = State::Done;
                break;
            }
            case State::Done:
            case State::Bad:
                return;
            }
        }
    }

    // Moves what has arrived of the m_remaining body bytes; true once they are all in.
    bool TakeBody() {
        const qsizetype n = qMin<qsizetype>(m_remaining, m_buffer.size());
        m_body += m_buffer.left(n);
        m_buffer.remove(0, n);
        m_remaining -= n;
        return m_remaining == 0;
    }

    bool ReadHead() {
        if (!m_buffer.isEmpty())
            m_started = true;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > kMaxHead)
                m_state = State::Bad;
            return false;
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        const QByteArray version = statusLine.value(0);
        bool ok = false;
        m_status = statusLine.value(1).toInt(&ok);
        if (!version.startsWith("HTTP/1.") || !ok) {
            m_state = State::Bad;
            return false;
        }
        QByteArray connection, transferEncoding;
        qint64 length = -1;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (name == "connection")
                connection = value;
            else if (name == "transfer-encoding")
                transferEncoding = value;
            else if (name == "content-length")
                length = value.toLongLong(&ok);
            if (name == "content-length" && !ok) {
                m_state = State::Bad;
                return false;
            }
        }
        // An interim answer (100 Continue and the like) is followed by the real one.
        if (m_status >= 100 && m_status < 200 && m_status != 101)
            return true;
        m_keepAlive =
            version == "HTTP/1.1" ? !connection.contains("close") : connection.contains("keep-alive");
        if (transferEncoding.contains("chunked")) {
            m_state = State::ChunkSize;
        } else if (length >= 0) {
            if (length > m_limit) {
                m_state = State::Bad;
                return false;
            }
            m_remaining = length;
            m_state = State::Length;
        } else if (m_status == 204 || m_status == 304) {
            m_state = State::Done;
        } else {
            m_keepAlive = false;
            m_state = State::UntilClose;
        }
        return true;
    }

    qint64 m_limit;
    State m_state = State::Head;
    QByteArray m_buffer;
    QByteArray m_body;
    qint64 m_remaining = 0;
    int m_status = 0;
    bool m_keepAlive = false;
    bool m_started = false;
};

// The open connections of the application's (UI) thread, idle between requests, per server. A request
// started while another waits in its nested event loop finds the busy one missing here and opens its own.
class ConnectionPool : public QObject {
public:
    using QObject::QObject;

    // Null on any other thread: such a caller gets a connection of its own for each request.
    static ConnectionPool *ForThisThread() {
        static QPointer<ConnectionPool> pool;
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || QThread::currentThread() != app->thread())
            return nullptr;
        if (!pool)
            pool = new ConnectionPool(app);
        return pool;
    }

    // The most recently used idle connection to origin that the server has not closed, or null: the one
    // idle longest is the first that a server's idle time-out closes.
    QAbstractSocket *Take(const QString &origin) {
        while (!m_idle.isEmpty()) {
            const auto it = std::find_if(m_idle.rbegin(), m_idle.rend(),
                                         [&](const Idle &i) { return i.origin == origin; });
            if (it == m_idle.rend())
                return nullptr;
            QAbstractSocket *socket = it->socket;
            m_idle.erase(std::next(it).base());
            QObject::disconnect(socket, nullptr, this, nullptr);
            if (stillOpen(socket))
                return socket;
            dropConnection(socket);
        }
        return nullptr;
    }

    void Give(const QString &origin, QAbstractSocket *socket) {
        // A server that closes an idle connection takes it out of the pool at once.
        QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { Forget(socket); });
        m_idle.append({origin, socket});
        if (m_idle.size() > kMaxIdle) {
            QAbstractSocket *oldest = m_idle.takeFirst().socket;
            QObject::disconnect(oldest, nullptr, this, nullptr);
            dropConnection(oldest);
        }
    }

private:
    struct Idle {
        QString origin;
        QAbstractSocket *socket;
    };
    static constexpr int kMaxIdle = 4;

    void Forget(QAbstractSocket *socket) {
        for (qsizetype i = 0; i < m_idle.size(); ++i) {
            if (m_idle[i].socket == socket) {
                m_idle.removeAt(i);
                QObject::disconnect(socket, nullptr, this, nullptr);
                socket->deleteLater();
                return;
            }
        }
    }

    // Whether the peer has neither closed the connection nor sent anything unasked: a close that arrived
    // while this thread was busy is seen here, before a byte of the next request goes out.
    static bool stillOpen(QAbstractSocket *socket) {
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0)
            return false;
        const qintptr fd = socket->socketDescriptor();
        if (fd < 0)
            return false;
        char c;
        const ssize_t n = ::recv(int(fd), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    QList<Idle> m_idle;
};

bool succeeded(QNetworkReply *reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

// A plain-http connection (https goes through Qt's network access, see Post).
QAbstractSocket *openConnection(const QUrl &url, QObject *parent) {
    auto *socket = new QTcpSocket(parent);
    socket->connectToHost(url.host(), quint16(url.port(80)));
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket;
}

// One request and its answer on one connection, driven by the event loop; done runs once, when it ends.
class Exchange : public QObject {
public:
    enum class Outcome {
        Answered,   // a whole answer came (any status)
        Unanswered, // the connection closed or failed before a byte of the answer came
        Failed,     // part of an answer came, or the server was silent for too long
    };

    Exchange(QAbstractSocket *socket, qint64 limit, QObject *parent)
        : QObject(parent), m_socket(socket), m_reader(limit) {
        m_silence.setSingleShot(true);
        m_whole.setSingleShot(true);
    }

    // Fails after silenceMs without a byte, and at the deadline whatever still trickles in.
    void Start(const QByteArray &request, int silenceMs, const QDeadlineTimer &deadline,
               std::function<void(Outcome)> done) {
        m_done = std::move(done);
        const auto timedOut = [this] {
            m_timedOut = true;
            Finish();
        };
        connect(&m_silence, &QTimer::timeout, this, timedOut);
        connect(&m_whole, &QTimer::timeout, this, timedOut);
        connect(m_socket, &QIODevice::readyRead, this, [this, silenceMs] {
            m_silence.start(silenceMs);
            m_reader.Feed(m_socket->readAll());
            if (m_reader.Done() || m_reader.Bad())
                Finish();
        });
        const auto closed = [this] {
            if (m_finished)
                return;
            m_reader.Feed(m_socket->readAll());
            m_reader.End();
            m_closed = true;
            Finish();
        };
        connect(m_socket, &QIODevice::bytesWritten, this, [this, silenceMs] { m_silence.start(silenceMs); });
        connect(m_socket, &QAbstractSocket::connected, this,
                [this, silenceMs] { m_silence.start(silenceMs); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, closed);
        connect(m_socket, &QAbstractSocket::disconnected, this, closed);
        m_socket->write(request);
        m_silence.start(silenceMs);
        m_whole.start(int(qMax<qint64>(0, deadline.remainingTime())));
    }

    bool Succeeded() const { return m_reader.Status() >= 200 && m_reader.Status() < 300; }
    bool Reusable() const {
        return !m_closed && m_reader.KeepAlive() && m_socket->state() == QAbstractSocket::ConnectedState &&
               m_socket->bytesAvailable() == 0;
    }
    QByteArray Body() const { return m_reader.Body(); }

private:
    void Finish() {
        if (m_finished)
            return;
        m_finished = true;
        m_silence.stop();
        m_whole.stop();
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        Outcome outcome = Outcome::Failed;
        if (m_reader.Done())
            outcome = Outcome::Answered;
        else if (!m_timedOut && !m_reader.Started())
            outcome = Outcome::Unanswered;
        // From the event loop, never from inside the socket's own signal: the owner may close the socket.
        QMetaObject::invokeMethod(
            this, [this, outcome] { m_done(outcome); }, Qt::QueuedConnection);
    }

    QAbstractSocket *m_socket;
    AnswerReader m_reader;
    QTimer m_silence;
    QTimer m_whole;
    std::function<void(Outcome)> m_done;
    bool m_timedOut = false;
    bool m_closed = false;
    bool m_finished = false;
};

// One form post from start to answer, waiting on nothing: the caller's event loop drives it, and done runs
// once from there. Deleting it abandons the request and its connection.
class Post : public QObject {
public:
    using Done = std::function<void(bool ok, const QByteArray &body)>;

    Post(const QUrl &url, const QByteArray &body, int silenceMs, QObject *parent)
        : QObject(parent), m_url(url), m_body(body), m_silenceMs(silenceMs),
          // The same time bounds the whole request, however slowly its answer trickles in.
          m_deadline(silenceMs) {}
    ~Post() override {
        // The exchange lets go of the socket first: closing it must not end the exchange into this post.
        delete m_exchange;
        if (m_socket)
            dropConnection(m_socket);
    }

    void Start(Done done) {
        m_done = std::move(done);
        // The kept connection speaks plain http only; an https server is asked through Qt, one connection
        // per request.
        if (m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
            StartThroughQt();
            return;
        }
        m_request = requestBytes(m_url, m_body);
        m_pool = ConnectionPool::ForThisThread();
        m_origin = originKey(m_url);
        m_socket = m_pool ? m_pool->Take(m_origin) : nullptr;
        m_reused = m_socket != nullptr;
        Attempt();
    }

private:
    void Attempt() {
        if (!m_socket)
            m_socket = openConnection(m_url, m_pool);
        delete m_exchange;
        m_exchange = new Exchange(m_socket, HttpUtil::kMaxAnswerBytes, this);
        m_exchange->Start(m_request, m_silenceMs, m_deadline,
                          [this](Exchange::Outcome outcome) { Ended(outcome); });
    }

    void Ended(Exchange::Outcome outcome) {
        if (outcome == Exchange::Outcome::Answered && m_exchange->Reusable() && m_pool)
            m_pool->Give(m_origin, m_socket);
        else
            dropConnection(m_socket);
        m_socket = nullptr;
        // A kept connection that closed before a byte of the answer came is most likely one the server
        // closed at its idle time-out as the request crossed it: the request goes once more on a fresh
        // connection, as browsers do. On a fresh connection the same failure is the server's answer.
        if (outcome == Exchange::Outcome::Unanswered && m_reused && !m_deadline.hasExpired()) {
            m_reused = false;
            // Not from inside the ended exchange's own signal.
            QTimer::singleShot(0, this, [this] { Attempt(); });
            return;
        }
        const bool ok = outcome == Exchange::Outcome::Answered && m_exchange->Succeeded();
        Finish(ok, ok ? m_exchange->Body() : QByteArray());
    }

    // With a fresh manager per request: no cookies or connections carry over. Qt checks the server's
    // certificate.
    void StartThroughQt() {
        m_manager = new QNetworkAccessManager(this);
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QNetworkRequest request{m_url};
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // A server that accepts the connection and never answers would otherwise hold the caller for good.
        request.setTransferTimeout(m_silenceMs);
        QNetworkReply *reply = m_manager->post(request, m_body);
        limitSize(reply, HttpUtil::kMaxAnswerBytes, &m_tooLarge);
        // The transfer time-out counts from the last byte: a server that trickles would hold the caller on.
        auto *whole = new QTimer(reply);
        whole->setSingleShot(true);
        connect(whole, &QTimer::timeout, reply, &QNetworkReply::abort);
        whole->start(int(qMax<qint64>(0, m_deadline.remainingTime())));
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            const bool ok = succeeded(reply) && !m_tooLarge;
            const QByteArray body = ok ? reply->readAll() : QByteArray();
            reply->deleteLater();
            Finish(ok, body);
        });
    }

    void Finish(bool ok, const QByteArray &body) {
        if (m_done)
            std::exchange(m_done, nullptr)(ok, body);
    }

    QUrl m_url;
    QByteArray m_body;
    int m_silenceMs;
    QDeadlineTimer m_deadline;
    QByteArray m_request;
    ConnectionPool *m_pool = nullptr;
    QString m_origin;
    QAbstractSocket *m_socket = nullptr;
    Exchange *m_exchange = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    bool m_reused = false;
    bool m_tooLarge = false;
    Done m_done;
};

// The post for url, or null when url is not an http(s) address of a host.
Post *makePost(const QString &url, const QByteArray &body, int timeoutMs, int capMs, QObject *parent) {
    const QUrl target(url);
    const QString scheme = target.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || target.host().isEmpty())
        return nullptr;
    return new Post(target, body, timeoutMs > 0 ? qMin(timeoutMs, capMs) : capMs, parent);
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
    std::unique_ptr<Post> post(makePost(url, body, timeoutMs, s_requestTimeoutMs, nullptr));
    if (!post)
        return false;
    bool finished = false;
    bool ok = false;
    QEventLoop loop;
    post->Start([&](bool succeeded, const QByteArray &received) {
        finished = true;
        ok = succeeded;
        if (ok && answer)
            *answer = received;
        loop.quit();
    });
    if (!finished)
        loop.exec();
    return ok;
}

JsonValue HttpUtil::Request(const QString &url, const QString &loginId, const QString &pass,
                            QStringList params, int timeoutMs) {
    const QStringList lines = SignedParams(loginId, pass, std::move(params), TimeValue());
    QByteArray answer;
    if (!PostForm(url, FormBody(lines), &answer, timeoutMs > 0 ? timeoutMs : kInteractiveTimeoutMs))
        return nullptr;
    return JSONUtil::parseLenient(answer);
}

void HttpUtil::RequestLater(const QString &url, const QString &loginId, const QString &pass,
                            QStringList params, QObject *context, std::function<void(JsonValue)> done,
                            int timeoutMs) {
    const QStringList lines = SignedParams(loginId, pass, std::move(params), TimeValue());
    Post *post = makePost(url, FormBody(lines), timeoutMs > 0 ? timeoutMs : kInteractiveTimeoutMs,
                          s_requestTimeoutMs, context);
    if (!post) {
        // Never from inside the caller: done always runs from the event loop.
        QTimer::singleShot(0, context, [done = std::move(done)] { done(nullptr); });
        return;
    }
    post->Start([post, done = std::move(done)](bool ok, const QByteArray &received) {
        post->deleteLater();
        done(ok ? JSONUtil::parseLenient(received) : JsonValue());
    });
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
