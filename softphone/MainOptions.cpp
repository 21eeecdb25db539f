// Applying the agent's options to the running softphone and the auto-call panel, and the playback volume.
#include "campaign/FAutoCallPanel.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"

#include <QStringList>

namespace {

// The options whose values are whole numbers.
const QStringList kNumericKeys = {"base.ring.sound",
                                  "base.talk.sound",
                                  "base.macor.sound",
                                  "base.ring.timeout",
                                  "base.ring.spc.unicom.timeout",
                                  "base.ring.spc.telecom.timeout"};

} // namespace

bool TMainForm::SetOptionSet(const QString &key, const QString &value) {
    // A value that is not a whole number changes nothing; switches take any value ("1" is on).
    bool numeric = false;
    const int number = value.toInt(&numeric, 10);
    const bool on = value == QLatin1String("1");
    if (key == QLatin1String("base.callout.bomb.screen")) {
        BaseCalloutBombScreen = on;
    } else if (key == QLatin1String("base.callin.bomb.screen")) {
        BaseCallinBombScreen = on;
    } else if (key == QLatin1String("base.auto.answer")) {
        FAutoAnswer = on;
    } else if (key == QLatin1String("base.global.keys")) {
        SetGlobalKeys(on);
    } else if (SetDeviceOption(key, value)) {
        // A sound device (MainDevices.cpp): names are texts.
    } else if (!numeric) {
        return !kNumericKeys.contains(key);
    } else if (key == QLatin1String("base.ring.sound")) {
        BaseRingSound = number;
        SetSoundVolume(number);
    } else if (key == QLatin1String("base.talk.sound")) {
        BaseTalkSound = number;
    } else if (key == QLatin1String("base.macor.sound")) {
        BaseMicorSound = number;
        // The microphone level scales the agent's voice the way the volume word scales playback.
        SipOp([&](TVaxSIPUserAgent *sip) { return sip->SetCaptureGain(Sounds::Gain(VolumeWord(number))); });
    } else if (key == QLatin1String("base.ring.timeout")) {
        if (AutoCallPanel)
            AutoCallPanel->SetRingTimeout(number);
    } else if (key == QLatin1String("base.ring.spc.unicom.timeout")) {
        if (AutoCallPanel)
            AutoCallPanel->SetUnicomSpcTime(number);
    } else if (key == QLatin1String("base.ring.spc.telecom.timeout")) {
        if (AutoCallPanel)
            AutoCallPanel->SetTelecomSpcTime(number);
    }
    return true;
}

void TMainForm::SetSoundVolume(int level) {
    // The word is the whole program's playback volume: the sounds and the call audio the agent hears.
    const quint32 word = VolumeWord(level);
    Sounds::SetVolume(word);
    SipOp([&](TVaxSIPUserAgent *sip) { return sip->SetPlaybackGain(Sounds::Gain(word)); });
}

quint32 TMainForm::VolumeWord(int level) {
    const quint32 v = quint32(level) * 10u;
    return (v << 8) | (v << 24);
}
