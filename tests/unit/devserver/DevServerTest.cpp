// Tests of the fake call-centre server, driven by a client written here from the protocol's rules.
#include "devserver/DevServer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using devserver::DevServer;
using devserver::Failure;
using devserver::FailureKind;
using nlohmann::json;

namespace {

// Goes into both the signature text and the encoded password, so it has to equal the key the
// server uses by default.
const std::string kKey = "Qu0rS1gnKey";
// Carries the /crm prefix that requests need on the wire. The server's scripting and lookup calls
// below take the path without it, as in "/client/api/validate_phone.json".
const std::string kApi = "/crm/client/api/";

// Holds plain, unencoded text; join() does the encoding. Lists of these keep their order because
// the order of fields in the body is itself tested.
struct Param {
    std::string name;
    std::string value;
};

// Form encoding as the client sends it: A-Z a-z 0-9 * - . _ kept, space "+", everything else %XX.
std::string encode(const std::string &text) {
    std::string out;
    // The unsigned type matters: std::isalnum is undefined for negative values, which the bytes of
    // UTF-8 text would be as plain char. Such text is escaped byte by byte, in upper-case hex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += QByteArray(1, static_cast<char>(c)).toHex().toUpper().prepend('%').toStdString();
    }
    return out;
}

// Base64 in lines of 76 characters, with CRLF after each full line, including a last one that is
// exactly full. So 57 bytes give 76 characters plus CRLF, while 37 bytes give 52 characters and no
// break.
std::string base64WithLines(const std::string &bytes) {
    const QByteArray flat = QByteArray::fromStdString(bytes).toBase64();
    std::string out;
    for (qsizetype i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76).toStdString() + (i + 76 <= flat.size() ? "\r\n" : "");
    return out;
}

// Password and key are encoded separately, joined, and encoded once more. For "1001pass" that is
// 12 + 16 = 28 characters inside and 40 outside. Line breaks produced by the inner step are
// encoded as data by the outer one.
std::string encodedPassword(const std::string &password, const std::string &key = kKey) {
    return base64WithLines(base64WithLines(password) + base64WithLines(key));
}

// Reads the local wall clock as if it were UTC and takes off eight hours. In a UTC+8 zone this is
// the true epoch time; elsewhere it differs from it by the distance to that zone.
qint64 requestTimeNow() {
    const QDateTime local = QDateTime::currentDateTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch() - 28800;
}

// Name and value are encoded before the separators go in, so an "&" or "=" inside a value cannot
// be taken for one. An empty list gives an empty body.
std::string join(const std::vector<Param> &lines) {
    std::string body;
    for (const Param &p : lines)
        body += (body.empty() ? "" : "&") + encode(p.name) + "=" + encode(p.value);
    return body;
}

// The defaults form a valid request from agent 1001. The password is held in its encoded form, and
// t is computed whenever an object is created without one, so a default signature is current. The
// case table below fills the members by position, so their order matters.
struct Signing {
    std::string loginId = "1001";
    std::string password = encodedPassword("1001pass");
    qint64 t = requestTimeNow();
    std::string key = kKey;
};

// Builds the complete body of a signed request. The list is taken by value, so sorting it and
// adding the envelope fields leave the caller's copy alone.
std::string signedBody(std::vector<Param> params, const Signing &s = {}) {
    // Compares the whole "name=value" line without regard to case, so two lines with the same name
    // are ordered by their values.
    std::sort(params.begin(), params.end(), [](const Param &a, const Param &b) {
        return QString::fromStdString(a.name + "=" + a.value)
                   .compare(QString::fromStdString(b.name + "=" + b.value), Qt::CaseInsensitive) < 0;
    });
    // For a single phone parameter the text reads key#loginId#password#phone#t000key. The password
    // goes in before form encoding, because the server checks the signature against decoded
    // fields.
    std::string text = s.key + "#" + s.loginId + "#" + s.password + "#";
    for (const Param &p : params)
        text += p.name + "#";
    const std::string t = std::to_string(s.t) + "000";
    text += t + s.key;
    const std::string sign =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
            .toHex()
            .toUpper()
            .toStdString();
    // Added after sorting and hashing: the names of these four fields are not part of the signed
    // list, though the values of loginId, password and t are in the text.
    params.push_back({"sign", sign});
    params.push_back({"loginId", s.loginId});
    params.push_back({"password", s.password});
    params.push_back({"t", t});
    return join(params);
}

// Everything a plain socket receives for one request, up to the server closing the connection.
struct RawAnswer {
    std::string bytes;
    // Stays 0 when the connection failed or what arrived has no complete HTTP/1.1 header.
    int status = 0;
    std::string headers;
    std::string body;
    // The length the server promised, kept beside the body actually received so that an answer cut
    // short can be recognised.
    std::size_t declaredLength = 0;
};

// Speaks HTTP over a bare socket because a client library reports a dropped or shortened answer as
// an error, while the failure tests need the exact bytes that came through.
RawAnswer rawPost(int port, const std::string &path, const std::string &body) {
    RawAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return answer;
    }
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // The server may close early when a failure is scripted; without MSG_NOSIGNAL, writing to that
    // socket would raise SIGPIPE and end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    // Reads until the server closes (0) or an error occurs (-1). The declared length is
    // deliberately not used to stop, so the call returns only once the connection ends.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.bytes.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    const std::size_t end = answer.bytes.find("\r\n\r\n");
    if (answer.bytes.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
        answer.status = std::stoi(answer.bytes.substr(9, 3));
        answer.headers = answer.bytes.substr(0, end);
        answer.body = answer.bytes.substr(end + 4);
        const std::size_t cl = answer.headers.find("Content-Length: ");
        if (cl != std::string::npos)
            answer.declaredLength = std::stoul(answer.headers.substr(cl + 16));
    }
    return answer;
}

// GoogleTest builds a new fixture for each test, so every one starts with its own server on the
// built-in data, and recorded requests, scripted failures and status changes do not carry over.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = server.start();
        // A failed assertion in SetUp keeps the test body from running, so no test talks to a
        // server that did not start.
        ASSERT_GT(port, 0);
    }

    // Sends a ready-made body. The result is JSON null when there was no answer or its status was
    // not 200, and a discarded value when a 200 answer was not JSON; neither case throws.
    json post(const std::string &endpoint, const std::string &body) {
        httplib::Client client("127.0.0.1", port);
        const auto res = client.Post((kApi + endpoint).c_str(), body, "application/x-www-form-urlencoded");
        if (!res || res->status != 200)
            return nullptr;
        return json::parse(res->body, nullptr, false);
    }

    // Signs the parameters at the moment of the call, with agent 1001 unless a test passes another
    // Signing.
    json call(const std::string &endpoint, const std::vector<Param> &params, const Signing &s = {}) {
        return post(endpoint, signedBody(params, s));
    }

    DevServer server;
    int port = -1;
};

TEST_F(DevServerTest, SignedRequestIsAcceptedOnlyWithRightSignatureCredentialsAndTime) {
    struct Case {
        const char *name;
        Signing signing;
        bool accepted;
    };
    // Taken once, so all shifted times in the table start from the same instant.
    const qint64 now = requestTimeNow();
    // The signature is computed over the altered login id, password or time, so those cases are
    // refused for that field and not for a mismatched digest. A minute of clock difference passes
    // and an hour in either direction does not; the exact limit is left open.
    const std::vector<Case> cases = {
        {"valid", {}, true},
        {"t one minute off", {"1001", encodedPassword("1001pass"), now - 60, kKey}, true},
        {"stale t", {"1001", encodedPassword("1001pass"), now - 3600, kKey}, false},
        {"t from the future", {"1001", encodedPassword("1001pass"), now + 3600, kKey}, false},
        {"signed with another key", {"1001", encodedPassword("1001pass"), now, "Xu0rS1gnKey"}, false},
        {"wrong password", {"1001", encodedPassword("1002pass"), now, kKey}, false},
        {"plain password", {"1001", "1001pass", now, kKey}, false},
        {"unknown login id", {"9999", encodedPassword("1001pass"), now, kKey}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json answer = call("validate_phone.json", {{"phone", "13800138000"}}, c.signing);
        ASSERT_TRUE(answer.is_object());
        if (c.accepted) {
            EXPECT_EQ(answer["code"], 0);
            EXPECT_EQ(answer["city"], "北京");
            EXPECT_EQ(answer["isp"], "联通");
        } else {
            EXPECT_GT(answer["code"].get<int>(), 0);
            EXPECT_FALSE(answer["message"].get<std::string>().empty());
        }
    }

    // A tampered signature, and a signature over other parameter names than those sent.
    std::string body = signedBody({{"phone", "13800138000"}});
    const std::size_t sign = body.find("sign=") + 5;
    // Puts "B" over an "A" and "A" over anything else, so the digit is sure to change.
    body[sign] = body[sign] == 'A' ? 'B' : 'A';
    EXPECT_EQ(post("validate_phone.json", body)["code"], 103);
    const std::string other = signedBody({{"number", "13800138000"}});
    // The field sent is phone, but the digest was made over the name number; the text the server
    // rebuilds therefore differs and the answer is the same 103.
    EXPECT_EQ(post("validate_phone.json", "phone=13800138000&" + other.substr(other.find("sign=")))["code"],
              103);
}

TEST_F(DevServerTest, SignatureCoversNamesOnlyAndIgnoresCallerOrder) {
    // The server sorts the caller's lines itself, and values never enter the signature text.
    const std::string body = signedBody({{"type", "2"}, {"messageIds", "31,32,0,"}});
    EXPECT_EQ(post("read_message.json", body)["code"], 0);
    const std::size_t split = body.find("&sign=");
    const std::string callerPart = body.substr(0, split);
    // Swaps the two caller fields on the wire while the envelope stays as it was. The old
    // signature still fits only if the server sorts before hashing.
    const std::size_t amp = callerPart.find('&');
    const std::string swapped =
        callerPart.substr(amp + 1) + "&" + callerPart.substr(0, amp) + body.substr(split);
    EXPECT_EQ(post("read_message.json", swapped)["code"], 0);
    EXPECT_EQ(server.reminderHandling("31"), "2");
    EXPECT_EQ(server.reminderHandling("32"), "2");
}

TEST_F(DevServerTest, AnswersFollowTheNumberTable) {
    const json doubled = call("validate_phone.json", {{"phone", "13911112222"}});
    EXPECT_EQ(doubled["code"], 0);
    EXPECT_EQ(doubled["needZore"], 1);
    const json refused = call("validate_phone.json", {{"phone", "13500000000"}});
    EXPECT_EQ(refused["code"], 1);
    EXPECT_EQ(refused["message"], "该号码已列入黑名单，禁止呼出");
    // A number that is not in the table is still answered with code 0 and no extra digit, so it
    // does not count as an error.
    const json unknown = call("validate_phone.json", {{"phone", "15555555555"}});
    EXPECT_EQ(unknown["code"], 0);
    EXPECT_EQ(unknown["needZore"], 0);
}

TEST(DevServerLogin, PasswordEncodingIsCheckedIncludingLineBreaks) {
    devserver::Options options;
    const std::string longPassword = "a password of more than thirty bytes!"; // 37 bytes
    const std::string fullLine(57, 'x'); // its Base64 fills one 76-character line exactly
    // These agents join the built-in ones, so 1001 and 1002 can log in here as well.
    options.data.agents.push_back({"2001", longPassword, "21", "赵长", "8021", "s", "", "tk", "0", 4, 5});
    options.data.agents.push_back({"2002", fullLine, "22", "钱满", "8022", "s", "", "tk", "0", 4, 5});
    DevServer server(options);
    const int port = server.start();
    ASSERT_GT(port, 0);

    struct Case {
        const char *name;
        std::string loginId;
        std::string password;
        bool accepted;
    };
    const std::string longEncoded = encodedPassword(longPassword);
    // Guards the case without CRLF, which would otherwise equal the valid one. The 37 bytes give
    // 52 characters, with the key's 16 that makes 68, and encoding those gives 92, which is more
    // than one line of 76.
    ASSERT_NE(longEncoded.find("\r\n"), std::string::npos);
    std::string withoutBreaks = longEncoded;
    // Many Base64 decoders skip line breaks, so the refusal expected for this text shows that the
    // breaks are part of what the server checks.
    std::erase(withoutBreaks, '\r');
    std::erase(withoutBreaks, '\n');
    const std::vector<Case> cases = {
        {"short password", "1001", encodedPassword("1001pass"), true},
        {"long password with CRLF inside", "2001", longEncoded, true},
        {"long password without its CRLF", "2001", withoutBreaks, false},
        {"inner line exactly full", "2002", encodedPassword(fullLine), true},
        {"another agent's password", "1001", encodedPassword("1002pass"), false},
        {"another key", "1001", encodedPassword("1001pass", "Xu0rS1gnKey"), false},
        {"unknown login id", "nobody", encodedPassword("1001pass"), false},
    };
    httplib::Client client("127.0.0.1", port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Login is sent without signature or time: only the login id and the encoded password are
        // in the body.
        const auto res = client.Post((kApi + "login.json").c_str(),
                                     join({{"loginId", c.loginId}, {"password", c.password}}),
                                     "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        const json answer = json::parse(res->body);
        if (c.accepted) {
            EXPECT_EQ(answer["code"], 0);
        } else {
            EXPECT_GT(answer["code"].get<int>(), 0);
            EXPECT_FALSE(answer["message"].get<std::string>().empty());
        }
    }

    const auto res = client.Post((kApi + "login.json").c_str(),
                                 join({{"loginId", "1002"}, {"password", encodedPassword("1002pass")}}),
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    const json agent = json::parse(res->body);
    // The JSON types are part of the check: ids and flags arrive as strings, bigVersion and
    // arrangeSeconds as numbers.
    EXPECT_EQ(agent["userId"], "2");
    EXPECT_EQ(agent["sipNumber"], "8002");
    EXPECT_EQ(agent["realName"], "李丽");
    EXPECT_EQ(agent["disablePhone"], "1");
    EXPECT_EQ(agent["bigVersion"], 4);
    EXPECT_EQ(agent["arrangeSeconds"], 5);
    EXPECT_FALSE(agent["token"].get<std::string>().empty());

    // iconPath is relative to /crm/. The picture is recognised by the eight-byte PNG signature,
    // which does not depend on the image itself.
    const auto picture = client.Get(("/crm/" + agent["iconPath"].get<std::string>()).c_str());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(DevServerTest, TaskIsHandedOutInPagesOfRecordsNotHeldOrReported) {
    // Eight records exist and five are asked for, so the page holds 1701 to 1705 while total still
    // counts the whole task.
    const json first = call("load_taskphone.json", {{"taskId", "17"}, {"limit", "5"}, {"cacheIds", ""}});
    ASSERT_EQ(first["code"], 0);
    EXPECT_EQ(first["total"], 8);
    ASSERT_EQ(first["list"].size(), 5u);
    EXPECT_EQ(first["list"][0]["id"], "1701");
    EXPECT_EQ(first["list"][1]["phones"], "13600000002,13600000003");

    // The panel took 1701 and 1702 and reported them; 1703..1705 are still held.
    for (const char *detail : {"1701", "1702"}) {
        EXPECT_EQ(call("recive_detail_status.json",
                       {{"taskId", "17"}, {"detailId", detail}, {"status", "2"}, {"fini", "0"}})["code"],
                  0);
    }
    // Two of the eight are reported and three are named in cacheIds, which leaves 1706 to 1708.
    // The list of ids ends with a comma, as the client sends it.
    const json second =
        call("load_taskphone.json", {{"taskId", "17"}, {"limit", "5"}, {"cacheIds", "1703,1704,1705,"}});
    ASSERT_EQ(second["list"].size(), 3u);
    EXPECT_EQ(second["list"][0]["id"], "1706");

    // Now only 1706 is named as held, so 1703, 1704 and 1705 come back, followed by 1707 and 1708.
    // Having been handed out once does not withhold a record; only a report or an entry in
    // cacheIds does.
    const json dropped =
        call("load_taskphone.json", {{"taskId", "17"}, {"limit", "5"}, {"cacheIds", "1706,"}});
    ASSERT_EQ(dropped["list"].size(), 5u);
    EXPECT_EQ(dropped["list"][0]["id"], "1703");

    const json none =
        call("load_taskphone.json",
             {{"taskId", "17"}, {"limit", "5"}, {"cacheIds", "1703,1704,1705,1706,1707,1708,"}});
    // Nothing left to hand out is a success with an empty list, not an error code.
    EXPECT_EQ(none["code"], 0);
    EXPECT_TRUE(none["list"].empty());

    std::set<std::string> numbers;
    // Held in a named variable so that the records the loop refers to stay alive while it runs.
    const devserver::DemoData data = server.data();
    for (const devserver::TaskRecord &r : data.tasks.at(0).records) {
        std::stringstream in(r.phones);
        std::string n;
        // Counts the numbers of one record, one to three being allowed, while the set gathers the
        // distinct numbers of the whole task.
        int count = 0;
        for (; std::getline(in, n, ','); ++count)
            numbers.insert(n);
        EXPECT_TRUE(count >= 1 && count <= 3) << r.id;
    }
    EXPECT_GE(numbers.size(), 12u);

    EXPECT_EQ(
        call("recive_detail_status.json", {{"taskId", "17"}, {"detailId", "9999"}, {"status", "2"}})["code"],
        108);
    EXPECT_EQ(call("load_taskphone.json", {{"taskId", "99"}, {"limit", "5"}, {"cacheIds", ""}})["code"], 107);
    EXPECT_EQ(call("change_task_status.json", {{"taskId", "17"}, {"status", "2"}})["code"], 0);
    EXPECT_EQ(server.taskStatus("17"), "2");
    // The report for the unknown record 9999 was refused and must not show up here; the two
    // accepted ones stay in the order they were sent.
    ASSERT_EQ(server.detailReports("17").size(), 2u);
    EXPECT_EQ(server.detailReports("17")[1].detailId, "1702");
}

TEST_F(DevServerTest, StatusChangesAcceptOnlyAgentStatusCodes) {
    const std::vector<std::string> codes = {"10", "20", "30", "40", "70", "90", "100", "110"};
    for (const std::string &code : codes)
        EXPECT_EQ(call("change_status.json", {{"status", code}})["code"], 0) << code;
    for (const std::string code : {"0", "50", "1000", "idle"})
        EXPECT_GT(call("change_status.json", {{"status", code}})["code"].get<int>(), 0) << code;
    // Checked after the refused codes were sent: the history equals the accepted list exactly, so
    // a refusal neither adds an entry nor changes the current status.
    EXPECT_EQ(server.statusHistory("1001"), codes);
    EXPECT_EQ(server.agentStatus("1001"), "110");
    // An agent that has not sent any status has an empty one.
    EXPECT_EQ(server.agentStatus("1002"), "");
}

TEST_F(DevServerTest, RemindersFollowTheWaterline) {
    const json wl = call("query_waterline.json", {{"userId", "1"}});
    ASSERT_EQ(wl["code"], 0);
    const std::string mark = wl["wl"];
    // "0" means nothing is waiting, so the built-in reminders must produce another mark.
    ASSERT_NE(mark, "0");

    const json batch = call("query_remind_message.json", {{"userId", "1"}, {"wl", mark}});
    ASSERT_EQ(batch["list"].size(), 2u);
    EXPECT_EQ(batch["list"][0]["srmId"], "31");
    EXPECT_EQ(batch["list"][0]["srmPhone"], "13800138000");
    // Optional fields are left out of the JSON when they have no value, so the tests look for the
    // key and not for an empty string.
    EXPECT_FALSE(batch["list"][0].contains("srmLinkUrl"));
    EXPECT_TRUE(batch["list"][1].contains("srmLinkUrl"));
    EXPECT_FALSE(batch["list"][1].contains("srmPushTime_"));

    // Confirming the mark takes the two reminders out of the waiting set, so the next query
    // reports "0" until something new is added.
    EXPECT_EQ(call("recive_waterline.json", {{"userId", "1"}, {"wl", mark}})["code"], 0);
    EXPECT_EQ(call("query_waterline.json", {{"userId", "1"}})["wl"], "0");

    const std::string id =
        server.addRemindMessage({"1", "", "新提醒", "回拨 {phone}", "13911112222", "", ""});
    const std::string next = call("query_waterline.json", {{"userId", "1"}})["wl"];
    // Compared as numbers, since as text "9" would rank above "10". A new reminder has to raise
    // the mark beyond the confirmed one, and its batch then holds that reminder alone.
    EXPECT_GT(std::stoll(next), std::stoll(mark));
    const json fresh = call("query_remind_message.json", {{"userId", "1"}, {"wl", next}});
    ASSERT_EQ(fresh["list"].size(), 1u);
    EXPECT_EQ(fresh["list"][0]["srmId"], id);

    EXPECT_EQ(call("read_message.json", {{"messageIds", id}, {"type", "1"}})["code"], 0);
    EXPECT_EQ(server.reminderHandling(id), "1");
    EXPECT_EQ(call("query_waterline.json", {{"userId", "2"}})["code"], 109); // another agent's user id
}

TEST_F(DevServerTest, RecordsEveryRequestWithDecodedFieldsInOrder) {
    // Mixes a space, a plus, an equals sign and a Chinese character, so the check on the encoded
    // text and the one on the decoded field together cover every kind of escape.
    const std::string body = signedBody({{"phone", "138 0013+8000=中"}});
    EXPECT_NE(body.find("phone=138+0013%2B8000%3D%E4%B8%AD&"), std::string::npos);
    EXPECT_EQ(post("validate_phone.json", body)["code"], 0);
    call("change_status.json", {{"status", "10"}});

    const auto all = server.requests();
    ASSERT_EQ(all.size(), 2u);
    const devserver::RecordedRequest &r = all[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/crm/client/api/validate_phone.json");
    // The body is recorded as it arrived, next to the decoded fields, so a test can examine the
    // client's encoding itself.
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.field("phone"), "138 0013+8000=中");
    EXPECT_EQ(r.fieldNames(), (std::vector<std::string>{"phone", "sign", "loginId", "password", "t"}));
    EXPECT_EQ(r.field("password"), encodedPassword("1001pass"));
    // The filter takes the path without /crm, although the recorded path above includes it.
    ASSERT_EQ(server.requests("/client/api/change_status.json").size(), 1u);
    EXPECT_EQ(server.requests("/client/api/change_status.json")[0].field("status"), "10");

    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DevServerTest, RefusesBodiesThatBreakTheClientEncoding) {
    std::string body = signedBody({{"phone", "13800138000"}});
    const std::size_t pos = body.find("%3D"); // the password's padding, when it has any
    // The 28 inner characters of the default password are one more than a multiple of three, so
    // the outer Base64 ends in "==" and an escaped "=" is there to alter.
    ASSERT_NE(pos, std::string::npos);
    // Both spellings decode to the same character and the signature still fits, so code 100 can
    // only come from checking the raw text for upper-case escapes.
    body.replace(pos, 3, "%3d");
    EXPECT_EQ(post("validate_phone.json", body)["code"], 100);
}

TEST_F(DevServerTest, ScriptedFailuresAreSeenByARawClient) {
    const std::string endpoint = "/client/api/validate_phone.json";
    const std::string path = "/crm" + endpoint;
    // Signs again for each request, so the time stays current however long the earlier steps took.
    auto body = [] { return signedBody({{"phone", "13800138000"}}); };

    // Without a count a failure applies to one request, which is why each step scripts its own and
    // the last request of the test is answered normally.
    server.scriptFailure(endpoint, {FailureKind::CloseWithoutAnswer});
    EXPECT_EQ(rawPost(port, path, body()).bytes, "");

    server.scriptFailure(endpoint, {FailureKind::Status500});
    RawAnswer a = rawPost(port, path, body());
    EXPECT_EQ(a.status, 500);
    // Even the 500 answer carries valid JSON, so a client has to look at the status; the next case
    // is the reverse, status 200 with a body that does not parse.
    EXPECT_TRUE(json::accept(a.body));

    server.scriptFailure(endpoint, {FailureKind::NotJson});
    a = rawPost(port, path, body());
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.body.empty());
    EXPECT_FALSE(json::accept(a.body));

    server.scriptFailure(endpoint, {FailureKind::Redirect});
    a = rawPost(port, path, body());
    EXPECT_EQ(a.status, 302);
    EXPECT_NE(a.headers.find("Location: /crm/moved.json"), std::string::npos);
    // The redirect target answers an empty, unsigned request with code 0, so a client that follows
    // the redirect would see an apparent success.
    EXPECT_EQ(json::parse(rawPost(port, "/crm/moved.json", "").body)["code"], 0);

    // One request, held back for 300 milliseconds and then answered normally.
    server.scriptFailure(endpoint, {FailureKind::Delay, 1, 300});
    const auto started = std::chrono::steady_clock::now();
    a = rawPost(port, path, body());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(json::parse(a.body)["code"], 0);

    server.scriptFailure(endpoint, {FailureKind::CloseMidBody});
    a = rawPost(port, path, body());
    EXPECT_EQ(a.status, 200);
    EXPECT_GT(a.declaredLength, 0u);
    // The header promises more bytes than arrive before the connection closes, which is how a cut
    // answer shows itself.
    EXPECT_LT(a.body.size(), a.declaredLength);

    EXPECT_EQ(json::parse(rawPost(port, path, body()).body)["code"], 0);
    // Six scripted failures and the final normal request: requests are recorded even when they get
    // no answer, and the call to moved.json is not counted under this endpoint.
    EXPECT_EQ(server.requests(endpoint).size(), 7u);
}

TEST_F(DevServerTest, ScriptedFailuresCountAndStayOnTheirEndpoint) {
    const std::string endpoint = "/client/api/validate_phone.json";
    server.scriptFailure(endpoint, {FailureKind::Status500, 2});
    // A request to another endpoint neither fails nor uses up one of the two failures, so the next
    // two to validate_phone.json still get them.
    EXPECT_EQ(call("change_status.json", {{"status", "10"}})["code"], 0);
    EXPECT_TRUE(call("validate_phone.json", {{"phone", "1"}}).is_null());
    EXPECT_TRUE(call("validate_phone.json", {{"phone", "1"}}).is_null());
    EXPECT_EQ(call("validate_phone.json", {{"phone", "1"}})["code"], 0);

    // A count of -1 keeps the failure in place until clearFailures() is called.
    server.scriptFailure(endpoint, {FailureKind::Status500, -1});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(call("validate_phone.json", {{"phone", "1"}}).is_null());
    server.clearFailures();
    EXPECT_EQ(call("validate_phone.json", {{"phone", "1"}})["code"], 0);
}

TEST_F(DevServerTest, ScriptedAnswersReplaceTheNormalOne) {
    // The final 1 limits the replacement to one request; the second call gets the normal answer
    // from the number table again.
    server.scriptAnswer("/client/api/validate_phone.json", {{"code", 7}, {"message", "自定义"}}, 1);
    EXPECT_EQ(call("validate_phone.json", {{"phone", "13800138000"}}),
              json({{"code", 7}, {"message", "自定义"}}));
    EXPECT_EQ(call("validate_phone.json", {{"phone", "13800138000"}})["city"], "北京");

    // Sent byte for byte, with its trailing blank and newline, and without a check of the login.
    // After clearAnswers() the same body is refused.
    server.scriptRawAnswer("/client/api/login.json", "{\"code\":0} \n");
    const RawAnswer raw = rawPost(port, kApi + "login.json", "loginId=x&password=y");
    EXPECT_EQ(raw.body, "{\"code\":0} \n");
    server.clearAnswers();
    EXPECT_GT(json::parse(rawPost(port, kApi + "login.json", "loginId=x&password=y").body)["code"].get<int>(),
              0);
}

TEST(DevServerData, FileListsReplaceBuiltInOnesAndFaultsAreNamed) {
    // The extra pair of braces makes agents an array holding one object. bigVersion is given as
    // text on purpose and has to arrive as the number 3.
    const json file = {{"agents", {{{"loginId", "7"}, {"password", "p"}, {"bigVersion", "3"}}}}};
    const devserver::DemoData data = devserver::DemoData::fromJson(file);
    ASSERT_EQ(data.agents.size(), 1u);
    EXPECT_EQ(data.agents[0].bigVersion, 3);
    // Only lists present in the file replace the built-in ones; this file has no tasks, so the
    // built-in tasks remain.
    EXPECT_EQ(data.tasks.size(), devserver::DemoData::builtin().tasks.size());

    try {
        devserver::DemoData::fromJson({{"phones", {{{"code", 1}}}}});
        FAIL() << "a number without phone was accepted";
    } catch (const std::runtime_error &e) {
        // The message must name the list and the position of the bad entry, so whoever wrote the
        // data file can find it.
        EXPECT_NE(std::string(e.what()).find("phones[0]"), std::string::npos) << e.what();
    }
    EXPECT_THROW(devserver::DemoData::loadFile("/nonexistent/data.json"), std::runtime_error);
}

} // namespace
