// The agent's choice of sound devices: the headset and microphone of calls, the device the ring and the
// prompt sounds play on, and the ring on the headset too; a chosen device that is missing gives way to
// the system's default until it is back.
#include "core/FCtrl.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTimer>

namespace {

struct Choice {
    QAudioDevice device;
    // The chosen device is not there: the default stands in.
    bool missing = false;
};

// The device named name among devices (as the sound system describes them); the default one for an
// empty name or a missing device.
Choice choose(const QString &name, const QList<QAudioDevice> &devices, const QAudioDevice &fallback) {
    if (name.isEmpty())
        return {fallback, false};
    for (const QAudioDevice &device : devices)
        if (device.description() == name)
            return {device, false};
    return {fallback, true};
}

// The devices there are now, as one text.
QString signature() {
    QString text;
    for (const QAudioDevice &device : QMediaDevices::audioOutputs())
        text += "o:" + device.description() + "\n";
    for (const QAudioDevice &device : QMediaDevices::audioInputs())
        text += "i:" + device.description() + "\n";
    return text;
}

QString nameOf(const QAudioDevice &device) {
    return device.isNull() || device.description().isEmpty() ? QStringLiteral("系统默认设备")
                                                             : device.description();
}

} // namespace

bool TMainForm::SetDeviceOption(const QString &key, const QString &value) {
    if (key == QLatin1String("base.headset.device"))
        FHeadsetDevice = value;
    else if (key == QLatin1String("base.microphone.device"))
        FMicrophoneDevice = value;
    else if (key == QLatin1String("base.ring.device"))
        FRingDevice = value;
    else if (key == QLatin1String("base.ring.headset"))
        FRingOnHeadset = value == QLatin1String("1");
    else
        return false;
    // Before the phone runs there is nothing to apply them to; it applies them once it starts.
    if (FSoundDevices)
        ApplySoundDevices();
    return true;
}

void TMainForm::ApplySoundDevices() {
    FDeviceSignature = signature();
    const bool chosen = !FHeadsetDevice.isEmpty() || !FMicrophoneDevice.isEmpty() || !FRingDevice.isEmpty();
    if (chosen && !FDevicePoll) {
        FDevicePoll = new QTimer(this);
        FDevicePoll->setInterval(1000);
        connect(FDevicePoll, &QTimer::timeout, this, [this] {
            if (signature() != FDeviceSignature)
                ApplySoundDevices();
        });
    }
    if (FDevicePoll)
        chosen ? FDevicePoll->start() : FDevicePoll->stop();
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    const QAudioDevice defaultOutput = QMediaDevices::defaultAudioOutput();
    const Choice headset = choose(FHeadsetDevice, outputs, defaultOutput);
    const Choice microphone = choose(FMicrophoneDevice, inputs, QMediaDevices::defaultAudioInput());
    const Choice ring = choose(FRingDevice, outputs, defaultOutput);

    // The engine switches a call under way at once where it can, else from the next call.
    const QString output = headset.device.description();
    const QString input = microphone.device.description();
    SipOp([&](TVaxSIPUserAgent *sip) { return sip->SetSoundDevices(output, input); });
    // Where the agent chose nothing (or the choice is missing) the sounds go to the system's default, which
    // Qt follows by itself: a sound effect is never replaced because the default moved. Qt 6.4 waits on the
    // sound server for good when an effect of a device that just went away is replaced, which froze the
    // whole program at the next hang-up after a headset was pulled out.
    const QAudioDevice ringOn = FRingDevice.isEmpty() || ring.missing ? QAudioDevice() : ring.device;
    const QAudioDevice headsetOn =
        FHeadsetDevice.isEmpty() || headset.missing ? QAudioDevice() : headset.device;
    const QAudioDevice alsoOn = !FRingOnHeadset       ? QAudioDevice()
                                : !headsetOn.isNull() ? headsetOn
                                : !ringOn.isNull()    ? defaultOutput
                                                      : QAudioDevice();
    const QAudioDevice ringDevice = ringOn.isNull() ? defaultOutput : ringOn;
    Sounds::SetDevices(ringOn, alsoOn == ringDevice ? QAudioDevice() : alsoOn);

    // Each loss is told once, and its return once.
    const struct {
        QString role;
        QString chosen;
        const Choice &choice;
    } roles[] = {{QStringLiteral("耳机"), FHeadsetDevice, headset},
                 {QStringLiteral("麦克风"), FMicrophoneDevice, microphone},
                 {QStringLiteral("振铃设备"), FRingDevice, ring}};
    for (const auto &role : roles) {
        const QString mark = role.role + "\n" + role.chosen;
        if (role.choice.missing && !FMissingDevices.contains(mark)) {
            FMissingDevices.append(mark);
            if (CtrlForm)
                CtrlForm->ShowTrayBoolHint(QStringLiteral("声音设备"),
                                           QStringLiteral("所选%1“%2”不可用，已改用%3")
                                               .arg(role.role, role.chosen, nameOf(role.choice.device)));
        } else if (!role.choice.missing && FMissingDevices.removeAll(mark) > 0) {
            if (CtrlForm && !role.chosen.isEmpty())
                CtrlForm->ShowTrayBoolHint(
                    QStringLiteral("声音设备"),
                    QStringLiteral("%1“%2”已重新连接，将再次使用").arg(role.role, role.chosen));
        }
    }
    // A choice changed away from a missing device ends its loss silently.
    FMissingDevices.removeIf([&](const QString &mark) {
        for (const auto &role : roles)
            if (mark == role.role + "\n" + role.chosen)
                return false;
        return true;
    });
}
