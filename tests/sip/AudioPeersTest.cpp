// The audio helpers of the call tests checked against each other: tone detection, G.711, a private
// PulseAudio server and two RTP peers on loopback.
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quortest;

namespace {

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int16_t> mixed(std::vector<int16_t> a, const std::vector<int16_t> &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        a[i] = int16_t(a[i] + b[i]);
    return a;
}

std::vector<int16_t> silence(int ms) {
    return std::vector<int16_t>(size_t(8 * ms), 0);
}

TEST(AudioPeersTones, G711MatchesTheReferenceCodecAndRoundTrips) {
    // Codes and decoded values of the reference G.711 implementation (Sun's, as Python's audioop has it).
    struct Case {
        int linear;
        int ulaw, ulawDecoded, alaw, alawDecoded;
    };
    const Case cases[] = {
        {0, 0xFF, 0, 0xD5, 8},
        {-1, 0x7E, -8, 0x55, -8},
        {-9, 0x7D, -16, 0x55, -8},
        {100, 0xF2, 104, 0xD3, 104},
        {-1000, 0x4E, -988, 0x7A, -1008},
        {4000, 0xAF, 4092, 0x9A, 4032},
        {12345, 0x97, 12412, 0xBD, 12544},
        {-12345, 0x17, -12412, 0x3D, -12544},
        {32767, 0x80, 32124, 0xAA, 32256},
        {-32768, 0x00, -32124, 0x2A, -32256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linear);
        EXPECT_EQ(LinearToUlaw(int16_t(c.linear)), c.ulaw);
        EXPECT_EQ(UlawToLinear(uint8_t(c.ulaw)), c.ulawDecoded);
        EXPECT_EQ(LinearToAlaw(int16_t(c.linear)), c.alaw);
        EXPECT_EQ(AlawToLinear(uint8_t(c.alaw)), c.alawDecoded);
    }
    // Every code decodes to a value that codes back to it (but mu-law's negative zero).
    for (int code = 0; code < 256; ++code) {
        if (code != 0x7F) {
            EXPECT_EQ(LinearToUlaw(UlawToLinear(uint8_t(code))), code) << code;
        }
        EXPECT_EQ(LinearToAlaw(AlawToLinear(uint8_t(code))), code) << code;
    }
    // Over the whole range the error stays within the step of the segment.
    for (int linear = -32768; linear <= 32767; ++linear) {
        const double bound = std::abs(linear) / 32.0 + 8;
        ASSERT_LE(std::abs(UlawToLinear(LinearToUlaw(int16_t(linear))) - linear), bound) << linear;
        ASSERT_LE(std::abs(AlawToLinear(LinearToAlaw(int16_t(linear))) - linear), bound) << linear;
    }
}

TEST(AudioPeersTones, ReportsWhereATonePlaysItsGapsAndItsLevel) {
    struct Case {
        const char *what;
        std::vector<int16_t> signal;
        double hz;
        double fraction;
        int firstMs, gapMs;
    };
    const auto tone = [](double hz, int ms, double amplitude = 0.3) { return Sine(hz, 8000, ms, amplitude); };
    const Case cases[] = {
        {"the loud tone of a mix", mixed(tone(1000, 1000), tone(440, 1000, 0.08)), 1000, 1, 0, 0},
        {"the quiet tone of that mix", mixed(tone(1000, 1000), tone(440, 1000, 0.08)), 440, 0, -1, 1000},
        {"a tone alone, asked for another", tone(440, 1000), 1000, 0, -1, 1000},
        {"a hole of 100 ms", tone(1000, 500) + silence(100) + tone(1000, 500), 1000, 1000.0 / 1100, 0, 100},
        {"a late start", silence(200) + tone(1000, 800), 1000, 0.8, 200, 200},
        {"a tone below the floor", tone(1000, 1000, 0.002), 1000, 0, -1, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToneReport report = AnalyzeTone(c.signal, c.hz);
        EXPECT_NEAR(report.fraction, c.fraction, 0.03) << report.describe();
        EXPECT_EQ(report.firstToneMs(), c.firstMs) << report.describe();
        EXPECT_EQ(report.longestGapMs(), c.gapMs) << report.describe();
    }
    // A sine of amplitude A has an RMS of A / sqrt(2): 0.3 is -13.5 dBFS, and half of it 6 dB less.
    EXPECT_NEAR(AnalyzeTone(tone(1000, 500), 1000).toneDbfs(), -13.5, 0.2);
    EXPECT_NEAR(AnalyzeTone(tone(1000, 500), 1000).toneDbfs() -
                    AnalyzeTone(tone(1000, 500, 0.15), 1000).toneDbfs(),
                6.02, 0.1);
}

// Plays a tone on the server's default sink, as a program playing the far end's voice does.
class Playback {
public:
    Playback(const PulseAudio &pulse, double hz, int seconds) {
        const std::vector<int16_t> tone = Sine(hz, 8000, seconds * 1000, 0.3);
        m_file = pulse.folder() + "/playback.raw";
        QFile raw(m_file);
        if (raw.open(QIODevice::WriteOnly))
            raw.write(reinterpret_cast<const char *>(tone.data()), qint64(tone.size() * 2));
        raw.close();
        m_process.start(
            "pacat",
            {"--playback", "--raw", "--format=s16le", "--rate=8000", "--channels=1", "--latency-msec=1000"},
            {.environment = pulse.environment(), .inputFile = m_file});
    }

private:
    QString m_file;
    // Killed at once when the playback goes.
    ChildProcess m_process{QStringLiteral("pacat"), 0};
};

TEST(AudioPeersPulse, MicrophoneAndHeadsetCarryTheirOwnTonesOnly) {
    TempWorkDir dir;
    PulseAudio pulse(dir.path() + "/pulse");
    ASSERT_TRUE(pulse.start()) << pulse.diagnostics().toStdString();
    SinkRecorder mic(pulse, "HeadsetMic");
    SinkRecorder headset(pulse);
    ASSERT_TRUE(mic.start()) << mic.diagnostics().toStdString();
    ASSERT_TRUE(headset.start()) << headset.diagnostics().toStdString();

    const qint64 micStart = mic.nowMs();
    ASSERT_TRUE(pulse.startMicTone(700, 0.3)) << pulse.diagnostics().toStdString();
    ASSERT_TRUE(waitFor([&] { return mic.firstToneMs(700, micStart) >= 0; }, 3000))
        << mic.tone(700, micStart).describe() << "\n"
        << pulse.diagnostics().toStdString();
    const qint64 playStart = headset.nowMs();
    Playback playback(pulse, 1200, 10);
    ASSERT_TRUE(waitFor([&] { return headset.firstToneMs(1200, playStart) >= 0; }, 3000))
        << headset.tone(1200, playStart).describe() << "\n"
        << pulse.diagnostics().toStdString();

    spin(1000);
    const qint64 to = mic.nowMs();
    const qint64 from = to - 1000;
    const ToneReport micTone = mic.tone(700, from, to);
    const ToneReport heard = headset.tone(1200, from, to);
    EXPECT_GT(micTone.fraction, 0.95) << micTone.describe();
    EXPECT_LE(micTone.longestGapMs(), 20) << micTone.describe();
    EXPECT_NEAR(micTone.toneDbfs(), -13.5, 1) << micTone.describe();
    EXPECT_GT(heard.fraction, 0.95) << heard.describe();
    EXPECT_LE(heard.longestGapMs(), 20) << heard.describe();
    EXPECT_NEAR(heard.toneDbfs(), -13.5, 1) << heard.describe();
    // Nothing crosses over: the agent does not hear their own voice, nor says what they hear.
    EXPECT_FALSE(mic.tone(1200, from, to).heard()) << mic.tone(1200, from, to).describe();
    EXPECT_FALSE(headset.tone(700, from, to).heard()) << headset.tone(700, from, to).describe();
    // The recordings keep pace with the clock.
    EXPECT_NEAR(double(mic.samples(from, to).size()), 8000, 400);

    pulse.stopMicTone();
    const qint64 stopped = mic.nowMs();
    spin(600);
    EXPECT_FALSE(mic.tone(700, stopped + 200).heard()) << mic.tone(700, stopped + 200).describe();
}

TEST(AudioPeersPulse, UnpluggedHeadsetEndsItsRecordingAndPlaybackMovesToTheSpeakers) {
    TempWorkDir dir;
    PulseAudio pulse(dir.path() + "/pulse");
    ASSERT_TRUE(pulse.start()) << pulse.diagnostics().toStdString();
    SinkRecorder headset(pulse);
    SinkRecorder speakers(pulse, "Speakers.monitor");
    SinkRecorder mic(pulse, "HeadsetMic");
    ASSERT_TRUE(headset.start() && speakers.start() && mic.start()) << pulse.diagnostics().toStdString();
    Playback playback(pulse, 1200, 30);
    ASSERT_TRUE(waitFor([&] { return headset.firstToneMs(1200) >= 0; }, 3000))
        << pulse.diagnostics().toStdString();

    ASSERT_TRUE(pulse.unloadHeadset()) << pulse.diagnostics().toStdString();
    const qint64 unplugged = mic.nowMs();
    EXPECT_TRUE(waitFor([&] { return headset.ended(); }, 3000)) << headset.diagnostics().toStdString();
    EXPECT_FALSE(pulse.hasSink("Headset"));
    const qint64 samplesAtEnd = headset.samplesSoFar();
    EXPECT_TRUE(waitFor([&] { return speakers.firstToneMs(1200, unplugged) >= 0; }, 3000))
        << speakers.tone(1200, unplugged).describe();
    spin(500);
    EXPECT_EQ(headset.samplesSoFar(), samplesAtEnd);
    EXPECT_FALSE(mic.tone(1200, unplugged).heard()) << mic.tone(1200, unplugged).describe();

    // Plugged in again it is the default sink, and the playback comes back to it.
    ASSERT_TRUE(pulse.loadHeadset()) << pulse.diagnostics().toStdString();
    QString defaultSink;
    EXPECT_TRUE(pulse.pactl({"get-default-sink"}, &defaultSink));
    EXPECT_EQ(defaultSink.trimmed(), "Headset");
    SinkRecorder again(pulse);
    ASSERT_TRUE(again.start()) << again.diagnostics().toStdString();
    EXPECT_TRUE(waitFor([&] { return again.firstToneMs(1200) >= 0; }, 3000)) << again.tone(1200).describe();
}

// Sends one RTP packet with a 20 ms PCMU tone (or a telephone-event when event >= 0) to 127.0.0.1:port.
void sendRtp(int fd, int port, uint16_t sequence, int event = -1) {
    std::vector<uint8_t> packet = {0x80,
                                   uint8_t(event >= 0 ? 101 : 0),
                                   uint8_t(sequence >> 8),
                                   uint8_t(sequence),
                                   0,
                                   0,
                                   uint8_t(sequence >> 8),
                                   uint8_t(sequence),
                                   1,
                                   2,
                                   3,
                                   4};
    if (event >= 0) {
        packet.insert(packet.end(), {uint8_t(event), 10, 0, 160});
    } else {
        for (const int16_t sample : Sine(1000, 8000, 20, 0.3))
            packet.push_back(LinearToUlaw(sample));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

TEST(AudioPeersRtp, TwoPeersHearEachOtherWithoutLossAndAPauseLeavesSilence) {
    RtpPeer customer;
    RtpPeer agent;
    ASSERT_TRUE(customer.start());
    ASSERT_TRUE(agent.start());
    customer.setFarEnd("127.0.0.1", agent.port());
    customer.sendTone(1000, 0.3);
    // The agent's side learns where to answer from what it receives; it speaks A-law.
    agent.sendTone(440, 0.3, 8);
    // The peers work on their own threads: the test does not run the event loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(agent.learnedPeer());
    EXPECT_EQ(agent.farEnd(), QString("127.0.0.1:%1").arg(customer.port()));

    const qint64 now = agent.nowMs();
    const ToneReport agentHears = agent.tone(1000, now - 1000, now);
    const ToneReport customerHears = customer.tone(440, now - 1000, now);
    // A fully loaded machine freezes this virtual machine for 100 ms or more now and then, which a
    // listener hears as a gap; steady gaps or a garbled tone are the peers' fault.
    EXPECT_GT(agentHears.fraction, 0.8) << agentHears.describe();
    EXPECT_LE(agentHears.longestGapMs(), 200) << agentHears.describe();
    EXPECT_NEAR(agentHears.toneDbfs(), -13.5, 0.5) << agentHears.describe();
    EXPECT_GT(customerHears.fraction, 0.8) << customerHears.describe();
    EXPECT_NEAR(customerHears.toneDbfs(), -13.5, 0.5) << customerHears.describe();
    EXPECT_FALSE(agent.tone(440, now - 1000, now).heard());
    // 50 packets a second, none lost, the first one arriving as it was sent.
    EXPECT_NEAR(agent.packetsReceived(), 75, 5);
    EXPECT_EQ(agent.lost(), 0);
    EXPECT_EQ(customer.lost(), 0);
    ASSERT_GE(agent.firstArrivalOfTone(1000), 0);
    EXPECT_LE(agent.firstArrivalOfTone(1000) - customer.toneSentAtMs(), 10);
    EXPECT_TRUE(agent.packets().front().marker);

    // The customer pauses 300 ms, then speaks another tone: the agent hears silence in between.
    customer.stopSending();
    const qint64 paused = agent.nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    customer.sendTone(1500, 0.3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_GE(customer.toneSentAtMs(), paused + 300);
    const qint64 resumed = agent.firstArrivalOfTone(1500, paused);
    EXPECT_NEAR(double(resumed - customer.toneSentAtMs()), 0, 10);
    const ToneReport pause = agent.tone(1000, paused - 500, resumed);
    // The silence from the last packet on, give or take a block and what the jitter buffer held.
    EXPECT_NEAR(pause.longestGapMs(), customer.toneSentAtMs() - paused, 80) << pause.describe();
    const std::vector<int16_t> during = agent.received(paused + 80, paused + 240);
    EXPECT_NEAR(double(during.size()), 8 * 160, 160);
    EXPECT_EQ(Rms(during), 0);
    EXPECT_TRUE(agent.tone(1500, resumed).heard());
    EXPECT_EQ(agent.lost(), 0);
}

TEST(AudioPeersRtp, CountsLostPacketsAndLeavesTheirTimeSilent) {
    RtpPeer peer;
    ASSERT_TRUE(peer.start());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Sequence 3 never comes; a telephone-event carries no audio. Sent at once, they fit a jitter buffer.
    for (const uint16_t sequence : {1, 2, 4})
        sendRtp(fd, peer.port(), sequence);
    sendRtp(fd, peer.port(), 5, 5);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return peer.packetsReceived() == 4; }, 2000));
    EXPECT_EQ(peer.lost(), 1);
    EXPECT_EQ(peer.packets().back().event, 5);
    const qint64 first = peer.packets().front().arrivalMs;
    const qint64 last = peer.lastArrivalMs();
    // A burst plays out over the time it holds.
    const std::vector<int16_t> audio = peer.received(first - 100, last + 70);
    ASSERT_EQ(audio.size(), 4u * 160);
    const ToneReport report = AnalyzeTone(audio, 1000);
    EXPECT_EQ(report.toneBlocks, 3) << report.describe();
    EXPECT_EQ(report.firstToneMs(), 0);
    EXPECT_EQ(report.longestGapMs(), 20) << report.describe();
    // Nothing came after: silence up to the end, from when the first packet began to play.
    const std::vector<int16_t> after = peer.received(first - 100, last + 300);
    EXPECT_EQ(after.size(), size_t(8 * (last + 300 - (first - 20))));
    EXPECT_FALSE(AnalyzeTone(std::span(after).subspan(4 * 160), 1000).heard());
}

} // namespace
