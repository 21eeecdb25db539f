// The user agent's operations, its event dispatch by number and the forwarding to the event target.
#include "sip/VaxSIPUserAgent.h"

#include "sip/VaxSIPEvents.h"

namespace {

// Runs the softphone's SIP calls, adds a recording leg to calls it places or answers, and passes
// engine events to the softphone. Operations go down to TVaxVoIPSIP, in several cases with fixed
// arguments or repeated over the lines. Events come up through InvokeEvent, which picks a handler
// by number and unpacks the parameters; most handlers shown here call the same event on the owner,
// while error messages go to a tray hook shared by all agents. RegisterToProxyREC must succeed
// before a call is made or accepted, or that call gets no recording leg.
TVaxSIPUserAgent::TrayHintHook &trayHintHook() {
    // Built on first use, so a hook can be set before any user agent exists. There is one for the
    // whole process, and setting it again replaces it for every agent.
    static TVaxSIPUserAgent::TrayHintHook hook;
    return hook;
}

// The event's parameters by position, converted to their declared types; a missing or unconvertible
// value becomes 0, empty text or false, so a malformed event never throws.
class EventParams {
public:
    // Keeps a reference to the list and not a copy, so an EventParams must not outlive the list it
    // was made from. InvokeEvent meets this by using a local one.
    explicit EventParams(const QVariantList &params) : m_params(params) {}
    // Reads 64 bits and keeps the low 32, so an unsigned 4294967295 arrives as -1.
    int i32(int index) const { return static_cast<qint32>(at(index).toLongLong()); }
    QString str(int index) const { return at(index).toString(); }
    bool boolean(int index) const { return at(index).toBool(); }
    qint64 i64(int index) const { return at(index).toLongLong(); }

private:
    // Only the upper end is checked, so callers must pass an index of 0 or more. Past the end it
    // returns an invalid QVariant, whose conversions give the 0, empty text or false that the
    // readers above promise.
    QVariant at(int index) const { return index < m_params.size() ? m_params.at(index) : QVariant(); }
    const QVariantList &m_params;
};

// The title of every tray hint that OnVaxErrorMsg shows.
const QString kTrayTitle = QStringLiteral("呼叫中心");

} // namespace

// The backend is moved into the base class, which runs the operations on it. The owner may be
// null: the forwarding handlers test m_owner first and then drop the event.
TVaxSIPUserAgent::TVaxSIPUserAgent(TVaxSIPEventTarget *owner, std::unique_ptr<SipEngine> backend)
    : TVaxVoIPSIP(std::move(backend)), m_owner(owner) {}

// Takes effect for the next error message of any agent. An empty hook turns the hints off, since
// OnVaxErrorMsg tests it before calling.
void TVaxSIPUserAgent::SetTrayHintHook(TrayHintHook hook) {
    trayHintHook() = std::move(hook);
}

// A shorter form of the base operation: the listening address and the outbound proxy are not
// offered to the caller and go down as empty text with port -1.
bool TVaxSIPUserAgent::Initialize(const QString &sDisplayName, const QString &sUserName,
                                  const QString &sAuthLogin, const QString &sAuthPwd,
                                  const QString &sDomainRealm, const QString &sServerAddr, int nServerPort,
                                  bool bUseSoundDevice) {
    return TVaxVoIPSIP::Initialize(QString(), -1, sDisplayName, sUserName, sAuthLogin, sAuthPwd, sDomainRealm,
                                   sServerAddr, nServerPort, QString(), -1, bUseSoundDevice);
}

// Places the call first and starts the recording leg only once the engine has accepted it. The
// returned value speaks for the call alone, so a recording leg that fails does not make the dial
// look failed.
bool TVaxSIPUserAgent::DialCall(int LineNo, const QString &sCallerName, const QString &sCallerId,
                                const QString &DialNo, int InputDeviceId, int OutputDeviceId) {
    // The base class name is needed here: a plain DialCall would call this same method again
    // without end. AcceptCall and RegisterToProxyREC qualify their calls for the same reason.
    const bool result =
        TVaxVoIPSIP::DialCall(LineNo, sCallerName, sCallerId, DialNo, InputDeviceId, OutputDeviceId);
    if (result)
        DialToREC(LineNo);
    return result;
}

// Follows the pattern of DialCall for an answered call: the recording leg uses the line the call
// was accepted on, and its outcome is not reported in the result.
bool TVaxSIPUserAgent::AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) {
    const bool result = TVaxVoIPSIP::AcceptCall(LineNo, CallId, InputDeviceId, OutputDeviceId);
    if (result)
        DialToREC(LineNo);
    return result;
}

// Passes the request on and keeps the engine's answer in m_bEnableREC, the switch that DialToREC
// reads for each later call.
bool TVaxSIPUserAgent::RegisterToProxyREC(bool bRegiter, int Expire, const QString &UserName,
                                          const QString &LoginId, const QString &LoginPwd,
                                          const QString &DisplayName, const QString &DomainRealm,
                                          const QString &ProxySIP) {
    // Cleared before the request so that, if the base call throws, the flag stays false and later
    // calls skip the recording leg.
    m_bEnableREC = false;
    m_bEnableREC = TVaxVoIPSIP::RegisterToProxyREC(bRegiter, Expire, UserName, LoginId, LoginPwd, DisplayName,
                                                   DomainRealm, ProxySIP);
    return m_bEnableREC;
}

// Starts the recording leg for a line that already has its call. It returns nothing because the
// leg is optional: callers go on whatever happens, and OnVaxErrorMsg keeps errors from these two
// operations quiet.
void TVaxSIPUserAgent::DialToREC(int nLineNo) {
    if (!m_bEnableREC)
        return;
    // The order matters: the recording line must be open before it can dial, and when opening
    // fails the dial is not tried. The number dialled is the same for every line.
    if (OpenLineREC(nLineNo, QString(), 0))
        DialCallToREC(nLineNo, QStringLiteral("000"));
}

// Stores the choice and applies it at once. While video is switched off the new device is only
// remembered: SetActiveVideoDevice(1) opens nothing, and a later ActivateVideoDevice(true) opens
// device 1.
void TVaxSIPUserAgent::SetActiveVideoDevice(int nDeviceId) {
    m_nVideoDeviceId = nDeviceId;
    CaptureVideoDevice();
}

// Switching off keeps the stored device and quality, so switching on again reopens the same device
// with the same quality.
void TVaxSIPUserAgent::ActivateVideoDevice(bool bActivate) {
    m_bActivateVideoDevice = bActivate;
    CaptureVideoDevice();
}

// A change during capture closes and reopens the device, because the quality is handed over only
// when the device is opened.
void TVaxSIPUserAgent::SetVideoQuality(int nQuality) {
    m_nVideoQuality = nQuality;
    CaptureVideoDevice();
}

// Brings the engine in line with the three stored settings; each setter ends here, so they can be
// called in any order. Whether the device really opened is not passed back.
void TVaxSIPUserAgent::CaptureVideoDevice() {
    // With no video device there is nothing to close or open. The settings stay stored and are
    // used by the next setter call that finds a device.
    if (GetVideoDevTotal() == 0)
        return;
    // Closed in every case: this is what stops the capture when video is switched off, and it
    // releases the old device before another one or another quality is opened.
    CloseVideoDev();
    if (m_bActivateVideoDevice)
        OpenVideoDev(m_nVideoDeviceId, m_nVideoQuality);
}

bool TVaxSIPUserAgent::ActivateQosRTP(int PriorityQos) {
    bool result = false;
    for (int line = 0; line <= 8; ++line)
        result = TVaxVoIPSIP::ActivateQosRTP(line, PriorityQos);
    return result;
}

// Covers the same fixed range as ActivateQosRTP; keep the two ranges equal, or some lines would
// keep their priority after it is switched off.
void TVaxSIPUserAgent::DeactivateQosRTP() {
    for (int line = 0; line <= 8; ++line)
        TVaxVoIPSIP::DeactivateQosRTP(line);
}

void TVaxSIPUserAgent::ForceDigitDTMF(int nTypeId, bool bEnable) {
    for (int line = 0; line <= GetTotalLine(); ++line)
        TVaxVoIPSIP::ForceDigitDTMF(line, nTypeId, bEnable);
}

bool TVaxSIPUserAgent::SetVolumeBoostMic(bool bEnable) {
    // Boost is the engine's microphone volume 20; switching it off goes back to the engine's default 0.
    const bool result = SetVolumeMic(bEnable ? 20 : 0);
    // True only when boost was asked for and the engine took it. A refused request to switch on
    // leaves false, and a request to switch off leaves false whatever the engine answers.
    m_bBoostMic = bEnable && result;
    return result;
}

// The path is relative and fixed. If the engine reports an error under this operation's name,
// OnVaxErrorMsg shows a hint that names the file, so change the file name in both places.
bool TVaxSIPUserAgent::DialRingEnable() {
    return TVaxVoIPSIP::DialRingEnable(QStringLiteral("../../DialRing.wav"));
}

// Tied to OnVaxErrorMsg in the same way as DialRingEnable, through the operation's name and the
// file name in the hint.
bool TVaxSIPUserAgent::BusyRingEnable() {
    return TVaxVoIPSIP::BusyRingEnable(QStringLiteral("../../BusyRing.wav"));
}

// Entry point for engine events. Each case reads the parameters by position and type, so the
// indexes must match the order in which the backend sends them. For example, a registration
// failure sent as {403, "Forbidden"} calls OnFailToRegister(403, "Forbidden"), and one sent as
// {403} calls it with empty text. The handler runs to its end before this returns.
void TVaxSIPUserAgent::InvokeEvent(int DispID, const QVariantList &Params) {
    const EventParams p(Params);
    switch (DispID) {
    case VaxEvent::OnInitialized:
        return OnInitialized();
    case VaxEvent::OnUnInitialized:
        return OnUnInitialized();
    case VaxEvent::OnConnectingToRegister:
        return OnConnectingToRegister();
    case VaxEvent::OnTryingToRegister:
        return OnTryingToRegister();
    case VaxEvent::OnFailToRegister:
        return OnFailToRegister(p.i32(0), p.str(1));
    case VaxEvent::OnSuccessToRegister:
        return OnSuccessToRegister();
    case VaxEvent::OnConnectingToReRegister:
        return OnConnectingToReRegister();
    case VaxEvent::OnTryingToReRegister:
        return OnTryingToReRegister();
    case VaxEvent::OnFailToReRegister:
        return OnFailToReRegister(p.i32(0), p.str(1));
    case VaxEvent::OnSuccessToReRegister:
        return OnSuccessToReRegister();
    case VaxEvent::OnTryingToUnRegister:
        return OnTryingToUnRegister();
    case VaxEvent::OnFailToUnRegister:
        return OnFailToUnRegister();
    case VaxEvent::OnSuccessToUnRegister:
        return OnSuccessToUnRegister();
    case VaxEvent::OnTryingToRegisterREC:
        return OnTryingToRegisterREC();
    case VaxEvent::OnFailToRegisterREC:
        return OnFailToRegisterREC(p.i32(0), p.str(1));
    case VaxEvent::OnSuccessToRegisterREC:
        return OnSuccessToRegisterREC();
    case VaxEvent::OnTryingToReRegisterREC:
        return OnTryingToReRegisterREC();
    case VaxEvent::OnFailToReRegisterREC:
        return OnFailToReRegisterREC(p.i32(0), p.str(1));
    case VaxEvent::OnSuccessToReRegisterREC:
        return OnSuccessToReRegisterREC();
    case VaxEvent::OnTryingToUnRegisterREC:
        return OnTryingToUnRegisterREC();
    case VaxEvent::OnFailToUnRegisterREC:
        return OnFailToUnRegisterREC();
    case VaxEvent::OnSuccessToUnRegisterREC:
        return OnSuccessToUnRegisterREC();
    case VaxEvent::OnDialCallStarted:
        return OnDialCallStarted(p.i32(0), p.str(1), p.str(2), p.str(3));
    case VaxEvent::OnDialingCall:
        return OnDialingCall(p.i32(0), p.i32(1), p.str(2));
    case VaxEvent::OnDialCallFailed:
        return OnDialCallFailed(p.i32(0), p.i32(1), p.str(2), p.str(3));
    case VaxEvent::OnConnectedCall:
        return OnConnectedCall(p.i32(0), p.str(1), p.i32(2));
    case VaxEvent::OnHungupCall:
        return OnHungupCall(p.i32(0));
    case VaxEvent::OnIncomingCallStarted:
        // All six texts are unpacked here, though the handler forwards only the first three.
        return OnIncomingCallStarted(p.str(0), p.str(1), p.str(2), p.str(3), p.str(4), p.str(5));
    case VaxEvent::OnIncomingCallEnded:
        return OnIncomingCallEnded(p.str(0));
    case VaxEvent::OnRingToneStarted:
        return OnRingToneStarted(p.str(0));
    case VaxEvent::OnRingToneEnded:
        return OnRingToneEnded(p.str(0));
    case VaxEvent::OnTransferCallAccepted:
        return OnTransferCallAccepted(p.i32(0));
    case VaxEvent::OnTransferCallFailed:
        return OnTransferCallFailed(p.i32(0), p.i32(1), p.str(2));
    case VaxEvent::OnPlayWaveDone:
        return OnPlayWaveDone(p.i32(0));
    case VaxEvent::OnDigitDTMF:
        return OnDigitDTMF(p.i32(0), p.str(1));
    case VaxEvent::OnMsgNOTIFY:
        return OnMsgNOTIFY(p.str(0));
    case VaxEvent::OnVoiceMailMsg:
        return OnVoiceMailMsg(p.boolean(0), p.i32(1), p.i32(2), p.i32(3), p.i32(4), p.str(5));
    case VaxEvent::OnIncomingDiagnostic:
        return OnIncomingDiagnostic(p.str(0), p.str(1), p.i32(2));
    case VaxEvent::OnOutgoingDiagnostic:
        return OnOutgoingDiagnostic(p.str(0), p.str(1), p.i32(2));
    case VaxEvent::OnSessionLostEvent:
        return OnSessionLostEvent(p.i32(0));
    case VaxEvent::OnSuccessToHold:
        return OnSuccessToHold(p.i32(0));
    case VaxEvent::OnTryingToHold:
        return OnTryingToHold(p.i32(0));
    case VaxEvent::OnFailToHold:
        return OnFailToHold(p.i32(0));
    case VaxEvent::OnSuccessToUnHold:
        return OnSuccessToUnHold(p.i32(0));
    case VaxEvent::OnTryingToUnHold:
        return OnTryingToUnHold(p.i32(0));
    case VaxEvent::OnFailToUnHold:
        return OnFailToUnHold(p.i32(0));
    case VaxEvent::OnChatContactStatus:
        return OnChatContactStatus(p.str(0), p.i32(1));
    case VaxEvent::OnChatSendMsgTextSuccess:
        return OnChatSendMsgTextSuccess(p.str(0), p.str(1), p.i32(2));
    case VaxEvent::OnChatSendMsgTextFail:
        return OnChatSendMsgTextFail(p.str(0), p.i32(1), p.str(2), p.str(3), p.i32(4));
    case VaxEvent::OnChatSendMsgTypingSuccess:
        return OnChatSendMsgTypingSuccess(p.str(0), p.i32(1));
    case VaxEvent::OnChatSendMsgTypingFail:
        return OnChatSendMsgTypingFail(p.str(0), p.i32(1), p.str(2), p.i32(3));
    case VaxEvent::OnChatRecvMsgText:
        return OnChatRecvMsgText(p.str(0), p.str(1), p.boolean(2));
    case VaxEvent::OnChatRecvMsgTypingStart:
        return OnChatRecvMsgTypingStart(p.str(0));
    case VaxEvent::OnChatRecvMsgTypingStop:
        return OnChatRecvMsgTypingStop(p.str(0));
    case VaxEvent::OnVoiceStreamPCM:
        // The second value is read with i64 because it is 64 bits wide; i32 would cut off its
        // upper half. The two video frame events below do the same.
        return OnVoiceStreamPCM(p.i32(0), p.i64(1), p.i32(2));
    case VaxEvent::OnDetectedAMD:
        return OnDetectedAMD(p.i32(0), p.boolean(1));
    case VaxEvent::OnHoldCall:
        return OnHoldCall(p.i32(0));
    case VaxEvent::OnUnHoldCall:
        return OnUnHoldCall(p.i32(0));
    case VaxEvent::OnVideoDeviceFrameRGB:
        return OnVideoDeviceFrameRGB(p.i32(0), p.i64(1), p.i32(2), p.i32(3), p.i32(4));
    case VaxEvent::OnVideoRemoteFrameRGB:
        return OnVideoRemoteFrameRGB(p.i32(0), p.i64(1), p.i32(2), p.i32(3), p.i32(4));
    case VaxEvent::OnVideoRemoteStarted:
        return OnVideoRemoteStarted(p.i32(0));
    case VaxEvent::OnVideoRemoteEnded:
        return OnVideoRemoteEnded(p.i32(0));
    case VaxEvent::OnServerConnectingREC:
        return OnServerConnectingREC(p.i32(0), p.i32(1), p.str(2));
    case VaxEvent::OnServerConnectedREC:
        return OnServerConnectedREC(p.i32(0));
    case VaxEvent::OnServerFailedREC:
        return OnServerFailedREC(p.i32(0), p.i32(1), p.str(2));
    case VaxEvent::OnServerHungupREC:
        return OnServerHungupREC(p.i32(0));
    case VaxEvent::OnAudioDeviceMicVU:
        return OnAudioDeviceMicVU(p.i32(0));
    case VaxEvent::OnAudioDeviceSpkVU:
        return OnAudioDeviceSpkVU(p.i32(0));
    case VaxEvent::OnVaxErrorMsg:
        return OnVaxErrorMsg(p.str(0), p.str(1), p.i32(2));
    default:
        // 0 and below, the call-history and network-reachability events (67, 68) and 72 and above.
        return;
    }
}

// Forwarding: each handler passes its event on to the owner unchanged.
#define QUOR_FORWARD(call)                                                                                   \
    do {                                                                                                     \
        if (m_owner)                                                                                         \
            m_owner->call;                                                                                   \
    } while (false)

// The owner's name for this event is OnVaxInitialize. This handler and the next are the two whose
// names differ between agent and owner.
void TVaxSIPUserAgent::OnInitialized() {
    QUOR_FORWARD(OnVaxInitialize());
}
void TVaxSIPUserAgent::OnUnInitialized() {
    QUOR_FORWARD(OnVaxUnInitialize());
}
void TVaxSIPUserAgent::OnConnectingToRegister() {
    QUOR_FORWARD(OnConnectingToRegister());
}
void TVaxSIPUserAgent::OnTryingToRegister() {
    QUOR_FORWARD(OnTryingToRegister());
}

// An event that came without its parameters reaches the owner as status 0 with empty text, so the
// owner cannot count on a real SIP status here.
void TVaxSIPUserAgent::OnFailToRegister(int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnFailToRegister(StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnSuccessToRegister() {
    QUOR_FORWARD(OnSuccessToRegister());
}
// Renewals are reported apart from the first registration, so the owner can treat a failed renewal
// differently from a failed login.
void TVaxSIPUserAgent::OnConnectingToReRegister() {
    QUOR_FORWARD(OnConnectingToReRegister());
}
void TVaxSIPUserAgent::OnTryingToReRegister() {
    QUOR_FORWARD(OnTryingToReRegister());
}

void TVaxSIPUserAgent::OnFailToReRegister(int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnFailToReRegister(StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnSuccessToReRegister() {
    QUOR_FORWARD(OnSuccessToReRegister());
}
void TVaxSIPUserAgent::OnTryingToUnRegister() {
    QUOR_FORWARD(OnTryingToUnRegister());
}
// Unlike a failed registration, this event carries no status or reason.
void TVaxSIPUserAgent::OnFailToUnRegister() {
    QUOR_FORWARD(OnFailToUnRegister());
}
void TVaxSIPUserAgent::OnSuccessToUnRegister() {
    QUOR_FORWARD(OnSuccessToUnRegister());
}
// The recording account has its own set of registration events, so its state does not mix with
// that of the agent's main account.
void TVaxSIPUserAgent::OnTryingToRegisterREC() {
    QUOR_FORWARD(OnTryingToRegisterREC());
}

// Only reports the failure. The recording switch m_bEnableREC is not touched here; it is set in
// RegisterToProxyREC.
void TVaxSIPUserAgent::OnFailToRegisterREC(int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnFailToRegisterREC(StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnSuccessToRegisterREC() {
    QUOR_FORWARD(OnSuccessToRegisterREC());
}
void TVaxSIPUserAgent::OnTryingToReRegisterREC() {
    QUOR_FORWARD(OnTryingToReRegisterREC());
}

void TVaxSIPUserAgent::OnFailToReRegisterREC(int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnFailToReRegisterREC(StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnSuccessToReRegisterREC() {
    QUOR_FORWARD(OnSuccessToReRegisterREC());
}
void TVaxSIPUserAgent::OnTryingToUnRegisterREC() {
    QUOR_FORWARD(OnTryingToUnRegisterREC());
}
void TVaxSIPUserAgent::OnFailToUnRegisterREC() {
    QUOR_FORWARD(OnFailToUnRegisterREC());
}
void TVaxSIPUserAgent::OnSuccessToUnRegisterREC() {
    QUOR_FORWARD(OnSuccessToUnRegisterREC());
}

void TVaxSIPUserAgent::OnDialCallStarted(int LineNo, const QString &CallerName, const QString &CallerId,
                                         const QString &DialNo) {
    QUOR_FORWARD(OnDialCallStarted(LineNo, CallerName, CallerId, DialNo));
}

void TVaxSIPUserAgent::OnDialingCall(int LineNo, int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnDialingCall(LineNo, StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnDialCallFailed(int LineNo, int StatusCode, const QString &ReasonPhrase,
                                        const QString &Contact) {
    QUOR_FORWARD(OnDialCallFailed(LineNo, StatusCode, ReasonPhrase, Contact));
}

void TVaxSIPUserAgent::OnConnectedCall(int LineNo, const QString &ToRTPIP, int ToRTPPort) {
    QUOR_FORWARD(OnConnectedCall(LineNo, ToRTPIP, ToRTPPort));
}

void TVaxSIPUserAgent::OnHungupCall(int LineNo) {
    QUOR_FORWARD(OnHungupCall(LineNo));
}

void TVaxSIPUserAgent::OnIncomingCallStarted(const QString &CallId, const QString &CallerName,
                                             const QString &CallerId, const QString &, const QString &,
                                             const QString &) {
    // The softphone needs only who is calling; the dialled number and the URIs are dropped.
    QUOR_FORWARD(OnIncomingCallStarted(CallId, CallerName, CallerId));
}

// Events of a call still ringing in are keyed by CallId and not by line, because a line is tied to
// the call only when AcceptCall names both.
void TVaxSIPUserAgent::OnIncomingCallEnded(const QString &CallId) {
    QUOR_FORWARD(OnIncomingCallEnded(CallId));
}
void TVaxSIPUserAgent::OnRingToneStarted(const QString &CallId) {
    QUOR_FORWARD(OnRingToneStarted(CallId));
}
void TVaxSIPUserAgent::OnRingToneEnded(const QString &CallId) {
    QUOR_FORWARD(OnRingToneEnded(CallId));
}
void TVaxSIPUserAgent::OnTransferCallAccepted(int LineNo) {
    QUOR_FORWARD(OnTransferCallAccepted(LineNo));
}

void TVaxSIPUserAgent::OnTransferCallFailed(int LineNo, int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnTransferCallFailed(LineNo, StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnPlayWaveDone(int LineNo) {
    QUOR_FORWARD(OnPlayWaveDone(LineNo));
}
void TVaxSIPUserAgent::OnDigitDTMF(int LineNo, const QString &Digit) {
    QUOR_FORWARD(OnDigitDTMF(LineNo, Digit));
}

void TVaxSIPUserAgent::OnDetectedAMD(int LineNo, bool IsHuman) {
    // The softphone's handler takes the flag in its -1 / 0 form.
    QUOR_FORWARD(OnDetectedAMD(LineNo, IsHuman ? -1 : 0));
}

void TVaxSIPUserAgent::OnServerConnectingREC(int LineNo, int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnServerConnectingREC(LineNo, StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnServerConnectedREC(int LineNo) {
    QUOR_FORWARD(OnServerConnectedREC(LineNo));
}

// This failure does reach the owner. What OnVaxErrorMsg silences is the error message of the two
// recording operations, not this event.
void TVaxSIPUserAgent::OnServerFailedREC(int LineNo, int StatusCode, const QString &ReasonPhrase) {
    QUOR_FORWARD(OnServerFailedREC(LineNo, StatusCode, ReasonPhrase));
}

void TVaxSIPUserAgent::OnServerHungupREC(int LineNo) {
    QUOR_FORWARD(OnServerHungupREC(LineNo));
}
void TVaxSIPUserAgent::OnAudioDeviceMicVU(int LevelVU) {
    QUOR_FORWARD(OnAudioDeviceMicVU(LevelVU));
}
void TVaxSIPUserAgent::OnAudioDeviceSpkVU(int LevelVU) {
    QUOR_FORWARD(OnAudioDeviceSpkVU(LevelVU));
}

#undef QUOR_FORWARD

// The one handler here that bypasses the owner: the message goes to the tray hook, chosen by the
// name of the failed operation. The third parameter is ignored.
void TVaxSIPUserAgent::OnVaxErrorMsg(const QString &sFuncName, const QString &sErrorMsg, int) {
    // The REC leg is best effort: its failures stay silent.
    if (sFuncName == QLatin1String("OpenLineREC") || sFuncName == QLatin1String("DialCallToREC"))
        return;
    // The engine's own text is the default. The two ring operations get a fixed text that names
    // the missing wave file instead.
    QString hint = sErrorMsg;
    if (sFuncName == QLatin1String("BusyRingEnable"))
        hint = QStringLiteral("无法找到或访问BusyRing.wav文件");
    else if (sFuncName == QLatin1String("DialRingEnable"))
        hint = QStringLiteral("无法找到或访问DialRing.wav文件");
    // With no hook set, the message is dropped without a trace.
    if (trayHintHook())
        trayHintHook()(kTrayTitle, hint);
}
