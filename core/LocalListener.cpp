// The local command listener's HTTP server: cpp-httplib's request parsing and answers on loopback
// connections that the listener accepts, reads and ends itself, so that it knows every socket it owns,
// cuts off a client that sends endless headers, and stops promptly.
#include "core/LocalListener.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads. A connection holds its thread while it is open, between kept-alive requests too, so
// there are enough for several browsers' connection pools (six each) and a burst of pages; more connections
// wait in the queue, and while one waits the others end after their answer.
constexpr size_t kConnectionThreads = 64;
constexpr int kListenQueue = 128;
// A page may send this many requests on one connection, with at most this long between them.
constexpr size_t kKeepAliveRequests = 100;
constexpr int kKeepAliveMs = 1000;
// A read or write that cannot go on for this long ends the connection.
constexpr int kReadTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 2000;
// A connection that has not brought a whole request within this time of its opening or of its last answer
// (a slow or silent client, or one still waiting for a thread) is cut.
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// The largest body a request may bring (the listener reads none).
constexpr size_t kMaxBody = 64 * 1024;

// A function queued to the UI thread by a connection thread, and the connection thread's wait for it.
struct UiCall {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;     // fn returned
    bool finished = false; // the queued function is gone: run, or dropped with its context
    bool cancelled = false;
};

// Marks the call finished when the queued function is destroyed, whether it ran or not.
struct UiCallRelease {
    std::shared_ptr<UiCall> call;
    ~UiCallRelease() {
        {
            std::lock_guard<std::mutex> lock(call->m);
            call->finished = true;
        }
        call->cv.notify_all();
    }
};

// One accepted connection. The socket stays open while the record is in the listener's set, so the
// watchdog and Stop() only ever shut down sockets of the listener's own.
struct Connection {
    explicit Connection(int socket) : fd(socket), since(Clock::now().time_since_epoch().count()) {}
    const int fd;
    // Written by the connection's thread on every request and read by the watchdog: atomics, so that a
    // request takes no lock that the other connection threads contend for.
    std::atomic<Clock::rep> since; // accepted, or last answered
    std::atomic<bool> inHandler{false};
    // Used by the connection's own thread only.
    bool ownAccount = false; // the peer's socket is proven to belong to this program's account
    bool cut = false;        // the client sent more head than the limits allow
    bool closeAfter = false; // the answer being written is the connection's last
};

// The connection whose thread runs the current code.
thread_local Connection *t_connection = nullptr;

// Waits until fd is ready for events; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

std::pair<std::string, int> addressText(const sockaddr_storage &addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return {text, ntohs(in->sin_port)};
    }
    if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return {text, ntohs(in6->sin6_port)};
    }
    return {{}, 0};
}

// True when the socket at the other end of this loopback connection belongs to the account this program
// runs as. Another user's process on the same workstation (a terminal server) can send the centre's Origin
// as easily as a page can, so only the owner of the peer's socket tells the agent's own programs from it.
// The kernel's socket diagnostics look the peer's socket up by its four addresses and name its owner; a
// socket already closed (orphaned or in TIME_WAIT, reported as inode 0 and uid 0) proves nothing, and
// neither does a kernel without the diagnostics. On Windows the same proof would come from
// GetExtendedTcpTable (TCP_TABLE_OWNER_PID_CONNECTIONS): the row whose local end is the peer's address,
// its owning PID, and that process's token user (OpenProcessToken, GetTokenInformation(TokenUser))
// compared with the program's own SID.
bool peerIsOwnAccount(int fd) {
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
        peer.sin_family != AF_INET || local.sin_family != AF_INET)
        return false;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // The peer's socket: its own end is the connection's remote address, its far end the listener's.
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dport = local.sin_port;
    ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool own = false;
    if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        ssize_t(sizeof ask)) {
        // The kernel answers a single lookup while it takes the request, so the answer is already there.
        alignas(nlmsghdr) char answer[8192];
        ssize_t n;
        do
            n = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        if (n > 0 && NLMSG_OK(header, size_t(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            own = found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == local.sin_port &&
                  found->id.idiag_src[0] == peer.sin_addr.s_addr &&
                  found->id.idiag_dst[0] == local.sin_addr.s_addr && found->idiag_inode != 0 &&
                  found->idiag_uid == ::geteuid();
        }
    }
    ::close(diag);
    return own;
}

// Sends all of data, waiting while the socket is full; false on timeout, error or a connection that is gone.
bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, kWriteTimeoutMs))
            continue;
        return false;
    }
    return true;
}

// The connection as the HTTP library reads and writes it. The library reads a request line and each header
// line to its end before it looks at the length, so while the head of a request comes in this stream
// counts its bytes and lines and fails the read once they pass the limits: the client is cut off while it
// sends instead of after it has filled the memory.
// An answer is gathered and goes out in one send once the library has written it (Flush), rather than a
// send, and a wait for the socket, for its head and another for its body.
class GuardedStream : public httplib::Stream {
public:
    explicit GuardedStream(Connection &connection) : m_conn(connection) {}

    // A new request begins with its head.
    void BeginRequest() {
        m_inHead = true;
        m_headBytes = 0;
        m_headLines = 0;
        m_lineLength = 0;
        m_lastWasCr = false;
    }
    bool HasBuffered() const { return m_offset < m_size; }

    // Sends what the library has written so far; false when the client cannot take it.
    bool Flush() {
        const bool sent = m_out.empty() || sendAll(m_conn.fd, m_out.data(), m_out.size());
        m_out.clear();
        return sent;
    }

    bool is_readable() const override { return HasBuffered() || waitFor(m_conn.fd, POLLIN, kReadTimeoutMs); }
    // Writes only gather the answer; the socket is waited for when it goes out.
    bool is_writable() const override { return true; }

    ssize_t read(char *ptr, size_t size) override {
        if (m_conn.cut)
            return -1;
        if (!HasBuffered()) {
            // What was written must be out before waiting for the client (the library's "100 Continue"
            // before a body).
            if (!m_out.empty() && !Flush())
                return -1;
            // The request is usually there already: only an empty socket is waited for.
            ssize_t n;
            for (;;) {
                n = ::recv(m_conn.fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                    waitFor(m_conn.fd, POLLIN, kReadTimeoutMs))
                    continue;
                break;
            }
            if (n <= 0)
                return n;
            m_offset = 0;
            m_size = size_t(n);
        }
        size_t count = std::min(size, m_size - m_offset);
        if (m_inHead) {
            // Byte by byte through the head (the library reads it so), up to its blank line.
            for (size_t i = 0; i < count; ++i) {
                if (!TakeHeadByte(m_buffer[m_offset + i])) {
                    m_conn.cut = true;
                    return -1;
                }
                if (!m_inHead) {
                    count = i + 1;
                    break;
                }
            }
        }
        std::memcpy(ptr, m_buffer + m_offset, count);
        m_offset += count;
        return ssize_t(count);
    }

    ssize_t write(const char *ptr, size_t size) override {
        m_out.append(ptr, size);
        return ssize_t(size);
    }

    // The library asks for both addresses on every request; they stay the same for the connection.
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        std::tie(ip, port) = Known(m_remote, ::getpeername);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        std::tie(ip, port) = Known(m_local, ::getsockname);
    }
    socket_t socket() const override { return m_conn.fd; }

private:
    // Counts one byte of the head; false once the head is too long. The head ends with a line that is
    // only CR LF after the request line, as the library reads it.
    bool TakeHeadByte(char byte) {
        if (++m_headBytes > LocalListener::MaxHeadBytes)
            return false;
        if (byte == '\n') {
            const bool blank = m_lineLength == 1 && m_lastWasCr;
            if (blank && m_headLines > 0)
                m_inHead = false;
            m_lineLength = 0;
            m_lastWasCr = false;
            return ++m_headLines <= LocalListener::MaxHeadLines;
        }
        ++m_lineLength;
        m_lastWasCr = byte == '\r';
        return true;
    }

    using Address = std::pair<std::string, int>;
    // The address that query (getpeername, getsockname) gives for the connection, asked once.
    const Address &Known(std::optional<Address> &known, int (*query)(int, sockaddr *, socklen_t *)) const {
        if (!known) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            known = query(m_conn.fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 ? addressText(addr)
                                                                                     : Address{};
        }
        return *known;
    }

    Connection &m_conn;
    mutable std::optional<Address> m_remote;
    mutable std::optional<Address> m_local;
    std::string m_out; // the answer written and not yet sent
    char m_buffer[4096];
    size_t m_offset = 0;
    size_t m_size = 0;
    bool m_inHead = true;
    size_t m_headBytes = 0;
    size_t m_headLines = 0;
    size_t m_lineLength = 0;
    bool m_lastWasCr = false;
};

// The HTTP library's request handling, run on connections the listener reads itself.
class RequestServer : public httplib::Server {
public:
    using httplib::Server::process_request;
    // The library writes an answer's body only while its server counts as open, which it judges by its own
    // listening socket; here the listener's socket stands in for it.
    void SetOpen(bool open, int listenSocket) { svr_sock_ = open ? listenSocket : INVALID_SOCKET; }
};

QString decodeComponent(const std::string &text) {
    QByteArray bytes(text.data(), qsizetype(text.size()));
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

bool equalsIgnoringCase(const std::string &a, const char *b) {
    const size_t length = std::strlen(b);
    return a.size() == length && ::strncasecmp(a.data(), b, length) == 0;
}

// The values of the header fields of this name.
std::vector<const std::string *> headerValues(const LocalListener::Request &request, const char *name) {
    std::vector<const std::string *> values;
    for (const auto &[key, value] : request.headers)
        if (equalsIgnoringCase(key, name))
            values.push_back(&value);
    return values;
}

// The server reads the body of requests with these methods before the route runs; other methods are
// answered without reading one.
bool bodyIsRead(const std::string &method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A length given as text: the number, or nullopt when it is not a plain decimal number.
std::optional<unsigned long long> declaredLength(const std::string &text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

// Ends the connection after this answer. A kept-alive connection goes on reading after the answer, so
// whatever the client sent beyond a refused request would be taken for its next request. The connection's
// loop ends after it; besides, the library reports a failed request once its body provider fails, so the
// body is written by a provider that reports failure once the whole body is out.
void endConnectionAfter(httplib::Response &res) {
    if (t_connection)
        t_connection->closeAfter = true;
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    // The provider sets a content type; an answer that had none keeps none.
    const bool typed = res.has_header("Content-Type");
    const std::string type = typed ? res.get_header_value("Content-Type") : "text/plain";
    res.headers.erase("Content-Type");
    res.set_header("Connection", "close");
    if (body->empty()) {
        res.set_content_provider(type, [](size_t, httplib::DataSink &) { return false; });
    } else {
        res.set_content_provider(body->size(), type,
                                 [body](size_t offset, size_t length, httplib::DataSink &sink) {
                                     sink.write(body->data() + offset, length);
                                     return false;
                                 });
    }
    if (!typed)
        res.headers.erase("Content-Type");
}

// A header field name as HTTP has it: one or more token characters. A name with a space or tab before its
// colon ("Content-Length : 5") is one that a proxy in front may read differently from this server, which
// is how a request is smuggled past one of them; it and anything else odd is refused.
bool isFieldName(const std::string &name) {
    static const char kSpecial[] = "!#$%&'*+-.^_`|~";
    if (name.empty())
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(kSpecial, c))
            return false;
    return true;
}

// The path of the one-time addresses that send the agent's browser on (LocalListener::Forward).
const std::string kForwardPath = "/open/";
constexpr auto kForwardLifetime = std::chrono::seconds(60);
constexpr size_t kMaxForwards = 16;

void refuse(httplib::Response &res, int status, const char *text) {
    res.status = status;
    res.set_content(text, "text/plain");
    endConnectionAfter(res);
}

} // namespace

struct LocalListener::Impl {
    Handler handler;
    int port = 0;
    QStringList allowedOrigins; // set before the threads start, read-only while they run
    int listenSocket = -1;
    int wakeFd = -1; // an eventfd that ends the accept loop's wait
    std::unique_ptr<RequestServer> server;
    std::unique_ptr<httplib::ThreadPool> pool;
    std::thread acceptThread;
    std::thread watchdog;

    std::mutex m; // guards the members below; requests read stopping without it
    std::condition_variable cv;
    std::atomic<bool> stopping{false};
    std::set<std::shared_ptr<Connection>> connections; // accepted and not yet closed
    std::atomic<int> waitingConnections{0};            // accepted, not yet on a connection thread
    std::atomic<int> servingConnections{0};            // on a connection thread
    std::set<std::shared_ptr<UiCall>> uiCalls;

    struct Forward {
        QByteArray location;
        Clock::time_point expires;
    };
    std::mutex forwardLock;                  // guards forwards, taken only for a forward address
    std::map<std::string, Forward> forwards; // by path

    void Accept();
    void ServeConnection(Connection &connection);
    // The pre-routing step: answers every request but those whose body the server must read first.
    bool Route(const httplib::Request &req, httplib::Response &res);
    void Serve(const httplib::Request &req, httplib::Response &res);
    // Runs the handler; the watchdog leaves the connection alone meanwhile (the too-old box may hold a
    // request long).
    ListenerAnswer Handle(const QString &path, const Params &params);
    // The answer to the forward address at path, which is used up; nullopt when there is none (unknown,
    // used or expired).
    std::optional<ListenerAnswer> TakeForward(const std::string &path);
    void Watch();
};

namespace {

// The listener whose connection thread runs the current code.
thread_local LocalListener::Impl *t_current = nullptr;

} // namespace

void LocalListener::Impl::Accept() {
    for (;;) {
        pollfd waits[2] = {{listenSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        {
            std::lock_guard<std::mutex> lock(m);
            if (stopping)
                break;
        }
        if (!(waits[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the pending connection stays queued; try again shortly.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // An answer may follow an earlier write not yet acknowledged (a "100 Continue", or the previous
        // answer on a kept-alive connection); Nagle's algorithm would hold it until the client's delayed
        // acknowledgement, 40 ms later.
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>(fd);
        {
            std::lock_guard<std::mutex> lock(m);
            if (stopping) {
                ::close(fd);
                break;
            }
            connections.insert(connection);
        }
        ++waitingConnections;
        cv.notify_all();
        pool->enqueue([this, connection] {
            ++servingConnections;
            --waitingConnections;
            ServeConnection(*connection);
            // The thread is free for a waiting connection before the client learns of the close.
            --servingConnections;
            // Out of the set first, so that nobody shuts down the number once it is reused.
            {
                std::lock_guard<std::mutex> lock(m);
                connections.erase(connection);
            }
            ::shutdown(connection->fd, SHUT_RDWR);
            ::close(connection->fd);
        });
    }
}

void LocalListener::Impl::ServeConnection(Connection &connection) {
    t_current = this;
    t_connection = &connection;
    // Once per connection: a kept-alive page pays for it once, not per request.
    connection.ownAccount = peerIsOwnAccount(connection.fd);
    GuardedStream stream(connection);
    try {
        for (size_t left = kKeepAliveRequests; left > 0; --left) {
            if (stopping)
                break;
            // Before each request, the first too: a connection that brings nothing for a while ends.
            if (!stream.HasBuffered() && !waitFor(connection.fd, POLLIN, kKeepAliveMs))
                break;
            stream.BeginRequest();
            bool closed = false;
            const bool served = server->process_request(stream, left == 1, closed, nullptr);
            if (!stream.Flush() || !served || closed || connection.cut || connection.closeAfter)
                break;
        }
    } catch (...) {
        // A failing connection must not take the process down; it is closed below.
    }
    t_connection = nullptr;
    t_current = nullptr;
}

bool LocalListener::Impl::Route(const httplib::Request &req, httplib::Response &res) {
    // A body must never be left unread on a kept-alive connection, where it would be read as the next
    // request: one that comes with a method that has none, or in pieces of unknown length, is refused;
    // one too large is refused before it is read.
    for (const auto &[name, value] : req.headers)
        if (!isFieldName(name)) {
            refuse(res, 400, "Bad Request");
            return true;
        }
    if (req.has_header("Transfer-Encoding")) {
        refuse(res, 411, "Length Required");
        return true;
    }
    if (req.has_header("Content-Length")) {
        const auto length = declaredLength(req.get_header_value("Content-Length"));
        if (!length || req.get_header_value_count("Content-Length") != 1) {
            refuse(res, 400, "Bad Request");
            return true;
        }
        if (*length > kMaxBody) {
            refuse(res, 413, "Payload Too Large");
            return true;
        }
        if (*length > 0) {
            if (bodyIsRead(req.method))
                return false;
            refuse(res, 400, "Bad Request");
            return true;
        }
    }
    Serve(req, res);
    return true;
}

void LocalListener::Impl::Serve(const httplib::Request &req, httplib::Response &res) {
    bool handled = false;
    Request request{req.path, req.target, {req.headers.begin(), req.headers.end()}, req.method};
    ListenerAnswer answer;
    std::optional<ListenerAnswer> forwarded;
    if (!t_connection || !t_connection->ownAccount) {
        // Another account's program (or one whose owner could not be told): nothing it asks is done.
        answer = {403, "text/plain", "Forbidden"};
    } else {
        // A forward address is opened by the system's browser, which names no page: it is exempt from the
        // origin rule, not from the Host rule, and does nothing but send the browser on.
        if (req.method == "GET" && req.path.compare(0, kForwardPath.size(), kForwardPath) == 0)
            answer = Answer(request, port, [&](const QString &, const Params &) {
                forwarded = TakeForward(req.path);
                return forwarded.value_or(ListenerAnswer{});
            });
        if (!forwarded)
            answer = Answer(request, port, allowedOrigins, [&](const QString &path, const Params &params) {
                handled = true;
                return Handle(path, params);
            });
    }
    if (t_connection)
        t_connection->since = Clock::now().time_since_epoch().count();
    res.status = answer.status;
    if (answer.contentType.isEmpty())
        res.body = answer.body.toStdString();
    else
        res.set_content(answer.body.toStdString(), answer.contentType.toStdString());
    for (const auto &[name, value] : answer.headers)
        res.set_header(name.toStdString(), value.toStdString());
    // A kept-alive connection holds its thread: while another connection waits for one and none is free,
    // it ends after this answer, so that a busy page cannot keep the others out.
    if (!handled || waitingConnections > int(kConnectionThreads) - servingConnections)
        endConnectionAfter(res);
}

ListenerAnswer LocalListener::Impl::Handle(const QString &path, const Params &params) {
    if (t_connection)
        t_connection->inHandler = true;
    ListenerAnswer answer{500, {}, {}};
    try {
        answer = handler(path, params);
    } catch (...) {
        // A failing command answers 500; the connection and the listener go on.
    }
    if (t_connection)
        t_connection->inHandler = false;
    return answer;
}

std::optional<ListenerAnswer> LocalListener::Impl::TakeForward(const std::string &path) {
    std::lock_guard<std::mutex> lock(forwardLock);
    const auto found = forwards.find(path);
    if (found == forwards.end())
        return std::nullopt;
    const Forward forward = found->second;
    forwards.erase(found);
    if (Clock::now() >= forward.expires)
        return std::nullopt;
    const QByteArray escaped = QString::fromLatin1(forward.location).toHtmlEscaped().toLatin1();
    return ListenerAnswer{
        303,
        "text/html",
        "<!DOCTYPE html><meta name=\"referrer\" content=\"no-referrer\"><a href=\"" + escaped + "\">" +
            escaped + "</a>",
        {{"Location", forward.location}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}};
}

void LocalListener::Impl::Watch() {
    std::unique_lock<std::mutex> lock(m);
    while (!stopping) {
        if (connections.empty()) {
            cv.wait(lock, [this] { return stopping.load() || !connections.empty(); });
            continue;
        }
        const auto now = Clock::now();
        for (const auto &connection : connections)
            if (!connection->inHandler &&
                now - Clock::time_point(Clock::duration(connection->since.load())) >= kConnectionDeadline)
                ::shutdown(connection->fd, SHUT_RDWR);
        cv.wait_for(lock, kWatchInterval, [this] { return stopping.load(); });
    }
}

LocalListener::LocalListener(Handler handler) : m_impl(std::make_shared<Impl>()) {
    m_impl->handler = std::move(handler);
}

LocalListener::~LocalListener() {
    Stop();
}

bool LocalListener::Start(int port, const QStringList &allowedOrigins) {
    Stop();
    // Writing to a client that went away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    Impl *impl = m_impl.get();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Address reuse lets a new login take the port back from connections still closing; no port sharing.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port <= 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kListenQueue) != 0) {
        ::close(fd);
        return false;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return false;
    }

    auto server = std::make_unique<RequestServer>();
    server->set_payload_max_length(kMaxBody);
    server->set_pre_routing_handler([impl](const httplib::Request &req, httplib::Response &res) {
        return impl->Route(req, res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    // Requests with a body reach these routes once the server has read it; any method is served alike.
    const auto serve = [impl](const httplib::Request &req, httplib::Response &res) { impl->Serve(req, res); };
    server->Post(".*", serve);
    server->Put(".*", serve);
    server->Patch(".*", serve);
    server->Delete(".*", serve);
    // The server's own refusals (a request it could not parse, a body it could not read, a head cut off)
    // have no body; the connection ends after them, as after the listener's own refusals.
    server->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty() || res.content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            if (t_connection && t_connection->cut)
                res.status = 431;
            endConnectionAfter(res);
            return httplib::Server::HandlerResponse::Handled;
        }));

    {
        std::lock_guard<std::mutex> lock(impl->m);
        impl->stopping = false;
    }
    impl->waitingConnections = 0;
    impl->servingConnections = 0;
    impl->port = port;
    impl->allowedOrigins = allowedOrigins;
    impl->listenSocket = fd;
    impl->wakeFd = wake;
    server->SetOpen(true, fd);
    impl->server = std::move(server);
    impl->pool = std::make_unique<httplib::ThreadPool>(kConnectionThreads);
    impl->acceptThread = std::thread([impl] { impl->Accept(); });
    impl->watchdog = std::thread([impl] { impl->Watch(); });
    return true;
}

void LocalListener::Stop() {
    Impl *impl = m_impl.get();
    if (!impl->server)
        return;
    std::set<std::shared_ptr<UiCall>> calls;
    {
        std::lock_guard<std::mutex> lock(impl->m);
        impl->stopping = true;
        calls = impl->uiCalls;
        // Connections still reading a request (slow or silent clients), idle between requests or waiting
        // for a thread are ended; those in the handler finish and end after their answer.
        for (const auto &connection : impl->connections)
            if (!connection->inHandler)
                ::shutdown(connection->fd, SHUT_RDWR);
    }
    impl->cv.notify_all();
    // Requests waiting for the UI thread give up now: the UI thread may be the one stopping.
    for (const auto &call : calls) {
        {
            std::lock_guard<std::mutex> lock(call->m);
            call->cancelled = true;
        }
        call->cv.notify_all();
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl->wakeFd, &one, sizeof one);
    if (impl->acceptThread.joinable())
        impl->acceptThread.join();
    // Every connection thread ends its connection; those still queued find theirs shut down.
    impl->pool->shutdown();
    impl->pool.reset();
    impl->server->SetOpen(false, -1);
    ::close(impl->listenSocket);
    impl->listenSocket = -1;
    if (impl->watchdog.joinable())
        impl->watchdog.join();
    ::close(impl->wakeFd);
    impl->wakeFd = -1;
    impl->server.reset();
    impl->port = 0;
    std::lock_guard<std::mutex> lock(impl->forwardLock);
    impl->forwards.clear();
}

QString LocalListener::Forward(const QString &url) {
    Impl *impl = m_impl.get();
    const QUrl target(url, QUrl::StrictMode);
    const QString scheme = target.scheme().toLower();
    if (!impl->server || !target.isValid() || target.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray key = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    const std::string path = kForwardPath + key.toStdString();
    std::lock_guard<std::mutex> lock(impl->forwardLock);
    const auto now = Clock::now();
    for (auto it = impl->forwards.begin(); it != impl->forwards.end();)
        it = now >= it->second.expires ? impl->forwards.erase(it) : std::next(it);
    // A few outstanding at most: the oldest goes first.
    while (impl->forwards.size() >= kMaxForwards)
        impl->forwards.erase(
            std::min_element(impl->forwards.begin(), impl->forwards.end(), [](const auto &a, const auto &b) {
                return a.second.expires < b.second.expires;
            }));
    impl->forwards[path] = {target.toEncoded(), now + kForwardLifetime};
    return QStringLiteral("http://127.0.0.1:%1").arg(impl->port) + QString::fromStdString(path);
}

bool LocalListener::IsRunning() const {
    return m_impl->server != nullptr;
}

int LocalListener::Port() const {
    return m_impl->port;
}

bool LocalListener::RunOnThreadOf(QObject *context, std::function<void()> fn) {
    if (!context)
        return false;
    if (QThread::currentThread() == context->thread()) {
        fn();
        return true;
    }
    Impl *impl = t_current;
    auto call = std::make_shared<UiCall>();
    if (impl) {
        std::lock_guard<std::mutex> lock(impl->m);
        if (impl->stopping)
            return false;
        impl->uiCalls.insert(call);
    }
    auto release = std::shared_ptr<UiCallRelease>(new UiCallRelease{call});
    QMetaObject::invokeMethod(
        context,
        [call, release, fn = std::move(fn)] {
            {
                std::lock_guard<std::mutex> lock(call->m);
                if (call->cancelled)
                    return;
            }
            fn();
            std::lock_guard<std::mutex> lock(call->m);
            call->done = true;
        },
        Qt::QueuedConnection);
    release.reset();

    bool done = false;
    {
        std::unique_lock<std::mutex> lock(call->m);
        call->cv.wait(lock, [&] { return call->finished || call->cancelled; });
        done = call->done;
        // A function not yet started is skipped from now on.
        call->cancelled = true;
    }
    if (impl) {
        std::lock_guard<std::mutex> lock(impl->m);
        impl->uiCalls.erase(call);
    }
    return done;
}

bool LocalListener::IsLoopbackHost(const std::string &host, int port) {
    const std::string suffix = std::string(":").append(std::to_string(port));
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const QString name = QString::fromLatin1(host.data(), qsizetype(host.size() - suffix.size())).toLower();
    return name == QLatin1String("127.0.0.1") || name == QLatin1String("localhost") ||
           name == QLatin1String("[::1]");
}

LocalListener::Params LocalListener::DecodeQuery(const std::string &query) {
    Params params;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(pos, end - pos);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            params.append({decodeComponent(pair.substr(0, eq)),
                           eq == std::string::npos ? QString() : decodeComponent(pair.substr(eq + 1))});
        }
        pos = end + 1;
    }
    return params;
}

QString LocalListener::OriginOf(const QString &url) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid())
        return {};
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    QString host = parsed.host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty())
        return {};
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + "://" + host + ':' + QString::number(port);
}

ListenerAnswer LocalListener::Answer(const Request &request, int port, const Handler &handler) {
    // Only pages of this machine that address the listener by a loopback name may command it: a page of
    // another site whose name was re-pointed at 127.0.0.1 still sends its own name.
    const std::string *host = nullptr;
    int hosts = 0;
    size_t headerBytes = 0;
    for (const auto &[name, value] : request.headers) {
        headerBytes += name.size() + value.size() + 4;
        if (equalsIgnoringCase(name, "Host")) {
            host = &value;
            ++hosts;
        }
    }
    if (hosts != 1 || !IsLoopbackHost(*host, port))
        return {403, "text/plain", "Forbidden"};
    if (request.headers.size() > MaxHeaderFields || headerBytes > MaxHeaderBytes)
        return {431, "text/plain", "Request Header Fields Too Large"};
    const auto query = request.target.find('?');
    try {
        return handler(
            QString::fromUtf8(request.path.data(), qsizetype(request.path.size())),
            DecodeQuery(query == std::string::npos ? std::string() : request.target.substr(query + 1)));
    } catch (...) {
        return {500, {}, {}};
    }
}

QString LocalListener::RequestOrigin(const Request &request) {
    for (const char *name : {"Origin", "Referer"}) {
        const auto values = headerValues(request, name);
        if (values.empty())
            continue;
        if (values.size() != 1)
            return {};
        // A page sends the same Origin or Referer with each of its requests: the last one parsed on this
        // thread is remembered, so that a stream of them is not parsed as an address every time.
        thread_local std::string lastText;
        thread_local QString lastOrigin;
        thread_local bool remembered = false;
        if (!remembered || *values.front() != lastText) {
            lastOrigin =
                OriginOf(QString::fromUtf8(values.front()->data(), qsizetype(values.front()->size())));
            lastText = *values.front();
            remembered = true;
        }
        return lastOrigin;
    }
    return {};
}

ListenerAnswer LocalListener::Answer(const Request &request, int port, const QStringList &allowedOrigins,
                                     const Handler &handler) {
    // Any page the agent opens, of any site, can make the browser send a request here (an image, a script,
    // a form): only the pages of the centre's own origins may command the phone. The browser names the
    // page in Origin, or for a simple request in Referer; a request that names none is refused too.
    return Answer(request, port, [&](const QString &path, const Params &params) -> ListenerAnswer {
        const QString origin = RequestOrigin(request);
        if (origin.isEmpty() || !allowedOrigins.contains(origin))
            return {403, "text/plain", "Forbidden"};
        const auto sentOrigin = headerValues(request, "Origin");
        if (request.method == "OPTIONS") {
            // A CORS preflight, with or without the private-network question, for a request of the page.
            if (headerValues(request, "Access-Control-Request-Method").empty() || sentOrigin.empty())
                return {204, {}, {}, {{"Allow", "GET, POST, OPTIONS"}}};
            ListenerAnswer answer{204, {}, {}};
            answer.headers = {{"Access-Control-Allow-Origin", QByteArray::fromStdString(*sentOrigin.front())},
                              {"Access-Control-Allow-Methods", "GET, POST"},
                              {"Access-Control-Allow-Private-Network", "true"},
                              {"Vary", "Origin"}};
            const auto asked = headerValues(request, "Access-Control-Request-Headers");
            if (asked.size() == 1)
                answer.headers.append(
                    {"Access-Control-Allow-Headers", QByteArray::fromStdString(*asked.front())});
            return answer;
        }
        if (request.method == "HEAD")
            return {405, "text/plain", "Method Not Allowed", {{"Allow", "GET, POST, OPTIONS"}}};
        ListenerAnswer answer = handler(path, params);
        if (!sentOrigin.empty()) {
            answer.headers.append(
                {"Access-Control-Allow-Origin", QByteArray::fromStdString(*sentOrigin.front())});
            answer.headers.append({QByteArray("Vary"), QByteArray("Origin")});
        }
        return answer;
    });
}
