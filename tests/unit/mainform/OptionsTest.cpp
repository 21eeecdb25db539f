// The agent's options: created at the first login, applied to the softphone, saved from the settings dialog.
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UDBUtil.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <functional>

namespace {

// Checks how an agent's options travel between the user_options table, the login and the running
// softphone. A login reads the agent's rows, creates a row for each of the nine keys that has
// none, and applies the values to the main form, the sound output, the engine's microphone gain
// and the task panel. The tests seed or break the table first, then log in and compare both the
// stored rows and the applied values. The order of the keys below is the order of creation, so
// tests can match rows to them by index.
const QStringList kKeys = {"base.ring.sound",
                           "base.talk.sound",
                           "base.macor.sound",
                           "base.callout.bomb.screen",
                           "base.callin.bomb.screen",
                           "base.auto.answer",
                           "base.ring.timeout",
                           "base.ring.spc.unicom.timeout",
                           "base.ring.spc.telecom.timeout"};

// One user_options row as text. The value stays a string, so a test sees exactly what is stored,
// including values that are not numbers.
struct Row {
    qint64 id;
    QString loginId, key, value;
};

class Options : public quortest::AppFixture {
protected:
    // Reads the table directly, not through the form's own option list, so stored and applied
    // values are checked separately. Sorting by id gives creation order, because ids rise as
    // defaults are created; index-based checks rely on that.
    std::vector<Row> rows(const QString &loginId) {
        std::vector<Row> out;
        const auto q =
            ctrlForm->GetDB()->Query("select id, loginId, key, value from user_options where loginId = ? "
                                     "order by id",
                                     DBBindings{loginId});
        while (q->Next())
            out.push_back(
                {q->FieldAsInt64(0), q->FieldAsString(1), q->FieldAsString(2), q->FieldAsString(3)});
        return out;
    }
    // Local wall-clock time counted as if it were UTC. At 08:00 in a UTC+8 zone the result is
    // 28800 above the true epoch second. New option ids start from this same count, so a plain
    // epoch second would miss them by the zone offset.
    static qint64 clockNow() {
        const QDateTime now = QDateTime::currentDateTime();
        return QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch();
    }
};

TEST_F(Options, FirstLoginCreatesTheNineDefaultsInOrderAndAppliesThem) {
    // Read on both sides of the login, because the second may change while it runs. With 1000
    // before and 1002 after, a first id from 1001 to 1003 is accepted.
    const qint64 before = clockNow();
    ASSERT_TRUE(login("1001"));
    const qint64 after = clockNow();
    const auto stored = rows("1001");
    ASSERT_EQ(stored.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(stored[i].key, kKeys[i]);
        // The ids are consecutive: only the first comes from the clock, and the rest count up from
        // it.
        EXPECT_EQ(stored[i].id, stored[0].id + i);
    }
    EXPECT_GE(stored[0].id, before + 1);
    EXPECT_LE(stored[0].id, after + 1);
    EXPECT_EQ(stored[0].value, "100");
    EXPECT_EQ(stored[3].value, "1");
    EXPECT_EQ(stored[5].value, "0");
    EXPECT_EQ(stored[6].value, "20");
    EXPECT_EQ(stored[8].value, "5");

    EXPECT_EQ(mainForm->BaseRingSound, 100);
    EXPECT_EQ(mainForm->BaseTalkSound, 100);
    EXPECT_EQ(mainForm->BaseMicorSound, 100);
    EXPECT_TRUE(mainForm->BaseCalloutBombScreen);
    EXPECT_TRUE(mainForm->BaseCallinBombScreen);
    EXPECT_FALSE(mainForm->FAutoAnswer);
    EXPECT_TRUE(mainForm->IsBombScreen());
    // The default level 100 spills its left-channel bits into the right channel.
    EXPECT_EQ(Sounds::Volume() & 0xFFFF, 59392u);
    // Level 100 times 2560 is 256000, or 0x3E800. The low word keeps 0xE800 (59392), and the
    // carried 3 lands in the high word, making 0xE803 (59395).
    EXPECT_EQ(Sounds::Volume() >> 16, 59395u);

    const QStringList listed = ctrlForm->QueryOptionSetList();
    ASSERT_EQ(listed.size(), 9);
    EXPECT_EQ(listed[0], "base.ring.sound=100");

    // A later login finds the rows and creates nothing.
    loginForm->show();
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(rows("1001").size(), 9u);
}

// Small ids mark the seeded rows, far below any id taken from the clock.
TEST_F(Options, StoredValuesComeFirstAndTheMissingOnesAreCreated) {
    ctrlForm->GetDB()->ExecSql("insert into user_options values(5, '1001', 'base.auto.answer', '1')");
    ctrlForm->GetDB()->ExecSql(
        "insert into user_options values(6, '1001', 'base.callin.bomb.screen', 'true')");
    ctrlForm->GetDB()->ExecSql("insert into user_options values(7, '1001', 'base.talk.sound', 'abc')");
    ctrlForm->GetDB()->ExecSql("insert into user_options values(8, '1001', 'base.unknown', '9')");
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(mainForm->FAutoAnswer);
    // "true" is not "1": the switch is off.
    EXPECT_FALSE(mainForm->BaseCallinBombScreen);
    // A value that is not a number gives way to the default.
    EXPECT_EQ(mainForm->BaseTalkSound, 100);
    const auto stored = rows("1001");
    // Three of the four seeded rows match known keys, so six of the nine are created. The unknown
    // key stays in the table and replaces nothing, giving ten rows.
    EXPECT_EQ(stored.size(), 4u + 6u);
    // Seeded ids end at 8, so a larger id means the login created the row. The unusable "abc" row
    // counts as present: base.talk.sound is not created a second time.
    QStringList created;
    for (const Row &r : stored)
        if (r.id > 8)
            created << r.key;
    EXPECT_EQ(created, QStringList({"base.ring.sound", "base.macor.sound", "base.callout.bomb.screen",
                                    "base.ring.timeout", "base.ring.spc.unicom.timeout",
                                    "base.ring.spc.telecom.timeout"}));
}

// An id belongs to one row whoever the user is, so a clash with another agent's rows could cost
// this agent an option.
TEST_F(Options, IdsTakenByAnotherUserAreSkippedSoNoOptionIsLost) {
    // Another agent signed in moments ago: its rows hold the ids the clock gives now.
    const qint64 now = clockNow();
    // The range starts slightly before the current second and runs 30 past it, so the login still
    // meets taken ids if the clock moves on in between.
    for (qint64 id = now - 2; id <= now + 30; ++id)
        ctrlForm->GetDB()->ExecSql("insert into user_options values(?, '2002', 'base.ring.sound', '1')",
                                   DBBindings{id});
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(boxes.empty());
    const auto stored = rows("1001");
    ASSERT_EQ(stored.size(), 9u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(stored[i].key, kKeys[i]);
    // The whole set lies beyond the occupied block; the order of the keys is kept as well.
    EXPECT_GT(stored[0].id, now + 30);
    EXPECT_EQ(mainForm->BaseRingSound, 100);
    EXPECT_EQ(mainForm->BaseMicorSound, 100);
    EXPECT_TRUE(mainForm->BaseCallinBombScreen);
}

TEST_F(Options, SavingAppliesAtOnceAndUpdatesTheRow) {
    ASSERT_TRUE(login("1001"));
    ctrlForm->SaveOptionSet("base.ring.sound", "10");
    EXPECT_EQ(mainForm->BaseRingSound, 10);
    // Level 10 times 2560 is 25600, which fits in 16 bits, so both channels are equal here.
    EXPECT_EQ(Sounds::Volume(), (25600u << 16) | 25600u);
    ctrlForm->SaveOptionSet("base.auto.answer", "1");
    EXPECT_TRUE(mainForm->FAutoAnswer);
    EXPECT_TRUE(ctrlForm->QueryOptionSetList().contains("base.auto.answer=1"));

    // A key without a row takes effect but is not stored.
    ctrlForm->GetDB()->ExecSql("delete from user_options where key = 'base.talk.sound'");
    ctrlForm->SaveOptionSet("base.talk.sound", "7");
    EXPECT_EQ(mainForm->BaseTalkSound, 7);
    // Nine rows less the deleted one: saving updates an existing row and does not insert a new
    // one.
    EXPECT_EQ(rows("1001").size(), 8u);
    EXPECT_EQ(boxTexts(), QStringList());
}

// No login takes place here, so there is no user to save for. The message appears, yet the value
// still takes effect in the running form.
TEST_F(Options, SavingWithoutADatabaseOrUserReportsTheFailure) {
    ctrlForm->SaveOptionSet("base.auto.answer", "1");
    EXPECT_EQ(boxTexts(), QStringList({"保存系统设置失败！"}));
    EXPECT_TRUE(mainForm->FAutoAnswer);
}

// What the softphone, the sound output, the engine's microphone and the task panel run with.
struct Applied {
    // Field order matters: kDefaults and the fault cases fill this struct by position.
    int ring, talk, micor;
    bool callout, callin, autoAnswer;
    int ringTimeout, unicom, telecom;
};

constexpr Applied kDefaults = {100, 100, 100, true, true, false, 20, 5, 5};

// One way of spoiling the store, with the values expected after login. Either hook may be null,
// which skips that step.
struct OptionsFault {
    const char *name;
    // Runs in the working folder before the windows (and the database) are made.
    std::function<void()> beforeWindows;
    // Runs once the database is open, before the login; what it gives is held during the login.
    std::function<std::unique_ptr<DBUtil>(DBUtil *)> beforeLogin;
    Applied expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const OptionsFault &fault, std::ostream *os) {
    *os << fault.name;
}

class OptionsFaultTest : public Options, public ::testing::WithParamInterface<OptionsFault> {};

// Stored options the local database cannot give: each option the store cannot give runs at its default,
// never at 0 (silent calls) or unset.
TEST_P(OptionsFaultTest, WhatCannotBeReadRunsAtItsDefault) {
    const OptionsFault &fault = GetParam();
    // The fixture has already made its windows, and with them a database. They go first, so the
    // case can prepare the folder before new windows open it.
    destroyWindows();
    QDir("db").removeRecursively();
    // The path may be a folder or, as in the "no database" case, a plain file, so both kinds are
    // removed.
    QFile::remove("db");
    if (fault.beforeWindows)
        fault.beforeWindows();
    createWindows();
    // Before any option is applied the softphone's volumes are already the defaults.
    EXPECT_EQ(mainForm->BaseTalkSound, 100);
    EXPECT_EQ(mainForm->BaseRingSound, 100);
    // Keeps whatever the hook returns alive across the login. Released earlier, the locked-file
    // case would lose its lock before the options are read.
    std::unique_ptr<DBUtil> held;
    if (fault.beforeLogin) {
        ASSERT_NE(ctrlForm->GetDB(), nullptr);
        held = fault.beforeLogin(ctrlForm->GetDB());
    }
    ASSERT_TRUE(login("1001"));
    held.reset();

    const Applied &want = fault.expected;
    EXPECT_EQ(mainForm->BaseRingSound, want.ring);
    // The output level is derived from the expected ring level, so a form field that is right
    // while the sound output was left unset still fails.
    EXPECT_EQ(Sounds::Volume(), TMainForm::VolumeWord(want.ring));
    EXPECT_EQ(mainForm->BaseTalkSound, want.talk);
    EXPECT_EQ(mainForm->BaseMicorSound, want.micor);
    // The fake engine records arguments as text, so the expected gain is formatted to three
    // decimals before comparing.
    EXPECT_EQ(fake()->lastCall("SetCaptureGain"),
              QStringList{QString::number(Sounds::Gain(TMainForm::VolumeWord(want.micor)), 'f', 3)});
    EXPECT_EQ(mainForm->BaseCalloutBombScreen, want.callout);
    EXPECT_EQ(mainForm->BaseCallinBombScreen, want.callin);
    EXPECT_EQ(mainForm->FAutoAnswer, want.autoAnswer);
    EXPECT_EQ(autoCallPanel->FRingTimeout, want.ringTimeout);
    EXPECT_EQ(autoCallPanel->FUnicomSpcTime, want.unicom);
    EXPECT_EQ(autoCallPanel->FTelecomSpcTime, want.telecom);
}

// Numbers the rows from 1, which needs a table without those ids. The null result lets a
// beforeLogin hook return this call directly when nothing has to be held.
std::unique_ptr<DBUtil> storeForAgent(DBUtil *db, const QList<QPair<QString, QString>> &rows) {
    int id = 1;
    for (const auto &[key, value] : rows)
        db->ExecSql("insert into user_options values(?, '1001', ?, ?)", DBBindings{id++, key, value});
    return nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OptionsFaultTest,
    ::testing::Values(
        OptionsFault{"no database",
                     [] {
                         // A file where the database folder belongs.
                         QFile file("db");
                         file.open(QIODevice::WriteOnly);
                     },
                     nullptr, kDefaults},
        OptionsFault{"damaged file",
                     [] {
                         // The 15-character signature plus its zero byte form the 16-byte header
                         // of an SQLite file; the 8192 filler bytes after it are not a valid
                         // database. The file therefore exists and starts correctly but cannot be
                         // read.
                         QDir().mkpath("db");
                         QFile file("db/data.db");
                         file.open(QIODevice::WriteOnly);
                         file.write(QByteArray("SQLite format 3") + QByteArray(1, '\0') +
                                    QByteArray(8192, char(0x5A)));
                     },
                     nullptr, kDefaults},
        OptionsFault{"locked file", nullptr,
                     [](DBUtil *db) {
                         // Stored before the lock is taken, since the lock would block the insert
                         // too. The values 3 and 9 differ from the defaults 100 and 5, so a
                         // successful read would show up as a failure.
                         storeForAgent(db, {{"base.ring.sound", "3"}, {"base.ring.spc.unicom.timeout", "9"}});
                         // Another program holds the file while the agent signs in.
                         auto other = std::make_unique<DBUtil>("./db/data.db");
                         // The transaction is left open on purpose; it lasts as long as this
                         // second connection, which the test holds until the login is over.
                         other->ExecSql("begin exclusive");
                         return other;
                     },
                     kDefaults},
        OptionsFault{"failed query", nullptr,
                     [](DBUtil *db) {
                         // The database itself stays open and usable; only reading the options
                         // fails.
                         db->ExecSql("drop table user_options");
                         return std::unique_ptr<DBUtil>();
                     },
                     kDefaults},
        OptionsFault{"values the options cannot take", nullptr,
                     [](DBUtil *db) {
                         // Each option falls back on its own: "abc", the empty text and "x" become
                         // 100, 100 and 5, while the valid values beside them, such as 7 and 30,
                         // are kept.
                         return storeForAgent(db, {{"base.ring.sound", "abc"},
                                                   {"base.talk.sound", "7"},
                                                   {"base.macor.sound", ""},
                                                   {"base.callout.bomb.screen", "0"},
                                                   {"base.callin.bomb.screen", "0"},
                                                   {"base.auto.answer", "1"},
                                                   {"base.ring.timeout", "30"},
                                                   {"base.ring.spc.unicom.timeout", "9"},
                                                   {"base.ring.spc.telecom.timeout", "x"}});
                     },
                     Applied{100, 7, 100, false, false, true, 30, 9, 5}}),
    [](const ::testing::TestParamInfo<OptionsFault> &info) {
        // GoogleTest does not accept spaces in parameter names, so "locked file" becomes
        // "locked_file". Names must also stay unique within the suite.
        std::string name = info.param.name;
        for (char &c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

TEST(VolumeWord, BothChannelsFromOneLevel) {
    EXPECT_EQ(TMainForm::VolumeWord(0), 0u);
    EXPECT_EQ(TMainForm::VolumeWord(10), (25600u << 16) | 25600u);
    // 25 times 2560 is 64000, the highest whole level that fits in 16 bits; from 26 on the left
    // channel spills into the right.
    EXPECT_EQ(TMainForm::VolumeWord(25), (64000u << 16) | 64000u);
    EXPECT_EQ(TMainForm::VolumeWord(100), 0xE803E800u);
}

} // namespace
