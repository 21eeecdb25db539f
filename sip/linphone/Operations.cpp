// The engine's operations, as the binding calls them, and the plugin's entry.
#include "sip/linphone/EnginePrivate.h"

#include "sip/ShownText.h"
#include "sip/VaxSIPEvents.h"

#include <QFileInfo>
#include <QStringList>

#include <linphone/core.h>

#include <algorithm>

using namespace linphonebackend;

namespace {

// Takes one key per call: "12" fails on its size, and an empty string fails there too, before
// at(0) is reached. Lower case passes because the character is raised first, so "a" counts as "A";
// DigitDTMF raises it again before queueing.
bool isDtmfDigit(const QString &digit) {
    return digit.size() == 1 && QStringLiteral("0123456789*#ABCD").contains(digit.at(0).toUpper());
}

QStringList cameras(const std::shared_ptr<linphone::Core> &core) {
    QStringList found;
    if (!core)
        return found;
    for (const auto &id : core->getVideoDevicesList()) {
        const QString name = qs(id);
        if (!name.startsWith(QLatin1String("StaticImage")) && !name.contains(QLatin1String("NoWebcam")))
            found << name;
    }
    return found;
}

} // namespace

// The plugin's entry: the program owns the engine made here.
extern "C" Q_DECL_EXPORT SipEngine *quor_create_sip_engine(const QString &dataFolder) {
    return new LinphoneSipEngine(dataFolder);
}

LinphoneSipEngine::LinphoneSipEngine(const QString &dataFolder)
    : d(std::make_unique<Impl>(this, dataFolder)) {}

// Defaulted here, where EnginePrivate.h has made Impl a complete type; the unique_ptr could not
// destroy an Impl that is merely declared.
LinphoneSipEngine::~LinphoneSipEngine() = default;

void LinphoneSipEngine::deliver(int dispId, const QVariantList &params) {
    emitEvent(dispId, params);
}

bool LinphoneSipEngine::Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                                   const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                                   const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                                   const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) {
    // A second Initialize without UnInitialize is allowed: whatever runs is shut down first, so
    // start() does not build on the core, account or calls of the earlier session.
    d->shutdown(false);
    return d->start(ListenIP, ListenPort, DisplayName, UserName, AuthLogin, AuthPwd, DomainRealm, ServerAddr,
                    ServerPort, ProxyAddr, ProxyPort, UseSoundDevice);
}

void LinphoneSipEngine::UnInitialize() {
    d->shutdown(true);
}

bool LinphoneSipEngine::RegisterToProxy(int Expire) {
    d->wake();
    if (!d->m_core || !d->m_account) {
        d->failed("RegisterToProxy", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    // The account's current parameters are not edited in place: the changes go into a clone and
    // take effect together at setParams below.
    auto params = d->m_account->getParams()->clone();
    params->setExpires(Expire > 0 ? Expire : 1800);
    params->enableRegister(true);
    // Every registration begins with a new token in the Contact (see Screen.h).
    params->setContactUriParameters(d->renewToken());
    // This state is reset before the account is touched, because the server probe reads it too: no
    // probe goes out until a registration was requested, and a silent server is not reported as a
    // lost registration while m_registered is false.
    d->m_registerRequested = true;
    d->m_registered = false;
    // Must follow the same rule as setExpires above (zero or less means 1800), or the engine would
    // remember another period than the one it asked the server for.
    d->m_askedExpires = Expire > 0 ? Expire : 1800;
    d->m_refreshPeriodMs = 0;
    d->m_lastRegistered.invalidate();
    d->m_refreshDue = -1;
    // A retry still pending from an earlier failure would register a second time on top of this
    // attempt. The delay also goes back to its first step, so a fresh request does not inherit a
    // long wait.
    d->m_registerRetry.stop();
    d->m_registerRetryMs = kRegisterRetryFirstMs;
    d->post(VaxEvent::OnConnectingToRegister);
    if (d->m_account->setParams(params) != 0) {
        d->failed("RegisterToProxy", QStringLiteral("注册参数无效"));
        return false;
    }
    d->m_account->refreshRegister();
    return true;
}

void LinphoneSipEngine::SetRefusedRetryDelay(int Ms) {
    // The delay belongs to Impl as a whole, not to one engine, so it can be set before Initialize
    // and outlasts a restart. Zero or less brings back the default.
    Impl::s_refusedRetryMs = Ms > 0 ? Ms : kRegisterRefusedRetryMs;
}

void LinphoneSipEngine::SetTrustedPeersOnly(bool TrustedOnly) {
    d->setTrustedOnly(TrustedOnly);
}

bool LinphoneSipEngine::EnableKeepAlive(int Seconds) {
    d->wake();
    if (!d->m_core) {
        d->failed("EnableKeepAlive", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    // liblinphone reads the period only when a core is created: a new one applies from the next start.
    if (Seconds > 0)
        Impl::s_keepAliveMs = Seconds * 1000;
    // A negative due time means the keep-alive is off. Enabling it again while it is on leaves the
    // running due time alone; switching it on from off, or switching it off, goes through
    // keepAliveArmed.
    const bool wasOn = d->m_keepAliveDue >= 0;
    d->m_core->enableKeepAlive(Seconds > 0);
    if (Seconds <= 0 || !wasOn)
        d->keepAliveArmed(Seconds > 0);
    return true;
}

bool LinphoneSipEngine::IsLineBusy(int LineNo) {
    // A ringing incoming call does not make a line busy: its line stays -1 until AcceptCall gives
    // it one.
    return d->onLine(LineNo) != nullptr;
}

bool LinphoneSipEngine::DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                                 const QString &DialNo, int, int) {
    d->wake();
    if (!d->m_core) {
        d->failed("DialCall", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    if (LineNo < 0 || LineNo >= kLineCount) {
        d->failed("DialCall", QStringLiteral("线路%1不可用").arg(LineNo));
        return false;
    }
    // Indexing m_lines directly depends on the range check above having come first.
    if (d->m_lines[LineNo]) {
        d->failed("DialCall", QStringLiteral("线路%1正忙").arg(LineNo));
        return false;
    }
    auto address = d->targetAddress(DialNo);
    if (!address) {
        d->failed("DialCall", QStringLiteral("号码无效: %1").arg(ShownText(DialNo)));
        return false;
    }
    auto params = d->m_core->createCallParams(nullptr);
    params->enableVideo(false);
    params->setMediaEncryption(d->m_mediaEncryption);
    auto tracked = std::make_shared<TrackedCall>();
    tracked->line = LineNo;
    // Track the call before liblinphone reports its first states, which it does inside the invite.
    d->m_calls.push_back(tracked);
    d->m_lines[LineNo] = tracked;
    // While the invite runs, tracked->call is still null, so a state reported from inside it
    // cannot be matched by call; m_pendingDial names the record it belongs to. It is cleared as
    // soon as the invite returns, so that no later call is taken for this one.
    d->m_pendingDial = tracked;
    auto call = d->m_core->inviteAddressWithParams(address, params);
    d->m_pendingDial.reset();
    if (!call) {
        // No call came of it, so both references made above are undone; a record left in m_lines
        // would keep the line busy for the next dial.
        std::erase(d->m_calls, tracked);
        d->m_lines[LineNo].reset();
        d->failed("DialCall", QStringLiteral("无法呼叫 %1").arg(ShownText(DialNo)));
        return false;
    }
    tracked->call = call;
    if (auto log = call->getCallLog())
        tracked->callId = qs(log->getCallId());
    d->markDevicesStale();
    d->post(VaxEvent::OnDialCallStarted, {LineNo, CallerName, CallerId, DialNo});
    return true;
}

bool LinphoneSipEngine::AcceptCall(int LineNo, const QString &CallId, int, int) {
    d->wake();
    if (!d->m_core) {
        d->failed("AcceptCall", QStringLiteral("SIP引擎未初始化"));
        return false;
    }
    if (LineNo < 0 || LineNo >= kLineCount) {
        d->failed("AcceptCall", QStringLiteral("线路%1不可用").arg(LineNo));
        return false;
    }
    if (d->m_lines[LineNo]) {
        d->failed("AcceptCall", QStringLiteral("线路%1正忙").arg(LineNo));
        return false;
    }
    std::shared_ptr<TrackedCall> tracked;
    // A call qualifies while it rings: incoming, not ended and on no line yet. A call that has
    // ended may still be in m_calls, and one already answered has a line, so the id alone is not
    // enough.
    for (const auto &candidate : d->m_calls)
        if (candidate->incoming && !candidate->ended && candidate->line < 0 && candidate->callId == CallId)
            tracked = candidate;
    if (!tracked) {
        d->failed("AcceptCall", QStringLiteral("找不到来电 %1").arg(CallId));
        return false;
    }
    auto params = d->m_core->createCallParams(tracked->call);
    if (params) {
        params->enableVideo(false);
        params->setMediaEncryption(d->m_mediaEncryption);
    }
    // The line is the call's before the answer: liblinphone reports the connection inside acceptWithParams.
    tracked->line = LineNo;
    d->m_lines[LineNo] = tracked;
    if (!params || tracked->call->acceptWithParams(params) != 0) {
        // The call may have ended inside acceptWithParams and its slot may have been emptied or
        // reused by then, so the slot is cleared only if it still holds this call.
        if (d->m_lines[LineNo] == tracked)
            d->m_lines[LineNo].reset();
        // A call that is still alive goes back to ringing: with line -1, AcceptCall and RejectCall
        // can find it again. One that has ended keeps the line it had.
        if (!tracked->ended)
            tracked->line = -1;
        d->failed("AcceptCall", QStringLiteral("无法接听来电"));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::RejectCall(const QString &CallId) {
    d->wake();
    if (!d->m_core)
        return false;
    for (const auto &tracked : d->m_calls) {
        if (tracked->incoming && !tracked->ended && tracked->line < 0 && tracked->callId == CallId) {
            // Both flags are set before the decline, since the end can be reported from inside it.
            // callEndEvent returns 0 for localEnd alone; with rejected set as well, an incoming
            // call on line -1 yields OnIncomingCallEnded.
            tracked->localEnd = true;
            tracked->rejected = true;
            // A ringing call sits on no line, so the caller's DisconnectCall on line 0 could not end it:
            // a call that cannot be declined is ended here, and the caller gets a final answer either way.
            if (tracked->call->decline(linphone::Reason::Busy) != 0 && tracked->call->terminate() != 0) {
                d->failed("RejectCall", QStringLiteral("无法拒接来电"));
                return false;
            }
            return true;
        }
    }
    d->failed("RejectCall", QStringLiteral("找不到来电 %1").arg(CallId));
    return false;
}

bool LinphoneSipEngine::DisconnectCall(int LineNo) {
    d->wake();
    // An idle line is the usual case (the far end hung up first): nothing to do, nothing to report.
    auto tracked = d->onLine(LineNo);
    if (!tracked)
        return false;
    // Set before terminate(), which reports the end at once: with localEnd true and rejected
    // false, callEndEvent returns 0 and the program gets no event for its own hang-up.
    tracked->localEnd = true;
    // The line is free from here on, before the far end has confirmed the BYE, so the next call
    // can take it. The local pointer keeps the record alive for the rest of the method.
    d->m_lines[LineNo].reset();
    const auto state = tracked->call->getState();
    if (state == linphone::Call::State::End || state == linphone::Call::State::Error ||
        state == linphone::Call::State::Released)
        return true;
    if (tracked->call->terminate() != 0) {
        d->failed("DisconnectCall", QStringLiteral("无法挂断线路%1").arg(LineNo));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::HoldLine(int LineNo) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("HoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    const auto state = tracked->call->getState();
    // Holding a held line succeeds without a second re-INVITE.
    if (state == linphone::Call::State::Paused || state == linphone::Call::State::Pausing)
        return true;
    // Comes before pause() because the music must be in place when the hold begins. The call's
    // state is not yet Pausing, so applyPlayFile cannot see the hold for itself and is told by the
    // argument; without a microphone it would otherwise choose the silence file.
    d->applyPlayFile(true);
    if (tracked->call->pause() != 0) {
        d->failed("HoldLine", QStringLiteral("线路%1无法保持").arg(LineNo));
        return false;
    }
    return true;
}

bool LinphoneSipEngine::UnHoldLine(int LineNo) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("UnHoldLine", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    if (tracked->call->resume() != 0) {
        d->failed("UnHoldLine", QStringLiteral("线路%1无法恢复通话").arg(LineNo));
        return false;
    }
    // Runs after resume(), once this call is no longer in a paused state. With false,
    // applyPlayFile goes by the calls' own states, so if another line is still on hold the music
    // stays.
    d->applyPlayFile(false);
    return true;
}

bool LinphoneSipEngine::IsLineHold(int LineNo) {
    auto tracked = d->onLine(LineNo);
    if (!tracked)
        return false;
    const auto state = tracked->call->getState();
    // Pausing counts as held although the far end has not confirmed yet. A call the far end put on
    // hold is in another state (PausedByRemote) and gives false.
    return state == linphone::Call::State::Pausing || state == linphone::Call::State::Paused;
}

bool LinphoneSipEngine::TransferCallBlind(int LineNo, const QString &ToUserName) {
    d->wake();
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected) {
        d->failed("TransferCallBlind", QStringLiteral("线路%1没有通话").arg(LineNo));
        return false;
    }
    auto target = d->targetAddress(ToUserName);
    if (!target) {
        d->failed("TransferCallBlind", QStringLiteral("号码无效: %1").arg(ShownText(ToUserName)));
        return false;
    }
    // A blind transfer passes a target address and no second call; a consulted one passes the
    // second call and no address. The deadline starts running here.
    return d->transfer({"TransferCallBlind", tracked, nullptr, target, QDeadlineTimer(kTransferWaitMs)});
}

bool LinphoneSipEngine::TransferCallConsult(int LineNoA, int LineNoB) {
    d->wake();
    auto a = d->onLine(LineNoA);
    auto b = d->onLine(LineNoB);
    // The a == b test catches the same line given twice: a call cannot be transferred to itself.
    if (!a || !b || a == b || !a->connected || !b->connected) {
        d->failed("TransferCallConsult", QStringLiteral("线路%1或线路%2没有通话").arg(LineNoA).arg(LineNoB));
        return false;
    }
    return d->transfer({"TransferCallConsult", a, b, nullptr, QDeadlineTimer(kTransferWaitMs)});
}

bool LinphoneSipEngine::DigitDTMF(int LineNo, const QString &Digit) {
    d->wake();
    if (!isDtmfDigit(Digit)) {
        d->failed("DigitDTMF", QStringLiteral("无效的按键: %1").arg(Digit));
        return false;
    }
    // The dial pad sends its key whether or not a call is up; without one there is nothing to report.
    auto tracked = d->onLine(LineNo);
    if (!tracked || !tracked->connected)
        return false;
    // The digit is queued with its call, not its line number, so a digit still waiting when the
    // line changes hands stays tied to the old call. The result true means queued, not yet heard
    // by the far end. toLatin1 loses nothing, as isDtmfDigit has let through ASCII keys alone.
    d->m_dtmfQueue.push_back({tracked, Digit.at(0).toUpper().toLatin1()});
    d->sendQueuedDtmf();
    return true;
}

// Types 0 and 2 each switch their own method and leave the other as it is, so both can be on
// together. Type 1 has no switch of its own: enabling it turns the other two off, and disabling it
// changes nothing yet returns true. LineNo is checked for range and otherwise unused.
bool LinphoneSipEngine::ForceDigitDTMF(int LineNo, int TypeId, bool Enable) {
    if (!d->m_core || LineNo < 0 || LineNo > 8 || TypeId < 0 || TypeId > 2) {
        d->failed("ForceDigitDTMF", QStringLiteral("无效的DTMF方式"));
        return false;
    }
    // The mode is the engine's for all lines: 0 RFC 2833, 1 in-band (neither of the others), 2 SIP INFO.
    if (TypeId == 0)
        d->m_core->setUseRfc2833ForDtmf(Enable);
    else if (TypeId == 2)
        d->m_core->setUseInfoForDtmf(Enable);
    else if (Enable) {
        d->m_core->setUseRfc2833ForDtmf(false);
        d->m_core->setUseInfoForDtmf(false);
    }
    return true;
}

bool LinphoneSipEngine::RegisterToProxyREC(bool, int, const QString &, const QString &, const QString &,
                                           const QString &, const QString &, const QString &) {
    d->failed("RegisterToProxyREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::OpenLineREC(int, const QString &, int) {
    d->failed("OpenLineREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::DialCallToREC(int, const QString &) {
    d->failed("DialCallToREC", QStringLiteral("不支持录音服务器"));
    return false;
}

bool LinphoneSipEngine::DialRingEnable(const QString &WaveFile) {
    if (!d->m_core || !QFileInfo(WaveFile).isReadable()) {
        d->failed("DialRingEnable", QStringLiteral("无法访问文件 %1").arg(WaveFile));
        return false;
    }
    // The absolute path keeps the setting valid if the working directory changes later. An empty
    // name does not pass the readability check, so the ringback cannot be cleared this way.
    d->m_core->setRingback(utf8(QFileInfo(WaveFile).absoluteFilePath()));
    return true;
}

bool LinphoneSipEngine::BusyRingEnable(const QString &WaveFile) {
    if (!d->m_core || !QFileInfo(WaveFile).isReadable()) {
        d->failed("BusyRingEnable", QStringLiteral("无法访问文件 %1").arg(WaveFile));
        return false;
    }
    // The path's bytes are a temporary that lasts until the end of this statement.
    linphone_core_set_tone(d->m_core->cPtr(), LinphoneToneBusy,
                           QFileInfo(WaveFile).absoluteFilePath().toLocal8Bit().constData());
    return true;
}

// Out-of-range volumes are refused, not clamped. 0 means no boost rather than silence, 15 gives
// 7.5 dB and 100 gives 50 dB; cutting the microphone off is SetMicrophoneMuted's job.
bool LinphoneSipEngine::SetVolumeMic(int Volume) {
    if (!d->m_core || Volume < 0 || Volume > 100) {
        d->failed("SetVolumeMic", QStringLiteral("无法设置麦克风音量"));
        return false;
    }
    // The engine's volume steps are half decibels of gain: 20 is a 10 dB boost.
    d->m_micBoostDb = float(Volume) / 2.0f;
    d->applyGains();
    return true;
}

bool LinphoneSipEngine::SetPlaybackGain(double Gain) {
    // Clamped rather than refused: 1.5 becomes 1.0 and -1 becomes 0. There is no check for a core
    // here or in SetCaptureGain, so applyGains has to cope with being called before one exists.
    d->m_playbackGain = std::clamp(Gain, 0.0, 1.0);
    d->applyGains();
    return true;
}

// Records the wanted names and marks the devices stale; the names are not checked here, so true
// does not mean that such a device exists.
bool LinphoneSipEngine::SetSoundDevices(const QString &Output, const QString &Input) {
    d->m_wantedOutput = Output;
    d->m_wantedInput = Input;
    d->markDevicesStale();
    d->wake();
    return true;
}

bool LinphoneSipEngine::SetCaptureGain(double Gain) {
    d->m_captureGain = std::clamp(Gain, 0.0, 1.0);
    d->applyGains();
    return true;
}

int LinphoneSipEngine::GetVideoDevTotal() {
    return int(cameras(d->m_core).size());
}

bool LinphoneSipEngine::OpenVideoDev(int DeviceId, int) {
    const QStringList list = cameras(d->m_core);
    // DeviceId is a position in the filtered list, so with two cameras 0 and 1 are valid. The list
    // is read anew at each call, and an id can mean another camera once one is plugged in or
    // removed.
    if (DeviceId < 0 || DeviceId >= list.size()) {
        d->failed("OpenVideoDev", QStringLiteral("没有视频设备"));
        return false;
    }
    d->m_core->setVideoDevice(utf8(list.at(DeviceId)));
    d->m_core->enableVideoCapture(true);
    return true;
}

bool LinphoneSipEngine::CloseVideoDev() {
    if (cameras(d->m_core).isEmpty()) {
        d->failed("CloseVideoDev", QStringLiteral("没有视频设备"));
        return false;
    }
    d->m_core->enableVideoCapture(false);
    return true;
}

bool LinphoneSipEngine::ActivateQosRTP(int LineNo, int PriorityQos) {
    // DSCP is a six-bit field, hence 0 to 63; 46, for example, is the Expedited Forwarding class
    // commonly used for voice.
    if (!d->m_core || LineNo < 0 || LineNo > 8 || PriorityQos < 0 || PriorityQos > 63) {
        d->failed("ActivateQosRTP", QStringLiteral("无效的QoS设置"));
        return false;
    }
    // DSCP is set for the whole engine; every line shares it.
    d->m_core->setAudioDscp(PriorityQos);
    return true;
}

bool LinphoneSipEngine::DeactivateQosRTP(int LineNo) {
    if (!d->m_core || LineNo < 0 || LineNo > 8) {
        d->failed("DeactivateQosRTP", QStringLiteral("无效的QoS设置"));
        return false;
    }
    // 0 is the default, best-effort class. As the setting is shared, switching it off for one line
    // switches it off for all of them.
    d->m_core->setAudioDscp(0);
    return true;
}
