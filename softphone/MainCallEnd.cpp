// Hang-up, the far end hanging up, and hold and resume of line 0.
#include "campaign/FAutoCallPanel.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/Sounds.h"

void TMainForm::HangupCall() {
    // A call already ended (its wrap-up request may still be waiting) is not ended a second time.
    if (!FBusy && !HangupBtn->isVisibleTo(this))
        return;
    // An incoming call that was never answered is refused rather than hung up; one answered but not yet
    // reported connected is hung up.
    if (!FCallout && !FCallTalking && !FCallInAnswer) {
        FCallTalking = false;
        RejectCall(0);
        return;
    }
    ++FCallEndCount;
    const bool talked = FCallTalking;
    const bool outbound = FCallout;
    HistoryFinished(true);
    ParkTakeOverRing();
    if (talked) {
        Sounds::Play("./wav/hangup.wav");
        ResetLineButtons();
    }
    SetSoundVolume(BaseRingSound);
    DropSecondLine();
    DisconnectLine(0);
    StatusBar->clear();
    if (AutoCallPanel)
        AutoCallPanel->SetCallStatusCaption(QString());
    ShowCallOutButton();
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    FCurrentRealStatus = FCurrentShowStatus;
    // The wrap-up start may wait on the server, and a new call may begin meanwhile: the state of this
    // call is cleared before, so that nothing of the new call is cleared after.
    if (AnswerForm)
        AnswerForm->hide();
    CurrentBombScreenForm = nullptr;
    FBusy = false;
    FCallTalking = false;
    // The engine does not report the end of a call it was told to end, a cancelled dial included: the
    // panel learns of its call's end here, before the wrap-up request may wait, so that meanwhile the
    // call is no longer the panel's to hang up or report.
    if (outbound && AutoCallPanel)
        AutoCallPanel->OnEndCall(talked);
    StartArrange(talked ? FArrangeSeconds : 2);
    // After the wrap-up request, so that the server hears of the ringing last.
    RingWaitingCall();
}

void TMainForm::HangupBtnClick() {
    HangupCall();
}

void TMainForm::OnHungupCall(int LineNo) {
    if (LineNo != 0 && !FOnTransfer) {
        // The consulted party of a transfer hung up; the customer stays on hold on line 0.
        if (LineNo == 1) {
            FConsulting = false;
            DisconnectLine(1);
            if (TransferForm)
                TransferForm->SetEndTransferTalking();
        }
        return;
    }
    ++FCallEndCount;
    const bool talked = FCallTalking;
    HistoryFinished(false);
    ParkTakeOverRing();
    StatusBar->clear();
    ShowCallOutButton();
    SetSoundVolume(BaseRingSound);
    Sounds::Play("./wav/hangup.wav");
    ResetLineButtons();
    DropSecondLine();
    DisconnectLine(0);
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    FCurrentRealStatus = FCurrentShowStatus;
    // As in HangupCall, this call's state is cleared before the wrap-up start may wait on the server.
    CurrentBombScreenForm = nullptr;
    FBusy = false;
    // As in HangupCall, the panel is told before the wrap-up request may wait.
    if (AutoCallPanel)
        AutoCallPanel->OnEndCall(talked);
    StartArrange(talked ? FArrangeSeconds : 2);
    RingWaitingCall();
}

void TMainForm::DropSecondLine() {
    // A taken-over call, or a consultation whose customer is gone: no leg stays up unseen once the
    // softphone shows no call.
    if (FOnTransfer || FConsulting) {
        FOnTransfer = false;
        FConsulting = false;
        DisconnectLine(1);
    }
}

void TMainForm::HoldCallBtnClick() {
    SipOp([](TVaxSIPUserAgent *ua) { return ua->HoldLine(0); });
    HoldCallBtn->hide();
    UnholdCallBtn->show();
    TransferCallBtn->setEnabled(false);
}

void TMainForm::UnholdCallBtnClick() {
    SipOp([](TVaxSIPUserAgent *ua) { return ua->UnHoldLine(0); });
    HoldCallBtn->show();
    UnholdCallBtn->hide();
    TransferCallBtn->setEnabled(true);
}

void TMainForm::ShowHoldState() {
    if (!FCallTalking)
        return;
    const bool held = SipOp([](TVaxSIPUserAgent *ua) { return ua->IsLineHold(0); });
    HoldCallBtn->setVisible(!held);
    UnholdCallBtn->setVisible(held);
    HoldCallBtn->setEnabled(true);
    TransferCallBtn->setEnabled(!held);
}
