// Registration: the registrar's answers turned into events, the engine's own retries, and the watch on
// refreshes liblinphone sends without a word.
#include "sip/linphone/EnginePrivate.h"

#include "sip/VaxSIPEvents.h"

#include <algorithm>
#include <climits>

using namespace linphonebackend;

void LinphoneSipEngine::Impl::onAccountRegistrationStateChanged(
    const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Account> &account,
    linphone::RegistrationState state, const std::string &message) {
    using RS = linphone::RegistrationState;
    qCDebug(lcSip) << "registration state" << int(state) << qs(message);
    if (account != m_account) {
        unregistered(account, state);
        return;
    }
    auto failure = [&]() -> QVariantList {
        // A TLS handshake that failed on the certificate sent no REGISTER: that is the reason.
        if (QVariantList refused = certificateFailure(); !refused.isEmpty())
            return refused;
        auto info = account->getErrorInfo();
        const int code = info ? info->getProtocolCode() : 0;
        const QString phrase = info && !info->getPhrase().empty() ? qs(info->getPhrase()) : qs(message);
        return {code, phrase};
    };
    if (!m_registerRequested)
        return;
    switch (state) {
    case RS::Progress:
        // A refresh the server refused with 503 stays "in progress" while liblinphone waits a minute
        // or more to try again: for the agent the registration is lost, so it is reported and retried
        // like any other failure.
        // (A new attempt after a failure still carries the old error: only a held registration counts.)
        if (const auto info = account->getErrorInfo();
            m_registered && info && info->getProtocolCode() >= 300) {
            reRegistering();
            const QVariantList reason = failure();
            post(VaxEvent::OnFailToReRegister, reason);
            m_registered = false;
            m_refreshReported = false;
            m_refreshDue = -1;
            scheduleRegisterRetry(reason.value(0).toInt());
        } else if (m_registered) {
            reRegistering();
        } else {
            post(VaxEvent::OnTryingToRegister);
        }
        break;
    case RS::Ok:
        // The registrar has the new Contact: the old token is routed to no more.
        if (m_screen)
            m_screen->formerToken.clear();
        expectRefresh();
        if (m_registered)
            reRegistering();
        post(m_registered ? VaxEvent::OnSuccessToReRegister : VaxEvent::OnSuccessToRegister);
        m_registered = true;
        m_refreshReported = false;
        m_registerRetry.stop();
        m_registerRetryMs = kRegisterRetryFirstMs;
        break;
    case RS::Failed: {
        m_refreshWatch.stop();
        m_refreshDue = -1;
        if (m_registered)
            reRegistering();
        const QVariantList reason = failure();
        post(m_registered ? VaxEvent::OnFailToReRegister : VaxEvent::OnFailToRegister, reason);
        m_registered = false;
        m_refreshReported = false;
        scheduleRegisterRetry(reason.value(0).toInt());
        break;
    }
    default:
        break;
    }
}

// liblinphone leaves a failed registration failed (a 503 or a silent server is not tried again), so the
// engine tries again itself, backing off, until the registrar takes it or the engine is stopped. Each
// attempt reports its own start and outcome, once, like the first one.
// A server that refuses the extension or its password answers the same until someone changes it, so
// such a refusal is tried again only slowly. While the server is out of reach nothing is tried: the
// network's return starts the next attempt.
void LinphoneSipEngine::Impl::scheduleRegisterRetry(int code) {
    if (!m_registerRequested || m_registerRetry.isActive() || m_networkDown)
        return;
    const bool refused = code == 401 || code == 403 || code == 404 || code == 407;
    const int delay = spreadMs(refused ? s_refusedRetryMs : m_registerRetryMs);
    qCInfo(lcSip) << "registration failed; trying again in" << delay << "ms";
    m_registerRetry.start(delay);
    m_registerRetryMs = std::min(m_registerRetryMs * 2, kRegisterRetryLastMs);
}

void LinphoneSipEngine::Impl::expectRefresh() {
    // Only liblinphone's own refreshes tell the period; one the engine asked for early does not.
    if (m_registered && m_lastRegistered.isValid() && !m_forcedRefresh)
        m_refreshPeriodMs = m_lastRegistered.elapsed();
    m_forcedRefresh = false;
    m_lastRegistered.start();
    const qint64 period = m_refreshPeriodMs > 0 ? m_refreshPeriodMs : m_askedExpires * 900LL;
    if (period <= 0) {
        m_refreshDue = -1;
        return;
    }
    m_refreshWatch.start(int(std::min<qint64>(period + period / 10 + kRefreshAnswerMs, INT_MAX)));
    // The idle clock runs fast from a little before the refresh is expected until it is answered.
    m_refreshDue = m_clock.elapsed() + std::max<qint64>(period - kRefreshLeadMs, 0);
}

void LinphoneSipEngine::Impl::refreshUnanswered() {
    if (!m_account || !m_registered)
        return;
    qCInfo(lcSip) << "the registrar does not answer the refresh";
    m_refreshDue = -1;
    reRegistering();
    post(VaxEvent::OnFailToReRegister, {408, QStringLiteral("Request Timeout")});
    m_registered = false;
    m_refreshReported = false;
    scheduleRegisterRetry(408);
}

// Registers again now: after the network came back or moved, the registrar may hold an address the
// phone no longer has, or none.
void LinphoneSipEngine::Impl::registerNow() {
    m_registerRetry.stop();
    m_registerRetryMs = kRegisterRetryFirstMs;
    if (!m_core || !m_account || !m_registerRequested)
        return;
    m_forcedRefresh = true;
    if (m_registered) {
        wake();
        m_account->refreshRegister();
    } else {
        retryRegister();
    }
}

void LinphoneSipEngine::Impl::retryRegister() {
    if (!m_core || !m_account || !m_registerRequested || m_registered)
        return;
    wake();
    if (m_account->getState() != linphone::RegistrationState::Progress) {
        m_account->refreshRegister();
        if (m_account->getState() == linphone::RegistrationState::Progress)
            return;
    }
    // liblinphone does not refresh a registration it holds as in progress, nor one whose attempt never
    // left; switching registering off and on again makes it start a new one.
    auto off = m_account->getParams()->clone();
    off->enableRegister(false);
    auto on = m_account->getParams()->clone();
    on->enableRegister(true);
    m_account->setParams(off);
    m_account->setParams(on);
}

// The outcome of the un-REGISTER of a core stopped by UnInitialize.
void LinphoneSipEngine::Impl::unregistered(const std::shared_ptr<linphone::Account> &account,
                                           linphone::RegistrationState state) {
    for (auto &stopping : m_stopping) {
        if (stopping.unregistering != account)
            continue;
        if (state == linphone::RegistrationState::Cleared) {
            stopping.unregistering.reset();
            post(VaxEvent::OnSuccessToUnRegister);
        } else if (state == linphone::RegistrationState::Failed) {
            stopping.unregistering.reset();
            post(VaxEvent::OnFailToUnRegister);
        }
    }
}

// liblinphone refreshes a registration without a state change and reports only the outcome, so the
// refresh's start is reported together with it, once per refresh.
void LinphoneSipEngine::Impl::reRegistering() {
    if (m_refreshReported)
        return;
    m_refreshReported = true;
    post(VaxEvent::OnConnectingToReRegister);
    post(VaxEvent::OnTryingToReRegister);
}
