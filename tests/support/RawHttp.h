// A raw HTTP client for the listener tests: exact bytes out, exact bytes in, and connections held open.
#pragma once

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quortest {

// One TCP connection to 127.0.0.1:port.
class RawConnection {
public:
    RawConnection() = default;
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    RawConnection(RawConnection &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    ~RawConnection() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool Open(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }

    bool Send(const QByteArray &bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // One answer: everything received until its headers and the body their Content-Length announces are
    // in, the peer closes, or timeoutMs passes (the listener keeps connections alive after an answer).
    QByteArray ReadAnswer(int timeoutMs) {
        QByteArray data;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[16384];
        for (;;) {
            const qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = data.left(end).toLower();
                const qsizetype at = head.indexOf("\ncontent-length:");
                if (at >= 0) {
                    const qsizetype lineEnd = head.indexOf('\r', at + 1);
                    const qsizetype length = head.mid(at + 16, lineEnd - at - 16).trimmed().toLongLong();
                    if (data.size() >= end + 4 + length)
                        return data;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return data;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return data;
            data.append(buffer, n);
        }
    }

    // True when the peer has closed (or reset) the connection within timeoutMs; data sent before is skipped.
    bool IsClosedByPeer(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<qint64>(0, left.count()))) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }

private:
    int m_fd = -1;
};

// Sends request as it is and gives back the listener's first answer (or what came before it closed).
inline QByteArray rawExchange(int port, const QByteArray &request, int timeoutMs = 5000) {
    RawConnection connection;
    if (!connection.Open(port))
        return {};
    connection.Send(request);
    return connection.ReadAnswer(timeoutMs);
}

// Status, headers and body of one raw answer.
struct RawAnswer {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }

    static RawAnswer Parse(const QByteArray &raw) {
        RawAnswer answer;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            return answer;
        const QList<QByteArray> lines = raw.left(end).split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        answer.status = statusLine.value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                answer.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        answer.body = raw.mid(end + 4);
        return answer;
    }
};

} // namespace quortest
