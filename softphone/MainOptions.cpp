// Applying the agent's options to the running softphone and the auto-call panel, and the playback volume.
#include "campaign/FAutoCallPanel.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"

void TMainForm::SetOptionSet(const QString &key, const QString &value) {
    // A value that is not a whole number changes nothing.
    bool numeric = false;
    const int number = value.toInt(&numeric, 10);
    const bool on = value == QLatin1String("1");
    if (key == QLatin1String("base.ring.sound")) {
        if (numeric) {
            BaseRingSound = number;
            SetSoundVolume(number);
        }
    } else if (key == QLatin1String("base.talk.sound")) {
        if (numeric)
            BaseTalkSound = number;
    } else if (key == QLatin1String("base.macor.sound")) {
        if (numeric)
            BaseMicorSound = number;
    } else if (key == QLatin1String("base.callout.bomb.screen")) {
        BaseCalloutBombScreen = on;
    } else if (key == QLatin1String("base.callin.bomb.screen")) {
        BaseCallinBombScreen = on;
    } else if (key == QLatin1String("base.auto.answer")) {
        FAutoAnswer = on;
    } else if (key == QLatin1String("base.ring.timeout")) {
        if (numeric && AutoCallPanel)
            AutoCallPanel->SetRingTimeout(number);
    } else if (key == QLatin1String("base.ring.spc.unicom.timeout")) {
        if (numeric && AutoCallPanel)
            AutoCallPanel->SetUnicomSpcTime(number);
    } else if (key == QLatin1String("base.ring.spc.telecom.timeout")) {
        if (numeric && AutoCallPanel)
            AutoCallPanel->SetTelecomSpcTime(number);
    }
}

void TMainForm::SetSoundVolume(int level) {
    // The engine binding offers no speaker volume, so the word goes to the program's sound output.
    Sounds::SetVolume(VolumeWord(level));
}

quint32 TMainForm::VolumeWord(int level) {
    const quint32 v = quint32(level) * 10u;
    return (v << 8) | (v << 24);
}
