// Fuzzes the local listener's handling of a parsed request without sockets: the Host check, the header
// limits, the split of the target and the query decoding, and that well-encoded parameters come back whole.
//
// Input: lines separated by "\n": the port, the decoded path, the target, then header fields "Name: value".
#include "core/LocalListener.h"
#include "fuzz/FuzzCheck.h"

#include <QByteArray>
#include <QUrl>
#include <cstdint>
#include <string>
#include <vector>

using fuzzcheck::require;

namespace {

std::string lowerAscii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// The Host values that name the loopback with this port, found without the listener's code.
bool namesLoopback(const std::string &host, int port) {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port))
        return false;
    const std::string name = lowerAscii(host.substr(0, colon));
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

QString describe(const LocalListener::Request &request) {
    QString text = QString::fromStdString(request.path) + "\n" + QString::fromStdString(request.target);
    for (const auto &[name, value] : request.headers)
        text += "\n" + QString::fromStdString(name) + ": " + QString::fromStdString(value);
    return text;
}

// A query written the way pages write one: each name and value percent-encoded, spaces as "+" or "%20".
std::string encodeQuery(const LocalListener::Params &params, bool plusForSpace) {
    const auto encode = [plusForSpace](const QString &text) {
        // encodeURIComponent leaves these unencoded too.
        QByteArray encoded = QUrl::toPercentEncoding(text, "!'()*");
        if (plusForSpace)
            encoded.replace("%20", "+");
        return encoded.toStdString();
    };
    std::string query;
    for (const auto &[name, value] : params)
        query += (query.empty() ? "" : "&") + encode(name) + "=" + encode(value);
    return query;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> lines = input.split('\n');
    bool portOk = false;
    int port = lines.value(0).toInt(&portOk);
    if (!portOk || port <= 0 || port > 65535)
        port = 12000;
    LocalListener::Request request{lines.value(1).toStdString(), lines.value(2).toStdString(), {}};
    const size_t mark = request.target.find('?');
    const std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
    int hosts = 0;
    bool hostOk = false;
    size_t headerBytes = 0;
    for (qsizetype i = 3; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        const std::string name = lines[i].left(colon < 0 ? lines[i].size() : colon).toStdString();
        const std::string value = colon < 0 ? std::string() : lines[i].mid(colon + 1).trimmed().toStdString();
        request.headers.emplace_back(name, value);
        headerBytes += name.size() + value.size() + 4;
        if (lowerAscii(name) == "host") {
            ++hosts;
            hostOk = namesLoopback(value, port);
        }
    }

    // Exactly one Host naming the loopback with the port, within the limits, reaches the handler, with the
    // path as parsed and the query of the target decoded; everything else is refused without it.
    bool called = false;
    QString seenPath;
    LocalListener::Params seenParams;
    const ListenerAnswer answer =
        LocalListener::Answer(request, port, [&](const QString &path, const LocalListener::Params &params) {
            called = true;
            seenPath = path;
            seenParams = params;
            return ListenerAnswer{200, "text/html", "handled"};
        });
    const bool allowed = hosts == 1 && hostOk;
    const bool withinLimits = request.headers.size() <= LocalListener::MaxHeaderFields &&
                              headerBytes <= LocalListener::MaxHeaderBytes;
    require(called == (allowed && withinLimits),
            "the handler ran for a refused request, or not for an allowed one", describe(request));
    if (!called) {
        require(answer.status == (allowed ? 431 : 403), "wrong refusal", describe(request));
    } else {
        require(answer.status == 200 && answer.body == "handled", "the handler's answer was changed",
                describe(request));
        require(seenPath == QString::fromUtf8(QByteArray::fromStdString(request.path)), "path changed",
                describe(request));
        require(seenParams == LocalListener::DecodeQuery(query), "parameters are not the target's query",
                describe(request));
    }
    for (const auto &[name, value] : request.headers)
        require(LocalListener::IsLoopbackHost(value, port) == namesLoopback(value, port),
                "loopback Host check disagrees", QString::fromStdString(value));

    // A query has one parameter per non-empty piece between "&"; a piece without "=" has an empty value.
    const LocalListener::Params decoded = LocalListener::DecodeQuery(query);
    qsizetype next = 0;
    for (const QByteArray &piece : QByteArray::fromStdString(query).split('&')) {
        if (piece.isEmpty())
            continue;
        require(next < decoded.size(), "a piece of the query was lost", QString::fromStdString(query));
        if (!piece.contains('='))
            require(decoded[next].second.isEmpty(), "a piece without \"=\" has a value",
                    QString::fromStdString(query));
        ++next;
    }
    require(decoded.size() == next, "more parameters than pieces", QString::fromStdString(query));

    // Parameters a page encodes properly come back whole, in order, whatever their text.
    LocalListener::Params params;
    for (const auto &[name, value] : request.headers)
        params.append({QString::fromUtf8(QByteArray::fromStdString(name)),
                       QString::fromUtf8(QByteArray::fromStdString(value))});
    for (bool plus : {false, true}) {
        const std::string encoded = encodeQuery(params, plus);
        require(LocalListener::DecodeQuery(encoded) == params, "encoded parameters do not decode back",
                QString::fromStdString(encoded));
    }
    return 0;
}
