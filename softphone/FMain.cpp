// The softphone window itself: layout, placement, start-up and shut-down of the SIP user agent.
#include "softphone/FMain.h"

#include "sip/VaxSIPUserAgent.h"

#include <QCloseEvent>
#include <QMenu>
#include <QTimer>

TMainForm *MainForm = nullptr;

TMainForm::TMainForm(QWidget *parent) : QWidget(parent) {
    if (!MainForm)
        MainForm = this;
    setupUi(this);
    SetUpWindow();
    SetUpStatus();
    SetUpDialPad();
}

TMainForm::~TMainForm() {
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::SetUpWindow() {}

void TMainForm::SetUpDialPad() {}

void TMainForm::SetArrangeSeconds(int sec) {
    FArrangeSeconds = sec;
}

void TMainForm::SetUserShowPanelInfo(const QString &, const QString &, const QString &, const QString &,
                                     const QString &) {}

bool TMainForm::Initialize(const QString &, const QString &, const QString &, const QString &,
                           const QString &, const QString &, int, bool) {
    return false;
}

void TMainForm::LoadUserHeaderImage(const QString &) {}

void TMainForm::SetMainFormFront() {}

void TMainForm::Relogin() {}

void TMainForm::Logout() {}

void TMainForm::OptionSetBtnClick() {}

void TMainForm::LinkWebBtnClick() {}

void TMainForm::closeEvent(QCloseEvent *e) {
    e->ignore();
}

void TMainForm::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *e) {
    return QWidget::eventFilter(watched, e);
}
