// The whole-program harness: processes, the virtual display, SIPp logs and the test fixture.
#include "tests/e2e/E2eHarness.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <iostream>
#include <unistd.h>

namespace quortest {

namespace {

// Replaces the whole file with the text as UTF-8. Only a failed open or a negative write count
// gives false, so writing an empty text succeeds.
bool writeText(const QString &path, const QString &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// The last lines of a log, for failure messages.
QString tail(const QString &path, int lines = 30) {
    // A log ending in a newline splits into one extra empty element, so a 3-line log gives 4. The
    // start is then max(0, 4 - 30) = 0 and the whole text comes back.
    const QStringList all = ReadText(path).split('\n');
    return all.mid(std::max<qsizetype>(0, all.size() - lines)).join('\n');
}

// POSIX extended regular expression matching text exactly (xdotool's --name).
QString exactPattern(const QString &text) {
    // The anchors keep a title from matching inside a longer one, and escaping makes dots and
    // brackets in a title literal: "a.b" becomes "^a\.b$".
    QString out = "^";
    for (const QChar c : text) {
        if (QStringLiteral(".[]()*+?{}|^$\\").contains(c))
            out += '\\';
        out += c;
    }
    return out + "$";
}

// Runs a command to its end and is true only for a normal exit with code 0. The outputs are filled
// whenever the process finished, also with another exit code, but stay untouched when it did not
// start or ran out of time.
bool runTool(const QString &program, const QStringList &args, const QProcessEnvironment &env, QString *out,
             QString *err = nullptr, int timeoutMs = 15000) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(5000))
        return false;
    if (!process.waitForFinished(timeoutMs)) {
        // The killed process is waited for, so that the QProcess is not destroyed while its child
        // still runs.
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput());
    if (err)
        *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// --- Display -----------------------------------------------------------------------------------------

bool Display::start(const QString &folder) {
    // The server picks the display number itself (-displayfd): it binds the first number whose socket
    // nobody holds, which the kernel grants to one server only, and writes that number once it accepts
    // clients. Picking a number from the files in /tmp would race with other servers starting at the same
    // time; sockets and locks that a killed server left behind do not stand in this one's way.
    // -noreset: by default the server resets whenever its last client leaves and drops the connections
    // still being set up at that moment; the harness's own short xdotool calls are often that last
    // client, so the program's connection, made while a window is being waited for, could be dropped
    // ("could not connect to display") on a display that was up the whole time.
    m_name.clear();
    if (!m_xvfb.start("Xvfb",
                      {"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                      {.workDir = folder,
                       .environment = QProcessEnvironment::systemEnvironment(),
                       .logFile = folder + "/xvfb.log",
                       .readOutput = true}))
        return false;
    // The server writes its number to standard output, descriptor 1, once it accepts clients, so
    // this line is also the signal that it is up. An empty or non-numeric line fails the
    // conversion below and counts as a failed start.
    const QString number = m_xvfb.readLine(20000);
    bool isNumber = false;
    number.toUInt(&isNumber);
    if (!isNumber) {
        std::cout << "Xvfb named no display (it " << ending().toStdString() << ")\n";
        m_xvfb.stop();
        return false;
    }
    // The name must be set before the check below, because xdotool() puts it into DISPLAY; the
    // number 99 becomes ":99". If the check fails it is cleared again, since keepEvidence() takes
    // a name as the sign that there is a display to inspect.
    m_name = ":" + number;
    // A full round trip: the connection set up and a request answered.
    if (!xdotool({"getdisplaygeometry"})) {
        std::cout << "Xvfb on " << m_name.toStdString() << " does not answer clients\n";
        m_xvfb.stop();
        m_name.clear();
        return false;
    }
    return true;
}

// Worded to follow a subject such as "the X server". A negative exit code from a process that no
// longer runs stands for a crash or a kill.
QString Display::ending() const {
    if (m_xvfb.running())
        return QStringLiteral("is running");
    const int code = m_xvfb.exitCode();
    return code >= 0 ? "ended with exit code " + QString::number(code)
                     : QStringLiteral("crashed or was killed");
}

// Each call is a separate process with its own connection to this display, so nothing but the X
// server's own state carries over between calls.
bool Display::xdotool(const QStringList &args, QString *out) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_name);
    QString err;
    const bool ok = runTool("xdotool", args, env, out, &err);
    // A search without a match also exits with an error, which is the normal case while polling
    // for a window, so failures of the two query commands are not printed. args.value(0) is an
    // empty string for an empty list, where indexing would fail.
    if (!ok && !err.trimmed().isEmpty() && args.value(0) != "search" && args.value(0) != "getdisplaygeometry")
        std::cout << "xdotool " << args.join(' ').toStdString() << ": " << err.trimmed().toStdString()
                  << "\n";
    return ok;
}

// Gives the ids of the visible windows with exactly this title, one per output line. The exit
// status is ignored because no match simply leaves the list empty.
QStringList Display::windows(const QString &title) const {
    QString out;
    xdotool({"search", "--onlyvisible", "--name", exactPattern(title)}, &out);
    return out.split('\n', Qt::SkipEmptyParts);
}

// Searches again about every 100 ms and returns the first id found, or an empty string on timeout.
// Callers therefore test isEmpty() for failure.
QString Display::waitWindow(const QString &title, int timeoutMs) const {
    QString found;
    waitFor(
        [&] {
            const QStringList ids = windows(title);
            found = ids.isEmpty() ? QString() : ids.first();
            if (found.isEmpty())
                QThread::msleep(100);
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

// True as soon as one search finds no visible window with the title, so it also succeeds at once
// if the window was never there.
bool Display::waitNoWindow(const QString &title, int timeoutMs) const {
    return waitFor(
        [&] {
            if (windows(title).isEmpty())
                return true;
            QThread::msleep(100);
            return false;
        },
        timeoutMs);
}

// The coordinates count from the window's top left corner. A window that stays away for 5 s ends
// the call at once; only a failed xdotool run, such as one whose window id has just gone, is tried
// again, up to three times in all.
bool Display::click(const QString &title, int x, int y, int button) const {
    // Qt may replace a window's X window (a browser view moving to OpenGL does): look it up each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QString window = waitWindow(title, 5000);
        if (window.isEmpty())
            return false;
        // The steps run in order within one xdotool process. Raising comes first so that the click
        // does not land on a window lying over this one, and the short sleep separates the
        // pointer's arrival from the press.
        if (xdotool({"windowraise", window, "mousemove", "--window", window, QString::number(x),
                     QString::number(y), "sleep", "0.15", "click", QString::number(button)}))
            return true;
        QThread::msleep(200);
    }
    return false;
}

// No window is named, so the text goes to whatever has the keyboard focus. Callers click the field
// first, as submitLogin() does.
bool Display::type(const QString &text) const {
    return xdotool({"type", "--delay", "25", text});
}

// Sends the keys one after another to the focused window; "ctrl+a" is one entry, pressed as a
// combination.
bool Display::key(const QStringList &keys) const {
    return xdotool(QStringList{"key", "--delay", "60"} + keys);
}

QStringList Display::allWindows() const {
    QString out;
    xdotool({"search", "--onlyvisible", "--name", ""}, &out);
    return out.split('\n', Qt::SkipEmptyParts);
}

// Opens a menu through the callback and picks an entry by keyboard. The index counts from 0, and
// the result says that the keys were sent, not that the entry took effect.
bool Display::pickMenuItem(const std::function<bool()> &open, int index) const {
    // The pop-up menu is a new window (without a title) that grabs the keyboard.
    const QStringList before = allWindows();
    if (!open())
        return false;
    const bool shown = waitFor(
        [&] {
            // Any id missing from the earlier snapshot counts as the menu, so the snapshot has to
            // be taken before open() runs. A window that appears for another reason in these 3 s
            // would be taken for it too.
            for (const QString &id : allWindows())
                if (!before.contains(id))
                    return true;
            QThread::msleep(50);
            return false;
        },
        3000);
    if (!shown)
        return false;
    // The first Down selects the first entry, so one more press than the index is needed: index 2
    // sends Down, Down, Down, Return.
    QStringList keys;
    for (int i = 0; i <= index; ++i)
        keys << "Down";
    keys << "Return";
    return key(keys);
}

bool Display::screenshot(const QString &path) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_name);
    return runTool("import", {"-display", m_name, "-window", "root", path}, env, nullptr);
}

// The pattern "." needs at least one character, so windows without a title are left out. Name and
// geometry stay empty for a window that closes between the search and the queries.
QString Display::describeWindows() const {
    QString ids;
    xdotool({"search", "--onlyvisible", "--name", "."}, &ids);
    QString text;
    for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
        QString name;
        QString geometry;
        xdotool({"getwindowname", id}, &name);
        xdotool({"getwindowgeometry", id}, &geometry);
        text += "  " + id + " \"" + name.trimmed() + "\" " + geometry.simplified() + "\n";
    }
    return text;
}

// --- SIPp --------------------------------------------------------------------------------------------

QStringList startLines(const QList<SipMessage> &messages, bool sent) {
    QStringList lines;
    for (const SipMessage &message : messages)
        if (message.sent == sent)
            lines << message.startLine;
    return lines;
}

// The comparison is case-sensitive and starts at the first character. Prefixes such as "BYE "
// carry the space so that the whole method name has to match.
int countStartLines(const QList<SipMessage> &messages, bool sent, const QString &prefix) {
    int n = 0;
    for (const QString &line : startLines(messages, sent))
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

bool SippRun::start(const QString &scenarioFile, int proxyPort, const QStringList &extraArgs) {
    // A second start() on the same object replaces the earlier Sipp, and with the same folder and
    // label it works under the same log names.
    m_sipp = std::make_unique<Sipp>(Sipp::Options{.scenario = scenarioFile,
                                                  .folder = m_folder,
                                                  .label = m_label,
                                                  .target = "127.0.0.1:" + QString::number(proxyPort),
                                                  .timeoutSeconds = 120,
                                                  .media = true,
                                                  .settleMs = 300,
                                                  .extraArgs = extraArgs});
    return m_sipp->start();
}

QString SippRun::diagnostics() const {
    // Shows the exit code, the end of the error log, the start lines SIPp sent and, after "<-",
    // those it received.
    return m_label + ": exit " + QString::number(exitCode()) + "\n" +
           tail(m_folder + "/" + m_label + "-errors.log", 20) + "\n" +
           startLines(messages(), true).join(" | ") + "\n<-\n" + startLines(messages(), false).join(" | ");
}

QString scenarioCopy(const QString &source, const QString &folder,
                     const QList<QPair<QString, QString>> &edits) {
    // The edits run in order, each on every occurrence and on the result of the ones before. Text
    // that is not found changes nothing and raises no error, so the search strings must follow the
    // scenario file exactly.
    QString text = ReadText(source);
    for (const auto &[from, to] : edits)
        text.replace(from, to);
    // The copy keeps the source's file name, so a second copy of the same scenario in this folder
    // replaces the first.
    const QString copy = folder + "/" + QFileInfo(source).fileName();
    writeText(copy, text);
    return copy;
}

// --- Fixture -----------------------------------------------------------------------------------------

E2eTest::E2eTest() {
    // These defaults are set in the constructor so that a derived fixture's constructor, or the
    // test body before startAll(), can still change them. The campaign tests add their tasks that
    // way; startAll() then builds the server from the result.
    serverOptions.wwwRoot = (SourceDir() + "/devserver/www").toStdString();
    // Short wrap-ups keep the tests quick; reminders only where a test asks for them.
    for (devserver::Agent &agent : serverOptions.data.agents)
        agent.arrangeSeconds = 3;
    serverOptions.data.reminders.clear();
}

E2eTest::~E2eTest() = default;

void E2eTest::SetUp() {
    // Short paths under /tmp: the browser's sockets live below quor's TMPDIR, and socket paths are short.
    QTemporaryDir dir(QDir::tempPath() + "/quor-e2e-XXXXXX");
    // The QTemporaryDir is local and would delete the folder when SetUp() returns. TearDown()
    // removes it instead.
    dir.setAutoRemove(false);
    work = dir.path();
    appDir = work + "/app";
    QDir().mkpath(appDir + "/wav");
    // A missing tool is a fatal failure in SetUp(), so GoogleTest skips the test body but still
    // calls TearDown(). That is why TearDown() has to cope with parts that were never started.
    for (const char *tool : {"Xvfb", "xdotool", "kamailio", "sipp", "curl", "ss", "import"})
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
            << tool << " is not installed: run scripts/deps";
}

void E2eTest::TearDown() {
    // Evidence is gathered first, while the windows are still on the display, the server still
    // holds its requests and the work folder exists. The program is stopped before the services it
    // talks to, and the folder goes last because the processes log into it.
    if (HasFailure())
        keepEvidence();
    quor.stop();
    outsideWorld.reset();
    kamailio.reset();
    display.stop();
    if (server)
        server->stop();
    QDir(work).removeRecursively();
}

void E2eTest::keepEvidence() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString target =
        BuildDir() + "/e2e-logs/" + QString::fromUtf8(info->test_suite_name()) + "." + info->name();
    // Each test has its own folder, emptied here so that it holds files from the latest failure
    // only.
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    if (!display.name().isEmpty() && !display.running())
        std::cout << "the X server of " << display.name().toStdString() << " "
                  << display.ending().toStdString() << " during the test\n";
    if (!display.name().isEmpty()) {
        std::cout << "visible windows:\n" << display.describeWindows().toStdString();
        display.screenshot(target + "/screen.png");
    }
    QDir folder(work);
    // Only files directly in the work folder are copied: the logs and the edited SIPp scenarios,
    // not the program's home or temp folders.
    for (const QFileInfo &file : folder.entryInfoList({"*.log", "*.xml"}, QDir::Files))
        QFile::copy(file.absoluteFilePath(), target + "/" + file.fileName());
    for (const char *name : {"quor.log", "kamailio.log"})
        std::cout << "--- " << name << " (last lines)\n" << tail(work + "/" + name).toStdString() << "\n";
    if (server) {
        std::cout << "--- requests the server received\n";
        for (const auto &request : server->requests())
            std::cout << "  " << request.path << " " << request.body.substr(0, 160) << "\n";
    }
    std::cout << "logs and screenshot kept in " << target.toStdString() << "\n";
}

QProcessEnvironment E2eTest::appEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // A private temp folder also gives this copy its own single-instance lock.
    const std::pair<const char *, const char *> folders[] = {
        {"HOME", "/home"},
        {"TMPDIR", "/tmp"},
        {"XDG_RUNTIME_DIR", "/run"},
        {"XDG_CACHE_HOME", "/home/.cache"},
        {"XDG_CONFIG_HOME", "/home/.config"},
        {"XDG_DATA_HOME", "/home/.local"},
    };
    for (const auto &[name, sub] : folders) {
        QDir().mkpath(work + sub);
        env.insert(name, work + sub);
    }
    // The runtime directory has to be accessible to its owner only; Qt checks this and complains
    // about wider permissions.
    QFile::setPermissions(work + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The program never reaches a sound server of the machine's: the test's own, or none at all.
    env.insert("PULSE_SERVER", pulseServer.isEmpty() ? "unix:" + work + "/no-sound-server" : pulseServer);
    // The test's own variables come last, so they override anything set above.
    for (auto it = appExtraEnvironment.cbegin(); it != appExtraEnvironment.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// The order follows the ports: Kamailio needs the outside world's, and the program's settings need
// those of the centre server and Kamailio. A step that fails records the failure and returns
// false, leaving what already runs to TearDown().
bool E2eTest::startAll() {
    if (!display.start(work)) {
        ADD_FAILURE() << "Xvfb did not start: " << tail(work + "/xvfb.log").toStdString();
        return false;
    }
    server = std::make_unique<devserver::DevServer>(serverOptions);
    if (server->start() <= 0) {
        ADD_FAILURE() << "the centre server did not start";
        return false;
    }

    // The outside world first: Kamailio is told where it listens.
    outsideWorld =
        std::make_unique<Sipp>(Sipp::Options{.scenario = SourceDir() + "/deploy/sipp/outside_world.xml",
                                             .folder = work,
                                             .label = "outside-world",
                                             .calls = 0,
                                             .timeoutSeconds = 0,
                                             .media = true,
                                             .settleMs = 300});
    if (!outsideWorld->start()) {
        ADD_FAILURE() << "the SIPp outside world did not start: "
                      << tail(work + "/outside-world.log").toStdString();
        return false;
    }
    outsidePort = outsideWorld->port();
    kamailio = std::make_unique<Kamailio>(
        Kamailio::Options{.config = SourceDir() + "/deploy/kamailio.cfg",
                          .folder = work,
                          .listenDefine = "SIP_LISTEN",
                          .defines = {"OUTSIDE_WORLD=\"sip:127.0.0.1:" + QString::number(outsidePort) + "\""},
                          .sharedMemoryMb = 64,
                          .privateMemoryMb = 8});
    if (!kamailio->start()) {
        ADD_FAILURE() << "Kamailio did not start: " << tail(work + "/kamailio.log").toStdString();
        return false;
    }
    // Kept for later: the program's settings and the SIPp runs of extensionReachable() and
    // callAgent() all use this port.
    proxyPort = kamailio->port();
    return startQuor();
}

bool E2eTest::startQuor() {
    const QString build = BuildDir();
    // QFile::copy() does not overwrite, so on a second start in the same test files already in
    // place stay as they are, while quor.ini is written afresh.
    for (const QFileInfo &wav : QDir(build + "/wav").entryInfoList({"*.wav"}, QDir::Files))
        QFile::copy(wav.absoluteFilePath(), appDir + "/wav/" + wav.fileName());
    QFile::copy(build + "/logo.png", appDir + "/logo.png");
    const QString port = QString::number(server->port());
    // Only the ports and the sign key are filled in here. The names in braces are written to the
    // file literally.
    writeText(appDir + "/quor.ini",
              "[base]\nporject=crm\ndefaultHttpType=http\ndefaultHost=127.0.0.1\ndefaultPort=" + port +
                  "\ndefaultSipHost=127.0.0.1\ndefaultSipPort=" + QString::number(proxyPort) +
                  "\nwebSystemUrl=http://{host}:{port}/{project}/"
                  "index.html?token={token}&listenPort={httpListenPort}"
                  "\nbombScreenUrl=http://{host}:{port}/{project}/customer/customer/"
                  "bomb_screen.html?phone={phone}&token={token}\nsignKey=" +
                  QString::fromStdString(server->signKey()) + "\n");
    if (!quor.start(build + "/quor", {},
                    {.workDir = appDir, .environment = appEnvironment(), .logFile = work + "/quor.log"})) {
        ADD_FAILURE() << "quor did not start from " << build.toStdString();
        return false;
    }
    if (display.waitWindow(kLoginTitle, 30000).isEmpty()) {
        ADD_FAILURE() << "the login window did not show; quor.log:\n"
                      << tail(work + "/quor.log").toStdString();
        return false;
    }
    return true;
}

// True means that the clicks and keys were delivered, not that the login was accepted; a wrong
// password gives true as well.
bool E2eTest::submitLogin(const QString &loginId, const QString &password) {
    const QString login = kLoginTitle;
    const QString host = QString::fromStdString(server->hostField());
    // The chain stops at the first step that fails. Each field is clicked for focus and its
    // content selected with ctrl+a, so that typing replaces what is there instead of adding to it.
    const bool typed = display.click(login, at::loginHost[0], at::loginHost[1]) && display.key({"ctrl+a"}) &&
                       display.type(host) && display.click(login, at::loginId[0], at::loginId[1]) &&
                       display.key({"ctrl+a"}) && display.type(loginId) &&
                       display.click(login, at::loginPassword[0], at::loginPassword[1]) &&
                       display.key({"ctrl+a"}) && display.type(password) &&
                       display.click(login, at::loginButton[0], at::loginButton[1]);
    if (!typed)
        ADD_FAILURE() << "xdotool could not drive the login window";
    return typed;
}

bool E2eTest::signIn(const QString &loginId, const QString &password) {
    // Counted before the login, so that reports from an earlier sign-in of the same agent are not
    // taken for this one's.
    const std::size_t before = statuses(loginId).size();
    // A null password stands for the default, "1001pass" for agent 1001. An empty but non-null one
    // is typed as given.
    if (!submitLogin(loginId, password.isNull() ? loginId + "pass" : password))
        return false;
    if (mainWindow(30000).isEmpty() || !display.waitNoWindow(kLoginTitle)) {
        ADD_FAILURE() << "the softphone window did not replace the login window";
        return false;
    }
    // Every sign-in starts with a wrap-up countdown that ends in the idle status.
    const auto codes = waitStatuses(2, before, 30000, loginId);
    // The match is exact, so a missing, different or additional status fails the sign-in. On
    // success the history is at rest in "10", and tests take their mark from there.
    if (codes != std::vector<std::string>{"70", "10"}) {
        ADD_FAILURE() << "the first wrap-up did not end in idle; statuses: "
                      << ::testing::PrintToString(codes);
        return false;
    }
    return true;
}

int E2eTest::listenerPort(int timeoutMs) const {
    int port = 0;
    // Matches a line of ss for a loopback socket owned by the program. The comma after the pid
    // keeps 123 from matching a process 1234.
    const QRegularExpression socket("127\\.0\\.0\\.1:(\\d+)\\s.*pid=" + QString::number(quor.pid()) + ",");
    waitFor(
        [&] {
            QString out;
            runTool("ss", {"-Hltnp"}, QProcessEnvironment::systemEnvironment(), &out);
            for (const QString &line : out.split('\n')) {
                const auto match = socket.match(line);
                const int candidate = match.hasMatch() ? match.captured(1).toInt() : 0;
                // Loopback ports outside this range are passed over. If several fit, the last one
                // listed is used, and 0 is returned when none shows up in time.
                if (candidate >= 12000 && candidate <= 32000)
                    port = candidate;
            }
            if (!port)
                QThread::msleep(100);
            return port != 0;
        },
        timeoutMs);
    return port;
}

QString E2eTest::askListener(const QString &pathAndQuery, bool *ok) const {
    const int port = listenerPort(1000);
    QString body;
    // Without a port curl is not run and the answer counts as missing. curl exits with 0 for HTTP
    // error statuses too, so ok means that a reply came, not what it said. Its 10 s limit lies
    // below runTool()'s 15 s, so curl gives up by itself first.
    const bool answered =
        port && runTool("curl",
                        {"-s", "--max-time", "10", "-H",
                         "Referer: http://127.0.0.1:" + QString::number(server->port()) + "/crm/index.html",
                         "http://127.0.0.1:" + QString::number(port) + pathAndQuery},
                        QProcessEnvironment::systemEnvironment(), &body);
    if (ok)
        *ok = answered;
    return body;
}

bool E2eTest::extensionReachable(const QString &extension) {
    // The counter runs through the whole test process, so each probe has its own label and log
    // files. This matters because tests call this repeatedly inside waitFor(); one call makes a
    // single attempt.
    static int probes = 0;
    SippRun probe(work, "probe-" + QString::number(++probes));
    if (!probe.start(SourceDir() + "/tests/e2e/scenarios/options_probe.xml", proxyPort, {"-s", extension}))
        return false;
    probe.waitFinished(15000);
    return probe.exitCode() == 0;
}

std::unique_ptr<SippRun> E2eTest::callAgent(const QString &extension, const QString &caller, int giveUpMs,
                                            int talkMs, int rtpPort) {
    // The two timeouts of the scenario become the caller's patience and the length of the talk:
    // with 6000 and 3000, the 45000 turns into 6000 and the 60000 into 3000.
    QList<QPair<QString, QString>> edits{
        {"timeout=\"45000\"", "timeout=\"" + QString::number(giveUpMs) + "\""},
        {"timeout=\"60000\"", "timeout=\"" + QString::number(talkMs) + "\""}};
    if (rtpPort > 0)
        edits += {{"IN IP[media_ip_type] [media_ip]", "IN IP4 127.0.0.1"},
                  {"m=audio [media_port]", "m=audio " + QString::number(rtpPort)}};
    const QString scenario = scenarioCopy(SourceDir() + "/deploy/sipp/call_agent.xml", work, edits);
    // The run is returned even when SIPp did not start, so callers may use the pointer without a
    // null check; the test is already marked as failed by then.
    auto run = std::make_unique<SippRun>(work, "customer");
    if (!run->start(scenario, proxyPort, {"-s", extension, "-key", "caller", caller}))
        ADD_FAILURE() << "SIPp (customer) did not start";
    return run;
}

std::vector<std::string> E2eTest::statuses(const QString &loginId, std::size_t from) const {
    const std::vector<std::string> all =
        server ? server->statusHistory(loginId.toStdString()) : std::vector<std::string>();
    // A start at or past the end gives an empty list instead of an invalid range. With five
    // statuses and from = 2, the last three are returned.
    return from >= all.size() ? std::vector<std::string>()
                              : std::vector<std::string>(all.begin() + from, all.end());
}

std::vector<std::string> E2eTest::waitStatuses(std::size_t count, std::size_t from, int timeoutMs,
                                               const QString &loginId) const {
    // The wait's result is dropped and the current list returned, shorter or longer than count.
    // Asking for one more than expected shows that nothing follows: the missed-call test waits 4 s
    // for a third status and then expects two.
    waitFor([&] { return statuses(loginId, from).size() >= count; }, timeoutMs);
    return statuses(loginId, from);
}

std::vector<devserver::RecordedRequest> E2eTest::requests(const std::string &endpoint) const {
    return server->requests("/client/api/" + endpoint);
}

bool E2eTest::chooseStatus(int item) {
    const QString main = kMainTitle;
    // The item counts from 0 as in pickMenuItem(), and the click on the status text is what opens
    // the menu.
    return display.pickMenuItem([&] { return display.click(main, at::statusText[0], at::statusText[1]); },
                                item);
}

bool E2eTest::trayMenuByRightClick(int item) {
    const QString main = kMainTitle;
    // Button 3 is the right mouse button.
    return display.pickMenuItem([&] { return display.click(main, at::banner[0], at::banner[1], 3); }, item);
}

bool E2eTest::trayMenuByShortcut(int item) {
    const QString main = kMainTitle;
    // The click gives the main window the keyboard focus, without which the shortcut would go
    // elsewhere. It comes before pickMenuItem() takes its snapshot of the windows.
    return display.click(main, at::phoneField[0], at::phoneField[1]) &&
           display.pickMenuItem([&] { return display.key({"ctrl+m"}); }, item);
}

QList<SipMessage> E2eTest::outsideMessages() const {
    // The log is parsed anew on each call, so the result holds what had been written by then and
    // does not grow afterwards.
    return ParseSippLog(work + "/outside-world-messages.log");
}

} // namespace quortest
