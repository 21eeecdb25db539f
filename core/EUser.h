// The record of the signed-in agent: identity for server requests, SIP account, display data, server
// settings.
#pragma once

#include <QString>

// Each setter stores its value as given, with no check or conversion, so whoever fills the record
// decides what is valid. The hub owns the current record through FUser, which is null before the
// first login; that is why its GetToken and IsDisablePhone test the pointer first. Getters return
// strings by value, so a result stays usable after the record is replaced.
class TUserBean {
public:
    void SetUserId(const QString &userId) { FUserId = userId; }
    QString GetUserId() const { return FUserId; }
    void SetLoginId(const QString &loginId) { FLoginId = loginId; }
    QString GetLoginId() const { return FLoginId; }
    void SetPassword(const QString &Password) { FPassword = Password; }
    QString GetPassword() const { return FPassword; }
    void SetSipNumber(const QString &SipNumber) { FSipNumber = SipNumber; }
    QString GetSipNumber() const { return FSipNumber; }
    void SetSipPassword(const QString &sipPassword) { FSipPassword = sipPassword; }
    QString GetSipPassword() const { return FSipPassword; }
    void SetSipHost(const QString &sipHost) { FSipHost = sipHost; }
    QString GetSipHost() const { return FSipHost; }
    void SetSipPort(const QString &sipPort) { FSipPort = sipPort; }
    QString GetSipPort() const { return FSipPort; }
    void SetIconPath(const QString &IconPath) { FIconPath = IconPath; }
    QString GetIconPath() const { return FIconPath; }
    void SetRealName(const QString &RealName) { FRealName = RealName; }
    QString GetRealName() const { return FRealName; }
    void SetDisablePhone(bool DisablePhone) { FDisablePhone = DisablePhone; }
    bool GetDisablePhone() const { return FDisablePhone; }
    void SetVerson(const QString &Verson) { FVerson = Verson; }
    QString GetVerson() const { return FVerson; }
    void SetArrangeSeconds(int ArrangeSeconds) { FArrangeSeconds = ArrangeSeconds; }
    int GetArrangeSeconds() const { return FArrangeSeconds; }
    void SetToken(const QString &token) { FToken = token; }
    QString GetToken() const { return FToken; }

private:
    QString FUserId;
    QString FLoginId;
    QString FPassword;
    QString FSipNumber;
    QString FSipPassword;
    QString FSipHost;
    // Kept as text, like the hub's own defaultSipPort setting; code that needs a number has to
    // convert it.
    QString FSipPort;
    QString FIconPath;
    QString FRealName;
    // Starts false, so a record whose flag was not set leaves the phone enabled.
    bool FDisablePhone = false;
    QString FVerson;
    qint32 FArrangeSeconds = 0;
    // While empty, ApplyUrlTemplate turns "token={token}" into "token=".
    QString FToken;
};
