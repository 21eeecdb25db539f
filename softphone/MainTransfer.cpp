// Transfer of the connected customer: consultation on line 1, joining the lines, and blind transfer.
#include "core/Dialogs.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"

void TMainForm::TransferCallBtnClick() {
    // Holding comes first: if it fails, the transfer window is not opened and HoldCallBtn is left
    // as it was.
    if (!HoldLine()) {
        Dialogs::ShowMessage("转接失败，通话线路异常，请重试");
        return;
    }
    HoldCallBtn->setEnabled(false);
    if (TransferForm)
        TransferForm->ShowTransferForm(FCallingPhone);
}

bool TMainForm::Transfer(const QString &phone) {
    if (SipOp([](TVaxSIPUserAgent *ua) { return ua->IsLineBusy(1); }))
        DisconnectLine(1);
    FConsulting = DialLine(1, phone);
    return FConsulting;
}

bool TMainForm::RelsTransfer() {
    if (!DisconnectLine(1))
        return false;
    FConsulting = false;
    return true;
}

bool TMainForm::ReferCall() {
    if (!SipOp([](TVaxSIPUserAgent *ua) { return ua->TransferCallConsult(0, 1); }))
        return false;
    // Line 1 now belongs to the transfer: the end of the agent's call leaves it to the engine.
    FConsulting = false;
    HoldCallBtn->setEnabled(false);
    TransferCallBtn->setEnabled(false);
    return true;
}

bool TMainForm::TransferOutside(const QString &phone) {
    if (!SipOp([&](TVaxSIPUserAgent *ua) { return ua->TransferCallBlind(0, phone); }))
        return false;
    HoldCallBtn->setEnabled(false);
    TransferCallBtn->setEnabled(false);
    return true;
}
