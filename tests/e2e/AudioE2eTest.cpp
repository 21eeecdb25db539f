// What the agent and the customer hear, through a private sound server with a headset and a microphone:
// the customer's voice at the headset, the agent's voice at the customer, the ring, hold and the volumes.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <cmath>
#include <iostream>

using quortest::AudioClockMs;
using quortest::spin;
using quortest::waitFor;
using quortest::at::alertAnswer;
using quortest::at::callOrHangup;

namespace {

// The customer speaks a 1 kHz tone, the agent's microphone carries 440 Hz; the ring is 880 Hz + 1320 Hz.
constexpr double kCustomerHz = 1000;
constexpr double kAgentHz = 440;
constexpr double kRingHz = 880;

// Client-area centres of the controls used here, from the windows' forms.
constexpr int kHold[] = {83, 582}; // hold and resume share the place
const QString kSettingsTitle = QStringLiteral("系统设置");
// The program's message boxes.
const QString kBoxTitle = QStringLiteral("呼叫中心");
constexpr int kRingSlider[] = {540, 136};
constexpr int kSave[] = {469, 399};

class E2eAudio : public quortest::E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        pulse = std::make_unique<quortest::PulseAudio>(work + "/pulse");
        ASSERT_TRUE(pulse->start()) << pulse->diagnostics().toStdString();
        pulseServer = pulse->server();
        headset = std::make_unique<quortest::SinkRecorder>(*pulse, QStringLiteral("Headset.monitor"));
        ASSERT_TRUE(headset->start());
        // The agent talks all the time; only a connected, not held call may carry it.
        ASSERT_TRUE(pulse->startMicTone(kAgentHz, 0.3));
    }
    void TearDown() override {
        E2eTest::TearDown();
        customerAudio.reset();
        headset.reset();
        pulse.reset();
    }

    // What the headset carried of hz between two clock times.
    quortest::ToneReport heard(double hz, qint64 fromMs, qint64 toMs = -1) const {
        return headset->tone(hz, fromMs, toMs < 0 ? AudioClockMs() : toMs);
    }
    // What the customer received of the agent's tone between two clock times.
    quortest::ToneReport customerHeard(qint64 fromMs, qint64 toMs = -1) const {
        return customerAudio ? customerAudio->tone(kAgentHz, fromMs, toMs) : quortest::ToneReport();
    }
    // Runs the event loop for ms and gives the clock time at the start.
    static qint64 listen(int ms) {
        const qint64 from = AudioClockMs();
        spin(ms);
        return from;
    }

    // A customer call answered in the alert window; the customer sends its tone from the answer on.
    std::unique_ptr<quortest::SippRun> answeredCall(const QString &caller, qint64 *ringFrom = nullptr) {
        customerAudio = std::make_unique<quortest::RtpPeer>();
        EXPECT_TRUE(customerAudio->start());
        auto customer = callAgent("8001", caller, 30000, 120000, customerAudio->port());
        if (display.waitWindow(quortest::kAlertTitle).isEmpty()) {
            ADD_FAILURE() << "no call alert; " << customer->diagnostics().toStdString();
            return customer;
        }
        // The ring is heard while the call rings.
        const qint64 from = listen(2500);
        if (ringFrom)
            *ringFrom = from;
        customerAudio->sendTone(kCustomerHz, 0.3);
        EXPECT_TRUE(display.click(quortest::kAlertTitle, alertAnswer[0], alertAnswer[1]));
        EXPECT_TRUE(waitFor([&] { return customerAudio->learnedPeer(); }, 10000))
            << "no RTP from the agent after answering";
        return customer;
    }

    // Moves the settings dialog's ring slider to level (from the left end, with the keyboard) and saves.
    bool saveRingVolume(int level) {
        if (display.waitWindow(kSettingsTitle, 500).isEmpty() && !trayMenuByShortcut(0))
            return false;
        if (display.waitWindow(kSettingsTitle).isEmpty() ||
            !display.click(kSettingsTitle, kRingSlider[0], kRingSlider[1]) || !display.key({"Home"}))
            return false;
        for (int i = 0; i < level; ++i)
            if (!display.key({"Right"}))
                return false;
        return display.click(kSettingsTitle, kSave[0], kSave[1]);
    }

    // The customer's audio of the current call.
    std::unique_ptr<quortest::RtpPeer> customerAudio;
    std::unique_ptr<quortest::PulseAudio> pulse;
    std::unique_ptr<quortest::SinkRecorder> headset;
};

std::string show(const quortest::ToneReport &report) {
    return report.describe();
}

TEST_F(E2eAudio, BothVoicesCarryWhileConnectedHoldSilencesTheAgentAndTheVolumesApply) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());

    // Ringing: the ring at the headset, no call audio either way.
    qint64 ringFrom = 0;
    auto customer = answeredCall("13800138000", &ringFrom);
    ASSERT_FALSE(HasFailure());
    const auto ring = heard(kRingHz, ringFrom, ringFrom + 2500);
    EXPECT_GT(ring.fraction, 0.2) << "the ring was not heard: " << show(ring);
    EXPECT_FALSE(heard(kCustomerHz, ringFrom, ringFrom + 2500).heard()) << "call audio before the answer";

    // Connected: each hears the other.
    spin(1000);
    const qint64 talk = listen(2000);
    const auto customerAtHeadset = heard(kCustomerHz, talk);
    EXPECT_GT(customerAtHeadset.fraction, 0.9) << "the customer is not heard: " << show(customerAtHeadset);
    EXPECT_FALSE(heard(kRingHz, talk).heard()) << "the ring went on after the answer";
    const auto agentAtCustomer = customerHeard(talk);
    EXPECT_GT(agentAtCustomer.fraction, 0.9) << "the agent is not heard: " << show(agentAtCustomer);
    const double levelAt100 = customerAtHeadset.toneDbfs();
    std::cout << "levels: customer at the headset " << show(customerAtHeadset) << "; agent at the customer "
              << show(agentAtCustomer) << "; ring " << show(ring) << std::endl;

    // Hold: the customer gets nothing of the agent's microphone; resume brings both voices back.
    ASSERT_TRUE(display.click(quortest::kMainTitle, kHold[0], kHold[1]));
    spin(1000);
    const qint64 held = listen(2000);
    EXPECT_FALSE(customerHeard(held).heard())
        << "the agent's microphone reached the customer on hold: " << show(customerHeard(held));
    ASSERT_TRUE(display.click(quortest::kMainTitle, kHold[0], kHold[1]));
    spin(1000);
    const qint64 resumed = listen(2000);
    EXPECT_GT(customerHeard(resumed).fraction, 0.9) << show(customerHeard(resumed));
    EXPECT_GT(heard(kCustomerHz, resumed).fraction, 0.9) << show(heard(kCustomerHz, resumed));

    // The playback volume set during a call applies to the call at once: level 10.
    ASSERT_TRUE(saveRingVolume(10));
    spin(1000);
    const qint64 quiet = listen(2000);
    const auto atTen = heard(kCustomerHz, quiet);
    EXPECT_GT(atTen.fraction, 0.9) << show(atTen);
    // The stored 100 plays at 59395/65535 of full scale (the louder channel), level 10 at 25600/65535:
    // 7.3 dB apart.
    EXPECT_NEAR(levelAt100 - atTen.toneDbfs(), 7.3, 1.0);

    // The agent hangs up: no call audio from then on, though the customer's packets keep coming.
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    ASSERT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
    spin(500);
    const qint64 after = listen(2000);
    EXPECT_FALSE(heard(kCustomerHz, after).heard()) << "call audio after the hang-up";

    // The next call rings at level 10 and talks at the talk volume, 25: 8 dB above level 10.
    qint64 ring2From = 0;
    auto second = answeredCall("13800138001", &ring2From);
    ASSERT_FALSE(HasFailure());
    const auto ring2 = heard(kRingHz, ring2From, ring2From + 2500);
    EXPECT_GT(ring2.fraction, 0.2) << show(ring2);
    EXPECT_NEAR(ring.toneDbfs() - ring2.toneDbfs(), 7.3, 1.5) << show(ring) << " / " << show(ring2);
    spin(1000);
    const auto atTwentyFive = heard(kCustomerHz, listen(2000));
    EXPECT_NEAR(atTwentyFive.toneDbfs() - atTen.toneDbfs(), 8.0, 1.0) << show(atTwentyFive);
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_TRUE(second->waitFinished(15000)) << second->diagnostics().toStdString();
}

TEST_F(E2eAudio, WithADamagedDatabaseTheCustomerIsHeardAtTheDefaultVolume) {
    // The database file has been replaced by a damaged one: the program says so at its start (a box the
    // agent confirms), and runs without it.
    QDir().mkpath(appDir + "/db");
    QFile damaged(appDir + "/db/data.db");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray("SQLite format 3") + QByteArray(1, '\0') + QByteArray(16384, char(0x5A)));
    damaged.close();
    bool confirmed = false;
    QTimer confirm;
    confirm.setInterval(200);
    QObject::connect(&confirm, &QTimer::timeout, [&] {
        if (confirmed || !display.running() || display.windows(kBoxTitle).isEmpty())
            return;
        confirmed = true;
        display.click(kBoxTitle, 20, 20);
        display.key({"Return"});
    });
    confirm.start();
    ASSERT_TRUE(startAll());
    confirm.stop();
    EXPECT_TRUE(confirmed) << "no box told of the damaged database";
    ASSERT_TRUE(signIn());

    auto customer = answeredCall("13800138000");
    ASSERT_FALSE(HasFailure());
    spin(1000);
    const auto atHeadset = heard(kCustomerHz, listen(2000));
    EXPECT_GT(atHeadset.fraction, 0.9) << "the call is silent for the agent: " << show(atHeadset);
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
}

TEST_F(E2eAudio, AHeadsetPulledOutLeavesTheCallUpAndTheNextCallUsesWhatIsThere) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();

    auto customer = answeredCall("13800138000");
    ASSERT_FALSE(HasFailure());
    spin(1500);
    ASSERT_TRUE(heard(kCustomerHz, listen(1000)).heard());

    ASSERT_TRUE(pulse->unloadHeadset());
    spin(3000);
    ASSERT_TRUE(quor.running()) << "the program died with the headset";
    EXPECT_TRUE(customerHeard(listen(1500)).heard()) << "the call lost the microphone with the headset";
    // The agent can still hang up, and the customer gets the BYE.
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    ASSERT_TRUE(customer->waitFinished(15000)) << customer->diagnostics().toStdString();
    EXPECT_EQ(customer->exitCode(), 0) << customer->diagnostics().toStdString();
    EXPECT_EQ(waitStatuses(4, mark), (std::vector<std::string>{"110", "100", "70", "10"}));

    // The headset comes back: the next call carries both voices through it again.
    ASSERT_TRUE(pulse->loadHeadset());
    headset = std::make_unique<quortest::SinkRecorder>(*pulse, QStringLiteral("Headset.monitor"));
    ASSERT_TRUE(headset->start()) << headset->diagnostics().toStdString();
    auto next = answeredCall("13800138001");
    ASSERT_FALSE(HasFailure());
    spin(1500);
    const qint64 again = listen(2000);
    EXPECT_GT(heard(kCustomerHz, again).fraction, 0.9)
        << "the agent does not hear the next call: " << show(heard(kCustomerHz, again));
    EXPECT_GT(customerHeard(again).fraction, 0.9)
        << "the customer does not hear the agent: " << show(customerHeard(again));
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_TRUE(next->waitFinished(15000)) << next->diagnostics().toStdString();
    EXPECT_TRUE(quor.running());
}

TEST_F(E2eAudio, AnOutboundCallCarriesTheAgentsVoiceOutAndTheFarEndBack) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(signIn());
    const std::size_t mark = statuses().size();
    // The outside world answers after 3 s and echoes what it gets: the agent hears her own voice.
    bool answered = false;
    EXPECT_EQ(askListener("/call?phone=13911112220", &answered), R"(callback({"code":0}))");
    ASSERT_EQ(waitStatuses(2, mark), (std::vector<std::string>{"90", "100"}));
    spin(1500);
    const auto echo = heard(kAgentHz, listen(2000));
    EXPECT_GT(echo.fraction, 0.9) << "the call is mute: " << show(echo);

    // A customer calling meanwhile is refused, and the agent's call sounds as before.
    const qint64 intruding = AudioClockMs();
    auto intruder = callAgent("8001", "13800138000", 10000, 1000);
    ASSERT_TRUE(intruder->waitFinished(15000)) << intruder->diagnostics().toStdString();
    spin(1000);
    const auto after = heard(kAgentHz, intruding);
    EXPECT_GT(after.fraction, 0.9) << "the refused call spoiled the agent's call: " << show(after);
    ASSERT_TRUE(display.click(quortest::kMainTitle, callOrHangup[0], callOrHangup[1]));
    EXPECT_EQ(waitStatuses(4, mark).size(), 4u);

    // The agent ends her day with the tray menu's exit, after sounds and a screen pop: a clean end.
    ASSERT_TRUE(trayMenuByShortcut(2));
    ASSERT_TRUE(quor.waitFinished(20000)) << "the program did not end";
    EXPECT_EQ(quor.exitCode(), 0) << "the program did not end cleanly";
    EXPECT_EQ(statuses().back(), "20");
}

} // namespace
