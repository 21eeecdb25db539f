// Inbound calls: ringing, automatic answer, take-over on line 1, answering, rejecting, and the end of a
// call that was never answered.
#include "browser/BrowserView.h"
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/Sounds.h"
#include "softphone/UPhoneUtil.h"

namespace {

// Hides a ringing alert and silences it.
void StopAlert() {
    if (AnswerForm && AnswerForm->isVisible()) {
        AnswerForm->hide();
        Sounds::Stop();
    }
}

} // namespace

TMainForm::SecondCall TMainForm::JudgeSecondCall(const QString &CallerId) const {
    // Nobody is on the line yet while the agent dials or a call still rings, so nobody can be handed over
    // or call again; a consultation or an earlier take-over holds line 1, and one take-over at a time waits
    // for the agent.
    const bool partyOnLine = FCallTalking || (!FCallout && FCallInAnswer);
    if (FDialing || !partyOnLine || FConsulting || FOnTransfer || !FTakeOverCallId.isEmpty() ||
        !FWaitingCallId.isEmpty())
        return SecondCall::Refused;
    if (IsPartyOnLine(CallerId))
        return SecondCall::SameParty;
    // A colleague (internal) handing an outside customer over; no number is not an internal one.
    const QString party = FCallout ? FDialledPhone : FCallerId;
    if (!party.isEmpty() && !PhoneUtil::IsOutsideNumber(party) && PhoneUtil::IsOutsideNumber(CallerId))
        return SecondCall::HandedOver;
    return SecondCall::Refused;
}

bool TMainForm::IsPartyOnLine(const QString &callerId) const {
    // The party of an outbound call is the number dialled (the caller id is the last inbound call's),
    // with or without the "0" the number check put in front of it.
    if (callerId.isEmpty())
        return false;
    return FCallout ? callerId == FDialledPhone || callerId == FCallingPhone : callerId == FCallerId;
}

void TMainForm::OnIncomingCallStarted(const QString &CallId, const QString &, const QString &CallerId) {
    if (FBusy) {
        if (CallId == FCallId || CallId == FTakeOverCallId || CallId == FWaitingCallId)
            return;
        const SecondCall second = JudgeSecondCall(CallerId);
        if (second == SecondCall::Refused) {
            SipOp([&](TVaxSIPUserAgent *ua) { return ua->RejectCall(CallId); });
            HistoryRefusedBusy(CallerId);
            TellRefusedWhileBusy(CallerId);
            return;
        }
        // A caller id is a claim anyone can make: the call that would take over rings, and only the
        // agent's answer lets it replace the current call, never the caller id alone.
        FTakeOverCallId = CallId;
        FTakeOverCallerId = CallerId;
        if (AnswerForm)
            AnswerForm->ShowRing(ShownPhone(CallerId), second == SecondCall::SameParty
                                                           ? QStringLiteral("再次来电，接听将替换当前通话")
                                                           : QStringLiteral("转接来电，接听将替换当前通话"));
        Sounds::Play("./wav/ring.wav", true);
        return;
    }

    // The browser starts loading at once on a worker thread, while the alert shows.
    if (BaseCallinBombScreen)
        Browser::Preload();
    FBusy = true;
    ReleaseBombScreen();
    FCallId = CallId;
    FCallerId = CallerId;
    FCallTalking = false;
    FCallout = false;
    FCallingPhone = CallerId;
    HistoryRinging(CallerId);
    if (FAutoAnswer) {
        if (BaseCallinBombScreen)
            BombScreen(CallerId);
        FAnswerCall = false;
        FCallout = false;
        CallOutBtn->hide();
        HangupBtn->show();
        FCallInAnswer = true;
        AcceptCall(0);
        return;
    }
    FAnswerCall = false;
    CallOutBtn->hide();
    HangupBtn->show();
    FCallInAnswer = false;
    // The alert comes first, so the agent sees and hears the call at once; building the customer page
    // and telling the server follow. A call that ends or is answered meanwhile stops the alert itself.
    if (AnswerForm)
        AnswerForm->ShowRing(ShownPhone(CallerId));
    Sounds::Play("./wav/ring.wav", true);
    if (BaseCallinBombScreen) {
        BombScreen(CallerId);
        // The page came to the front; the alert belongs above it.
        if (AnswerForm && AnswerForm->isVisible()) {
            AnswerForm->raise();
            AnswerForm->activateWindow();
        }
    }
    // Set before the request: a call end handled while it waits must not be overwritten afterwards.
    FCurrentRealStatus = "110";
    ChangeStatus("110");
}

void TMainForm::AcceptCall(int) {
    if (!FTakeOverCallId.isEmpty()) {
        TakeOverCall();
        return;
    }
    FAnswerCall = true;
    StopAlert();
    if (AcceptLine(0, FCallId)) {
        FCallInAnswer = true;
        if (CurrentBombScreenForm)
            CurrentBombScreenForm->StartTimer();
        return;
    }
    HistoryEnded(QStringLiteral("接听失败"), true);
    DisconnectLine(0);
    StartArrange(2);
    FBusy = false;
}

void TMainForm::TakeOverCall() {
    const QString callId = FTakeOverCallId;
    const QString callerId = FTakeOverCallerId;
    const bool handedOver = !IsPartyOnLine(callerId);
    FTakeOverCallId.clear();
    FTakeOverCallerId.clear();
    StopAlert();
    // Refused by the engine, the new call goes and the current one stays as it is.
    if (!AcceptLine(1, callId)) {
        SipOp([&](TVaxSIPUserAgent *ua) { return ua->RejectCall(callId); });
        return;
    }
    DisconnectLine(0);
    HistoryTakenOver(callerId);
    FOnTransfer = true;
    UnholdCallBtn->hide();
    HoldCallBtn->show();
    TransferCallBtn->setEnabled(false);
    HoldCallBtn->setEnabled(false);
    // A customer handed over has a page of her own; the caption names whose page it is.
    if (CurrentBombScreenForm && handedOver) {
        CurrentBombScreenForm->setWindowTitle("来电：" + ShownPhone(callerId));
        if (CtrlForm)
            CurrentBombScreenForm->Navigate(CtrlForm->GetBombScreenUrl(callerId));
    }
}

void TMainForm::RefuseTakeOver() {
    const QString callId = FTakeOverCallId;
    HistoryRefusedBusy(FTakeOverCallerId);
    FTakeOverCallId.clear();
    FTakeOverCallerId.clear();
    StopAlert();
    // Only the new call is refused; line 0 is never touched here.
    SipOp([&](TVaxSIPUserAgent *ua) { return ua->RejectCall(callId); });
}

void TMainForm::ParkTakeOverRing() {
    if (FTakeOverCallId.isEmpty())
        return;
    FWaitingCallId = FTakeOverCallId;
    FWaitingCallerId = FTakeOverCallerId;
    FTakeOverCallId.clear();
    FTakeOverCallerId.clear();
    StopAlert();
}

void TMainForm::RingWaitingCall() {
    const QString callId = FWaitingCallId;
    const QString callerId = FWaitingCallerId;
    FWaitingCallId.clear();
    FWaitingCallerId.clear();
    // Given up meanwhile: nothing rings.
    if (callId.isEmpty())
        return;
    // The agent free, it is a first call like any other; busy with another one that came meanwhile, it
    // is judged as any second call.
    OnIncomingCallStarted(callId, QString(), callerId);
}

void TMainForm::RejectCall(int) {
    if (!FTakeOverCallId.isEmpty()) {
        RefuseTakeOver();
        return;
    }
    FCallInAnswer = false;
    HistoryEnded(QStringLiteral("已拒接"), true);
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->RejectCall();
    CurrentBombScreenForm = nullptr;
    StopAlert();
    const QString callId = FCallId;
    if (!SipOp([&](TVaxSIPUserAgent *ua) { return ua->RejectCall(callId); }))
        DisconnectLine(0);
    StatusBar->clear();
    if (AutoCallPanel)
        AutoCallPanel->SetCallStatusCaption(QString());
    ShowCallOutButton();
    FCallout = true;
    FBusy = false;
}

void TMainForm::OnIncomingCallEnded(const QString &CallId) {
    // A caller who would have taken over gives up: the alert goes, the current call stays.
    if (!CallId.isEmpty() && CallId == FTakeOverCallId) {
        HistoryRefusedBusy(FTakeOverCallerId);
        FTakeOverCallId.clear();
        FTakeOverCallerId.clear();
        StopAlert();
        return;
    }
    if (!CallId.isEmpty() && CallId == FWaitingCallId) {
        FWaitingCallId.clear();
        FWaitingCallerId.clear();
        return;
    }
    // The end of a refused or taken-over second call leaves the ringing of the agent's own call alone.
    if (CallId != FCallId)
        return;
    StopAlert();
    if (!FCallInAnswer) {
        HistoryEnded(QStringLiteral("未接听，对方挂断"));
        if (CurrentBombScreenForm)
            CurrentBombScreenForm->HangupCall();
        CurrentBombScreenForm = nullptr;
        DisconnectLine(0);
        ShowCallOutButton();
        FCurrentShowStatus = "30";
        FCurrentRealStatus = "30";
        // Free before the status request waits, so that a call arriving meanwhile rings normally.
        FBusy = false;
        ChangeStatus("30");
        ShowStatus("30");
        return;
    }
    FBusy = false;
}
