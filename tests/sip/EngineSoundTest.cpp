// The engine's sound as the agent hears it and the customer receives it, with a private sound server
// for the agent's headset and microphone: liblinphone plays no tones of its own, and the microphone level
// reaches the customer's audio.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

using namespace quortest;

namespace {

constexpr double kCustomerHz = 1000;
constexpr double kAgentHz = 700;
// liblinphone's own tones: a call put on hold or waiting (440 Hz), a call's end (480 Hz), a caller who gave
// up (620 Hz).
constexpr double kEngineTones[] = {440, 480, 620};

// The program's capture gain for a microphone level of the settings: the volume word's channel over its
// full scale.
double levelGain(int level) {
    return level * 2560.0 / 65535.0;
}

// One sound server for the whole run. mediastreamer keeps one connection to the sound server per process,
// and once it has listed the devices again (as the engine does at every call) it never lets go of it nor
// connects anew: with a server per test, every test after the first would find no headset.
PulseAudio *soundServer() {
    static QTemporaryDir folder(QDir::tempPath() + "/quor-engine-sound-XXXXXX");
    static PulseAudio server(folder.path() + "/pulse");
    static const bool started = [] {
        if (!server.start())
            return false;
        server.exportToThisProcess();
        return true;
    }();
    return started ? &server : nullptr;
}

class EngineSound : public ::testing::Test {
protected:
    void SetUp() override {
        pulse = soundServer();
        ASSERT_TRUE(pulse) << "the sound server did not start";
        headset = std::make_unique<SinkRecorder>(*pulse);
        ASSERT_TRUE(headset->start()) << headset->diagnostics().toStdString();
        proxy = std::make_unique<Kamailio>(
            Kamailio::Options{.config = SourceDir() + "/tests/sip/kamailio.cfg", .folder = dir.path()});
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
        agent = std::make_unique<RecordingEngine>(dir.path() + "/agent");
        ASSERT_TRUE((*agent)->Initialize("127.0.0.1", agent->sipPort(), "8001", "8001", "8001", "secret",
                                         "127.0.0.1", "127.0.0.1", proxy->port(), QString(), -1, true));
        ASSERT_TRUE((*agent)->RegisterToProxy(60));
        ASSERT_TRUE(agent->waitFor(VaxEvent::OnSuccessToRegister, 5000))
            << proxy->diagnostics().toStdString();
        ASSERT_TRUE(customerAudio.start());
    }

    void TearDown() override {
        agent.reset();
        customer.reset();
        if (pulse)
            pulse->stopMicTone();
    }

    // A customer calls the agent through the proxy: gives up after giveUpMs unanswered, hangs up after
    // talkMs without hold or resume, and sends and receives its audio at customerAudio.
    void call(int giveUpMs, int talkMs) {
        QString text = ReadText(SourceDir() + "/deploy/sipp/call_agent.xml");
        text.replace("timeout=\"45000\"", "timeout=\"" + QString::number(giveUpMs) + "\"")
            .replace("timeout=\"60000\"", "timeout=\"" + QString::number(talkMs) + "\"")
            .replace("IN IP[media_ip_type] [media_ip]", "IN IP4 127.0.0.1")
            .replace("m=audio [media_port]", "m=audio " + QString::number(customerAudio.port()));
        const QString file = dir.path() + "/customer.xml";
        QFile copy(file);
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
        copy.write(text.toUtf8());
        copy.close();
        customer = std::make_unique<ScenarioSipp>(file, dir.path(),
                                                  QStringList{"-s", "8001", "-key", "caller", "13800000000"},
                                                  "127.0.0.1:" + QString::number(proxy->port()));
        ASSERT_TRUE(customer->start()) << customer->diagnostics().toStdString();
        ASSERT_TRUE(agent->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    }

    void answer() {
        const QString callId = agent->params(VaxEvent::OnIncomingCallStarted).value(0).toString();
        ASSERT_TRUE((*agent)->AcceptCall(0, callId, 0, 0));
        ASSERT_TRUE(agent->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
        ASSERT_TRUE(waitFor([&] { return customerAudio.learnedPeer(); }, 5000)) << diag();
    }

    // Waits until the headset's recording reaches toMs.
    bool recordedUntil(qint64 toMs) {
        return waitFor([&] { return headset->nowMs() >= toMs + 100; }, int(toMs - headset->nowMs()) + 5000);
    }

    // No tone of the engine's between fromMs and toMs, and nothing at all from quietFromMs on.
    void expectNoEngineTone(qint64 fromMs, qint64 toMs, qint64 quietFromMs) {
        ASSERT_TRUE(recordedUntil(toMs));
        for (const double hz : kEngineTones) {
            const ToneReport report = headset->tone(hz, fromMs, toMs);
            EXPECT_FALSE(report.heard()) << hz << " Hz: " << report.describe();
        }
        EXPECT_LT(Dbfs(Rms(headset->samples(quietFromMs, toMs))), -60);
    }

    std::string diag() const {
        return (customer ? customer->diagnostics().toStdString() : std::string()) + "\n" +
               proxy->diagnostics().toStdString();
    }

    TempWorkDir dir;
    PulseAudio *pulse = nullptr;
    std::unique_ptr<SinkRecorder> headset;
    std::unique_ptr<Kamailio> proxy;
    std::unique_ptr<RecordingEngine> agent;
    RtpPeer customerAudio;
    std::unique_ptr<ScenarioSipp> customer;
};

TEST_F(EngineSound, NothingButTheCustomerIsHeardWhenACallerGivesUpOrTheCustomerHangsUp) {
    // The customer's voice reaches the headset: what is not heard below is not played.
    {
        SCOPED_TRACE("the customer hangs up");
        ASSERT_NO_FATAL_FAILURE(call(45000, 1500));
        customerAudio.sendTone(kCustomerHz, 0.3);
        ASSERT_NO_FATAL_FAILURE(answer());
        ASSERT_TRUE(agent->waitFor(VaxEvent::OnHungupCall, 10000)) << diag();
        const qint64 ended = headset->nowMs();
        EXPECT_TRUE(customer->passed()) << diag();
        ASSERT_TRUE(recordedUntil(ended + 1500));
        EXPECT_TRUE(headset->tone(kCustomerHz, ended - 1500, ended).heard())
            << headset->tone(kCustomerHz, ended - 1500, ended).describe();
        // What the jitter buffer still held of the customer drains within a few hundred ms.
        expectNoEngineTone(ended - 200, ended + 1500, ended + 400);
    }
    {
        SCOPED_TRACE("the caller gives up while it rings");
        customerAudio.stopSending();
        const int mark = agent->mark();
        ASSERT_NO_FATAL_FAILURE(call(1000, 60000));
        const qint64 ringing = headset->nowMs();
        ASSERT_TRUE(agent->waitFor(VaxEvent::OnIncomingCallEnded, 10000, mark)) << diag();
        const qint64 ended = headset->nowMs();
        EXPECT_TRUE(customer->passed()) << diag();
        expectNoEngineTone(ringing, ended + 1500, ringing);
    }
}

TEST_F(EngineSound, TheMicrophoneLevelScalesTheAgentsVoiceAndLevelZeroStillSpeaks) {
    ASSERT_TRUE(pulse->startMicTone(kAgentHz, 0.3)) << pulse->diagnostics().toStdString();
    ASSERT_NO_FATAL_FAILURE(call(45000, 60000));
    ASSERT_NO_FATAL_FAILURE(answer());
    // The customer's audio over 800 ms once a new level has had 200 ms to reach it.
    const auto voiceAt = [&](int level) {
        EXPECT_TRUE((*agent)->SetCaptureGain(levelGain(level)));
        const qint64 from = customerAudio.nowMs() + 200;
        waitFor([&] { return customerAudio.lastArrivalMs() >= from + 800; }, 5000);
        return customerAudio.tone(kAgentHz, from, from + 800);
    };
    const ToneReport loud = voiceAt(10);
    const ToneReport soft = voiceAt(2);
    const ToneReport zero = voiceAt(0);
    EXPECT_GT(loud.fraction, 0.8) << loud.describe();
    EXPECT_GT(soft.fraction, 0.8) << soft.describe();
    // Five times the gain: 14 dB.
    EXPECT_NEAR(loud.toneDbfs() - soft.toneDbfs(), 14, 2) << loud.describe() << "\n" << soft.describe();
    EXPECT_GT(zero.fraction, 0.8) << zero.describe();
    EXPECT_LT(zero.toneDbfs(), soft.toneDbfs()) << zero.describe() << "\n" << soft.describe();

    // Hold and the agent's own hang-up play nothing either.
    ASSERT_TRUE((*agent)->HoldLine(0));
    ASSERT_TRUE(waitFor([&] { return (*agent)->IsLineHold(0); }, 5000)) << diag();
    const qint64 held = headset->nowMs();
    expectNoEngineTone(held, held + 2500, held);
    ASSERT_TRUE((*agent)->UnHoldLine(0));
    // Resumed once the customer hears the agent again.
    const qint64 resumed = customerAudio.nowMs();
    ASSERT_TRUE(waitFor([&] { return customerAudio.firstArrivalOfTone(kAgentHz, resumed) >= 0; }, 5000))
        << diag();
    ASSERT_TRUE((*agent)->DisconnectCall(0));
    const qint64 ended = headset->nowMs();
    EXPECT_TRUE(customer->passed()) << diag();
    expectNoEngineTone(ended, ended + 1500, ended);
}

} // namespace
