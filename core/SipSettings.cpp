/*
 * Checks transport, media encryption and CA file in that order and returns the message for the
 * first problem found, or a null string when there is none.
 */
#include "core/SipSettings.h"

#include <QFileInfo>

QString SipSecurityProblem(const SipSecuritySettings &settings) {
    // Trimmed, lower-cased copies are compared, so " TLS " passes as tls, while an empty value is
    // refused as unknown; the settings themselves stay as written.
    const QString transport = settings.transport.trimmed().toLower();
    const QString media = settings.mediaEncryption.trimmed().toLower();
    if (transport != QLatin1String("udp") && transport != QLatin1String("tcp") &&
        transport != QLatin1String("tls"))
        return QStringLiteral("配置错误：sipTransport 只能是 udp、tcp 或 tls");
    if (media != QLatin1String("none") && media != QLatin1String("srtp") && media != QLatin1String("dtls"))
        return QStringLiteral("配置错误：mediaEncryption 只能是 none、srtp 或 dtls");
    if (media == QLatin1String("srtp") && transport != QLatin1String("tls"))
        return QStringLiteral(
            "配置错误：mediaEncryption=srtp 的通话密钥只能经TLS传送，请设置 sipTransport=tls");
    const QFileInfo ca(settings.caFile.trimmed());
    if (transport == QLatin1String("tls") &&
        (settings.caFile.trimmed().isEmpty() || !ca.isFile() || !ca.isReadable()))
        return QStringLiteral("配置错误：无法读取 sipTlsCaFile 根证书文件 %1").arg(settings.caFile.trimmed());
    return {};
}
