// The backend interface behind the engine binding: one pure operation per engine operation.
#pragma once

#include <QString>
#include <QVariantList>
#include <functional>
#include <stdexcept>

// Raised by the binding when the engine cannot be created or reached, and by a backend that fails hard.
class ESipEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a backend reports its events: the event number and its parameters in declaration order
// (int for 32-bit values, QString for wide strings, bool, qint64/quint64 for the 64-bit values).
using SipEventSink = std::function<void(int dispId, const QVariantList &params)>;

// How the connected call on a line sounds now, from the engine's own RTP figures and the RTCP reports.
struct SipCallQuality {
    // The engine's estimate from 0 (unusable) to 5 (good): 4-5 good, 3-4 fair, below 3 the customer is
    // hard to understand. -1 while nothing has been measured yet.
    double Score = -1;
    double LossPercent = 0;  // of the customer's voice, lost on its way to the agent (last report)
    double JitterMs = 0;     // of the customer's voice on its way in
    double RoundTripMs = -1; // -1 until the first RTCP report has come back
};

// A SIP engine. Every call happens on the UI thread; events go to the sink on the UI thread too,
// never from inside an operation's own call stack of the engine library.
class SipEngine {
public:
    virtual ~SipEngine() = default;

    void setEventSink(SipEventSink sink) { m_sink = std::move(sink); }

    virtual bool Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                            const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                            const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                            const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) = 0;
    virtual void UnInitialize() = 0;
    virtual bool RegisterToProxy(int Expire) = 0;
    virtual bool EnableKeepAlive(int Seconds) = 0;

    virtual bool IsLineBusy(int LineNo) = 0;
    virtual bool DialCall(int LineNo, const QString &CallerName, const QString &CallerId,
                          const QString &DialNo, int InputDeviceId, int OutputDeviceId) = 0;
    virtual bool AcceptCall(int LineNo, const QString &CallId, int InputDeviceId, int OutputDeviceId) = 0;
    virtual bool RejectCall(const QString &CallId) = 0;
    virtual bool DisconnectCall(int LineNo) = 0;
    virtual bool HoldLine(int LineNo) = 0;
    virtual bool UnHoldLine(int LineNo) = 0;
    virtual bool IsLineHold(int LineNo) = 0;
    virtual bool TransferCallBlind(int LineNo, const QString &ToUserName) = 0;
    virtual bool TransferCallConsult(int LineNoA, int LineNoB) = 0;
    virtual bool DigitDTMF(int LineNo, const QString &Digit) = 0;
    virtual bool ForceDigitDTMF(int LineNo, int TypeId, bool Enable) = 0;

    virtual bool RegisterToProxyREC(bool Register, int Expire, const QString &UserName,
                                    const QString &LoginId, const QString &LoginPwd,
                                    const QString &DisplayName, const QString &DomainRealm,
                                    const QString &ProxySIP) = 0;
    virtual bool OpenLineREC(int LineNo, const QString &RTPRxIP, int AudioPortRTP) = 0;
    virtual bool DialCallToREC(int LineNo, const QString &DialNo) = 0;

    virtual bool DialRingEnable(const QString &WaveFile) = 0;
    virtual bool BusyRingEnable(const QString &WaveFile) = 0;
    virtual bool SetVolumeMic(int Volume) = 0;
    // The level of the call audio the agent hears and of the microphone, linear from 0 (silent) to 1
    // (unchanged); kept for the calls that follow, also when set before Initialize.
    virtual bool SetPlaybackGain(double Gain) = 0;
    virtual bool SetCaptureGain(double Gain) = 0;
    // Cuts the agent's microphone off every call (true) or gives it back (false), at once and for the
    // calls that follow until changed; hold and the gains stay as they are. False when the engine is off.
    virtual bool SetMicrophoneMuted(bool Muted) = 0;
    // The WAV file a held customer hears, played in a loop; empty for silence. Applies from the next hold
    // on, also when set before Initialize; false (and nothing changed) when the file cannot be read.
    virtual bool SetHoldMusic(const QString &WaveFile) = 0;
    // The sound system's devices changed (a headset plugged in or pulled out), or are first known: the
    // engine lists its devices again before the next call and takes these two (by name) when it has them.
    virtual bool SetSoundDevices(const QString &Output, const QString &Input) = 0;
    // Whether requests are heard only from the SIP server (registrar and outbound proxy); on unless turned
    // off for a deployment whose calls arrive from other addresses. Applies from the next start.
    virtual void SetTrustedPeersOnly(bool TrustedOnly) { (void)TrustedOnly; }
    // How SIP reaches the server and whether calls are encrypted; applies from the next start. Transport
    // "udp", "tcp" or "tls" (the server's certificate then chains to CaFile, a PEM file, and names the
    // server's host); MediaEncryption "none", "srtp" (SDES, only over "tls") or "dtls", and when not "none"
    // no call goes without it. False (and nothing changed) for a combination the engine refuses.
    virtual bool SetSecurity(const QString &Transport, const QString &CaFile,
                             const QString &MediaEncryption) {
        (void)CaFile;
        return Transport == QLatin1String("udp") && MediaEncryption == QLatin1String("none");
    }
    // Whether the call on the line carries its voice encrypted; false without a call.
    virtual bool IsLineEncrypted(int LineNo) {
        (void)LineNo;
        return false;
    }

    // The connected call on the line's quality now (cheap enough to ask every second); false, and Quality
    // unchanged, without a connected call.
    virtual bool GetLineQuality(int LineNo, SipCallQuality &Quality) {
        (void)LineNo;
        (void)Quality;
        return false;
    }

    virtual int GetVideoDevTotal() = 0;
    virtual bool OpenVideoDev(int DeviceId, int Quality) = 0;
    virtual bool CloseVideoDev() = 0;

    virtual bool ActivateQosRTP(int LineNo, int PriorityQos) = 0;
    virtual bool DeactivateQosRTP(int LineNo) = 0;

protected:
    // Hands one event to the binding. Backends call this only outside the engine library's own callbacks.
    void emitEvent(int dispId, const QVariantList &params) const {
        if (m_sink)
            m_sink(dispId, params);
    }

private:
    SipEventSink m_sink;
};
