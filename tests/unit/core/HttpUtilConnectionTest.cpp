// The connection to the centre's server: one kept alive across requests, a fresh one when the server has
// closed it, and never a request sent twice when the server may have received it.
#include "core/UHttpUtil.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A raw HTTP/1.1 server on its own thread that records every request with the connection it came on, and
// answers as the test's behaviour says.
class RawServer {
public:
    enum class Behaviour {
        Answer,         // answers and keeps the connection
        AnswerAndClose, // answers, then closes the connection without saying so in the answer
        ReadAndDrop,    // reads the whole request and closes without a byte of answer
        Silent,         // reads the request and never answers
        Trickle,        // sends the head, then the body a byte at a time, kTrickleMs apart
    };
    static constexpr int kTrickleMs = 100;
    struct Request {
        int connection = 0;
        QByteArray head; // request line and headers
        QByteArray body;
        QByteArray header(const QByteArray &name) const {
            for (const QByteArray &line : head.split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                    return line.mid(colon + 1).trimmed();
            }
            return {};
        }
    };

    explicit RawServer(Behaviour behaviour) : m_behaviour(behaviour) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 16);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawServer() {
        m_stop = true;
        m_thread.join();
        for (const auto &[fd, pending] : m_open)
            ::close(fd);
        ::close(m_listen);
    }

    QString Url(const QString &path = "/project/client/api/x.json") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    void SetBehaviour(Behaviour b) { m_behaviour = b; }
    // Answers that path only after delayMs.
    void SetSlowPath(const QByteArray &path, int delayMs) {
        std::lock_guard lock(m_mutex);
        m_slowPath = path;
        m_slowDelayMs = delayMs;
    }
    // Sends these bytes as the next answer instead of the normal one, closing afterwards when asked.
    void SetRawAnswer(const QByteArray &raw, bool close) {
        std::lock_guard lock(m_mutex);
        m_raw = raw;
        m_rawClose = close;
    }
    void SetExtraHeaders(const QByteArray &headers) {
        std::lock_guard lock(m_mutex);
        m_extraHeaders = headers;
    }
    // A request that arrives on a connection which has already served one, or on connection number
    // `only` when given, finds it closed: the server's idle time-out closed it as the request crossed it.
    // The server never reads that request.
    void CloseKeptConnectionsAsRequestsArrive(int only = 0) {
        std::lock_guard lock(m_mutex);
        m_closeKept = true;
        m_closeOnly = only;
    }
    int Connections() const { return m_connections; }
    std::vector<Request> Requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void Serve() {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const auto &[fd, pending] : m_open)
                fds.push_back({fd, POLLIN, 0});
            SendDue();
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) {
                    m_open[fd] = {};
                    m_connectionOf[fd] = ++m_connections;
                    m_served[fd] = 0;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents)
                    Read(fds[i].fd);
            }
        }
    }

    void Read(int fd) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            Close(fd);
            return;
        }
        QByteArray &pending = m_open[fd];
        pending.append(buffer, n);
        for (;;) {
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Request request;
            request.connection = m_connectionOf[fd];
            {
                std::lock_guard lock(m_mutex);
                if (m_closeKept && m_served[fd] > 0 &&
                    (m_closeOnly == 0 || m_closeOnly == request.connection)) {
                    Close(fd);
                    return;
                }
            }
            ++m_served[fd];
            request.head = pending.left(end);
            const qsizetype length = request.header("Content-Length").toLongLong();
            if (pending.size() < end + 4 + length)
                return;
            request.body = pending.mid(end + 4, length);
            pending.remove(0, end + 4 + length);
            Respond(fd, request);
            if (!m_open.count(fd))
                return;
        }
    }

    void Respond(int fd, const Request &request) {
        QByteArray path;
        QByteArray extra;
        int delay = 0;
        QByteArray raw;
        bool rawClose = false;
        {
            std::lock_guard lock(m_mutex);
            raw = std::exchange(m_raw, {});
            rawClose = m_rawClose;
            m_requests.push_back(request);
            path = m_slowPath;
            delay = m_slowDelayMs;
            extra = m_extraHeaders;
        }
        const QByteArray requestPath = request.head.split(' ').value(1);
        const QByteArray body = "{\"code\":0,\"path\":\"" + requestPath + "\"}";
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
                                  "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        switch (m_behaviour.load()) {
        case Behaviour::Silent:
            return;
        case Behaviour::Trickle: {
            const QByteArray head = answer.left(answer.indexOf("\r\n\r\n") + 4);
            ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
            const auto now = std::chrono::steady_clock::now();
            for (qsizetype i = head.size(); i < answer.size(); ++i)
                m_due.push_back({now + std::chrono::milliseconds(kTrickleMs * (i - head.size() + 1)), fd,
                                 m_connectionOf[fd], answer.mid(i, 1)});
            return;
        }
        case Behaviour::ReadAndDrop:
            Close(fd);
            return;
        case Behaviour::Answer:
        case Behaviour::AnswerAndClose:
            break;
        }
        if (!raw.isEmpty()) {
            ::send(fd, raw.constData(), size_t(raw.size()), MSG_NOSIGNAL);
            if (rawClose)
                Close(fd);
            return;
        }
        const bool close = m_behaviour == Behaviour::AnswerAndClose;
        if (!path.isEmpty() && requestPath == path) {
            m_due.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), fd,
                             m_connectionOf[fd], answer});
            return;
        }
        ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        if (close)
            Close(fd);
    }

    void SendDue() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_due.begin(); it != m_due.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            // The descriptor may have been closed and given to a later connection meanwhile.
            const auto open = m_connectionOf.find(it->fd);
            if (open != m_connectionOf.end() && open->second == it->connection)
                ::send(it->fd, it->answer.constData(), size_t(it->answer.size()), MSG_NOSIGNAL);
            it = m_due.erase(it);
        }
    }

    void Close(int fd) {
        ::close(fd);
        m_open.erase(fd);
        m_connectionOf.erase(fd);
        m_served.erase(fd);
    }

    struct Due {
        std::chrono::steady_clock::time_point at;
        int fd;
        int connection;
        QByteArray answer;
    };

    std::atomic<Behaviour> m_behaviour;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::map<int, QByteArray> m_open; // server thread only
    std::map<int, int> m_connectionOf;
    std::map<int, int> m_served; // requests answered or begun per descriptor
    std::vector<Due> m_due;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    QByteArray m_slowPath;
    int m_slowDelayMs = 0;
    QByteArray m_extraHeaders;
    QByteArray m_raw;
    bool m_rawClose = false;
    bool m_closeKept = false;
    int m_closeOnly = 0;
    std::thread m_thread;
};

using Behaviour = RawServer::Behaviour;

// Lets the UI thread handle its events for ms, as it does between two requests of the agent's.
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool post(const QString &url, const QByteArray &body, QByteArray *answer = nullptr, int timeoutMs = 0) {
    return HttpUtil::PostForm(url, body, answer, timeoutMs);
}

} // namespace

TEST(HttpUtilConnection, RequestsShareOneConnectionAndReachTheServerUnchanged) {
    RawServer server(Behaviour::Answer);
    HttpUtil::SetSignKey("K");
    for (int i = 0; i < 5; ++i) {
        const JsonValue answer = HttpUtil::Request(server.Url("/project/client/api/change_status.json"),
                                                   "agent", "pw", {"status=" + QString::number(i)});
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(JSONUtil::getInt(answer, "code"), 0);
        idle(20);
    }
    HttpUtil::SetSignKey(HttpUtil::DefaultSignKey());
    EXPECT_EQ(server.Connections(), 1);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const RawServer::Request &r = requests[size_t(i)];
        EXPECT_TRUE(r.head.startsWith("POST /project/client/api/change_status.json HTTP/1.1\r\n"))
            << r.head.constData();
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.header("Content-Length").toInt(), r.body.size());
        // The body is the signed form, unchanged by the connection it travels on.
        const QByteArray expectedPrefix = "status=" + QByteArray::number(i) + "&sign=";
        EXPECT_TRUE(r.body.startsWith(expectedPrefix)) << r.body.constData();
        EXPECT_TRUE(r.body.contains("&loginId=agent&password=pw&t=")) << r.body.constData();
    }
}

TEST(HttpUtilConnection, CookiesAreNotCarriedToTheNextRequest) {
    RawServer server(Behaviour::Answer);
    server.SetExtraHeaders("Set-Cookie: session=abc; Path=/\r\n");
    ASSERT_TRUE(post(server.Url(), "a=1"));
    ASSERT_TRUE(post(server.Url(), "a=2"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].header("Cookie").isEmpty()) << requests[1].head.constData();
}

TEST(HttpUtilConnection, ServerClosingTheKeptConnectionCostsOnlyAFreshOne) {
    // The server closes after each answer (an idle time-out or a restart between two of the agent's
    // actions); how long the client goes without handling its events in between decides whether it has
    // noticed the close before the next request starts.
    for (const int idleMs : {0, 50}) {
        RawServer server(Behaviour::AnswerAndClose);
        for (int i = 0; i < 4; ++i) {
            QByteArray answer;
            EXPECT_TRUE(post(server.Url(), "n=" + QByteArray::number(i), &answer)) << idleMs << " " << i;
            EXPECT_TRUE(answer.contains("\"code\":0")) << answer.constData();
            if (idleMs)
                idle(idleMs);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the close arrives unseen
        }
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 4u) << "a request was sent twice, idle " << idleMs;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(requests[size_t(i)].body, "n=" + QByteArray::number(i));
        EXPECT_EQ(server.Connections(), 4);
    }
}

TEST(HttpUtilConnection, AKeptConnectionClosedAtTheServersIdleTimeOutCostsNoRequest) {
    // The server closes a kept connection at its idle time-out just as the next request goes out on it: the
    // request is sent again on a fresh connection and the agent's action goes through.
    RawServer server(Behaviour::Answer);
    ASSERT_TRUE(post(server.Url(), "warm=1"));
    server.CloseKeptConnectionsAsRequestsArrive();
    for (int i = 0; i < 3; ++i) {
        QByteArray answer;
        EXPECT_TRUE(post(server.Url(), "n=" + QByteArray::number(i), &answer)) << i;
        EXPECT_TRUE(answer.contains("\"code\":0")) << answer.constData();
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[size_t(i + 1)].body, "n=" + QByteArray::number(i));
        EXPECT_EQ(requests[size_t(i + 1)].connection, i + 2) << "each on a fresh connection";
    }
}

TEST(HttpUtilConnection, TheNextRequestTakesTheMostRecentlyUsedConnection) {
    // Two idle connections: the one idle longest is the first a server's idle time-out closes, so the
    // next request goes on the other and needs no third connection.
    RawServer server(Behaviour::Answer);
    ASSERT_TRUE(post(server.Url("/fast"), "warm=1")); // connection 1
    server.SetSlowPath("/slow", 1000);
    // A request made while the slow one waits opens connection 2, which is idle from then on; connection
    // 1 is idle only once the slow answer is in.
    QTimer::singleShot(0, [&] { EXPECT_TRUE(post(server.Url("/fast"), "inner=1")); });
    ASSERT_TRUE(post(server.Url("/slow"), "outer=1"));
    ASSERT_EQ(server.Connections(), 2);
    server.CloseKeptConnectionsAsRequestsArrive(2);
    EXPECT_TRUE(post(server.Url("/fast"), "next=1"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back().body, "next=1");
    EXPECT_EQ(requests.back().connection, 1);
    EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpUtilConnection, ARequestTheServerDroppedUnansweredIsSentAgainOnlyFromAKeptConnection) {
    // On a fresh connection a close without an answer is the server's doing: the report is not sent
    // again. On a kept connection it looks just like the idle time-out's close, so it goes once more, on a
    // fresh connection, as a browser would send it, and no more than that.
    for (const bool kept : {false, true}) {
        RawServer server(kept ? Behaviour::Answer : Behaviour::ReadAndDrop);
        if (kept) {
            ASSERT_TRUE(post(server.Url(), "warm=1"));
            server.SetBehaviour(Behaviour::ReadAndDrop);
        }
        QByteArray answer = "untouched";
        EXPECT_FALSE(post(server.Url("/project/client/api/change_status.json"), "status=busy", &answer));
        EXPECT_EQ(answer, "untouched");
        idle(300); // room for a further resend to show
        std::vector<int> connections;
        for (const auto &r : server.Requests())
            if (r.body == "status=busy")
                connections.push_back(r.connection);
        const std::vector<int> expected = kept ? std::vector<int>{1, 2} : std::vector<int>{1};
        EXPECT_EQ(connections, expected) << (kept ? "kept connection" : "fresh connection");

        // The next request is not held up by the broken connection.
        server.SetBehaviour(Behaviour::Answer);
        EXPECT_TRUE(post(server.Url(), "after=1"));
    }
}

TEST(HttpUtilConnection, AnAnswerThatTricklesInFailsAtTheTimeOutCountedFromTheStart) {
    // A byte every kTrickleMs keeps the connection from ever being silent for the time-out; the whole
    // answer would take seconds, the request is given up after the time-out. Also on a kept connection,
    // and it is not sent again.
    for (const bool kept : {false, true}) {
        RawServer server(kept ? Behaviour::Answer : Behaviour::Trickle);
        if (kept) {
            ASSERT_TRUE(post(server.Url(), "warm=1"));
            server.SetBehaviour(Behaviour::Trickle);
        }
        QByteArray answer = "untouched";
        EXPECT_FALSE(post(server.Url("/project/client/api/query_waterline.json"), "poll=1", &answer,
                          3 * RawServer::kTrickleMs))
            << (kept ? "kept connection" : "fresh connection");
        EXPECT_EQ(answer, "untouched");
        int polls = 0;
        for (const auto &r : server.Requests())
            polls += r.body == "poll=1";
        EXPECT_EQ(polls, 1);
        server.SetBehaviour(Behaviour::Answer);
        EXPECT_TRUE(post(server.Url(), "after=1"));
    }
}

TEST(HttpUtilConnection, ARequestMadeWhileAnotherWaitsTakesASecondConnection) {
    // The UI thread handles events while it waits, so a timer can start a second request in the middle of
    // the first; neither may wait for or spoil the other.
    RawServer server(Behaviour::Answer);
    ASSERT_TRUE(post(server.Url("/fast"), "warm=1"));
    server.SetSlowPath("/slow", 400);
    bool innerOk = false;
    QByteArray innerAnswer;
    QTimer::singleShot(50, [&] { innerOk = post(server.Url("/fast"), "inner=1", &innerAnswer); });
    QByteArray outerAnswer;
    EXPECT_TRUE(post(server.Url("/slow"), "outer=1", &outerAnswer));
    EXPECT_TRUE(innerOk);
    EXPECT_TRUE(outerAnswer.contains("/slow")) << outerAnswer.constData();
    EXPECT_TRUE(innerAnswer.contains("/fast")) << innerAnswer.constData();
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests().size(), 3u);

    // Both connections stay usable afterwards.
    EXPECT_TRUE(post(server.Url("/fast"), "after=1"));
    EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpUtilConnection, ASilentServerStillTimesOutAndTheNextRequestWorks) {
    RawServer server(Behaviour::Answer);
    ASSERT_TRUE(post(server.Url(), "warm=1"));
    server.SetBehaviour(Behaviour::Silent);
    QElapsedTimer took;
    took.start();
    EXPECT_FALSE(post(server.Url(), "silent=1", nullptr, 300));
    EXPECT_LT(took.elapsed(), 5000);
    server.SetBehaviour(Behaviour::Answer);
    QByteArray answer;
    EXPECT_TRUE(post(server.Url(), "after=1", &answer));
    EXPECT_TRUE(answer.contains("\"code\":0"));
    int silent = 0;
    for (const auto &r : server.Requests())
        silent += r.body == "silent=1";
    EXPECT_EQ(silent, 1);
}

TEST(HttpUtilConnection, AnswersAreReadByTheirFramingAndBadOnesFail) {
    const QByteArray big(HttpUtil::kMaxAnswerBytes / 2 + 1, 'x');
    const QByteArray bigChunk = QByteArray::number(big.size(), 16) + "\r\n" + big + "\r\n";
    const struct {
        const char *name;
        QByteArray raw;
        bool close;
        bool ok;
        QByteArray body;
    } cases[] = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"co\r\n6\r\nde\":0}\r\n0\r\n\r\n",
         false, true, "{\"code\":0}"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\n{\"code\":1}", true, true, "{\"code\":1}"},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         false, true, "{}"},
        {"redirect",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
         false,
         false,
         {}},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}", false, false, {}},
        {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nxx", false, false, {}},
        {"chunks too large",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + bigChunk + bigChunk + "0\r\n\r\n",
         false,
         false,
         {}},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"code\"", true, false, {}},
        {"not http", "hello\r\n\r\n", true, false, {}},
    };
    RawServer server(Behaviour::Answer);
    for (const auto &c : cases) {
        server.SetRawAnswer(c.raw, c.close);
        QByteArray answer = "untouched";
        EXPECT_EQ(post(server.Url(), "a=1", &answer), c.ok) << c.name;
        EXPECT_EQ(answer, c.ok ? c.body : QByteArray("untouched")) << c.name;
        // Whatever the last answer left behind, the next request gets a clean one.
        QByteArray next;
        EXPECT_TRUE(post(server.Url(), "b=1", &next)) << c.name;
        EXPECT_TRUE(next.contains("\"code\":0")) << c.name << " " << next.constData();
    }
    EXPECT_EQ(server.Requests().size(), 2 * std::size(cases));
}
