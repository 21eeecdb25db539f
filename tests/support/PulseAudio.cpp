// The private PulseAudio server of a test, its microphone tone and the recorder of what it plays.
#include "tests/support/PulseAudio.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quortest {

namespace {

const char *const kHeadsetModule =
    "module-null-sink sink_name=Headset sink_properties=device.description=Headset";

// A null sink left alone renders in blocks of two seconds, so a stream joining it would wait that long for
// its first audio; a low-latency loopback of its monitor into Drain, which nobody hears, keeps it ticking
// like a sound card. The loopback goes with its sink.
QString keeper(const QString &sink) {
    return "module-loopback source=" + sink +
           ".monitor sink=Drain latency_msec=60 source_dont_move=true sink_dont_move=true";
}

// The speakers outrank MicFeed and Drain when the default sink is chosen again, so an unplugged headset's
// playback lands there and not in the microphone.
const char *const kConfig = R"(load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native
load-module module-cli-protocol-unix socket=%1/cli
load-module %2
load-module module-null-sink sink_name=MicFeed sink_properties=device.description=MicFeed
load-module module-remap-source master=MicFeed.monitor source_name=HeadsetMic source_properties=device.description=HeadsetMic
load-module module-null-sink sink_name=Speakers sink_properties="device.description=Speakers device.form_factor=speaker"
load-module module-null-sink sink_name=Drain sink_properties=device.description=Drain
load-module %3
load-module %4
load-module %5
set-default-sink Headset
set-default-source HeadsetMic
)";

// A tone file for pacat: five minutes outlast any test.
constexpr int kMicToneSeconds = 300;

// The lines of a "pactl list short" listing, split at tabs.
QList<QStringList> shortList(const PulseAudio &pulse, const QString &what) {
    QString out;
    QList<QStringList> rows;
    if (!pulse.pactl({"list", "short", what}, &out))
        return rows;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts))
        rows << line.split('\t');
    return rows;
}

} // namespace

// --- PulseAudio --------------------------------------------------------------------------------------

PulseAudio::PulseAudio(QString folder) : m_folder(QDir(folder).absolutePath()) {}

PulseAudio::~PulseAudio() {
    stop();
    if (m_exported) {
        if (m_hadServerVariable)
            qputenv("PULSE_SERVER", m_previousServerVariable);
        else
            qunsetenv("PULSE_SERVER");
    }
}

QString PulseAudio::server() const {
    return "unix:" + m_folder + "/native";
}

bool PulseAudio::start(int timeoutMs) {
    if (running())
        return true;
    // A socket's path has room for 107 bytes.
    if (QFile::encodeName(m_folder + "/native").size() > 107)
        return false;
    QDir().mkpath(m_folder + "/config");
    // The runtime folder must be private, or the server refuses it.
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::remove(m_folder + "/native");
    QFile config(m_folder + "/pulseaudio.pa");
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    config.write(QString(kConfig)
                     .arg(m_folder, kHeadsetModule, keeper("Headset"), keeper("MicFeed"), keeper("Speakers"))
                     .toUtf8());
    config.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", m_folder);
    env.insert("XDG_RUNTIME_DIR", m_folder);
    env.insert("XDG_CONFIG_HOME", m_folder + "/config");
    env.remove("PULSE_SERVER");
    if (!m_server.start("pulseaudio",
                        {"-n", "-F", config.fileName(), "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--disallow-exit=yes", "--log-target=stderr"},
                        {.workDir = m_folder,
                         .environment = env,
                         .logFile = m_folder + "/pulseaudio.log",
                         .appendLog = true}))
        return false;
    if (!waitFor([this] { return !running() || pactl({"info"}); }, timeoutMs) || !running())
        return false;
    // The sinks render their first block of two seconds before the loopbacks' latency holds; the server is
    // ready once audio flows from each, so the program's streams start as promptly as on a sound card.
    SinkRecorder headset(*this, "Headset.monitor"), mic(*this, "HeadsetMic"),
        speakers(*this, "Speakers.monitor");
    return headset.start(timeoutMs) && mic.start(timeoutMs) && speakers.start(timeoutMs);
}

void PulseAudio::stop() {
    stopMicTone();
    m_server.stop();
}

QProcessEnvironment PulseAudio::environment(QProcessEnvironment base) const {
    base.insert("PULSE_SERVER", server());
    return base;
}

void PulseAudio::exportToThisProcess() {
    if (!m_exported) {
        m_hadServerVariable = qEnvironmentVariableIsSet("PULSE_SERVER");
        m_previousServerVariable = qgetenv("PULSE_SERVER");
        m_exported = true;
    }
    qputenv("PULSE_SERVER", server().toUtf8());
}

bool PulseAudio::pactl(const QStringList &args, QString *out) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start("pactl", args);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PulseAudio::command(const QString &commands, QString *out) const {
    const QByteArray path = QFile::encodeName(m_folder + "/cli");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The server answers and hangs up once the commands are read to their end.
    const QByteArray text = commands.toUtf8() + "\n";
    bool reached = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                   ::write(fd, text.constData(), size_t(text.size())) == text.size() &&
                   ::shutdown(fd, SHUT_WR) == 0;
    QByteArray answer;
    while (reached) {
        pollfd readable = {fd, POLLIN, 0};
        char buffer[4096];
        const ssize_t got = ::poll(&readable, 1, 5000) > 0 ? ::read(fd, buffer, sizeof buffer) : -1;
        if (got <= 0) {
            reached = got == 0;
            break;
        }
        answer.append(buffer, got);
    }
    ::close(fd);
    if (out)
        *out = QString::fromUtf8(answer);
    return reached;
}

bool PulseAudio::hasSink(const QString &name) const {
    const auto sinks = shortList(*this, "sinks");
    return std::any_of(sinks.begin(), sinks.end(),
                       [&](const QStringList &row) { return row.value(1) == name; });
}

bool PulseAudio::unloadHeadset() {
    QString module;
    for (const QStringList &row : shortList(*this, "modules"))
        if (row.value(2).split(' ').contains("sink_name=Headset"))
            module = row.value(0);
    if (module.isEmpty())
        return false;
    // A recording of the monitor would be moved to the default source, the microphone, and go on hearing
    // that instead; it ends here as it would with the device gone.
    QString monitor;
    for (const QStringList &row : shortList(*this, "sources"))
        if (row.value(1) == "Headset.monitor")
            monitor = row.value(0);
    QString kills;
    for (const QStringList &row : shortList(*this, "source-outputs"))
        if (!monitor.isEmpty() && row.value(1) == monitor)
            kills += "kill-source-output " + row.value(0) + "\n";
    return (kills.isEmpty() || command(kills)) && pactl({"unload-module", module});
}

bool PulseAudio::loadHeadset() {
    return pactl(QStringList{"load-module"} + QString(kHeadsetModule).split(' ')) &&
           pactl(QStringList{"load-module"} + keeper("Headset").split(' ')) &&
           pactl({"set-default-sink", "Headset"});
}

bool PulseAudio::startMicTone(double hz, double amplitude) {
    stopMicTone();
    constexpr int kRate = 8000;
    const QString file = m_folder + "/mictone.raw";
    const std::vector<int16_t> tone = Sine(hz, kRate, kMicToneSeconds * 1000, amplitude);
    QFile raw(file);
    if (!raw.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    raw.write(reinterpret_cast<const char *>(tone.data()), qint64(tone.size() * sizeof(int16_t)));
    raw.close();

    // A buffer of a second rides out a busy machine, where an underrun would sound like the call dropping
    // out; the tone still starts at once, and stops at once as pacat is ended.
    if (!m_mic.start("pacat",
                     {"--playback", "--raw", "--format=s16le", "--rate=" + QString::number(kRate),
                      "--channels=1", "--latency-msec=1000", "--device=MicFeed", "--stream-name=agent-voice"},
                     {.environment = environment(),
                      .logFile = m_folder + "/mictone.log",
                      .appendLog = true,
                      .inputFile = file}))
        return false;
    QString micFeed;
    for (const QStringList &row : shortList(*this, "sinks"))
        if (row.value(1) == "MicFeed")
            micFeed = row.value(0);
    return waitFor(
               [&] {
                   const auto inputs = shortList(*this, "sink-inputs");
                   return !micToneRunning() ||
                          std::any_of(inputs.begin(), inputs.end(),
                                      [&](const QStringList &row) { return row.value(1) == micFeed; });
               },
               5000) &&
           micToneRunning();
}

void PulseAudio::stopMicTone() {
    m_mic.stop();
}

QString PulseAudio::diagnostics() const {
    QString out;
    pactl({"list", "short"}, &out);
    return "PulseAudio at " + server() + (running() ? " (running)\n" : " (not running)\n") + out +
           "\nlog:\n" + ReadText(m_folder + "/pulseaudio.log").right(3000) + "\nmicrophone tone:\n" +
           ReadText(m_folder + "/mictone.log").right(1000);
}

// --- SinkRecorder ------------------------------------------------------------------------------------

SinkRecorder::SinkRecorder(const PulseAudio &pulse, QString device, int rate)
    : m_environment(pulse.environment()), m_folder(pulse.folder()), m_device(std::move(device)),
      m_rate(rate) {
    static std::atomic<int> made{0};
    const QString name = m_folder + "/record-" + QString::number(++made);
    m_fifo = name + ".fifo";
    m_log = name + ".log";
}

SinkRecorder::~SinkRecorder() {
    stop();
}

bool SinkRecorder::start(int timeoutMs) {
    if (m_started)
        return false;
    m_started = true;
    QFile::remove(m_fifo);
    if (::mkfifo(QFile::encodeName(m_fifo).constData(), 0600) != 0)
        return false;
    // Opened for reading first, so parecord's end opens at once; a thread reads it, so the pieces are
    // stamped when they come whether or not the test runs the event loop.
    m_fd = ::open(QFile::encodeName(m_fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    if (!m_process.start(
            "parecord",
            {"--raw", "--format=s16le", "--rate=" + QString::number(m_rate), "--channels=1",
             "--latency-msec=10", "--device=" + m_device, "--stream-name=quortest-recorder"},
            {.environment = m_environment, .logFile = m_log, .appendLog = true, .outputFile = m_fifo}))
        return false;
    m_stopping = false;
    m_thread = std::thread([this] { read(); });
    return waitFor([this] { return samplesSoFar() > 0 || ended(); }, timeoutMs) && samplesSoFar() > 0;
}

void SinkRecorder::stop() {
    m_process.stop();
    if (m_thread.joinable()) {
        m_stopping = true;
        m_thread.join();
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    QFile::remove(m_fifo);
}

void SinkRecorder::read() {
    char buffer[16384];
    bool oddByte = false;
    char pending = 0;
    while (!m_stopping) {
        pollfd fd = {m_fd, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0)
            continue;
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        const qint64 now = AudioClockMs();
        std::lock_guard lock(m_mutex);
        if (got <= 0) {
            // parecord closed its end: it ended.
            m_ended = true;
            return;
        }
        // Samples are little-endian 16 bit; a piece may end in the middle of one.
        for (ssize_t i = 0; i < got; ++i) {
            if (!oddByte) {
                pending = buffer[i];
                oddByte = true;
                continue;
            }
            m_samples.push_back(int16_t(uint16_t(uint8_t(pending)) | uint16_t(uint8_t(buffer[i])) << 8));
            oddByte = false;
        }
        m_pieces.emplace_back(now, m_samples.size());
    }
}

bool SinkRecorder::ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
}

qint64 SinkRecorder::startedAtMs() const {
    std::lock_guard lock(m_mutex);
    return m_pieces.empty() ? -1 : m_pieces.front().first;
}

qint64 SinkRecorder::samplesSoFar() const {
    std::lock_guard lock(m_mutex);
    return qint64(m_samples.size());
}

size_t SinkRecorder::sampleAt(qint64 ms) const {
    // The samples of the last piece that came by ms.
    const auto after =
        std::upper_bound(m_pieces.begin(), m_pieces.end(), ms,
                         [](qint64 t, const std::pair<qint64, size_t> &p) { return t < p.first; });
    return after == m_pieces.begin() ? 0 : std::prev(after)->second;
}

std::vector<int16_t> SinkRecorder::samples(qint64 fromMs, qint64 toMs) const {
    std::lock_guard lock(m_mutex);
    const size_t from = sampleAt(fromMs);
    const size_t to = toMs < 0 ? m_samples.size() : std::max(from, sampleAt(toMs));
    return std::vector<int16_t>(m_samples.begin() + from, m_samples.begin() + to);
}

ToneReport SinkRecorder::tone(double hz, qint64 fromMs, qint64 toMs, const ToneOptions &options) const {
    ToneOptions atRate = options;
    atRate.rate = m_rate;
    return AnalyzeTone(samples(fromMs, toMs), hz, atRate);
}

qint64 SinkRecorder::firstToneMs(double hz, qint64 fromMs, const ToneOptions &options) const {
    ToneOptions atRate = options;
    atRate.rate = m_rate;
    std::lock_guard lock(m_mutex);
    const size_t from = sampleAt(fromMs);
    const ToneReport report = AnalyzeTone(std::span<const int16_t>(m_samples).subspan(from), hz, atRate);
    if (!report.heard())
        return -1;
    // The block is stamped with the piece that brought its first sample.
    const size_t first = from + size_t(report.firstToneBlock) * size_t(atRate.rate * atRate.blockMs / 1000);
    const auto piece =
        std::upper_bound(m_pieces.begin(), m_pieces.end(), first,
                         [](size_t s, const std::pair<qint64, size_t> &p) { return s < p.second; });
    return piece == m_pieces.end() ? m_pieces.back().first : piece->first;
}

QString SinkRecorder::diagnostics() const {
    return "recorder of " + m_device + (ended() ? " (ended), " : ", ") + QString::number(samplesSoFar()) +
           " samples\n" + ReadText(m_log).right(2000);
}

} // namespace quortest
