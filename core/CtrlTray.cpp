// The hub's tray icon and menu, re-login and the shutdown sequence.
#include "core/FCtrl.h"

#include <QCloseEvent>
#include <QSystemTrayIcon>

std::function<void(const QString &, const QString &)> TCtrlForm::BalloonObserver;

void TCtrlForm::InitTray() {}

void TCtrlForm::ShowTrayBoolHint(const QString &Title, const QString &Hint) {
    if (BalloonObserver)
        BalloonObserver(Title, Hint);
}

void TCtrlForm::ShowTrayIcon() {}

void TCtrlForm::HideTrayIcon() {}

bool TCtrlForm::IsTrayIconVisible() const {
    return false;
}

void TCtrlForm::MainTrayIconDblClick() {}

void TCtrlForm::PopupOptionSetBtnClick() {}

void TCtrlForm::PopupReloginBtnClick() {}

void TCtrlForm::PopupLogoutBtnClick() {}

void TCtrlForm::ReLogin() {}

void TCtrlForm::DestroyApp() {}

void TCtrlForm::closeEvent(QCloseEvent *e) {
    QWidget::closeEvent(e);
}
