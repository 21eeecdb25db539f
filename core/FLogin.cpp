// The login window: field behaviour, the remembered login, automatic login and the login exchange.
#include "core/FLogin.h"

#include "core/Dialogs.h"
#include "core/EUser.h"
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "core/UJSONUtil.h"
#include "softphone/FMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <exception>
#include <memory>

// Points at the first window constructed; a later one does not replace it, and only the window it
// names clears it on destruction.
TLoginForm *LoginForm = nullptr;

namespace {

// These prompts are written into the fields as real text, so the code recognises an empty field by
// comparing its text with them.
const char *const kHostPlaceholder = "请输入服务器地址";
const char *const kLoginIdPlaceholder = "请输入登录账号";
const char *const kPasswordPlaceholder = "请输入密码";

const char *const kMsgFillAll = "请完成必填项后登入";
const char *const kMsgNoConnection = "连接服务器失败，请检查您的网络";
const char *const kMsgEmptyAnswer = "获取服务器数据失败，请联系系统管理员";
const char *const kMsgBadAnswer = "请求服务器错误，请联系系统管理员";
const char *const kMsgSipFailed = "SIP线路注册失败";

// The window's typeface with the CJK faces found on Linux desktops as fallbacks.
QFont yaHei(int pixelSize) {
    QFont font;
    font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(pixelSize);
    return font;
}

bool isEnterKey(const QKeyEvent *key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Re-enables the login button however the exchange ends.
class ButtonGuard {
public:
    // The disabled button is also the sign by which LoginRequest knows that an exchange is
    // running.
    explicit ButtonGuard(QWidget *button) : m_button(button) { m_button->setEnabled(false); }
    ~ButtonGuard() {
        if (m_button)
            m_button->setEnabled(true);
    }
    ButtonGuard(const ButtonGuard &) = delete;
    ButtonGuard &operator=(const ButtonGuard &) = delete;

private:
    // Turns null if the window and its button are destroyed during the exchange, so the destructor
    // does not touch a dead widget.
    QPointer<QWidget> m_button;
};

} // namespace

TLoginForm::TLoginForm(QWidget *parent) : QWidget(parent) {
    // The pictures live in a static library: their registration is pulled in by name.
    Q_INIT_RESOURCE(login);
    if (!LoginForm)
        LoginForm = this;
    // Creates the fields and gives them the object names that Placeholder() looks up, so it must
    // come before any use of them.
    setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(419, 450);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::white);
    setPalette(background);
    setWindowIcon(QIcon(QStringLiteral(":/login/icon.svg")));

    // The 64-character limit also cuts text set by the program, such as a restored password. The
    // event filter brings focus changes and Enter to eventFilter().
    for (QLineEdit *field : {hostField, loginIdField, passwordField}) {
        field->setFont(yaHei(13));
        field->setMaxLength(64);
        field->installEventFilter(this);
    }
    MessageArea->setFont(yaHei(13));
    MessageArea->setStyleSheet(QStringLiteral("color: #FF0000;"));
    MessageArea->clear();
    for (QLabel *label : {RemenberPasswordLabel, AutoLoginLabel}) {
        label->setFont(yaHei(12));
        label->setStyleSheet(QStringLiteral("color: #808080;"));
        label->installEventFilter(this);
    }
    // Four-state picture button: normal, hover, pressed, disabled.
    Loginbtn->setText(QString());
    Loginbtn->setAccessibleName(QStringLiteral("登录"));
    Loginbtn->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-image: url(:/login/btn_normal.svg); }"
                       "QPushButton:hover { border-image: url(:/login/btn_hover.svg); }"
                       "QPushButton:pressed { border-image: url(:/login/btn_down.svg); }"
                       "QPushButton:disabled { border-image: url(:/login/btn_disabled.svg); }"));
    const QString checkStyle =
        QStringLiteral("QCheckBox::indicator { width: 13px; height: 13px; }"
                       "QCheckBox::indicator:unchecked { image: url(:/login/check_off.svg); }"
                       "QCheckBox::indicator:checked { image: url(:/login/check_on.svg); }");
    RemenberPasswordCheckBox->setStyleSheet(checkStyle);
    AutoLoginCheckBox->setStyleSheet(checkStyle);
    connect(Loginbtn, &QPushButton::clicked, this, [this] { LoginRequest(); });

    // width() and height() are already the fixed 419 by 450 here. On a 1920 by 1080 screen at the
    // origin the window lands at (750, 315).
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect desk = screen->geometry();
        move(desk.left() + (desk.width() - width()) / 2, desk.top() + (desk.height() - height()) / 2);
    }
    FormCreate();
}

TLoginForm::~TLoginForm() {
    if (LoginForm == this)
        LoginForm = nullptr;
}

// Tells the fields apart by object name, so renaming one in the form file breaks its prompt. Any
// other field gets an empty string.
QString TLoginForm::Placeholder(const QLineEdit *field) {
    const QString name = field->objectName();
    if (name == QLatin1String("hostField"))
        return QString::fromUtf8(kHostPlaceholder);
    if (name == QLatin1String("loginIdField"))
        return QString::fromUtf8(kLoginIdPlaceholder);
    if (name == QLatin1String("passwordField"))
        return QString::fromUtf8(kPasswordPlaceholder);
    return QString();
}

QString TLoginForm::FieldValue(const QLineEdit *field) const {
    const QString text = field->text();
    return text == Placeholder(field) ? QString() : text;
}

// Normal echo keeps the prompt readable in the password field, which would otherwise show it
// masked.
void TLoginForm::ShowPlaceholder(QLineEdit *field) {
    field->setEchoMode(QLineEdit::Normal);
    field->setText(Placeholder(field));
    field->setStyleSheet(
        QStringLiteral("QLineEdit { border: none; background: transparent; color: #808080; }"));
}

// The mask is set before the text, so a restored password is not shown in clear. Character 42 is
// the asterisk.
void TLoginForm::ShowValue(QLineEdit *field, const QString &value) {
    if (field == passwordField)
        field->setEchoMode(QLineEdit::Password);
    field->setText(value);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; color: #000000; "
                                        "lineedit-password-character: 42; }"));
}

// A focused field stays blank when value is empty: a prompt put there would be real text that the
// user's typing mixes with. FieldExit() adds the prompt once the focus leaves.
void TLoginForm::SetFieldValue(QLineEdit *field, const QString &value) {
    if (value.isEmpty() && !field->hasFocus())
        ShowPlaceholder(field);
    else
        ShowValue(field, value);
}

// Empties the field before the first key arrives; going through ShowValue() also restores the
// black colour and the password mask.
void TLoginForm::FieldEnter(QLineEdit *field) {
    if (field->text() == Placeholder(field))
        ShowValue(field, QString());
}

void TLoginForm::FieldExit(QLineEdit *field) {
    if (field->text().isEmpty())
        ShowPlaceholder(field);
}

// Restores the saved login from "name=value" lines. The host comes back in any case, the login id
// and password only with remenber=1, and autoLogin is read independently of that. Without a hub
// all three fields show their prompts.
void TLoginForm::FormCreate() {
    AutoLoginPending = true;
    RememberedAutoLogin = false;
    QString host;
    QString loginId;
    QString password;
    if (CtrlForm) {
        if (const auto lines = CtrlForm->QueryRemeners(QString())) {
            // The first matching line wins. Including "=" in the test keeps "host" from matching
            // "hostname=x", and only the first "=" separates, so "password=a=b" gives "a=b". An
            // absent name gives an empty string.
            const auto value = [&](const QString &name) {
                for (const QString &line : *lines)
                    if (line.startsWith(name + "="))
                        return line.mid(name.size() + 1);
                return QString();
            };
            host = value(QStringLiteral("host"));
            if (value(QStringLiteral("remenber")) == QLatin1String("1")) {
                RemenberPasswordCheckBox->setChecked(true);
                loginId = value(QStringLiteral("loginId"));
                password = value(QStringLiteral("password"));
            }
            if (value(QStringLiteral("autoLogin")) == QLatin1String("1")) {
                AutoLoginCheckBox->setChecked(true);
                RememberedAutoLogin = true;
            }
        }
        // Covers both a missing saved login and one whose host is blank.
        if (host.isEmpty())
            host = CtrlForm->getDefaultHost();
    }
    SetFieldValue(hostField, host);
    SetFieldValue(loginIdField, loginId);
    SetFieldValue(passwordField, password);
}

// The logo is looked up in the working directory on each call; a missing or unreadable file hides
// the label.
void TLoginForm::FormShow() {
    const QPixmap picture(QStringLiteral("./logo.png"));
    if (picture.isNull()) {
        logo->hide();
    } else {
        logo->setPixmap(picture);
        logo->show();
    }
    // Posted, not called, so that the show event finishes before the exchange starts. Once
    // LoginRequest() has run, showing the window again posts nothing.
    if (AutoLoginPending)
        QCoreApplication::postEvent(this, new PostedMessage(WM_AUTO_LOGIN, 1, 0));
}

void TLoginForm::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Spontaneous show events come from the window system, for instance on restoring a minimised
    // window, and must not repeat FormShow().
    if (!e->spontaneous())
        FormShow();
}

bool TLoginForm::event(QEvent *e) {
    if (e->type() == QEvent::Type(WM_AUTO_LOGIN)) {
        // Checked again on delivery: if the user logs in by hand first, or two shows have posted
        // two events, the late event does nothing.
        if (RememberedAutoLogin && AutoLoginPending)
            LoginRequest();
        return true;
    }
    return QWidget::event(e);
}

// Serves Enter when the focus is outside the three fields; inside them eventFilter() has already
// consumed the key.
void TLoginForm::keyPressEvent(QKeyEvent *e) {
    if (isEnterKey(e)) {
        LoginRequest();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool TLoginForm::eventFilter(QObject *watched, QEvent *e) {
    auto *field = qobject_cast<QLineEdit *>(watched);
    if (field && (field == hostField || field == loginIdField || field == passwordField)) {
        switch (e->type()) {
        case QEvent::FocusIn:
            FieldEnter(field);
            break;
        case QEvent::FocusOut:
            FieldExit(field);
            break;
        case QEvent::KeyPress:
            // Consuming the key stops the field from passing it up to keyPressEvent(), which would
            // start a second request.
            if (isEnterKey(static_cast<QKeyEvent *>(e))) {
                LoginRequest();
                return true;
            }
            break;
        default:
            break;
        }
    } else if (e->type() == QEvent::MouseButtonRelease) {
        // A label does not react to clicks by itself, so a mouse release on the text flips the
        // matching box.
        if (watched == RemenberPasswordLabel)
            RemenberPasswordCheckBox->toggle();
        else if (watched == AutoLoginLabel)
            AutoLoginCheckBox->toggle();
    }
    return QWidget::eventFilter(watched, e);
}

void TLoginForm::closeEvent(QCloseEvent *e) {
    // Closing the login window ends the program, through the hub as the tray's exit does: a window still
    // open from before (the task panel, the transfer window) would otherwise refuse the end of the run.
    e->accept();
    if (CtrlForm)
        CtrlForm->close();
    else
        QCoreApplication::quit();
}

// Cuts the encoded text into pieces of 76, ends each with CRLF, then drops the last CRLF if the
// final piece is short. So 57 bytes give 76 characters plus CRLF, while 58 bytes give 76, CRLF and
// 4 more. Empty text stays empty.
QString TLoginForm::Base64Lines(const QString &text) {
    const QByteArray encoded = text.toUtf8().toBase64();
    QByteArray lines;
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        lines += encoded.mid(at, 76) + "\r\n";
    if (!encoded.isEmpty() && encoded.size() % 76 != 0)
        lines.chop(2);
    return QString::fromLatin1(lines);
}

// With password "a" and key "b" the inner parts are "YQ==" and "Yg=="; joined and encoded again
// they give "WVE9PVlnPT0=".
QString TLoginForm::EncodePassword(const QString &password, const QString &key) {
    return Base64Lines(Base64Lines(password) + Base64Lines(key));
}

void TLoginForm::LoginRequest() {
    AutoLoginPending = false;
    if (!Loginbtn->isEnabled())
        return;
    const QString host = FieldValue(hostField);
    const QString loginId = FieldValue(loginIdField);
    const QString password = FieldValue(passwordField);
    if (CtrlForm)
        CtrlForm->SetDefaultHost(host);
    if (host.isEmpty() || loginId.isEmpty() || password.isEmpty()) {
        MessageArea->setText(QString::fromUtf8(kMsgFillAll));
        return;
    }
    // Settings the phone cannot run with stop the sign-in before the server hears of it.
    if (const QString problem = CtrlForm ? CtrlForm->SipSecurityProblem() : QString(); !problem.isEmpty()) {
        MessageArea->setText(problem);
        return;
    }
    MessageArea->clear();
    ButtonGuard guard(Loginbtn);
    QPointer<TLoginForm> alive(this);
    try {
        RunLogin(host, loginId, password);
    } catch (const std::exception &) {
        // An error while the signed-in state starts (such as a SIP port that is not a number).
        if (alive)
            MessageArea->setText(QString::fromUtf8(kMsgNoConnection));
    }
}

// Each failure up to the code check leaves its message in the window and returns, with nothing
// saved and no user record created.
void TLoginForm::RunLogin(const QString &host, const QString &loginId, const QString &password) {
    BaseUrl = CtrlForm ? CtrlForm->getRequestLocation() : QString();
    const QString encoded = EncodePassword(password, HttpUtil::SignKey());
    const QByteArray body = HttpUtil::FormBody({"loginId=" + loginId, "password=" + encoded});
    QByteArray answer;
    const bool delivered = HttpUtil::PostForm(BaseUrl + "/client/api/login.json", body, &answer);
    if (!delivered) {
        MessageArea->setText(QString::fromUtf8(kMsgNoConnection));
        return;
    }
    const QString text = QString::fromUtf8(answer);
    if (text.isEmpty()) {
        MessageArea->setText(QString::fromUtf8(kMsgEmptyAnswer));
        return;
    }
    // Only text framed by braces is parsed, so an HTML error page, or even a trailing line break,
    // ends as a bad answer.
    const JsonValue json =
        text.startsWith('{') && text.endsWith('}') ? JSONUtil::parseLenient(answer) : JsonValue();
    if (!json || !json->is_object() || !json->contains("code")) {
        MessageArea->setText(QString::fromUtf8(kMsgBadAnswer));
        return;
    }
    // Only a positive code is a refusal, shown in the server's own words; zero and negative codes
    // go on as success.
    if (JSONUtil::getInt(json, "code") > 0) {
        MessageArea->setText(JSONUtil::getString(json, "message"));
        return;
    }

    // Saved only after the server has accepted the login, so a mistyped password does not replace
    // a good one. The plain password is stored because FormCreate() puts it back into the field;
    // the user record gets the encoded one.
    const bool remember = RemenberPasswordCheckBox->isChecked();
    if (CtrlForm)
        CtrlForm->SaveRemeners(host, remember ? loginId : QString(), remember ? password : QString(),
                               remember, AutoLoginCheckBox->isChecked());
    MessageArea->clear();

    auto user = std::make_unique<TUserBean>();
    user->SetUserId(JSONUtil::getStringOrDefault(json, "userId", QString()));
    user->SetLoginId(loginId);
    user->SetPassword(encoded);
    user->SetSipNumber(JSONUtil::getStringOrDefault(json, "sipNumber", QString()));
    user->SetSipPassword(JSONUtil::getStringOrDefault(json, "sipPassword", QString()));
    user->SetIconPath(JSONUtil::getStringOrDefault(json, "iconPath", QString()));
    user->SetRealName(JSONUtil::getStringOrDefault(json, "realName", QString()));
    user->SetDisablePhone(JSONUtil::getString(json, "disablePhone") == QLatin1String("1"));
    user->SetVerson(QString::number(JSONUtil::getIntOrDefault(json, "bigVersion", 2)));
    // Three seconds is both the default and the minimum: 1 becomes 3, 10 stays 10.
    user->SetArrangeSeconds(qMax(3, JSONUtil::getIntOrDefault(json, "arrangeSeconds", 3)));
    user->SetToken(JSONUtil::getStringOrDefault(json, "token", QString()));

    // Once the hub holds the record it owns it, even when a later step of the login throws.
    struct HandOver {
        // A reference, so the destructor sees whether user was already released or reset. Being
        // declared after user, handOver is destroyed first and can release the record before the
        // unique_ptr would delete it.
        std::unique_ptr<TUserBean> &user;
        ~HandOver() {
            if (CtrlForm && user && CtrlForm->GetUser() == user.get())
                user.release();
        }
    } handOver{user};
    if (CtrlForm && CtrlForm->UserLogin(user.get())) {
        user.release(); // the hub keeps the record now
        if (MainForm)
            MainForm->show();
        hide();
        return;
    }
    // Reached without a hub or when it refuses the user; the record is freed before the message
    // shows, and this window stays open for another try.
    user.reset();
    Dialogs::ShowMessage(QString::fromUtf8(kMsgSipFailed));
}
