// The scripted test backend: call log, scripted results, events raised on demand, and a model of the
// lines that plays the far end and, in lifelike mode, the engine's own answers to the program.
#include "tests/support/FakeSipEngine.h"

#include "core/UPhoneUtil.h"
#include "sip/ShownText.h"
#include "sip/VaxSIPEvents.h"

#include <QTimer>

#include <algorithm>

namespace {

// Both overloads turn arguments into the text kept in Call::args, so their exact spelling is what
// tests compare against.
QString text(int value) {
    return QString::number(value);
}
// Needed beside the int overload: with that one alone a bool would be promoted to int and logged
// as "1" instead of "true".
QString text(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

QStringList FakeSipEngine::log() const {
    QStringList lines;
    for (const Call &call : m_calls)
        lines << call.toString();
    return lines;
}

// Compares the name exactly and returns copies, oldest first, so the list stays as it was when
// more operations are recorded or clearCalls() runs.
QList<FakeSipEngine::Call> FakeSipEngine::callsOf(const QString &op) const {
    QList<Call> found;
    for (const Call &call : m_calls)
        if (call.op == op)
            found << call;
    return found;
}

// Searches from the newest record backwards. An operation without arguments, such as UnInitialize,
// also gives an empty list, so count() is what tells "called" from "never called".
QStringList FakeSipEngine::lastCall(const QString &op) const {
    for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it)
        if (it->op == op)
            return it->args;
    return {};
}

void FakeSipEngine::setThrows(const QString &op, bool throws) {
    m_throws[op] = throws;
}

// Every recorded operation passes through here. The call is logged before anything can fail, so
// one that throws still shows up in the log. The throw comes before the one-time results are
// looked at, so these stay queued until the throwing is switched off. After pushResult(op, false)
// and setResult(op, true), the first call gives false and the later ones true.
QVariant FakeSipEngine::record(const QString &op, const QStringList &args, const QVariant &fallback) {
    m_calls << Call{op, args};
    if (m_throws.value(op))
        throw ESipEngineError(("fake engine: " + op + " failed").toStdString());
    auto once = m_once.find(op);
    // A queue that has been used up stays in the hash, so finding the key is not enough: dequeue()
    // needs a queue that is not empty.
    if (once != m_once.end() && !once->isEmpty())
        return once->dequeue();
    return m_results.value(op, fallback);
}

// The call model ----------------------------------------------------------------------------------------

void FakeSipEngine::post(int id, const QVariantList &params, int call) {
    m_queue.push_back({id, params, call});
    // One timer serves all events queued before it fires; a second one would only find the queue
    // already emptied.
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    // With m_context as the receiver, Qt discards the timer when the engine is destroyed, so the
    // lambda never runs with a dangling this.
    QTimer::singleShot(0, &m_context, [this] {
        // Cleared before delivery, so that an event posted by a handler can arm a timer of its
        // own. That matters when the handler runs a nested event loop, where the loop below is
        // stuck until the handler returns.
        m_flushPosted = false;
        deliverQueued();
    });
}

// Also delivers what handlers post while it runs, since the queue is looked at afresh on each
// round. A timer still pending after a direct call then simply finds less to do, or nothing.
void FakeSipEngine::deliverQueued() {
    // The local copy keeps the flag in existence after the engine is gone. The loop tests it
    // before m_queue, which no longer exists once a handler has destroyed the engine.
    const std::shared_ptr<bool> alive = m_alive;
    while (*alive && !m_queue.empty()) {
        // Copied and taken off the queue before the handler runs: the handler may hang up and so
        // erase queued events, or post new ones, and a reference to the front would not survive
        // that.
        const Queued event = m_queue.front();
        m_queue.pop_front();
        emitEvent(event.id, event.params);
    }
}

// Serial 0 marks events that belong to no call, and it is also the serial of an idle line. Without
// the early return, clearing an idle line would wipe out queued registration and error events.
void FakeSipEngine::dropQueued(int call) {
    if (call == 0)
        return;
    std::erase_if(m_queue, [call](const Queued &event) {
        // That the dial started stays true; what came of it afterwards is void once the program ended it.
        return event.call == call && event.id != VaxEvent::OnDialCallStarted;
    });
}

// The error is queued with serial 0, so the operation returns false first, the event follows from
// the event loop, and ending a call does not take it away.
void FakeSipEngine::fail(const char *op, const QString &message) {
    post(VaxEvent::OnVaxErrorMsg, {QString::fromLatin1(op), message, -1});
}

// Gives null both for a number out of range and for an idle line, so callers need a single check.
// The pointer leads into m_lines: once the line is reset through it, the old call's data is gone,
// so callers copy what they still need beforehand.
FakeSipEngine::Line *FakeSipEngine::busyLine(int line) {
    return validLine(line) && m_lines[line].state != LineState::Idle ? &m_lines[line] : nullptr;
}

// Events are dropped before each line is reset, because the reset sets the serial to 0. m_nextCall
// is deliberately left running: serials stay unique across restarts, and an old event cannot be
// taken for one of a new call. Scripted results and the call log are kept too.
void FakeSipEngine::clearModel() {
    for (Line &line : m_lines) {
        dropQueued(line.call);
        line = Line();
    }
    for (const Incoming &incoming : m_incoming)
        dropQueued(incoming.call);
    m_incoming.clear();
    m_registerRequested = false;
}

// Must be asked before the operation is recorded. With a single pushResult() waiting, recording
// takes it off the queue; asked afterwards, this would say false and the model would override the
// test's result.
bool FakeSipEngine::scripted(const QString &op) const {
    return m_results.contains(op) || !m_once.value(op).isEmpty();
}

// The model is brought up to date first and the event goes out last, so a handler that asks for
// the line's state sees the new one, and nothing of the engine is touched after a handler that may
// have destroyed it.
void FakeSipEngine::raise(int dispId, const QVariantList &params) {
    const int lineNo = params.value(0).toInt();
    switch (dispId) {
    case VaxEvent::OnConnectedCall:
        if (validLine(lineNo)) {
            Line &line = m_lines[lineNo];
            // Only a connection out of nowhere gets a new serial. A line that was dialing keeps
            // its own, so events already queued for that call can still be dropped with it.
            if (line.state == LineState::Idle)
                line.call = m_nextCall++;
            line.state = LineState::Connected;
        }
        break;
    case VaxEvent::OnHungupCall:
    case VaxEvent::OnDialCallFailed:
        if (validLine(lineNo))
            m_lines[lineNo] = Line();
        break;
    case VaxEvent::OnIncomingCallStarted:
        m_incoming << Incoming{params.value(0).toString(), m_nextCall++};
        break;
    case VaxEvent::OnIncomingCallEnded:
        // Removes every ringing call with this id, whereas farEndCancels() takes only the first.
        m_incoming.removeIf([&](const Incoming &call) { return call.callId == params.value(0).toString(); });
        break;
    default:
        break;
    }
    emitEvent(dispId, params);
}

// Can be repeated, for example 180 and then 183, since the line stays in Dialing. Any code but 183
// goes out with the text "Ringing".
void FakeSipEngine::farEndRings(int line, int code) {
    Line *on = busyLine(line);
    if (!on || on->incoming || on->state != LineState::Dialing)
        return;
    on->contact = QStringLiteral("<sip:127.0.0.1:5060;transport=UDP>");
    post(VaxEvent::OnDialingCall,
         {line, code, code == 183 ? QStringLiteral("Session Progress") : QStringLiteral("Ringing")},
         on->call);
}

// The line counts as connected at once, while the event still waits in the queue: a HoldLine()
// made before delivery already succeeds. A second answer does nothing, as the line is no longer
// dialing.
void FakeSipEngine::farEndAnswers(int line, const QString &rtpIp, int rtpPort) {
    Line *on = busyLine(line);
    if (!on || on->incoming || on->state != LineState::Dialing)
        return;
    on->state = LineState::Connected;
    on->contact = QStringLiteral("<sip:127.0.0.1:5060;transport=UDP>");
    post(VaxEvent::OnConnectedCall, {line, rtpIp, rtpPort}, on->call);
}

void FakeSipEngine::farEndRefuses(int line, int code, const QString &reason) {
    Line *on = busyLine(line);
    if (!on || on->incoming || on->state != LineState::Dialing)
        return;
    // Copied because the reset clears the serial and the contact, and the event needs both. The
    // contact is empty when the far end refuses without having rung first.
    const Line ended = *on;
    *on = Line();
    post(VaxEvent::OnDialCallFailed, {line, code, reason, ended.contact}, ended.call);
}

// Works for dialed and accepted calls alike; a line still dialing is ended with farEndRefuses()
// instead.
void FakeSipEngine::farEndHangsUp(int line) {
    Line *on = busyLine(line);
    if (!on || on->state != LineState::Connected)
        return;
    const int call = on->call;
    *on = Line();
    post(VaxEvent::OnHungupCall, {line}, call);
}

void FakeSipEngine::farEndCalls(const QString &callId, const QString &name, const QString &number,
                                const QString &fromHostPort) {
    const int call = m_nextCall++;
    m_incoming << Incoming{callId, call};
    post(VaxEvent::OnIncomingCallStarted,
         {callId, name, number, m_user, "sip:" + number + "@" + fromHostPort,
          "sip:" + m_user + "@" + m_listen},
         call);
}

// An accepted call has left m_incoming, so cancelling it does nothing. A start event not yet
// delivered stays queued, and the program hears of the start and then of the end.
void FakeSipEngine::farEndCancels(const QString &callId) {
    for (qsizetype i = 0; i < m_incoming.size(); ++i) {
        if (m_incoming[i].callId == callId) {
            const int call = m_incoming.takeAt(i).call;
            post(VaxEvent::OnIncomingCallEnded, {callId}, call);
            return;
        }
    }
}

void FakeSipEngine::farEndAcceptsTransfer(int line) {
    Line *on = busyLine(line);
    if (!on || on->state != LineState::Connected)
        return;
    const int call = on->call;
    *on = Line();
    // The engine ends the transferred call itself once the far end has moved on; the program hears of it
    // as of any end it did not ask for.
    post(VaxEvent::OnTransferCallAccepted, {line}, call);
    // Queued after the acceptance and under the same serial, so the order is kept and both would
    // be dropped together.
    post(VaxEvent::OnHungupCall, {line}, call);
}

void FakeSipEngine::farEndRefusesTransfer(int line) {
    Line *on = busyLine(line);
    if (!on || on->state != LineState::Connected)
        return;
    post(VaxEvent::OnTransferCallFailed, {line, 0, QStringLiteral("Transfer failed")}, on->call);
}

// Operations ---------------------------------------------------------------------------------------------

bool FakeSipEngine::Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                               const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                               const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                               const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) {
    // The pattern of the operations below: ask whether the result is scripted, record the call,
    // and let the model's checks decide only in lifelike mode without a script.
    const bool script = scripted("Initialize");
    bool ok = recordBool("Initialize",
                         {ListenIP, text(ListenPort), DisplayName, UserName, AuthLogin, AuthPwd, DomainRealm,
                          ServerAddr, text(ServerPort), ProxyAddr, text(ProxyPort), text(UseSoundDevice)});
    // A second start drops the first one's calls without a word, as the engine's restart does.
    clearModel();
    // Set before the checks, so a restart that fails leaves the engine stopped even if it was
    // running before.
    m_initialized = false;
    // A new start of the engine has the microphone on.
    m_micMuted = false;
    if (m_lifelike && !script && (ServerAddr.trimmed().isEmpty() || UserName.trimmed().isEmpty())) {
        fail("Initialize", QStringLiteral("SIP服务器或账号为空"));
        ok = false;
    }
    if (!ok)
        return false;
    m_initialized = true;
    m_user = UserName.trimmed();
    m_listen = ListenIP + ":" + text(ListenPort > 0 ? ListenPort : 5060);
    if (m_lifelike)
        post(VaxEvent::OnInitialized, {});
    return true;
}

// A stop without a successful start is recorded but changes nothing and raises no event.
void FakeSipEngine::UnInitialize() {
    record("UnInitialize", {}, QVariant());
    if (!m_initialized)
        return;
    // Read before clearModel(), which resets the flag.
    const bool registered = m_registerRequested;
    // No call events once the engine is being stopped, not even those already on their way.
    clearModel();
    m_initialized = false;
    if (!m_lifelike)
        return;
    if (registered) {
        post(VaxEvent::OnTryingToUnRegister, {});
        post(VaxEvent::OnSuccessToUnRegister, {});
    }
    post(VaxEvent::OnUnInitialized, {});
}

bool FakeSipEngine::RegisterToProxy(int Expire) {
    const bool script = scripted("RegisterToProxy");
    const bool ok = recordBool("RegisterToProxy", {text(Expire)});
    if (m_lifelike && !script && !m_initialized) {
        fail("RegisterToProxy", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    if (!ok)
        return false;
    // Remembered so that UnInitialize() knows whether to report an unregistration.
    m_registerRequested = true;
    // What the registrar answers is the test's to raise.
    if (m_lifelike)
        post(VaxEvent::OnConnectingToRegister, {});
    return true;
}

bool FakeSipEngine::EnableKeepAlive(int Seconds) {
    return recordBool("EnableKeepAlive", {text(Seconds)});
}

// The question itself is recorded, also when IsLineEncrypted() asks it, so it counts in log() and
// count(). A line out of range is reported as not busy by the model.
bool FakeSipEngine::IsLineBusy(int LineNo) {
    const bool script = scripted("IsLineBusy");
    const bool result = recordBool("IsLineBusy", {text(LineNo)}, false);
    return m_lifelike && !script ? busyLine(LineNo) != nullptr : result;
}

bool FakeSipEngine::DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                             const QString &DialNo, int InputDeviceId, int OutputDeviceId) {
    const bool script = scripted("DialCall");
    const bool ok = recordBool(
        "DialCall", {text(LineNo), CallerName, CallerId, DialNo, text(InputDeviceId), text(OutputDeviceId)});
    // The first check that fails decides the message, and just one error is raised per attempt.
    if (m_lifelike && !script) {
        if (!m_initialized) {
            fail("DialCall", QStringLiteral("SIP引擎未初始化"));
            return false;
        }
        if (!validLine(LineNo)) {
            fail("DialCall", QStringLiteral("线路%1不可用").arg(LineNo));
            return false;
        }
        if (busyLine(LineNo)) {
            fail("DialCall", QStringLiteral("线路%1正忙").arg(LineNo));
            return false;
        }
        if (!IsDiallableNumber(DialNo)) {
            fail("DialCall", QStringLiteral("号码无效: %1").arg(ShownText(DialNo)));
            return false;
        }
    }
    if (!ok)
        return false;
    // Reached only with a scripted result or with lifelike mode off: the dial counts as accepted,
    // but there is no line to model it on.
    if (!validLine(LineNo))
        return true;
    Line &line = m_lines[LineNo];
    // Matters when the checks above were skipped and the line still holds a call: its undelivered
    // events go before the new call takes its place. On an idle line it does nothing.
    dropQueued(line.call);
    line = Line();
    line.state = LineState::Dialing;
    line.call = m_nextCall++;
    if (m_lifelike)
        post(VaxEvent::OnDialCallStarted, {LineNo, CallerName, CallerId, DialNo}, line.call);
    return true;
}

bool FakeSipEngine::AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) {
    const bool script = scripted("AcceptCall");
    const bool ok =
        recordBool("AcceptCall", {text(LineNo), CallId, text(InputDeviceId), text(OutputDeviceId)});
    // The iterator stays usable down to the erase, because fail() adds to the event queue and
    // leaves m_incoming alone.
    const auto incoming = std::find_if(m_incoming.begin(), m_incoming.end(),
                                       [&](const Incoming &call) { return call.callId == CallId; });
    if (m_lifelike && !script) {
        if (!m_initialized) {
            fail("AcceptCall", QStringLiteral("SIP引擎未初始化"));
            return false;
        }
        if (!validLine(LineNo)) {
            fail("AcceptCall", QStringLiteral("线路%1不可用").arg(LineNo));
            return false;
        }
        if (busyLine(LineNo)) {
            fail("AcceptCall", QStringLiteral("线路%1正忙").arg(LineNo));
            return false;
        }
        if (incoming == m_incoming.end()) {
            fail("AcceptCall", QStringLiteral("找不到来电 %1").arg(CallId));
            return false;
        }
    }
    // A scripted success for an unknown call or line returns true without touching the model.
    if (!ok || !validLine(LineNo) || incoming == m_incoming.end())
        return ok;
    Line &line = m_lines[LineNo];
    line = Line();
    line.state = LineState::Connected;
    line.incoming = true;
    // The call keeps the serial it got while ringing, so a later DisconnectCall() also drops
    // events queued before it was accepted. It has to be read before the erase invalidates the
    // iterator.
    line.call = incoming->call;
    line.callId = CallId;
    m_incoming.erase(incoming);
    if (m_lifelike)
        post(VaxEvent::OnConnectedCall, {LineNo, QStringLiteral("127.0.0.1"), 4000}, line.call);
    return true;
}

bool FakeSipEngine::RejectCall(const QString &CallId) {
    const bool script = scripted("RejectCall");
    const bool ok = recordBool("RejectCall", {CallId});
    const auto incoming = std::find_if(m_incoming.begin(), m_incoming.end(),
                                       [&](const Incoming &call) { return call.callId == CallId; });
    if (m_lifelike && !script) {
        if (!m_initialized)
            return false;
        if (incoming == m_incoming.end()) {
            fail("RejectCall", QStringLiteral("找不到来电 %1").arg(CallId));
            return false;
        }
    }
    if (!ok || incoming == m_incoming.end())
        return ok;
    const int call = incoming->call;
    m_incoming.erase(incoming);
    // Has to come before the post below: the end event carries the same serial and would otherwise
    // be dropped as well.
    dropQueued(call);
    // A refused call's end is reported, by its id, as the end of a ringing call.
    if (m_lifelike)
        post(VaxEvent::OnIncomingCallEnded, {CallId}, call);
    return true;
}

bool FakeSipEngine::DisconnectCall(int LineNo) {
    const bool script = scripted("DisconnectCall");
    const bool ok = recordBool("DisconnectCall", {text(LineNo)});
    Line *on = busyLine(LineNo);
    // An idle line is the usual case (the far end hung up first): nothing to do, nothing to report.
    if (m_lifelike && !script && !on)
        return false;
    // A scripted failure leaves the call on its line, so the line is still busy afterwards.
    if (!ok || !on)
        return ok;
    const Line ended = *on;
    *on = Line();
    // The end of a call the program ended itself, a cancelled dial included, is not reported back, and
    // nothing it had queued is delivered any more.
    dropQueued(ended.call);
    return true;
}

bool FakeSipEngine::HoldLine(int LineNo) {
    const bool script = scripted("HoldLine");
    const bool ok = recordBool("HoldLine", {text(LineNo)});
    Line *on = busyLine(LineNo);
    // A line that is still dialing fails like an idle one. Holding a call that is already held
    // succeeds again.
    if (m_lifelike && !script && (!on || on->state != LineState::Connected)) {
        fail("HoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    if (ok && on && on->state == LineState::Connected)
        on->held = true;
    return ok;
}

bool FakeSipEngine::UnHoldLine(int LineNo) {
    const bool script = scripted("UnHoldLine");
    const bool ok = recordBool("UnHoldLine", {text(LineNo)});
    Line *on = busyLine(LineNo);
    if (m_lifelike && !script) {
        if (!on || on->state != LineState::Connected) {
            fail("UnHoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
            return false;
        }
        // Unlike HoldLine(), this does not accept a repeat: a second resume in a row fails.
        if (!on->held) {
            fail("UnHoldLine", QStringLiteral("线路%1无法恢复通话").arg(LineNo));
            return false;
        }
    }
    if (ok && on)
        on->held = false;
    return ok;
}

bool FakeSipEngine::IsLineHold(int LineNo) {
    const bool script = scripted("IsLineHold");
    const bool result = recordBool("IsLineHold", {text(LineNo)}, false);
    if (!m_lifelike || script)
        return result;
    const Line *on = busyLine(LineNo);
    return on && on->held;
}

// Neither recorded nor open to scripted results, and independent of lifelike mode. On false,
// Quality is left as the caller passed it.
bool FakeSipEngine::GetLineQuality(int LineNo, SipCallQuality &Quality) {
    if (!validLine(LineNo) || m_lines[size_t(LineNo)].state != LineState::Connected)
        return false;
    Quality = m_quality[size_t(LineNo)];
    return true;
}

// Only checks the request. The line stays connected until the test calls farEndAcceptsTransfer()
// or farEndRefusesTransfer().
bool FakeSipEngine::TransferCallBlind(int LineNo, const QString &ToUserName) {
    const bool script = scripted("TransferCallBlind");
    const bool ok = recordBool("TransferCallBlind", {text(LineNo), ToUserName});
    if (m_lifelike && !script) {
        const Line *on = busyLine(LineNo);
        if (!on || on->state != LineState::Connected) {
            fail("TransferCallBlind", QStringLiteral("线路%1没有通话").arg(LineNo));
            return false;
        }
        if (!IsDiallableNumber(ToUserName)) {
            fail("TransferCallBlind", QStringLiteral("号码无效: %1").arg(ShownText(ToUserName)));
            return false;
        }
    }
    return ok;
}

bool FakeSipEngine::TransferCallConsult(int LineNoA, int LineNoB) {
    const bool script = scripted("TransferCallConsult");
    const bool ok = recordBool("TransferCallConsult", {text(LineNoA), text(LineNoB)});
    if (m_lifelike && !script) {
        const Line *a = busyLine(LineNoA);
        const Line *b = busyLine(LineNoB);
        // Comparing the pointers catches the same line given twice; a call cannot be joined with
        // itself.
        if (!a || !b || a == b || a->state != LineState::Connected || b->state != LineState::Connected) {
            fail("TransferCallConsult", QStringLiteral("线路%1或线路%2没有通话").arg(LineNoA).arg(LineNoB));
            return false;
        }
    }
    return ok;
}

bool FakeSipEngine::DigitDTMF(int LineNo, const QString &Digit) {
    const bool script = scripted("DigitDTMF");
    const bool ok = recordBool("DigitDTMF", {text(LineNo), Digit});
    if (m_lifelike && !script) {
        // The length is tested first, so at(0) is not reached on empty text. "a" passes through
        // toUpper() but is recorded as given, while "12" fails for its length.
        if (Digit.size() != 1 || !QStringLiteral("0123456789*#ABCD").contains(Digit.at(0).toUpper())) {
            fail("DigitDTMF", QStringLiteral("无效的按键: %1").arg(Digit));
            return false;
        }
        // The dial pad sends its key whether or not a call is up; without one there is nothing to report.
        const Line *on = busyLine(LineNo);
        if (!on || on->state != LineState::Connected)
            return false;
    }
    return ok;
}

bool FakeSipEngine::ForceDigitDTMF(int LineNo, int TypeId, bool Enable) {
    return recordBool("ForceDigitDTMF", {text(LineNo), text(TypeId), text(Enable)});
}

bool FakeSipEngine::RegisterToProxyREC(bool Register, int Expire, const QString &UserName,
                                       const QString &LoginId, const QString &LoginPwd,
                                       const QString &DisplayName, const QString &DomainRealm,
                                       const QString &ProxySIP) {
    return recordBool("RegisterToProxyREC", {text(Register), text(Expire), UserName, LoginId, LoginPwd,
                                             DisplayName, DomainRealm, ProxySIP});
}

bool FakeSipEngine::OpenLineREC(int LineNo, const QString &RTPRxIP, int AudioPortRTP) {
    return recordBool("OpenLineREC", {text(LineNo), RTPRxIP, text(AudioPortRTP)});
}

bool FakeSipEngine::DialCallToREC(int LineNo, const QString &DialNo) {
    return recordBool("DialCallToREC", {text(LineNo), DialNo});
}

bool FakeSipEngine::DialRingEnable(const QString &WaveFile) {
    return recordBool("DialRingEnable", {WaveFile});
}
bool FakeSipEngine::BusyRingEnable(const QString &WaveFile) {
    return recordBool("BusyRingEnable", {WaveFile});
}
bool FakeSipEngine::SetVolumeMic(int Volume) {
    return recordBool("SetVolumeMic", {text(Volume)});
}
// Three decimals are always written, so a gain of 0.5 is recorded as "0.500", and tests have to
// compare with that.
bool FakeSipEngine::SetPlaybackGain(double Gain) {
    return recordBool("SetPlaybackGain", {QString::number(Gain, 'f', 3)});
}
bool FakeSipEngine::SetCaptureGain(double Gain) {
    return recordBool("SetCaptureGain", {QString::number(Gain, 'f', 3)});
}
bool FakeSipEngine::SetMicrophoneMuted(bool Muted) {
    const bool script = scripted("SetMicrophoneMuted");
    const bool ok = recordBool("SetMicrophoneMuted", {text(Muted)});
    if (m_lifelike && !script && !m_initialized) {
        fail("SetMicrophoneMuted", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    // Changes only on success, so microphoneMuted() keeps the former state after a refused
    // request.
    if (ok)
        m_micMuted = Muted;
    return ok;
}
bool FakeSipEngine::SetHoldMusic(const QString &WaveFile) {
    return recordBool("SetHoldMusic", {WaveFile});
}
bool FakeSipEngine::SetSoundDevices(const QString &Output, const QString &Input) {
    return recordBool("SetSoundDevices", {Output, Input});
}
// The result is read as an int, so a scripted value that does not convert to a number counts as 0
// devices.
int FakeSipEngine::GetVideoDevTotal() {
    return record("GetVideoDevTotal", {}, 0).toInt();
}

bool FakeSipEngine::OpenVideoDev(int DeviceId, int Quality) {
    return recordBool("OpenVideoDev", {text(DeviceId), text(Quality)});
}

bool FakeSipEngine::CloseVideoDev() {
    return recordBool("CloseVideoDev", {});
}

bool FakeSipEngine::ActivateQosRTP(int LineNo, int PriorityQos) {
    return recordBool("ActivateQosRTP", {text(LineNo), text(PriorityQos)});
}

bool FakeSipEngine::DeactivateQosRTP(int LineNo) {
    return recordBool("DeactivateQosRTP", {text(LineNo)});
}
