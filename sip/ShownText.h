// Outside text (a number, a name) inside the engine's error messages: one line of at most 40 characters,
// short enough for a balloon. The liblinphone backend and the fake engine word their errors alike.
#pragma once

#include <QChar>
#include <QString>

inline QString ShownText(const QString &text) {
    constexpr int kShownChars = 40;
    QString line = text.left(kShownChars);
    for (QChar &c : line)
        if (c.category() == QChar::Other_Control)
            c = QChar(0xFFFD);
    return text.size() > kShownChars ? line + QStringLiteral("…") : line;
}

// The reason a registration is lost when the machine has no way to the SIP server at all (no SIP status
// code goes with it).
inline QString NoNetworkReason() {
    return QStringLiteral("网络已断开");
}

// The reason a registration over TLS is not even tried: the SIP server's certificate failed its check
// (problem: how, e.g. "已过期"). No SIP status code goes with it either.
inline QString BadCertificateReason(const QString &problem) {
    return QStringLiteral("SIP服务器证书无效：证书") + problem;
}
inline bool IsBadCertificateReason(const QString &reason) {
    return reason.startsWith(QStringLiteral("SIP服务器证书无效"));
}
