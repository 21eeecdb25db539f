// The event queue, the lines and their calls, and the core's call callbacks turned into numbered events.
#include "sip/linphone/EnginePrivate.h"

#include "core/UPhoneUtil.h"
#include "sip/VaxSIPEvents.h"
#include "sip/linphone/EngineRules.h"

#include <QPointer>

#include <belle-sip/belle-sip.h>
#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <cstring>
#include <map>
#include <netdb.h>
#include <sys/socket.h>

using namespace linphonebackend;

namespace {

// The address and port the far end's RTP comes from, as negotiated for the audio stream.
std::pair<QString, int> remoteRtpAddress(const std::shared_ptr<linphone::Call> &call) {
    RtpTransport *transport = linphone_call_get_meta_rtp_transport(call->cPtr(), 0);
    if (!transport || !transport->session)
        return {};
    const OrtpStream &stream = transport->session->rtp.gs;
    if (stream.rem_addrlen == 0)
        return {};
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&stream.rem_addr), stream.rem_addrlen, host,
                    sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return {QString::fromLatin1(host), QString::fromLatin1(port).toInt()};
}

// Redirects. liblinphone follows a 301 or 302 answer on its own: its signalling layer sends the INVITE (or
// whatever was answered) again, to the answer's Contact and from the agent's account, in the same moment
// it acknowledges the answer, before any call state tells the program; a 302 without a Contact is still
// followed, to the Contact of the 180 before it. No setting turns that off, and it would make a call of a
// number the centre never allowed. So every message belle-sip reads passes through screenRedirect() first (a
// hook in belle-sip's SIP provider, ahead of its own handling): a redirect answers with a Contact naming
// nobody, and the dial ends as any refused one does, with the redirect's code, phrase and Contact, kept here
// by Call-ID (liblinphone keeps no code for a 302 it did not follow).

// belle-sip's channel listener methods (its src/channel.h, not installed), which its provider implements.
struct ChannelListenerMethods {
    belle_sip_interface_desc_t desc;
    void (*onStateChanged)(void *listener, void *channel, int state);
    void (*onMessageHeaders)(void *listener, void *channel, belle_sip_message_t *message);
    void (*onMessage)(void *listener, void *channel, belle_sip_message_t *message);
};
using OnMessage = void (*)(void *, void *, belle_sip_message_t *);
OnMessage providerOnMessage = nullptr;

struct RedirectAnswer {
    int code;
    QString phrase;
    QString contact;
};
// Belle-sip reads on the UI thread only; a handful of answers waits here at most, until its call ends.
std::map<QString, RedirectAnswer> redirectAnswers;
constexpr size_t kKeptRedirectAnswers = 16;

void screenRedirect(belle_sip_message_t *message) {
    if (!BELLE_SIP_OBJECT_IS_INSTANCE_OF(message, belle_sip_response_t))
        return;
    const int code = belle_sip_response_get_status_code(BELLE_SIP_RESPONSE(message));
    if (code < 300 || code > 399)
        return;
    RedirectAnswer answer{
        code, QString::fromUtf8(belle_sip_response_get_reason_phrase(BELLE_SIP_RESPONSE(message))), {}};
    while (auto *contact = belle_sip_message_get_header_by_type(message, belle_sip_header_contact_t)) {
        const char *value = belle_sip_header_get_unparsed_value(BELLE_SIP_HEADER(contact));
        answer.contact += (answer.contact.isEmpty() ? "" : ", ") + QString::fromUtf8(value ? value : "");
        belle_sip_message_remove_header_from_ptr(message, BELLE_SIP_HEADER(contact));
    }
    const auto *cseq = belle_sip_message_get_header_by_type(message, belle_sip_header_cseq_t);
    const auto *callId = belle_sip_message_get_header_by_type(message, belle_sip_header_call_id_t);
    if (cseq && callId && qstricmp(belle_sip_header_cseq_get_method(cseq), "INVITE") == 0) {
        if (redirectAnswers.size() >= kKeptRedirectAnswers)
            redirectAnswers.erase(redirectAnswers.begin());
        redirectAnswers[QString::fromUtf8(belle_sip_header_call_id_get_call_id(callId))] = answer;
    }
    // A wildcard, not none: the call would otherwise take the 180's Contact for the redirect's.
    belle_sip_header_contact_t *nobody = belle_sip_header_contact_new();
    belle_sip_header_contact_set_wildcard(nobody, 1);
    belle_sip_message_add_header(message, BELLE_SIP_HEADER(nobody));
}

void screenedOnMessage(void *listener, void *channel, belle_sip_message_t *message) {
    screenRedirect(message);
    providerOnMessage(listener, channel, message);
}

} // namespace

extern "C" belle_sip_object_vptr_t *belle_sip_provider_t_vptr_get(void);

// Puts screenRedirect() in front of every SIP provider of the process, once; false when belle-sip's
// provider is not laid out as expected (nothing is changed then).
bool LinphoneSipEngine::Impl::screenRedirects() {
    if (providerOnMessage)
        return true;
    belle_sip_interface_desc_t **interfaces = belle_sip_provider_t_vptr_get()->interfaces;
    for (int i = 0; interfaces && interfaces[i]; ++i) {
        auto *methods = reinterpret_cast<ChannelListenerMethods *>(interfaces[i]);
        if (methods->desc.id != belle_sip_channel_listener_t_id || !methods->desc.ifname ||
            std::strcmp(methods->desc.ifname, "belle_sip_channel_listener_t") != 0 || !methods->onMessage)
            continue;
        providerOnMessage = methods->onMessage;
        methods->onMessage = screenedOnMessage;
        return true;
    }
    qCWarning(lcSip) << "belle-sip's provider is not as expected: redirects cannot be screened";
    return false;
}

void LinphoneSipEngine::Impl::post(int id, const QVariantList &params, std::shared_ptr<TrackedCall> call) {
    m_queue.push_back({id, params, std::move(call)});
    if (!m_flushPosted) {
        m_flushPosted = true;
        QTimer::singleShot(0, this, [this] { flush(); });
    }
}

// Hands queued events over one at a time; a handler may run a nested event loop, call operations
// or even destroy the engine, so nothing here is assumed to survive a delivery.
void LinphoneSipEngine::Impl::flush() {
    m_flushPosted = false;
    QPointer<Impl> alive(this);
    while (alive && !m_queue.empty()) {
        QueuedEvent event = std::move(m_queue.front());
        m_queue.pop_front();
        // A call the program ended (hung up, refused, or the engine stopped) is over for it: whatever
        // the call reported before or after that is not delivered, so no "connected" or "ringing"
        // arrives for a call that is gone. Only the dial's own start notice, which the program's dial
        // itself caused, and the end of a refused call still go out.
        if (event.call && event.call->localEnd && event.id != VaxEvent::OnDialCallStarted &&
            !(event.call->rejected && event.id == VaxEvent::OnIncomingCallEnded))
            continue;
        q->deliver(event.id, event.params);
    }
}

void LinphoneSipEngine::Impl::failed(const char *funcName, const QString &message, int code) {
    qCInfo(lcSip) << funcName << "failed:" << message;
    post(VaxEvent::OnVaxErrorMsg, {QString::fromLatin1(funcName), message, code});
}

// A tone takes a while on the wire and liblinphone drops a key pressed before the last one ended,
// so keys wait their turn here.
void LinphoneSipEngine::Impl::sendQueuedDtmf() {
    while (!m_dtmfQueue.empty() && (!m_lastDtmf.isValid() || m_lastDtmf.hasExpired(kDtmfSpacingMs))) {
        auto [tracked, digit] = m_dtmfQueue.front();
        m_dtmfQueue.pop_front();
        if (tracked->ended || !tracked->connected)
            continue;
        m_lastDtmf.start();
        if (tracked->call->sendDtmf(digit) != 0)
            failed("DigitDTMF", QStringLiteral("无法发送按键"));
    }
}

// Lines and calls ------------------------------------------------------------------------------------

std::shared_ptr<TrackedCall> LinphoneSipEngine::Impl::track(const std::shared_ptr<linphone::Call> &call) {
    for (const auto &tracked : m_calls)
        if (tracked->call == call)
            return tracked;
    return nullptr;
}

std::shared_ptr<TrackedCall> LinphoneSipEngine::Impl::onLine(int line) const {
    return line >= 0 && line < kLineCount ? m_lines[line] : nullptr;
}

void LinphoneSipEngine::Impl::freeLine(const std::shared_ptr<TrackedCall> &tracked) {
    if (tracked->line >= 0 && tracked->line < kLineCount && m_lines[tracked->line] == tracked)
        m_lines[tracked->line].reset();
}

void LinphoneSipEngine::Impl::endStrayCalls() {
    auto stray = std::move(m_strayCalls);
    m_strayCalls.clear();
    for (const auto &call : stray)
        if (call->getState() != linphone::Call::State::End &&
            call->getState() != linphone::Call::State::Released)
            call->terminate();
}

// The request URI for a phone number: the number at the SIP server; none for anything but a number.
std::shared_ptr<linphone::Address> LinphoneSipEngine::Impl::targetAddress(const QString &number) const {
    QString user = DiallableNumber(number);
    if (user.isEmpty())
        return nullptr;
    user.replace('#', QLatin1String("%23"));
    const QString uri = "sip:" + user + '@' + m_serverAddr + ':' + QString::number(m_serverPort);
    auto address = linphone::Factory::get()->createAddress(utf8(uri));
    if (!address || address->getUsername().empty())
        return nullptr;
    return address;
}

// Core callbacks: they only record and queue; liblinphone is never called back from here. ------------

void LinphoneSipEngine::Impl::onCallStateChanged(const std::shared_ptr<linphone::Core> &core,
                                                 const std::shared_ptr<linphone::Call> &call,
                                                 linphone::Call::State state, const std::string &message) {
    using State = linphone::Call::State;
    qCDebug(lcSip) << "call state" << int(state) << qs(message);
    if (core != m_core)
        return; // a core that is stopping has no lines any more
    noteDialog(call, state);
    auto tracked = track(call);
    if (!tracked && m_pendingDial && !m_pendingDial->call) {
        // The first states of our own dial arrive while inviteAddressWithParams is still running.
        m_pendingDial->call = call;
        tracked = m_pendingDial;
    }
    if (!tracked) {
        if (state == State::IncomingReceived)
            incomingCall(call);
        else if (state == State::OutgoingInit)
            m_strayCalls.push_back(call); // e.g. a REFER the far end sent: we place no calls on our own
        return;
    }
    switch (state) {
    case State::OutgoingRinging:
        if (tracked->line >= 0)
            post(VaxEvent::OnDialingCall, {tracked->line, 180, QStringLiteral("Ringing")}, tracked);
        break;
    case State::OutgoingEarlyMedia:
        if (tracked->line >= 0)
            post(VaxEvent::OnDialingCall, {tracked->line, 183, QStringLiteral("Session Progress")}, tracked);
        break;
    case State::Connected:
        tracked->answered = true;
        break;
    case State::StreamsRunning:
        if (!tracked->connected) {
            tracked->connected = true;
            if (tracked->line >= 0) {
                const auto [ip, port] = remoteRtpAddress(call);
                post(VaxEvent::OnConnectedCall, {tracked->line, ip, port}, tracked);
            }
        }
        break;
    case State::Error:
    case State::End:
        callEnded(tracked);
        break;
    case State::Released:
        callEnded(tracked);
        std::erase(m_calls, tracked);
        markDevicesStale();
        break;
    default:
        break;
    }
}

void LinphoneSipEngine::Impl::incomingCall(const std::shared_ptr<linphone::Call> &call) {
    auto tracked = std::make_shared<TrackedCall>();
    tracked->call = call;
    tracked->incoming = true;
    if (auto log = call->getCallLog())
        tracked->callId = qs(log->getCallId());
    m_calls.push_back(tracked);
    markDevicesStale();
    const auto from = call->getRemoteAddress();
    const auto to = call->getToAddress();
    post(VaxEvent::OnIncomingCallStarted,
         {tracked->callId, from ? qs(from->getDisplayName()) : QString(),
          from ? qs(from->getUsername()) : QString(), to ? qs(to->getUsername()) : QString(),
          from ? qs(from->asStringUriOnly()) : QString(), to ? qs(to->asStringUriOnly()) : QString()},
         tracked);
}

void LinphoneSipEngine::Impl::callEnded(const std::shared_ptr<TrackedCall> &tracked) {
    if (tracked->ended)
        return;
    tracked->ended = true;
    logQuality(*tracked);
    const int line = tracked->line;
    freeLine(tracked);
    switch (
        callEndEvent({line, tracked->incoming, tracked->connected, tracked->localEnd, tracked->rejected})) {
    case VaxEvent::OnIncomingCallEnded:
        post(VaxEvent::OnIncomingCallEnded, {tracked->callId}, tracked);
        break;
    case VaxEvent::OnHungupCall:
        post(VaxEvent::OnHungupCall, {line}, tracked);
        // Ended for its silence (Health.cpp): the agent is told why, in a balloon.
        if (tracked->mediaLost)
            post(VaxEvent::OnVaxErrorMsg,
                 {QStringLiteral("MediaLost"), QStringLiteral("对方网络中断，通话已结束"), 0});
        break;
    case VaxEvent::OnDialCallFailed: {
        if (auto redirect = redirectAnswers.find(tracked->callId); redirect != redirectAnswers.end()) {
            const RedirectAnswer answer = redirect->second;
            redirectAnswers.erase(redirect);
            post(VaxEvent::OnDialCallFailed, {line, answer.code, answer.phrase, answer.contact}, tracked);
            break;
        }
        if (const QVariantList refused = unencryptedFailure(tracked); !refused.isEmpty()) {
            post(VaxEvent::OnDialCallFailed, QVariantList{line} + refused + QVariantList{QString()}, tracked);
            break;
        }
        const auto info = tracked->call->getErrorInfo();
        const DialFailure failure =
            info ? dialFailure(info->getProtocolCode(), qs(info->getPhrase())) : dialFailure(0, QString());
        post(VaxEvent::OnDialCallFailed,
             {line, failure.code, failure.phrase, qs(tracked->call->getRemoteContact())}, tracked);
        break;
    }
    default:
        break;
    }
}

void LinphoneSipEngine::Impl::onDtmfReceived(const std::shared_ptr<linphone::Core> &,
                                             const std::shared_ptr<linphone::Call> &call, int dtmf) {
    auto tracked = track(call);
    if (tracked && tracked->line >= 0)
        post(VaxEvent::OnDigitDTMF, {tracked->line, QString(QChar(dtmf))}, tracked);
}
