// The softphone window itself: layout, pictures, placement, start-up and shut-down of the SIP user agent,
// the agent's header and the number field's keys.
#include "softphone/FMain.h"
#include "campaign/FAutoCallPanel.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/Sounds.h"

#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/PrivateFiles.h"
#include "core/UHttpUtil.h"
#include "settings/FOptionSet.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/UPictureUtil.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMediaDevices>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <exception>

TMainForm *MainForm = nullptr;

namespace {

// Typed digits the number field takes; the dial pad may add up to 32 characters.
constexpr int kTypedLimit = 20;

QFont uiFont(int pixelSize, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// A picture button with its up, down and disabled faces (and a hover face when one exists).
QString faceStyle(const QString &name, const QString &textColor, bool hover = true) {
    QString style =
        QStringLiteral("QPushButton { border: none; color: %2; border-image: url(:/main/%1_up.svg); }"
                       "QPushButton:pressed { border-image: url(:/main/%1_down.svg); }"
                       "QPushButton:disabled { color: #B8C2CC; "
                       "border-image: url(:/main/%1_disabled.svg); }")
            .arg(name, textColor);
    if (hover)
        style += QStringLiteral("QPushButton:hover:!pressed { border-image: url(:/main/%1_hover.svg); }")
                     .arg(name);
    return style;
}

bool isEnterKey(const QKeyEvent *key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

TMainForm::TMainForm(QWidget *parent) : QWidget(parent) {
    // The pictures live in a static library: their registration is pulled in by name.
    Q_INIT_RESOURCE(main);
    if (!MainForm)
        MainForm = this;
    setupUi(this);
    SetUpWindow();
    SetUpStatus();
    SetUpDialPad();
    SetUpRegistrationMark();
    SetUpTabs();
    SetUpDesk();
}

TMainForm::~TMainForm() {
    delete FSpareBombScreen.data();
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::SetUpWindow() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(262, 649);
    setWindowIcon(QIcon(QStringLiteral(":/main/icon.svg")));
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(0xF4, 0xF7, 0xFB));
    setPalette(background);

    Banner->setPixmap(QPixmap(QStringLiteral(":/main/banner.svg")));
    Image1->setPixmap(QPixmap(QStringLiteral(":/main/banner_overlay.svg")));
    HeaderImage->setPixmap(QPixmap(QStringLiteral(":/main/avatar.svg")));
    HeaderBoxImage->setPixmap(QPixmap(QStringLiteral(":/main/avatar_frame.svg")));
    HeaderBoxImage->setCursor(Qt::PointingHandCursor);
    HeaderBoxImage->setToolTip(QStringLiteral("打开呼叫中心"));
    for (QLabel *label : {UserNameLabel, StatusTextShowLabel, UserSipNumberLabel, StatusBar}) {
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    }
    UserNameLabel->setFont(uiFont(19));
    StatusTextShowLabel->setFont(uiFont(14));
    UserSipNumberLabel->setFont(uiFont(14));
    StatusBar->setFont(uiFont(13, true));
    StatusMainButton->setCursor(Qt::PointingHandCursor);
    StatusTextShowLabel->setCursor(Qt::PointingHandCursor);
    for (QWidget *clickable :
         {static_cast<QWidget *>(HeaderBoxImage), static_cast<QWidget *>(StatusMainButton),
          static_cast<QWidget *>(StatusTextShowLabel)})
        clickable->installEventFilter(this);

    // The tabs switch between the dial pad, the contacts and the call history (MainTabs.cpp).
    const QString tab = QStringLiteral("QPushButton { border: none; color: %1; background: %2; "
                                       "border-bottom: %3; }");
    CallTabBtn->setStyleSheet(tab.arg("#1E6FD9", "#FFFFFF", "3px solid #1E6FD9"));
    ContactsTabBtn->setStyleSheet(tab.arg("#7A8694", "#FFFFFF", "1px solid #E3E8EF"));
    RecordTabBtn->setStyleSheet(tab.arg("#7A8694", "#FFFFFF", "1px solid #E3E8EF"));
    for (QPushButton *button : {CallTabBtn, ContactsTabBtn, RecordTabBtn}) {
        button->setFont(uiFont(14));
        button->setFocusPolicy(Qt::NoFocus);
    }

    CallPanel->setAutoFillBackground(true);
    QPalette white = CallPanel->palette();
    white.setColor(QPalette::Window, Qt::white);
    CallPanel->setPalette(white);

    FootBgImage->setPixmap(QPixmap(QStringLiteral(":/main/footer.svg")));
    const QString iconButton = QStringLiteral("QPushButton { border: none; background: transparent; "
                                              "image: url(:/main/%1.svg); padding: 6px; }"
                                              "QPushButton:hover { image: url(:/main/%1_hover.svg); }"
                                              "QPushButton:pressed { padding: 7px 5px 5px 7px; }");
    OptionSetBtn->setStyleSheet(iconButton.arg("settings"));
    LinkWebBtn->setStyleSheet(iconButton.arg("web"));
    OptionSetBtn->setCursor(Qt::PointingHandCursor);
    LinkWebBtn->setCursor(Qt::PointingHandCursor);
    connect(OptionSetBtn, &QPushButton::clicked, this, [this] { OptionSetBtnClick(); });
    connect(LinkWebBtn, &QPushButton::clicked, this, [this] { LinkWebBtnClick(); });

    // Vertically centred in the work area, 50 pixels left of its right edge.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.left() + area.width() - width() - 50, area.top() + (area.height() - height()) / 2);
    }
}

void TMainForm::SetUpDialPad() {
    PhoneField->setFont(uiFont(16));
    PhoneField->setStyleSheet(QStringLiteral("QLineEdit { border: none; border-bottom: 1px solid #D5DCE6; "
                                             "background: transparent; color: #1F2D3D; }"));
    PhoneField->installEventFilter(this);
    DeleteBtn->setStyleSheet(faceStyle(QStringLiteral("delete"), QStringLiteral("#7A8694"), false));
    DeleteBtn->setToolTip(QStringLiteral("清空号码"));
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { DeleteBtnClick(); });

    const QList<QPair<QPushButton *, QString>> keys = {
        {Num1Btn, "1"}, {Num2Btn, "2"}, {Num3Btn, "3"}, {Num4Btn, "4"}, {Num5Btn, "5"},  {Num6Btn, "6"},
        {Num7Btn, "7"}, {Num8Btn, "8"}, {Num9Btn, "9"}, {Num0Btn, "0"}, {Num10Btn, "#"}, {Num11Btn, "*"}};
    for (const auto &[button, key] : keys) {
        button->setFont(uiFont(22));
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(faceStyle(QStringLiteral("key"), QStringLiteral("#1F2D3D")));
        const QString character = key;
        connect(button, &QPushButton::clicked, this, [this, character] { AppendDialKey(character); });
    }

    const QList<QPair<QPushButton *, QString>> faces = {{CallOutBtn, "call"},
                                                        {HangupBtn, "hangup"},
                                                        {HoldCallBtn, "line"},
                                                        {UnholdCallBtn, "line"},
                                                        {TransferCallBtn, "line"}};
    for (const auto &[button, face] : faces) {
        const bool filled = face != QLatin1String("line");
        button->setFont(uiFont(14));
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(
            faceStyle(face, filled ? QStringLiteral("#FFFFFF") : QStringLiteral("#1E6FD9")));
    }
    connect(CallOutBtn, &QPushButton::clicked, this, [this] { CallOutBtnClick(); });
    connect(HangupBtn, &QPushButton::clicked, this, [this] { HangupBtnClick(); });
    connect(HoldCallBtn, &QPushButton::clicked, this, [this] { HoldCallBtnClick(); });
    connect(UnholdCallBtn, &QPushButton::clicked, this, [this] { UnholdCallBtnClick(); });
    connect(TransferCallBtn, &QPushButton::clicked, this, [this] { TransferCallBtnClick(); });
}

void TMainForm::SetArrangeSeconds(int sec) {
    FArrangeSeconds = sec;
}

void TMainForm::SetUserShowPanelInfo(const QString &loginId, const QString &pass, const QString &userName,
                                     const QString &sipNumber, const QString &iconPath) {
    FSystemLoginId = loginId;
    FSystemPassword = pass;
    UserNameLabel->setText(userName);
    UserSipNumberLabel->setText(QStringLiteral("内线号码：") + sipNumber);
    PlaceRegistrationMark();
    LoadUserHeaderImage(iconPath);
    SetMainFormFront();
}

bool TMainForm::Initialize(const QString &sDisplayName, const QString &sUserName, const QString &sAuthLogin,
                           const QString &sAuthPwd, const QString &sDomainRealm, const QString &sServerAddr,
                           int nServerPort, bool bUseSoundDevice) {
    // One user agent for the whole run; a later login starts the same one again.
    if (!FVaxSIP)
        FVaxSIP = std::make_unique<TVaxSIPUserAgent>(this);
    bool started = false;
    try {
        FVaxSIP->SetTrustedPeersOnly(!CtrlForm || CtrlForm->IsSipServerOnly());
        const SipSecuritySettings security = CtrlForm ? CtrlForm->GetSipSecurity() : SipSecuritySettings();
        if (!FVaxSIP->SetSecurity(security.transport, security.caFile, security.mediaEncryption))
            return false;
        started = FVaxSIP->Initialize(sDisplayName, sUserName, sAuthLogin, sAuthPwd, sDomainRealm,
                                      sServerAddr, nServerPort, bUseSoundDevice);
    } catch (const std::exception &) {
        started = false;
    }
    if (!started)
        return false;
    // Their failures show later as failed calls; the engine reports them through its error event.
    try {
        FVaxSIP->RegisterToProxy(1800);
        FVaxSIP->EnableKeepAlive(3);
    } catch (const std::exception &) {
    }
    WatchSoundDevices();
    ApplyCallTones();
    StartArrange(FArrangeSeconds);
    FBusy = false;
    FCallTalking = false;
    return true;
}

void TMainForm::WatchSoundDevices() {
    // The engine prefers the sound system's default headset and microphone by name; where Qt hears of a
    // change it passes the new names on (the engine also lists its devices again at every call, since not
    // every sound server tells Qt). Made once the phone runs, so the start of the program does not wait.
    if (FSoundDevices)
        return;
    FSoundDevices = new QMediaDevices(this);
    const auto changed = [this] { ApplySoundDevices(); };
    connect(FSoundDevices, &QMediaDevices::audioInputsChanged, this, changed);
    connect(FSoundDevices, &QMediaDevices::audioOutputsChanged, this, changed);
    changed();
}

void TMainForm::LoadUserHeaderImage(const QString &iconPath) {
    if (iconPath.isEmpty())
        return;
    // Any failure keeps the picture shown now.
    try {
        const QString folder = QStringLiteral("./hsp");
        if (!PrivateFiles::MakeFolder(folder))
            return;
        const QString name = iconPath.mid(iconPath.lastIndexOf('/') + 1);
        const int dot = name.lastIndexOf('.');
        const QString base = dot >= 0 ? name.left(dot + 1) : QString();
        const QString cache = folder + "/" + base + "bmp";
        const auto show = [this](const QString &path) {
            const QPixmap picture(path);
            if (!picture.isNull())
                HeaderImage->setPixmap(picture);
        };
        if (PictureUtil::IsCached(cache)) {
            show(cache);
            return;
        }
        // Fetched through a private temporary file, and the cache written through a rename: a link planted
        // in the folder is replaced, never followed.
        if (PictureUtil::FetchToBmp(BaseUrl + "/" + iconPath, cache, 70, 70))
            show(cache);
    } catch (const std::exception &) {
    }
}

void TMainForm::SetMainFormFront() {
    // Brought forward where it is, without moving or resizing it.
    raise();
    if (isVisible())
        activateWindow();
}

void TMainForm::EndSessionCall() {
    // The engine ends its calls without reporting them: everything the call left on screen or running
    // ends here, and nothing of the previous agent's work is left for whoever signs in next.
    ++FCallEndCount;
    if (AutoCallPanel)
        AutoCallPanel->OnSignOut();
    if (AnswerForm)
        AnswerForm->hide();
    Sounds::Stop();
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    CurrentBombScreenForm = nullptr;
    ResetLineButtons();
    ShowCallOutButton();
    CallOutBtn->setEnabled(true);
    StatusBar->clear();
    PhoneField->clear();
    if (AutoCallPanel)
        AutoCallPanel->SetCallStatusCaption(QString());
    FCallTalking = false;
    FCallInAnswer = false;
    FAnswerCall = false;
    FOnTransfer = false;
    FCallout = false;
    FCallId.clear();
    FCallerId.clear();
    FCallingPhone.clear();
    FDialledPhone.clear();
    FTakeOverCallId.clear();
    FTakeOverCallerId.clear();
    FWaitingCallId.clear();
    FWaitingCallerId.clear();
    FConsulting = false;
    // The calls of this sign-in are not kept for whoever signs in next.
    HistoryClear();
}

void TMainForm::CloseBombScreens() {
    CurrentBombScreenForm = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets())
        if (auto *pop = qobject_cast<TBombScreenForm *>(window); pop && pop != FSpareBombScreen)
            pop->close();
}

void TMainForm::Relogin() {
    FBusy = true;
    hide();
    // The keys are free for other programs while nobody is signed in.
    SetGlobalKeys(false);
    if (FVaxSIP)
        FVaxSIP->UnInitialize();
    EndRegistrationMark();
    EndSessionCall();
    ChangeStatus(QStringLiteral("20"));
}

void TMainForm::Logout() {
    hide();
    if (FVaxSIP)
        FVaxSIP->UnInitialize();
    EndRegistrationMark();
    EndSessionCall();
    ChangeStatus(QStringLiteral("20"));
}

void TMainForm::OptionSetBtnClick() {
    if (!OptionSetForm)
        return;
    OptionSetForm->show();
    OptionSetForm->raise();
    OptionSetForm->activateWindow();
}

void TMainForm::LinkWebBtnClick() {
    if (CtrlForm)
        CtrlForm->OpenSystemBrowserLink();
}

void TMainForm::closeEvent(QCloseEvent *e) {
    // The window never closes itself; a confirmed close ends the whole program.
    e->ignore();
    if (!Dialogs::Confirm(QStringLiteral("是否确认退出呼叫中心客户端？"), QStringLiteral("提示"), this))
        return;
    try {
        if (FVaxSIP)
            FVaxSIP->UnInitialize();
    } catch (const std::exception &) {
    }
    hide();
    ChangeStatus(QStringLiteral("20"));
    if (CtrlForm)
        CtrlForm->DestroyApp();
}

void TMainForm::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    // Minimising hides the window; the tray icon brings it back. Without a tray it stays an ordinary
    // minimised window, since nothing could bring it back.
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
        QTimer::singleShot(0, this, [this] { hide(); });
    }
}

bool TMainForm::eventFilter(QObject *watched, QEvent *e) {
    if (watched == PhoneField) {
        if (e->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(e);
            if (isEnterKey(key)) {
                CallOutRequest(PhoneField->text(), false);
                return true;
            }
            // Typing stops at 20 characters; the dial pad may go further.
            const bool typesCharacter = !key->text().isEmpty() && key->text().at(0).isPrint();
            if (typesCharacter &&
                PhoneField->text().size() - PhoneField->selectedText().size() >= kTypedLimit)
                return true;
        } else if (e->type() == QEvent::KeyRelease) {
            const QString text = PhoneField->text();
            if (!text.isEmpty()) {
                QString digits;
                for (const QChar c : text)
                    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                        digits += c;
                if (digits != text)
                    PhoneField->setText(digits);
                PhoneField->setCursorPosition(int(digits.size()));
            }
        }
    } else if (e->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
        if (watched == HeaderBoxImage) {
            LinkWebBtnClick();
            return true;
        }
        if (watched == StatusMainButton || watched == StatusTextShowLabel) {
            ShowStatusMenu();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}
