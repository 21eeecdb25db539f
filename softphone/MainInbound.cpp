// Inbound calls: ringing, automatic answer, take-over on line 1, answering and rejecting.
#include "softphone/FMain.h"

void TMainForm::OnIncomingCallStarted(const QString &, const QString &, const QString &) {}

void TMainForm::OnIncomingCallEnded(const QString &) {}

void TMainForm::AcceptCall(int) {}

void TMainForm::RejectCall(int) {}
