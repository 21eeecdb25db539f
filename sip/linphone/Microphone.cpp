// The agent's microphone cut off (mute) and what a held customer hears instead of the agent (hold music).
#include "sip/linphone/EnginePrivate.h"

#include <QFileInfo>

using namespace linphonebackend;

// liblinphone plays its play file to a held call. With a microphone that is all it is used for; without
// one the file is the agent's voice too, so it is the hold music only while a call is held.
void LinphoneSipEngine::Impl::applyPlayFile(bool holding) {
    if (!m_core)
        return;
    bool held = holding;
    for (const auto &tracked : m_calls) {
        if (!tracked->call || tracked->ended)
            continue;
        const auto state = tracked->call->getState();
        held = held || state == linphone::Call::State::Pausing || state == linphone::Call::State::Paused;
    }
    const bool music = !m_holdMusic.isEmpty() && (!m_core->getUseFiles() || held);
    const QString file = music ? m_holdMusic : m_silenceFile;
    if (!file.isEmpty())
        m_core->setPlayFile(utf8(file));
}

bool LinphoneSipEngine::SetMicrophoneMuted(bool Muted) {
    if (!d->m_core) {
        d->failed("SetMicrophoneMuted", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    // The core's switch cuts the microphone off every call at once, the held and the consulted too; the
    // RTP goes on (silence), so the far end does not take the call for a dead one.
    d->m_core->enableMic(!Muted);
    return true;
}

bool LinphoneSipEngine::SetHoldMusic(const QString &WaveFile) {
    if (!WaveFile.isEmpty() && !QFileInfo(WaveFile).isReadable()) {
        d->failed("SetHoldMusic", QStringLiteral("无法访问文件 %1").arg(WaveFile));
        return false;
    }
    d->m_holdMusic = WaveFile.isEmpty() ? QString() : QFileInfo(WaveFile).absoluteFilePath();
    d->applyPlayFile(false);
    return true;
}
