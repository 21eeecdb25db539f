// A private PulseAudio server for a test, with a headset whose playback is recorded and whose microphone
// is fed a tone, so call audio is checked as the agent hears it and speaks it.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/Tones.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quortest {

// The server's devices are null sinks and a source made from one's monitor:
//   Headset     the default sink, what the agent hears (record "Headset.monitor");
//   HeadsetMic  the default source, what the agent says: the monitor of MicFeed;
//   MicFeed     the sink the test plays the agent's voice into;
//   Speakers    where playback goes while the headset is unplugged (so it never loops into the mic);
//   Drain       where loopbacks that keep the other sinks ticking go.
class PulseAudio {
public:
    // folder holds the server's socket, runtime files and log; its path must stay short (a socket path).
    explicit PulseAudio(QString folder);
    ~PulseAudio();
    PulseAudio(const PulseAudio &) = delete;
    PulseAudio &operator=(const PulseAudio &) = delete;

    // Starts the server and waits until it answers and audio flows through each sink (about two seconds).
    bool start(int timeoutMs = 10000);
    void stop();
    bool running() const { return m_server.running(); }
    QString folder() const { return m_folder; }
    // "unix:<folder>/native"
    QString server() const;
    // base with PULSE_SERVER naming this server, for a child process.
    QProcessEnvironment
    environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // Sets PULSE_SERVER in this process, for liblinphone run in it; the previous value comes back when
    // the object goes.
    void exportToThisProcess();

    // Runs pactl against the server; out gets its standard output.
    bool pactl(const QStringList &args, QString *out = nullptr) const;
    // Runs commands of the server's command line interface (pacmd's, one a line, e.g.
    // "kill-source-output 3"); out gets the answer. False when the server could not be reached.
    bool command(const QString &commands, QString *out = nullptr) const;
    // The headset unplugged: its sink goes away (ending the recorders of its monitor) and playback moves
    // to the speakers.
    bool unloadHeadset();
    // The headset plugged in again, as the default sink.
    bool loadHeadset();
    bool hasSink(const QString &name) const;

    // Plays a continuous tone into MicFeed, so HeadsetMic carries it; replaces the tone playing. Returns
    // once the stream is connected. The tone lasts up to five minutes.
    bool startMicTone(double hz, double amplitude);
    void stopMicTone();
    bool micToneRunning() const { return m_mic.running(); }

    QString diagnostics() const;

private:
    QString m_folder;
    ChildProcess m_server{QStringLiteral("pulseaudio"), 3000};
    ChildProcess m_mic{QStringLiteral("pacat"), 2000};
    bool m_exported = false;
    bool m_hadServerVariable = false;
    QByteArray m_previousServerVariable;
};

// Records a device of a PulseAudio server with parecord (by default the headset's monitor: what the agent
// hears), reading it on a thread of its own and stamping each piece with the AudioClockMs() it came at.
class SinkRecorder {
public:
    explicit SinkRecorder(const PulseAudio &pulse, QString device = QStringLiteral("Headset.monitor"),
                          int rate = 8000);
    ~SinkRecorder();
    SinkRecorder(const SinkRecorder &) = delete;
    SinkRecorder &operator=(const SinkRecorder &) = delete;

    // Starts parecord and waits until audio flows; a recorder records once.
    bool start(int timeoutMs = 5000);
    void stop();
    // True once parecord stopped delivering: stopped, or its device went away.
    bool ended() const;
    qint64 nowMs() const { return AudioClockMs(); }
    // When the first audio came; -1 before.
    qint64 startedAtMs() const;
    int rate() const { return m_rate; }
    qint64 samplesSoFar() const;
    // The audio that came in [fromMs, toMs) (toMs -1: up to now), mono 16 bit.
    std::vector<int16_t> samples(qint64 fromMs = 0, qint64 toMs = -1) const;
    ToneReport tone(double hz, qint64 fromMs = 0, qint64 toMs = -1, const ToneOptions &options = {}) const;
    // When the first block from fromMs on that carries the tone came; -1 when none did.
    qint64 firstToneMs(double hz, qint64 fromMs = 0, const ToneOptions &options = {}) const;
    QString diagnostics() const;

private:
    void read();
    size_t sampleAt(qint64 ms) const;

    QProcessEnvironment m_environment;
    QString m_folder;
    QString m_device;
    int m_rate;
    QString m_fifo;
    QString m_log;
    ChildProcess m_process{QStringLiteral("parecord"), 2000};
    int m_fd = -1;
    bool m_started = false;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    // (arrival, count of samples once the piece was in) of each piece read.
    std::vector<std::pair<qint64, size_t>> m_pieces;
    bool m_ended = false;
};

} // namespace quortest
