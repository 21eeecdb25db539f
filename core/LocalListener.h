// The HTTP server of the local command listener, on threads of its own, bound to loopback.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QObject;

// An answer of the local listener.
struct ListenerAnswer {
    int status = 200;
    QByteArray contentType; // empty: the server's default
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers = {}; // further header fields
};

class LocalListener {
public:
    using Params = QList<QPair<QString, QString>>;
    // Runs on a connection thread: path is the decoded path, params the decoded query in request order.
    using Handler = std::function<ListenerAnswer(const QString &path, const Params &params)>;

    explicit LocalListener(Handler handler);
    ~LocalListener();
    LocalListener(const LocalListener &) = delete;
    LocalListener &operator=(const LocalListener &) = delete;

    // Binds 127.0.0.1:port and serves on its own threads the pages of allowedOrigins (each as OriginOf
    // gives it); false when the port cannot be bound. A running listener is stopped first.
    bool Start(int port, const QStringList &allowedOrigins);
    // Stops accepting, releases requests waiting on the UI thread, ends open connections and joins every
    // thread. Safe to call on the UI thread at any time, also when nothing runs.
    void Stop();
    bool IsRunning() const;
    int Port() const;

    // A one-time address on this listener (http://127.0.0.1:port/open/ and random letters) whose first
    // request from the agent's own account within a minute is sent on to url (http or https); empty when
    // the listener does not run or url is no web address. It carries nothing of url, so it may travel on a
    // command line that other accounts can read, where url with the agent's token must not.
    QString Forward(const QString &url);

    // Runs fn on the thread of context (the UI thread) and waits until it has returned. Called from a
    // connection thread, the wait ends early (false) when the listener stops, and fn is then skipped if it
    // had not started. Called on context's own thread, fn runs at once.
    static bool RunOnThreadOf(QObject *context, std::function<void()> fn);

    // True when a Host header names the loopback interface with this port (127.0.0.1, localhost, [::1]).
    static bool IsLoopbackHost(const std::string &host, int port);

    // Decodes a query text ("a=1&b=x+y") into name/value pairs in order; "+" is a space.
    static Params DecodeQuery(const std::string &query);

    // The origin of an http or https address as "scheme://host:port" (host in lower case, the default
    // port written out), so that two spellings of one origin compare equal; empty for anything else
    // ("null", other schemes, no host, not an address).
    static QString OriginOf(const QString &url);

    // Header fields (the server's own four included) and their bytes (name, value and 4 per field) a
    // request may bring; browsers stay far below.
    static constexpr size_t MaxHeaderFields = 100;
    static constexpr size_t MaxHeaderBytes = 32 * 1024;
    // The longest request line the server takes.
    static constexpr size_t MaxRequestLine = 8192;
    // A client still sending its request line and headers beyond these (the limits above with their line
    // ends) is cut off while it sends.
    static constexpr size_t MaxHeadBytes = MaxRequestLine + MaxHeaderBytes + 2;
    static constexpr size_t MaxHeadLines = MaxHeaderFields + 2;

    // One request as the HTTP server parsed it.
    struct Request {
        std::string path;                                         // decoded path
        std::string target;                                       // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers; // names in any case
        std::string method = "GET";
    };
    // The answer to one request, without sockets: 403 unless exactly one Host header names the loopback
    // with this port, 431 when the headers are too many or too large, else the handler's answer for the
    // path and the decoded query of the target (500 when the handler throws).
    static ListenerAnswer Answer(const Request &request, int port, const Handler &handler);

    // The origin a request speaks for (as OriginOf gives it): its one Origin header, or when it has none
    // its one Referer header; empty when it has neither, several, or one that names no http(s) origin.
    static QString RequestOrigin(const Request &request);
    // The answer as above, for the pages of allowedOrigins only: a request whose RequestOrigin is not one
    // of them is refused (403) without the handler. OPTIONS and HEAD never reach the handler: a CORS or
    // private-network preflight is answered so that the browser lets the page's request through; other
    // OPTIONS get the methods, HEAD 405. An answer to a request with an Origin header names that origin
    // (Access-Control-Allow-Origin) so that the page may read it.
    static ListenerAnswer Answer(const Request &request, int port, const QStringList &allowedOrigins,
                                 const Handler &handler);

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};
