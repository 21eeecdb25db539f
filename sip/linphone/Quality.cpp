// How a call sounds: liblinphone's quality estimate and the audio stream's loss, jitter and round trip,
// asked for by the softphone while the call lasts and written to the log when it ends.
#include "sip/linphone/EnginePrivate.h"

#include <algorithm>

using namespace linphonebackend;

SipCallQuality LinphoneSipEngine::Impl::measure(const std::shared_ptr<linphone::Call> &call) {
    SipCallQuality quality;
    quality.Score = call->getCurrentQuality();
    const auto stats = call->getAudioStats();
    if (!stats)
        return quality;
    // The customer's voice as it reaches the agent: what this side counted lost since its last report, and
    // the jitter this side reports (liblinphone gives both from the agent's end of the stream).
    quality.LossPercent = std::max(0.0f, stats->getLocalLossRate());
    quality.JitterMs = std::max(0.0f, stats->getSenderInterarrivalJitter()) * 1000.0;
    const float roundTrip = stats->getRoundTripDelay();
    if (roundTrip > 0)
        quality.RoundTripMs = roundTrip * 1000.0;
    return quality;
}

bool LinphoneSipEngine::GetLineQuality(int LineNo, SipCallQuality &Quality) {
    const auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected || tracked->ended || !tracked->call)
        return false;
    Quality = Impl::measure(tracked->call);
    // liblinphone's estimate reads 5 before anything was measured: no guess until the first figures.
    if (tracked->reports == 0)
        Quality.Score = -1;
    return true;
}

void LinphoneSipEngine::Impl::onCallStatsUpdated(const std::shared_ptr<linphone::Core> &,
                                                 const std::shared_ptr<linphone::Call> &call,
                                                 const std::shared_ptr<const linphone::CallStats> &stats) {
    if (!stats || stats->getType() != linphone::StreamType::Audio)
        return;
    const auto tracked = track(call);
    if (!tracked || !tracked->connected || tracked->ended)
        return;
    const SipCallQuality now = measure(call);
    if (now.Score < 0)
        return;
    tracked->quality = now;
    ++tracked->reports;
    tracked->scoreSum += now.Score;
    tracked->worstLossPercent = std::max(tracked->worstLossPercent, now.LossPercent);
    tracked->worstJitterMs = std::max(tracked->worstJitterMs, now.JitterMs);
    if (tracked->lowestScore < 0 || now.Score < tracked->lowestScore)
        tracked->lowestScore = now.Score;
}

// One line a call, for whoever looks into a complaint about a call: figures only, never the far end's
// number, name or address (the log may be sent to the centre's support).
void LinphoneSipEngine::Impl::logQuality(const TrackedCall &tracked) {
    if (!tracked.connected || !tracked.call)
        return;
    // liblinphone's own average is gone with the call's streams by the time it ends.
    const double average = tracked.reports > 0 ? tracked.scoreSum / tracked.reports : -1;
    const SipCallQuality &last = tracked.quality;
    qCInfo(lcSip).noquote()
        << QStringLiteral("call quality: line %1, %2 s, estimate %3 (lowest %4), loss %5 % (worst %6 %),"
                          " jitter %7 ms (worst %8 ms), round trip %9 ms")
               .arg(tracked.line)
               .arg(tracked.call->getDuration())
               .arg(average, 0, 'f', 1)
               .arg(tracked.lowestScore, 0, 'f', 1)
               .arg(last.LossPercent, 0, 'f', 1)
               .arg(tracked.worstLossPercent, 0, 'f', 1)
               .arg(last.JitterMs, 0, 'f', 0)
               .arg(tracked.worstJitterMs, 0, 'f', 0)
               .arg(last.RoundTripMs, 0, 'f', 0);
}
