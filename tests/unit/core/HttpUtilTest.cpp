// The request envelope: signature text, parameter order, form encoding and the JSON accessors.
#include "core/UHttpUtil.h"
#include "core/UJSONUtil.h"
#include "devserver/DevServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <ctime>
#include <gtest/gtest.h>

namespace {

// Hashes with Qt directly, so the expected digests do not pass through HttpUtil::Md5Upper, the
// function under test. It takes bytes, which leaves the choice of text encoding to the caller.
QString md5(const QByteArray &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toUpper());
}

} // namespace

// Pins the layout of the signature text: key, login, password and parameter names joined by '#',
// then the time with the key appended directly. The time goes in as seconds and comes out as
// milliseconds, so 7 becomes 7000.
TEST(HttpUtilSign, SingleParameterVector) {
    const QString k = "ABCDEFGHIJK";
    QStringList params{"phone=138"};
    const QString text = HttpUtil::SignatureText(k, "a", "p", params, 7);
    EXPECT_EQ(text, "ABCDEFGHIJK#a#p#phone#7000ABCDEFGHIJK");
    EXPECT_EQ(HttpUtil::Md5Upper(text), md5("ABCDEFGHIJK#a#p#phone#7000ABCDEFGHIJK"));

    // SignedParams takes no key argument and signs with the one set here.
    HttpUtil::SetSignKey(k);
    const QStringList lines = HttpUtil::SignedParams("a", "p", {"phone=138"}, 7);
    // An assertion, because the lines below index into the list.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "phone=138");
    EXPECT_EQ(lines[1], "sign=" + md5("ABCDEFGHIJK#a#p#phone#7000ABCDEFGHIJK"));
    EXPECT_EQ(lines[2], "loginId=a");
    EXPECT_EQ(lines[3], "password=p");
    EXPECT_EQ(lines[4], "t=7000");
    // The key outlives this test, so the default is put back for whatever signs next.
    HttpUtil::SetSignKey(HttpUtil::DefaultSignKey());
}

// SignatureText sorts the caller's list in place. "noequals" has no '=' and "=x" has an empty
// name: both keep their place in the sorted list but add nothing to the text.
TEST(HttpUtilSign, SortsCaseInsensitivelyAndSkipsNamelessLines) {
    QStringList params{"userId=5", "noequals", "=x", "MsgId=7"};
    const QString text = HttpUtil::SignatureText("K", "l", "p", params, 1);
    EXPECT_EQ(params, (QStringList{"=x", "MsgId=7", "noequals", "userId=5"}));
    EXPECT_EQ(text, "K#l#p#MsgId#userId#1000K");

    // Values do not enter the signature text.
    QStringList other{"userId=99", "MsgId=1"};
    EXPECT_EQ(HttpUtil::SignatureText("K", "l", "p", other, 1), text);
}

// The digest is taken over a one-byte encoding: the character becomes a single '?', not its three
// UTF-8 bytes.
TEST(HttpUtilSign, NonAsciiBecomesQuestionMarkInDigest) {
    EXPECT_EQ(HttpUtil::Md5Upper(QStringLiteral("K#张#p#1000K")), md5("K#?#p#1000K"));
}

TEST(HttpUtilForm, EncodesNamesAndValuesSeparately) {
    EXPECT_EQ(HttpUtil::FormEncode("aZ09*-._"), QByteArray("aZ09*-._"));
    // A space turns into '+', so a literal '+' has to become %2B to stay distinguishable. '~' is
    // escaped too, although plain URL encoding leaves it alone.
    EXPECT_EQ(HttpUtil::FormEncode("a b+c=d/~"), QByteArray("a+b%2Bc%3Dd%2F%7E"));
    EXPECT_EQ(HttpUtil::FormEncode(QStringLiteral("张")), QByteArray("%E5%BC%A0"));
    // Each line is split at its first '=' only: "x=1=2" has the name x and the value "1=2", whose
    // '=' is escaped. A line without '=' is encoded whole and gets none added.
    EXPECT_EQ(HttpUtil::FormBody({"password=p+=q", "raw line", "x=1=2"}),
              QByteArray("password=p%2B%3Dq&raw+line&x=1%3D2"));
}

TEST(HttpUtilTime, IsLocalWallClockAsUtcMinusEightHours) {
    // The expected value is worked out from the zone's known offset, not with the code's own formula,
    // and in zones where a missing or doubled offset shows.
    const QByteArray saved = qgetenv("TZ");
    // POSIX zone strings count westwards, so the signs look reversed: "CST-8" is eight hours ahead
    // of UTC and "EST5" five behind. In CST-8 the offset cancels the 28800 and the result equals
    // the plain epoch time; in UTC0 it lies eight hours earlier.
    const struct {
        const char *zone;
        qint64 offsetSecs;
    } zones[] = {{"UTC0", 0}, {"CST-8", 8 * 3600}, {"EST5", -5 * 3600}, {"XYZ-5:30", 5 * 3600 + 1800}};
    for (const auto &z : zones) {
        qputenv("TZ", z.zone);
        // qputenv changes only the environment; tzset makes the C library take up the new zone.
        tzset();
        const qint64 expected = QDateTime::currentSecsSinceEpoch() + z.offsetSecs - 28800;
        // The clock is read twice, so the two values may fall in different seconds.
        EXPECT_NEAR(double(HttpUtil::TimeValue()), double(expected), 2.0) << z.zone;
    }
    // A null array means TZ was not set at all, which differs from set but empty, so the variable
    // is removed and not written back as empty.
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
}

// The fallback 99 comes back only for a missing key; a value that is present but not convertible
// gives 0. Halves round to the even neighbour (2.5 to 2, 3.5 to 4), and 4294967297, which is 2^32
// + 1, keeps its low 32 bits and gives 1.
TEST(JSONUtil, ConversionTable) {
    const auto json = JSONUtil::parseLenient(R"({"s0":"0","letters":"abc","nul":null,"f1":2.5,"f2":3.5,
        "f3":-2.5,"i":2,"big":4294967297,"neg":"-12","plus":"+7","t":true,"f":false,"obj":{"a":1},
        "arr":[1],"n12":12,"space":" 5","empty":""})");
    ASSERT_TRUE(json);
    struct Case {
        const char *key;
        int expected;
    } cases[] = {{"s0", 0},  {"letters", 0}, {"nul", 0},   {"f1", 2},   {"f2", 4}, {"f3", -2},
                 {"i", 2},   {"big", 1},     {"neg", -12}, {"plus", 7}, {"t", 1},  {"f", 0},
                 {"obj", 0}, {"arr", 0},     {"space", 0}, {"empty", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(JSONUtil::getIntOrDefault(json, c.key, 99), c.expected) << c.key;
    EXPECT_EQ(JSONUtil::getIntOrDefault(json, "missing", 99), 99);

    EXPECT_EQ(JSONUtil::getStringOrDefault(json, "n12", "d"), "12");
    EXPECT_EQ(JSONUtil::getStringOrDefault(json, "t", "d"), "true");
    // A null value that is present reads as empty text; the default is for absent keys.
    EXPECT_EQ(JSONUtil::getStringOrDefault(json, "nul", "d"), "");
    EXPECT_EQ(JSONUtil::getStringOrDefault(json, "missing", "d"), "d");
    EXPECT_EQ(JSONUtil::getStringOrDefault(json, "obj", "d"), R"({"a":1})");
    EXPECT_EQ(JSONUtil::getString(nullptr, "x"), "");
    EXPECT_EQ(JSONUtil::getIntOrDefault(JSONUtil::parseLenient("[1,2]"), "x", 5), 5);
}

TEST(JSONUtil, LenientParseTakesFirstValue) {
    auto v = JSONUtil::parseLenient(R"({"code":0} trailing {garbage)");
    ASSERT_TRUE(v);
    EXPECT_EQ(JSONUtil::getInt(v, "code"), 0);
    EXPECT_FALSE(JSONUtil::parseLenient("<html>oops</html>"));
    EXPECT_FALSE(JSONUtil::parseLenient(""));
    EXPECT_FALSE(JSONUtil::parseLenient(R"({"code":)"));

    // Absurd nesting is refused instead of exhausting the stack later; brackets inside strings do not count.
    const int deep = 100000;
    // The brackets balance, so depth is the only ground for refusing this text.
    const QByteArray nested = "{\"message\":" + QByteArray(deep, '[') + QByteArray(deep, ']') + "}";
    EXPECT_FALSE(JSONUtil::parseLenient(nested));
    // These 5000 brackets are never closed; a depth count that ignored string quotes would refuse
    // the text.
    const QByteArray quoted = "{\"message\":\"" + QByteArray(5000, '[') + "\",\"code\":3}";
    EXPECT_EQ(JSONUtil::getInt(JSONUtil::parseLenient(quoted), "code"), 3);
    EXPECT_TRUE(JSONUtil::parseLenient("[[[[1]]]]"));
}

TEST(HttpUtilPort, DetectsListeningSocket) {
    QTcpServer server;
    // Port 0 lets the system pick a free port, so the test cannot collide with a running service.
    ASSERT_TRUE(server.listen(QHostAddress::Any, 0));
    EXPECT_TRUE(HttpUtil::IsPortUsed(server.serverPort()));
    // Read before close(), after which serverPort() returns 0.
    const int port = server.serverPort();
    server.close();
    EXPECT_FALSE(HttpUtil::IsPortUsed(port));
}

TEST(HttpUtilPort, APortHeldOnlyByClosedConnectionsIsFree) {
    // The listener's own end of a finished request waits out TIME_WAIT after it closed first; a re-login or
    // a restart within that minute must get the same port, which the centre's pages already carry.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int port = server.serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(client.waitForConnected(3000));
    ASSERT_TRUE(server.waitForNewConnection(3000));
    QTcpSocket *accepted = server.nextPendingConnection();
    accepted->close(); // the server closes first: its side goes to TIME_WAIT
    // TIME_WAIT is reached only once the client has closed its end as well, so this wait has to
    // precede the check.
    ASSERT_TRUE(client.waitForDisconnected(3000));
    server.close();
    EXPECT_FALSE(HttpUtil::IsPortUsed(port));
}

TEST(HttpUtilTimeout, ARequestToAHungServerGivesUpWithinSecondsWhileTheLoginWaitsLonger) {
    devserver::DevServer server;
    ASSERT_GT(server.start(), 0);
    for (const char *endpoint : {"/client/api/validate_phone.json", "/client/api/login.json"})
        server.scriptFailure(endpoint, {devserver::FailureKind::NoAnswer, -1});
    const QString base = QString::fromStdString(server.baseUrl());
    QElapsedTimer clock;
    clock.start();

    // The number check goes unanswered; meanwhile the caller's events keep being handled.
    qint64 gaveUpAt = -1;
    // Starts as true, so the check at the end passes only if the callback ran and brought an empty
    // answer.
    bool answered = true;
    QObject context;
    HttpUtil::RequestLater(base + "/client/api/validate_phone.json", "1001", "x", {"phone=13800138000"},
                           &context, [&](const JsonValue &answer) {
                               gaveUpAt = clock.elapsed();
                               answered = bool(answer);
                           });
    int ticks = 0;
    // Declared after the counter, so the timer is destroyed before the variable its handler writes
    // to.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);
    // The login keeps its own, longer time-out: still waiting after the number check gave up, it fails
    // only when the server lets its connection go.
    bool loginWaitedLonger = false;
    QTimer::singleShot(HttpUtil::kInteractiveTimeoutMs + 1500, &context, [&] {
        // Read before the failures are cleared, since clearing them is what lets the login end.
        loginWaitedLonger = gaveUpAt >= 0;
        server.clearFailures();
    });
    // Blocks until the login fails. The test runs no event loop of its own, so the number check's
    // callback and both timers have to be served during this call.
    EXPECT_FALSE(HttpUtil::PostForm(base + "/client/api/login.json", "loginId=1001", nullptr));

    EXPECT_FALSE(answered);
    // A refused connection would give an empty answer too, only much sooner; the 500 ms allow for
    // timer inaccuracy.
    EXPECT_GE(gaveUpAt, HttpUtil::kInteractiveTimeoutMs - 500) << "failed before the time-out";
    EXPECT_TRUE(loginWaitedLonger) << "the number check did not give up before the login's wait ended";
    EXPECT_GT(ticks, 20) << "the wait held up the caller's events";
}
