#include "core/FCtrl.h"

#include "core/Dialogs.h"
#include "core/IniFile.h"
#include "core/LocalListener.h"
#include "core/PrivateFiles.h"
#include "core/UHttpUtil.h"
#include "sip/VaxSIPUserAgent.h"

#include <QDir>
#include <QFile>
#include <QUrl>

TCtrlForm *CtrlForm = nullptr;
QString BaseUrl;

namespace {

// The id column has neither a default nor a null allowance, so every insert must supply one.
const char *const kUserRemenberSql =
    "create table \"user_remenber\"([id] INT PRIMARY KEY NOT NULL, [host] VARCHAR(64), [loginId] "
    "VARCHAR(32), "
    "[password] VARCHAR(64), [remenberLoginUser] INT DEFAULT 0, [autoLogin] INT DEFAULT 0);";
const char *const kUserOptionsSql =
    "create table \"user_options\"([id] INT PRIMARY KEY NOT NULL, [loginId] VARCHAR(64) NOT NULL, [key] "
    "VARCHAR(64) NOT NULL, [value] VARCHAR(32));";

// The built-in server host, overridden by the ini file in every real deployment.
const char *const kBuiltInHost = "localhost";

} // namespace

TCtrlForm::TCtrlForm(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("呼叫中心客户端"));
    // The first hub built becomes the global one; a further instance leaves the pointer alone.
    if (!CtrlForm)
        CtrlForm = this;
    LoadConfiguration();
    // Engine failures reach the agent as tray balloons.
    TVaxSIPUserAgent::SetTrayHintHook([](const QString &title, const QString &hint) {
        // The hook is static and can outlive the form, so it looks up CtrlForm at call time
        // instead of capturing this.
        if (CtrlForm)
            CtrlForm->ShowTrayBoolHint(title, hint);
    });
    InitListener();
    InitTray();
    InitRemind();
}

TCtrlForm::~TCtrlForm() {
    // Clears the global only if it points here, so destroying another instance does not unhook the
    // real hub.
    if (CtrlForm == this)
        CtrlForm = nullptr;
}

void TCtrlForm::LoadConfiguration() {
    const IniFile ini(QStringLiteral("./quor.ini"));
    FDefaultProjectName = ini.value("base", "porject", "crm");
    FDefaultHttpType = ini.value("base", "defaultHttpType", "http");
    FDefaultHost = ini.value("base", "defaultHost", kBuiltInHost);
    FDefaultPort = ini.value("base", "defaultPort", "8080");
    FDefaultSipHost = ini.value("base", "defaultSipHost", kBuiltInHost);
    // Off only for a deployment whose calls reach the agents from other addresses than the SIP server.
    FSipServerOnly = ini.value("base", "sipServerOnly", "1").trimmed() != QLatin1String("0");
    FDefaultSipPort = ini.value("base", "defaultSipPort", "5060");
    // Off by default: SIP over UDP and plain RTP, as before these keys existed.
    const SipSecuritySettings defaults;
    FSipSecurity.transport = ini.value("base", "sipTransport", defaults.transport).trimmed().toLower();
    FSipSecurity.caFile = ini.value("base", "sipTlsCaFile", defaults.caFile).trimmed();
    FSipSecurity.mediaEncryption =
        ini.value("base", "mediaEncryption", defaults.mediaEncryption).trimmed().toLower();
    FWebSystemUrl =
        ini.value("base", "webSystemUrl", "http://{host}:{port}/{project}/index.html?token={token}");
    FBombScreenUrl =
        ini.value("base", "bombScreenUrl",
                  "http://{host}:{port}/{project}/customer/customer/bomb_screen.html?phone={phone}"
                  "&token={token}");
    // Origins beyond the server's and the page templates' whose pages may command the local listener.
    FListenerOrigins = ini.value("base", "listenerOrigins", "");
    HttpUtil::SetSignKey(ini.value("base", "signKey", HttpUtil::DefaultSignKey()));

    // Without a database the program runs on: nothing is remembered and the options keep their defaults.
    try {
        if (!PrivateFiles::MakeFolder(QStringLiteral("./db")))
            throw DBError(QStringLiteral("unable to create the folder ./db"));
        auto db = std::make_unique<DBUtil>(QStringLiteral("./db/data.db"));
        db->CreateTable(QStringLiteral("user_remenber"), QString::fromUtf8(kUserRemenberSql));
        db->CreateTable(QStringLiteral("user_options"), QString::fromUtf8(kUserOptionsSql));
        FDB = std::move(db);
    } catch (const DBError &e) {
        FDB.reset();
        Dialogs::ShowMessage(e.text());
    }
}

void TCtrlForm::SetDefaultHost(const QString &host) {
    QString address;
    const int colon = host.indexOf(':');
    if (colon < 0) {
        FDefaultHost = host;
        address = host + ":" + FDefaultPort;
    } else {
        FDefaultHost = host.left(colon);
        FDefaultPort = host.mid(colon + 1);
        address = host;
    }
    FRequestLocation = FDefaultHttpType + "://" + address + "/" + FDefaultProjectName;
}

QString TCtrlForm::SipSecurityProblem() const {
    return ::SipSecurityProblem(FSipSecurity);
}

bool TCtrlForm::IsDisablePhone() const {
    return FUser && FUser->GetDisablePhone();
}

QString TCtrlForm::GetToken() const {
    return FUser ? FUser->GetToken() : QString();
}

QString TCtrlForm::ApplyUrlTemplate(const QString &tmpl, bool withPhone, const QString &phone) const {
    QString url = tmpl;
    url.replace("{host}", FDefaultHost);
    url.replace("{port}", FDefaultPort);
    url.replace("{project}", FDefaultProjectName);
    url.replace("{token}", GetToken());
    url.replace("{httpListenPort}", QString::number(FHttpListenPort));
    // Done last, and encoding turns braces into %7B and %7D, so a phone text cannot introduce
    // another placeholder. For example "+86 10" becomes "%2B86%2010". Without withPhone the
    // placeholder stays in the result.
    if (withPhone)
        url.replace("{phone}", QString::fromLatin1(QUrl::toPercentEncoding(phone)));
    return url;
}

QString TCtrlForm::GetBombScreenUrl(const QString &phone) const {
    return ApplyUrlTemplate(FBombScreenUrl, true, phone);
}

JsonValue TCtrlForm::ValidatePhoneNumber(const QString &phone) {
    // With nobody signed in the request still goes out, with empty credentials.
    const QString loginId = FUser ? FUser->GetLoginId() : QString();
    const QString pass = FUser ? FUser->GetPassword() : QString();
    return HttpUtil::Request(FRequestLocation + "/client/api/validate_phone.json", loginId, pass,
                             {"phone=" + phone});
}
