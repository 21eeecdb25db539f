// The agent's options: created at the first login, applied to the softphone, saved from the settings dialog.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UDBUtil.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"
#include "tests/support/AppFixture.h"

#include <QDateTime>

namespace {

// Runs the agent's nine options through a real login and a real table. A login reads the rows in
// user_options, adds a row for each key of kKeys it does not find, and copies the values into
// fields of mainForm; SaveOptionSet later changes a field and its row together. The tests
// therefore compare the table, read through rows(), with the form's fields, the Sounds volume and
// the "key=value" list. The order of kKeys matters, because stored[i] is compared with kKeys[i].
const QStringList kKeys = {"base.ring.sound",
                           "base.talk.sound",
                           "base.macor.sound",
                           "base.callout.bomb.screen",
                           "base.callin.bomb.screen",
                           "base.auto.answer",
                           "base.ring.timeout",
                           "base.ring.spc.unicom.timeout",
                           "base.ring.spc.telecom.timeout"};

struct Row {
    qint64 id;
    QString loginId, key, value;
};

class Options : public quortest::AppFixture {
protected:
    // Sorting by id gives the order of creation, since new rows get rising ids; the index checks
    // in the tests depend on it.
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
    // Takes the local date and time but labels them UTC, so the result counts local wall-clock
    // seconds. At 08:00 in a UTC+8 zone it is 28800 more than the true epoch time. Option ids are
    // on this scale, so a plain epoch value would miss the bounds below.
    static qint64 clockNow() {
        const QDateTime now = QDateTime::currentDateTime();
        return QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch();
    }
};

TEST_F(Options, FirstLoginCreatesTheNineDefaultsInOrderAndAppliesThem) {
    const qint64 before = clockNow();
    ASSERT_TRUE(login("1001"));
    const qint64 after = clockNow();
    const auto stored = rows("1001");
    ASSERT_EQ(stored.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(stored[i].key, kKeys[i]);
        EXPECT_EQ(stored[i].id, stored[0].id + i);
    }
    // The first id is the clock plus one, read at some moment during the login, so the two clock
    // readings around the login bound it.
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
    // 100 * 2560 = 256000 = 0x3E800, which needs 18 bits. The low word keeps 0xE800 (59392), and
    // the extra 3 is or-ed into the high word: 0xE803 = 59395.
    EXPECT_EQ(Sounds::Volume() >> 16, 59395u);

    const QStringList listed = ctrlForm->QueryOptionSetList();
    ASSERT_EQ(listed.size(), 9);
    EXPECT_EQ(listed[0], "base.ring.sound=100");

    // A later login finds the rows and creates nothing.
    loginForm->show();
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(rows("1001").size(), 9u);
}

TEST_F(Options, StoredValuesComeFirstAndTheMissingOnesAreCreated) {
    // The seeded ids 5 to 8 lie far below any clock-based id, so "id > 8" later picks out exactly
    // the rows the login created.
    ctrlForm->GetDB()->ExecSql("insert into user_options values(5, '1001', 'base.auto.answer', '1')");
    ctrlForm->GetDB()->ExecSql(
        "insert into user_options values(6, '1001', 'base.callin.bomb.screen', 'true')");
    ctrlForm->GetDB()->ExecSql("insert into user_options values(7, '1001', 'base.talk.sound', 'abc')");
    ctrlForm->GetDB()->ExecSql("insert into user_options values(8, '1001', 'base.unknown', '9')");
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(mainForm->FAutoAnswer);
    // "true" is not "1": the switch is off.
    EXPECT_FALSE(mainForm->BaseCallinBombScreen);
    // A value that is not a number changes nothing.
    EXPECT_EQ(mainForm->BaseTalkSound, 0);
    const auto stored = rows("1001");
    // Three of the four seeded rows have known keys, so 9 - 3 = 6 are created. The row with the
    // unknown key is left in place and does not count as one of the nine.
    EXPECT_EQ(stored.size(), 4u + 6u);
    QStringList created;
    for (const Row &r : stored)
        if (r.id > 8)
            created << r.key;
    EXPECT_EQ(created, QStringList({"base.ring.sound", "base.macor.sound", "base.callout.bomb.screen",
                                    "base.ring.timeout", "base.ring.spc.unicom.timeout",
                                    "base.ring.spc.telecom.timeout"}));
}

TEST_F(Options, IdsTakenByAnotherUserAreSkippedSoNoOptionIsLost) {
    // Another agent signed in moments ago: its rows hold the ids the clock gives now.
    const qint64 now = clockNow();
    // The block starts below the clock and reaches 30 seconds past it, so the first id tried is
    // still taken if the login is slow.
    for (qint64 id = now - 2; id <= now + 30; ++id)
        ctrlForm->GetDB()->ExecSql("insert into user_options values(?, '2002', 'base.ring.sound', '1')",
                                   DBBindings{id});
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(boxes.empty());
    const auto stored = rows("1001");
    ASSERT_EQ(stored.size(), 9u);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(stored[i].key, kKeys[i]);
    EXPECT_GT(stored[0].id, now + 30);
    EXPECT_EQ(mainForm->BaseRingSound, 100);
    EXPECT_EQ(mainForm->BaseMicorSound, 100);
    EXPECT_TRUE(mainForm->BaseCallinBombScreen);
}

TEST_F(Options, SavingAppliesAtOnceAndUpdatesTheRow) {
    ASSERT_TRUE(login("1001"));
    ctrlForm->SaveOptionSet("base.ring.sound", "10");
    EXPECT_EQ(mainForm->BaseRingSound, 10);
    EXPECT_EQ(Sounds::Volume(), (25600u << 16) | 25600u);
    ctrlForm->SaveOptionSet("base.auto.answer", "1");
    EXPECT_TRUE(mainForm->FAutoAnswer);
    EXPECT_TRUE(ctrlForm->QueryOptionSetList().contains("base.auto.answer=1"));

    // A key without a row takes effect but is not stored.
    ctrlForm->GetDB()->ExecSql("delete from user_options where key = 'base.talk.sound'");
    ctrlForm->SaveOptionSet("base.talk.sound", "7");
    EXPECT_EQ(mainForm->BaseTalkSound, 7);
    // Nine rows less the deleted one: saving only updates an existing row and never inserts, and
    // an update that matches no row raises no message box.
    EXPECT_EQ(rows("1001").size(), 8u);
    EXPECT_EQ(boxTexts(), QStringList());
}

TEST_F(Options, SavingWithoutADatabaseOrUserReportsTheFailure) {
    ctrlForm->SaveOptionSet("base.auto.answer", "1");
    EXPECT_EQ(boxTexts(), QStringList({"保存系统设置失败！"}));
    // The field changes even though storing failed, so the form can differ from the table after
    // this message.
    EXPECT_TRUE(mainForm->FAutoAnswer);
}

TEST(VolumeWord, BothChannelsFromOneLevel) {
    EXPECT_EQ(TMainForm::VolumeWord(0), 0u);
    EXPECT_EQ(TMainForm::VolumeWord(10), (25600u << 16) | 25600u);
    // 25 * 2560 = 64000 still fits in 16 bits. 26 would give 66560, so 25 is the highest level at
    // which both channels are equal.
    EXPECT_EQ(TMainForm::VolumeWord(25), (64000u << 16) | 64000u);
    EXPECT_EQ(TMainForm::VolumeWord(100), 0xE803E800u);
}

} // namespace
