// The agent status: the exchange with the server, the status menu and the wrap-up countdown.
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

namespace {

// The status icons: 0 idle, 1 busy, 2 short rest, 3 wrap-up.
QPixmap statusIcon(int index) {
    return QPixmap(QStringLiteral(":/main/status%1.svg").arg(index));
}

QString arrangeText(int seconds) {
    return QStringLiteral(" 整理中... ") + QString::number(seconds);
}

// Codes under which a call is under way; menu choices then wait for the wrap-up after the call.
bool callUnderWay(const QString &realStatus) {
    return realStatus == QLatin1String("90") || realStatus == QLatin1String("110") ||
           realStatus == QLatin1String("100");
}

// A choice from the status menu: it cuts a running wrap-up short and waits for the end of a call.
void chooseStatus(TMainForm *form, const QString &code) {
    ++form->FArrangeSerial;
    form->StatusTimer->stop();
    form->FCurrentShowStatus = code;
    form->ShowStatus(code);
    if (!callUnderWay(form->FCurrentRealStatus))
        form->ChangeStatus(code);
}

} // namespace

void TMainForm::SetUpStatus() {
    StatusTimer = new QTimer(this);
    StatusTimer->setInterval(1000);
    connect(StatusTimer, &QTimer::timeout, this, [this] { StatusTimerTimer(); });

    StatusPopupMenu = new QMenu(this);
    StatusPopupMenu->setObjectName(QStringLiteral("StatusPopupMenu"));
    StatusPopupMenu->setStyleSheet(
        QStringLiteral("QMenu { background: #FFFFFF; border: 1px solid #D5DCE6; padding: 4px 0; }"
                       "QMenu::item { padding: 6px 26px 6px 10px; color: #1F2D3D; }"
                       "QMenu::item:selected { background: #E8F1FD; color: #1E6FD9; }"
                       "QMenu::icon { padding-left: 8px; }"));
    const struct {
        const char *name;
        const char *text;
        int icon;
        void (TMainForm::*handler)();
    } items[] = {{"PopupIdelBtn", "空闲", 0, &TMainForm::PopupIdelBtnClick},
                 {"PopupBusyBtn", "繁忙", 1, &TMainForm::PopupBusyBtnClick},
                 {"PopupRestBtn", "小休", 2, &TMainForm::PopupRestBtnClick}};
    for (const auto &item : items) {
        QAction *action =
            StatusPopupMenu->addAction(QIcon(statusIcon(item.icon)), QString::fromUtf8(item.text));
        action->setObjectName(QString::fromLatin1(item.name));
        const auto handler = item.handler;
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    }
    StatusMainButton->setPixmap(statusIcon(3));
    StatusMainButton->setProperty("iconIndex", 3);
}

void TMainForm::ChangeStatus(const QString &code) {
    // The answer is not read: the window's display does not depend on it.
    HttpUtil::Request(BaseUrl + "/client/api/change_status.json", FSystemLoginId, FSystemPassword,
                      {"status=" + code});
}

void TMainForm::ShowStatus(const QString &code) {
    int icon = -1;
    QString text;
    if (code == QLatin1String("10")) {
        icon = 0;
        text = QStringLiteral(" 空闲");
    } else if (code == QLatin1String("30")) {
        icon = 1;
        text = QStringLiteral(" 繁忙");
    } else if (code == QLatin1String("40")) {
        icon = 2;
        text = QStringLiteral(" 小休");
    } else {
        return;
    }
    StatusMainButton->setPixmap(statusIcon(icon));
    StatusMainButton->setProperty("iconIndex", icon);
    StatusTextShowLabel->setText(text);
}

void TMainForm::StartArrange(int seconds) {
    const int value = qMax(seconds, 2);
    // The new wrap-up replaces a running one before the "70" request may wait: the old countdown must
    // not end meanwhile and send its status in the middle of the new wrap-up, and a call that begins
    // meanwhile keeps the status it sets.
    const int serial = ++FArrangeSerial;
    StatusTimer->stop();
    FCurrentArrangeSeconds = value;
    FCurrentRealStatus = FCurrentShowStatus;
    StatusMainButton->setPixmap(statusIcon(3));
    StatusMainButton->setProperty("iconIndex", 3);
    StatusTextShowLabel->setText(arrangeText(value));
    if (value > 2)
        ChangeStatus(QStringLiteral("70"));
    // A status chosen or a later wrap-up begun while the request waited has taken over the countdown.
    if (serial == FArrangeSerial && !StatusTimer->isActive())
        StatusTimer->start();
}

void TMainForm::StatusTimerTimer() {
    --FCurrentArrangeSeconds;
    StatusTextShowLabel->setText(arrangeText(FCurrentArrangeSeconds));
    if (FCurrentArrangeSeconds >= 1)
        return;
    StatusTimer->stop();
    if (FCurrentShowStatus.isEmpty())
        FCurrentShowStatus = QStringLiteral("10");
    ShowStatus(FCurrentShowStatus);
    if (!FBusy)
        ChangeStatus(FCurrentShowStatus);
}

void TMainForm::ShowStatusMenu() {
    // Just below the status icon: the window's outer left edge plus the icon's left, and its outer top
    // plus the caption plus the icon's bottom plus 2.
    const QRect outer = frameGeometry();
    const int caption = geometry().top() - outer.top();
    const QPoint iconTopLeft = StatusMainButton->mapTo(this, QPoint(0, 0));
    StatusPopupMenu->popup(QPoint(outer.left() + iconTopLeft.x(),
                                  outer.top() + caption + iconTopLeft.y() + StatusMainButton->height() + 2));
}

void TMainForm::PopupIdelBtnClick() {
    chooseStatus(this, QStringLiteral("10"));
}

void TMainForm::PopupBusyBtnClick() {
    chooseStatus(this, QStringLiteral("30"));
}

void TMainForm::PopupRestBtnClick() {
    chooseStatus(this, QStringLiteral("40"));
}
