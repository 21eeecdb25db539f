// The signed request to the call-centre server, file download and the local port test.
#pragma once

#include "core/UJSONUtil.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

class HttpUtil {
public:
    // Signs params, posts them to url and returns the parsed JSON answer, or nothing on any failure.
    // While waiting, the calling (UI) thread keeps handling its events, so callers must tolerate re-entry.
    // timeoutMs: the server's silence that fails it, and the longest the whole request may take; 0 for
    // the time-out of requests the agent waits on (kInteractiveTimeoutMs).
    static JsonValue Request(const QString &url, const QString &loginId, const QString &pass,
                             QStringList params, int timeoutMs = 0);
    // The same request without waiting for it: done gets the answer (or nothing) from the event loop later,
    // never from inside this call; nothing comes once context is gone, which also abandons the request.
    static void RequestLater(const QString &url, const QString &loginId, const QString &pass,
                             QStringList params, QObject *context, std::function<void(JsonValue)> done,
                             int timeoutMs = 0);

    // Fetches url into savePath; blocks the calling thread without handling its events, so a download that
    // has not finished within kDownloadTimeoutMs counts as failed. Redirects are not followed.
    static bool downloadFile(const QString &url, const QString &savePath);

    // True only when binding an IPv4 TCP socket to aPort on all addresses fails with "address in use".
    static bool IsPortUsed(int aPort);

    // The request-signing constant K (the ini setting "signKey"), shared with the login's password encoding.
    static void SetSignKey(const QString &key);
    static QString SignKey();
    static QString DefaultSignKey() { return QStringLiteral("Qu0rS1gnKey"); }

    // The pieces of Request, exposed for the login and for tests.
    // T: seconds of the local wall-clock time read as UTC, minus 8 hours.
    static qint64 TimeValue();
    // Sorts params in place (case-insensitive) and returns the text whose MD5 is the signature.
    static QString SignatureText(const QString &key, const QString &loginId, const QString &pass,
                                 QStringList &params, qint64 t);
    static QString Md5Upper(const QString &text);
    // Form encoding of one text: UTF-8; A-Z a-z 0-9 * - . _ kept, space as "+", the rest as %XX.
    static QByteArray FormEncode(const QString &text);
    // The body: each line's name and value encoded separately and joined by "=", lines joined by "&".
    static QByteArray FormBody(const QStringList &lines);
    // Builds the final list (caller's lines sorted, then sign, loginId, password, t) for time t.
    static QStringList SignedParams(const QString &loginId, const QString &pass, QStringList params,
                                    qint64 t);
    // Posts body and returns the answer body; false on a transport failure, a status outside 2xx, an answer
    // larger than kMaxAnswerBytes, a server silent for longer than the request time-out or a request still
    // unanswered that long after it started. On the UI thread a plain-http connection stays open for the
    // next request to the same server; a request is sent again, once and on a fresh connection, only when
    // a kept connection closed before a byte of its answer came. No cookies, no redirects followed.
    // timeoutMs 0: the request time-out, which the login keeps.
    static bool PostForm(const QString &url, const QByteArray &body, QByteArray *answer, int timeoutMs = 0);

    // A request fails once the server has sent nothing for this long (connecting included), and once this
    // long has passed since it started.
    static void SetRequestTimeout(int ms);
    static int RequestTimeout();
    // The login's own time-out (PostForm's when given none) and the cap of every request.
    static constexpr int kDefaultRequestTimeoutMs = 60000;
    // What the agent waits on (the number check, statuses, task records) gives up within seconds: a server
    // that has not answered in this time is away, and the agent should hear so rather than wait a minute.
    static constexpr int kInteractiveTimeoutMs = 8000;
    // Background polling notices a silent server within a few cycles rather than minutes.
    static constexpr int kPollingTimeoutMs = 5000;
    // No endpoint answers with more than a few kilobytes; parsing megabytes would hold up the UI thread.
    static constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
    // The agent's picture: the whole program waits for it, so it gets a few seconds and a few megabytes.
    static constexpr int kDownloadTimeoutMs = 3000;
    static constexpr qint64 kMaxDownloadBytes = 4 * 1024 * 1024;

private:
    static QString s_signKey;
    static int s_requestTimeoutMs;
};
