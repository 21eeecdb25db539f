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

void TMainForm::OnIncomingCallStarted(const QString &CallId, const QString &, const QString &CallerId) {
    if (FBusy) {
        if (CallId == FCallId)
            return;
        // A colleague (internal) handing an outside customer over is taken over; anything else that finds
        // the agent busy is refused, unless it comes from the party already on the line. That party is the
        // number dialled for an outbound call (the caller id is the last inbound call's); no number is not
        // an internal one, and while the agent is still dialling there is nobody on the line at all.
        const QString party = FCallout ? FCallingPhone : FCallerId;
        const bool sameCaller = !party.isEmpty() && CallerId == party;
        const bool partyInternal = !party.isEmpty() && !PhoneUtil::IsOutsideNumber(party);
        if (FDialing || (!sameCaller && !(partyInternal && PhoneUtil::IsOutsideNumber(CallerId)))) {
            SipOp([&](TVaxSIPUserAgent *ua) { return ua->RejectCall(CallId); });
            return;
        }
        AcceptLine(1, CallId);
        DisconnectLine(0);
        FOnTransfer = true;
        TransferCallBtn->setEnabled(false);
        HoldCallBtn->setEnabled(false);
        if (CurrentBombScreenForm && CallerId != party && CtrlForm)
            CurrentBombScreenForm->Navigate(CtrlForm->GetBombScreenUrl(CallerId));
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
    FAnswerCall = true;
    StopAlert();
    if (AcceptLine(0, FCallId)) {
        FCallInAnswer = true;
        if (CurrentBombScreenForm)
            CurrentBombScreenForm->StartTimer();
        return;
    }
    DisconnectLine(0);
    StartArrange(2);
    FBusy = false;
}

void TMainForm::RejectCall(int) {
    FCallInAnswer = false;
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
    // The end of a refused or taken-over second call leaves the ringing of the agent's own call alone.
    if (CallId != FCallId)
        return;
    StopAlert();
    if (!FCallInAnswer) {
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
