// The agent status: the exchange with the server, the status menu and the wrap-up countdown.
#include "softphone/FMain.h"

void TMainForm::SetUpStatus() {}

void TMainForm::ChangeStatus(const QString &) {}

void TMainForm::ShowStatus(const QString &) {}

void TMainForm::StartArrange(int) {}

void TMainForm::ShowStatusMenu() {}

void TMainForm::StatusTimerTimer() {}

void TMainForm::PopupIdelBtnClick() {}

void TMainForm::PopupBusyBtnClick() {}

void TMainForm::PopupRestBtnClick() {}
