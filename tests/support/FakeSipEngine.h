// FakeSipEngine: a scripted SipEngine for tests; records every operation and raises events on demand.
// It can also play the far end of each call (farEndAnswers, farEndCalls, ...) and, in lifelike mode, answer
// the program's own operations as the liblinphone backend does; a contract suite holds both to the same
// event sequences.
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
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <deque>
#include <memory>

class FakeSipEngine : public SipEngine {
public:
    // One recorded operation: its name and its arguments as text (numbers in decimal, booleans as
    // "true"/"false", strings unchanged).
    struct Call {
        QString op;
        QStringList args;
        QString toString() const { return op + "(" + args.join(",") + ")"; }
    };

    ~FakeSipEngine() override { *m_alive = false; }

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

    // Delivers an event to the binding at once (within this call, unlike the engine). The call model below
    // follows what it says about the lines (a connection, an end, a new incoming call).
    void raise(int dispId, const QVariantList &params = {});

    // Lifelike mode (the default): the program's own operations act as on the liblinphone backend. Events
    // follow from them (OnInitialized, OnDialCallStarted, the connection of an accepted call,
    // OnUnInitialized), an operation that cannot work fails with OnVaxErrorMsg, and IsLineBusy/IsLineHold
    // tell the lines' state (a result set with setResult or pushResult still wins). The end of a call the
    // program ended itself (hung up, cancelled, stopped) is not reported back, and events of such a call not
    // yet delivered are dropped with it; a refused call's end is reported by its id. Off: the engine only
    // records and answers with the scripted results.
    void setLifelike(bool on = true) { m_lifelike = on; }
    bool lifelike() const { return m_lifelike; }

    // The far end, in either mode. Events go out as the engine sends them: queued, delivered one at a time
    // from the event loop, never within the call that caused them (deliverQueued() hands them over now).
    // The outbound call on line rings (180 "Ringing", or 183 "Session Progress").
    void farEndRings(int line, int code = 180);
    // The outbound call on line is answered: OnConnectedCall with the far end's audio address.
    void farEndAnswers(int line, const QString &rtpIp = QStringLiteral("127.0.0.1"), int rtpPort = 4000);
    // The outbound call on line is refused (486 Busy Here, 404, 603, ...): OnDialCallFailed, line free.
    void farEndRefuses(int line, int code, const QString &reason);
    // The far end of the connected call on line hangs up: OnHungupCall. Nothing for a line without one.
    void farEndHangsUp(int line);
    // A call comes in: OnIncomingCallStarted(callId, name, number, our user, caller's URI, our URI).
    void farEndCalls(const QString &callId, const QString &name, const QString &number,
                     const QString &fromHostPort = QStringLiteral("127.0.0.1:5060"));
    // The caller gives up while the call rings: OnIncomingCallEnded.
    void farEndCancels(const QString &callId);
    // The transfer asked on line went through: OnTransferCallAccepted, then the call ends (OnHungupCall).
    void farEndAcceptsTransfer(int line);
    // The transfer asked on line failed: OnTransferCallFailed; the call stays as it was.
    void farEndRefusesTransfer(int line);
    // Hands over every queued event now, in order.
    void deliverQueued();
    // The events queued and not yet delivered.
    int queuedEvents() const { return int(m_queue.size()); }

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
    bool SetMicrophoneMuted(bool Muted) override;
    bool SetHoldMusic(const QString &WaveFile) override;
    // Whether the microphone is cut off now, as the program last set it.
    bool microphoneMuted() const { return m_micMuted; }
    bool SetSoundDevices(const QString &Output, const QString &Input) override;
    // Takes any transport and encryption (recorded as "transport caFile media"); the lines count as
    // encrypted while connected when setLinesEncrypted(true).
    bool SetSecurity(const QString &Transport, const QString &CaFile,
                     const QString &MediaEncryption) override {
        security = Transport + ' ' + CaFile + ' ' + MediaEncryption;
        return true;
    }
    QString security;
    void setLinesEncrypted(bool encrypted) { m_encrypted = encrypted; }
    bool IsLineEncrypted(int LineNo) override { return m_encrypted && IsLineBusy(LineNo); }
    // What GetLineQuality says of the connected call on a line from now on (not recorded: the softphone
    // asks every second); nothing measured yet until set.
    void setLineQuality(int line, const SipCallQuality &quality) { m_quality[size_t(line)] = quality; }
    bool GetLineQuality(int LineNo, SipCallQuality &Quality) override;
    int GetVideoDevTotal() override;
    bool OpenVideoDev(int DeviceId, int Quality) override;
    bool CloseVideoDev() override;
    bool ActivateQosRTP(int LineNo, int PriorityQos) override;
    bool DeactivateQosRTP(int LineNo) override;

private:
    bool m_encrypted = false;
    static constexpr int kLines = 2;
    enum class LineState { Idle, Dialing, Connected };
    // The call on a line, as far as the far end and the program's operations made it.
    struct Line {
        LineState state = LineState::Idle;
        int call = 0; // serial of the call, 0 when idle
        bool incoming = false;
        bool held = false;
        QString contact; // the far end's contact, once it answered anything
        QString callId;  // for an incoming call
    };
    struct Incoming {
        QString callId;
        int call = 0;
    };
    struct Queued {
        int id;
        QVariantList params;
        int call; // 0 for events of no call
    };

    void post(int id, const QVariantList &params, int call = 0);
    // A call ended by the program: its undelivered events go with it.
    void dropQueued(int call);
    void fail(const char *op, const QString &message);
    bool validLine(int line) const { return line >= 0 && line < kLines; }
    Line *busyLine(int line);
    void clearModel();
    // Whether op has a result set by the test, which then wins over the model's.
    bool scripted(const QString &op) const;

    QVariant record(const QString &op, const QStringList &args, const QVariant &fallback);
    bool recordBool(const QString &op, const QStringList &args, bool fallback = true) {
        return record(op, args, fallback).toBool();
    }

    QList<Call> m_calls;
    QHash<QString, QVariant> m_results;
    QHash<QString, QQueue<QVariant>> m_once;
    QHash<QString, bool> m_throws;

    bool m_lifelike = true;
    std::array<Line, kLines> m_lines;
    std::array<SipCallQuality, kLines> m_quality;
    QList<Incoming> m_incoming;
    int m_nextCall = 1;
    bool m_initialized = false;
    bool m_registerRequested = false;
    bool m_micMuted = false;
    QString m_user = QStringLiteral("8001");
    QString m_listen = QStringLiteral("127.0.0.1:5060");
    std::deque<Queued> m_queue;
    bool m_flushPosted = false;
    // Delivery runs from the event loop; a handler may destroy the engine.
    QObject m_context;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
