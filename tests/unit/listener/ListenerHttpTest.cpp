// The local command listener over real HTTP on loopback: the answer table byte for byte, the hand-off slots
// and posted messages, the too-old box, the Host and origin checks, preflights, bad input, the sockets it
// owns and prompt stops.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "tests/support/RawHttp.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quortest;

namespace {

const QByteArray kAccepted = "callback({\"code\":0})";
const QByteArray kNoTaskId = "callback({\"code\":20000,\"message\":\"parameter id not exists\"})";
const QByteArray kNoPhone = "callback({\"code\":10000,\"message\":\"parameter phone not exists\"})";
const QByteArray kNotFound = "callback({\"code\":9999,\"message\":\"url not found\"})";
const QByteArray kNotPhone =
    "callback({\"code\":10002,\"message\":\"parameter phone is not a phone number\"})";
const QByteArray kTooOldAnswer =
    "callback({\"code\":20001,\"message\":\"The server version(2) is too low\"})";
const QString kTooOldBox =
    QStringLiteral("服务端版本太低，请联系系统管理员将服务端版本升级至4.0+以使用轮播功能");

// The centre's server is crm.example:8080; the screen pop comes from another host, and the ini adds two
// origins.
const QByteArray kIni = "[base]\ndefaultHost=crm.example\ndefaultPort=8080\n"
                        "bombScreenUrl=https://screen.example/pop.html?phone={phone}&token={token}\n"
                        "listenerOrigins=http://127.0.0.1:9000, https://extra.example:8443\n";
// A page of the centre's web system, as the browser names it when the page loads a script from the
// listener.
const QByteArray kCentrePage = "Referer: http://crm.example:8080/crm/index.html?token=t&listenPort=1\r\n";

// The hub with its user record within reach of the test.
class TestHub : public TCtrlForm {
public:
    using TCtrlForm::FUser;
};

// Counts the window messages posted to the hub.
class MessageSpy : public QObject {
public:
    int taskMessages = 0;
    int callMessages = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (int(e->type()) == WM_CALL_TASK)
            ++taskMessages;
        if (int(e->type()) == WM_CLICK_TO_CALL)
            ++callMessages;
        return false;
    }
};

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = std::make_unique<TempWorkDir>();
        work->writeFile("quor.ini", kIni);
        hub = std::make_unique<TestHub>();
        hub->FUser = std::make_unique<TUserBean>();
        hub->FUser->SetVerson(QStringLiteral("4"));
        hub->installEventFilter(&spy);
        Dialogs::SetHandler([this](const Dialogs::Box &box) {
            boxes << box.text;
            return true;
        });
        port = freePort();
        ASSERT_TRUE(hub->StartHttpListener(port));
    }

    void TearDown() override {
        hub->StopHttpListener();
        Dialogs::SetHandler({});
        hub.reset();
        work.reset();
    }

    QByteArray host() const { return "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n"; }

    // A request of the centre's page, with more header lines when given.
    RawAnswer get(const QByteArray &target, const QByteArray &method = "GET",
                  const QByteArray &headers = kCentrePage) {
        return RawAnswer::Parse(
            rawExchange(port, method + " " + target + " HTTP/1.1\r\n" + host() + headers + "\r\n"));
    }

    // Lets the posted messages arrive.
    void deliverPosted() { QCoreApplication::sendPostedEvents(hub.get()); }

    std::unique_ptr<TempWorkDir> work;
    std::unique_ptr<TestHub> hub;
    MessageSpy spy;
    QStringList boxes;
    int port = 0;
};

struct AnswerCase {
    const char *method;
    const char *target;
    int status;
    bool html; // content type "text/html", else not that
    QByteArray body;
    int postedCalls;
    int postedTasks;
    const char *phoneSlot; // expected HiddenPhoneText afterwards ("-": untouched)
    const char *taskSlot;  // expected TaskIdText afterwards ("-": untouched)
};

void PrintTo(const AnswerCase &c, std::ostream *os) {
    *os << c.method << ' ' << c.target;
}

class ListenerAnswerTest : public ListenerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ListenerAnswerTest, AnswersAndHandsOverExactlyAsTheTableSays) {
    const AnswerCase &c = GetParam();
    const RawAnswer answer = get(c.target, c.method);
    deliverPosted();
    EXPECT_EQ(answer.status, c.status);
    if (c.html) {
        EXPECT_EQ(answer.header("Content-Type"), "text/html");
    } else {
        EXPECT_NE(answer.header("Content-Type"), "text/html");
    }
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(spy.callMessages, c.postedCalls);
    EXPECT_EQ(spy.taskMessages, c.postedTasks);
    if (QByteArray(c.phoneSlot) != "-") {
        EXPECT_EQ(hub->GetHiddenPhoneText(), QString::fromUtf8(c.phoneSlot));
    } else {
        EXPECT_TRUE(hub->GetHiddenPhoneText().isEmpty());
    }
    if (QByteArray(c.taskSlot) != "-") {
        EXPECT_EQ(hub->GetTaskIdText(), QString::fromUtf8(c.taskSlot));
    }
    EXPECT_TRUE(boxes.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerAnswerTest,
    ::testing::Values(
        AnswerCase{"GET", "/call?phone=138", 200, true, kAccepted, 1, 0, "138", "-"},
        AnswerCase{"GET", "/call", 200, true, kNoPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=", 200, true, kNoPhone, 0, 0, "-", "-"},
        // The first parameter of the name counts, whatever its case.
        AnswerCase{"GET", "/call?phone=&PHONE=2", 200, true, kNoPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?PHONE=1", 200, true, kAccepted, 1, 0, "1", "-"},
        AnswerCase{"GET", "/CALL?phone=1", 404, false, kNotFound, 0, 0, "-", "-"},
        AnswerCase{"GET", "/callme?phone=1", 200, true, kAccepted, 1, 0, "1", "-"},
        AnswerCase{"GET", "/call?x=1&phone=%2B86%20138+0", 200, true, kAccepted, 1, 0, "+86 138 0", "-"},
        AnswerCase{"POST", "/call?phone=139", 200, true, kAccepted, 1, 0, "139", "-"},
        AnswerCase{"GET", "/call?phone=*86%23-10+086", 200, true, kAccepted, 1, 0, "*86#-10 086", "-"},
        // Anything but a phone number is refused before it is stored or handed on.
        AnswerCase{"GET", "/call?phone=sip:1001@evil.example", 200, true, kNotPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=1001%40evil.example", 200, true, kNotPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=1001;transport=tcp", 200, true, kNotPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=%3Cb%3E1%3C/b%3E", 200, true, kNotPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=138%0D%0AX:1", 200, true, kNotPhone, 0, 0, "-", "-"},
        AnswerCase{"GET", "/call?phone=123456789012345678901234567890123", 200, true, kNotPhone, 0, 0, "-",
                   "-"},
        AnswerCase{"GET", "/", 404, false, kNotFound, 0, 0, "-", "-"},
        AnswerCase{"GET", "/index.html", 404, false, kNotFound, 0, 0, "-", "-"},
        AnswerCase{"GET", "/calltask?id=17", 200, true, kAccepted, 0, 1, "-", "17"},
        AnswerCase{"GET", "/calltask?ID=18", 200, true, kAccepted, 0, 1, "-", "18"},
        AnswerCase{"GET", "/calltask", 200, true, kNoTaskId, 0, 0, "-", ""},
        // A task path is never a call, even with a phone.
        AnswerCase{"GET", "/calltask?phone=1", 200, true, kNoTaskId, 0, 0, "-", ""},
        AnswerCase{"GET", "/calltasks?id=5", 200, true, kAccepted, 0, 1, "-", "5"}));

TEST_F(ListenerTest, AnswersCarryNoCharacterSetAndTheExactLength) {
    const QByteArray raw =
        rawExchange(port, "GET /call?phone=1 HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) +
                              "\r\n" + kCentrePage + "\r\n");
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200 OK\r\n")) << raw.constData();
    const RawAnswer answer = RawAnswer::Parse(raw);
    EXPECT_EQ(answer.header("Content-Type"), "text/html");
    EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(kAccepted.size()));
}

TEST_F(ListenerTest, TooOldServerShowsTheBoxAndAnswersOnlyAfterItIsClosed) {
    hub->FUser->SetVerson(QStringLiteral("2"));
    std::atomic<bool> answered{false};
    QByteArray raw;
    bool answeredWhileBoxOpen = true;
    Dialogs::SetHandler([&](const Dialogs::Box &box) {
        boxes << box.text;
        spin(300);
        answeredWhileBoxOpen = answered.load();
        return true;
    });
    std::thread client([&] {
        raw = rawExchange(port, "GET /calltask?id=17 HTTP/1.1\r\n" + host() + kCentrePage + "\r\n");
        answered = true;
    });
    const bool done = waitFor([&] { return answered.load(); }, 15000);
    client.join();
    ASSERT_TRUE(done);
    deliverPosted();
    EXPECT_EQ(boxes, QStringList{kTooOldBox});
    EXPECT_FALSE(answeredWhileBoxOpen);
    const RawAnswer answer = RawAnswer::Parse(raw);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html");
    EXPECT_EQ(answer.body, kTooOldAnswer);
    EXPECT_EQ(spy.taskMessages, 0);
    EXPECT_EQ(hub->GetTaskIdText(), "17");
}

TEST_F(ListenerTest, StoppingFromInsideTheTooOldBoxDoesNotWaitForTheBox) {
    hub->FUser->SetVerson(QStringLiteral("3"));
    // A kept-alive connection that already had its answer is open too.
    RawConnection idle;
    ASSERT_TRUE(idle.Open(port));
    idle.Send("GET / HTTP/1.1\r\n" + host() + kCentrePage + "\r\n");
    ASSERT_EQ(RawAnswer::Parse(idle.ReadAnswer(5000)).body, kNotFound);
    std::atomic<bool> finished{false};
    bool stoppedInsideBox = false;
    Dialogs::SetHandler([&](const Dialogs::Box &box) {
        boxes << box.text;
        // Re-login while the box is open: the request waiting for the box must not hold the stop.
        hub->StopHttpListener();
        stoppedInsideBox = true;
        return true;
    });
    std::thread client([&] {
        get("/calltask?id=17");
        finished = true;
    });
    const bool done = waitFor([&] { return finished.load(); }, 15000);
    client.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(stoppedInsideBox);
    EXPECT_EQ(hub->GetHttpListenPort(), 0);
    EXPECT_TRUE(idle.IsClosedByPeer(0));
}

TEST_F(ListenerTest, StoppingBeforeTheBoxCameUpDropsTheBox) {
    hub->FUser->SetVerson(QStringLiteral("2"));
    std::atomic<bool> finished{false};
    std::thread client([&] {
        get("/calltask?id=17");
        finished = true;
    });
    // The UI thread handles no events here, so the request waits for a box that has not come up yet.
    for (int i = 0; i < 500 && hub->GetTaskIdText() != "17"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hub->StopHttpListener();
    client.join();
    EXPECT_TRUE(finished);
    spin(100);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(ListenerTest, RefusesRequestsThatDoNotNameTheLoopbackWithItsPort) {
    const QByteArray p = QByteArray::number(port);
    const QList<QPair<QByteArray, int>> hosts = {
        {"Host: 127.0.0.1:" + p + "\r\n", 200},
        {"Host: localhost:" + p + "\r\n", 200},
        {"Host: LocalHost:" + p + "\r\n", 200},
        {"Host: [::1]:" + p + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:" + QByteArray::number(port + 1) + "\r\n", 403},
        {"Host: evil.example:" + p + "\r\n", 403},
        {"Host: localhost.evil.example:" + p + "\r\n", 403},
        {"Host: 192.168.1.5:" + p + "\r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p + "\r\n", 403},
    };
    for (const auto &[header, status] : hosts) {
        const QByteArray phone = status == 200 ? "555" : "666";
        const RawAnswer answer = RawAnswer::Parse(
            rawExchange(port, "GET /call?phone=" + phone + " HTTP/1.1\r\n" + header + kCentrePage + "\r\n"));
        EXPECT_EQ(answer.status, status) << header.constData();
        if (status == 403) {
            EXPECT_FALSE(answer.body.contains("callback")) << header.constData();
        }
    }
    deliverPosted();
    EXPECT_EQ(spy.callMessages, 4);
    EXPECT_EQ(hub->GetHiddenPhoneText(), "555");
}

TEST_F(ListenerTest, ListensOnTheLoopbackAddressOnly) {
    // /proc/net/tcp lists listening sockets (state 0A) with their address and port in hex.
    QFile table(QStringLiteral("/proc/net/tcp"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QList<QByteArray> addresses;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[3] == "0A" && fields[1].endsWith(":" + portHex))
            addresses << fields[1].left(8);
    }
    EXPECT_EQ(addresses, QList<QByteArray>{"0100007F"});
}

TEST_F(ListenerTest, GarbageGetsAnAnswerOrAClosedConnectionAndServiceGoesOn) {
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    const QList<QByteArray> requests = {
        "GARBAGE\r\n\r\n",
        "\r\n\r\n",
        QByteArray("\x00\x01\x02\xff\xfe binary\r\n\r\n", 16),
        "FOO /call?phone=1 HTTP/1.1\r\n" + host + "\r\n",
        "GET /call?phone=1 HTTP/9.9\r\n" + host + "\r\n",
        "GET /call?phone=1 HTTP/1.1\r\nno colon in this header\r\n" + host + "\r\n",
        "GET /call?phone=" + QByteArray(100000, '1') + " HTTP/1.1\r\n" + host + "\r\n",
        "GET /call?phone=1 HTTP/1.1\r\n" + host + "X-Long: " + QByteArray(100000, 'x') + "\r\n\r\n",
        "POST /call?phone=1 HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\nabc",
        "GET /call?phone=%zz%%%00 HTTP/1.1\r\n" + host + "\r\n",
        "GET /call?phone=1 HTTP/1.1\r\n" + host, // never finishes its headers
    };
    for (const QByteArray &request : requests) {
        const QByteArray raw = rawExchange(port, request, 10000);
        if (!raw.isEmpty()) {
            EXPECT_TRUE(raw.startsWith("HTTP/1.1 ")) << request.left(60).toHex().constData();
        }
    }
    const RawAnswer answer = get("/call?phone=42");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kAccepted);
}

// A proxy in front may read a header field whose name has a space or tab before the colon as that field,
// while a server that keeps the space sees another name: "Content-Length : n" then hides the request in the
// body from one of them. Every such head is refused with 400 and the connection ends, so nothing behind it
// is read as a request of its own.
TEST_F(ListenerTest, AFieldNameWithSpaceBeforeItsColonIsRefusedAndNothingBehindItRuns) {
    const QByteArray hidden = "GET /call?phone=13600000000 HTTP/1.1\r\n" + host() + kCentrePage + "\r\n";
    const QByteArray length = QByteArray::number(hidden.size());
    const struct {
        const char *what;
        QByteArray head;
    } cases[] = {
        {"space before the colon of Content-Length",
         "POST /index.html HTTP/1.1\r\n" + host() + kCentrePage + "Content-Length : " + length + "\r\n"},
        {"tab before the colon of Content-Length",
         "POST /index.html HTTP/1.1\r\n" + host() + kCentrePage + "Content-Length\t: " + length + "\r\n"},
        {"space before the colon of Transfer-Encoding",
         "POST /index.html HTTP/1.1\r\n" + host() + kCentrePage + "Transfer-Encoding : chunked\r\n"},
        {"space before the colon of Host",
         "GET /call?phone=1 HTTP/1.1\r\nHost : 127.0.0.1:" + QByteArray::number(port) + "\r\n" + kCentrePage},
        {"a second Host hidden by a space",
         "GET /call?phone=1 HTTP/1.1\r\n" + host() + "Host : evil.example\r\n" + kCentrePage},
        {"a continued line", "GET /call?phone=1 HTTP/1.1\r\n" + host() + kCentrePage + " X-Folded: 1\r\n"},
    };
    for (const auto &c : cases) {
        RawConnection connection;
        ASSERT_TRUE(connection.Open(port));
        connection.Send(c.head + "\r\n" + hidden);
        const RawAnswer answer = RawAnswer::Parse(connection.ReadAnswer(5000));
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_FALSE(answer.body.contains("callback")) << c.what;
        EXPECT_TRUE(connection.IsClosedByPeer(3000)) << c.what;
    }
    deliverPosted();
    EXPECT_EQ(spy.callMessages, 0);
    EXPECT_TRUE(hub->GetHiddenPhoneText().isEmpty());
    // A field written as usual still works.
    EXPECT_EQ(get("/call?phone=1", "GET", kCentrePage + "X-Spaced-Value:   1  \r\n").body, kAccepted);
}

// A client that asks before sending its body (curl does so for larger posts) hears "100 Continue" first and
// then the answer; a page's requests on one kept-alive connection, sent back to back, get their answers
// whole and in order.
TEST_F(ListenerTest, ClientsWaitingForContinueOrSendingAheadGetEveryAnswer) {
    RawConnection asking;
    ASSERT_TRUE(asking.Open(port));
    asking.Send("POST /call?phone=139 HTTP/1.1\r\n" + host() + kCentrePage +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
                "Expect: 100-continue\r\n\r\n");
    // The interim answer has no length: what came within a short while, well before the listener would
    // give up waiting for the body.
    const QByteArray interim = asking.ReadAnswer(300);
    ASSERT_TRUE(interim.startsWith("HTTP/1.1 100 Continue\r\n")) << interim.constData();
    asking.Send("a=1");
    const RawAnswer posted = RawAnswer::Parse(asking.ReadAnswer(5000));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, kAccepted);

    RawConnection page;
    ASSERT_TRUE(page.Open(port));
    const QByteArray call = "GET /call?phone=1 HTTP/1.1\r\n" + host() + kCentrePage + "\r\n";
    const QByteArray other = "GET /index.html HTTP/1.1\r\n" + host() + kCentrePage + "\r\n";
    page.Send(call + other + call);
    QByteArray raw;
    for (int i = 0; i < 3 && raw.count("HTTP/1.1 ") < 3; ++i)
        raw += page.ReadAnswer(3000);
    QList<int> statuses;
    for (qsizetype at = raw.indexOf("HTTP/1.1 "); at >= 0; at = raw.indexOf("HTTP/1.1 ", at + 1))
        statuses << raw.mid(at + 9, 3).toInt();
    EXPECT_EQ(statuses, (QList<int>{200, 404, 200}));
    EXPECT_EQ(raw.count(kAccepted), 2);
    EXPECT_EQ(raw.count(kNotFound), 1);
    deliverPosted();
    EXPECT_EQ(spy.callMessages, 3);
    EXPECT_FALSE(page.IsClosedByPeer(0));
}

TEST_F(ListenerTest, ManyConcurrentClientsAllGetTheirAnswer) {
    constexpr int kClients = 64;
    std::vector<std::thread> clients;
    std::vector<QByteArray> bodies(kClients);
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            bodies[i] = RawAnswer::Parse(rawExchange(port,
                                                     "GET /call?phone=" + QByteArray::number(i) +
                                                         " HTTP/1.1\r\n" + host() + kCentrePage + "\r\n",
                                                     15000))
                            .body;
        });
    for (auto &client : clients)
        client.join();
    for (const QByteArray &body : bodies)
        EXPECT_EQ(body, kAccepted);
}

TEST_F(ListenerTest, SilentAndSlowClientsAreCutOffWhileOthersAreServed) {
    std::vector<RawConnection> silent(16);
    for (RawConnection &c : silent)
        ASSERT_TRUE(c.Open(port));
    RawConnection slow;
    ASSERT_TRUE(slow.Open(port));
    const QByteArray dribble = "GET /call?phone=1234567890123456789012345678901234567890 HTTP/1.1\r\n";

    std::atomic<bool> served{false};
    std::thread client([&] { served = get("/call?phone=7").body == kAccepted; });
    // The slow client sends one byte at a time; the listener ends it instead of waiting for ever.
    bool slowCut = false;
    for (int i = 0; i < 200 && !slowCut; ++i) {
        slowCut = !slow.Send(dribble.mid(i % dribble.size(), 1)) || slow.IsClosedByPeer(100);
    }
    client.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE(slowCut);
    for (RawConnection &c : silent)
        EXPECT_TRUE(c.IsClosedByPeer(5000));
}

TEST_F(ListenerTest, StopEndsOpenConnectionsAndNothingAnswersAfterwards) {
    // Kept alive after their answer, these wait idle for a next request.
    std::vector<RawConnection> idle(3);
    for (RawConnection &c : idle) {
        ASSERT_TRUE(c.Open(port));
        c.Send("GET / HTTP/1.1\r\n" + host() + kCentrePage + "\r\n");
        EXPECT_EQ(RawAnswer::Parse(c.ReadAnswer(5000)).body, kNotFound);
    }
    std::vector<RawConnection> pending(10);
    for (RawConnection &c : pending) {
        ASSERT_TRUE(c.Open(port));
        c.Send("GET /call?pho");
    }
    EXPECT_FALSE(idle.front().IsClosedByPeer(0));
    QElapsedTimer stopping;
    stopping.start();
    hub->StopHttpListener();
    // Waiting for the idle connections to time out would take the keep-alive time (1 s).
    EXPECT_LT(stopping.elapsed(), 700);
    for (RawConnection &c : idle)
        EXPECT_TRUE(c.IsClosedByPeer(0));
    for (RawConnection &c : pending)
        EXPECT_TRUE(c.IsClosedByPeer(2000));
    RawConnection late;
    EXPECT_FALSE(late.Open(port));
    EXPECT_EQ(hub->GetHttpListenPort(), 0);
}

TEST_F(ListenerTest, RestartsOnTheSamePortAfterServing) {
    EXPECT_EQ(get("/call?phone=1").body, kAccepted);
    hub->StopHttpListener();
    ASSERT_TRUE(hub->StartHttpListener(port));
    EXPECT_EQ(hub->GetHttpListenPort(), port);
    EXPECT_EQ(get("/call?phone=2").body, kAccepted);
}

TEST_F(ListenerTest, APortHeldByAnotherProgramCannotBeStarted) {
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
    EXPECT_TRUE(HttpUtil::IsPortUsed(other.serverPort()));
    EXPECT_FALSE(hub->StartHttpListener(other.serverPort()));
    EXPECT_EQ(hub->GetHttpListenPort(), 0);
}

// Which pages may command the listener: each request asks to dial, and only an allowed page's request is
// carried out. The centre's server is http://crm.example:8080 (kIni).
TEST_F(ListenerTest, OnlyTheCentresPagesMayCommandTheListener) {
    struct Case {
        const char *what;
        QByteArray headers;
        bool allowed;
    };
    const QList<Case> cases = {
        {"Referer of the centre's page with a path and a query", kCentrePage, true},
        {"Origin of the centre's server", "Origin: http://crm.example:8080\r\n", true},
        {"Origin in capitals", "Origin: HTTP://CRM.EXAMPLE:8080\r\n", true},
        {"Referer of the screen-pop template's host, default port written out",
         "Referer: https://screen.example:443/pop.html?phone=1\r\n", true},
        {"Origin added by the ini", "Origin: https://extra.example:8443\r\n", true},
        {"Referer of a loopback origin added by the ini", "Referer: http://127.0.0.1:9000/\r\n", true},
        {"Origin allowed, Referer foreign",
         "Origin: http://crm.example:8080\r\nReferer: http://evil.example/\r\n", true},
        {"foreign Origin", "Origin: http://evil.example\r\n", false},
        {"foreign Referer", "Referer: http://evil.example/page.html?x=1\r\n", false},
        {"neither header", "", false},
        {"the centre's host on another port", "Origin: http://crm.example:8081\r\n", false},
        {"the centre's host and port over https", "Origin: https://crm.example:8080\r\n", false},
        {"the centre's name inside another host", "Referer: http://crm.example.evil.example:8080/\r\n",
         false},
        {"the centre's address as user information", "Referer: http://crm.example:8080@evil.example/\r\n",
         false},
        {"a page on the loopback, another port", "Origin: http://127.0.0.1:9001\r\n", false},
        {"an opaque origin (sandboxed page, file)", "Origin: null\r\n", false},
        {"Origin foreign, Referer allowed", "Origin: http://evil.example\r\n" + kCentrePage, false},
        {"two Origin headers, one allowed",
         "Origin: http://crm.example:8080\r\nOrigin: http://evil.example\r\n", false},
        {"a file page", "Referer: file:///home/agent/page.html\r\n", false},
    };
    int allowed = 0;
    for (const Case &c : cases) {
        const QByteArray phone = c.allowed ? "1380013800" + QByteArray::number(allowed) : "6666";
        const RawAnswer call = get("/call?phone=" + phone, "GET", c.headers);
        const RawAnswer task = get("/calltask?id=9", "POST", c.headers);
        deliverPosted();
        if (c.allowed) {
            ++allowed;
            EXPECT_EQ(call.status, 200) << c.what;
            EXPECT_EQ(call.body, kAccepted) << c.what;
            EXPECT_EQ(task.body, kAccepted) << c.what;
            EXPECT_EQ(hub->GetHiddenPhoneText(), QString::fromLatin1(phone)) << c.what;
        } else {
            EXPECT_EQ(call.status, 403) << c.what;
            EXPECT_EQ(task.status, 403) << c.what;
            EXPECT_FALSE(call.body.contains("callback")) << c.what;
            EXPECT_TRUE(call.header("Access-Control-Allow-Origin").isEmpty()) << c.what;
        }
        EXPECT_EQ(spy.callMessages, allowed) << c.what;
        EXPECT_EQ(spy.taskMessages, allowed) << c.what;
    }
    // A refused request wrote no slot.
    EXPECT_EQ(hub->GetTaskIdText(), allowed ? "9" : "");
    EXPECT_TRUE(boxes.isEmpty());

    // A page that reads the answer (a fetch) is told it may; a script load gets the answer unchanged.
    const RawAnswer fetched = get("/call?phone=1", "GET", "Origin: http://crm.example:8080\r\n");
    EXPECT_EQ(fetched.header("Access-Control-Allow-Origin"), "http://crm.example:8080");
    EXPECT_EQ(fetched.header("Vary"), "Origin");
    const RawAnswer loaded = get("/call?phone=1");
    EXPECT_TRUE(loaded.header("Access-Control-Allow-Origin").isEmpty());
    EXPECT_TRUE(loaded.header("Vary").isEmpty());
}

// Preflights and the methods that never act, from an allowed and from a foreign page.
TEST_F(ListenerTest, PreflightsAnswerOnlyTheCentresPagesAndNeverAct) {
    const QByteArray preflight = "Access-Control-Request-Method: GET\r\n"
                                 "Access-Control-Request-Private-Network: true\r\n";
    const QByteArray centre = "Origin: http://crm.example:8080\r\n";
    const QByteArray foreign = "Origin: http://evil.example\r\n";

    const RawAnswer allowed = get("/call?phone=138", "OPTIONS", centre + preflight);
    EXPECT_EQ(allowed.status, 204);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://crm.example:8080");
    EXPECT_EQ(allowed.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_TRUE(allowed.header("Access-Control-Allow-Methods").contains("GET"));
    EXPECT_EQ(allowed.header("Vary"), "Origin");

    struct Case {
        const char *method;
        QByteArray headers;
        int status;
    };
    const QList<Case> refused = {
        {"OPTIONS", foreign + preflight, 403},
        {"OPTIONS", "Referer: http://evil.example/\r\n" + preflight, 403},
        {"OPTIONS", preflight, 403},
        {"OPTIONS", centre, 204}, // not a preflight: the methods, nothing more
        {"HEAD", kCentrePage, 405},
        {"HEAD", foreign, 403},
    };
    for (const Case &c : refused) {
        const RawAnswer answer = get("/call?phone=139", c.method, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.method << ' ' << c.headers.constData();
        EXPECT_TRUE(answer.header("Access-Control-Allow-Origin").isEmpty()) << c.headers.constData();
        EXPECT_TRUE(answer.header("Access-Control-Allow-Private-Network").isEmpty()) << c.headers.constData();
    }
    EXPECT_EQ(get("/calltask?id=3", "OPTIONS", centre + preflight).status, 204);
    EXPECT_EQ(get("/calltask?id=3", "HEAD").status, 405);
    deliverPosted();
    EXPECT_EQ(spy.callMessages, 0);
    EXPECT_EQ(spy.taskMessages, 0);
    EXPECT_TRUE(hub->GetHiddenPhoneText().isEmpty());
    EXPECT_TRUE(hub->GetTaskIdText().isEmpty());
    // The page's request itself, after the preflight.
    EXPECT_EQ(get("/call?phone=138", "GET", centre).body, kAccepted);
}

TEST_F(ListenerTest, TheTooOldBoxIsShownOnceAtATimeAndFurtherTasksAreAnsweredAtOnce) {
    hub->FUser->SetVerson(QStringLiteral("2"));
    std::vector<QByteArray> bodies(80);
    QByteArray callWhileOpen;
    std::atomic<bool> firstAnswered{false};
    bool firstAnsweredWhileOpen = true;
    Dialogs::SetHandler([&](const Dialogs::Box &box) {
        boxes << box.text;
        // While the box is open (the UI thread stays in here), more task requests than there are
        // connection threads come in: each is answered at once and none opens a box.
        std::vector<std::thread> more;
        for (int i = 0; i < int(bodies.size()); ++i)
            more.emplace_back([&, i] { bodies[i] = get("/calltask?id=" + QByteArray::number(18 + i)).body; });
        for (auto &t : more)
            t.join();
        callWhileOpen = get("/call?phone=1").body;
        firstAnsweredWhileOpen = firstAnswered.load();
        return true;
    });
    QByteArray first;
    std::thread opener([&] {
        first = get("/calltask?id=17").body;
        firstAnswered = true;
    });
    const bool done = waitFor([&] { return firstAnswered.load(); }, 30000);
    opener.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(first, kTooOldAnswer);
    EXPECT_FALSE(firstAnsweredWhileOpen);
    EXPECT_EQ(boxes, QStringList{kTooOldBox});
    for (const QByteArray &body : bodies)
        EXPECT_EQ(body, kTooOldAnswer);
    EXPECT_EQ(callWhileOpen, kAccepted);

    // Once it is closed, the next request shows it again.
    Dialogs::SetHandler([this](const Dialogs::Box &box) {
        boxes << box.text;
        return true;
    });
    QByteArray again;
    std::thread late([&] { again = get("/calltask?id=99").body; });
    waitFor([&] { return boxes.size() == 2; }, 10000);
    late.join();
    EXPECT_EQ(again, kTooOldAnswer);
    EXPECT_EQ(boxes.size(), 2);
    deliverPosted();
    EXPECT_EQ(spy.taskMessages, 0);
}

TEST_F(ListenerTest, TheWatchdogAndStopLeaveOtherSocketsOfTheProcessAlone) {
    // Another part of the program holds a connection whose own end is 127.0.0.1 on the port the listener
    // then binds (allowed with address reuse while nothing listens there): it is not the listener's.
    hub->StopHttpListener();
    QTcpServer far;
    ASSERT_TRUE(far.listen(QHostAddress::LocalHost, 0));
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(other, reinterpret_cast<sockaddr *>(&local), &len);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(far.serverPort());
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr *>(&remote), sizeof remote), 0);
    ASSERT_TRUE(far.waitForNewConnection(3000));
    QTcpSocket *farEnd = far.nextPendingConnection();
    port = ntohs(local.sin_port);
    ASSERT_TRUE(hub->StartHttpListener(port));

    // A slow client keeps the watchdog at work past its deadline, until it cuts it; then the listener stops.
    RawConnection slow;
    ASSERT_TRUE(slow.Open(port));
    const QByteArray dribble = "GET /call?phone=1234567890 HTTP/1.1\r\nX-Slow: ";
    bool slowCut = false;
    for (int i = 0; i < 100 && !slowCut; ++i)
        slowCut = !slow.Send(i < dribble.size() ? dribble.mid(i, 1) : "a") || slow.IsClosedByPeer(100);
    EXPECT_TRUE(slowCut);
    EXPECT_EQ(get("/call?phone=5").body, kAccepted);
    hub->StopHttpListener();

    // The other connection still carries data both ways.
    ASSERT_EQ(::send(other, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(farEnd->waitForReadyRead(3000));
    EXPECT_EQ(farEnd->readAll(), "ping");
    farEnd->write("pong");
    ASSERT_TRUE(farEnd->waitForBytesWritten(3000));
    char reply[4] = {};
    pollfd p{other, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 3000), 0);
    EXPECT_EQ(::recv(other, reply, sizeof reply, 0), 4);
    EXPECT_EQ(QByteArray(reply, 4), "pong");
    ::close(other);
}

} // namespace
