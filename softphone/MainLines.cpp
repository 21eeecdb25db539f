// The softphone's lines: the engine operations on line 0 and 1 that the call files share (dial, answer,
// hang up, hold, resume), with the devices the agent chose, and the line buttons' resting state.
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"

bool TMainForm::DialLine(int line, const QString &number) {
    return SipOp([&](TVaxSIPUserAgent *ua) {
        return ua->DialCall(line, QString(), QString(), number, ua->GetActiveAudioInDevice(),
                            ua->GetActiveAudioOutDevice());
    });
}

bool TMainForm::AcceptLine(int line, const QString &callId) {
    return SipOp([&](TVaxSIPUserAgent *ua) {
        return ua->AcceptCall(line, callId, ua->GetActiveAudioInDevice(), ua->GetActiveAudioOutDevice());
    });
}

bool TMainForm::DisconnectLine(int line) {
    return SipOp([&](TVaxSIPUserAgent *ua) { return ua->DisconnectCall(line); });
}

bool TMainForm::HoldLine() {
    return SipOp([](TVaxSIPUserAgent *ua) { return ua->HoldLine(0); });
}

bool TMainForm::UnholdLine() {
    HoldCallBtn->setEnabled(true);
    if (!SipOp([](TVaxSIPUserAgent *ua) { return ua->IsLineHold(0); }))
        return true;
    return SipOp([](TVaxSIPUserAgent *ua) { return ua->UnHoldLine(0); });
}

void TMainForm::ResetLineButtons() {
    UnholdCallBtn->hide();
    HoldCallBtn->show();
    HoldCallBtn->setEnabled(false);
    TransferCallBtn->setEnabled(false);
    if (TransferForm)
        TransferForm->EndWithCall();
}
