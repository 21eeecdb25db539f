// Abuse of the local listener inside the signed-in client: a thousand held connections, slow clients,
// oversized requests, endless heads streamed at loopback speed, requests hidden in bodies, foreign Host
// headers and a caller on another network. Each is answered, refused or closed, nothing dials, and the UI
// thread keeps running meanwhile.
#include "core/FCtrl.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"
#include "tests/support/RawHttp.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quortest;
using Clock = std::chrono::steady_clock;

// Takes the address the program hands to the system browser.
class OpenedUrl : public QObject {
    Q_OBJECT

public:
    QUrl url;

public slots:
    void open(const QUrl &opened) { url = opened; }
};

namespace {

const QByteArray kAccepted = "callback({\"code\":0})";
const QByteArray kNotFound = "callback({\"code\":9999,\"message\":\"url not found\"})";
// The listener's deadline for a whole request, in ms.
constexpr int kDeadlineMs = 5000;
// What the tests allow beyond it: the watchdog's round, the kept-alive second after a late answer and a
// loaded machine.
constexpr int kSlackMs = 3500;

double msSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// How late the UI thread's 10 ms timer fires: the longest delay seen while it runs.
class UiLatencyProbe {
public:
    UiLatencyProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last)
                m_maxLateNs = std::max(m_maxLateNs, now - m_last - 10'000'000);
            m_last = now;
        });
    }
    void start() {
        m_clock.start();
        m_last = 0;
        m_maxLateNs = 0;
        m_timer.start();
    }
    double maxLateMs() const { return double(m_maxLateNs) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_maxLateNs = 0;
};

// Runs work on a thread of its own while the UI thread's event loop goes on; false when it did not end
// within timeoutMs (it is still waited for, so nothing outlives the test).
bool runBesideUi(const std::function<void()> &work, int timeoutMs) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    const bool finished = done;
    worker.join();
    return finished;
}

class ListenerAbuseTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(login("1001"));
        // A dial must not open the screen-pop browser; the tests count dials.
        mainForm->SetOptionSet(QStringLiteral("base.callout.bomb.screen"), QStringLiteral("0"));
        port = ctrlForm->GetHttpListenPort();
        ASSERT_GE(port, 12000);
        probe.start();
    }

    // The Host header and, as a page of the centre's server sends it, the Referer.
    QByteArray host() const {
        return "Host: 127.0.0.1:" + QByteArray::number(port) +
               "\r\nReferer: http://127.0.0.1:" + ctrlForm->getDefaultPort().toLatin1() +
               "/crm/index.html\r\n";
    }
    QByteArray request(const QByteArray &target) const {
        return "GET " + target + " HTTP/1.1\r\n" + host() + "\r\n";
    }

    // Neither the engine nor the server's number check saw a dial, once posted messages had their turn.
    void expectNothingDialled() {
        spin(300);
        EXPECT_EQ(fake()->count("DialCall"), 0);
        EXPECT_TRUE(server->requests("/client/api/validate_phone.json").empty());
    }

    void expectUiKeptRunning(const char *what) {
        std::printf("[ measured ] %s: UI thread's 10 ms timer at most %.1f ms late\n", what,
                    probe.maxLateMs());
        EXPECT_LT(probe.maxLateMs(), 1000.0) << "the UI thread stalled";
    }

    int port = 0;
    UiLatencyProbe probe;
};

// One of many connections held at once, watched without blocking.
struct Held {
    int fd = -1;
    int kind = 0; // 0 sends nothing, 1 part of a request, 2 a whole request
    Clock::time_point opened;
    Clock::time_point ended;
    bool over = false;
    QByteArray received;
};

TEST_F(ListenerAbuseTest, AThousandHeldConnectionsEndWithinTheDeadlineAndTheListenerRecovers) {
    constexpr int kConnections = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of each connection live in this process.
    const rlim_t needed = 2 * kConnections + 512;
    if (files.rlim_cur < needed) {
        if (files.rlim_max < needed)
            GTEST_SKIP() << "the process may open only " << files.rlim_max << " files";
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }

    std::vector<Held> held(kConnections);
    const QByteArray partial = "GET /call?phone=13900000000 HTTP/1.1\r\n" + host();
    const QByteArray whole = request("/flood");
    int opened = 0;
    const bool finished = runBesideUi(
        [&] {
            for (int i = 0; i < kConnections; ++i) {
                Held &h = held[i];
                h.kind = i % 3;
                h.fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(quint16(port));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(h.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                    h.over = true;
                    continue;
                }
                h.opened = Clock::now();
                ++opened;
                const QByteArray &bytes = h.kind == 1 ? partial : whole;
                if (h.kind != 0)
                    ::send(h.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
                ::fcntl(h.fd, F_SETFL, O_NONBLOCK);
            }
            // Every connection is read until the listener ends it.
            const auto giveUp = Clock::now() + std::chrono::milliseconds(kDeadlineMs + kSlackMs + 5000);
            while (Clock::now() < giveUp) {
                std::vector<pollfd> watched;
                std::vector<Held *> owners;
                for (Held &h : held)
                    if (!h.over) {
                        watched.push_back({h.fd, POLLIN, 0});
                        owners.push_back(&h);
                    }
                if (watched.empty())
                    break;
                if (::poll(watched.data(), watched.size(), 100) <= 0)
                    continue;
                for (size_t i = 0; i < watched.size(); ++i) {
                    if (!watched[i].revents)
                        continue;
                    char buffer[4096];
                    const ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        owners[i]->received.append(buffer, n);
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        owners[i]->over = true;
                        owners[i]->ended = Clock::now();
                    }
                }
            }
        },
        60000);
    for (Held &h : held)
        ::close(h.fd);
    ASSERT_TRUE(finished);
    EXPECT_EQ(opened, kConnections);

    int answered[3] = {0, 0, 0};
    int closedUnanswered[3] = {0, 0, 0};
    int stillOpen = 0;
    double longest = 0;
    for (const Held &h : held) {
        if (!h.over) {
            ++stillOpen;
            continue;
        }
        longest = std::max(longest, msSince(h.opened, h.ended));
        if (h.received.isEmpty()) {
            ++closedUnanswered[h.kind];
        } else {
            ++answered[h.kind];
            // A whole request gets the answer for its path; one left unfinished is refused at most.
            const RawAnswer answer = RawAnswer::Parse(h.received);
            if (h.kind == 2) {
                EXPECT_EQ(answer.body, kNotFound);
            } else {
                EXPECT_EQ(answer.status, 400) << h.received.left(200).constData();
            }
        }
    }
    std::printf(
        "[ measured ] %d connections: silent %d closed + %d answered, partial %d closed + %d refused, "
        "whole %d answered + %d closed unanswered; the last ended %.0f ms after it opened\n",
        opened, closedUnanswered[0], answered[0], closedUnanswered[1], answered[1], answered[2],
        closedUnanswered[2], longest);
    EXPECT_EQ(stillOpen, 0);
    EXPECT_LT(longest, kDeadlineMs + kSlackMs);
    expectNothingDialled();

    // Afterwards the listener serves a page as before, and its call dials once.
    RawAnswer answer;
    ASSERT_TRUE(runBesideUi(
        [&] { answer = RawAnswer::Parse(rawExchange(port, request("/call?phone=13800138000"), 10000)); },
        15000));
    EXPECT_EQ(answer.body, kAccepted);
    ASSERT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 10000));
    spin(300);
    EXPECT_EQ(fake()->count("DialCall"), 1);
    const auto checks = server->requests("/client/api/validate_phone.json");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks.front().field("phone"), "13800138000");
    expectUiKeptRunning("1,000 held connections");
}

TEST_F(ListenerAbuseTest, SlowClientsAreCutAtTheDeadlineWhileOthersAreServed) {
    // Clients that send a byte every 100 ms and never finish their headers.
    constexpr int kSlow = 16;
    const QByteArray dribble = "GET /call?phone=13900000001 HTTP/1.1\r\n" + host() + "X-Slow: ";
    std::vector<double> cutAfterMs(kSlow, -1);
    std::atomic<int> slowOpen{kSlow};
    int served = 0;
    int refusedOrLost = 0;
    double slowestAnswerMs = 0;
    const bool finished = runBesideUi(
        [&] {
            std::vector<std::thread> slow;
            for (int i = 0; i < kSlow; ++i)
                slow.emplace_back([&, i] {
                    RawConnection c;
                    if (c.Open(port)) {
                        const auto opened = Clock::now();
                        for (int sent = 0; Clock::now() - opened < std::chrono::seconds(15); ++sent) {
                            const QByteArray byte = sent < dribble.size() ? dribble.mid(sent, 1) : "a";
                            if (!c.Send(byte) || c.IsClosedByPeer(100)) {
                                cutAfterMs[i] = msSince(opened, Clock::now());
                                break;
                            }
                        }
                    }
                    --slowOpen;
                });
            // Meanwhile other pages keep asking.
            while (slowOpen > 0) {
                const auto asked = Clock::now();
                const RawAnswer answer = RawAnswer::Parse(rawExchange(port, request("/"), 10000));
                slowestAnswerMs = std::max(slowestAnswerMs, msSince(asked, Clock::now()));
                if (answer.body == kNotFound)
                    ++served;
                else
                    ++refusedOrLost;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            for (auto &t : slow)
                t.join();
        },
        40000);
    ASSERT_TRUE(finished);
    std::printf("[ measured ] %d slow clients cut after", kSlow);
    for (double ms : cutAfterMs)
        std::printf(" %.0f", ms);
    std::printf(" ms; %d other requests served meanwhile (slowest %.0f ms), %d not\n", served,
                slowestAnswerMs, refusedOrLost);
    for (double ms : cutAfterMs) {
        EXPECT_GE(ms, kDeadlineMs - 500);
        EXPECT_LT(ms, kDeadlineMs + kSlackMs);
    }
    EXPECT_GE(served, 5);
    EXPECT_EQ(refusedOrLost, 0);
    EXPECT_LT(slowestAnswerMs, 2000.0);
    expectNothingDialled();
    expectUiKeptRunning("slow clients");
}

TEST_F(ListenerAbuseTest, OversizedRequestsAreRefusedOrClosedAndNothingDials) {
    const QByteArray h = host();
    QByteArray manyFields;
    QByteArray largeFields;
    for (int i = 0; i < 200; ++i)
        manyFields += "X-Field-" + QByteArray::number(i) + ": v\r\n";
    for (int i = 0; i < 10; ++i)
        largeFields += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(4000, 'v') + "\r\n";
    const QList<QPair<const char *, QByteArray>> cases = {
        {"request line of 100 KB",
         "GET /call?phone=" + QByteArray(100000, '1') + " HTTP/1.1\r\n" + h + "\r\n"},
        {"header line of 100 KB",
         "GET /call?phone=1 HTTP/1.1\r\n" + h + "X-Long: " + QByteArray(100000, 'x') + "\r\n\r\n"},
        {"200 header fields", "GET /call?phone=1 HTTP/1.1\r\n" + h + manyFields + "\r\n"},
        {"40 KB of headers in 10 fields", "GET /call?phone=1 HTTP/1.1\r\n" + h + largeFields + "\r\n"},
        {"body of 1 MB", "POST /call?phone=1 HTTP/1.1\r\n" + h + "Content-Length: 1000000\r\n\r\n" +
                             QByteArray(1000000, 'b')},
        {"body of 10 GB announced, not sent",
         "POST /call?phone=1 HTTP/1.1\r\n" + h + "Content-Length: 10000000000\r\n\r\nabc"},
        {"body of unknown length", "POST /call?phone=1 HTTP/1.1\r\n" + h +
                                       "Transfer-Encoding: chunked\r\n\r\nF4240\r\n" +
                                       QByteArray(1000000, 'b') + "\r\n0\r\n\r\n"},
        {"GET with a body",
         "GET /call?phone=1 HTTP/1.1\r\n" + h + "Content-Length: 1000\r\n\r\n" + QByteArray(1000, 'b')},
    };
    const QByteArray followUp = request("/call?phone=13700000000");
    for (const auto &[what, bytes] : cases) {
        QByteArray raw;
        bool closed = false;
        ASSERT_TRUE(runBesideUi(
            [&] {
                RawConnection connection;
                if (!connection.Open(port))
                    return;
                connection.Send(bytes);
                raw = connection.ReadAnswer(8000);
                // The connection of a refused request serves nothing more.
                connection.Send(followUp);
                closed = connection.IsClosedByPeer(3000);
            },
            20000));
        const RawAnswer answer = RawAnswer::Parse(raw);
        std::printf("[ measured ] %s: %s\n", what,
                    raw.isEmpty() ? "closed without an answer" : raw.left(raw.indexOf('\r')).constData());
        EXPECT_TRUE(raw.isEmpty() || QList<int>({400, 411, 413, 414, 431}).contains(answer.status)) << what;
        EXPECT_TRUE(closed) << what;
    }
    expectNothingDialled();

    // The listener itself goes on.
    RawAnswer answer;
    ASSERT_TRUE(runBesideUi([&] { answer = RawAnswer::Parse(rawExchange(port, request("/"))); }, 10000));
    EXPECT_EQ(answer.body, kNotFound);
}

TEST_F(ListenerAbuseTest, AnEndlessHeadStreamedAtLoopbackSpeedIsCutOffWhileItIsSent) {
    // A client that sends one header line without end, or header lines without end, as fast as the
    // loopback carries them. The listener must cut it off at its header limits, long before the client is
    // through, rather than read it all into memory first.
    constexpr qint64 kOffered = 64 * 1024 * 1024;
    const QByteArray chunk(256 * 1024, 'x');
    QByteArray lines;
    while (lines.size() < chunk.size())
        lines += "X-Field: value\r\n";
    const QList<QPair<const char *, QByteArray>> cases = {{"one endless header line", chunk},
                                                          {"endless header lines", lines}};
    for (const auto &[what, body] : cases) {
        qint64 sent = 0;
        bool cut = false;
        QByteArray answer;
        ASSERT_TRUE(runBesideUi(
            [&] {
                RawConnection connection;
                if (!connection.Open(port))
                    return;
                const QByteArray head = "GET /call?phone=13300000000 HTTP/1.1\r\n" + host() +
                                        (body.startsWith('x') ? "X-Long: " : "");
                connection.Send(head);
                while (sent < kOffered) {
                    if (!connection.Send(body)) {
                        cut = true;
                        break;
                    }
                    sent += body.size();
                }
                answer = connection.ReadAnswer(3000);
            },
            60000));
        std::printf("[ measured ] %s: cut off after %.1f MB of %lld MB offered (%s)\n", what,
                    double(sent) / (1024 * 1024), kOffered / (1024 * 1024),
                    answer.isEmpty() ? "no answer read" : answer.left(answer.indexOf('\r')).constData());
        EXPECT_TRUE(cut) << what;
        // What the sockets' buffers hold on the way, and far from all of it.
        EXPECT_LT(sent, kOffered / 2) << what;
    }
    expectNothingDialled();
    RawAnswer after;
    ASSERT_TRUE(runBesideUi([&] { after = RawAnswer::Parse(rawExchange(port, request("/"))); }, 10000));
    EXPECT_EQ(after.body, kNotFound);
    expectUiKeptRunning("endless heads");
}

TEST_F(ListenerAbuseTest, ARequestHiddenInABodyOrBehindABrokenOneNeverRuns) {
    // A kept-alive connection reads its next request where the last one ended. A page of another site whose
    // name points at 127.0.0.1 may send any method and body, but only its own Host: it hides a loopback
    // request behind a body or behind a request the server cannot parse.
    const QByteArray hidden = request("/call?phone=13600000000");
    const QByteArray foreignHost = "Host: attacker.example:" + QByteArray::number(port) + "\r\n";
    const QList<QPair<QByteArray, QByteArray>> outer = {
        {"POST", foreignHost}, {"POST", host()}, {"OPTIONS", foreignHost}, {"FOO", foreignHost}};
    int tried = 0;
    for (const auto &[method, hostHeader] : outer) {
        // The server reads in pieces: the hidden request is put where a piece would begin.
        for (const int offset : {2048, 4096, 8192}) {
            const QByteArray head = method + " /page HTTP/1.1\r\n" + hostHeader + "Content-Length: ";
            QByteArray sent;
            for (int digits = 1; digits < 6 && sent.isEmpty(); ++digits) {
                const int padding = offset - int(head.size()) - digits - 4;
                const QByteArray length = QByteArray::number(padding + hidden.size());
                if (length.size() == digits)
                    sent = head + length + "\r\n\r\n" + QByteArray(padding, 'p') + hidden;
            }
            ASSERT_EQ(sent.indexOf(hidden), offset);
            ASSERT_TRUE(runBesideUi(
                [&] {
                    RawConnection connection;
                    if (connection.Open(port) && connection.Send(sent))
                        connection.IsClosedByPeer(2000);
                },
                10000));
            ++tried;
        }
    }
    std::printf("[ measured ] %d requests with a hidden request tried\n", tried);
    expectNothingDialled();
}

TEST_F(ListenerAbuseTest, ForeignHostHeadersAreRefusedAndEndTheConnection) {
    const QByteArray p = QByteArray::number(port);
    const QList<QByteArray> hosts = {
        "Host: attacker.example:" + p + "\r\n",                     // a name re-pointed at 127.0.0.1
        "Host: 192.168.1.20:" + p + "\r\n",                         // another machine's address
        "",                                                         // no Host at all
        "Host: 127.0.0.1:" + QByteArray::number(port + 1) + "\r\n", // the loopback, another port
        "Host: localhost\r\n",                                      // the loopback without the port
    };
    const QByteArray followUp = request("/call?phone=13500000000");
    for (const QByteArray &header : hosts) {
        RawAnswer answer;
        bool closed = false;
        ASSERT_TRUE(runBesideUi(
            [&] {
                RawConnection connection;
                if (!connection.Open(port))
                    return;
                // The page itself is the centre's: only the Host header is wrong.
                connection.Send("GET /call?phone=13500000000 HTTP/1.1\r\n" + header +
                                "Referer: http://127.0.0.1:" + ctrlForm->getDefaultPort().toLatin1() +
                                "/crm/index.html\r\n\r\n");
                answer = RawAnswer::Parse(connection.ReadAnswer(5000));
                connection.Send(followUp);
                closed = connection.IsClosedByPeer(3000);
            },
            15000));
        EXPECT_EQ(answer.status, 403) << header.constData();
        EXPECT_FALSE(answer.body.contains("callback")) << header.constData();
        EXPECT_TRUE(closed) << header.constData();
    }
    std::printf("[ measured ] %lld foreign Host headers tried\n", static_cast<long long>(hosts.size()));
    expectNothingDialled();
}

// A program run as this account or, with setpriv, as the account "nobody"; what it printed.
QByteArray runAs(bool otherAccount, const QStringList &command) {
    QStringList args = command;
    QString program = args.takeFirst();
    if (otherAccount) {
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args;
        program = QStringLiteral("setpriv");
    }
    QProcess process;
    process.start(program, args);
    process.waitForFinished(15000);
    return process.readAllStandardOutput();
}

// On a shared workstation (a terminal server) another account's programs reach the loopback as the agent's
// do, and a program sends whatever Origin it likes: the listener serves only connections from the agent's
// own account, however the other one talks to it.
TEST_F(ListenerAbuseTest, AnotherAccountOnTheWorkstationCannotMakeThePhoneDial) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a program as another account needs root";
    for (const char *tool : {"curl", "setpriv", "bash"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString base = "http://127.0.0.1:" + QString::number(port);
    const QString origin = "Origin: http://127.0.0.1:" + ctrlForm->getDefaultPort();
    const auto curl = [&](const QString &path) {
        return QStringList{"curl", "-s", "-H", origin, "-w", "\n%{http_code} %{redirect_url}", base + path};
    };
    const QString raw = "GET /call?phone=13700000000 HTTP/1.1\r\nHost: 127.0.0.1:" + QString::number(port) +
                        "\r\n" + origin + "\r\n\r\n";
    // Waiting for the answer, and writing the request and closing at once (a socket that is gone
    // proves no owner).
    EXPECT_TRUE(runAs(true, curl("/call?phone=13700000000")).endsWith("\n403 ")) << "curl";
    runAs(true,
          {"bash", "-c",
           "exec 3<>/dev/tcp/127.0.0.1/" + QString::number(port) + "; printf '" + raw + "' >&3; exec 3>&-"});
    expectNothingDialled();

    // The web system's one-time address, opened by the other account before the agent's browser gets to
    // it: refused, and still the agent's.
    OpenedUrl catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    ctrlForm->OpenSystemBrowserLink();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    const QUrl opened = catcher.url;
    ASSERT_TRUE(opened.isValid());
    const QStringList open = {"curl",           "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                              opened.toString()};
    EXPECT_EQ(runAs(true, open), "403 ");
    EXPECT_TRUE(runAs(false, open).startsWith("303 " + ctrlForm->CreatedWebSystemUrl().toLatin1()));

    // The agent's own program, the same request.
    EXPECT_TRUE(runAs(false, curl("/call?phone=13700000000")).startsWith(kAccepted + "\n200"));
    EXPECT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 15000));
    EXPECT_TRUE(fake()->lastCall("DialCall").join(',').contains("13700000000"));
}

// A network namespace joined to this one by a veth pair, removed again when the object goes.
class NetnsLink {
public:
    NetnsLink() {
        const QString id = QString::number(::getpid());
        m_ns = "quorabuse" + id;
        m_hostEnd = "qab" + id + "h";
        m_nsEnd = "qab" + id + "n";
        const QString net = "10.213." + QString::number(::getpid() % 250) + ".";
        hostAddress = net + "1";
        nsAddress = net + "2";
        m_ok = ip({"netns", "add", m_ns}) &&
               ip({"link", "add", m_hostEnd, "type", "veth", "peer", "name", m_nsEnd}) &&
               ip({"link", "set", m_nsEnd, "netns", m_ns}) &&
               ip({"addr", "add", hostAddress + "/30", "dev", m_hostEnd}) &&
               ip({"link", "set", m_hostEnd, "up"}) &&
               ip({"netns", "exec", m_ns, "ip", "addr", "add", nsAddress + "/30", "dev", m_nsEnd}) &&
               ip({"netns", "exec", m_ns, "ip", "link", "set", m_nsEnd, "up"}) &&
               ip({"netns", "exec", m_ns, "ip", "link", "set", "lo", "up"});
    }
    ~NetnsLink() {
        ip({"link", "del", m_hostEnd});
        ip({"netns", "del", m_ns});
    }
    bool ok() const { return m_ok; }

    // Connects from inside the namespace to address:port; the connect's errno (0: connected, ETIMEDOUT
    // when nothing came back within 3 s).
    int connectFromInside(const QString &address, int port) const {
        int result = -1;
        std::thread inside([&] {
            // Joining a network namespace changes only this thread.
            const int nsFd = ::open(("/run/netns/" + m_ns).toLocal8Bit().constData(), O_RDONLY);
            if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
                result = -2;
                if (nsFd >= 0)
                    ::close(nsFd);
                return;
            }
            ::close(nsFd);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(quint16(port));
            inet_pton(AF_INET, address.toLatin1().constData(), &addr.sin_addr);
            result = 0;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                result = errno;
                pollfd p{fd, POLLOUT, 0};
                if (result == EINPROGRESS) {
                    result = ETIMEDOUT;
                    if (::poll(&p, 1, 3000) > 0) {
                        socklen_t len = sizeof result;
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len);
                    }
                }
            }
            if (result == 0)
                ::send(fd, "GET /call?phone=13400000000 HTTP/1.1\r\n\r\n", 40, MSG_NOSIGNAL);
            ::close(fd);
        });
        inside.join();
        return result;
    }

    QString hostAddress;
    QString nsAddress;

private:
    static bool ip(const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral("ip"), args);
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QString m_ns;
    QString m_hostEnd;
    QString m_nsEnd;
    bool m_ok = false;
};

TEST_F(ListenerAbuseTest, ACallerOnAnotherNetworkCannotReachTheListener) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "creating a network namespace needs root";
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        GTEST_SKIP() << "the ip tool is not installed";
    NetnsLink link;
    if (!link.ok())
        GTEST_SKIP() << "no network namespace could be made here";

    // The link works: a socket of this machine bound to every address is reached from the other side.
    const int open = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    ASSERT_EQ(::bind(open, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(open, 4), 0);
    getsockname(open, reinterpret_cast<sockaddr *>(&any), &len);
    EXPECT_EQ(link.connectFromInside(link.hostAddress, ntohs(any.sin_port)), 0);
    ::close(open);

    // The listener is bound to the loopback only: this machine's address on that network refuses.
    EXPECT_EQ(link.connectFromInside(link.hostAddress, port), ECONNREFUSED);
    // And the other side's own loopback is not this machine's.
    EXPECT_EQ(link.connectFromInside(QStringLiteral("127.0.0.1"), port), ECONNREFUSED);
    expectNothingDialled();
}

} // namespace

#include "ListenerAbuseTest.moc"
