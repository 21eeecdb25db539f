// The local command listener's HTTP server: cpp-httplib on loopback, bounded connections, prompt stop.
#include "core/LocalListener.h"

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
#include <dirent.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads; more connections wait in the queue.
constexpr size_t kConnectionThreads = 8;
constexpr int kListenQueue = 128;
// A connection that has not reached the handler within this time (a slow or silent client) is cut.
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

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
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(dir))
            continue;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        int type = 0;
        len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_in peer{};
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
            continue;
        fn(fd, peerKey(peer));
    }
    closedir(dir);
}

QString decodeComponent(const std::string &text) {
    QByteArray bytes(text.data(), qsizetype(text.size()));
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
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
    std::multiset<std::string> inHandler;
    std::set<std::shared_ptr<UiCall>> uiCalls;

    void Serve(const httplib::Request &req, httplib::Response &res);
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
        m_impl->cv.notify_all();
        m_pool.enqueue([impl = m_impl, fn = std::move(fn)] {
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

void LocalListener::Impl::Serve(const httplib::Request &req, httplib::Response &res) {
    // Only pages of this machine that address the listener by a loopback name may command it: a page of
    // another site whose name was re-pointed at 127.0.0.1 still sends its own name.
    if (req.get_header_value_count("Host") != 1 || !IsLoopbackHost(req.get_header_value("Host"), port)) {
        res.status = 403;
        res.set_content("Forbidden", "text/plain");
        return;
    }
    const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
    {
        std::lock_guard<std::mutex> lock(m);
        inHandler.insert(peer);
    }
    const auto query = req.target.find('?');
    ListenerAnswer answer;
    try {
        answer =
            handler(QString::fromUtf8(req.path.data(), qsizetype(req.path.size())),
                    DecodeQuery(query == std::string::npos ? std::string() : req.target.substr(query + 1)));
    } catch (...) {
        answer = {500, {}, {}};
    }
    {
        std::lock_guard<std::mutex> lock(m);
        inHandler.erase(inHandler.find(peer));
    }
    res.status = answer.status;
    if (answer.contentType.isEmpty())
        res.body = answer.body.toStdString();
    else
        res.set_content(answer.body.toStdString(), answer.contentType.toStdString());
}

void LocalListener::Impl::Watch() {
    std::map<std::string, Clock::time_point> firstSeen;
    std::unique_lock<std::mutex> lock(m);
    while (!stopping) {
        if (openConnections == 0) {
            firstSeen.clear();
            cv.wait(lock, [this] { return stopping || openConnections > 0; });
            continue;
        }
        lock.unlock();
        const auto now = Clock::now();
        std::set<std::string> seen;
        forEachConnection(port, [&](int fd, const std::string &key) {
            seen.insert(key);
            const auto it = firstSeen.try_emplace(key, now).first;
            if (now - it->second < kConnectionDeadline)
                return;
            std::lock_guard<std::mutex> guard(m);
            if (!inHandler.count(key))
                ::shutdown(fd, SHUT_RDWR);
        });
        std::erase_if(firstSeen, [&](const auto &entry) { return !seen.count(entry.first); });
        lock.lock();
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
    // One request per connection and short waits, so that a stop never waits long for a client.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(2, 0);
    server->set_write_timeout(2, 0);
    server->set_payload_max_length(64 * 1024);
    server->set_pre_routing_handler([impl](const httplib::Request &req, httplib::Response &res) {
        impl->Serve(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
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
    const std::string suffix = ":" + std::to_string(port);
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
