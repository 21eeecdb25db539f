// The hub's part of signing in: the remembered login and the start of the signed-in state.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/ProtectedStore.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"

#include <QDateTime>
#include <stdexcept>

namespace {

// Seconds since 1970 of the local wall-clock time read as if it were UTC: the row ids of the database.
qint64 localSecondsAsUtc() {
    const QDateTime now = QDateTime::currentDateTime();
    return QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch();
}

} // namespace

std::optional<QStringList> TCtrlForm::QueryRemeners(const QString &host) {
    if (!FDB)
        return std::nullopt;
    const QString columns = QStringLiteral("select host, loginId, password, remenberLoginUser, autoLogin, "
                                           "rowid from user_remenber");
    try {
        std::unique_ptr<DBQuery> query =
            host.isEmpty() ? FDB->Query(columns + " limit 1")
                           : FDB->Query(columns + " where host = ? limit 1", DBBindings{host});
        if (!query->Next())
            return std::nullopt;
        const QString stored = query->FieldAsString(2);
        const QStringList row{"host=" + query->FieldAsString(0), "loginId=" + query->FieldAsString(1),
                              "password=" + ProtectedStore::Unprotect(stored),
                              "remenber=" + QString::number(query->FieldAsInteger(3)),
                              "autoLogin=" + QString::number(query->FieldAsInteger(4))};
        const qint64 rowId = query->FieldAsInt64(5);
        query.reset();
        // A password remembered before passwords were protected is protected as soon as it is read, so it
        // does not wait in clear until the agent next signs in. Should that fail, it is read as it is.
        if (!stored.isEmpty() && !ProtectedStore::IsProtected(stored)) {
            try {
                FDB->ExecSql(QStringLiteral("update user_remenber set password = ? where rowid = ?"),
                             DBBindings{ProtectedStore::Protect(stored), rowId});
            } catch (const std::exception &) {
            }
        }
        return row;
    } catch (const DBError &) {
        return std::nullopt;
    }
}

void TCtrlForm::SaveRemeners(const QString &host, const QString &loginId, const QString &password,
                             bool remenber, bool autoLogin) {
    if (!FDB)
        return;
    // A failure to store the remembered login must not stand in the way of the login itself. A password
    // that cannot be protected is not stored at all: the row names this agent without one and without
    // automatic login, so no older agent's remembered login (and automatic login) is left behind.
    try {
        QString stored;
        try {
            stored = ProtectedStore::Protect(password);
        } catch (const std::exception &) {
            stored.clear();
            autoLogin = false;
        }
        FDB->BeginTrans();
        try {
            FDB->ExecSql(QStringLiteral("delete from user_remenber"));
            FDB->ExecSql(
                QStringLiteral("insert into user_remenber(id, host, loginId, password, "
                               "remenberLoginUser, autoLogin) values(?, ?, ?, ?, ?, ?)"),
                DBBindings{localSecondsAsUtc(), host, loginId, stored, remenber ? 1 : 0, autoLogin ? 1 : 0});
            FDB->EndTrans(true);
        } catch (...) {
            FDB->EndTrans(false);
            throw;
        }
    } catch (const std::exception &) {
    }
}

bool TCtrlForm::UserLogin(TUserBean *user) {
    MainForm->ForgetChosenStatus();
    MainForm->SetArrangeSeconds(user->GetArrangeSeconds());
    if (FDefaultSipHost.isEmpty())
        FDefaultSipHost = FDefaultHost;
    if (FDefaultSipPort.isEmpty())
        FDefaultSipPort = QStringLiteral("5060");
    user->SetSipHost(FDefaultSipHost);
    user->SetSipPort(FDefaultSipPort);
    MainForm->SetUserShowPanelInfo(user->GetLoginId(), user->GetPassword(), user->GetRealName(),
                                   user->GetSipNumber(), user->GetIconPath());

    bool numeric = false;
    const int sipPort = FDefaultSipPort.toInt(&numeric, 10);
    if (!numeric)
        throw std::invalid_argument("the SIP port setting is not a number");
    const QString sip = user->GetSipNumber();
    if (!SipSecurityProblem().isEmpty())
        return false;
    if (!MainForm->Initialize(sip, sip, sip, user->GetSipPassword(), FDefaultSipHost, FDefaultSipHost,
                              sipPort, true))
        return false;
    // The listener's threads read the record: no listener may outlive it.
    StopHttpListener();
    FUser.reset(user);

    for (int port = 12000; port <= 32000; ++port) {
        if (HttpUtil::IsPortUsed(port))
            continue;
        if (!StartHttpListener(port))
            Dialogs::ShowMessage(QStringLiteral("监听HTTP端口失败，请重新打开客户端"));
        break;
    }
    ShowTrayIcon();
    IntializeOptionSet(user->GetLoginId());
    if (user->GetVerson().toInt() > 2)
        StartRemindPolling();
    return true;
}
