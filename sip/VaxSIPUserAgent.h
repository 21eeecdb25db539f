// TVaxSIPUserAgent: the program's SIP user agent over the engine binding, with REC mirroring and event
// dispatch.
//
// Like the binding, it is used on the UI thread only.
#pragma once

#include "sip/VaxSIPEventTarget.h"
#include "sip/VaxVoIPSIP.h"

#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>

class TVaxSIPUserAgent : public TVaxVoIPSIP {
public:
    using TrayHintHook = std::function<void(const QString &title, const QString &hint)>;

    // owner receives every forwarded event and may be null; backend as for TVaxVoIPSIP.
    explicit TVaxSIPUserAgent(TVaxSIPEventTarget *owner, std::unique_ptr<SipEngine> backend = nullptr);

    // Where the error balloons go (the control hub's ShowTrayBoolHint); unset, they are dropped.
    static void SetTrayHintHook(TrayHintHook hook);

    TVaxSIPEventTarget *Owner() const { return m_owner; }

    // The engine's Initialize with no listen address, any listen port and no proxy.
    bool Initialize(const QString &sDisplayName, const QString &sUserName, const QString &sAuthLogin,
                    const QString &sAuthPwd, const QString &sDomainRealm, const QString &sServerAddr,
                    int nServerPort, bool bUseSoundDevice);
    using TVaxVoIPSIP::Initialize;
    int GetTotalLine() const { return 8; }

    // Both mirror the line to the REC server when the call started.
    bool DialCall(int LineNo, const QString &sCallerName, const QString &sCallerId, const QString &DialNo,
                  int InputDeviceId, int OutputDeviceId);
    bool AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId);

    bool RegisterToProxyREC(bool bRegiter, int Expire, const QString &UserName, const QString &LoginId,
                            const QString &LoginPwd, const QString &DisplayName, const QString &DomainRealm,
                            const QString &ProxySIP);
    void DialToREC(int nLineNo);
    bool IsRECEnabled() const { return m_bEnableREC; }

    void SetActiveAudioInDevice(int nDeviceId) { m_nActiveAudioInDeviceId = nDeviceId; }
    int GetActiveAudioInDevice() const { return m_nActiveAudioInDeviceId; }
    void SetActiveAudioOutDevice(int nDeviceId) { m_nActiveAudioOutDeviceId = nDeviceId; }
    int GetActiveAudioOutDevice() const { return m_nActiveAudioOutDeviceId; }

    void SetActiveVideoDevice(int nDeviceId);
    void ActivateVideoDevice(bool bActivate);
    void SetVideoQuality(int nQuality);
    void CaptureVideoDevice();

    // The QoS, DTMF-mode and ring-file members act on every line or on fixed files; the engine's
    // per-line and per-file operations stay callable beside them.
    using TVaxVoIPSIP::ActivateQosRTP;
    using TVaxVoIPSIP::BusyRingEnable;
    using TVaxVoIPSIP::DeactivateQosRTP;
    using TVaxVoIPSIP::DialRingEnable;
    using TVaxVoIPSIP::ForceDigitDTMF;
    bool ActivateQosRTP(int PriorityQos);
    void DeactivateQosRTP();
    void ForceDigitDTMF(int nTypeId, bool bEnable);

    bool IsVolumeBoostMic() const { return m_bBoostMic; }
    bool SetVolumeBoostMic(bool bEnable);

    bool DialRingEnable();
    bool BusyRingEnable();

    void InvokeEvent(int DispID, const QVariantList &Params) override;

protected:
    virtual void OnInitialized();
    virtual void OnUnInitialized();
    virtual void OnConnectingToRegister();
    virtual void OnTryingToRegister();
    virtual void OnFailToRegister(int StatusCode, const QString &ReasonPhrase);
    virtual void OnSuccessToRegister();
    virtual void OnConnectingToReRegister();
    virtual void OnTryingToReRegister();
    virtual void OnFailToReRegister(int StatusCode, const QString &ReasonPhrase);
    virtual void OnSuccessToReRegister();
    virtual void OnTryingToUnRegister();
    virtual void OnFailToUnRegister();
    virtual void OnSuccessToUnRegister();
    virtual void OnTryingToRegisterREC();
    virtual void OnFailToRegisterREC(int StatusCode, const QString &ReasonPhrase);
    virtual void OnSuccessToRegisterREC();
    virtual void OnTryingToReRegisterREC();
    virtual void OnFailToReRegisterREC(int StatusCode, const QString &ReasonPhrase);
    virtual void OnSuccessToReRegisterREC();
    virtual void OnTryingToUnRegisterREC();
    virtual void OnFailToUnRegisterREC();
    virtual void OnSuccessToUnRegisterREC();
    virtual void OnDialCallStarted(int LineNo, const QString &CallerName, const QString &CallerId,
                                   const QString &DialNo);
    virtual void OnDialingCall(int LineNo, int StatusCode, const QString &ReasonPhrase);
    virtual void OnDialCallFailed(int LineNo, int StatusCode, const QString &ReasonPhrase,
                                  const QString &Contact);
    virtual void OnConnectedCall(int LineNo, const QString &ToRTPIP, int ToRTPPort);
    virtual void OnHungupCall(int LineNo);
    virtual void OnIncomingCallStarted(const QString &CallId, const QString &CallerName,
                                       const QString &CallerId, const QString &DialNo, const QString &FromURI,
                                       const QString &ToURI);
    virtual void OnIncomingCallEnded(const QString &CallId);
    virtual void OnRingToneStarted(const QString &CallId);
    virtual void OnRingToneEnded(const QString &CallId);
    virtual void OnTransferCallAccepted(int LineNo);
    virtual void OnTransferCallFailed(int LineNo, int StatusCode, const QString &ReasonPhrase);
    virtual void OnPlayWaveDone(int LineNo);
    virtual void OnDigitDTMF(int LineNo, const QString &Digit);

    // Events the program does not act on; the handlers exist so that every event has its receiver.
    virtual void OnMsgNOTIFY(const QString & /*Msg*/) {}
    virtual void OnVoiceMailMsg(bool /*IsMsgWaiting*/, int /*NewMsgCount*/, int /*OldMsgCount*/,
                                int /*NewUrgentMsgCount*/, int /*OldUrgentMsgCount*/,
                                const QString & /*MsgAccount*/) {}
    virtual void OnIncomingDiagnostic(const QString & /*MsgSIP*/, const QString & /*FromIP*/,
                                      int /*FromPort*/) {}
    virtual void OnOutgoingDiagnostic(const QString & /*MsgSIP*/, const QString & /*ToIP*/, int /*ToPort*/) {}
    virtual void OnSessionLostEvent(int /*LineNo*/) {}
    virtual void OnSuccessToHold(int /*LineNo*/) {}
    virtual void OnTryingToHold(int /*LineNo*/) {}
    virtual void OnFailToHold(int /*LineNo*/) {}
    virtual void OnSuccessToUnHold(int /*LineNo*/) {}
    virtual void OnTryingToUnHold(int /*LineNo*/) {}
    virtual void OnFailToUnHold(int /*LineNo*/) {}
    virtual void OnChatContactStatus(const QString & /*UserName*/, int /*StatusId*/) {}
    virtual void OnChatSendMsgTextSuccess(const QString & /*UserName*/, const QString & /*MsgText*/,
                                          int /*UserValue32bit*/) {}
    virtual void OnChatSendMsgTextFail(const QString & /*UserName*/, int /*StatusCode*/,
                                       const QString & /*ReasonPhrase*/, const QString & /*MsgText*/,
                                       int /*UserValue32bit*/) {}
    virtual void OnChatSendMsgTypingSuccess(const QString & /*UserName*/, int /*UserValue32bit*/) {}
    virtual void OnChatSendMsgTypingFail(const QString & /*UserName*/, int /*StatusCode*/,
                                         const QString & /*ReasonPhrase*/, int /*UserValue32bit*/) {}
    virtual void OnChatRecvMsgText(const QString & /*UserName*/, const QString & /*MsgText*/,
                                   bool /*IsChatContact*/) {}
    virtual void OnChatRecvMsgTypingStart(const QString & /*UserName*/) {}
    virtual void OnChatRecvMsgTypingStop(const QString & /*UserName*/) {}
    virtual void OnVoiceStreamPCM(int /*LineNo*/, qint64 /*DataPCM*/, int /*SizePCM*/) {}
    virtual void OnHoldCall(int /*LineNo*/) {}
    virtual void OnUnHoldCall(int /*LineNo*/) {}
    virtual void OnVideoDeviceFrameRGB(int /*DeviceId*/, qint64 /*FrameRGB*/, int /*FrameSize*/,
                                       int /*FrameWidth*/, int /*FrameHeight*/) {}
    virtual void OnVideoRemoteFrameRGB(int /*LineNo*/, qint64 /*FrameRGB*/, int /*FrameSize*/,
                                       int /*FrameWidth*/, int /*FrameHeight*/) {}
    virtual void OnVideoRemoteStarted(int /*LineNo*/) {}
    virtual void OnVideoRemoteEnded(int /*LineNo*/) {}

    virtual void OnDetectedAMD(int LineNo, bool IsHuman);
    virtual void OnServerConnectingREC(int LineNo, int StatusCode, const QString &ReasonPhrase);
    virtual void OnServerConnectedREC(int LineNo);
    virtual void OnServerFailedREC(int LineNo, int StatusCode, const QString &ReasonPhrase);
    virtual void OnServerHungupREC(int LineNo);
    virtual void OnAudioDeviceMicVU(int LevelVU);
    virtual void OnAudioDeviceSpkVU(int LevelVU);
    virtual void OnVaxErrorMsg(const QString &sFuncName, const QString &sErrorMsg, int nErrorCode);

private:
    TVaxSIPEventTarget *m_owner;

    int m_nVideoDeviceId = 0;
    int m_nVideoQuality = 0;
    int m_nActiveAudioInDeviceId = 0;
    int m_nActiveAudioOutDeviceId = 0;
    bool m_bEnableREC = false;
    bool m_bBoostMic = false;
    bool m_bActivateVideoDevice = false;
};
