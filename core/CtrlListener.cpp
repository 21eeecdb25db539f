// The hub's local command listener and the handlers of the messages it posts.
#include "core/FCtrl.h"

void TCtrlForm::InitListener() {}

ListenerAnswer TCtrlForm::HttpListenerCommandGet(const QString &, const QList<QPair<QString, QString>> &) {
    return {404, {}, "callback({\"code\":9999,\"message\":\"url not found\"})"};
}

bool TCtrlForm::StartHttpListener(int) {
    return false;
}

void TCtrlForm::StopHttpListener() {}

QString TCtrlForm::GetTaskIdText() const {
    QMutexLocker lock(&FSlotLock);
    return TaskIdText;
}

QString TCtrlForm::GetHiddenPhoneText() const {
    QMutexLocker lock(&FSlotLock);
    return HiddenPhoneText;
}

void TCtrlForm::OnClickToCallMessage(int) {}

void TCtrlForm::OnCallTaskMessage(int) {}

bool TCtrlForm::event(QEvent *e) {
    return QWidget::event(e);
}
