// Transfers, blind and attended: sent as a REFER once their call can carry one, and their outcome.
#include "sip/linphone/EnginePrivate.h"

#include "sip/VaxSIPEvents.h"

#include <algorithm>
#include <utility>

using namespace linphonebackend;

// A call that can carry a REFER now: no re-INVITE of ours or of the far end is awaiting its answer.
bool LinphoneSipEngine::Impl::settled(const std::shared_ptr<TrackedCall> &tracked) {
    using State = linphone::Call::State;
    const auto state = tracked->call->getState();
    return state == State::StreamsRunning || state == State::Paused || state == State::PausedByRemote;
}

// A call that has ended, or is ending, and so can no longer be transferred.
bool LinphoneSipEngine::Impl::over(const std::shared_ptr<TrackedCall> &tracked) {
    using State = linphone::Call::State;
    const auto state = tracked->call->getState();
    return tracked->ended || state == State::End || state == State::Error || state == State::Released;
}

// Sends the transfer, or keeps it until its call has settled; true when it was sent or is kept.
bool LinphoneSipEngine::Impl::transfer(PendingTransfer request) {
    // A newer request for the same call is what the agent wants now.
    std::erase_if(m_pendingTransfers,
                  [&](const PendingTransfer &pending) { return pending.call == request.call; });
    if (over(request.call) || (request.replaces && over(request.replaces))) {
        failed(request.operation, QStringLiteral("线路%1没有通话").arg(request.call->line));
        return false;
    }
    if (!settled(request.call)) {
        qCDebug(lcSip) << request.operation << "waits for line" << request.call->line << "to settle";
        m_pendingTransfers.push_back(std::move(request));
        return true;
    }
    if (!refer(request)) {
        failed(request.operation, QStringLiteral("无法转接线路%1").arg(request.call->line));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::Impl::refer(const PendingTransfer &request) {
    return request.replaces ? request.call->call->transferToAnother(request.replaces->call) == 0
                            : request.call->call->transferTo(request.target) == 0;
}

// A kept transfer that cannot be sent after all: the operation already returned true, so the
// failure is reported as the transfer failing.
void LinphoneSipEngine::Impl::transferFailed(const PendingTransfer &request, const QString &message) {
    failed(request.operation, message);
    post(VaxEvent::OnTransferCallFailed, {request.call->line, 0, QStringLiteral("Transfer failed")},
         request.call);
}

// Runs after iterate(), never from a liblinphone callback: the REFER goes out once the call settled.
void LinphoneSipEngine::Impl::sendPendingTransfers() {
    if (m_pendingTransfers.empty())
        return;
    std::vector<PendingTransfer> due;
    for (auto it = m_pendingTransfers.begin(); it != m_pendingTransfers.end();) {
        const bool ready = it->call->localEnd || over(it->call) || (it->replaces && over(it->replaces)) ||
                           settled(it->call) || it->deadline.hasExpired();
        if (ready) {
            due.push_back(std::move(*it));
            it = m_pendingTransfers.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &request : due) {
        const int line = request.call->line;
        if (request.call->localEnd)
            continue; // the agent hung up the call being transferred: nothing left to send
        if (over(request.call) || (request.replaces && over(request.replaces)))
            transferFailed(request, QStringLiteral("转接前通话已结束，无法转接线路%1").arg(line));
        else if (!settled(request.call))
            transferFailed(request, QStringLiteral("线路%1转接超时").arg(line));
        else if (!refer(request))
            transferFailed(request, QStringLiteral("无法转接线路%1").arg(line));
    }
}

void LinphoneSipEngine::Impl::onTransferStateChanged(const std::shared_ptr<linphone::Core> &,
                                                     const std::shared_ptr<linphone::Call> &transferred,
                                                     linphone::Call::State state) {
    auto tracked = track(transferred);
    if (!tracked || tracked->line < 0)
        return;
    if (state == linphone::Call::State::Connected) {
        post(VaxEvent::OnTransferCallAccepted, {tracked->line}, tracked);
    } else if (state == linphone::Call::State::Error) {
        post(VaxEvent::OnTransferCallFailed, {tracked->line, 0, QStringLiteral("Transfer failed")}, tracked);
    }
}
