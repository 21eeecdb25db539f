// The settings dialog's device page: the agent chooses the headset (call audio out), the microphone (call
// audio in) and the ring device from the sound system's current devices, checks them with a test tone and
// the microphone's live level, and saves them through the hub like every other option.
#include "core/FCtrl.h"
#include "settings/FOptionSet.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QHideEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QProgressBar>
#include <QPushButton>
#include <QtEndian>

#include <cmath>

namespace {

// Builds the second page of the option dialog and keeps its lists, the stored options and the open
// microphone in step. SetUpDevicePage creates the widgets and connections and has to run first.
// LoadDevicePage then fills the lists, from the stored key=value lines or from the current picks
// while the page is visible, and runs again when the audio devices change. An entry's data, a
// device description or an empty string for the system default, is what gets saved and what
// deviceOf turns back into a device. StartMicLevel and StopMicLevel share one capture source,
// whose blocks ReadMicLevel turns into bar values.
const QString kHeadsetKey = QStringLiteral("base.headset.device");
const QString kMicrophoneKey = QStringLiteral("base.microphone.device");
const QString kRingKey = QStringLiteral("base.ring.device");
const QString kRingOnHeadsetKey = QStringLiteral("base.ring.headset");

// The test tone: one second of 1 kHz, loud enough to hear, never at full scale.
constexpr int kToneRate = 8000;
// At 8000 samples a second one cycle takes exactly 8 samples, so the second holds 1000 whole
// cycles and stops at the end of one.
constexpr double kToneHz = 1000.0;
// A fraction of the 16-bit peak: 32767 * 0.3 gives samples of at most 9830.
constexpr double kToneAmplitude = 0.3;

// The navigation button of the page shown carries the highlight.
const QString kNavShown =
    QStringLiteral("QPushButton { border: none; border-image: url(:/settings/nav_base.svg); "
                   "color: #ffffff; font-family: \"微软雅黑\"; font-size: 13px; }");
const QString kNavOther =
    QStringLiteral("QPushButton { border: none; background: transparent; color: #ffffff; "
                   "font-family: \"微软雅黑\"; font-size: 13px; }");

QByteArray testTone() {
    // Two bytes a sample, 16000 in all. The buffer may start uninitialized because the loop writes
    // every sample.
    QByteArray pcm(kToneRate * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < kToneRate; ++i)
        samples[i] = qToLittleEndian(
            qint16(std::lround(32767.0 * kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * i / kToneRate))));
    return pcm;
}

// Shared by the tone and the microphone, so changing kToneRate also changes the capture rate.
// testTone writes and ReadMicLevel reads 16-bit mono samples, so a change of sample format or
// channel count has to be made in both of them too.
QAudioFormat monoFormat() {
    QAudioFormat format;
    format.setSampleRate(kToneRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// The device a list entry names; the system's default for "系统默认" or one not connected.
QAudioDevice deviceOf(const QComboBox *combo, const QList<QAudioDevice> &devices,
                      const QAudioDevice &fallback) {
    // The name is the entry's data, not its text, so an entry marked as not connected still yields
    // the plain device name; it matches nothing in the list and ends at the fallback. An empty
    // name is kept from matching a device without a description.
    const QString name = combo->currentData().toString();
    for (const QAudioDevice &device : devices)
        if (!name.isEmpty() && device.description() == name)
            return device;
    return fallback;
}

// "系统默认" first (the choice that follows the sound system), then every device, and a stored choice that
// is not connected now, marked so.
void fill(QComboBox *combo, const QList<QAudioDevice> &devices, const QString &chosen) {
    combo->clear();
    combo->addItem(QStringLiteral("系统默认"), QString());
    // An empty choice means the system default, which is already in the list, so it counts as
    // found and gets no entry marked as not connected.
    bool found = chosen.isEmpty();
    for (const QAudioDevice &device : devices) {
        combo->addItem(device.description(), device.description());
        found = found || device.description() == chosen;
    }
    if (!found)
        combo->addItem(QStringLiteral("%1（未连接）").arg(chosen), chosen);
    // With devices A and B and a stored choice C, the entries are default, A, B and the marked C,
    // and index 3 is selected. The marked entry carries plain C as its data, so saving the page
    // again keeps the choice for when the device returns.
    combo->setCurrentIndex(qMax(0, combo->findData(chosen)));
}

} // namespace

// Needs the navigation panel, SpeedButton1 and the base page's panel, message label and buttons to
// exist already: their geometry is copied here once, and later changes to it are not followed.
void TOptionSetForm::SetUpDevicePage() {
    SpeedButton2 = new QPushButton(QStringLiteral("设备设置"), NavPanel);
    SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
    SpeedButton2->setGeometry(0, 39, 93, 39);
    SpeedButton2->setFocusPolicy(Qt::NoFocus);
    SpeedButton2->setFlat(true);
    SpeedButton2->setCursor(Qt::PointingHandCursor);
    SpeedButton1->setCursor(Qt::PointingHandCursor);
    SpeedButton2->setStyleSheet(kNavOther);
    connect(SpeedButton1, &QPushButton::clicked, this, &TOptionSetForm::ShowBasePage);
    connect(SpeedButton2, &QPushButton::clicked, this, &TOptionSetForm::ShowDevicePage);

    DeviceSetPanel = new QFrame(this);
    DeviceSetPanel->setObjectName(QStringLiteral("DeviceSetPanel"));
    DeviceSetPanel->setGeometry(BaseSetPanel->geometry());
    DeviceSetPanel->setStyleSheet(
        QStringLiteral("#DeviceSetPanel { background: palette(highlighted-text); }"));
    const auto heading = [this](const QString &text, int y) {
        auto *label = new QLabel(text, DeviceSetPanel);
        label->setProperty("role", QStringLiteral("heading"));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setGeometry(11, y, 110, 21);
        return label;
    };
    const auto combo = [this](const QString &name, int y) {
        auto *box = new QComboBox(DeviceSetPanel);
        box->setObjectName(name);
        box->setGeometry(127, y, 330, 24);
        return box;
    };
    heading(QStringLiteral("耳机："), 30);
    HeadsetDeviceCombo = combo(QStringLiteral("HeadsetDeviceCombo"), 29);
    HeadsetDeviceCombo->setToolTip(QStringLiteral("通话声音从这里播放"));
    heading(QStringLiteral("麦克风："), 75);
    MicrophoneDeviceCombo = combo(QStringLiteral("MicrophoneDeviceCombo"), 74);
    MicrophoneDeviceCombo->setToolTip(QStringLiteral("通话时从这里采集坐席的声音"));
    heading(QStringLiteral("振铃设备："), 120);
    RingDeviceCombo = combo(QStringLiteral("RingDeviceCombo"), 119);
    RingDeviceCombo->setToolTip(QStringLiteral("来电振铃和提示音从这里播放"));
    RingOnHeadsetCheckBox = new QCheckBox(QStringLiteral("耳机同时振铃"), DeviceSetPanel);
    RingOnHeadsetCheckBox->setObjectName(QStringLiteral("RingOnHeadsetCheckBox"));
    RingOnHeadsetCheckBox->setGeometry(127, 158, 200, 22);
    RingOnHeadsetCheckBox->setStyleSheet(
        QStringLiteral("font-family: \"微软雅黑\"; font-size: 13px; color: #808080;"));

    heading(QStringLiteral("设备测试："), 206);
    PlayTestToneBtn = new QPushButton(QStringLiteral("播放测试音"), DeviceSetPanel);
    PlayTestToneBtn->setObjectName(QStringLiteral("PlayTestToneBtn"));
    PlayTestToneBtn->setGeometry(127, 202, 110, 28);
    PlayTestToneBtn->setCursor(Qt::PointingHandCursor);
    PlayTestToneBtn->setToolTip(QStringLiteral("在所选耳机上播放一秒测试音"));
    PlayTestToneBtn->setStyleSheet(
        QStringLiteral("QPushButton { font-family: \"微软雅黑\"; font-size: 13px; "
                       "color: #1e78d7; border: 1px solid #1e78d7; border-radius: 3px; "
                       "background: #ffffff; } QPushButton:hover { background: #e8f1fc; }"));
    heading(QStringLiteral("麦克风电平："), 248);
    MicLevelBar = new QProgressBar(DeviceSetPanel);
    MicLevelBar->setObjectName(QStringLiteral("MicLevelBar"));
    MicLevelBar->setGeometry(127, 253, 330, 12);
    // The range matches the percentage that ReadMicLevel computes.
    MicLevelBar->setRange(0, 100);
    MicLevelBar->setValue(0);
    MicLevelBar->setTextVisible(false);
    MicLevelBar->setAccessibleName(QStringLiteral("麦克风电平"));
    MicLevelBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; background: #d5dee8; border-radius: 3px; }"
                       "QProgressBar::chunk { background: #1a9a3c; border-radius: 3px; }"));
    auto *hint = new QLabel(QStringLiteral("对着麦克风说话，电平条应随声音跳动"), DeviceSetPanel);
    hint->setProperty("role", QStringLiteral("option"));
    hint->setGeometry(127, 270, 330, 19);

    DeviceSetMessageLabel = new QLabel(DeviceSetPanel);
    DeviceSetMessageLabel->setObjectName(QStringLiteral("DeviceSetMessageLabel"));
    DeviceSetMessageLabel->setGeometry(BaseSetMessageLabel->geometry());
    DeviceSetMessageLabel->setStyleSheet(
        QStringLiteral("font-family: \"微软雅黑\"; font-size: 15px; color: #1a9a3c;"));
    DeviceSetSaveBtn = new QPushButton(QStringLiteral("保存"), DeviceSetPanel);
    DeviceSetSaveBtn->setObjectName(QStringLiteral("DeviceSetSaveBtn"));
    DeviceSetSaveBtn->setGeometry(BaseSetSaveBtn->geometry());
    DeviceSetCloseBtn = new QPushButton(QStringLiteral("关闭"), DeviceSetPanel);
    DeviceSetCloseBtn->setObjectName(QStringLiteral("DeviceSetCloseBtn"));
    DeviceSetCloseBtn->setGeometry(BaseSetCloseBtn->geometry());
    for (QPushButton *button : {DeviceSetSaveBtn, DeviceSetCloseBtn}) {
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::PointingHandCursor);
    }
    // The base page's button faces.
    DeviceSetSaveBtn->setStyleSheet(QStringLiteral(
        "QPushButton { font-family: \"微软雅黑\"; font-size: 13px; border: none; color: #ffffff; "
        "border-image: url(:/settings/save_normal.svg); } QPushButton:hover { border-image: "
        "url(:/settings/save_hover.svg); }"
        "QPushButton:pressed { border-image: url(:/settings/save_pressed.svg); }"));
    DeviceSetCloseBtn->setStyleSheet(QStringLiteral(
        "QPushButton { font-family: \"微软雅黑\"; font-size: 13px; border: none; color: #4a5868; "
        "border-image: url(:/settings/close_normal.svg); } QPushButton:hover { border-image: "
        "url(:/settings/close_hover.svg); }"
        "QPushButton:pressed { border-image: url(:/settings/close_pressed.svg); }"));
    // Hidden explicitly, so that showing the dialog does not show this panel on top of the base
    // page; ShowDevicePage is what brings it up.
    DeviceSetPanel->hide();

    connect(DeviceSetSaveBtn, &QPushButton::clicked, this, &TOptionSetForm::DeviceSetSaveBtnClick);
    connect(DeviceSetCloseBtn, &QPushButton::clicked, this, &TOptionSetForm::BaseSetCloseBtnClick);
    connect(PlayTestToneBtn, &QPushButton::clicked, this, &TOptionSetForm::PlayTestToneBtnClick);
    // The level follows the microphone chosen in the list, before it is saved.
    connect(MicrophoneDeviceCombo, &QComboBox::currentIndexChanged, this, [this] {
        // A change of the list while the page is hidden must not open the microphone;
        // ShowDevicePage opens it later with whatever is selected then.
        if (DeviceSetPanel->isVisible())
            StartMicLevel();
    });
    // Devices plugged in or pulled out while the page is open show at once.
    auto *devices = new QMediaDevices(this);
    // Tests the dialog, not the panel: with the base page in front the lists are refreshed too,
    // but then from the stored options.
    const auto relist = [this] {
        if (isVisible())
            LoadDevicePage();
    };
    connect(devices, &QMediaDevices::audioOutputsChanged, this, relist);
    connect(devices, &QMediaDevices::audioInputsChanged, this, relist);
}

void TOptionSetForm::ShowBasePage() {
    SpeedButton1->setStyleSheet(kNavShown);
    SpeedButton2->setStyleSheet(kNavOther);
    // Has to be called here because hideEvent belongs to the dialog and does not run when only the
    // panel is hidden.
    StopMicLevel();
    DeviceSetPanel->hide();
    BaseSetPanel->show();
}

void TOptionSetForm::ShowDevicePage() {
    SpeedButton1->setStyleSheet(kNavOther);
    SpeedButton2->setStyleSheet(kNavShown);
    BaseSetPanel->hide();
    DeviceSetPanel->show();
    // Removes the save confirmation left from an earlier visit to the page.
    DeviceSetMessageLabel->clear();
    StartMicLevel();
}

void TOptionSetForm::LoadDevicePage() {
    // The lists show the stored choice; while the page is shown, what the agent picked and has not saved
    // yet stays picked.
    QString headset, microphone, ring;
    bool ringOnHeadset = false;
    // A panel counts as visible only while its dialog is shown too, so a load before the dialog
    // opens reads the stored options even if this page was the last one in front. Without CtrlForm
    // everything stays empty and the lists fall back to the system default.
    if (DeviceSetPanel->isVisible()) {
        headset = HeadsetDeviceCombo->currentData().toString();
        microphone = MicrophoneDeviceCombo->currentData().toString();
        ring = RingDeviceCombo->currentData().toString();
        ringOnHeadset = RingOnHeadsetCheckBox->isChecked();
    } else if (CtrlForm) {
        for (const QString &line : CtrlForm->QueryOptionSetList()) {
            // Only the first '=' separates key and value: "base.headset.device=USB=2" gives the
            // value "USB=2", so a device name may contain the sign.
            const QString key = line.section('=', 0, 0);
            const QString value = line.section('=', 1);
            if (key == kHeadsetKey)
                headset = value;
            else if (key == kMicrophoneKey)
                microphone = value;
            else if (key == kRingKey)
                ring = value;
            else if (key == kRingOnHeadsetKey)
                ringOnHeadset = value == QLatin1String("1");
        }
    }
    // Clearing and refilling the list changes its index several times, and each change would
    // reopen the microphone for a passing entry. The signals stay blocked until the function
    // returns; the single restart at the end replaces them.
    const QSignalBlocker quiet(MicrophoneDeviceCombo);
    fill(HeadsetDeviceCombo, QMediaDevices::audioOutputs(), headset);
    fill(MicrophoneDeviceCombo, QMediaDevices::audioInputs(), microphone);
    fill(RingDeviceCombo, QMediaDevices::audioOutputs(), ring);
    RingOnHeadsetCheckBox->setChecked(ringOnHeadset);
    if (DeviceSetPanel->isVisible())
        StartMicLevel();
}

void TOptionSetForm::DeviceSetSaveBtnClick() {
    if (!CtrlForm)
        return;
    DeviceSetSaveBtn->setEnabled(false);
    // Saves the entry's data, so the system default is stored as an empty value and a device that
    // is not connected under its plain name, without the marker.
    CtrlForm->SaveOptionSet(kHeadsetKey, HeadsetDeviceCombo->currentData().toString());
    CtrlForm->SaveOptionSet(kMicrophoneKey, MicrophoneDeviceCombo->currentData().toString());
    CtrlForm->SaveOptionSet(kRingKey, RingDeviceCombo->currentData().toString());
    // LoadDevicePage takes only "1" as checked, so the two have to agree on this text.
    CtrlForm->SaveOptionSet(kRingOnHeadsetKey, RingOnHeadsetCheckBox->isChecked() ? "1" : "0");
    DeviceSetMessageLabel->setText(QStringLiteral("设置保存成功！"));
    DeviceSetSaveBtn->setEnabled(true);
}

void TOptionSetForm::PlayTestToneBtnClick() {
    // A click during playback starts the tone again. The old sink is stopped before its buffer is
    // deleted, because it reads from that buffer while it plays.
    if (m_toneSink) {
        m_toneSink->stop();
        m_toneSink->deleteLater();
    }
    delete m_tone;
    // The sink pulls the samples from this buffer as it plays and does not own it, so it is a
    // member that outlives this function.
    m_tone = new QBuffer(this);
    m_tone->setData(testTone());
    m_tone->open(QIODevice::ReadOnly);
    const QAudioDevice device =
        deviceOf(HeadsetDeviceCombo, QMediaDevices::audioOutputs(), QMediaDevices::defaultAudioOutput());
    m_toneSink = new QAudioSink(device, monoFormat(), this);
    m_toneSink->start(m_tone);
}

void TOptionSetForm::StartMicLevel() {
    // Closes the previous source first, so a restart after a new pick or a device change never
    // leaves two open, and the bar starts from 0.
    StopMicLevel();
    const QAudioDevice device =
        deviceOf(MicrophoneDeviceCombo, QMediaDevices::audioInputs(), QMediaDevices::defaultAudioInput());
    // There is neither a matching microphone nor a default one: the bar stays at 0.
    if (device.isNull())
        return;
    m_micSource = new QAudioSource(device, monoFormat(), this);
    // The stream belongs to the source and goes with it, so it is never deleted separately. A null
    // stream means that capture could not start, and the source is then discarded.
    m_micStream = m_micSource->start();
    if (!m_micStream) {
        StopMicLevel();
        return;
    }
    connect(m_micStream, &QIODevice::readyRead, this, &TOptionSetForm::ReadMicLevel);
}

// May be called when nothing is open, and before the page is built, hence the check of the bar.
void TOptionSetForm::StopMicLevel() {
    if (m_micSource) {
        m_micSource->stop();
        m_micSource->deleteLater();
    }
    // The source itself is freed later by the event loop. Clearing the pointers now makes
    // ReadMicLevel return at once if a read signal still arrives.
    m_micSource = nullptr;
    m_micStream = nullptr;
    m_micLevel = 0;
    if (MicLevelBar)
        MicLevelBar->setValue(0);
}

void TOptionSetForm::ReadMicLevel() {
    if (!m_micStream)
        return;
    const QByteArray pcm = m_micStream->readAll();
    const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
    int peak = 0;
    // Samples are widened to int before the sign is dropped, since 32768, the magnitude of the
    // lowest sample, does not fit in 16 bits. An odd last byte is ignored.
    for (qsizetype i = 0; i < pcm.size() / 2; ++i)
        peak = qMax(peak, qAbs(int(qFromLittleEndian(samples[i]))));
    // Without a whole sample there is nothing to measure, and the bar keeps its value instead of
    // dropping.
    if (pcm.size() < 2)
        return;
    // The loudest sample as a percentage of full scale: a peak of 9830 gives 983000 / 32767 = 29.
    // The bar then shows the larger of this and three quarters of its old value, so after 80
    // silence gives 60, 45, 33 and so on, and integer division brings it down to 0.
    m_micLevel = qMin(100, peak * 100 / 32767);
    // The bar falls back slowly, so a word spoken shows long enough to be seen.
    MicLevelBar->setValue(qMax(m_micLevel, MicLevelBar->value() * 3 / 4));
}

void TOptionSetForm::hideEvent(QHideEvent *e) {
    // A spontaneous hide comes from the window system, for example when the window is minimized;
    // the level keeps running through it. Only a hide made by the program closes the microphone.
    QWidget::hideEvent(e);
    // The microphone is opened only while the agent looks at its level.
    if (!e->spontaneous())
        StopMicLevel();
}
