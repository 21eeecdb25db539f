// LinphoneSipEngine: the production SipEngine over liblinphone, driven by a timer on the UI thread.
#pragma once

#include "sip/SipEngine.h"

#include <QString>
#include <memory>

class LinphoneSipEngine : public SipEngine {
public:
    explicit LinphoneSipEngine(const QString &dataFolder);
    ~LinphoneSipEngine() override;

    bool Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                    const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                    const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                    const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) override;
    void UnInitialize() override;
    bool RegisterToProxy(int Expire) override;
    bool EnableKeepAlive(int Seconds) override;
    // Whether the SIP socket hears only the registrar and the outbound proxy (their addresses and ports),
    // as it does unless told otherwise; applies at once and to later starts.
    void SetTrustedPeersOnly(bool TrustedOnly) override;
    // udp, tcp or tls; with tcp and tls the phone opens no listening SIP port at all (requests reach it on
    // its own connection to the proxy). See SipEngine.
    bool SetSecurity(const QString &Transport, const QString &CaFile,
                     const QString &MediaEncryption) override;
    bool IsLineEncrypted(int LineNo) override;
    // liblinphone's current quality and the audio stream's figures; each finished call's are logged
    // (quor.sip, info) without the far end's number.
    bool GetLineQuality(int LineNo, SipCallQuality &Quality) override;
    // How long a registration the server refused outright (401, 403, 404, 407) waits before it is tried
    // again: a minute, which tests shorten.
    static void SetRefusedRetryDelay(int Ms);
    // How often the idle phone asks the SIP server whether it is there (about 15 s, spread), and how long a
    // connected call not on hold may hear nothing from its far end before it is ended (30 s): tests
    // shorten them; 0 restores the default.
    static void SetServerProbeInterval(int Ms);
    static void SetMediaSilenceLimit(int Ms);
    bool IsLineBusy(int LineNo) override;
    bool DialCall(int LineNo, const QString &CallerName, const QString &CallerId, const QString &DialNo,
                  int InputDeviceId, int OutputDeviceId) override;
    bool AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) override;
    bool RejectCall(const QString &CallId) override;
    bool DisconnectCall(int LineNo) override;
    bool HoldLine(int LineNo) override;
    bool UnHoldLine(int LineNo) override;
    bool IsLineHold(int LineNo) override;
    bool TransferCallBlind(int LineNo, const QString &ToUserName) override;
    bool TransferCallConsult(int LineNoA, int LineNoB) override;
    bool DigitDTMF(int LineNo, const QString &Digit) override;
    bool ForceDigitDTMF(int LineNo, int TypeId, bool Enable) override;
    bool RegisterToProxyREC(bool Register, int Expire, const QString &UserName, const QString &LoginId,
                            const QString &LoginPwd, const QString &DisplayName, const QString &DomainRealm,
                            const QString &ProxySIP) override;
    bool OpenLineREC(int LineNo, const QString &RTPRxIP, int AudioPortRTP) override;
    bool DialCallToREC(int LineNo, const QString &DialNo) override;
    bool DialRingEnable(const QString &WaveFile) override;
    bool BusyRingEnable(const QString &WaveFile) override;
    bool SetVolumeMic(int Volume) override;
    bool SetPlaybackGain(double Gain) override;
    bool SetCaptureGain(double Gain) override;
    bool SetMicrophoneMuted(bool Muted) override;
    bool SetHoldMusic(const QString &WaveFile) override;
    bool SetSoundDevices(const QString &Output, const QString &Input) override;
    int GetVideoDevTotal() override;
    bool OpenVideoDev(int DeviceId, int Quality) override;
    bool CloseVideoDev() override;
    bool ActivateQosRTP(int LineNo, int PriorityQos) override;
    bool DeactivateQosRTP(int LineNo) override;

private:
    void deliver(int dispId, const QVariantList &params);

    class Impl;
    std::unique_ptr<Impl> d;
};
