// The local command listener's HTTP server: cpp-httplib on loopback, bounded connections, prompt stop.
#include "core/LocalListener.h"

#include "core/OwnDescriptors.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads. A connection holds its thread while it is open, between kept-alive requests too, so
// there are enough for several browsers' connection pools (six each) and a burst of pages; more connections
// wait in the queue, and while one waits the others end after their answer.
constexpr size_t kConnectionThreads = 64;
constexpr int kListenQueue = 128;
// A page may send this many requests on one connection, with at most this many seconds between them.
constexpr size_t kKeepAliveRequests = 100;
constexpr time_t kKeepAliveSeconds = 1;
// A connection that has not brought a whole request within this time of its opening or of its last answer
// (a slow or silent client) is cut.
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

std::string peerKey(const sockaddr_in &addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Calls fn for every connected TCP socket of this process whose own end is 127.0.0.1:port, that is every
// connection the listener accepted and has not closed yet.
template <typename Fn> void forEachConnection(int port, Fn fn) {
    ForEachOwnDescriptor([&](int fd) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            return false;
        int type = 0;
        len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            return false;
        sockaddr_in peer{};
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
            return false;
        fn(fd, peerKey(peer));
        return false;
    });
}

QString decodeComponent(const std::string &text) {
    QByteArray bytes(text.data(), qsizetype(text.size()));
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

bool equalsIgnoringCase(const std::string &a, const char *b) {
    return QByteArray::fromStdString(a).compare(b, Qt::CaseInsensitive) == 0;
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
// whatever the client sent beyond a refused request would be taken for its next request; httplib 0.11
// closes a connection only when writing an answer fails, so the body is written by a provider that
// reports failure once the whole body is out.
void endConnectionAfter(httplib::Response &res) {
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

void refuse(httplib::Response &res, int status, const char *text) {
    res.status = status;
    res.set_content(text, "text/plain");
    endConnectionAfter(res);
}

} // namespace

struct LocalListener::Impl {
    Handler handler;
    int port = 0;
    int listenSocket = -1;
    std::unique_ptr<httplib::Server> server;
    std::thread listenThread;
    std::thread watchdog;
    std::atomic<bool> listenDone{false};

    std::mutex m; // guards the members below
    std::condition_variable cv;
    bool stopping = false;
    int openConnections = 0;
    std::atomic<int> waitingConnections{0}; // accepted, not yet on a connection thread
    std::multiset<std::string> inHandler;
    std::map<std::string, Clock::time_point> answeredAt; // by peer, the last answer on that connection
    std::set<std::shared_ptr<UiCall>> uiCalls;

    // The pre-routing step: answers every request but those whose body the server must read first.
    bool Route(const httplib::Request &req, httplib::Response &res);
    void Serve(const httplib::Request &req, httplib::Response &res);
    // Runs the handler for the connection of peer, which the watchdog leaves alone meanwhile (the too-old
    // box may hold a request long).
    ListenerAnswer Handle(const std::string &peer, const QString &path, const Params &params);
    void Watch();
};

namespace {

// The listener whose connection thread runs the current code.
thread_local LocalListener::Impl *t_current = nullptr;

// The connection threads, counting the connections handed to them so the watchdog sleeps while there are
// none.
class ConnectionQueue : public httplib::TaskQueue {
public:
    ConnectionQueue(LocalListener::Impl *impl, size_t threads) : m_impl(impl), m_pool(threads) {}

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(m_impl->m);
            ++m_impl->openConnections;
        }
        ++m_impl->waitingConnections;
        m_impl->cv.notify_all();
        m_pool.enqueue([impl = m_impl, fn = std::move(fn)] {
            --impl->waitingConnections;
            t_current = impl;
            try {
                fn();
            } catch (...) {
                // A failing connection must not take the process down; its socket is closed by now.
            }
            t_current = nullptr;
            std::lock_guard<std::mutex> lock(impl->m);
            --impl->openConnections;
        });
    }

    void shutdown() override { m_pool.shutdown(); }

private:
    LocalListener::Impl *m_impl;
    httplib::ThreadPool m_pool;
};

} // namespace

bool LocalListener::Impl::Route(const httplib::Request &req, httplib::Response &res) {
    // A body must never be left unread on a kept-alive connection, where it would be read as the next
    // request: one that comes with a method that has none, or in pieces of unknown length, is refused;
    // one too large is refused before it is read.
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
    const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
    bool handled = false;
    const ListenerAnswer answer = Answer({req.path, req.target, {req.headers.begin(), req.headers.end()}},
                                         port, [&](const QString &path, const Params &params) {
                                             handled = true;
                                             return Handle(peer, path, params);
                                         });
    {
        std::lock_guard<std::mutex> lock(m);
        answeredAt[peer] = Clock::now();
    }
    res.status = answer.status;
    if (answer.contentType.isEmpty())
        res.body = answer.body.toStdString();
    else
        res.set_content(answer.body.toStdString(), answer.contentType.toStdString());
    // A kept-alive connection holds its thread: while another connection waits for one, it ends after
    // this answer, so that a busy page cannot keep the others out.
    if (!handled || waitingConnections > 0)
        endConnectionAfter(res);
}

ListenerAnswer LocalListener::Impl::Handle(const std::string &peer, const QString &path,
                                           const Params &params) {
    {
        std::lock_guard<std::mutex> lock(m);
        inHandler.insert(peer);
    }
    ListenerAnswer answer{500, {}, {}};
    try {
        answer = handler(path, params);
    } catch (...) {
        // A failing command answers 500; the connection and the listener go on.
    }
    std::lock_guard<std::mutex> lock(m);
    inHandler.erase(inHandler.find(peer));
    return answer;
}

void LocalListener::Impl::Watch() {
    std::map<std::string, Clock::time_point> firstSeen;
    std::unique_lock<std::mutex> lock(m);
    while (!stopping) {
        if (openConnections == 0) {
            firstSeen.clear();
            answeredAt.clear();
            cv.wait(lock, [this] { return stopping || openConnections > 0; });
            continue;
        }
        lock.unlock();
        const auto now = Clock::now();
        std::set<std::string> seen;
        forEachConnection(port, [&](int fd, const std::string &key) {
            seen.insert(key);
            auto since = firstSeen.try_emplace(key, now).first->second;
            std::lock_guard<std::mutex> guard(m);
            if (const auto answered = answeredAt.find(key); answered != answeredAt.end())
                since = std::max(since, answered->second);
            if (now - since >= kConnectionDeadline && !inHandler.count(key))
                ::shutdown(fd, SHUT_RDWR);
        });
        std::erase_if(firstSeen, [&](const auto &entry) { return !seen.count(entry.first); });
        lock.lock();
        std::erase_if(answeredAt, [&](const auto &entry) { return !seen.count(entry.first); });
        cv.wait_for(lock, kWatchInterval, [this] { return stopping; });
    }
}

LocalListener::LocalListener(Handler handler) : m_impl(std::make_shared<Impl>()) {
    m_impl->handler = std::move(handler);
}

LocalListener::~LocalListener() {
    Stop();
}

bool LocalListener::Start(int port) {
    Stop();
    // Writing to a client that went away must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    Impl *impl = m_impl.get();
    {
        std::lock_guard<std::mutex> lock(impl->m);
        impl->stopping = false;
        impl->openConnections = 0;
        impl->waitingConnections = 0;
    }
    impl->port = port;
    impl->listenDone = false;

    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [impl] { return new ConnectionQueue(impl, kConnectionThreads); };
    // Address reuse lets a new login take the port back from connections still closing; no port sharing.
    impl->listenSocket = -1;
    server->set_socket_options([impl](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (impl->listenSocket < 0)
            impl->listenSocket = sock;
    });
    // Kept-alive connections save a page a connection per request; Stop() still ends idle ones at once.
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    // An answer goes out in two writes (head, body); on a kept-alive connection Nagle's algorithm would hold
    // the second until the client's delayed acknowledgement, 40 ms later.
    server->set_tcp_nodelay(true);
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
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
    // The server's own refusals (a request it could not parse, a body it could not read) have no body;
    // the connection ends after them, as after the listener's own refusals.
    server->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty() || res.content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            endConnectionAfter(res);
            return httplib::Server::HandlerResponse::Handled;
        }));
    if (!server->bind_to_port("127.0.0.1", port))
        return false;
    // The library listens with a queue of 5; a page opening many connections at once deserves more.
    if (impl->listenSocket >= 0)
        ::listen(impl->listenSocket, kListenQueue);

    impl->server = std::move(server);
    impl->listenThread = std::thread([impl] {
        impl->server->listen_after_bind();
        impl->listenDone = true;
    });
    // httplib's stop() only acts on a running server: wait until it runs, so a stop can never be missed.
    while (!impl->server->is_running() && !impl->listenDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!impl->server->is_running()) {
        impl->listenThread.join();
        impl->server.reset();
        return false;
    }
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
    impl->server->stop();
    // Connections still reading a request (slow or silent clients) are ended; those in the handler finish.
    forEachConnection(impl->port, [impl](int fd, const std::string &key) {
        std::lock_guard<std::mutex> lock(impl->m);
        if (!impl->inHandler.count(key))
            ::shutdown(fd, SHUT_RDWR);
    });
    if (impl->listenThread.joinable())
        impl->listenThread.join();
    if (impl->watchdog.joinable())
        impl->watchdog.join();
    impl->server.reset();
    impl->port = 0;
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
