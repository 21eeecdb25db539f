// The never-shown control hub: configuration, request location, database, the signed-in agent and the
// services that outlive one login (tray, local listener, reminder polling).
#pragma once

#include "core/EUser.h"
#include "core/LocalListener.h"
#include "core/SipSettings.h"
#include "core/UDBUtil.h"
#include "core/UJSONUtil.h"

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class QTimer;
class LocalListener;

// Window messages, posted as events of these types with word parameter 1.
constexpr int WM_CALL_TASK = 2021;
constexpr int WM_AUTO_LOGIN = 2022;
constexpr int WM_CLICK_TO_CALL = 2023;

// A posted window message: its number is the event type; wParam is carried along.
class PostedMessage : public QEvent {
public:
    PostedMessage(int message, int wParam, int lParam = 0)
        : QEvent(QEvent::Type(message)), WParam(wParam), LParam(lParam) {}
    const int WParam;
    const int LParam;
};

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
    // Whether the phone hears SIP requests only from the SIP server (ini "sipServerOnly", default on).
    bool IsSipServerOnly() const { return FSipServerOnly; }
    QString getDefaultSipPort() const { return FDefaultSipPort; }
    // sipTransport, sipTlsCaFile and mediaEncryption; why they cannot be signed in with (empty when they
    // can).
    const SipSecuritySettings &GetSipSecurity() const { return FSipSecurity; }
    QString SipSecurityProblem() const;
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

    // Sign-in (CtrlLogin.cpp): the remembered login and the start of the signed-in state.
    // QueryRemeners gives "host=", "loginId=", "password=" (unprotected), "remenber=", "autoLogin=" lines.
    std::optional<QStringList> QueryRemeners(const QString &host);
    void SaveRemeners(const QString &host, const QString &loginId, const QString &password, bool remenber,
                      bool autoLogin);
    // On true the hub keeps user (and owns it); on false the caller still owns it.
    bool UserLogin(TUserBean *user);

    // The agent's options (CtrlOptions.cpp). The built-in defaults as "key=value" lines, in their order:
    // what applies wherever a stored value cannot be read.
    static QStringList DefaultOptionSetList();
    void IntializeOptionSet(const QString &loginId);
    QStringList QueryOptionSetList();
    void SaveOptionSet(const QString &key, const QString &value);

    // Local command listener (CtrlListener.cpp). The handler runs on the listener's threads.
    ListenerAnswer HttpListenerCommandGet(const QString &path, const QList<QPair<QString, QString>> &params);
    bool StartHttpListener(int port);
    void StopHttpListener();
    // The origins (scheme://host:port) whose pages may command a listener on port: the server's, those of
    // the two page templates filled for this login, and the ini's additions.
    QStringList ListenerOrigins(int port) const;
    QString GetTaskIdText() const;
    QString GetHiddenPhoneText() const;
    void OnClickToCallMessage(int wParam);
    void OnCallTaskMessage(int wParam);

    // Tray, re-login and shutdown (CtrlTray.cpp).
    void ShowTrayIcon();
    void HideTrayIcon();
    bool IsTrayIconVisible() const;
    void MainTrayIconDblClick();
    void PopupOptionSetBtnClick();
    void PopupReloginBtnClick();
    void PopupLogoutBtnClick();
    void ReLogin();
    void DestroyApp();

    // Reminder polling (CtrlRemind.cpp).
    void RemindTimerTimer();
    void readRemindMessage(const QString &rtype, const QString &msgId);
    bool IsRemindTimerActive() const;
    void StartRemindPolling();
    void StopRemindPolling();

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    // Set-up of each concern's parts, called by the constructor.
    void InitListener();
    void InitTray();
    void InitRemind();
    QString QueryWaterLine();
    void QueryRemindMessage();
    void ReceiveWaterLine();

protected:
    std::unique_ptr<TUserBean> FUser;
    std::unique_ptr<DBUtil> FDB;
    QString FDefaultHost;
    QString FDefaultPort;
    QString FDefaultProjectName;
    QString FDefaultHttpType;
    QString FRequestLocation;
    QString FDefaultSipHost;
    bool FSipServerOnly = true;
    SipSecuritySettings FSipSecurity;
    QString FDefaultSipPort;
    QString FWebSystemUrl;
    QString FBombScreenUrl;
    QString FRemindWaterLine;
    // Counts starts and stops of reminder polling, so that a cycle whose requests outlived its signed-in
    // period drops what it fetched instead of handing it to the next one.
    int FRemindPollingPeriod = 0;
    QString FCreatedWebSystemUrl;
    QString FListenerOrigins; // the ini's extra listener origins, comma-separated
    int FErrorRequestCount = 0;
    // The last waterline request got no answer; the agent was told and sees the mark until one comes.
    bool FServerSilent = false;
    void ServerAnswered(bool answered);
    int FHttpListenPort = 0;

    // Hand-off slots written by the listener's threads and read on the UI thread, each under the lock.
    mutable QMutex FSlotLock;
    QString TaskIdText;
    QString HiddenPhoneText;
    // Set while the listener's "server too old" box is open: one box at a time.
    std::atomic<bool> FVersionBoxOpen{false};

    QSystemTrayIcon *MainTrayIcon = nullptr;
    QMenu *CtrlPopupMenu = nullptr;
    QTimer *RemindTimer = nullptr;
    std::unique_ptr<LocalListener> HttpListener;
    bool FRemindBusy = false;
    bool FReLoginRunning = false;
};

// The one hub of the run, created first by the entry point.
extern TCtrlForm *CtrlForm;

// Base URL of the current login (the request location copied at each login attempt).
extern QString BaseUrl;
