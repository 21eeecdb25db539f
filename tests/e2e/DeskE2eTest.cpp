// The agent's desk with the real program, Kamailio, SIPp and a private sound server: mute measured at the
// customer, the hold music the held customer hears, the ringback and the reason of a busy far end.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

using quortest::AudioClockMs;
using quortest::spin;
using quortest::waitFor;
using quortest::at::alertAnswer;
using quortest::at::callOrHangup;

namespace {

constexpr double kCustomerHz = 1000;
constexpr double kAgentHz = 440;
// The shipped hold music's second note (E5), sounding half of the time; the ringback's 450 Hz.
constexpr double kHoldHz = 659;
constexpr double kRingbackHz = 450;
// Client-area centres on the softphone: hold and resume share a place, mute sits left of the number.
constexpr int kHold[] = {83, 582};
constexpr int kMute[] = {26, 222};

class E2eDesk : public quortest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        pulse = std::make_unique<quortest::PulseAudio>(work + "/pulse");
        ASSERT_TRUE(pulse->start()) << pulse->diagnostics().toStdString();
        pulseServer = pulse->server();
        headset = std::make_unique<quortest::SinkRecorder>(*pulse, QStringLiteral("Headset.monitor"));
        ASSERT_TRUE(headset->start());
        ASSERT_TRUE(pulse->startMicTone(kAgentHz, 0.3));
    }
    void TearDown() override {
        E2eTest::TearDown();
        customerAudio.reset();
        headset.reset();
        pulse.reset();
    }
    static qint64 listen(int ms) {
        const qint64 from = AudioClockMs();
        spin(ms);
        return from;
    }
    quortest::ToneReport customerHeard(double hz, qint64 fromMs) const {
        return customerAudio->tone(hz, fromMs, AudioClockMs());
    }

    std::unique_ptr<quortest::RtpPeer> customerAudio;
    std::unique_ptr<quortest::PulseAudio> pulse;
    std::unique_ptr<quortest::SinkRecorder> headset;
};

TEST_F(E2eDesk, MutedTheCustomerHearsNothingOfTheAgentHeldTheHoldMusic) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    customerAudio = std::make_unique<quortest::RtpPeer>();
    ASSERT_TRUE(customerAudio->start());
    auto customer = callAgent("8001", "13800138000", 30000, 120000, customerAudio->port());
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
        << customer->diagnostics().toStdString();
    customerAudio->sendTone(kCustomerHz, 0.3);
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    ASSERT_TRUE(waitFor([&] { return customerAudio->learnedPeer(); }, 10000));
    spin(1000);
    EXPECT_GT(customerHeard(kAgentHz, listen(1500)).fraction, 0.9) << "the agent is not heard at all";

    // Muted with the button: nothing of the microphone reaches the customer, though the call goes on.
    ASSERT_TRUE(display.click(quortest::kMainTitle, kMute[0], kMute[1]));
    spin(800);
    const auto muted = customerHeard(kAgentHz, listen(2000));
    EXPECT_FALSE(muted.heard()) << "the muted agent was heard: " << muted.describe();
    EXPECT_TRUE(waitFor([&] { return customerAudio->packetsReceived() > 0; }, 1000));

    // Ctrl+Shift+M gives the voice back at once.
    ASSERT_TRUE(display.key({"ctrl+shift+m"}));
    spin(800);
    const auto back = customerHeard(kAgentHz, listen(2000));
    EXPECT_GT(back.fraction, 0.9) << "the voice did not come back: " << back.describe();

    // Held, the customer hears the hold music, not silence, and nothing of the agent.
    ASSERT_TRUE(display.click(quortest::kMainTitle, kHold[0], kHold[1]));
    spin(1000);
    const qint64 held = listen(4000);
    const auto music = customerHeard(kHoldHz, held);
    EXPECT_GT(music.fraction, 0.25) << "no hold music: " << music.describe();
    EXPECT_FALSE(customerHeard(kAgentHz, held).heard()) << "the agent was heard on hold";
    ASSERT_TRUE(display.click(quortest::kMainTitle, kHold[0], kHold[1]));
    spin(1000);
    EXPECT_GT(customerHeard(kAgentHz, listen(2000)).fraction, 0.9) << "resume did not bring the voice back";
    EXPECT_FALSE(customerHeard(kHoldHz, listen(1500)).heard()) << "the hold music went on after resume";

    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
}

TEST_F(E2eDesk, TheAgentHearsRingbackWhileTheFarEndRings) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();
    // The outside world rings for 3 s (a 180 without audio of its own), then answers.
    const qint64 from = AudioClockMs();
    bool ok = false;
    askListener("/call?phone=13911112220", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(waitStatuses(2, mark), (std::vector<std::string>{"90", "100"}));
    const auto ringback = headset->tone(kRingbackHz, from, AudioClockMs());
    EXPECT_GT(ringback.fraction, 0.05) << "no ringback: " << ringback.describe();
    spin(1500);
    EXPECT_FALSE(headset->tone(kRingbackHz, listen(2000), AudioClockMs()).heard())
        << "the ringback went on after the answer";
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
}

} // namespace

namespace {

class E2eLink : public quortest::E2eTest {};

// A tel: link opened while the phone runs: the second start hands it over and ends at once, with no box,
// and the running phone dials it (the number check, then the call).
TEST_F(E2eLink, ALinkIsDialledByTheRunningPhone) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();
    quortest::ChildProcess second{QStringLiteral("quor-link")};
    ASSERT_TRUE(
        second.start(quortest::BuildDir() + "/quor", {"tel:139-1111-2220"},
                     {.workDir = appDir, .environment = appEnvironment(), .logFile = work + "/link.log"}));
    ASSERT_TRUE(second.waitFinished(15000)) << "the second start did not end";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(display.windows(QStringLiteral("提示")).isEmpty()) << "a box showed for the link";
    ASSERT_EQ(waitStatuses(2, mark), (std::vector<std::string>{"90", "100"}));
    EXPECT_EQ(countStartLines(outsideMessages(), false, "INVITE sip:13911112220@"), 1);
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
}

} // namespace
