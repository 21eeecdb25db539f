// The hub's tray icon and menu (with its stand-in on the softphone window), re-login and the shutdown
// sequence.
#include "core/BalloonWindow.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/LocalListener.h"
#include "reminders/FRemind.h"
#include "settings/FOptionSet.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QUrl>

std::function<void(const QString &, const QString &)> TCtrlForm::BalloonObserver;

namespace {

const char *const kStandInInstalled = "quorTrayStandIn";

// Opens the tray menu from a right-click on the softphone's banner, for desktops without a tray.
class BannerMenuFilter : public QObject {
public:
    BannerMenuFilter(QMenu *menu, QObject *parent) : QObject(parent), m_menu(menu) {}

protected:
    bool eventFilter(QObject *watched, QEvent *e) override {
        if (e->type() == QEvent::ContextMenu && m_menu) {
            m_menu->popup(static_cast<QContextMenuEvent *>(e)->globalPos());
            return true;
        }
        return QObject::eventFilter(watched, e);
    }

private:
    QPointer<QMenu> m_menu;
};

// The tray menu's stand-in on the softphone window: right-click on the banner, or Ctrl+M anywhere in it.
void installTrayStandIn(QMenu *menu) {
    if (!MainForm || MainForm->property(kStandInInstalled).toBool())
        return;
    MainForm->setProperty(kStandInInstalled, true);
    QWidget *banner = MainForm->findChild<QWidget *>(QStringLiteral("BannerPanel"));
    if (!banner)
        banner = MainForm;
    banner->installEventFilter(new BannerMenuFilter(menu, banner));
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), MainForm);
    shortcut->setObjectName(QStringLiteral("TrayMenuShortcut"));
    QObject::connect(shortcut, &QShortcut::activated, menu, [menu, banner] {
        menu->popup(banner->mapToGlobal(QPoint(banner->width() / 2, banner->height() / 2)));
    });
}

} // namespace

// The pictures live in a static library: their registration must be pulled in by name, outside any namespace.
static void initTrayResources() {
    static const bool done = [] {
        Q_INIT_RESOURCE(tray);
        return true;
    }();
    Q_UNUSED(done);
}

void TCtrlForm::InitTray() {
    initTrayResources();
    MainTrayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/tray/app.svg")), this);
    MainTrayIcon->setObjectName(QStringLiteral("MainTrayIcon"));
    MainTrayIcon->setToolTip(QStringLiteral("呼叫中心"));

    // The icons of PopupMenuIconList, in its order: re-login, exit, settings.
    const QIcon icons[] = {QIcon(QStringLiteral(":/tray/relogin.svg")),
                           QIcon(QStringLiteral(":/tray/exit.svg")),
                           QIcon(QStringLiteral(":/tray/settings.svg"))};
    CtrlPopupMenu = new QMenu(this);
    CtrlPopupMenu->setObjectName(QStringLiteral("CtrlPopupMenu"));
    QAction *optionSet = CtrlPopupMenu->addAction(icons[2], QStringLiteral("系统设置"));
    optionSet->setObjectName(QStringLiteral("PopupOptionSetBtn"));
    connect(optionSet, &QAction::triggered, this, &TCtrlForm::PopupOptionSetBtnClick);
    QAction *relogin = CtrlPopupMenu->addAction(icons[0], QStringLiteral("重新登录"));
    relogin->setObjectName(QStringLiteral("PopupReloginBtn"));
    connect(relogin, &QAction::triggered, this, &TCtrlForm::PopupReloginBtnClick);
    QAction *logout = CtrlPopupMenu->addAction(icons[1], QStringLiteral("退出系统"));
    logout->setObjectName(QStringLiteral("PopupLogoutBtn"));
    connect(logout, &QAction::triggered, this, &TCtrlForm::PopupLogoutBtnClick);

    MainTrayIcon->setContextMenu(CtrlPopupMenu);
    connect(MainTrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    MainTrayIconDblClick();
            });
}

void TCtrlForm::ShowTrayBoolHint(const QString &Title, const QString &WholeHint) {
    const QString Hint = Dialogs::Cut(WholeHint);
    if (BalloonObserver)
        BalloonObserver(Title, Hint);
    // A balloon needs a visible icon in a working tray; otherwise the notice window carries the text.
    if (MainTrayIcon && MainTrayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable() &&
        QSystemTrayIcon::supportsMessages())
        MainTrayIcon->showMessage(Title, Hint);
    else
        BalloonWindow::ShowHint(Title, Hint);
}

void TCtrlForm::ShowTrayIcon() {
    MainTrayIcon->show();
    installTrayStandIn(CtrlPopupMenu);
}

void TCtrlForm::HideTrayIcon() {
    MainTrayIcon->hide();
}

bool TCtrlForm::IsTrayIconVisible() const {
    return MainTrayIcon->isVisible();
}

void TCtrlForm::MainTrayIconDblClick() {
    if (!MainForm)
        return;
    MainForm->show();
    MainForm->SetMainFormFront();
}

void TCtrlForm::OpenSystemBrowserLink() {
    if (FCreatedWebSystemUrl.isEmpty())
        FCreatedWebSystemUrl = ApplyUrlTemplate(FWebSystemUrl);
    // The system opens an address by running a program with it as an argument (xdg-open, then the
    // browser), and every account on the workstation can read a command line: the agent's token must not
    // be in it. The browser gets a one-time address of the listener instead, which only the agent's own
    // programs may open and which sends it on to the web system. A file would do the same, but a confined
    // browser (a snap or flatpak) cannot read the agent's runtime folder. Without the listener, an address
    // that carries the token is not opened at all.
    const QString forward = HttpListener ? HttpListener->Forward(FCreatedWebSystemUrl) : QString();
    if (!forward.isEmpty())
        QDesktopServices::openUrl(QUrl(forward));
    else if (GetToken().isEmpty() || !FCreatedWebSystemUrl.contains(GetToken()))
        QDesktopServices::openUrl(QUrl(FCreatedWebSystemUrl));
    else
        qWarning("The web system is not opened: its address carries the agent's token and the local "
                 "listener, which would pass it on, does not run");
}

void TCtrlForm::PopupOptionSetBtnClick() {
    // While the login window shows, nobody is signed in: the menu does nothing.
    if ((LoginForm && LoginForm->isVisible()) || !OptionSetForm)
        return;
    OptionSetForm->show();
    OptionSetForm->raise();
    OptionSetForm->activateWindow();
}

void TCtrlForm::PopupReloginBtnClick() {
    if (LoginForm && LoginForm->isVisible())
        return;
    ReLogin();
}

void TCtrlForm::PopupLogoutBtnClick() {
    if (LoginForm && LoginForm->isVisible())
        return;
    hide();
    if (MainForm) {
        MainForm->Logout();
        MainForm->CloseBombScreens();
    }
    if (TransferForm)
        TransferForm->EndWithCall();
    close();
}

void TCtrlForm::ReLogin() {
    // The softphone's sign-out waits on the server; a second re-login arriving meanwhile has nothing to add.
    if (FReLoginRunning)
        return;
    FReLoginRunning = true;
    try {
        if (MainForm) {
            MainForm->Relogin();
            MainForm->CloseBombScreens();
        }
        if (TransferForm)
            TransferForm->EndWithCall();
        StopHttpListener();
        StopRemindPolling();
        if (RemindForm)
            RemindForm->hide();
        if (OptionSetForm)
            OptionSetForm->hide();
        HideTrayIcon();
    } catch (...) {
        // Whatever failed, the agent gets the login window back.
    }
    if (LoginForm) {
        LoginForm->show();
        LoginForm->raise();
        LoginForm->activateWindow();
    }
    FCreatedWebSystemUrl.clear();
    FReLoginRunning = false;
}

void TCtrlForm::DestroyApp() {
    StopHttpListener();
    StopRemindPolling();
    FDB.reset();
    close();
}

void TCtrlForm::closeEvent(QCloseEvent *e) {
    // The hub is the main window: closing it ends the run, and every service of the hub ends with it.
    StopHttpListener();
    StopRemindPolling();
    FDB.reset();
    HideTrayIcon();
    e->accept();
    // quit() first asks every visible window to close, and one that refuses (the softphone asks the agent)
    // would keep the program alive: nothing stays visible once the hub has closed.
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window != this && window->isVisible())
            window->hide();
    QCoreApplication::quit();
}
