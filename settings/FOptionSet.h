// The settings dialog: the agent's nine options, read from and saved to the options store.
#pragma once

#include "ui_FOptionSet.h"

#include <QStringList>
#include <QWidget>
#include <functional>

class QAudioSink;
class QAudioSource;
class QBuffer;
class QCheckBox;
class QComboBox;
class QIODevice;
class QLineEdit;
class QProgressBar;

class TOptionSetForm : public QWidget, public Ui::TOptionSetForm {
    Q_OBJECT

public:
    explicit TOptionSetForm(QWidget *parent = nullptr);
    ~TOptionSetForm() override;

    void CallOutCheckBoxLabelClick();
    void CallInCheckBoxLabelClick();
    void AutoAnswerCheckboxLabelClick();
    void GlobalKeysCheckBoxLabelClick();
    void BaseSetSaveBtnClick();
    void BaseSetCloseBtnClick();

    // Names of the first output and the first input sound device (empty text when there is none).
    // Replaceable so tests need no sound card.
    static std::function<QStringList()> SoundDeviceNames;

    // The device page (OptionSetDevices.cpp): the headset, microphone and ring device the agent chose,
    // with a test tone and the microphone's live level.
    void ShowBasePage();
    void ShowDevicePage();
    void DeviceSetSaveBtnClick();
    void PlayTestToneBtnClick();
    QPushButton *SpeedButton2 = nullptr;
    QFrame *DeviceSetPanel = nullptr;
    QComboBox *HeadsetDeviceCombo = nullptr;
    QComboBox *MicrophoneDeviceCombo = nullptr;
    QComboBox *RingDeviceCombo = nullptr;
    QCheckBox *RingOnHeadsetCheckBox = nullptr;
    QPushButton *PlayTestToneBtn = nullptr;
    QProgressBar *MicLevelBar = nullptr;
    QLabel *DeviceSetMessageLabel = nullptr;
    QPushButton *DeviceSetSaveBtn = nullptr;
    QPushButton *DeviceSetCloseBtn = nullptr;
    // Each volume slider's value, beside it.
    QLabel *HeadPhoneRingSoundValue = nullptr;
    QLabel *HeadPhoneTalkSoundValue = nullptr;
    QLabel *MicroPhoneSoundValue = nullptr;
    // The loudest the chosen microphone was in the last moment, 0..100.
    int MicLevel() const { return m_micLevel; }

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void FormCreate();
    void FormShow();
    void ShowOptionSet(const QString &key, const QString &value);
    // Reads a seconds field held to low..high, correcting the field; false (after the error box) when the
    // field holds no whole number.
    bool ReadSeconds(QLineEdit *edit, int low, int high, int *seconds);

    void SetUpDevicePage();
    // Fills the device lists from the sound system and the store.
    void LoadDevicePage();
    void StartMicLevel();
    void StopMicLevel();
    void ReadMicLevel();

    bool IsInitData = false;
    QAudioSink *m_toneSink = nullptr;
    QBuffer *m_tone = nullptr;
    QAudioSource *m_micSource = nullptr;
    QIODevice *m_micStream = nullptr;
    int m_micLevel = 0;
};

extern TOptionSetForm *OptionSetForm;
