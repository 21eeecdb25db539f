// Applying the agent's options to the running softphone, and the playback volume.
#include "softphone/FMain.h"

void TMainForm::SetOptionSet(const QString &, const QString &) {}

void TMainForm::SetSoundVolume(int) {}

quint32 TMainForm::VolumeWord(int level) {
    const quint32 v = quint32(level) * 10u;
    return (v << 8) | (v << 24);
}
