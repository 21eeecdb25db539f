// The fake call-centre server: request checks, endpoint answers, recording and scripted faults.
#include "devserver/DevServer.h"

#include "core/OwnDescriptors.h"
#include "devserver/Avatar.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devserver {

using nlohmann::json;

namespace {

const char *const kJsonType = "application/json;charset=UTF-8";

// The JSON body shape for refusals: a numeric code and a message. The HTTP status is chosen
// separately by the caller, so most API refusals travel with status 200.
json error(int code, const std::string &message) {
    return {{"code", code}, {"message", message}};
}

// The first field of that name wins when a name is repeated. The pointer refers into the given
// vector, so it is valid only while that vector lives unchanged.
const FormField *findField(const std::vector<FormField> &fields, const std::string &name) {
    for (const FormField &f : fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

// An empty suffix matches any text, so a fault or answer scripted with an empty suffix applies to
// whatever request comes next.
bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Empty parts are dropped: "a,,b," gives a and b, and an empty text gives an empty list.
std::vector<std::string> splitIds(const std::string &text) {
    std::vector<std::string> ids;
    std::stringstream in(text);
    std::string id;
    while (std::getline(in, id, ',')) {
        if (!id.empty())
            ids.push_back(id);
    }
    return ids;
}

// True only when strtoll consumed the whole text. On false, value may still hold a partial number:
// "12a" leaves 12 in it, so callers must not use it.
bool parseInteger(const std::string &text, long long &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() + text.size();
}

int portOf(const sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    return -1;
}

// cpp-httplib gives a handler no socket; the accepted socket is found by its two ports. Only this handler's
// thread uses that socket; the other descriptors are merely looked at.
int findConnection(int localPort, int remotePort) {
    int found = -1;
    ForEachOwnDescriptor([&](int fd) {
        // Descriptors 0 to 2 and anything that is not a socket are passed over before their
        // addresses are asked for.
        struct stat st {};
        if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            return false;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        // A listening socket has no peer, so getpeername fails for it and the server's own
        // listener is skipped here.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0)
            return false;
        // Both ports are compared in a fixed direction. With the server on 8080 and the client on
        // 50000, the accepted socket has local 8080 and peer 50000; a client socket in the same
        // process has them reversed and does not match.
        if (portOf(local) != localPort || portOf(peer) != remotePort)
            return false;
        found = fd;
        return true;
    });
    return found;
}

// cpp-httplib always writes an answer; shutting the socket down first sends it nowhere.
void shutdownConnection(int fd) {
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

// True once the client has closed its end (or the connection broke). The request is already read, so any
// byte still readable belongs to a next request, which no client of this server sends.
bool peerClosed(int fd) {
    // The zero timeout makes this a mere look. It must not block, because the waiting loops call
    // it while they hold m_mutex.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return true;
    char byte = 0;
    // MSG_PEEK leaves any waiting byte in place, and a result of 0 means the peer has finished
    // sending.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The normal body grown to about size bytes: a JSON object gets a "padding" member, so it stays valid
// JSON; anything else gets trailing spaces.
std::string padded(const std::string &body, std::size_t size) {
    // A body already long enough is returned unchanged; the subtraction in the last line relies on
    // this, as the sizes are unsigned.
    if (body.size() >= size)
        return body;
    // With exceptions switched off, invalid JSON gives a discarded value, which is not an object
    // and so takes the trailing-spaces path.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object() && !body.empty() && body.back() == '}') {
        const std::string head =
            body.substr(0, body.size() - 1) + (parsed.empty() ? "" : ",") + "\"padding\":\"";
        // The 2 is for the closing quote and brace. {"code":0} grown to 30 bytes has a head of 21,
        // so 7 fill characters are added: 21 + 7 + 2 = 30. If the head alone is too long, the fill
        // is 0 and the result slightly exceeds size.
        const std::size_t fill = size > head.size() + 2 ? size - head.size() - 2 : 0;
        return head + std::string(fill, 'x') + "\"}";
    }
    return body + std::string(size - body.size(), ' ');
}

std::string contentTypeFor(const std::string &path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html;charset=UTF-8"},
        {".htm", "text/html;charset=UTF-8"},
        {".js", "application/javascript"},
        {".css", "text/css"},
        {".json", kJsonType},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain;charset=UTF-8"},
    };
    // The lookup is case-sensitive, so ".PNG" is served as application/octet-stream, as is a file
    // without an extension.
    const auto it = types.find(std::filesystem::path(path).extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Only srmId is always present; an empty text leaves its member out altogether instead of sending
// an empty string.
json messageJson(const RemindMessage &m) {
    json o = {{"srmId", m.id}};
    if (!m.title.empty())
        o["srmTitle"] = m.title;
    if (!m.content.empty())
        o["srmContent"] = m.content;
    if (!m.phone.empty())
        o["srmPhone"] = m.phone;
    if (!m.linkUrl.empty())
        o["srmLinkUrl"] = m.linkUrl;
    if (!m.pushTime.empty())
        o["srmPushTime_"] = m.pushTime;
    return o;
}

// The names are compared exactly as spelled here. A name added to this set also needs a branch in
// answerApi, since whatever no branch takes ends up in the waterline code at its end.
const std::set<std::string> kEndpoints = {
    "login.json",           "validate_phone.json",       "change_status.json",
    "load_taskphone.json",  "change_task_status.json",   "recive_detail_status.json",
    "query_waterline.json", "query_remind_message.json", "recive_waterline.json",
    "read_message.json",
};

const std::set<std::string> kAgentStatuses = {"10", "20", "30", "40", "70", "90", "100", "110"};

} // namespace

bool RecordedRequest::hasField(const std::string &name) const {
    return findField(fields, name) != nullptr;
}

// An absent field and an empty one both give an empty string; hasField tells them apart.
std::string RecordedRequest::field(const std::string &name) const {
    const FormField *f = findField(fields, name);
    return f ? f->value : std::string();
}

std::vector<std::string> RecordedRequest::fieldNames() const {
    std::vector<std::string> names;
    for (const FormField &f : fields)
        names.push_back(f.name);
    return names;
}

// The configured reminders go through addRemindMessage so that they get sequence numbers and ids
// the same way as those added later.
DevServer::DevServer(Options options) : m_options(std::move(options)) {
    for (const RemindMessage &m : m_options.data.reminders)
        addRemindMessage(m);
}

DevServer::~DevServer() {
    stop();
}

// A running server is stopped first, so calling this again restarts it. Recorded requests,
// scripted entries and endpoint state are kept across the restart.
int DevServer::start(const std::string &host, int port) {
    stop();
    auto server = std::make_unique<httplib::Server>();
    // One request per connection: the client opens a fresh one each time, and stop() need not wait out
    // idle keep-alive connections.
    server->set_keep_alive_max_count(1);
    // Address reuse only: the library's default also shares the port, which lets two servers bind one port.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->Post(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });
    server->Get(".*", [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); });

    int bound = -1;
    if (port == 0)
        bound = server->bind_to_any_port(host);
    else if (server->bind_to_port(host, port))
        bound = port;
    // On a failed bind the new server object is simply dropped; m_port is still -1 from the stop()
    // above.
    if (bound <= 0)
        return -1;

    {
        // m_stopping must be cleared before the accept loop starts, otherwise the first delayed or
        // paused request would be dropped as if the server were shutting down.
        std::lock_guard lock(m_mutex);
        m_stopping = false;
        m_host = host;
        m_port = bound;
    }
    m_server = std::move(server);
    // Set when the accept loop returns, so the wait below can also end if listening fails at once.
    // Shared ownership keeps the flag valid for both the thread and this function.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([server = m_server.get(), finished] {
        server->listen_after_bind();
        *finished = true;
    });
    // stop() only reaches a server that already runs its accept loop.
    while (!m_server->is_running() && !*finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*finished) {
        stop();
        return -1;
    }
    return bound;
}

// Ends the held handlers first, then the accept loop, then the thread. It may be called repeatedly
// or before any start(), as the server and the thread are each checked before use.
void DevServer::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Handlers held by a pause, a delay or a NoAnswer fault wait on this condition. Without the
    // wake-up they would sit out their time slice, and without m_stopping a NoAnswer hold could
    // keep the join below waiting.
    m_stopCv.notify_all();
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    // The thread uses a raw pointer to the server, so the object may go only after the join.
    m_server.reset();
    // The lock is taken again only after the join: handlers need m_mutex to finish, so holding it
    // throughout would deadlock.
    std::lock_guard lock(m_mutex);
    m_port = -1;
}

// The port doubles as the running flag: it is positive from a successful bind until stop() has
// finished, and -1 otherwise.
bool DevServer::isRunning() const {
    std::lock_guard lock(m_mutex);
    return m_port > 0;
}

int DevServer::port() const {
    std::lock_guard lock(m_mutex);
    return m_port;
}

std::string DevServer::host() const {
    std::lock_guard lock(m_mutex);
    return m_host;
}

std::string DevServer::hostField() const {
    std::lock_guard lock(m_mutex);
    return m_host + ":" + std::to_string(m_port);
}

// hostField() takes the lock itself. m_options is read without one because nothing changes it
// after construction.
std::string DevServer::baseUrl() const {
    return "http://" + hostField() + "/" + m_options.project;
}

// Gives a copy, so the caller can examine it while handlers go on adding requests.
std::vector<RecordedRequest> DevServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> DevServer::requests(const std::string &pathSuffix) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest &r : m_requests) {
        if (endsWith(r.path, pathSuffix))
            out.push_back(r);
    }
    return out;
}

void DevServer::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

// Entries are appended and searched from the front, so an older matching entry hides this one
// until its count is used up or it is cleared.
void DevServer::scriptFailure(const std::string &pathSuffix, Failure failure) {
    std::lock_guard lock(m_mutex);
    m_failures.push_back({pathSuffix, std::move(failure)});
}

void DevServer::clearFailures(const std::string &pathSuffix) {
    {
        std::lock_guard lock(m_mutex);
        // An empty suffix removes all faults; otherwise the suffix must equal the scripted one
        // exactly, unlike the ends-with match used for requests.
        std::erase_if(m_failures,
                      [&](const ScriptedFailure &f) { return pathSuffix.empty() || f.suffix == pathSuffix; });
        // Each holder compares this number with the one it saw on starting. A counter, unlike a
        // flag, needs no reset and does not release holds that begin after the clear. It rises
        // whatever the suffix, so holds for other paths are released too.
        ++m_failureGeneration;
    }
    m_stopCv.notify_all();
}

void DevServer::scriptAnswer(const std::string &pathSuffix, const json &answer, int count) {
    scriptRawAnswer(pathSuffix, answer.dump(), count);
}

// The body is sent as given, with status 200 and the JSON content type, and need not be valid
// JSON. The endpoint itself is not run, so there are no sign-in checks and no state changes.
void DevServer::scriptRawAnswer(const std::string &pathSuffix, const std::string &body, int count) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back({pathSuffix, body, count});
}

void DevServer::clearAnswers(const std::string &pathSuffix) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_answers,
                  [&](const ScriptedAnswer &a) { return pathSuffix.empty() || a.suffix == pathSuffix; });
}

// The latest entry of the history that change_status.json builds up; empty for an agent that has
// reported nothing.
std::string DevServer::agentStatus(const std::string &loginId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_statuses.find(loginId);
    return it == m_statuses.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> DevServer::statusHistory(const std::string &loginId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_statuses.find(loginId);
    return it == m_statuses.end() ? std::vector<std::string>() : it->second;
}

std::string DevServer::taskStatus(const std::string &taskId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_taskStatus.find(taskId);
    return it == m_taskStatus.end() ? std::string() : it->second;
}

std::vector<DetailReport> DevServer::detailReports(const std::string &taskId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_detailReports.find(taskId);
    return it == m_detailReports.end() ? std::vector<DetailReport>() : it->second;
}

void DevServer::resetTask(const std::string &taskId) {
    std::lock_guard lock(m_mutex);
    m_taskStatus.erase(taskId);
    m_detailReports.erase(taskId);
}

// Ids and sequence numbers are separate counters: the id names the message to the client, while
// the sequence number gives its place in the waterline.
std::string DevServer::addRemindMessage(RemindMessage message) {
    std::lock_guard lock(m_mutex);
    long long numeric = 0;
    if (message.id.empty()) {
        message.id = std::to_string(m_nextMessageId);
        numeric = m_nextMessageId;
    } else if (!parseInteger(message.id, numeric)) {
        // Discards what a failed parse may leave behind, so an id such as "12a" does not move the
        // id counter.
        numeric = 0;
    }
    // Keeps generated ids above the numeric ones given explicitly: after a message with id "7",
    // the next generated id is at least 8.
    m_nextMessageId = std::max(m_nextMessageId, numeric + 1);
    m_reminders.push_back({message, m_nextSeq++, {}});
    return message.id;
}

// The highest sequence number still waiting for the user. With 2 acknowledged and 1, 3 and 4
// unhandled it is "4"; once 3 and 4 are handled it is "0". Takes m_mutex, so it must not be called
// with the lock held.
std::string DevServer::waterline(const std::string &userId) const {
    std::lock_guard lock(m_mutex);
    const auto ack = m_acknowledged.find(userId);
    const long long acknowledged = ack == m_acknowledged.end() ? 0 : ack->second;
    long long top = 0;
    for (const Reminder &r : m_reminders) {
        if (r.message.userId == userId && r.seq > acknowledged && r.handling.empty())
            top = std::max(top, r.seq);
    }
    return std::to_string(top);
}

std::string DevServer::acknowledgedWaterline(const std::string &userId) const {
    std::lock_guard lock(m_mutex);
    const auto ack = m_acknowledged.find(userId);
    return std::to_string(ack == m_acknowledged.end() ? 0 : ack->second);
}

std::string DevServer::reminderHandling(const std::string &messageId) const {
    std::lock_guard lock(m_mutex);
    for (const Reminder &r : m_reminders) {
        if (r.message.id == messageId)
            return r.handling;
    }
    return {};
}

DemoData DevServer::data() const {
    return m_options.data;
}

bool DevServer::holdConnection(int fd, int ms, bool releaseOnClear) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(m_mutex);
    // Taken under the lock at the start of the hold, so only a clearFailures call made after this
    // point counts as a release.
    const long long generation = m_failureGeneration;
    for (;;) {
        const auto slice = std::chrono::milliseconds(50);
        // A closing client does not signal m_stopCv, so the wait is cut into slices of at most 50
        // ms with a look at the socket after each. A hold of 120 ms waits about 50, 50 and 20.
        const auto until = ms < 0 ? Clock::now() + slice : std::min(deadline, Clock::now() + slice);
        // The wait gives the predicate's value, so true means a stop or a clear, not that time ran
        // out. The mutex is released while waiting, which lets other requests proceed.
        if (m_stopCv.wait_until(lock, until, [&] {
                return m_stopping || (releaseOnClear && generation != m_failureGeneration);
            }))
            return false;
        // If the socket was not found, fd is -1 and the hold ends only by time, stop or clear.
        if (fd >= 0 && peerClosed(fd))
            return false;
        if (ms >= 0 && Clock::now() >= deadline)
            return true;
    }
}

// Affects requests that reach waitWhilePaused from now on; those already past it carry on.
void DevServer::pause() {
    std::lock_guard lock(m_mutex);
    m_paused = true;
}

void DevServer::resume() {
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
    }
    m_stopCv.notify_all();
}

bool DevServer::waitWhilePaused(const httplib::Request &req) {
    std::unique_lock lock(m_mutex);
    if (!m_paused)
        return true;
    // The descriptor search makes many system calls, so it runs without the lock. A resume or stop
    // in that gap is not lost, because the wait below tests its condition before sleeping.
    lock.unlock();
    const int fd = findConnection(req.local_port, req.remote_port);
    lock.lock();
    for (;;) {
        // A stop takes precedence: if the server is stopping, the request is dropped even when the
        // pause has ended too.
        if (m_stopCv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_stopping || !m_paused; }))
            return !m_stopping;
        if (fd >= 0 && peerClosed(fd))
            return false;
    }
}

void DevServer::handle(const httplib::Request &req, httplib::Response &res) {
    // Comes before the recording, so a request abandoned during a pause leaves no trace in
    // m_requests and uses up no scripted entry.
    if (!waitWhilePaused(req)) {
        shutdownConnection(findConnection(req.local_port, req.remote_port));
        res.status = 500;
        return;
    }
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // req.path has the query removed, so it is cut from the raw target: "/crm/a.json?x=1" gives
    // "x=1".
    const std::size_t q = req.target.find('?');
    rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    rec.contentType = req.get_header_value("Content-Type");
    rec.body = req.body;
    rec.fields = parseForm(req.method == "POST" ? req.body : rec.query);
    rec.time = std::chrono::system_clock::now();

    std::optional<Failure> failure;
    std::optional<std::string> scripted;
    {
        // Recording and choosing the scripted entry share one lock, so a fault with count 1 hits
        // exactly one of several simultaneous requests.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(rec);
        for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
            if (endsWith(req.path, it->suffix)) {
                failure = it->failure;
                // A count of 2 drops to 1 and stays; at 0 the entry goes. Counts of zero or below
                // are never reduced, so they last until cleared. The failure is copied first, and
                // the loop must end after the erase because the iterator is no longer valid.
                if (it->failure.count > 0 && --it->failure.count == 0)
                    m_failures.erase(it);
                break;
            }
        }
        // Skipped when a fault was chosen, so the scripted answer keeps its count. A delayed, cut
        // or enlarged reply is therefore built from the endpoint's own answer.
        for (auto it = m_answers.begin(); !failure && it != m_answers.end(); ++it) {
            if (endsWith(req.path, it->suffix)) {
                scripted = it->body;
                if (it->count > 0 && --it->count == 0)
                    m_answers.erase(it);
                break;
            }
        }
    }

    // Kinds that return inside the switch never reach answer(), so the endpoint's state stays as
    // it was. Delay, CloseMidBody and HugeBody go on and do change it.
    if (failure) {
        switch (failure->kind) {
        case FailureKind::CloseWithoutAnswer:
            shutdownConnection(findConnection(req.local_port, req.remote_port));
            res.status = 500;
            return;
        case FailureKind::NoAnswer: {
            const int fd = findConnection(req.local_port, req.remote_port);
            // The result does not matter here: whichever way the hold ends, the connection is
            // closed without an answer.
            holdConnection(fd, -1, true);
            shutdownConnection(fd);
            res.status = 500;
            return;
        }
        case FailureKind::Status500:
            res.status = 500;
            res.set_content(error(500, "服务器内部错误").dump(), kJsonType);
            return;
        case FailureKind::NotJson:
            res.status = 200;
            res.set_content(
                "<html><head><title>系统维护</title></head><body>系统维护中，请稍后再试</body></html>",
                "text/html;charset=UTF-8");
            return;
        case FailureKind::Redirect:
            res.set_redirect(
                failure->location.empty() ? "/" + m_options.project + "/moved.json" : failure->location, 302);
            return;
        case FailureKind::Delay: {
            const int fd = findConnection(req.local_port, req.remote_port);
            // Clearing the faults does not shorten a delay. If the client leaves or the server
            // stops first, the request is dropped before the endpoint runs.
            if (!holdConnection(fd, failure->delayMs, false)) {
                shutdownConnection(fd);
                res.status = 500;
                return;
            }
            break;
        }
        case FailureKind::CloseMidBody:
        case FailureKind::HugeBody:
            break;
        }
    }

    Reply reply;
    if (scripted)
        reply.body = *scripted;
    else
        reply = answer(rec.method, rec.path, rec.fields, rec.contentType, rec.body);

    if (failure && failure->kind == FailureKind::HugeBody) {
        // The status is forced to 200 even if the endpoint's answer was a 404.
        reply.status = 200;
        reply.body = padded(reply.body, failure->bodyBytes);
    }
    res.status = reply.status;
    // Half of a one-byte body is nothing, so bodies of 0 or 1 byte are sent whole by the normal
    // path.
    if (failure && failure->kind == FailureKind::CloseMidBody && reply.body.size() > 1) {
        // The library calls the provider after this function has returned, so the lambda needs its
        // own copy of the body.
        const std::string body = reply.body;
        res.set_content_provider(body.size(), reply.contentType,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                     // The headers announce the full size but only half is
                                     // written: 50 bytes of 101. Returning false then makes the
                                     // library give up on the connection.
                                     if (offset == 0)
                                         sink.write(body.data(), body.size() / 2);
                                     return false;
                                 });
        return;
    }
    res.set_content(reply.body, reply.contentType);
}

DevServer::Reply DevServer::answer(const std::string &method, const std::string &path,
                                   const std::vector<FormField> &fields, const std::string &contentType,
                                   const std::string &rawBody) {
    // With project "crm", "/crm/client/api/login.json" loses "/crm/" here and "client/api/"
    // further down, leaving the endpoint name "login.json".
    const std::string prefix = "/" + m_options.project + "/";
    if (path.rfind(prefix, 0) != 0)
        return {404, error(404, "不存在的路径").dump()};
    const std::string rest = path.substr(prefix.size());
    if (method == "GET")
        return answerGet(rest);
    if (rest == "moved.json")
        return {200, json{{"code", 0}, {"message", "moved"}}.dump()};
    const std::string api = "client/api/";
    if (rest.rfind(api, 0) != 0)
        return {404, error(404, "不存在的路径").dump()};
    return answerApi(rest.substr(api.size()), fields, contentType, rawBody);
}

DevServer::Reply DevServer::answerGet(const std::string &rest) {
    const std::vector<Agent> &agents = m_options.data.agents;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        // Agent icons come before static files and need no wwwRoot. iconPath is compared without a
        // leading slash, and the agent's position in the list selects the picture.
        if (!agents[i].iconPath.empty() && agents[i].iconPath == rest)
            return {200, avatarPng(i), "image/png"};
    }
    if (!m_options.wwwRoot.empty()) {
        const std::filesystem::path relative = std::filesystem::path(rest.empty() ? "index.html" : rest);
        // Compares whole path components, so "../x" is turned down while a name such as "a..b" is
        // not.
        const bool escapes =
            std::any_of(relative.begin(), relative.end(), [](const auto &p) { return p == ".."; });
        std::filesystem::path file = std::filesystem::path(m_options.wwwRoot) / relative;
        if (!escapes && std::filesystem::is_directory(file))
            file /= "index.html";
        // Joining an absolute path with "/" discards the root on the left, so a rest that begins
        // with a slash would be looked up outside wwwRoot without the is_relative test.
        if (!escapes && relative.is_relative() && std::filesystem::is_regular_file(file)) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            return {200, content.str(), contentTypeFor(file.string())};
        }
    }
    return {404, "not found", "text/plain;charset=UTF-8"};
}

// The checks run in a fixed order: endpoint, content type, encoding, account, password, then time
// and signature. A request with several mistakes gets the code of the first one.
DevServer::Reply DevServer::answerApi(const std::string &endpoint, const std::vector<FormField> &fields,
                                      const std::string &contentType, const std::string &rawBody) {
    if (!kEndpoints.contains(endpoint))
        return {404, error(404, "接口不存在: " + endpoint).dump()};
    // Refusals keep HTTP status 200; the client has to look at the code in the body.
    auto refuse = [](int code, const std::string &message) {
        return Reply{200, error(code, message).dump()};
    };
    if (contentType.rfind("application/x-www-form-urlencoded", 0) != 0)
        return refuse(100, "请求格式错误: Content-Type 应为 application/x-www-form-urlencoded");
    // Needs the raw body, because the decoded fields no longer show how they were encoded.
    if (m_options.strictEncoding) {
        const std::string fault = encodingFault(rawBody);
        if (!fault.empty())
            return refuse(100, "请求体编码错误: " + fault);
    }
    // Unlike required() below, this separates an absent field from one that is present but empty.
    auto value = [&](const char *name) {
        const FormField *f = findField(fields, name);
        return f ? std::optional<std::string>(f->value) : std::nullopt;
    };

    const std::optional<std::string> loginId = value("loginId");
    const std::optional<std::string> password = value("password");
    if (!loginId || !password)
        return refuse(100, "缺少参数: loginId, password");
    const Agent *agent = m_options.data.findAgent(*loginId);
    if (!agent)
        return refuse(101, "账号不存在");
    // The client sends the password in encoded form, so the stored one is encoded with the same
    // key before comparing.
    if (*password != encodePassword(agent->password, m_options.signKey))
        return refuse(102, "密码错误");

    // Answered before the signature part, so a login needs neither sign nor t.
    if (endpoint == "login.json") {
        return {200, json{{"code", 0},
                          {"message", "登录成功"},
                          {"userId", agent->userId},
                          {"sipNumber", agent->sipNumber},
                          {"sipPassword", agent->sipPassword},
                          {"iconPath", agent->iconPath},
                          {"realName", agent->realName},
                          {"token", agent->token},
                          {"disablePhone", agent->disablePhone},
                          {"bigVersion", agent->bigVersion},
                          {"arrangeSeconds", agent->arrangeSeconds}}
                         .dump()};
    }

    const std::optional<std::string> sign = value("sign");
    const std::optional<std::string> t = value("t");
    if (!sign || !t)
        return refuse(100, "缺少参数: sign, t");
    long long tValue = 0;
    // t is in milliseconds but must fall on a whole second: "1700000000000" passes,
    // "1700000000123" is refused.
    if (!parseInteger(*t, tValue) || !endsWith(*t, "000"))
        return refuse(104, "时间参数无效");
    const long long skew = tValue / 1000 - requestTime(std::time(nullptr));
    // The limit itself is still accepted: with 300, a difference of 300 seconds passes in either
    // direction and 301 does not.
    if (skew > m_options.maxClockSkewSeconds || skew < -m_options.maxClockSkewSeconds)
        return refuse(104, "请求已过期，请检查系统时间");
    // The remaining fields keep their body order. loginId, password and t are handed to
    // signatureText separately, and sign cannot be part of the text it signs.
    std::vector<FormField> callerFields;
    for (const FormField &f : fields) {
        if (f.name != "sign" && f.name != "loginId" && f.name != "password" && f.name != "t")
            callerFields.push_back(f);
    }
    const std::string expected =
        signatureOf(signatureText(m_options.signKey, *loginId, *password, callerFields, *t));
    if (*sign != expected)
        return refuse(103, "签名校验失败");

    // An empty value counts as missing here, and out is written only on success.
    auto required = [&](const char *name, std::string &out) {
        const std::optional<std::string> v = value(name);
        if (!v || v->empty())
            return false;
        out = *v;
        return true;
    };
    auto missing = [&](const char *name) { return refuse(100, std::string("缺少参数: ") + name); };
    const json ok = {{"code", 0}, {"message", "操作成功"}};

    if (endpoint == "validate_phone.json") {
        std::string phone;
        if (!required("phone", phone))
            return missing("phone");
        for (const PhoneInfo &p : m_options.data.phones) {
            if (p.phone == phone) {
                return {200, json{{"code", p.code},
                                  {"message", p.message},
                                  {"needZore", p.needZore},
                                  {"city", p.city},
                                  {"isp", p.isp}}
                                 .dump()};
            }
        }
        // A number not in the demo data is accepted too: code 0 with empty details.
        return {200, json{{"code", 0}, {"message", ""}, {"needZore", 0}, {"city", ""}, {"isp", ""}}.dump()};
    }

    if (endpoint == "change_status.json") {
        std::string status;
        if (!required("status", status))
            return missing("status");
        if (!kAgentStatuses.contains(status))
            return refuse(106, "无效的坐席状态: " + status);
        // Locked only once the input has been accepted; the lock lasts until the return. The list
        // grows with each report, repeats included.
        std::lock_guard lock(m_mutex);
        m_statuses[agent->loginId].push_back(status);
        return {200, ok.dump()};
    }

    if (endpoint == "load_taskphone.json" || endpoint == "change_task_status.json" ||
        endpoint == "recive_detail_status.json") {
        std::string taskId;
        if (!required("taskId", taskId))
            return missing("taskId");
        const Task *task = nullptr;
        // The search does not stop at a match, so if two tasks share an id the later one is used.
        for (const Task &candidate : m_options.data.tasks) {
            if (candidate.id == taskId)
                task = &candidate;
        }
        if (!task)
            return refuse(107, "任务不存在: " + taskId);

        if (endpoint == "change_task_status.json") {
            std::string status;
            if (!required("status", status))
                return missing("status");
            std::lock_guard lock(m_mutex);
            m_taskStatus[taskId] = status;
            return {200, ok.dump()};
        }

        if (endpoint == "recive_detail_status.json") {
            std::string detailId, status;
            if (!required("detailId", detailId))
                return missing("detailId");
            if (!required("status", status))
                return missing("status");
            // The record must belong to the named task; an id from another task is refused.
            if (std::none_of(task->records.begin(), task->records.end(),
                             [&](const TaskRecord &r) { return r.id == detailId; }))
                return refuse(108, "任务详情不存在: " + detailId);
            if (status != "2" && status != "3" && status != "4")
                return refuse(106, "无效的详情状态: " + status);
            std::lock_guard lock(m_mutex);
            // fini is optional and is stored as empty when absent. Repeated reports for one record
            // are all kept, in order of arrival.
            m_detailReports[taskId].push_back({detailId, status, value("fini").value_or("")});
            return {200, ok.dump()};
        }

        // A record is out while the client names it in cacheIds; once reported it is done.
        long long limit = 5;
        // Without the field the limit stays 5. Otherwise parseInteger overwrites it: "0" is
        // refused, and "250" passes but is cut to 100 below.
        if (const auto l = value("limit"); l && (!parseInteger(*l, limit) || limit < 1))
            return refuse(106, "无效的参数 limit: " + *l);
        limit = std::min<long long>(limit, 100);
        const std::vector<std::string> held = splitIds(value("cacheIds").value_or(""));
        std::set<std::string> skip(held.begin(), held.end());
        {
            std::lock_guard lock(m_mutex);
            for (const DetailReport &r : m_detailReports[taskId])
                skip.insert(r.detailId);
        }
        json list = json::array();
        // Goes in task order. With records A to D, A in cacheIds, C reported and a limit of 2, the
        // list holds B and D.
        for (const TaskRecord &r : task->records) {
            if (static_cast<long long>(list.size()) >= limit)
                break;
            if (!skip.contains(r.id))
                list.push_back({{"id", r.id}, {"phones", r.phones}, {"taskId", taskId}});
        }
        // total counts all records of the task, including those held or reported, so it does not
        // shrink as work is done.
        return {200, json{{"code", 0}, {"total", task->records.size()}, {"list", list}}.dump()};
    }

    if (endpoint == "read_message.json") {
        std::string ids, type;
        if (!required("messageIds", ids))
            return missing("messageIds");
        if (!required("type", type))
            return missing("type");
        if (type != "1" && type != "2")
            return refuse(106, "无效的处理类型: " + type);
        const std::vector<std::string> list = splitIds(ids);
        std::lock_guard lock(m_mutex);
        for (Reminder &r : m_reminders) {
            // Ids that are unknown or belong to another user are passed over, and the answer is
            // still a success. A reminder marked here drops out of the waterline and the message
            // list.
            if (r.message.userId == agent->userId &&
                std::find(list.begin(), list.end(), r.message.id) != list.end())
                r.handling = type;
        }
        return {200, ok.dump()};
    }

    // The three waterline endpoints.
    std::string userId;
    if (!required("userId", userId))
        return missing("userId");
    // The userId must be that of the signed-in agent, so one agent cannot query another's
    // reminders.
    if (userId != agent->userId)
        return refuse(109, "用户不匹配");
    // Must stay ahead of the lock below: waterline() locks m_mutex itself, and the mutex is not
    // recursive.
    if (endpoint == "query_waterline.json")
        return {200, json{{"code", 0}, {"wl", waterline(userId)}}.dump()};

    std::string wlText;
    long long wl = 0;
    if (!required("wl", wlText))
        return missing("wl");
    if (!parseInteger(wlText, wl))
        return refuse(106, "无效的水位线: " + wlText);
    std::lock_guard lock(m_mutex);
    // Creates the entry with 0 on first use, which means nothing has been acknowledged. The
    // reference is used only under the lock.
    long long &acknowledged = m_acknowledged[userId];
    if (endpoint == "recive_waterline.json") {
        // The acknowledged mark never moves back: with 5 stored, a late report of 3 leaves it at
        // 5.
        acknowledged = std::max(acknowledged, wl);
        return {200, ok.dump()};
    }
    json list = json::array();
    for (const Reminder &r : m_reminders) {
        // Takes those above the acknowledged mark up to and including wl: with 2 acknowledged and
        // wl 4, numbers 3 and 4. Listing does not acknowledge, so the same query can be repeated
        // until recive_waterline.json raises the mark.
        if (r.message.userId == userId && r.seq > acknowledged && r.seq <= wl && r.handling.empty())
            list.push_back(messageJson(r.message));
    }
    return {200, json{{"code", 0}, {"list", list}}.dump()};
}

} // namespace devserver
