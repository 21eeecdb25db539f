// The softphone window: dial pad, call buttons, the agent's header and status, and the owner of all call
// state. Its implementation is split by concern: FMain.cpp (window, start-up, shut-down), MainOutbound.cpp,
// MainInbound.cpp, MainCallEnd.cpp (hang-up, hold, call end), MainStatus.cpp, MainTransfer.cpp,
// MainOptions.cpp (options and volume), MainRegistration.cpp (the registration mark and its balloons).
#pragma once

#include "sip/VaxSIPEventTarget.h"
#include "ui_FMain.h"

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>

class TVaxSIPUserAgent;
class TBombScreenForm;
class QMenu;
class QTimer;
class QMediaDevices;

class TMainForm : public QWidget, public TVaxSIPEventTarget, public Ui::TMainForm {
    Q_OBJECT

public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // Sign-in and sign-out (FMain.cpp).
    void SetArrangeSeconds(int sec);
    void SetUserShowPanelInfo(const QString &loginId, const QString &pass, const QString &userName,
                              const QString &sipNumber, const QString &iconPath);
    bool Initialize(const QString &sDisplayName, const QString &sUserName, const QString &sAuthLogin,
                    const QString &sAuthPwd, const QString &sDomainRealm, const QString &sServerAddr,
                    int nServerPort, bool bUseSoundDevice);
    void LoadUserHeaderImage(const QString &iconPath);
    void SetMainFormFront();
    void Relogin();
    void Logout();
    // Read by the listener's threads: atomic.
    bool IsBusy() const { return FBusy.load(); }
    bool IsBombScreen() const { return BaseCalloutBombScreen; }
    TVaxSIPUserAgent *UserAgent() const { return FVaxSIP.get(); }

    // Options (MainOptions.cpp).
    void SetOptionSet(const QString &key, const QString &value);
    void SetSoundVolume(int level);
    // The volume word of a level: low 16 bits left channel, high 16 bits right channel.
    static quint32 VolumeWord(int level);

    // Outbound calls (MainOutbound.cpp).
    bool CallOutRequest(const QString &phone, bool notBombScreen);
    void AppendDialKey(const QString &key);

    // Inbound calls (MainInbound.cpp).
    void AcceptCall(int line);
    void RejectCall(int line);

    // Hang-up, hold and call end (MainCallEnd.cpp).
    void HangupCall();
    bool HoldLine();
    bool UnholdLine();
    // Hold or resume button as the engine holds the customer's line now (after a failed transfer).
    void ShowHoldState();

    // Screen pop (MainOutbound.cpp).
    void BombScreen(const QString &phone);

    // Transfer (MainTransfer.cpp).
    bool Transfer(const QString &phone);
    bool RelsTransfer();
    bool ReferCall();
    bool TransferOutside(const QString &phone);

    // Agent status (MainStatus.cpp).
    void ChangeStatus(const QString &code);
    void ShowStatus(const QString &code);
    void StartArrange(int seconds);
    void ShowStatusMenu();
    void StatusTimerTimer();
    void PopupIdelBtnClick();
    void PopupBusyBtnClick();
    void PopupRestBtnClick();

    // Engine events with a body.
    void OnDialingCall(int LineNo, int StatusCode, const QString &ReasonPhrase) override;
    void OnDialCallFailed(int LineNo, int StatusCode, const QString &ReasonPhrase,
                          const QString &Contact) override;
    void OnConnectedCall(int LineNo, const QString &ToRTPIP, int ToRTPPort) override;
    void OnHungupCall(int LineNo) override;
    void OnIncomingCallStarted(const QString &CallId, const QString &CallerName,
                               const QString &CallerId) override;
    void OnIncomingCallEnded(const QString &CallId) override;

    // Registration mark (MainRegistration.cpp).
    void OnConnectingToRegister() override;
    void OnTryingToRegister() override;
    void OnFailToRegister(int StatusCode, const QString &ReasonPhrase) override;
    void OnSuccessToRegister() override;
    void OnFailToReRegister(int StatusCode, const QString &ReasonPhrase) override;
    void OnSuccessToReRegister() override;
    void OnTryingToUnRegister() override;
    enum class RegistrationState { None, Registering, Registered, Failed };
    RegistrationState FRegistration = RegistrationState::None;
    // The dot after the extension number; its tooltip says the state or the reason of the failure.
    QLabel *RegistrationMark = nullptr;
    // A held registration was lost and the agent told so; cleared when it is back (told once too).
    bool FRegistrationLost = false;
    // The centre's server stopped answering: a mark in the header says so while it lasts.
    void ShowServerUnreachable(bool unreachable);
    bool IsServerMarkShown() const;
    QLabel *ServerMark = nullptr;

    // Window events.
    void CallOutBtnClick();
    void HangupBtnClick();
    void DeleteBtnClick();
    void HoldCallBtnClick();
    void UnholdCallBtnClick();
    void TransferCallBtnClick();
    void OptionSetBtnClick();
    void LinkWebBtnClick();

    // Call state (read by the other windows and by tests).
    std::unique_ptr<TVaxSIPUserAgent> FVaxSIP;
    QString FCallId;
    bool FCallout = false;
    QString FCallingPhone;
    bool FCallInAnswer = false;
    bool FCallTalking = false;
    std::atomic<bool> FBusy{false};
    bool FAnswerCall = false;
    QString FCurrentShowStatus;
    QString FCurrentRealStatus;
    int FArrangeSeconds = 0;
    int FCurrentArrangeSeconds = 0;
    // Counts wrap-up starts and status choices, so a wrap-up start waiting on the server sees whether it
    // was overtaken meanwhile.
    int FArrangeSerial = 0;
    bool FAutoAnswer = false;
    QString FSystemLoginId;
    QString FSystemPassword;
    QString FCallerId;
    bool FOnTransfer = false;
    // A second call that would take over the current one rings in the alert until the agent answers it
    // (then it is taken over) or refuses it; its id is empty when none rings.
    QString FTakeOverCallId;
    QString FTakeOverCallerId;
    // A take-over alert whose current call ended first: it rings again as an ordinary call.
    QString FWaitingCallId;
    QString FWaitingCallerId;
    // A consultation call of a transfer is on line 1 (dialled, and neither dropped nor joined yet).
    bool FConsulting = false;
    // The number of an outbound call as the agent asked for it, without the "0" the number check may have
    // put in front of FCallingPhone: a customer calling back shows it without that "0".
    QString FDialledPhone;
    // Set while CallOutRequest runs: the number check, its refusal box, the dial and the "90" request.
    bool FDialing = false;
    // Set once CallOutRequest has asked the engine to dial; before that no line-0 report is of this call.
    bool FDialPlaced = false;
    // The last CallOutRequest found no answer to its number check (server error or silence).
    bool FNumberCheckUnanswered = false;
    int BaseRingSound = 0;
    int BaseTalkSound = 0;
    int BaseMicorSound = 0;
    bool BaseCalloutBombScreen = false;
    bool BaseCallinBombScreen = false;
    QPointer<TBombScreenForm> CurrentBombScreenForm;
    // A hidden screen-pop window kept ready after the first screen pop of the run (none before it, so a
    // program that never pops starts no browser).
    QPointer<TBombScreenForm> FSpareBombScreen;
    void PrepareSpareBombScreen();
    // A new call begins: the screen-pop window of an earlier call no longer belongs to a call.
    void ReleaseBombScreen();

    QTimer *StatusTimer = nullptr;
    QMenu *StatusPopupMenu = nullptr;
    // The sound system's device changes, passed on to the engine.
    QMediaDevices *FSoundDevices = nullptr;
    void WatchSoundDevices();

protected:
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void SetUpWindow();
    void SetUpStatus();
    void SetUpDialPad();
    void SetUpRegistrationMark();
    void PlaceRegistrationMark();
    void ShowRegistration(RegistrationState state, const QString &tip);
    // Signed out: no mark, no loss pending.
    void EndRegistrationMark();

    // call handling helpers
    // Runs one engine operation on the user agent; no user agent, or an error the engine raises, reads as
    // false, so every caller takes its refusal path.
    template <typename Op> bool SipOp(Op &&op) {
        if (!FVaxSIP)
            return false;
        try {
            return op(FVaxSIP.get());
        } catch (const std::exception &) {
            return false;
        }
    }
    bool DialLine(int line, const QString &number);
    bool AcceptLine(int line, const QString &callId);
    // How a call arriving while the agent is busy is handled.
    enum class SecondCall { Refused, SameParty, HandedOver };
    SecondCall JudgeSecondCall(const QString &callerId) const;
    // Whether callerId is the party of the current call.
    bool IsPartyOnLine(const QString &callerId) const;
    // The alert's answer and refuse on a take-over alert.
    void TakeOverCall();
    void RefuseTakeOver();
    // The current call is ending: a take-over alert for it stops, and its call rings afresh as an ordinary
    // call once the end has run its course.
    void ParkTakeOverRing();
    void RingWaitingCall();
    // Ends line 1 with the call of line 0: a taken-over call or a consultation.
    void DropSecondLine();
    bool DisconnectLine(int line);
    // A number as windows show it: masked while the signed-in agent's numbers are hidden.
    static QString ShownPhone(const QString &phone);
    // Hang-up hidden and call shown, as outside a call.
    void ShowCallOutButton();
    // Hold, resume and transfer buttons as outside a call, and the transfer window hidden.
    void ResetLineButtons();
    // Sign-out: whatever call is up or ringing is over, its windows, sounds and texts with it.
    void EndSessionCall();
    // Counts the ends of calls, so that a handler waiting on the server sees whether its call ended
    // meanwhile.
    int FCallEndCount = 0;
};

extern TMainForm *MainForm;
