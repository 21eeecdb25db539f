// The softphone window: dial pad, call buttons, the agent's header and status, and the owner of all call
// state. Its implementation is split by concern: FMain.cpp (window, start-up, shut-down), MainOutbound.cpp,
// MainInbound.cpp, MainCallEnd.cpp (hang-up, hold, call end), MainStatus.cpp, MainTransfer.cpp,
// MainOptions.cpp (options and volume), MainRegistration.cpp (the registration mark and its balloons).
#pragma once

#include "sip/VaxSIPEventTarget.h"
#include "softphone/CallHistory.h"
#include "softphone/ContactStore.h"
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
class THistoryPage;
class TContactsPage;
class GlobalKeys;

class TMainForm : public QWidget, public TVaxSIPEventTarget, public Ui::TMainForm {
    Q_OBJECT

public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    // Sign-in and sign-out (FMain.cpp).
    void SetArrangeSeconds(int sec);
    // A sign-in starts with no chosen status, so its first wrap-up ends idle (MainStatus.cpp).
    void ForgetChosenStatus();
    void SetUserShowPanelInfo(const QString &loginId, const QString &pass, const QString &userName,
                              const QString &sipNumber, const QString &iconPath);
    bool Initialize(const QString &sDisplayName, const QString &sUserName, const QString &sAuthLogin,
                    const QString &sAuthPwd, const QString &sDomainRealm, const QString &sServerAddr,
                    int nServerPort, bool bUseSoundDevice);
    void LoadUserHeaderImage(const QString &iconPath);
    void SetMainFormFront();
    void Relogin();
    void Logout();
    // Closes every screen-pop window, of this call and of earlier ones: a signed-out agent's customers
    // (full numbers, pages) are not left for whoever signs in next.
    void CloseBombScreens();
    // Read by the listener's threads: atomic.
    bool IsBusy() const { return FBusy.load(); }
    bool IsBombScreen() const { return BaseCalloutBombScreen; }
    TVaxSIPUserAgent *UserAgent() const { return FVaxSIP.get(); }

    // Options (MainOptions.cpp). False when the value is not one the key takes (nothing changed then).
    bool SetOptionSet(const QString &key, const QString &value);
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
    // The centre's server was heard from, or found silent, by the reminder polling: a status it missed goes
    // again, or statuses stop waiting for it.
    void StatusServerAnswered(bool answered);
    // Every status handed over has reached the server (none is on its way or waiting for it).
    bool StatusesSettled() const;
    class TStatusSender *FStatusSender = nullptr;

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
    // The call's quality (MainQuality.cpp): a dot at the end of the call line from the engine's estimate,
    // the warning "通话质量差" in its place while the customer is hard to understand; none on hold.
    enum class CallQuality { Unknown, Good, Fair, Poor };
    void ShowCallQuality();
    CallQuality ShownCallQuality() const { return FCallQuality; }
    QLabel *QualityMark = nullptr;
    CallQuality FCallQuality = CallQuality::Unknown;

    // Window events.
    void CallOutBtnClick();
    void HangupBtnClick();
    void DeleteBtnClick();
    void HoldCallBtnClick();
    void UnholdCallBtnClick();
    void TransferCallBtnClick();
    void OptionSetBtnClick();
    void LinkWebBtnClick();

    // The agent's desk (MainDesk.cpp): mute, the call as it is, the keyboard, why a dial failed, tones.
    // Mute: the agent's microphone off every call, or back; only while a call is up.
    void ToggleMute();
    bool IsMuted() const { return FMuted; }
    // The shortcuts' actions, wherever the agent is: answer or refuse a ringing call, hang up, hold or
    // resume the customer.
    void AnswerByKey();
    void RejectByKey();
    void HangupByKey();
    void HoldByKey();
    // The words for why a dial did not connect, from its SIP answer; rang tells whether the far end was
    // heard ringing. Empty for none.
    static QString DialFailureText(int statusCode, bool rang);
    // A failed dial's reason in the status line and the task panel's caption (and the busy tone).
    void ShowDialFailure(int statusCode);
    // A call refused because the agent was on another one: the agent learns who called.
    void TellRefusedWhileBusy(const QString &callerId);
    // The ringback tone and the hold music, for the engine just started.
    void ApplyCallTones();
    // The call line under the agent's header: party, state and running time; empty outside a call.
    QString CallStateText() const;
    // Dials a number handed over by a tel:, sip: or callto: link, as the dial pad would.
    bool DialLink(const QString &number);
    // The call shortcuts also while another program has the focus (X11 key grabs), or no longer; keys
    // another program holds are told in a balloon.
    void SetGlobalKeys(bool on);
    bool GlobalKeysGrabbed() const;
    GlobalKeys *FGlobalKeys = nullptr;
    QPushButton *MuteBtn = nullptr;
    QLabel *CallStateLabel = nullptr;
    bool FMuted = false;
    // The far end of the current dial answered with 180 or 183.
    bool FDialRang = false;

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
    // The volumes start at the options' defaults: a call before any option is applied is still heard.
    int BaseRingSound = 100;
    int BaseTalkSound = 100;
    int BaseMicorSound = 100;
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

    // The pages under the tabs (MainTabs.cpp): this sign-in's calls and the agent's contacts.
    CallHistory FHistory;
    // The history's entry of the call on line 0; 0 while there is none.
    int FHistoryId = 0;
    THistoryPage *HistoryPage = nullptr;
    TContactsPage *ContactsPage = nullptr;
    // The count of unseen missed calls on the 通话记录 tab.
    QLabel *RecordBadge = nullptr;
    void ShowTab(QPushButton *tab);
    // The signed-in agent's contacts (none while nobody is signed in).
    ContactStore *Contacts();
    // The call logic tells the history what happens to its calls.
    void HistoryDialled(const QString &number, bool task);
    void HistoryRinging(const QString &number);
    void HistoryRefusedBusy(const QString &number);
    void HistoryConnected();
    void HistoryFailed(int statusCode);
    void HistoryFinished(bool byAgent);
    void HistoryEnded(const QString &outcome, bool rejected = false);
    void HistoryTakenOver(const QString &number);
    // A new sign-in or a sign-out: the list of the previous one goes.
    void HistoryClear();

    // The agent's sound devices (MainDevices.cpp); an empty name is the sound system's default.
    QString FHeadsetDevice;
    QString FMicrophoneDevice;
    QString FRingDevice;
    bool FRingOnHeadset = false;
    // Passes the devices to use to the engine and the program's sounds, falling back to the defaults for
    // chosen ones that are missing (with a balloon naming what is used).
    void ApplySoundDevices();
    // Takes one of the device options; false for any other key.
    bool SetDeviceOption(const QString &key, const QString &value);

protected:
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void SetUpDesk();
    void DeskCallStarted();
    void DeskCallEnded();
    void ShowMuteState();
    void RefreshCallState();
    // Ticks the call clock once a second while a call is up.
    QTimer *FCallClock = nullptr;
    qint64 FCallSinceMs = 0;
    bool FDeskCallUp = false;
    bool FDeskTalking = false;

    void SetUpWindow();
    void SetUpStatus();
    void SetUpDialPad();
    void SetUpRegistrationMark();
    void SetUpTabs();
    void EndOpenHistory();
    void ShowRecordBadge();
    std::unique_ptr<ContactStore> FContacts;
    // The chosen devices found missing and told so; told again only after they came back.
    QStringList FMissingDevices;
    // Qt does not hear of every device change from the sound server: while the agent has chosen devices,
    // the lists are compared once a second.
    QTimer *FDevicePoll = nullptr;
    QString FDeviceSignature;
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
