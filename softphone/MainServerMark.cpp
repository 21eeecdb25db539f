// The mark in the softphone's header while the centre's server does not answer: the phone keeps working,
// but statuses, number checks and reminders wait for the server, and the agent should know why.
#include "softphone/FMain.h"

#include <QLabel>

void TMainForm::ShowServerUnreachable(bool unreachable) {
    if (!ServerMark) {
        if (!unreachable)
            return;
        // A child of the banner, at its top right beside the title: the rows under the name carry the
        // extension and the call, and it takes no room from them.
        ServerMark = new QLabel(QStringLiteral("服务器无响应"), BannerPanel);
        ServerMark->setObjectName(QStringLiteral("ServerMark"));
        ServerMark->setTextFormat(Qt::PlainText);
        ServerMark->setAlignment(Qt::AlignCenter);
        ServerMark->setToolTip(QStringLiteral("与呼叫中心服务器的连接中断，通话不受影响"));
        ServerMark->setAccessibleName(QStringLiteral("服务器无响应"));
        ServerMark->setStyleSheet(
            QStringLiteral("QLabel { background: #E74C3C; color: white; border-radius: 8px;"
                           " padding: 1px 8px; font-size: 12px; }"));
        ServerMark->adjustSize();
        ServerMark->move(BannerPanel->width() - ServerMark->width() - 8, 8);
    }
    ServerMark->setVisible(unreachable);
    if (unreachable)
        ServerMark->raise();
}

bool TMainForm::IsServerMarkShown() const {
    return ServerMark && !ServerMark->isHidden();
}
