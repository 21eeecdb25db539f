// The agent's sound devices against a private sound server with two outputs (Headset, Speakers) and two
// inputs: the ring heard on the ring device (and on the headset too when chosen), the call audio's devices
// handed to the engine, the fallback with its balloon when a chosen device goes, the choice kept across a
// re-login, and the dialog's test tone and microphone level.
#include "settings/FOptionSet.h"
#include "tests/support/PulseAudio.h"
#include "tests/unit/calls/CallsFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// The ring file is 880 Hz + 1320 Hz; the dialog's test tone 1 kHz.
constexpr double kRingHz = 880;
constexpr double kTestToneHz = 1000;
const char *const kServerEnv = "QUOR_TEST_DESK_PULSE";

// Qt asks the sound server for its devices once a process: each test runs again in a child process
// started with the server already up (as the program meets the agent's sound system).
class Devices : public CallsFixture {
protected:
    Devices() {
        // The program's real sounds, so the ring is heard.
        beforeWindows = [] {
            QDir().mkpath("wav");
            for (const QFileInfo &wav : QDir(BuildDir() + "/wav").entryInfoList({"*.wav"}))
                QFile::copy(wav.absoluteFilePath(), "wav/" + wav.fileName());
        };
    }

    bool inChild() const { return qEnvironmentVariableIsSet(kServerEnv); }

    // In the parent: starts the server and runs this test in a child against it.
    void runInChild() {
        TempWorkDir folder;
        PulseAudio pulse(folder.path() + "/pa");
        ASSERT_TRUE(pulse.start()) << pulse.diagnostics().toStdString();
        // A second microphone: the monitor of a sink of its own.
        ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=DeskFeed",
                                 "sink_properties=device.description=DeskFeed"}));
        ASSERT_TRUE(pulse.pactl({"load-module", "module-remap-source", "master=DeskFeed.monitor",
                                 "source_name=DeskMic", "source_properties=device.description=DeskMic"}));
        QProcessEnvironment environment = pulse.environment();
        environment.insert(kServerEnv, folder.path() + "/pa");
        quortest::RunCurrentTestInChild(environment, 180000);
    }

    // The server the parent started, for recording and unplugging in the child.
    std::unique_ptr<PulseAudio> attach() const {
        return std::make_unique<PulseAudio>(qEnvironmentVariable(kServerEnv));
    }

    void choose(QComboBox *combo, const QString &name) {
        const int index = combo->findData(name);
        ASSERT_GE(index, 0) << name.toStdString();
        combo->setCurrentIndex(index);
    }

    // Saves the device page with these choices.
    void saveDevices(const QString &headset, const QString &microphone, const QString &ring,
                     bool ringOnHeadset) {
        optionSetForm->show();
        optionSetForm->SpeedButton2->click();
        choose(optionSetForm->HeadsetDeviceCombo, headset);
        choose(optionSetForm->MicrophoneDeviceCombo, microphone);
        choose(optionSetForm->RingDeviceCombo, ring);
        optionSetForm->RingOnHeadsetCheckBox->setChecked(ringOnHeadset);
        optionSetForm->DeviceSetSaveBtn->click();
        optionSetForm->hide();
    }

    // Whether a sound playing for ms is heard at each monitor.
    static std::pair<bool, bool> ringHeardAt(SinkRecorder &speakers, SinkRecorder &headset, int ms) {
        const qint64 from = AudioClockMs();
        waitFor([&] { return speakers.tone(kRingHz, from).heard() && headset.tone(kRingHz, from).heard(); },
                ms);
        return {speakers.tone(kRingHz, from).heard(), headset.tone(kRingHz, from).heard()};
    }
};

TEST_F(Devices, TheRingPlaysOnTheRingDeviceAndTheCallAudioOnTheHeadset) {
    if (!inChild())
        return runInChild();
    const auto pulse = attach();
    SignIn();
    saveDevices("Headset", "DeskMic", "Speakers", false);
    // The engine is told the call audio's devices at once.
    EXPECT_EQ(fake()->lastCall("SetSoundDevices"), (QStringList{"Headset", "DeskMic"}));
    SinkRecorder speakers(*pulse, "Speakers.monitor");
    SinkRecorder headset(*pulse, "Headset.monitor");
    ASSERT_TRUE(speakers.start() && headset.start());

    Incoming("c1", "13900139000");
    auto [onSpeakers, onHeadset] = ringHeardAt(speakers, headset, 4000);
    EXPECT_TRUE(onSpeakers) << speakers.diagnostics().toStdString();
    EXPECT_FALSE(onHeadset) << "the ring reached the headset";
    mainForm->RejectCall(0);
    finishWrapUp();

    // Ring on the headset too.
    saveDevices("Headset", "DeskMic", "Speakers", true);
    Incoming("c2", "13900139001");
    std::tie(onSpeakers, onHeadset) = ringHeardAt(speakers, headset, 4000);
    EXPECT_TRUE(onSpeakers);
    EXPECT_TRUE(onHeadset) << headset.diagnostics().toStdString();
    mainForm->RejectCall(0);
    finishWrapUp();

    // Kept for the agent across a re-login, and applied again at sign-in.
    mainForm->Relogin();
    fake()->clearCalls();
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(fake()->lastCall("SetSoundDevices"), (QStringList{"Headset", "DeskMic"}));
    optionSetForm->show();
    EXPECT_EQ(optionSetForm->RingDeviceCombo->currentData().toString(), "Speakers");
    EXPECT_TRUE(optionSetForm->RingOnHeadsetCheckBox->isChecked());
}

TEST_F(Devices, AMissingHeadsetFallsBackToTheDefaultWithABalloonAndIsUsedAgainWhenBack) {
    if (!inChild())
        return runInChild();
    const auto pulse = attach();
    SignIn();
    saveDevices("Headset", "HeadsetMic", "", false);
    balloons.clear();
    ASSERT_TRUE(pulse->unloadHeadset());
    ASSERT_TRUE(waitFor([&] { return !balloons.isEmpty(); }, 10000)) << "no balloon for the lost headset";
    // The stand-in is whatever Qt names the default output now (it can lag behind the server's choice).
    const QString standIn = fake()->lastCall("SetSoundDevices").value(0);
    EXPECT_FALSE(standIn.isEmpty());
    EXPECT_NE(standIn, "Headset");
    EXPECT_EQ(fake()->lastCall("SetSoundDevices").value(1), "HeadsetMic");
    EXPECT_EQ(balloons.first().second, "所选耳机“Headset”不可用，已改用" + standIn);
    ASSERT_TRUE(pulse->loadHeadset());
    ASSERT_TRUE(waitFor([&] { return fake()->lastCall("SetSoundDevices").value(0) == "Headset"; }, 10000));
    EXPECT_EQ(balloons.last().second, "耳机“Headset”已重新连接，将再次使用");
    EXPECT_EQ(balloons.size(), 2) << "each loss and return told once";
}

TEST_F(Devices, TheDialogPlaysATestToneOnTheChosenHeadsetAndShowsTheChosenMicrophonesLevel) {
    if (!inChild())
        return runInChild();
    const auto pulse = attach();
    SignIn();
    SinkRecorder speakers(*pulse, "Speakers.monitor");
    SinkRecorder headset(*pulse, "Headset.monitor");
    ASSERT_TRUE(speakers.start() && headset.start());
    optionSetForm->show();
    optionSetForm->SpeedButton2->click();
    choose(optionSetForm->HeadsetDeviceCombo, "Speakers");
    const qint64 from = AudioClockMs();
    optionSetForm->PlayTestToneBtn->click();
    EXPECT_TRUE(waitFor([&] { return speakers.tone(kTestToneHz, from).heard(); }, 5000));
    EXPECT_FALSE(headset.tone(kTestToneHz, from).heard());

    // The level follows the microphone chosen: the agent speaks into HeadsetMic only.
    ASSERT_TRUE(pulse->startMicTone(440, 0.5));
    choose(optionSetForm->MicrophoneDeviceCombo, "HeadsetMic");
    EXPECT_TRUE(waitFor([&] { return optionSetForm->MicLevel() > 20; }, 5000)) << optionSetForm->MicLevel();
    choose(optionSetForm->MicrophoneDeviceCombo, "DeskMic");
    spin(300);
    EXPECT_TRUE(waitFor([&] { return optionSetForm->MicLevel() < 5; }, 5000)) << optionSetForm->MicLevel();
    pulse->stopMicTone();
}

} // namespace
