// A second caller with the customer's number during a connected call, on the real program through the
// proxy: it rings in the alert and takes nothing until the agent answers it, while the customer keeps
// hearing the agent.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <QDir>

using quortest::AudioClockMs;
using quortest::spin;
using quortest::waitFor;
using quortest::at::alertAnswer;

namespace {

// The agent's microphone carries 440 Hz.
constexpr double kAgentHz = 440;

class E2eTakeOver : public quortest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        pulse = std::make_unique<quortest::PulseAudio>(work + "/pulse");
        ASSERT_TRUE(pulse->start()) << pulse->diagnostics().toStdString();
        pulseServer = pulse->server();
        ASSERT_TRUE(pulse->startMicTone(kAgentHz, 0.3));
    }
    void TearDown() override {
        E2eTest::TearDown();
        pulse.reset();
    }

    // A caller of the extension through the proxy, with its own logs and its audio at peer's port.
    std::unique_ptr<quortest::SippRun> call(const QString &label, const QString &caller,
                                            quortest::RtpPeer &peer) {
        const QString folder = work + "/" + label;
        QDir().mkpath(folder);
        const QString scenario =
            quortest::scenarioCopy(quortest::SourceDir() + "/deploy/sipp/call_agent.xml", folder,
                                   {{"timeout=\"45000\"", "timeout=\"40000\""},
                                    {"timeout=\"60000\"", "timeout=\"120000\""},
                                    {"IN IP[media_ip_type] [media_ip]", "IN IP4 127.0.0.1"},
                                    {"m=audio [media_port]", "m=audio " + QString::number(peer.port())}});
        auto run = std::make_unique<quortest::SippRun>(work, label);
        if (!run->start(scenario, proxyPort, {"-s", "8001", "-key", "caller", caller}))
            ADD_FAILURE() << "SIPp (" << label.toStdString() << ") did not start";
        return run;
    }

    // What peer received of the agent's voice since fromMs.
    static quortest::ToneReport agentAt(const quortest::RtpPeer &peer, qint64 fromMs) {
        return peer.tone(kAgentHz, fromMs, AudioClockMs());
    }

    std::unique_ptr<quortest::PulseAudio> pulse;
};

TEST_F(E2eTakeOver, ASecondCallerWithTheCustomersNumberTakesNothingUntilTheAgentAnswers) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());

    quortest::RtpPeer customerAudio;
    ASSERT_TRUE(customerAudio.start());
    auto customer = call("customer", "13800138000", customerAudio);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
        << customer->diagnostics().toStdString();
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    ASSERT_TRUE(display.waitNoWindow(quortest::kAlertTitle));
    ASSERT_TRUE(waitFor([&] { return customerAudio.learnedPeer(); }, 10000)) << "no RTP after answering";
    customerAudio.sendTone(1000, 0.3);
    spin(1000);
    ASSERT_GT(agentAt(customerAudio, AudioClockMs() - 1000).fraction, 0.9) << "the customer does not hear";

    // The same caller id calls again: it rings in the alert, and the customer stays connected and hears.
    quortest::RtpPeer intruderAudio;
    ASSERT_TRUE(intruderAudio.start());
    auto intruder = call("intruder", "13800138000", intruderAudio);
    ASSERT_FALSE(display.waitWindow(quortest::kAlertTitle).isEmpty())
        << "no alert for the second call; " << intruder->diagnostics().toStdString();
    const qint64 ringing = AudioClockMs();
    spin(3000);
    const auto meanwhile = agentAt(customerAudio, ringing);
    EXPECT_GT(meanwhile.fraction, 0.9) << "the customer lost the agent: " << meanwhile.describe();
    EXPECT_EQ(quortest::countStartLines(intruder->messages(), false, "SIP/2.0 200"), 0)
        << "the second call was answered without the agent";
    EXPECT_FALSE(intruderAudio.learnedPeer()) << "the second caller got audio before the answer";
    EXPECT_EQ(quortest::countStartLines(customer->messages(), false, "BYE "), 0)
        << "the customer was hung up before the agent answered";
    EXPECT_FALSE(customer->waitFinished(0)) << customer->diagnostics().toStdString();

    // The agent answers it: the second caller is connected and hears the agent, the customer gets BYE.
    ASSERT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
    EXPECT_TRUE(display.waitNoWindow(quortest::kAlertTitle)) << "the alert stayed after answering";
    ASSERT_TRUE(waitFor([&] { return intruderAudio.learnedPeer(); }, 10000))
        << "the second caller got no audio; " << intruder->diagnostics().toStdString();
    EXPECT_TRUE(waitFor(
        [&] { return quortest::countStartLines(intruder->messages(), false, "SIP/2.0 200") > 0; }, 5000));
    const qint64 taken = AudioClockMs();
    spin(2000);
    EXPECT_GT(agentAt(intruderAudio, taken).fraction, 0.9)
        << "the second caller does not hear the agent: " << agentAt(intruderAudio, taken).describe();
    ASSERT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
    EXPECT_GT(quortest::countStartLines(customer->messages(), false, "BYE "), 0)
        << customer->diagnostics().toStdString();
    EXPECT_TRUE(quor.running());
}

} // namespace
