// The screen-pop window: the customer page on the shared browser profile, the call clock and the call
// buttons, which act through the softphone.
#include "softphone/FBombScreen.h"

#include "browser/BrowserView.h"
#include "softphone/CallLock.h"
#include "softphone/DeskKeys.h"
#include "softphone/FMain.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

int TBombScreenForm::CallSeconds = 0;

static void InitCallPictures() {
    Q_INIT_RESOURCE(calls);
}

TBombScreenForm::TBombScreenForm(QWidget *parent) : QWidget(parent) {
    InitCallPictures();
    setupUi(this);
    // A window of its own with its own task-bar entry, destroyed once the agent closes it.
    setWindowFlags(Qt::Window);
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(BrowserHost);
    layout->setContentsMargins(0, 0, 0, 0);
    WebBrowser = Browser::NewView(BrowserHost);
    layout->addWidget(WebBrowser);
    HangupBtn->hide();
    CallTimer = new QTimer(this);
    CallTimer->setInterval(1000);
    connect(CallTimer, &QTimer::timeout, this, &TBombScreenForm::CallTimerTimer);
    connect(AnswerBtn, &QPushButton::clicked, this, &TBombScreenForm::AnswerBtnClick);
    connect(RejectBtn, &QPushButton::clicked, this, &TBombScreenForm::RejectBtnClick);
    connect(HangupBtn, &QPushButton::clicked, this, &TBombScreenForm::HangupBtnClick);
    // Mute, under the call buttons; it acts through the softphone, which keeps the state.
    MuteBtn = new QPushButton(QStringLiteral("静音"), CorlPanel);
    MuteBtn->setObjectName(QStringLiteral("MuteBtn"));
    MuteBtn->setGeometry(10, 181, 60, 25);
    MuteBtn->setCheckable(true);
    MuteBtn->setCursor(Qt::PointingHandCursor);
    MuteBtn->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #1E6FD9; border-radius: 4px; color: #1E6FD9; background: #FFFFFF; }"
        "QPushButton:checked { border-color: #D93025; color: #FFFFFF; background: #D93025; }"));
    MuteBtn->hide();
    connect(MuteBtn, &QPushButton::clicked, this, [] {
        if (MainForm)
            MainForm->ToggleMute();
    });
    DescribeButtons(this, CallKeyTips());
    resize(1084, 721);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TBombScreenForm::~TBombScreenForm() = default;

void TBombScreenForm::Navigate(const QString &url) {
    WebBrowser->Load(QUrl(url));
}

QObject *TBombScreenForm::Page() const {
    return WebBrowser->Page();
}

void TBombScreenForm::SetCallOut(bool bo) {
    FCallOut = bo;
    if (bo) {
        AnswerBtn->hide();
        RejectBtn->hide();
        HangupBtn->show();
    }
}

void TBombScreenForm::AnswerCall() {
    AnswerBtn->hide();
    RejectBtn->hide();
    HangupBtn->show();
}

void TBombScreenForm::RejectCall() {
    AnswerBtn->hide();
    RejectBtn->hide();
}

void TBombScreenForm::HangupCall() {
    AnswerBtn->hide();
    RejectBtn->hide();
    HangupBtn->hide();
}

void TBombScreenForm::StartTimer() {
    CallTimer->start();
    AnswerCall();
}

void TBombScreenForm::EndTimer() {
    CallTimer->stop();
    CallLock::Show(TimerLabel, false);
    HangupCall();
}

bool TBombScreenForm::IsTimerRunning() const {
    return CallTimer->isActive();
}

QString TBombScreenForm::ClockText(int seconds) {
    return QString("%1:%2").arg(seconds / 60, 2, 10, QChar('0')).arg(seconds % 60, 2, 10, QChar('0'));
}

void TBombScreenForm::CallTimerTimer() {
    ++CallSeconds;
    TimerLabel->setText(ClockText(CallSeconds));
    CallLock::Show(TimerLabel, CallLock::CallEncrypted());
}

void TBombScreenForm::SetPanelColor(const QColor &color) {
    // The window's style sheet governs its children, so the colour goes in through one as well.
    CorlPanel->setStyleSheet(QString("#CorlPanel { background: %1; }").arg(color.name()));
}

void TBombScreenForm::BringToFront() {
    show();
    raise();
    activateWindow();
}

void TBombScreenForm::AnswerBtnClick() {
    if (MainForm)
        MainForm->AcceptCall(0);
}

void TBombScreenForm::RejectBtnClick() {
    if (MainForm)
        MainForm->RejectCall(0);
}

void TBombScreenForm::HangupBtnClick() {
    if (MainForm)
        MainForm->HangupCall();
}

void TBombScreenForm::ShowMuted(bool callUp, bool muted) {
    MuteBtn->setChecked(muted);
    MuteBtn->setText(muted ? QStringLiteral("已静音") : QStringLiteral("静音"));
    MuteBtn->setToolTip(muted ? QStringLiteral("取消静音 (Ctrl+Shift+M)")
                              : QStringLiteral("静音 (Ctrl+Shift+M)"));
    MuteBtn->setAccessibleName(MuteBtn->text());
    MuteBtn->setVisible(callUp);
}

void TBombScreenForm::closeEvent(QCloseEvent *e) {
    // Closing leaves the call running; later call events simply find no current window.
    if (MainForm && MainForm->CurrentBombScreenForm == this)
        MainForm->CurrentBombScreenForm = nullptr;
    CallTimer->stop();
    // The page goes at once, and with it its renderer process; the window itself follows (delete on close).
    WebBrowser->ReleasePage();
    e->accept();
}
