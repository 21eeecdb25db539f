// The HTTP server of the local command listener, on threads of its own, bound to loopback.
#pragma once

#include "core/FCtrl.h"

#include <QList>
#include <QPair>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QObject;

class LocalListener {
public:
    using Params = QList<QPair<QString, QString>>;
    // Runs on a connection thread: path is the decoded path, params the decoded query in request order.
    using Handler = std::function<ListenerAnswer(const QString &path, const Params &params)>;

    explicit LocalListener(Handler handler);
    ~LocalListener();
    LocalListener(const LocalListener &) = delete;
    LocalListener &operator=(const LocalListener &) = delete;

    // Binds 127.0.0.1:port and serves on its own threads; false when the port cannot be bound.
    // A running listener is stopped first.
    bool Start(int port);
    // Stops accepting, releases requests waiting on the UI thread, ends open connections and joins every
    // thread. Safe to call on the UI thread at any time, also when nothing runs.
    void Stop();
    bool IsRunning() const;
    int Port() const;

    // Runs fn on the thread of context (the UI thread) and waits until it has returned. Called from a
    // connection thread, the wait ends early (false) when the listener stops, and fn is then skipped if it
    // had not started. Called on context's own thread, fn runs at once.
    static bool RunOnThreadOf(QObject *context, std::function<void()> fn);

    // True when a Host header names the loopback interface with this port (127.0.0.1, localhost, [::1]).
    static bool IsLoopbackHost(const std::string &host, int port);

    // Decodes a query text ("a=1&b=x+y") into name/value pairs in order; "+" is a space.
    static Params DecodeQuery(const std::string &query);

    // Header fields (the server's own four included) and their bytes (name, value and 4 per field) a
    // request may bring; browsers stay far below.
    static constexpr size_t MaxHeaderFields = 100;
    static constexpr size_t MaxHeaderBytes = 32 * 1024;

    // One request as the HTTP server parsed it.
    struct Request {
        std::string path;                                         // decoded path
        std::string target;                                       // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers; // names in any case
    };
    // The answer to one request, without sockets: 403 unless exactly one Host header names the loopback
    // with this port, 431 when the headers are too many or too large, else the handler's answer for the
    // path and the decoded query of the target (500 when the handler throws).
    static ListenerAnswer Answer(const Request &request, int port, const Handler &handler);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
