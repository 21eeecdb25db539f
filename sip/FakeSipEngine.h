// FakeSipEngine: a scripted SipEngine for tests; records every operation and raises events on demand.
//
// Typical use in a test of a window that creates its own user agent:
//     FakeSipEngine *fake = nullptr;
//     TVaxVoIPSIP::SetBackendFactory([&] { auto f = std::make_unique<FakeSipEngine>(); fake = f.get(); return
//     f; });
//     ... create the window, let it initialize ...
//     fake->setResult("DialCall", false);
//     fake->raise(VaxEvent::OnConnectedCall, {0, QString("127.0.0.1"), 4000});
//     EXPECT_EQ(fake->lastCall("DialCall"), QStringList({"0", "", "", "10086", "0", "0"}));
//     TVaxVoIPSIP::SetBackendFactory({});
#pragma once

#include "sip/SipEngine.h"

#include <QHash>
#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariant>

class FakeSipEngine : public SipEngine {
public:
    // One recorded operation: its name and its arguments as text (numbers in decimal, booleans as
    // "true"/"false", strings unchanged).
    struct Call {
        QString op;
        QStringList args;
        QString toString() const { return op + "(" + args.join(",") + ")"; }
    };

    // Every operation recorded so far, oldest first.
    const QList<Call> &calls() const { return m_calls; }
    // The same as "Op(a,b,...)" texts.
    QStringList log() const;
    // Only the operations named op, and their number.
    QList<Call> callsOf(const QString &op) const;
    int count(const QString &op) const { return callsOf(op).size(); }
    // Arguments of the latest call of op (empty when it was never called).
    QStringList lastCall(const QString &op) const;
    void clearCalls() { m_calls.clear(); }

    // The result of op from now on (bool for the boolean operations, int for GetVideoDevTotal).
    // Defaults: true for every boolean operation but IsLineBusy and IsLineHold (false); 0 devices.
    void setResult(const QString &op, const QVariant &value) { m_results[op] = value; }
    // A one-time result of op, used before the standing one; several queue up in order.
    void pushResult(const QString &op, const QVariant &value) { m_once[op].enqueue(value); }
    // Makes op raise ESipEngineError (as an engine that cannot be reached); false clears it.
    void setThrows(const QString &op, bool throws = true);

    // Delivers an event to the binding at once, as the engine would.
    void raise(int dispId, const QVariantList &params = {}) const { emitEvent(dispId, params); }

    bool Initialize(const QString &ListenIP, int ListenPort, const QString &DisplayName,
                    const QString &UserName, const QString &AuthLogin, const QString &AuthPwd,
                    const QString &DomainRealm, const QString &ServerAddr, int ServerPort,
                    const QString &ProxyAddr, int ProxyPort, bool UseSoundDevice) override;
    void UnInitialize() override;
    bool RegisterToProxy(int Expire) override;
    bool EnableKeepAlive(int Seconds) override;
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
    bool SetSoundDevices(const QString &Output, const QString &Input) override;
    int GetVideoDevTotal() override;
    bool OpenVideoDev(int DeviceId, int Quality) override;
    bool CloseVideoDev() override;
    bool ActivateQosRTP(int LineNo, int PriorityQos) override;
    bool DeactivateQosRTP(int LineNo) override;

private:
    QVariant record(const QString &op, const QStringList &args, const QVariant &fallback);
    bool recordBool(const QString &op, const QStringList &args, bool fallback = true) {
        return record(op, args, fallback).toBool();
    }

    QList<Call> m_calls;
    QHash<QString, QVariant> m_results;
    QHash<QString, QQueue<QVariant>> m_once;
    QHash<QString, bool> m_throws;
};
