// The hub's reminder polling: waterline, fetch, acknowledgement and the connection watch.
#include "core/FCtrl.h"

void TCtrlForm::InitRemind() {}

void TCtrlForm::RemindTimerTimer() {}

QString TCtrlForm::QueryWaterLine() {
    return {};
}

void TCtrlForm::QueryRemindMessage() {}

void TCtrlForm::ReceiveWaterLine() {}

void TCtrlForm::readRemindMessage(const QString &, const QString &) {}

bool TCtrlForm::IsRemindTimerActive() const {
    return false;
}

void TCtrlForm::StartRemindPolling() {}

void TCtrlForm::StopRemindPolling() {}
