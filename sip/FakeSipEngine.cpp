// The scripted test backend: call log, scripted results, events raised on demand.
#include "sip/FakeSipEngine.h"

namespace {

// Plays a SIP engine with no network or sound behind it. Each operation turns its arguments into
// text and passes them with its own name to record, mostly through recordBool, which logs the call
// and picks the scripted result. Tests script and query by those same names, so a misspelt name
// silently matches nothing. Operations keep no line state and raise no events: after a successful
// DialCall, IsLineBusy still answers false until a test sets it otherwise.
QString text(int value) {
    return QString::number(value);
}
// Without this overload a bool would convert to int and be logged as "1" or "0".
QString text(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Builds the texts anew from m_calls on each request, so the returned list does not grow with
// later calls.
QStringList FakeSipEngine::log() const {
    QStringList lines;
    for (const Call &call : m_calls)
        lines << call.toString();
    return lines;
}

// Returns copies in call order, which stay valid after clearCalls.
QList<FakeSipEngine::Call> FakeSipEngine::callsOf(const QString &op) const {
    QList<Call> found;
    for (const Call &call : m_calls)
        if (call.op == op)
            found << call;
    return found;
}

// Searches from the newest call backwards. An operation without arguments, such as UnInitialize,
// also gives an empty list, so use count to learn whether it was called.
QStringList FakeSipEngine::lastCall(const QString &op) const {
    for (auto it = m_calls.crbegin(); it != m_calls.crend(); ++it)
        if (it->op == op)
            return it->args;
    return {};
}

// Stays in force for every later call of op until set to false; clearCalls does not reset it.
void FakeSipEngine::setThrows(const QString &op, bool throws) {
    m_throws[op] = throws;
}

// Decides every operation's outcome in a fixed order: throw, then one-time result, then standing
// result, then fallback. After pushResult("DialCall", false), the first DialCall returns false and
// the second returns the default true.
QVariant FakeSipEngine::record(const QString &op, const QStringList &args, const QVariant &fallback) {
    // Logged before anything can throw, so a failing operation still appears in the log.
    m_calls << Call{op, args};
    // An operation never set reads as false. Throwing leaves the queued one-time results in place
    // for later calls.
    if (m_throws.value(op))
        throw ESipEngineError(("fake engine: " + op + " failed").toStdString());
    // A used-up queue stays in the hash, so finding the entry is not enough: dequeue on an empty
    // queue is not allowed.
    auto once = m_once.find(op);
    if (once != m_once.end() && !once->isEmpty())
        return once->dequeue();
    return m_results.value(op, fallback);
}

// Logs all twelve arguments in parameter order, the password as plain text; tests find each by its
// position, for example ListenPort at index 1.
bool FakeSipEngine::Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                               const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                               const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                               const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) {
    return recordBool("Initialize",
                      {ListenIP, text(ListenPort), DisplayName, UserName, AuthLogin, AuthPwd, DomainRealm,
                       ServerAddr, text(ServerPort), ProxyAddr, text(ProxyPort), text(UseSoundDevice)});
}

// The result is dropped, but a scripted throw still takes effect.
void FakeSipEngine::UnInitialize() {
    record("UnInitialize", {}, QVariant());
}
bool FakeSipEngine::RegisterToProxy(int Expire) {
    return recordBool("RegisterToProxy", {text(Expire)});
}
bool FakeSipEngine::EnableKeepAlive(int Seconds) {
    return recordBool("EnableKeepAlive", {text(Seconds)});
}
// Defaults to false, so lines look free unless a test says otherwise.
bool FakeSipEngine::IsLineBusy(int LineNo) {
    return recordBool("IsLineBusy", {text(LineNo)}, false);
}

bool FakeSipEngine::DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                             const QString &DialNo, int InputDeviceId, int OutputDeviceId) {
    return recordBool(
        "DialCall", {text(LineNo), CallerName, CallerId, DialNo, text(InputDeviceId), text(OutputDeviceId)});
}

// CallId is the second argument in the log, after the line.
bool FakeSipEngine::AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) {
    return recordBool("AcceptCall", {text(LineNo), CallId, text(InputDeviceId), text(OutputDeviceId)});
}

bool FakeSipEngine::RejectCall(const QString &CallId) {
    return recordBool("RejectCall", {CallId});
}
bool FakeSipEngine::DisconnectCall(int LineNo) {
    return recordBool("DisconnectCall", {text(LineNo)});
}
bool FakeSipEngine::HoldLine(int LineNo) {
    return recordBool("HoldLine", {text(LineNo)});
}
bool FakeSipEngine::UnHoldLine(int LineNo) {
    return recordBool("UnHoldLine", {text(LineNo)});
}
// Does not follow HoldLine or UnHoldLine; a test that needs a held line scripts this result.
bool FakeSipEngine::IsLineHold(int LineNo) {
    return recordBool("IsLineHold", {text(LineNo)}, false);
}

bool FakeSipEngine::TransferCallBlind(int LineNo, const QString &ToUserName) {
    return recordBool("TransferCallBlind", {text(LineNo), ToUserName});
}

bool FakeSipEngine::TransferCallConsult(int LineNoA, int LineNoB) {
    return recordBool("TransferCallConsult", {text(LineNoA), text(LineNoB)});
}

bool FakeSipEngine::DigitDTMF(int LineNo, const QString &Digit) {
    return recordBool("DigitDTMF", {text(LineNo), Digit});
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
// Fixed at three decimals so that tests can compare text: 0.5 is logged as "0.500", and smaller
// differences are rounded away.
bool FakeSipEngine::SetPlaybackGain(double Gain) {
    return recordBool("SetPlaybackGain", {QString::number(Gain, 'f', 3)});
}
bool FakeSipEngine::SetCaptureGain(double Gain) {
    return recordBool("SetCaptureGain", {QString::number(Gain, 'f', 3)});
}
bool FakeSipEngine::SetSoundDevices(const QString &Output, const QString &Input) {
    return recordBool("SetSoundDevices", {Output, Input});
}
// Calls record directly because the result is a number; recordBool would reduce it to true or
// false.
int FakeSipEngine::GetVideoDevTotal() {
    return record("GetVideoDevTotal", {}, 0).toInt();
}

bool FakeSipEngine::OpenVideoDev(int DeviceId, int Quality) {
    return recordBool("OpenVideoDev", {text(DeviceId), text(Quality)});
}

// With no arguments the log line reads "CloseVideoDev()".
bool FakeSipEngine::CloseVideoDev() {
    return recordBool("CloseVideoDev", {});
}

// Values are recorded without a range check, so a test sees exactly what the caller passed.
bool FakeSipEngine::ActivateQosRTP(int LineNo, int PriorityQos) {
    return recordBool("ActivateQosRTP", {text(LineNo), text(PriorityQos)});
}

bool FakeSipEngine::DeactivateQosRTP(int LineNo) {
    return recordBool("DeactivateQosRTP", {text(LineNo)});
}
