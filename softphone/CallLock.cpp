#include "softphone/CallLock.h"

#include "sip/VaxSIPUserAgent.h"
#include "softphone/FMain.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVariant>
#include <exception>

namespace {

constexpr int kWidth = 12;
constexpr int kHeight = 14;
constexpr int kGap = 3;

// Drawn rather than taken from a font: not every desktop has a font with a lock in it.
QPixmap lockPicture(const QColor &colour) {
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(kWidth, kHeight) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.6));
    painter.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(3.2, 6.5);
    shackle.lineTo(3.2, 4.5);
    shackle.arcTo(QRectF(3.2, 1.0, 5.6, 7.0), 180, -180);
    shackle.lineTo(8.8, 6.5);
    painter.drawPath(shackle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(1.0, 6.0, kWidth - 2.0, kHeight - 7.0), 1.5, 1.5);
    return pixmap;
}

} // namespace

namespace CallLock {

bool CallEncrypted() {
    if (!MainForm || !MainForm->FVaxSIP || !MainForm->FCallTalking)
        return false;
    try {
        return MainForm->FVaxSIP->IsLineEncrypted(0);
    } catch (const std::exception &) {
        return false;
    }
}

void Show(QLabel *label, bool on) {
    QWidget *parent = label->parentWidget();
    if (!parent)
        return;
    // The label's place without the lock: its geometry, unless that is the one the lock last gave it.
    QRect place = label->geometry();
    if (label->property("quorLockedAt").toRect() == place)
        place = label->property("quorUnlockedAt").toRect();
    const QString name = label->objectName() + QStringLiteral("Lock");
    auto *lock = parent->findChild<QLabel *>(name, Qt::FindDirectChildrenOnly);
    if (!on) {
        if (lock)
            lock->hide();
        label->setGeometry(place);
        label->setProperty("quorLockedAt", QVariant());
        return;
    }
    if (!lock) {
        lock = new QLabel(parent);
        lock->setObjectName(name);
        lock->setFixedSize(kWidth, kHeight);
        lock->setStyleSheet(QStringLiteral("background: transparent;"));
        lock->setToolTip(QStringLiteral("通话已加密"));
        lock->setAccessibleName(QStringLiteral("通话已加密"));
        // In the colour of the text beside it, so it reads on the softphone's banner and the pop's panel.
        lock->setPixmap(lockPicture(label->palette().color(label->foregroundRole())));
    }
    lock->move(place.left(), place.top() + (place.height() - kHeight) / 2);
    const QRect locked = place.adjusted(kWidth + kGap, 0, 0, 0);
    label->setGeometry(locked);
    label->setProperty("quorUnlockedAt", place);
    label->setProperty("quorLockedAt", locked);
    lock->show();
    lock->raise();
}

} // namespace CallLock
