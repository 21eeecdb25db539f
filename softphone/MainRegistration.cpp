// The registration mark: a small dot after the extension number in the header telling the agent whether
// calls can reach the phone (registered, registering, failed with the reason), and a single balloon when a
// held registration is lost and another when it comes back.
#include "browser/BrowserView.h"
#include "core/FCtrl.h"
#include "sip/ShownText.h"
#include "softphone/FMain.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace {

constexpr int kMarkSize = 10;
// Room between the end of the extension text and the mark.
constexpr int kMarkGap = 4;

QPixmap dot(const QColor &colour) {
    const qreal ratio = 2.0; // drawn sharp on high-density screens too
    QPixmap pixmap(QSize(kMarkSize, kMarkSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A light ring keeps the dot visible on the blue banner whatever its colour.
    painter.setPen(QPen(QColor(0xFF, 0xFF, 0xFF, 0xD0), 1.2));
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0.8, 0.8, kMarkSize - 1.6, kMarkSize - 1.6));
    return pixmap;
}

// The reason a registrar gave, as the agent reads it; no answer at all reads as such.
QString failureReason(int code, const QString &phrase) {
    if (code <= 0 && (phrase == NoNetworkReason() || IsBadCertificateReason(phrase)))
        return phrase;
    if (code <= 0 || code == 408)
        return QStringLiteral("SIP服务器无应答");
    return phrase.trimmed().isEmpty() ? QString::number(code) : QStringLiteral("%1 %2").arg(code).arg(phrase);
}

} // namespace

void TMainForm::SetUpRegistrationMark() {
    // A child of the extension label: it moves with the header and takes no room from other controls.
    RegistrationMark = new QLabel(UserSipNumberLabel);
    RegistrationMark->setObjectName(QStringLiteral("RegistrationMark"));
    RegistrationMark->setFixedSize(kMarkSize, kMarkSize);
    RegistrationMark->setStyleSheet(QStringLiteral("background: transparent;"));
    RegistrationMark->hide();
    PlaceRegistrationMark();
}

void TMainForm::PlaceRegistrationMark() {
    if (!RegistrationMark)
        return;
    const QRect text = UserSipNumberLabel->contentsRect();
    const int x = std::min(
        text.left() + UserSipNumberLabel->fontMetrics().horizontalAdvance(UserSipNumberLabel->text()) +
            kMarkGap,
        UserSipNumberLabel->width() - kMarkSize);
    RegistrationMark->move(x, text.top() + (text.height() - kMarkSize) / 2);
}

void TMainForm::ShowRegistration(RegistrationState state, const QString &tip) {
    FRegistration = state;
    if (!RegistrationMark)
        return;
    if (state == RegistrationState::None) {
        RegistrationMark->hide();
        RegistrationMark->setToolTip(QString());
        return;
    }
    const QColor colour = state == RegistrationState::Registered ? QColor(0x2E, 0xCC, 0x71)
                          : state == RegistrationState::Failed   ? QColor(0xE7, 0x4C, 0x3C)
                                                                 : QColor(0xF5, 0xA6, 0x23);
    RegistrationMark->setPixmap(dot(colour));
    RegistrationMark->setToolTip(tip);
    PlaceRegistrationMark();
    RegistrationMark->show();
}

void TMainForm::EndRegistrationMark() {
    FRegistrationLost = false;
    ShowRegistration(RegistrationState::None, QString());
}

// A new registration (sign-in): the mark appears.
void TMainForm::OnConnectingToRegister() {
    FRegistrationLost = false;
    ShowRegistration(RegistrationState::Registering, QStringLiteral("正在注册…"));
}

// The engine's retries after a failure report their start too: the mark keeps the failure and its reason
// until one succeeds, so it does not flicker with every try.
void TMainForm::OnTryingToRegister() {
    if (FRegistration == RegistrationState::Registering)
        ShowRegistration(RegistrationState::Registering, QStringLiteral("正在注册…"));
}

void TMainForm::OnSuccessToRegister() {
    if (FRegistration == RegistrationState::None)
        return; // signed out meanwhile
    ShowRegistration(RegistrationState::Registered, QStringLiteral("已注册"));
    // The phone can ring now: have the browser's files read in, so the first customer page does not wait
    // for the disk.
    if (BaseCallinBombScreen || BaseCalloutBombScreen)
        Browser::WarmUp();
    if (FRegistrationLost) {
        FRegistrationLost = false;
        if (CtrlForm)
            CtrlForm->ShowTrayBoolHint(QStringLiteral("提示"), QStringLiteral("分机已重新注册"));
    }
}

void TMainForm::OnSuccessToReRegister() {
    OnSuccessToRegister();
}

void TMainForm::OnFailToRegister(int StatusCode, const QString &ReasonPhrase) {
    if (FRegistration == RegistrationState::None)
        return;
    const bool lost = FRegistration == RegistrationState::Registered;
    ShowRegistration(RegistrationState::Failed, failureReason(StatusCode, ReasonPhrase));
    // One balloon per loss; the retries that fail after it stay quiet until the registration is back.
    if (lost && !FRegistrationLost) {
        FRegistrationLost = true;
        if (CtrlForm)
            CtrlForm->ShowTrayBoolHint(QStringLiteral("提示"), QStringLiteral("分机注册已断开，正在重试…"));
    }
}

void TMainForm::OnFailToReRegister(int StatusCode, const QString &ReasonPhrase) {
    OnFailToRegister(StatusCode, ReasonPhrase);
}

// Signing out unregisters: no mark while no registration is wanted.
void TMainForm::OnTryingToUnRegister() {
    EndRegistrationMark();
}
