// The never-shown control hub: configuration, request location, database, the signed-in agent and the
// services that outlive one login (tray, local listener, reminder polling).
#pragma once

#include "core/EUser.h"
#include "core/UDBUtil.h"
#include "core/UJSONUtil.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class TCtrlForm : public QWidget {
    Q_OBJECT

public:
    explicit TCtrlForm(QWidget *parent = nullptr);
    ~TCtrlForm() override;

    // Configuration and request location.
    QString getDefaultHost() const { return FDefaultHost; }
    QString getDefaultPort() const { return FDefaultPort; }
    QString getProjectName() const { return FDefaultProjectName; }
    QString getHttpType() const { return FDefaultHttpType; }
    QString getDefaultSipHost() const { return FDefaultSipHost; }
    QString getDefaultSipPort() const { return FDefaultSipPort; }
    QString getWebSystemUrl() const { return FWebSystemUrl; }
    QString getBombScreenUrlTemplate() const { return FBombScreenUrl; }
    QString getRequestLocation() const { return FRequestLocation; }
    void SetDefaultHost(const QString &host);

    // The signed-in agent (nullptr before the first login) and the database (nullptr when it failed to open).
    TUserBean *GetUser() const { return FUser.get(); }
    DBUtil *GetDB() const { return FDB.get(); }
    bool IsDisablePhone() const;
    QString GetToken() const;

    // Replaces {host}, {port}, {project}, {token}, {httpListenPort} and, when withPhone, {phone} (inserted
    // percent-encoded as a query value, since it comes from outside) in that order.
    QString ApplyUrlTemplate(const QString &tmpl, bool withPhone = false,
                             const QString &phone = QString()) const;
    // Opens the web-system address in the system browser; the address is built once per login.
    void OpenSystemBrowserLink();
    QString CreatedWebSystemUrl() const { return FCreatedWebSystemUrl; }
    // The customer page address of a screen pop for phone.
    QString GetBombScreenUrl(const QString &phone) const;
    // Asks the server whether phone may be called; nothing when the server did not answer.
    JsonValue ValidatePhoneNumber(const QString &phone);

    // Tray balloon; where the desktop has no tray the hint still reaches the agent.
    void ShowTrayBoolHint(const QString &Title, const QString &Hint);
    // Observer of balloons, for tests.
    static std::function<void(const QString &, const QString &)> BalloonObserver;

    // Port of the local listener, 0 while it is inactive.
    int GetHttpListenPort() const { return FHttpListenPort; }

    // Reads the ini file and opens the database (done by the constructor).
    void LoadConfiguration();

protected:
    std::unique_ptr<TUserBean> FUser;
    std::unique_ptr<DBUtil> FDB;
    QString FDefaultHost;
    QString FDefaultPort;
    QString FDefaultProjectName;
    QString FDefaultHttpType;
    QString FRequestLocation;
    QString FDefaultSipHost;
    QString FDefaultSipPort;
    QString FWebSystemUrl;
    QString FBombScreenUrl;
    QString FRemindWaterLine;
    QString FCreatedWebSystemUrl;
    int FErrorRequestCount = 0;
    int FHttpListenPort = 0;
};

// The one hub of the run, created first by the entry point.
extern TCtrlForm *CtrlForm;
