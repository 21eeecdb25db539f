// The centre's web server goes away for a minute in the middle of a call, hung or stopped: the customer
// stays on the line and heard, the agent sees the outage, the wrap-up runs, and the statuses catch up in
// order once the server is back.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QRegularExpression>

using quortest::AudioClockMs;
using quortest::spin;
using quortest::waitFor;
using quortest::at::alertAnswer;
using quortest::at::callOrHangup;
using Codes = std::vector<std::string>;

namespace {

constexpr double kCustomerHz = 1000;
constexpr int kOutageMs = 60000;
// Long enough that a wrap-up begun during the outage ends after it.
constexpr int kWrapUpSeconds = 40;
// In the softphone's client area: the banner (with the outage mark under the extension) and the status icon.
const QRect kBanner(0, 0, 260, 200);
const QRect kStatusIcon(170, 56, 16, 16);
// The outage mark's red, the wrap-up icon's blue and the short-rest icon's orange.
const QRgb kMarkRed = qRgb(0xE7, 0x4C, 0x3C);
const QRgb kWrapUpBlue = qRgb(0x7C, 0x8B, 0xFF);
const QRgb kRestOrange = qRgb(0xF5, 0xA6, 0x23);

enum class Outage { Hung, Stopped };

class E2eOutage : public quortest::E2eTest, public ::testing::WithParamInterface<Outage> {
protected:
    E2eOutage() {
        for (devserver::Agent &agent : serverOptions.data.agents)
            agent.arrangeSeconds = kWrapUpSeconds;
    }
    void SetUp() override {
        E2eTest::SetUp();
        pulse = std::make_unique<quortest::PulseAudio>(work + "/pulse");
        ASSERT_TRUE(pulse->start()) << pulse->diagnostics().toStdString();
        pulseServer = pulse->server();
        headset = std::make_unique<quortest::SinkRecorder>(*pulse, QStringLiteral("Headset.monitor"));
        ASSERT_TRUE(headset->start());
    }
    void TearDown() override {
        if (server && serverPort > 0 && !server->isRunning())
            server->start("127.0.0.1", serverPort);
        if (server)
            server->resume();
        E2eTest::TearDown();
        customerAudio.reset();
        headset.reset();
        pulse.reset();
    }

    void beginOutage() {
        if (GetParam() == Outage::Hung) {
            server->pause();
        } else {
            serverPort = server->port();
            server->stop();
        }
    }
    bool endOutage() {
        if (GetParam() == Outage::Hung) {
            server->resume();
            return true;
        }
        return server->start("127.0.0.1", serverPort) == serverPort;
    }

    // Pixels of the softphone's client area within rect that are close to colour, from a screenshot.
    int pixels(const QRect &rect, QRgb colour) {
        const QString window = mainWindow(2000);
        QString geometry;
        if (window.isEmpty() || !display.xdotool({"getwindowgeometry", "--shell", window}, &geometry))
            return -1;
        const auto value = [&](const char *name) {
            const auto m = QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(name)).match(geometry);
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        const QString shot = work + "/screen.png";
        QImage image;
        if (!display.screenshot(shot) || !image.load(shot))
            return -1;
        const QRect area = rect.translated(value("X"), value("Y")).intersected(image.rect());
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                if (qAbs(qRed(p) - qRed(colour)) < 24 && qAbs(qGreen(p) - qGreen(colour)) < 24 &&
                    qAbs(qBlue(p) - qBlue(colour)) < 24)
                    ++count;
            }
        }
        return count;
    }

    // Signs in and cuts the long first wrap-up short with 空闲, as an agent would.
    bool signInIdle() {
        const std::size_t before = statuses().size();
        if (!submitLogin(QStringLiteral("1001"), QStringLiteral("1001pass")) || mainWindow(30000).isEmpty())
            return false;
        if (waitStatuses(1, before) != Codes{"70"} || !chooseStatus(0))
            return false;
        return waitStatuses(2, before) == Codes{"70", "10"};
    }

    std::unique_ptr<quortest::RtpPeer> customerAudio;
    std::unique_ptr<quortest::PulseAudio> pulse;
    std::unique_ptr<quortest::SinkRecorder> headset;
    int serverPort = 0;
};

TEST_P(E2eOutage, ACallOutlastsAMinuteWithoutTheServerAndTheStatusesCatchUpAfterwards) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signInIdle());

    // A customer calls and the agent answers; the customer speaks its tone from then on.
    customerAudio = std::make_unique<quortest::RtpPeer>();
    ASSERT_TRUE(customerAudio->start());
    const std::size_t mark = statuses().size();
    auto customer = callAgent("8001", "13800138000", 30000, 180000, customerAudio->port());
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
        << customer->diagnostics().toStdString();
    customerAudio->sendTone(kCustomerHz, 0.3);
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    ASSERT_EQ(waitStatuses(2, mark), (Codes{"110", "100"}));
    ASSERT_TRUE(
        waitFor([&] { return headset->tone(kCustomerHz, AudioClockMs() - 1000).fraction > 0.9; }, 10000))
        << "the customer is not heard before the outage";
    const int redBefore = pixels(kBanner, kMarkRed);
    ASSERT_GE(redBefore, 0);

    QElapsedTimer outage;
    beginOutage();
    outage.start();
    const qint64 outageFrom = AudioClockMs();
    const std::size_t pollsBefore = requests("query_waterline.json").size();

    // The agent sees the outage within 15 s: the mark in the header.
    EXPECT_TRUE(waitFor([&] { return pixels(kBanner, kMarkRed) > redBefore + 100; }, 15000))
        << "no outage mark after " << outage.elapsed() << " ms";

    // The status menu works as usual during the call: 小休 shows at once and waits for the call's end.
    spin(2000);
    ASSERT_TRUE(chooseStatus(2));
    EXPECT_TRUE(waitFor([&] { return pixels(kStatusIcon, kRestOrange) > 40; }, 3000)) << "小休 not shown";

    // Half-way through the outage the agent hangs up; until then the call was up and heard throughout.
    while (outage.elapsed() < kOutageMs / 2)
        spin(200);
    const auto talk = headset->tone(kCustomerHz, outageFrom);
    EXPECT_GT(talk.fraction, 0.95) << "the customer was not heard throughout: " << talk.describe();
    EXPECT_LT(talk.longestGapMs(), 500) << talk.describe();
    ASSERT_FALSE(customer->waitFinished(0))
        << "the call ended during the outage (BYE or failure): " << customer->diagnostics().toStdString();
    EXPECT_TRUE(quor.running());
    EXPECT_TRUE(display.windows(quortest::kLoginTitle).isEmpty()) << "signed out during the call";
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    ASSERT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();

    // The wrap-up runs on screen while the server is still away.
    EXPECT_TRUE(waitFor([&] { return pixels(kStatusIcon, kWrapUpBlue) > 40; }, 3000)) << "no wrap-up shown";

    // A server that refuses at once fails a poll every 5 s: its tenth unanswered poll, due during the
    // call, signs the agent out only now that the call is over. A hung one fails a poll every 10 s or so.
    const bool signOutDue = GetParam() == Outage::Stopped;
    if (signOutDue) {
        EXPECT_FALSE(display.waitWindow(quortest::kLoginTitle, kOutageMs - int(outage.elapsed())).isEmpty())
            << "no sign-out after ten unanswered polls";
    }
    while (outage.elapsed() < kOutageMs)
        spin(200);
    ASSERT_TRUE(endOutage());
    // Nothing reached the server during the outage.
    EXPECT_EQ(statuses("1001", mark), (Codes{"110", "100"}));

    if (signOutDue) {
        // The sign-out's status is the newest: it alone is sent when the server is back.
        EXPECT_EQ(waitStatuses(3, mark, 20000), (Codes{"110", "100", "20"}));
        return;
    }
    // Back: the wrap-up's status first, then at the wrap-up's end the status the agent chose.
    EXPECT_EQ(waitStatuses(3, mark, 20000), (Codes{"110", "100", "70"}));
    EXPECT_TRUE(pixels(kStatusIcon, kWrapUpBlue) > 40) << "the wrap-up ended before the server was back";
    EXPECT_EQ(waitStatuses(4, mark, 30000), (Codes{"110", "100", "70", "40"}));
    EXPECT_TRUE(waitFor([&] { return pixels(kStatusIcon, kRestOrange) > 40; }, 5000));
    // The polling goes on, the mark goes, and the agent stays signed in.
    EXPECT_TRUE(waitFor([&] { return requests("query_waterline.json").size() >= pollsBefore + 2; }, 20000));
    EXPECT_TRUE(waitFor([&] { return pixels(kBanner, kMarkRed) <= redBefore + 20; }, 15000))
        << "the outage mark stayed";
    EXPECT_TRUE(display.windows(quortest::kLoginTitle).isEmpty()) << "the agent was signed out";
    EXPECT_EQ(statuses("1001", mark), (Codes{"110", "100", "70", "40"}));
    EXPECT_EQ(requests("login.json").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Server, E2eOutage, ::testing::Values(Outage::Hung, Outage::Stopped),
                         [](const auto &info) { return info.param == Outage::Hung ? "Hung" : "Stopped"; });

} // namespace
