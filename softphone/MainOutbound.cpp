// Outbound calls: the number check, dialling on line 0, the dial pad, and the screen pop.
#include "softphone/FMain.h"

bool TMainForm::CallOutRequest(const QString &, bool) {
    return false;
}

void TMainForm::AppendDialKey(const QString &) {}

void TMainForm::BombScreen(const QString &) {}

void TMainForm::CallOutBtnClick() {}

void TMainForm::DeleteBtnClick() {}

void TMainForm::OnDialingCall(int, int, const QString &) {}

void TMainForm::OnDialCallFailed(int, int, const QString &, const QString &) {}

void TMainForm::OnConnectedCall(int, const QString &, int) {}
