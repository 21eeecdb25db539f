// The fake call-centre server: every "/client/api/" endpoint over real HTTP, with recording and scripted
// faults.
#pragma once

#include "devserver/DemoData.h"
#include "devserver/Wire.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace devserver {

inline constexpr const char *kDefaultSignKey = "Qu0rS1gnKey";

struct Options {
    std::string project = "crm";
    std::string signKey = kDefaultSignKey;
    DemoData data = DemoData::builtin();
    std::string wwwRoot;           // static files under /<project>/; none when empty
    int maxClockSkewSeconds = 300; // how far "t" may stray from the server's own request time
    bool strictEncoding = true;    // refuse bodies that break the client's form encoding
};

struct RecordedRequest {
    std::string method;
    std::string path; // without the query
    std::string query;
    std::string contentType;
    std::string body;              // raw, as received
    std::vector<FormField> fields; // decoded, in body order
    std::chrono::system_clock::time_point time;

    bool hasField(const std::string &name) const;
    std::string field(const std::string &name) const; // first field of that name, empty when absent
    std::vector<std::string> fieldNames() const;
};

enum class FailureKind {
    CloseWithoutAnswer, // the connection closes before a single byte of the answer
    Status500,          // status 500 with a JSON body
    NotJson,            // status 200, a body that is not JSON
    Redirect,           // 302 to `location` (default: /<project>/moved.json, which answers code 0)
    Delay,              // waits delayMs, then answers normally (not at all if the client gave up meanwhile)
    CloseMidBody,       // headers and half of the normal body, then the connection closes
    NoAnswer,           // the request is read and never answered: the connection stays open, silent, until
                        // the client closes it, the fault is cleared or the server stops
    HugeBody,           // status 200, the normal answer padded to bodyBytes (a JSON answer stays valid JSON)
};

inline constexpr std::size_t kHugeBodyBytes = 10 * 1024 * 1024;

struct Failure {
    // count: requests it applies to, -1 until cleared; delayMs for Delay; location for Redirect.
    Failure(FailureKind kind, int count = 1, int delayMs = 0, std::string location = {})
        : kind(kind), count(count), delayMs(delayMs), location(std::move(location)) {}

    FailureKind kind;
    int count;
    int delayMs;
    std::string location;
    std::size_t bodyBytes = kHugeBodyBytes; // for HugeBody
};

struct DetailReport {
    std::string detailId;
    std::string status;
    std::string fini;
};

class DevServer {
public:
    explicit DevServer(Options options = {});
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Listens and serves on threads of its own; port 0 picks a free port. Gives the port, or -1.
    int start(const std::string &host = "127.0.0.1", int port = 0);
    void stop();
    bool isRunning() const;
    int port() const;
    std::string host() const;
    // "http://host:port/project", the base URL of every endpoint.
    std::string baseUrl() const;
    // "host:port", what the agent types into the login window's server field.
    std::string hostField() const;
    const std::string &project() const { return m_options.project; }
    const std::string &signKey() const { return m_options.signKey; }

    // Recording of every request received.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string &pathSuffix) const;
    void clearRequests();

    // A hung server, as one stopped by SIGSTOP: while paused, requests are taken in but neither recorded
    // nor answered; on resume those whose clients still wait are handled as usual.
    void pause();
    void resume();

    // Scripted faults and answers, matched by path suffix ("/client/api/validate_phone.json"); the earliest
    // scripted entry that matches applies, faults before answers.
    void scriptFailure(const std::string &pathSuffix, Failure failure);
    // Also releases the connections that a NoAnswer fault holds.
    void clearFailures(const std::string &pathSuffix = {});
    void scriptAnswer(const std::string &pathSuffix, const nlohmann::json &answer, int count = -1);
    void scriptRawAnswer(const std::string &pathSuffix, const std::string &body, int count = -1);
    void clearAnswers(const std::string &pathSuffix = {});

    // State the endpoints keep, for assertions.
    std::string agentStatus(const std::string &loginId) const;
    std::vector<std::string> statusHistory(const std::string &loginId) const;
    std::string taskStatus(const std::string &taskId) const;
    std::vector<DetailReport> detailReports(const std::string &taskId) const;
    // Forgets the task's reports and status so that all its records are handed out again.
    void resetTask(const std::string &taskId);
    // Queues a reminder for message.userId and raises that user's waterline; gives the message id.
    std::string addRemindMessage(RemindMessage message);
    // The waterline query_waterline would answer now ("0" when nothing waits) and the one acknowledged.
    std::string waterline(const std::string &userId) const;
    std::string acknowledgedWaterline(const std::string &userId) const;
    // "1" read, "2" ignored, empty while unhandled.
    std::string reminderHandling(const std::string &messageId) const;
    DemoData data() const;

private:
    struct ScriptedFailure {
        std::string suffix;
        Failure failure;
    };
    struct ScriptedAnswer {
        std::string suffix;
        std::string body;
        int count;
    };
    struct Reminder {
        RemindMessage message;
        long long seq = 0;
        std::string handling;
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json;charset=UTF-8";
    };

    void handle(const httplib::Request &req, httplib::Response &res);
    Reply answer(const std::string &method, const std::string &path, const std::vector<FormField> &fields,
                 const std::string &contentType, const std::string &rawBody);
    Reply answerApi(const std::string &endpoint, const std::vector<FormField> &fields,
                    const std::string &contentType, const std::string &rawBody);
    Reply answerGet(const std::string &path);
    // Holds the connection of this handler for ms (-1: without end); false as soon as the server stops, the
    // client closes the connection or (with releaseOnClear) the faults are cleared.
    bool holdConnection(int fd, int ms, bool releaseOnClear);
    // Waits while the server is paused; false when the client gave up or the server stops meanwhile.
    bool waitWhilePaused(const httplib::Request &req);

    Options m_options;
    mutable std::mutex m_mutex;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::string m_host;
    int m_port = -1;
    bool m_stopping = false;
    bool m_paused = false;
    long long m_failureGeneration = 0; // counts clearFailures calls
    std::condition_variable m_stopCv;

    std::vector<RecordedRequest> m_requests;
    std::vector<ScriptedFailure> m_failures;
    std::vector<ScriptedAnswer> m_answers;
    std::map<std::string, std::vector<std::string>> m_statuses;
    std::map<std::string, std::string> m_taskStatus;
    std::map<std::string, std::vector<DetailReport>> m_detailReports;
    std::vector<Reminder> m_reminders;
    std::map<std::string, long long> m_acknowledged;
    long long m_nextSeq = 1;
    long long m_nextMessageId = 1;
};

} // namespace devserver
