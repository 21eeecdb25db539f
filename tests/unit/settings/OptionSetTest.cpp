// The settings dialog inside the whole client: showing the stored options, saving them (applied at once),
// the clamps of the seconds fields, the invalid-integer stop, and a client without a database.
#include "core/FCtrl.h"
#include "core/UDBUtil.h"
#include "settings/FOptionSet.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"
#include "tests/support/AppFixture.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTest>
#include <array>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

const QString kSaved = QStringLiteral("设置保存成功！");
// Expected as the text of a message box for a key that cannot be stored, while kSaved is expected
// in the dialog's own label. One save can produce both.
const QString kSaveFailed = QStringLiteral("保存系统设置失败！");

// Some tests replace TOptionSetForm::SoundDeviceNames, which is static and so outlives the dialog
// and the test. The fixture keeps the function it found and puts it back afterwards.
class OptionSetTest : public AppFixture {
protected:
    // GoogleTest runs this even after a failed ASSERT in the test body, so a replaced device list
    // cannot leak into the next test of the process.
    void TearDown() override {
        TOptionSetForm::SoundDeviceNames = saved;
        AppFixture::TearDown();
    }

    // Reads the options back through ctrlForm rather than from the dialog's fields, so a test sees
    // what was stored and not what was typed. Each line is split at its first '=' and the rest
    // stays whole: "a=b=c" gives key "a" and value "b=c". If a key came twice, the later line
    // would win.
    QMap<QString, QString> stored() const {
        QMap<QString, QString> options;
        for (const QString &line : ctrlForm->QueryOptionSetList())
            options.insert(line.section('=', 0, 0), line.section('=', 1));
        return options;
    }

    // click() does nothing on a disabled button, so a second save in the same test also depends on
    // the button being enabled again after the first.
    void save() { optionSetForm->BaseSetSaveBtn->click(); }

    // Initialised while the fixture is constructed, before the test body can assign a replacement.
    std::function<QStringList()> saved = TOptionSetForm::SoundDeviceNames;
};

TEST_F(OptionSetTest, FirstShowAfterLoginShowsTheStoredDefaults) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    EXPECT_EQ(optionSetForm->windowTitle(), QStringLiteral("系统设置"));
    EXPECT_EQ(optionSetForm->HeadPhoneRingSound->value(), 25);
    EXPECT_EQ(optionSetForm->HeadPhoneTalkSound->value(), 25);
    EXPECT_EQ(optionSetForm->MicroPhoneSound->value(), 25);
    EXPECT_TRUE(optionSetForm->CallOutCheckBox->isChecked());
    EXPECT_TRUE(optionSetForm->CallInCheckBox->isChecked());
    EXPECT_FALSE(optionSetForm->AutoAnswerCheckbox->isChecked());
    EXPECT_EQ(optionSetForm->AutoRingTimeoutText->text(), "20");
    EXPECT_EQ(optionSetForm->TelecomScpTimeText->text(), "5");
    EXPECT_EQ(optionSetForm->UnicomSpcTimeText->text(), "5");
    EXPECT_TRUE(optionSetForm->BaseSetMessageLabel->text().isEmpty());
}

TEST_F(OptionSetTest, SavingStoresEveryOptionAndAppliesItAtOnce) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    // Three controls are changed and the rest left alone, so the 25, "1" and "20" expected below
    // show that untouched options are written as well.
    optionSetForm->HeadPhoneTalkSound->setValue(7);
    optionSetForm->AutoAnswerCheckbox->setChecked(true);
    optionSetForm->CallOutCheckBox->setChecked(false);
    save();
    EXPECT_TRUE(boxTexts().isEmpty());
    EXPECT_EQ(optionSetForm->BaseSetMessageLabel->text(), kSaved);
    EXPECT_TRUE(optionSetForm->BaseSetSaveBtn->isEnabled());
    const QMap<QString, QString> options = stored();
    EXPECT_EQ(options.value("base.ring.sound"), "25");
    EXPECT_EQ(options.value("base.talk.sound"), "7");
    EXPECT_EQ(options.value("base.macor.sound"), "25");
    EXPECT_EQ(options.value("base.callout.bomb.screen"), "0");
    EXPECT_EQ(options.value("base.callin.bomb.screen"), "1");
    EXPECT_EQ(options.value("base.auto.answer"), "1");
    EXPECT_EQ(options.value("base.ring.timeout"), "20");
    // Level 25 on both channels.
    EXPECT_EQ(Sounds::Volume(), 64000u | (64000u << 16));
    EXPECT_TRUE(mainForm->FAutoAnswer);
    // The call-in box is still ticked here, so clearing the call-out box is enough to make this
    // false.
    EXPECT_FALSE(mainForm->IsBombScreen());
    EXPECT_EQ(mainForm->BaseTalkSound, 7);

    // The next showing clears the message and shows what was stored.
    optionSetForm->BaseSetCloseBtn->click();
    EXPECT_FALSE(optionSetForm->isVisible());
    optionSetForm->show();
    EXPECT_TRUE(optionSetForm->BaseSetMessageLabel->text().isEmpty());
    EXPECT_EQ(optionSetForm->HeadPhoneTalkSound->value(), 7);
}

// Ring timeout, telecom extra, unicom extra: typed, stored, and shown after the save.
struct ClampCase {
    // Kept as text because the spelling matters: stored and shown differ when an accepted number
    // was typed with leading zeros.
    std::array<const char *, 3> typed, stored, shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClampCase. A failing case then reads like 999/201/250 instead of a dump of the struct's bytes.
void PrintTo(const ClampCase &c, std::ostream *os) {
    *os << c.typed[0] << '/' << c.typed[1] << '/' << c.typed[2];
}

// A class of its own, so that the plain OptionSetTest cases need no parameter while the clamp
// cases still get stored() and save().
class OptionSetClampTest : public OptionSetTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(OptionSetClampTest, SecondsAreHeldToTheirRangeAndACorrectedFieldShowsTheSavedValue) {
    const ClampCase &c = GetParam();
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    // The fields, the keys below and the three arrays of ClampCase are matched by index, so a
    // change of order in one must be made in all of them.
    const std::array<QLineEdit *, 3> fields = {optionSetForm->AutoRingTimeoutText,
                                               optionSetForm->TelecomScpTimeText,
                                               optionSetForm->UnicomSpcTimeText};
    const std::array<const char *, 3> keys = {"base.ring.timeout", "base.ring.spc.telecom.timeout",
                                              "base.ring.spc.unicom.timeout"};
    for (size_t i = 0; i < 3; ++i)
        fields[i]->setText(c.typed[i]);
    save();
    EXPECT_TRUE(boxTexts().isEmpty());
    const QMap<QString, QString> options = stored();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(options.value(keys[i]), c.stored[i]) << keys[i];
        EXPECT_EQ(fields[i]->text(), c.shown[i]) << keys[i];
    }
}

// The ring timeout is held to 5..200 and the two extras to 0..200. "0004" reads as 4, which is
// below 5, so "5" is both stored and shown. "0007" reads as 7, which is in range, so "7" is stored
// while the field keeps "0007".
INSTANTIATE_TEST_SUITE_P(
    Clamps, OptionSetClampTest,
    ::testing::Values(ClampCase{{"3", "0", "0"}, {"5", "0", "0"}, {"5", "0", "0"}},
                      ClampCase{{"999", "201", "250"}, {"200", "200", "200"}, {"200", "200", "200"}},
                      ClampCase{{"5", "200", "7"}, {"5", "200", "7"}, {"5", "200", "7"}},
                      // Within range the field is left as typed.
                      ClampCase{{"0007", "00", "1"}, {"7", "0", "1"}, {"0007", "00", "1"}},
                      ClampCase{{"0004", "0", "0"}, {"5", "0", "0"}, {"5", "0", "0"}}));

TEST_F(OptionSetTest, AFieldWithoutAWholeNumberStopsTheSaveThere) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    optionSetForm->HeadPhoneRingSound->setValue(3);
    optionSetForm->AutoRingTimeoutText->setText("30");
    // All digits, but beyond the 32-bit maximum of 2147483647, so it counts as no integer at all
    // and is not clamped to 200.
    optionSetForm->TelecomScpTimeText->setText("99999999999");
    optionSetForm->UnicomSpcTimeText->setText("9");
    save();
    EXPECT_EQ(boxTexts(), QStringList{"'99999999999' is not a valid integer value"});
    EXPECT_TRUE(optionSetForm->BaseSetMessageLabel->text().isEmpty());
    EXPECT_TRUE(optionSetForm->BaseSetSaveBtn->isEnabled());
    // Options are stored one after another and nothing is rolled back: the ring level and ring
    // timeout before the bad field are kept, while the telecom and unicom values stay at 5,
    // although the unicom field held a valid 9.
    const QMap<QString, QString> options = stored();
    EXPECT_EQ(options.value("base.ring.sound"), "3");
    EXPECT_EQ(options.value("base.ring.timeout"), "30");
    EXPECT_EQ(options.value("base.ring.spc.telecom.timeout"), "5");
    EXPECT_EQ(options.value("base.ring.spc.unicom.timeout"), "5");

    boxes.clear();
    // The telecom field still holds its bad number, but the ring timeout is read first, so the
    // single box expected next is about the empty text.
    optionSetForm->AutoRingTimeoutText->clear();
    save();
    EXPECT_EQ(boxTexts(), QStringList{"'' is not a valid integer value"});
}

TEST_F(OptionSetTest, WithoutADatabaseEveryKeyFailsToStoreButIsApplied) {
    // A file where the database folder belongs: the database cannot be opened.
    beforeWindows = nullptr;
    // The windows go before the folder is removed and return once the blocking file is in place,
    // because the database has to be found unusable while the client starts.
    destroyWindows();
    QFile::remove("db/data.db");
    QDir("db").removeRecursively();
    // Opening for writing creates the file, which works because the folder of the same name has
    // just been removed.
    QFile blocker("db");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    createWindows();
    ASSERT_EQ(ctrlForm->GetDB(), nullptr);
    ASSERT_TRUE(login("1001"));
    // Drops any boxes raised by the start and the login, so the count below belongs to the save
    // alone.
    boxes.clear();

    optionSetForm->show();
    // Nothing stored: the defaults, which are what applies, show.
    EXPECT_EQ(optionSetForm->HeadPhoneRingSound->value(), 25);
    EXPECT_EQ(optionSetForm->AutoRingTimeoutText->text(), "20");
    EXPECT_TRUE(optionSetForm->CallInCheckBox->isChecked());
    optionSetForm->AutoAnswerCheckbox->setChecked(true);
    optionSetForm->HeadPhoneTalkSound->setValue(12);
    save();
    // One box for each of the nine keys: three sound levels, two bomb screen flags, auto answer
    // and three seconds values. Unlike an invalid number, a failed store does not stop the save.
    EXPECT_EQ(boxTexts(), QStringList(9, kSaveFailed));
    EXPECT_EQ(optionSetForm->BaseSetMessageLabel->text(), kSaved);
    // The talk level was moved to 12, yet the volume expected is that of the untouched ring and
    // microphone level, 25.
    EXPECT_EQ(Sounds::Volume(), TMainForm::VolumeWord(25));
    EXPECT_TRUE(mainForm->FAutoAnswer);
    EXPECT_EQ(mainForm->BaseTalkSound, 12);
}

TEST_F(OptionSetTest, AStoredValueTheOptionCannotTakeShowsTheDefaultThatApplies) {
    ASSERT_TRUE(login("1001"));
    DBUtil *db = ctrlForm->GetDB();
    // An update changes rows that already exist and adds none. The 7 expected at the end confirms
    // that the login left rows to change.
    db->ExecSql("update user_options set value = 'abc' where key = 'base.ring.sound'");
    db->ExecSql("update user_options set value = '' where key = 'base.ring.timeout'");
    db->ExecSql("update user_options set value = '7' where key = 'base.talk.sound'");
    // Moves the slider off 25 first, so that finding 25 after show() proves the default was loaded
    // and not merely left over.
    optionSetForm->HeadPhoneRingSound->setValue(3);
    optionSetForm->show();
    EXPECT_EQ(optionSetForm->HeadPhoneRingSound->value(), 25);
    // Empty text falls back to the default 20; it is not read as 0 and raised to the minimum of 5.
    EXPECT_EQ(optionSetForm->AutoRingTimeoutText->text(), "20");
    EXPECT_EQ(optionSetForm->HeadPhoneTalkSound->value(), 7);
}

TEST_F(OptionSetTest, TheCheckBoxLabelsToggleTheirBoxes) {
    optionSetForm->show();
    const bool before = optionSetForm->AutoAnswerCheckbox->isChecked();
    QTest::mouseClick(optionSetForm->AutoAnswerCheckboxLabel, Qt::LeftButton);
    EXPECT_NE(optionSetForm->AutoAnswerCheckbox->isChecked(), before);
    QTest::mouseClick(optionSetForm->AutoAnswerCheckboxLabel, Qt::LeftButton);
    EXPECT_EQ(optionSetForm->AutoAnswerCheckbox->isChecked(), before);
    // This box and the call-in box start ticked, so one click on the label must leave each clear.
    QTest::mouseClick(optionSetForm->CallOutCheckBoxLabel, Qt::LeftButton);
    EXPECT_FALSE(optionSetForm->CallOutCheckBox->isChecked());
    QTest::mouseClick(optionSetForm->CallInCheckBoxLabel, Qt::LeftButton);
    EXPECT_FALSE(optionSetForm->CallInCheckBox->isChecked());
    // The seconds row's labels do nothing.
    QTest::mouseClick(optionSetForm->CallRingFixLabel, Qt::LeftButton);
    EXPECT_EQ(optionSetForm->TelecomScpTimeText->text(), "5");
}

TEST_F(OptionSetTest, DeviceNamesAreShownOnceAndCutTo32Characters) {
    TOptionSetForm::SoundDeviceNames = [] {
        return QStringList{"Speakers (High Definition Audio Device with a long name)", "Headset Microphone"};
    };
    optionSetForm->show();
    // The second showing fills the combos again, and the counts of 1 below fail if it appends
    // instead of replacing.
    optionSetForm->hide();
    optionSetForm->show();
    ASSERT_EQ(optionSetForm->HeadPhoneCombo->count(), 1);
    // The first 32 characters are "Speakers (High Definition Audio " with the trailing space, so
    // trimming the name would break this comparison.
    EXPECT_EQ(optionSetForm->HeadPhoneCombo->currentText(),
              QString("Speakers (High Definition Audio Device with a long name)").left(32));
    ASSERT_EQ(optionSetForm->MicroPhoneCombo->count(), 1);
    EXPECT_EQ(optionSetForm->MicroPhoneCombo->currentText(), "Headset Microphone");
}

TEST_F(OptionSetTest, TheSoundSystemsHeadsetAndMicrophoneAreNamed) {
    // Qt asks the sound server for its devices once a process, at the first look (a login, an earlier
    // test's dialog), and a server found missing then stays missing. The program meets the agent's sound
    // server already running: so does the process that opens the dialog here, started after the server.
    const char *const kServerFirst = "QUOR_TEST_SOUND_SERVER_FIRST";
    // The test runs in two roles. The parent lacks the variable, starts the server and runs this
    // same test in a child with the variable set. The child checks the dialog and returns here,
    // otherwise it would start a child of its own.
    if (qEnvironmentVariableIsSet(kServerFirst)) {
        optionSetForm->show();
        EXPECT_EQ(optionSetForm->HeadPhoneCombo->currentText(), "Headset");
        EXPECT_EQ(optionSetForm->MicroPhoneCombo->currentText(), "HeadsetMic");
        return;
    }
    // Declared before pulse, so it is destroyed after it and the folder outlives the server object
    // that uses it.
    TempWorkDir folder;
    PulseAudio pulse(folder.path() + "/pa");
    ASSERT_TRUE(pulse.start()) << pulse.diagnostics().toStdString();
    QProcessEnvironment environment = pulse.environment();
    environment.insert(kServerFirst, "1");
    quortest::RunCurrentTestInChild(environment);
}

TEST_F(OptionSetTest, WithoutSoundDevicesTheCombosKeepTheirPrompt) {
    TOptionSetForm::SoundDeviceNames = [] { return QStringList{QString(), QString()}; };
    optionSetForm->show();
    // An empty device name adds no entry; with nothing selected, the combo displays its
    // placeholder.
    EXPECT_EQ(optionSetForm->HeadPhoneCombo->count(), 0);
    EXPECT_EQ(optionSetForm->HeadPhoneCombo->placeholderText(), QStringLiteral("选择耳机驱动"));
    EXPECT_EQ(optionSetForm->MicroPhoneCombo->placeholderText(), QStringLiteral("选择麦克风驱动"));
}

TEST_F(OptionSetTest, OpeningTheShownDialogAgainDoesNotReloadIt) {
    ASSERT_TRUE(login("1001"));
    optionSetForm->show();
    optionSetForm->HeadPhoneRingSound->setValue(4);
    // The dialog is already visible, so the unsaved 4 must survive. After a close, the same call
    // loads the stored 25 again.
    ctrlForm->PopupOptionSetBtnClick();
    EXPECT_EQ(optionSetForm->HeadPhoneRingSound->value(), 4);
    optionSetForm->BaseSetCloseBtn->click();
    ctrlForm->PopupOptionSetBtnClick();
    EXPECT_EQ(optionSetForm->HeadPhoneRingSound->value(), 25);
}

} // namespace

namespace {

TEST_F(OptionSetTest, AReadThatBreaksOffHalfWayGivesNoOptionsRatherThanSome) {
    ASSERT_TRUE(login("1001"));
    DBUtil *db = ctrlForm->GetDB();
    ASSERT_NE(db, nullptr);
    // Enough of the agent's rows to fill many pages of the file after the stored defaults.
    for (int i = 0; i < 300; ++i)
        db->ExecSql(
            QStringLiteral("insert into user_options(id, loginId, [key], [value]) values(?, ?, ?, ?)"),
            DBBindings{QString::number(100000 + i), QStringLiteral("1001"), QStringLiteral("pad.%1").arg(i),
                       QString(300, QChar('x'))});
    // Confirms that the full read works before the damage, so the empty result at the end can be
    // put down to the bad pages.
    ASSERT_GT(ctrlForm->QueryOptionSetList().size(), 300);

    // The last pages of the file go bad, and the file's change counter moves so the open connection
    // reads them again.
    QFile file(QStringLiteral("db/data.db"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 pageSize = 4096;
    // With more than eight pages, overwriting the last three leaves the header and the early pages
    // readable, so the read can begin and then fail.
    ASSERT_GT(file.size(), 8 * pageSize);
    file.seek(file.size() - 3 * pageSize);
    file.write(QByteArray(3 * pageSize, char(0xFF)));
    // In an SQLite file, bytes 24 to 27 hold the change counter, most significant byte first, so
    // counter[3] is the lowest. Should it wrap from 255 to 0 without a carry, the counter still
    // differs, which is enough.
    file.seek(24);
    QByteArray counter = file.read(4);
    counter[3] = char(counter[3] + 1);
    // Reading moved the position on to 28, so it has to be set back before writing.
    file.seek(24);
    file.write(counter);
    // Closing flushes QFile's buffer; the damage must have reached the file before the next query.
    file.close();

    EXPECT_TRUE(ctrlForm->QueryOptionSetList().isEmpty());
}

} // namespace
