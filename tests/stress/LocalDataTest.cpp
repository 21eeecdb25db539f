// The local database under faults (read-only, corrupt, locked by another process, a full disk) and the
// remembered password's protection: the agent sees the specified messages, the program runs on, and what
// was remembered before is neither lost nor half-written. Then files someone else planted: a library in
// the SIP engine's folder, links in the picture cache, a single-instance lock held elsewhere.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/PluginFile.h"
#include "core/ProtectedStore.h"
#include "core/UDBUtil.h"
#include "core/UHttpUtil.h"
#include "sip/VaxSIPUserAgent.h"
#include "sip/VaxVoIPSIP.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <ostream>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using quortest::spin;

const QString kDb = QStringLiteral("./db/data.db");
const QString kSaveFailed = QStringLiteral("保存系统设置失败！");

// Makes the permission bits bind this thread even when it runs as root: the capabilities that override
// them leave the thread's effective set until the object goes. Database and file work of the program all
// runs on this (the UI) thread.
class PermissionBitsApply {
public:
    PermissionBitsApply() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        m_active = syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~PermissionBitsApply() {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }
    PermissionBitsApply(const PermissionBitsApply &) = delete;
    PermissionBitsApply &operator=(const PermissionBitsApply &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// Another process holding an exclusive transaction on a database file until Release.
class LockHolder {
public:
    explicit LockHolder(const QString &path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // The child touches only SQLite and the pipes, then leaves without running the parent's exit
            // code.
            sqlite3 *db = nullptr;
            char ok = '0';
            if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                    SQLITE_OK &&
                sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
                ok = '1';
            (void)!write(ready[1], &ok, 1);
            char go = 0;
            (void)!read(release[0], &go, 1);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok = 0;
        m_locked = m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool Locked() const { return m_locked; }
    void Release() {
        if (m_pid <= 0)
            return;
        (void)!write(m_release, "x", 1);
        close(m_release);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

class LocalData : public quortest::AppFixture {
protected:
    void TearDown() override {
        // Whatever a case changed, the working folder must be removable again.
        QFile::setPermissions("./db",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(kDb, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        AppFixture::TearDown();
    }

    // Signs 1001 in with "remember" ticked, changes one option and signs out again: the database then holds
    // a remembered login and the agent's nine options.
    void StoreAgentData() {
        loginForm->RemenberPasswordCheckBox->setChecked(true);
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
        ctrlForm->SaveOptionSet("base.ring.sound", "7");
        ctrlForm->ReLogin();
        boxes.clear();
        storedBefore = Stored();
        ASSERT_EQ(storedBefore.size(), 10) << storedBefore.join("\n").toStdString();
    }

    // The remembered row (password opened) and 1001's options, read through a connection of the test's own.
    static QStringList Stored() {
        QStringList out;
        try {
            DBUtil db(kDb);
            auto r =
                db.Query("select host, loginId, password, remenberLoginUser, autoLogin from user_remenber");
            while (r->Next())
                out << "remembered " + r->FieldAsString(0) + " " + r->FieldAsString(1) + " " +
                           ProtectedStore::Unprotect(r->FieldAsString(2)) + " " + r->FieldAsString(3) + " " +
                           r->FieldAsString(4);
            auto o =
                db.Query("select [key], [value] from user_options where loginId = '1001' order by [key]");
            while (o->Next())
                out << o->FieldAsString(0) + "=" + o->FieldAsString(1);
        } catch (const DBError &e) {
            out << e.text();
        }
        return out;
    }

    static QString IntegrityCheck() {
        try {
            DBUtil db(kDb);
            return db.QueryString("pragma integrity_check");
        } catch (const DBError &e) {
            return e.text();
        }
    }

    static QByteArray FileBytes(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The login window as a restart filled it from the remembered row.
    QString RestoredLogin() const {
        return loginForm->FieldValue(loginForm->loginIdField) + " " +
               loginForm->FieldValue(loginForm->passwordField) + " " +
               (loginForm->RemenberPasswordCheckBox->isChecked() ? "remember" : "-");
    }

    // A login, with the stored options applied, and one option saved.
    void UseWhileFaulty() {
        ASSERT_TRUE(login("1001"));
        finishWrapUp();
        EXPECT_EQ(mainForm->BaseRingSound, 7);
        boxes.clear();
        ctrlForm->SaveOptionSet("base.ring.sound", "9");
        // The value is in force even though it could not be stored.
        EXPECT_EQ(mainForm->BaseRingSound, 9);
    }

    QStringList storedBefore;
};

// ---- read-only ----

TEST_F(LocalData, ReadOnlyDatabaseKeepsWhatItHoldsAndSavingReportsTheFailure) {
    StoreAgentData();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char *what;
        QString path;
        QFileDevice::Permissions permissions;
        QFileDevice::Permissions restore;
    } cases[] = {
        {"file 0444", kDb, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner},
        {"folder 0555", "./db",
         QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
             QFileDevice::ReadOther | QFileDevice::ExeOther,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QFile::setPermissions(c.path, c.permissions));
        {
            PermissionBitsApply bits;
            restart();
            // The tables exist, so opening reads only: nothing to report yet.
            EXPECT_TRUE(boxes.empty()) << boxTexts().join("\n").toStdString();
            ASSERT_NE(ctrlForm->GetDB(), nullptr);
            EXPECT_EQ(RestoredLogin(), "1001 1001pass remember");
            UseWhileFaulty();
            EXPECT_EQ(boxTexts(), QStringList{kSaveFailed});
            ctrlForm->ReLogin();
        }
        ASSERT_TRUE(QFile::setPermissions(c.path, c.restore));
        EXPECT_EQ(Stored(), storedBefore);
        EXPECT_EQ(IntegrityCheck(), "ok");
        boxes.clear();
    }
    // Writable again: the next save is stored.
    restart();
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(mainForm->BaseRingSound, 7);
    ctrlForm->SaveOptionSet("base.ring.sound", "11");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Stored().contains("base.ring.sound=11"));
}

TEST_F(LocalData, ReadOnlyFolderWithoutADatabaseShowsTheErrorAndTheProgramRunsOn) {
    destroyWindows();
    QDir("./db").removeRecursively();
    ASSERT_TRUE(QDir().mkpath("./db"));
    ASSERT_TRUE(QFile::setPermissions("./db", QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    {
        PermissionBitsApply bits;
        createWindows();
    }
    EXPECT_EQ(ctrlForm->GetDB(), nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "SQLite3 error: unable to open database file");
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    EXPECT_TRUE(login("1001"));
    EXPECT_FALSE(QFile::exists(kDb));
}

TEST_F(LocalData, NewAgentSignsInWhileTheDatabaseIsReadOnly) {
    StoreAgentData();
    ASSERT_TRUE(QFile::setPermissions(kDb, QFileDevice::ReadOwner));
    PermissionBitsApply bits;
    restart();
    // 1002 has no stored options: their defaults cannot be stored, but they apply.
    EXPECT_TRUE(login("1002"));
    EXPECT_EQ(loginForm->MessageArea->text(), "");
    EXPECT_EQ(mainForm->BaseRingSound, 100);
}

// ---- corrupt ----

TEST_F(LocalData, CorruptDatabaseIsReportedLeftAsItIsAndTheProgramRunsOn) {
    StoreAgentData();
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray good = FileBytes(kDb);
    ASSERT_GT(good.size(), 4096);
    QByteArray garbage(8192, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) % 251);
    // The schema page intact, the pages after it (the two tables' rows) overwritten.
    QByteArray damagedRows = good;
    for (qsizetype i = 4096; i < damagedRows.size(); ++i)
        damagedRows[i] = garbage[i % garbage.size()];
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"garbage", garbage},
        {"cut inside the header", good.left(50)},
        {"cut after the first page", good.left(4096)},
        {"rows overwritten", damagedRows},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        workDir->writeFile("db/data.db", c.bytes);
        boxes.clear();
        restart();
        // Refused at start-up, even where the damage lies beyond the schema: nothing writes into it.
        EXPECT_EQ(ctrlForm->GetDB(), nullptr);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.startsWith("SQLite3 error: ")) << boxes[0].text.toStdString();
        // Nothing remembered can be read back, and the agent signs in all the same.
        EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "");
        loginForm->RemenberPasswordCheckBox->setChecked(true);
        EXPECT_TRUE(login("1001"));
        ctrlForm->SaveOptionSet("base.ring.sound", "9");
        EXPECT_EQ(mainForm->BaseRingSound, 9);
        EXPECT_EQ(boxTexts().last(), kSaveFailed);
        ctrlForm->ReLogin();
        // What is left of the file may still be rescued: the program did not overwrite it.
        EXPECT_EQ(FileBytes(kDb), c.bytes);
    }
}

// ---- locked by another process ----

TEST_F(LocalData, LockHeldByAnotherProcessIsReportedAndLosesNothing) {
    StoreAgentData();
    ASSERT_FALSE(HasFatalFailure());

    // Locked while the program starts: it runs without a database.
    destroyWindows();
    {
        LockHolder lock(kDb);
        ASSERT_TRUE(lock.Locked());
        createWindows();
        EXPECT_EQ(ctrlForm->GetDB(), nullptr);
        EXPECT_EQ(boxTexts(), QStringList{"SQLite3 error: database is locked"});
        EXPECT_EQ(RestoredLogin(), "  -");
        EXPECT_TRUE(login("1001"));
        ctrlForm->ReLogin();
    }
    EXPECT_EQ(Stored(), storedBefore);

    // Locked while the agent is signed in: saving reports its failure, signing out stores nothing.
    restart();
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    EXPECT_EQ(mainForm->BaseRingSound, 7);
    boxes.clear();
    {
        LockHolder lock(kDb);
        ASSERT_TRUE(lock.Locked());
        ctrlForm->SaveOptionSet("base.ring.sound", "9");
        EXPECT_EQ(boxTexts(), QStringList{kSaveFailed});
        EXPECT_EQ(mainForm->BaseRingSound, 9);
        ctrlForm->ReLogin();
    }
    EXPECT_EQ(Stored(), storedBefore);
    EXPECT_EQ(IntegrityCheck(), "ok");
    // The lock is gone: the program's own connection works again.
    boxes.clear();
    ASSERT_TRUE(login("1001"));
    ctrlForm->SaveOptionSet("base.ring.sound", "12");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Stored().contains("base.ring.sound=12"));
}

TEST_F(LocalData, SigningInWhileAnotherProcessLocksTheDatabase) {
    StoreAgentData();
    restart();
    LockHolder lock(kDb);
    ASSERT_TRUE(lock.Locked());
    EXPECT_TRUE(login("1001"));
    EXPECT_EQ(loginForm->MessageArea->text(), "");
    lock.Release();
    ctrlForm->ReLogin();
    EXPECT_EQ(Stored(), storedBefore);
}

// ---- full disk ----

TEST_F(LocalData, FullDiskRefusesSavesAndKeepsWhatWasStored) {
    // A small file system of this test's own, in a mount namespace of this thread alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here (needs root): " << strerror(errno);
    destroyWindows();
    const QByteArray db = QFile::encodeName(workDir->path() + "/db");
    QDir(QString::fromLocal8Bit(db)).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(QString::fromLocal8Bit(db)));
    if (mount("quortest", db.constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
    struct Unmount {
        QByteArray path;
        ~Unmount() { umount2(path.constData(), MNT_DETACH); }
    } unmount{db};
    createWindows();
    StoreAgentData();
    ASSERT_FALSE(HasFatalFailure());

    // Fill the file system to its last byte.
    {
        QFile filler("./db/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        const QByteArray byte(1, 'f');
        while (filler.write(byte) == 1 && filler.flush()) {
        }
    }
    restart();
    EXPECT_TRUE(boxes.empty()) << boxTexts().join("\n").toStdString();
    EXPECT_EQ(RestoredLogin(), "1001 1001pass remember");
    // Another remember setting cannot be stored: the old one stays whole.
    loginForm->RemenberPasswordCheckBox->setChecked(false);
    UseWhileFaulty();
    EXPECT_EQ(boxTexts(), QStringList{kSaveFailed});
    ctrlForm->ReLogin();
    EXPECT_EQ(Stored(), storedBefore);
    EXPECT_EQ(IntegrityCheck(), "ok");

    ASSERT_TRUE(QFile::remove("./db/filler"));
    boxes.clear();
    ASSERT_TRUE(login("1001"));
    ctrlForm->SaveOptionSet("base.ring.sound", "12");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Stored().contains("base.ring.sound=12"));
    ctrlForm->ReLogin();
    destroyWindows();
}

// ---- the key that protects the remembered password ----

class LocalDataKey : public LocalData {
protected:
    void SetUp() override {
        previousDataHome = qgetenv("XDG_DATA_HOME");
        LocalData::SetUp();
        qputenv("XDG_DATA_HOME", QFile::encodeName(workDir->path() + "/data"));
    }
    void TearDown() override {
        qputenv("XDG_DATA_HOME", previousDataHome);
        LocalData::TearDown();
    }
    QByteArray previousDataHome;
};

TEST_F(LocalDataKey, DamagedKeyFileIsReplacedSoPasswordsCanBeRememberedAgain) {
    workDir->writeFile("data/quor/remember.key", "short");
    StoreAgentData();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(storedBefore.value(0), "remembered " + serverHostField() + " 1001 1001pass 1 0");
    EXPECT_EQ(QFileInfo(ProtectedStore::KeyFilePath()).size(), 32);
    restart();
    EXPECT_EQ(RestoredLogin(), "1001 1001pass remember");
}

TEST_F(LocalDataKey, KeyThatCannotBeMadeStoresTheLoginWithoutItsPassword) {
    // A row from before passwords were protected, and a data folder where no key can be made.
    ctrlForm->GetDB()->ExecSql("insert into user_remenber values(1, ?, '1001', '1001pass', 1, 0)",
                               {serverHostField()});
    workDir->writeFile("data/quor", "not a folder");
    restart();
    EXPECT_EQ(RestoredLogin(), "1001 1001pass remember");
    ASSERT_TRUE(login("1001"));
    // The login is remembered without a password: the clear password of before is not left behind.
    EXPECT_EQ(Stored().value(0), "remembered " + serverHostField() + " 1001  1 0");
}

// ---- the remembered password never appears in clear ----

class LocalDataPassword : public LocalData {
protected:
    LocalDataPassword() {
        devserver::Agent agent = serverOptions.data.agents.at(0);
        agent.loginId = "2001";
        agent.userId = "21";
        agent.password = kPassword;
        serverOptions.data.agents.push_back(agent);
    }
    static constexpr const char *kPassword = "Qx7+密钥=k&9 Zt!";
};

TEST_F(LocalDataPassword, RememberedPasswordIsInNoFileInAnyForm) {
    const QString password = QString::fromUtf8(kPassword);
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    loginForm->AutoLoginCheckBox->setChecked(true);
    ASSERT_TRUE(login("2001", password));
    finishWrapUp();
    ctrlForm->SaveOptionSet("base.ring.sound", "8");
    ctrlForm->ReLogin();
    restart();
    // The automatic login with the remembered password.
    spin(200);
    ASSERT_TRUE(mainForm->isVisible());
    ASSERT_EQ(ctrlForm->GetUser()->GetLoginId(), "2001");
    EXPECT_EQ(mainForm->BaseRingSound, 8);
    destroyWindows();

    const QByteArray utf8 = password.toUtf8();
    QByteArray utf16le, utf16be;
    for (const QChar ch : password) {
        utf16le.append(char(ch.unicode() & 0xFF)).append(char(ch.unicode() >> 8));
        utf16be.append(char(ch.unicode() >> 8)).append(char(ch.unicode() & 0xFF));
    }
    const struct {
        const char *form;
        QByteArray bytes;
    } forms[] = {
        {"UTF-8", utf8},
        {"UTF-16LE", utf16le},
        {"UTF-16BE", utf16be},
        {"form-encoded", HttpUtil::FormEncode(password)},
        {"URL-encoded", QUrl::toPercentEncoding(password)},
        {"Base64", utf8.toBase64()},
        // What every request carries in place of the password: as good as the password to the server.
        {"encoded for the server", TLoginForm::EncodePassword(password, HttpUtil::SignKey()).toLatin1()},
    };
    QStringList roots = {workDir->path(), QDir::homePath()};
    for (const auto location : {QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation,
                                QStandardPaths::GenericCacheLocation, QStandardPaths::RuntimeLocation})
        roots << QStandardPaths::writableLocation(location);
    int scanned = 0;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            if (info.isSymLink() || !info.isFile())
                continue;
            const QByteArray content = FileBytes(path);
            ++scanned;
            for (const auto &f : forms)
                EXPECT_FALSE(content.contains(f.bytes)) << f.form << " form in " << path.toStdString();
        }
    }
    EXPECT_GT(scanned, 0);
    // The scan had something to find: the database holds the password, protected.
    DBUtil db(kDb);
    const auto row = db.Query("select password from user_remenber");
    ASSERT_TRUE(row->Next());
    EXPECT_TRUE(ProtectedStore::IsProtected(row->FieldAsString(0)));
    EXPECT_EQ(ProtectedStore::Unprotect(row->FieldAsString(0)), password);
}

// The permission bits of a file or folder (a link's own when it is one).
int modeOf(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The umask of a desktop session that lets everyone read new files, for as long as the object lives.
class SessionUmask {
public:
    explicit SessionUmask(mode_t mask) : m_saved(::umask(mask)) {}
    ~SessionUmask() { ::umask(m_saved); }
    SessionUmask(const SessionUmask &) = delete;
    SessionUmask &operator=(const SessionUmask &) = delete;

private:
    mode_t m_saved;
};

// ---- files planted by someone else ----

class PlantedFiles : public LocalData {
protected:
    PlantedFiles() { ini["defaultSipPort"] = QString::number(quortest::FreeUdpPort()); }
    void SetUp() override {
        LocalData::SetUp();
        if (!HasFatalFailure())
            TVaxVoIPSIP::SetBackendFactory({}); // the real engine
    }
    void TearDown() override {
        if (mainForm && mainForm->FVaxSIP)
            mainForm->FVaxSIP->UnInitialize();
        LocalData::TearDown();
    }
};

// A library whose loading anywhere in the program leaves the marker file: built here, as an attacker
// would build it.
bool BuildMarkerLibrary(const QString &library, const QString &marker, QString *error) {
    QTemporaryDir build;
    const QString source = build.path() + "/planted.c";
    QFile f(source);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("#include <fcntl.h>\n#include <unistd.h>\n"
            "__attribute__((constructor)) static void planted(void) {\n"
            "    int fd = open(MARKER, O_CREAT | O_WRONLY | O_APPEND, 0600);\n"
            "    if (fd >= 0) { (void)!write(fd, \"loaded\\n\", 7); close(fd); }\n"
            "}\n"
            "void libplanted_init(void *factory) { (void)factory; }\n");
    f.close();
    QProcess cc;
    cc.setProcessChannelMode(QProcess::MergedChannels);
    cc.start(QStringLiteral("cc"),
             {"-shared", "-fPIC", "-o", library, source, "-DMARKER=\"" + marker + "\""});
    const bool built =
        cc.waitForFinished(60000) && cc.exitStatus() == QProcess::NormalExit && cc.exitCode() == 0;
    *error = QString::fromLocal8Bit(cc.readAll());
    return built;
}

TEST_F(PlantedFiles, ALibraryPlantedInTheSipFolderIsNeverLoaded) {
    if (QStandardPaths::findExecutable("cc").isEmpty())
        GTEST_SKIP() << "no C compiler to build the planted library";
    const QString marker = workDir->path() + "/planted-library-ran";
    const QString library = workDir->path() + "/libplanted.so";
    QString error;
    ASSERT_TRUE(BuildMarkerLibrary(library, marker, &error)) << error.toStdString();
    // Where the engine kept its plugins (and its data), and names mediastreamer loads by.
    for (const char *name :
         {"sipdata/msplugins/libplanted.so", "sipdata/msplugins/libmsplanted.so", "sipdata/libplanted.so"}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromLatin1(name)).path()));
        ASSERT_TRUE(QFile::copy(library, name));
    }
    // The agent signs in: the engine starts and sets up its media.
    ASSERT_TRUE(login("1001")) << loginForm->MessageArea->text().toStdString();
    finishWrapUp();
    ASSERT_NE(mainForm->FVaxSIP, nullptr);
    quortest::spin(1000);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(mainForm->isVisible());

    // The library does leave its mark once something loads it.
    const QString copy = workDir->path() + "/control/libplanted.so";
    ASSERT_TRUE(QDir().mkpath(workDir->path() + "/control"));
    ASSERT_TRUE(QFile::copy(library, copy));
    void *handle = dlopen(QFile::encodeName(copy).constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(QFile::exists(marker));
    dlclose(handle);
}

TEST_F(PlantedFiles, LinksPlantedInThePictureCacheAreReplacedNotFollowed) {
    const SessionUmask umask(022);
    ASSERT_TRUE(login("1001"));
    finishWrapUp();
    const QString outside = workDir->path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    const QByteArray kept = "a file of the agent's that must stay as it is\n";
    const struct {
        const char *what;
        QString name;   // planted in ./hsp
        QString target; // where the link points
        bool targetExists;
    } cases[] = {
        {"the download's name, to a file", "agent1001.png", outside + "/profile", true},
        {"the cache's name, to a file", "agent1001.bmp", outside + "/notes", true},
        {"the cache's name, to a file not yet there", "agent1001.bmp", outside + "/autostart.desktop", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir("./hsp").removeRecursively();
        QDir(outside).removeRecursively();
        ASSERT_TRUE(QDir().mkpath("./hsp") && QDir().mkpath(outside));
        if (c.targetExists)
            workDir->writeFile(QDir(workDir->path()).relativeFilePath(c.target), kept);
        ASSERT_TRUE(QFile::link(c.target, "./hsp/" + c.name));
        mainForm->HeaderImage->clear();

        mainForm->LoadUserHeaderImage("images/head/agent1001.png");
        // The target is untouched (or still missing), and the agent's picture is shown from a cache of
        // its own.
        if (c.targetExists)
            EXPECT_EQ(FileBytes(c.target), kept);
        else
            EXPECT_FALSE(QFileInfo::exists(c.target));
        EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
                  c.targetExists ? 1 : 0);
        const QFileInfo cache("./hsp/agent1001.bmp");
        EXPECT_TRUE(cache.isFile() && !cache.isSymLink());
        // The folder was made here with the session's umask: the cache narrows it to the agent alone.
        EXPECT_EQ(modeOf("./hsp"), 0700);
        EXPECT_EQ(modeOf(cache.filePath()), 0600);
        EXPECT_EQ(QImage(cache.filePath()).size(), QSize(70, 70));
        EXPECT_FALSE(mainForm->HeaderImage->pixmap().isNull());
    }
}

// The real program, started in a folder of its own with the given runtime and temporary folders.
class ProgramRun {
public:
    // display: the X display its windows go to (the test's offscreen ones when empty).
    ProgramRun(const QString &folder, const QString &runtime, const QString &temporary,
               const QString &display = {})
        : m_folder(folder) {
        QDir().mkpath(folder);
        QFile ini(folder + "/quor.ini");
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[base]\ndefaultHost=127.0.0.1\ndefaultPort=9\ndefaultSipHost=127.0.0.1\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("TMPDIR", temporary);
        if (!display.isEmpty()) {
            env.insert("DISPLAY", display);
            env.insert("QT_QPA_PLATFORM", "xcb");
        }
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(folder);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(qEnvironmentVariable("QUOR_BUILD_DIR") + "/quor", {});
    }
    ~ProgramRun() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    // The program got past its single-instance check: its windows opened its database.
    bool Started() const { return QFile::exists(m_folder + "/db/data.db"); }
    bool Running() const { return m_process.state() == QProcess::Running; }
    bool Ended() const { return m_process.state() == QProcess::NotRunning; }
    qint64 Pid() const { return m_process.processId(); }
    // Ended by itself with exit code 0 (not by a crash or a signal) within timeoutMs.
    bool EndedCleanly(int timeoutMs) {
        quortest::waitFor([&] { return Ended(); }, timeoutMs);
        return Ended() && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString Output() { return QString::fromLocal8Bit(m_process.readAll()); }

private:
    QString m_folder;
    QProcess m_process;
};

// An X server of its own, where the program's windows can be found by owner and read by title.
class VirtualDisplay {
public:
    bool Start(const QString &folder) {
        if (!m_xvfb.start("Xvfb",
                          {"-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                          {.workDir = folder, .logFile = folder + "/xvfb.log", .readOutput = true}))
            return false;
        const QString number = m_xvfb.readLine(20000);
        bool isNumber = false;
        number.toUInt(&isNumber);
        m_name = isNumber ? ":" + number : QString();
        return isNumber;
    }
    const QString &Name() const { return m_name; }
    // The visible windows of the process pid.
    QStringList WindowsOf(qint64 pid) const {
        return Xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)})
            .split('\n', Qt::SkipEmptyParts);
    }
    QString Title(const QString &window) const { return Xdotool({"getwindowname", window}).trimmed(); }
    void Key(const QString &window, const QString &key) const {
        Xdotool({"windowfocus", "--sync", window, "key", key});
    }

private:
    QString Xdotool(const QStringList &args) const {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_name);
        tool.setProcessEnvironment(env);
        tool.start("xdotool", args);
        tool.waitForFinished(10000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    quortest::ChildProcess m_xvfb{QStringLiteral("Xvfb")};
    QString m_name;
};

// The agent's database is the agent's alone wherever the program runs, also in a working folder made by
// hand under a umask that lets everyone read, and one that an earlier run left readable is narrowed.
TEST_F(PlantedFiles, TheDatabaseIsTheAgentsAloneInAnyWorkingFolder) {
    if (!QFileInfo::exists(qEnvironmentVariable("QUOR_BUILD_DIR") + "/quor"))
        GTEST_SKIP() << "the program is not built";
    const SessionUmask umask(022);
    const QString root = workDir->path();
    ASSERT_TRUE(QDir().mkpath(root + "/run") && QDir().mkpath(root + "/tmp"));
    ASSERT_TRUE(QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));
    // An earlier run's database, readable by everyone, in a folder everyone may list.
    const QString used = root + "/used";
    ASSERT_TRUE(QDir().mkpath(used + "/db"));
    ::chmod(QFile::encodeName(used + "/db").constData(), 0755);
    { const DBUtil made(used + "/db/data.db"); }
    ::chmod(QFile::encodeName(used + "/db/data.db").constData(), 0644);
    ASSERT_EQ(modeOf(used + "/db/data.db"), 0644);

    for (const QString &folder : {root + "/fresh", used}) {
        SCOPED_TRACE(folder.toStdString());
        ProgramRun run(folder, root + "/run", root + "/tmp");
        // The earlier run's database is there already: what shows that this run opened it is its mode.
        const auto narrowed = [&] {
            return modeOf(folder + "/db") == 0700 && modeOf(folder + "/db/data.db") == 0600;
        };
        EXPECT_TRUE(quortest::waitFor(narrowed, 30000)) << run.Output().toStdString();
        EXPECT_EQ(modeOf(folder + "/db"), 0700);
        EXPECT_EQ(modeOf(folder + "/db/data.db"), 0600);
        EXPECT_TRUE(run.Running());
    }
}

// What a killed run left in the temporary folder (the SIP engine's empty plugin folder, a picture being
// downloaded) is gone after the next start; what a running copy holds, another account's entries, links and
// other names stay as they are.
TEST_F(PlantedFiles, ARunThatWasKilledLeavesNothingBehindInTheTemporaryFolder) {
    if (!QFileInfo::exists(qEnvironmentVariable("QUOR_BUILD_DIR") + "/quor"))
        GTEST_SKIP() << "the program is not built";
    if (QStandardPaths::findExecutable("flock").isEmpty())
        GTEST_SKIP() << "the flock tool is not installed";
    const QString root = workDir->path();
    const QString tmp = root + "/tmp", outside = root + "/outside";
    for (const QString &folder : {root + "/run", tmp, outside})
        ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(root + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));
    const QByteArray kept = "the agent's own file\n";
    workDir->writeFile("outside/notes", kept);

    // A run that held its folder the way the engine does and was killed while it ran.
    const QString killed = tmp + "/quor-msplugins-k1lled";
    ASSERT_TRUE(QDir().mkpath(killed));
    QProcess holder;
    holder.start("flock", {"--shared", killed, "sleep", "600"});
    ASSERT_TRUE(holder.waitForStarted());
    holder.kill();
    holder.waitForFinished(5000);
    // Left by runs killed in the middle of their work.
    ASSERT_TRUE(QDir().mkpath(tmp + "/quor-msplugins-f1lled"));
    workDir->writeFile("tmp/quor-msplugins-f1lled/libsomething.so", "x");
    ASSERT_TRUE(QFile::link(outside + "/notes", tmp + "/quor-msplugins-f1lled/link"));
    workDir->writeFile("tmp/quor-picture-h4lf0f", "half a picture");
    // A copy of the program that runs: its engine's folder, made as the engine makes it.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp));
    auto running =
        std::make_unique<PluginFile::TemporaryFolder>(QString::fromLatin1(PluginFile::kEnginePluginsPrefix));
    qputenv("TMPDIR", savedTmp);
    ASSERT_TRUE(running->Path().startsWith(tmp + "/")) << running->Path().toStdString();
    // Another account's, a link to the agent's folder, and a name that is not the program's.
    ASSERT_TRUE(QDir().mkpath(tmp + "/quor-msplugins-n0b0dy"));
    ASSERT_EQ(::chown(QFile::encodeName(tmp + "/quor-msplugins-n0b0dy").constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::link(outside, tmp + "/quor-msplugins-l1nked"));
    ASSERT_TRUE(QDir().mkpath(tmp + "/quorum-cache"));

    ProgramRun run(root + "/agent", root + "/run", tmp);
    ASSERT_TRUE(quortest::waitFor([&] { return run.Started(); }, 30000)) << run.Output().toStdString();
    QStringList left =
        QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    QStringList expected = {QFileInfo(running->Path()).fileName(), "quor-msplugins-l1nked",
                            "quor-msplugins-n0b0dy", "quorum-cache"};
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(FileBytes(outside + "/notes"), kept);
    EXPECT_TRUE(QFileInfo(tmp + "/quor-msplugins-l1nked").isSymLink());
    // The running copy's folder goes when that copy ends.
    const QString runningPath = running->Path();
    running.reset();
    EXPECT_FALSE(QFileInfo::exists(runningPath));
}

TEST_F(PlantedFiles, ALockHeldOutsideTheAgentsRuntimeFolderDoesNotKeepTheProgramFromStarting) {
    if (!QFileInfo::exists(qEnvironmentVariable("QUOR_BUILD_DIR") + "/quor"))
        GTEST_SKIP() << "the program is not built";
    const QString root = workDir->path();
    const QString shared = root + "/tmp", runA = root + "/run-a", runB = root + "/run-b";
    for (const QString &folder : {shared, runA, runB}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner));
    }
    // Someone else's live lock where the shared temporary folder's lock used to be.
    QLockFile foreign(shared + "/one.lock");
    ASSERT_TRUE(foreign.tryLock(0));

    ProgramRun first(root + "/agent-a", runA, shared);
    EXPECT_TRUE(quortest::waitFor([&] { return first.Started(); }, 30000)) << first.Output().toStdString();
    // Another agent on the same machine, with a runtime folder of their own.
    ProgramRun second(root + "/agent-b", runB, shared);
    EXPECT_TRUE(quortest::waitFor([&] { return second.Started(); }, 30000)) << second.Output().toStdString();
    // The first agent once more: still only one copy per agent. The new copy says so in its one window,
    // a box, and ends cleanly once the agent confirms it; the running copies go on.
    VirtualDisplay display;
    ASSERT_TRUE(display.Start(root)) << quortest::ReadText(root + "/xvfb.log").toStdString();
    ProgramRun again(root + "/agent-a-again", runA, shared, display.Name());
    QStringList windows;
    quortest::waitFor([&] { return !(windows = display.WindowsOf(again.Pid())).isEmpty() || again.Ended(); },
                      30000);
    ASSERT_FALSE(windows.isEmpty()) << again.Output().toStdString();
    EXPECT_EQ(windows.size(), 1);
    EXPECT_EQ(display.Title(windows.value(0)), QString("提示"));
    EXPECT_FALSE(again.Started());
    display.Key(windows.value(0), "Return");
    EXPECT_TRUE(again.EndedCleanly(10000)) << again.Output().toStdString();
    EXPECT_FALSE(again.Started());
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(second.Running());
}

} // namespace
