// The Debian package of this build, unpacked into a throw-away root with dpkg -x: its desktop entry's
// command starts the launcher with a fresh home folder, the agent signs in and the extension registers,
// the agent's working folder holds what the program needs, and a second start reuses it.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <sys/stat.h>

using quortest::waitFor;

namespace {

// The login window's check boxes "记住密码" and "自动登录", in client coordinates.
constexpr int rememberBox[] = {96, 400};
constexpr int autoLoginBox[] = {258, 400};

struct ToolRun {
    bool ok = false;
    int exitCode = -1;
    QString output;
};

ToolRun run(const QString &program, const QStringList &args,
            const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    ToolRun result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.ok = result.exitCode == 0;
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

int permissions(const QString &path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

bool appendText(const QString &path, const QString &text) {
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(text.toUtf8()) == text.toUtf8().size();
}

// Whether path is a symbolic link that leads to target.
bool linksTo(const QString &path, const QString &target) {
    const QFileInfo link(path);
    return link.isSymLink() && link.exists() &&
           link.canonicalFilePath() == QFileInfo(target).canonicalFilePath();
}

class E2eInstall : public quortest::E2eTest {
protected:
    // Unpacks the newest package of the build folder into <work>/root.
    void unpack() {
        const QString build = quortest::BuildDir();
        const QFileInfoList debs =
            QDir(build).entryInfoList({QStringLiteral("quor_*.deb")}, QDir::Files, QDir::Time);
        ASSERT_FALSE(debs.isEmpty()) << "no quor_*.deb in " << build.toStdString() << ": run scripts/package";
        const QFileInfo deb = debs.first();
        ASSERT_GE(deb.lastModified(), QFileInfo(build + "/quor").lastModified())
            << deb.fileName().toStdString()
            << " is older than the program built: run scripts/package (scripts/test does)";
        root = work + "/root";
        const ToolRun unpacked = run("dpkg", {"-x", deb.absoluteFilePath(), root});
        ASSERT_TRUE(unpacked.ok) << unpacked.output.toStdString();
    }

    // The agent's session as a desktop gives it: a home folder of its own, the XDG folders left to their
    // defaults, the unpacked root's commands first on the path.
    QProcessEnvironment agentEnvironment() const {
        QProcessEnvironment env = appEnvironment();
        env.insert("HOME", home);
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "QUOR_SIP_PLUGIN"})
            env.remove(name);
        env.insert("PATH", root + "/usr/bin:" + env.value("PATH"));
        return env;
    }

    // Starts the desktop entry's command (field codes dropped) in the home folder, as a menu does.
    bool startFromMenu(const QString &logFile) {
        QStringList command;
        for (const QString &line :
             quortest::ReadText(root + "/usr/share/applications/quor.desktop").split('\n'))
            if (line.startsWith("Exec="))
                command = line.mid(5).split(' ', Qt::SkipEmptyParts);
        command.removeIf([](const QString &word) { return word.size() == 2 && word.startsWith('%'); });
        if (command.isEmpty()) {
            ADD_FAILURE() << "the desktop entry has no command";
            return false;
        }
        const QProcessEnvironment env = agentEnvironment();
        const QString program = QStandardPaths::findExecutable(command.first(), env.value("PATH").split(':'));
        if (program.isEmpty() ||
            !quor.start(program, command.mid(1), {.workDir = home, .environment = env, .logFile = logFile})) {
            ADD_FAILURE() << "the desktop entry's command " << command.join(' ').toStdString()
                          << " did not start";
            return false;
        }
        return true;
    }

    void SetUp() override {
        E2eTest::SetUp();
        home = work + "/agent";
        folder = home + "/.local/share/quor";
    }

    QString root;   // where the package is unpacked
    QString home;   // the agent's home folder
    QString folder; // the agent's working folder
};

TEST_F(E2eInstall, MenuEntryStartsTheInstalledPhoneInTheAgentsOwnFolderAndASecondStartReusesIt) {
    ASSERT_NO_FATAL_FAILURE(unpack());
    // The centre's servers, and the site's quor.ini pointing at them as a centre's IT would set it. The
    // fixture also starts the program of the build folder, which is not the one under test.
    ASSERT_TRUE(startAll());
    quor.stop();
    const QString siteIni = root + "/etc/quor/quor.ini";
    ASSERT_TRUE(QFile::exists(siteIni));
    ASSERT_TRUE(QFile::remove(siteIni) && QFile::copy(appDir + "/quor.ini", siteIni));
    ASSERT_TRUE(QDir().mkpath(home));

    ASSERT_TRUE(startFromMenu(work + "/quor.log"));
    ASSERT_FALSE(display.waitWindow(quortest::kLoginTitle, 30000).isEmpty())
        << "no login window; quor.log:\n"
        << quortest::ReadText(work + "/quor.log").toStdString();
    // Remembered login and automatic login: the second start shows whether the database was kept.
    ASSERT_TRUE(display.click(quortest::kLoginTitle, rememberBox[0], rememberBox[1]));
    ASSERT_TRUE(display.click(quortest::kLoginTitle, autoLoginBox[0], autoLoginBox[1]));
    ASSERT_TRUE(signIn());
    // The SIP engine is a plugin: registering shows the installed program found it beside itself.
    EXPECT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000))
        << "the installed program did not register the extension";

    EXPECT_EQ(permissions(folder), 0700);
    EXPECT_EQ(quortest::ReadText(folder + "/quor.ini").toStdString(),
              quortest::ReadText(siteIni).toStdString());
    EXPECT_TRUE(linksTo(folder + "/wav", root + "/usr/share/quor/wav"));
    EXPECT_TRUE(QFileInfo(folder + "/wav/ring.wav").isFile());
    EXPECT_TRUE(linksTo(folder + "/logo.png", root + "/usr/share/quor/logo.png"));
    EXPECT_GT(QFileInfo(folder + "/db/data.db").size(), 0) << "no database in the working folder";

    ASSERT_TRUE(trayMenuByShortcut(2));
    ASSERT_TRUE(quor.waitFinished(20000)) << "quor did not end after 退出系统";
    EXPECT_EQ(quor.exitCode(), 0);

    // The agent edits their copy, the site edits its file, and something loosened the folder's mode.
    ASSERT_TRUE(appendText(folder + "/quor.ini", "; the agent's own line\n"));
    ASSERT_TRUE(appendText(siteIni, "; a later change of the site's\n"));
    const QString agentIni = quortest::ReadText(folder + "/quor.ini");
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));

    // The second start signs in by itself with the remembered login and registers again.
    const std::size_t mark = statuses().size();
    ASSERT_TRUE(startFromMenu(work + "/quor-second.log"));
    ASSERT_FALSE(mainWindow(30000).isEmpty()) << "the remembered automatic login did not sign in";
    EXPECT_EQ(waitStatuses(2, mark), (std::vector<std::string>{"70", "10"}));
    EXPECT_TRUE(waitFor([&] { return extensionReachable("8001"); }, 15000));
    EXPECT_EQ(quortest::ReadText(folder + "/quor.ini").toStdString(), agentIni.toStdString())
        << "the agent's quor.ini was replaced";
    EXPECT_EQ(permissions(folder), 0700);
}

// The launcher stops with a message naming the folder it cannot make, and starts nothing.
TEST_F(E2eInstall, WorkingFolderThatCannotBeMadeIsReported) {
    ASSERT_NO_FATAL_FAILURE(unpack());
    ASSERT_TRUE(QDir().mkpath(home));
    const QString blocked = home + "/data";
    ASSERT_TRUE(appendText(blocked, "a file where the data folder should be\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", blocked);
    env.remove("DISPLAY");
    const ToolRun launcher = run(root + "/usr/bin/quor", {}, env);
    EXPECT_EQ(launcher.exitCode, 1);
    EXPECT_TRUE(launcher.output.contains("quor: cannot create " + blocked)) << launcher.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home + "/.local/share/quor"));
}

} // namespace
