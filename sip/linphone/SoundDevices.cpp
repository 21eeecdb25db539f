// Call audio: which sound devices (or files) calls use, listing them again as headsets come and go, and
// the gains the program asked for.
#include "sip/linphone/EnginePrivate.h"

#include <linphone/core.h>

#include <algorithm>
#include <cmath>

using namespace linphonebackend;

namespace {

// The quietest the agent's voice is sent: the settings' lowest microphone level short of 0 (level 1, a
// volume word channel of 2560 of 65535). A stored 0 speaks that softly rather than not at all: nothing
// shows the agent a silenced microphone, and every customer would hear nothing.
constexpr double kQuietestVoice = 2560.0 / 65535.0;

} // namespace

bool LinphoneSipEngine::Impl::usable(const std::shared_ptr<const linphone::AudioDevice> &device,
                                     linphone::AudioDevice::Capabilities capability) {
    return device && (int(device->getCapabilities()) & int(capability)) &&
           !qs(device->getDeviceName()).contains(QLatin1String("dummy"), Qt::CaseInsensitive);
}

// A microphone the engine can open. getAudioDevices() keeps one device per known type and drops
// every device of an unknown type, which is what the sound system's devices are: the extended list
// has them all.
bool LinphoneSipEngine::Impl::hasCaptureDevice() const {
    using Caps = linphone::AudioDevice::Capabilities;
    if (usable(m_core->getDefaultInputAudioDevice(), Caps::CapabilityRecord))
        return true;
    for (const auto &device : m_core->getExtendedAudioDevices())
        if (usable(device, Caps::CapabilityRecord))
            return true;
    return false;
}

// The device named name (as the sound system calls it) that can do capability; none when absent.
std::shared_ptr<linphone::AudioDevice>
LinphoneSipEngine::Impl::namedDevice(const QString &name,
                                     linphone::AudioDevice::Capabilities capability) const {
    if (name.isEmpty())
        return nullptr;
    for (const auto &device : m_core->getExtendedAudioDevices())
        if (usable(device, capability) &&
            (qs(device->getDeviceName()) == name || qs(device->getId()).endsWith(": " + name)))
            return device;
    return nullptr;
}

// Calls use the sound system when it offers a microphone, through its default devices; without one the
// engine still has to send RTP, so it plays silence from a file and records nothing. Applies to the
// calls that start next.
void LinphoneSipEngine::Impl::chooseSoundDevices() {
    if (!m_core)
        return;
    using Caps = linphone::AudioDevice::Capabilities;
    const bool useCard = m_useSoundDevice && hasCaptureDevice();
    m_core->setUseFiles(!useCard);
    if (!useCard) {
        if (!m_silenceFile.isEmpty())
            m_core->setPlayFile(utf8(m_silenceFile));
        linphone_core_set_record_file(m_core->cPtr(), nullptr);
    } else {
        // liblinphone keeps the devices it had, or its first ones once those are gone: a headset
        // plugged in again, or another default chosen, would not be used.
        if (auto output = namedDevice(m_wantedOutput, Caps::CapabilityPlay))
            m_core->setDefaultOutputAudioDevice(output);
        if (auto input = namedDevice(m_wantedInput, Caps::CapabilityRecord))
            m_core->setDefaultInputAudioDevice(input);
    }
    const auto in = m_core->getDefaultInputAudioDevice();
    const auto out = m_core->getDefaultOutputAudioDevice();
    qCInfo(lcSip).noquote() << (useCard ? "call audio through" : "no microphone: call audio from files")
                            << (in ? qs(in->getId()) : QString()) << "/"
                            << (out ? qs(out->getId()) : QString())
                            << "; the sound system's:" << m_wantedInput << "/" << m_wantedOutput;
    applyPlayFile(false);
}

// The devices are listed again when a call starts (while it rings, before any of its audio) and after
// it ended, so that a headset plugged in or pulled out meanwhile is used or dropped: the sound system
// does not tell liblinphone. Listing takes some 20 ms, so never on the way to the INVITE or the 180,
// and never while a call carries audio.
void LinphoneSipEngine::Impl::refreshSoundDevices() {
    if (!m_core || !m_devicesStale || m_pendingDial || !m_staleSince.hasExpired(kDeviceListDelayMs))
        return;
    for (const auto &tracked : m_calls)
        if (tracked->connected && !tracked->ended) {
            switchTalkingCalls();
            return;
        }
    m_devicesStale = false;
    m_core->reloadSoundDevices();
    chooseSoundDevices();
    applyGains();
    // A call set up meanwhile took the devices there were then; its audio has not started yet.
    if (m_core->getUseFiles())
        return;
    const auto out = sameDevice(m_core->getDefaultOutputAudioDevice());
    const auto in = sameDevice(m_core->getDefaultInputAudioDevice());
    for (const auto &tracked : m_calls) {
        if (tracked->ended || !tracked->call)
            continue;
        if (out)
            tracked->call->setOutputAudioDevice(out);
        if (in)
            tracked->call->setInputAudioDevice(in);
    }
}

// The agent chose other devices during a call: the calls under way move to them at once, from the devices
// already listed (listing again would interrupt their audio); the full listing waits for the call's end.
void LinphoneSipEngine::Impl::switchTalkingCalls() {
    if (m_core->getUseFiles())
        return;
    using Caps = linphone::AudioDevice::Capabilities;
    const auto out = namedDevice(m_wantedOutput, Caps::CapabilityPlay);
    const auto in = namedDevice(m_wantedInput, Caps::CapabilityRecord);
    for (const auto &tracked : m_calls) {
        if (tracked->ended || !tracked->call)
            continue;
        const auto playing = tracked->call->getOutputAudioDevice();
        if (out && (!playing || playing->getId() != out->getId()))
            tracked->call->setOutputAudioDevice(out);
        const auto recording = tracked->call->getInputAudioDevice();
        if (in && (!recording || recording->getId() != in->getId()))
            tracked->call->setInputAudioDevice(in);
    }
}

// The listed device that is device (the core hands out read-only copies).
std::shared_ptr<linphone::AudioDevice>
LinphoneSipEngine::Impl::sameDevice(const std::shared_ptr<const linphone::AudioDevice> &device) const {
    if (!device)
        return nullptr;
    for (const auto &listed : m_core->getExtendedAudioDevices())
        if (listed->getId() == device->getId())
            return listed;
    return nullptr;
}

void LinphoneSipEngine::Impl::onAudioDevicesListUpdated(const std::shared_ptr<linphone::Core> &core) {
    if (core == m_core)
        m_devicesChanged = true; // handled after iterate(), outside the callback
}

void LinphoneSipEngine::Impl::markDevicesStale() {
    if (!m_devicesStale)
        m_staleSince.start();
    m_devicesStale = true;
}

// The engine's gain for a linear factor of the sound's amplitude: its volume filter reads the value as
// ten times the decimal logarithm of the factor (measured: "-8 dB" scales the amplitude by 0.16).
float LinphoneSipEngine::Impl::gainDb(double linear) {
    return linear <= 0.000001 ? -60.0f : float(10.0 * std::log10(std::min(linear, 1.0)));
}

void LinphoneSipEngine::Impl::applyGains() {
    if (!m_core)
        return;
    m_core->setPlaybackGainDb(gainDb(m_playbackGain));
    m_core->setMicGainDb(m_micBoostDb + gainDb(std::max(m_captureGain, kQuietestVoice)));
}
