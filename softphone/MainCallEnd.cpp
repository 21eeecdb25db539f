// Hang-up, the far end hanging up, and hold and resume of line 0.
#include "campaign/FAutoCallPanel.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/Sounds.h"

void TMainForm::HangupCall() {
    // An incoming call that was never answered is refused rather than hung up.
    if (!FCallout && !FCallTalking) {
        FCallTalking = false;
        RejectCall(0);
        return;
    }
    ++FCallEndCount;
    const bool talked = FCallTalking;
    const bool outbound = FCallout;
    if (talked) {
        Sounds::Play("./wav/hangup.wav");
        ResetLineButtons();
    }
    SetSoundVolume(BaseRingSound);
    if (FOnTransfer) {
        FOnTransfer = false;
        DisconnectLine(1);
    }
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
    StartArrange(talked ? FArrangeSeconds : 2);
    // The engine does not report the end of a call it was told to end, a cancelled dial included: the
    // panel learns of its call's end here.
    if (outbound && AutoCallPanel)
        AutoCallPanel->OnEndCall(talked);
}

void TMainForm::HangupBtnClick() {
    HangupCall();
}

void TMainForm::OnHungupCall(int LineNo) {
    if (LineNo != 0 && !FOnTransfer) {
        // The consulted party of a transfer hung up; the customer stays on hold on line 0.
        if (LineNo == 1) {
            DisconnectLine(1);
            if (TransferForm)
                TransferForm->SetEndTransferTalking();
        }
        return;
    }
    ++FCallEndCount;
    const bool talked = FCallTalking;
    StatusBar->clear();
    ShowCallOutButton();
    SetSoundVolume(BaseRingSound);
    Sounds::Play("./wav/hangup.wav");
    ResetLineButtons();
    if (FOnTransfer) {
        FOnTransfer = false;
        DisconnectLine(1);
    }
    DisconnectLine(0);
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    FCurrentRealStatus = FCurrentShowStatus;
    // As in HangupCall, this call's state is cleared before the wrap-up start may wait on the server.
    CurrentBombScreenForm = nullptr;
    FBusy = false;
    StartArrange(talked ? FArrangeSeconds : 2);
    if (AutoCallPanel)
        AutoCallPanel->OnEndCall(talked);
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
