// TVaxVoIPSIP, the engine binding: one method per engine operation, forwarded to a SipEngine backend.
//
// Threading: every engine operation must be called on the UI (Qt main) thread, and the backend
// delivers its events there too; debug builds assert it. The engine is not thread-safe.
#pragma once

#include "sip/SipEngine.h"

#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>

class TVaxVoIPSIP {
public:
    using BackendFactory = std::function<std::unique_ptr<SipEngine>()>;

    // Takes the given backend, or (when null) one from the backend factory: the installed one,
    // else the liblinphone backend writing under DataFolder().
    explicit TVaxVoIPSIP(std::unique_ptr<SipEngine> backend = nullptr);
    virtual ~TVaxVoIPSIP();
    TVaxVoIPSIP(const TVaxVoIPSIP &) = delete;
    TVaxVoIPSIP &operator=(const TVaxVoIPSIP &) = delete;

    // Makes every binding created afterwards use the factory's backend; an empty function restores
    // the liblinphone backend. Tests of the windows install a FakeSipEngine this way.
    static void SetBackendFactory(BackendFactory factory);
    // Folder of the liblinphone backend's data files (default "./sipdata", created on demand). No code is
    // ever loaded from it: the engine's plugin folder is an empty private one outside the working folder.
    static void SetDataFolder(const QString &folder);
    static QString DataFolder();
    // Starts loading the liblinphone backend (a plugin) in the background; the first binding that needs
    // it waits for the load to end. Safe to call any number of times.
    static void Preload();

    // The backend in use (never null), e.g. to script a FakeSipEngine.
    SipEngine *Backend() const { return m_engine.get(); }

    // Engine entry of every event: the event number and its parameters in declaration order.
    // The binding's own entry does nothing; the user agent overrides it.
    virtual void InvokeEvent(int DispID, const QVariantList &Params);

    // Raises ESipEngineError when the engine cannot be created or reached.
    bool Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                    const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                    const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                    const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice);
    void UnInitialize();
    bool RegisterToProxy(int Expire);
    bool EnableKeepAlive(int Seconds);

    bool IsLineBusy(int LineNo);
    bool DialCall(int LineNo, const QString &CallerName, const QString &CallerId, const QString &DialNo,
                  int InputDeviceId, int OutputDeviceId);
    bool AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId);
    bool RejectCall(const QString &CallId);
    bool DisconnectCall(int LineNo);
    bool HoldLine(int LineNo);
    bool UnHoldLine(int LineNo);
    bool IsLineHold(int LineNo);
    bool TransferCallBlind(int LineNo, const QString &ToUserName);
    bool TransferCallConsult(int LineNoA, int LineNoB);
    bool DigitDTMF(int LineNo, const QString &Digit);
    bool ForceDigitDTMF(int LineNo, int TypeId, bool Enable);

    bool RegisterToProxyREC(bool bRegiter, int Expire, const QString &UserName, const QString &LoginId,
                            const QString &LoginPwd, const QString &DisplayName, const QString &DomainRealm,
                            const QString &ProxySIP);
    bool OpenLineREC(int LineNo, const QString &RTPRxIP, int AudioPortRTP);
    bool DialCallToREC(int LineNo, const QString &DialNo);

    bool DialRingEnable(const QString &WaveFile);
    bool BusyRingEnable(const QString &WaveFile);
    bool SetVolumeMic(int Volume);
    bool SetPlaybackGain(double Gain);
    bool SetCaptureGain(double Gain);
    bool SetMicrophoneMuted(bool Muted);
    bool SetHoldMusic(const QString &WaveFile);
    bool SetSoundDevices(const QString &Output, const QString &Input);
    void SetTrustedPeersOnly(bool TrustedOnly);
    bool SetSecurity(const QString &Transport, const QString &CaFile, const QString &MediaEncryption);
    bool IsLineEncrypted(int LineNo);
    bool GetLineQuality(int LineNo, SipCallQuality &Quality);

    int GetVideoDevTotal();
    bool OpenVideoDev(int DeviceId, int Quality);
    bool CloseVideoDev();

    bool ActivateQosRTP(int LineNo, int PriorityQos);
    bool DeactivateQosRTP(int LineNo);

private:
    SipEngine &engine() const;

    std::unique_ptr<SipEngine> m_engine;
};

// The production backend, from the liblinphone plugin; null when the plugin cannot be loaded.
std::unique_ptr<SipEngine> CreateLinphoneSipEngine(const QString &dataFolder);
