// The agent's desk: mute, the call line under the header (party, state, running time), the keyboard
// (shortcuts in every window of a call, Tab order, names for screen readers), why a dial did not connect,
// the balloon for a call refused while busy, and the ringback and hold tones given to the engine.
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/IniFile.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/CallLock.h"
#include "softphone/DeskKeys.h"
#include "softphone/FAnswer.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/GlobalKeys.h"
#include "softphone/Sounds.h"

#include <QDateTime>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>

namespace {

// Watches a few of the window's own controls: their showing, hiding and enabling mark a call's course.
class Watcher : public QObject {
public:
    Watcher(QObject *parent, std::function<bool(QObject *, QEvent *)> filter)
        : QObject(parent), m_filter(std::move(filter)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *e) override { return m_filter(watched, e); }

private:
    std::function<bool(QObject *, QEvent *)> m_filter;
};

const QString kMuteStyle = QStringLiteral(
    "QPushButton { border: 1px solid #1E6FD9; border-radius: 4px; color: #1E6FD9; background: #FFFFFF; "
    "font-size: 12px; }"
    "QPushButton:checked { border-color: #D93025; color: #FFFFFF; background: #D93025; }"
    "QPushButton:focus { text-decoration: underline; }");

// A tone key pressed on the keyboard: the characters the dial pad has.
bool isToneKey(const QKeyEvent *key) {
    const QString text = key->text();
    return text.size() == 1 &&
           (text.at(0).isDigit() || text == QLatin1String("*") || text == QLatin1String("#")) &&
           !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

void DescribeButtons(QWidget *window, const QHash<QString, QString> &tips) {
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        const auto tip = tips.constFind(button->objectName());
        if (tip != tips.constEnd())
            button->setToolTip(*tip);
        // A screen reader reads the name: the face's text, else what its tooltip says it does.
        if (!button->accessibleName().isEmpty())
            continue;
        QString name = button->text().trimmed();
        if (name.isEmpty())
            name = button->toolTip().section(QLatin1Char(' '), 0, 0);
        button->setAccessibleName(name);
    }
}

const QHash<QString, QString> &CallKeyTips() {
    static const QHash<QString, QString> tips = {
        {"AnswerBtn", "接听 (Ctrl+Shift+S)"},   {"RejectBtn", "拒接 (Ctrl+Shift+D)"},
        {"HangupBtn", "挂断 (Ctrl+Shift+H)"},   {"MuteBtn", "静音 (Ctrl+Shift+M)"},
        {"HoldCallBtn", "保持 (Ctrl+Shift+P)"}, {"UnholdCallBtn", "恢复 (Ctrl+Shift+P)"}};
    return tips;
}

void TMainForm::SetUpDesk() {
    // The call line, under the extension in the header.
    CallStateLabel = new QLabel(BannerPanel);
    CallStateLabel->setObjectName(QStringLiteral("CallStateLabel"));
    CallStateLabel->setTextFormat(Qt::PlainText);
    CallStateLabel->setGeometry(93, 110, 187, 20);
    CallStateLabel->setStyleSheet(
        QStringLiteral("color: #FFFFFF; background: transparent; font-size: 12px;"));
    CallStateLabel->setAccessibleName(QStringLiteral("通话状态"));
    CallStateLabel->hide();

    // Mute, left of the number field: there only while a call is up.
    MuteBtn = new QPushButton(QStringLiteral("静音"), CallPanel);
    MuteBtn->setObjectName(QStringLiteral("MuteBtn"));
    MuteBtn->setGeometry(16, 17, 42, 24);
    MuteBtn->setCheckable(true);
    MuteBtn->setCursor(Qt::PointingHandCursor);
    MuteBtn->setStyleSheet(kMuteStyle);
    MuteBtn->hide();
    connect(MuteBtn, &QPushButton::clicked, this, [this] { ToggleMute(); });

    FCallClock = new QTimer(this);
    FCallClock->setInterval(1000);
    connect(FCallClock, &QTimer::timeout, this, &TMainForm::RefreshCallState);

    // The call's course as the window shows it: the hang-up button is there for as long as a call is up;
    // hold becoming usable marks the connection, the resume button the hold. The line is redrawn once the
    // handler that changed them has set the call's fields.
    auto *watcher = new Watcher(this, [this](QObject *watched, QEvent *e) {
        if (watched == HangupBtn && e->type() == QEvent::ShowToParent && !FDeskCallUp)
            DeskCallStarted();
        else if (watched == HangupBtn && e->type() == QEvent::HideToParent && FDeskCallUp)
            DeskCallEnded();
        else if ((watched == HoldCallBtn && e->type() == QEvent::EnabledChange) ||
                 (watched == UnholdCallBtn &&
                  (e->type() == QEvent::ShowToParent || e->type() == QEvent::HideToParent)))
            QTimer::singleShot(0, this, &TMainForm::RefreshCallState);
        else if (watched == PhoneField && e->type() == QEvent::KeyPress && FDeskCallUp &&
                 isToneKey(static_cast<QKeyEvent *>(e))) {
            // During a call a typed digit is a tone for the call, as the dial pad's keys are.
            AppendDialKey(static_cast<QKeyEvent *>(e)->text());
            return true;
        }
        return false;
    });
    for (QObject *watched : {static_cast<QObject *>(HangupBtn), static_cast<QObject *>(HoldCallBtn),
                             static_cast<QObject *>(UnholdCallBtn), static_cast<QObject *>(PhoneField)})
        watched->installEventFilter(watcher);

    // The shortcuts of meeting clients, in every window of the program (the alert, the screen pop and the
    // transfer window included): each does what its button does where that button is usable.
    const QList<QPair<QKeySequence, void (TMainForm::*)()>> keys = {
        {QKeySequence(QStringLiteral("Ctrl+Shift+S")), &TMainForm::AnswerByKey},
        {QKeySequence(QStringLiteral("Ctrl+Shift+D")), &TMainForm::RejectByKey},
        {QKeySequence(QStringLiteral("Ctrl+Shift+H")), &TMainForm::HangupByKey},
        {QKeySequence(QStringLiteral("Ctrl+Shift+M")), &TMainForm::ToggleMute},
        {QKeySequence(QStringLiteral("Ctrl+Shift+P")), &TMainForm::HoldByKey}};
    for (const auto &[sequence, action] : keys) {
        auto *shortcut = new QShortcut(sequence, this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    }

    // Tab walks the number field, the pad, the call buttons, then the footer; the tabs and the pictures are
    // not stops. Keys take no focus on a click, so typing goes on in the number field.
    QList<QWidget *> order = {PhoneField,    DeleteBtn,       Num1Btn,      Num2Btn,   Num3Btn, Num4Btn,
                              Num5Btn,       Num6Btn,         Num7Btn,      Num8Btn,   Num9Btn, Num11Btn,
                              Num0Btn,       Num10Btn,        CallOutBtn,   HangupBtn, MuteBtn, HoldCallBtn,
                              UnholdCallBtn, TransferCallBtn, OptionSetBtn, LinkWebBtn};
    for (QWidget *widget : order)
        if (widget != PhoneField)
            widget->setFocusPolicy(Qt::TabFocus);
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    Num11Btn->setAccessibleName(QStringLiteral("星号"));
    Num10Btn->setAccessibleName(QStringLiteral("井号"));
    PhoneField->setAccessibleName(QStringLiteral("电话号码"));
    DescribeButtons(this, CallKeyTips());
    if (AnswerForm)
        DescribeButtons(AnswerForm,
                        {{"AnswerBtn", "接听 (Ctrl+Shift+S)"}, {"HangupBtn", "拒接 (Ctrl+Shift+D)"}});
    // The transfer window is made after this one.
    QTimer::singleShot(0, this, [] {
        if (TransferForm)
            DescribeButtons(TransferForm, {});
    });
}

void TMainForm::DeskCallStarted() {
    FDeskCallUp = true;
    FDeskTalking = false;
    FDialRang = false;
    FCallSinceMs = nowMs();
    FMuted = false;
    ShowMuteState();
    MuteBtn->show();
    FCallClock->start();
    // Without a tray nothing else brings a minimised softphone back for the call.
    if (isMinimized() && !QSystemTrayIcon::isSystemTrayAvailable())
        showNormal();
    RefreshCallState();
}

void TMainForm::DeskCallEnded() {
    FDeskCallUp = false;
    FDeskTalking = false;
    FCallClock->stop();
    // The next call starts with the microphone on.
    if (FMuted)
        SipOp([](TVaxSIPUserAgent *ua) { return ua->SetMicrophoneMuted(false); });
    FMuted = false;
    ShowMuteState();
    MuteBtn->hide();
    CallLock::Show(CallStateLabel, false);
    CallStateLabel->hide();
    CallStateLabel->clear();
    ShowCallQuality();
    // Neither the number nor the tones of this call stay for a stray 呼叫 to dial.
    PhoneField->clear();
}

void TMainForm::ToggleMute() {
    if (!FDeskCallUp) {
        ShowMuteState();
        return;
    }
    const bool mute = !FMuted;
    if (SipOp([mute](TVaxSIPUserAgent *ua) { return ua->SetMicrophoneMuted(mute); }))
        FMuted = mute;
    ShowMuteState();
    RefreshCallState();
}

void TMainForm::ShowMuteState() {
    MuteBtn->setChecked(FMuted);
    MuteBtn->setText(FMuted ? QStringLiteral("已静音") : QStringLiteral("静音"));
    MuteBtn->setToolTip(FMuted ? QStringLiteral("取消静音 (Ctrl+Shift+M)")
                               : QStringLiteral("静音 (Ctrl+Shift+M)"));
    MuteBtn->setAccessibleName(FMuted ? QStringLiteral("已静音") : QStringLiteral("静音"));
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->ShowMuted(FDeskCallUp, FMuted);
}

QString TMainForm::CallStateText() const {
    if (!FDeskCallUp)
        return QString();
    const QString party = ShownPhone(FCallout && !FDialledPhone.isEmpty() ? FDialledPhone : FCallingPhone);
    QString state;
    if (FConsulting || (TransferForm && TransferForm->isVisible()))
        state = QStringLiteral("转接中");
    else if (FCallTalking && UnholdCallBtn->isVisibleTo(this))
        state = QStringLiteral("保持中");
    else if (FCallTalking)
        state = QStringLiteral("通话中");
    else
        state = QStringLiteral("振铃中");
    const int seconds = int((nowMs() - FCallSinceMs) / 1000);
    QString text = party + " " + state + " " + TBombScreenForm::ClockText(seconds);
    if (FMuted)
        text += QStringLiteral(" 已静音");
    return text;
}

void TMainForm::RefreshCallState() {
    ShowCallQuality();
    if (!FDeskCallUp) {
        CallLock::Show(CallStateLabel, false);
        CallStateLabel->hide();
        return;
    }
    // A screen pop opened after the call began shows the mute button too.
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->ShowMuted(true, FMuted);
    // The clock counts the talk from the connection, the ringing before it.
    if (FCallTalking && !FDeskTalking) {
        FDeskTalking = true;
        FCallSinceMs = nowMs();
    }
    // Beside the server's mark when that is shown, which takes the start of the line.
    const int left = IsServerMarkShown() ? ServerMark->geometry().right() + 6 : 93;
    // The quality mark, when shown, takes the end of the line.
    const int right = QualityMark && !QualityMark->isHidden() ? QualityMark->x() - 4 : width();
    CallStateLabel->setGeometry(left, 110, right - left, 20);
    CallLock::Show(CallStateLabel, CallLock::CallEncrypted());
    const QString text = CallStateText();
    CallStateLabel->setText(
        CallStateLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, CallStateLabel->width()));
    CallStateLabel->setToolTip(text);
    CallStateLabel->show();
    CallStateLabel->raise();
}

void TMainForm::AnswerByKey() {
    if (AnswerForm && AnswerForm->isVisible())
        AnswerForm->AnswerBtnClick();
    else if (CurrentBombScreenForm && CurrentBombScreenForm->AnswerBtn->isVisibleTo(CurrentBombScreenForm))
        CurrentBombScreenForm->AnswerBtnClick();
}

void TMainForm::RejectByKey() {
    if (AnswerForm && AnswerForm->isVisible())
        AnswerForm->HangupBtnClick();
    else if (CurrentBombScreenForm && CurrentBombScreenForm->RejectBtn->isVisibleTo(CurrentBombScreenForm))
        CurrentBombScreenForm->RejectBtnClick();
}

void TMainForm::HangupByKey() {
    if (HangupBtn->isVisibleTo(this))
        HangupBtnClick();
}

void TMainForm::HoldByKey() {
    if (UnholdCallBtn->isVisibleTo(this) && UnholdCallBtn->isEnabled())
        UnholdCallBtnClick();
    else if (HoldCallBtn->isVisibleTo(this) && HoldCallBtn->isEnabled())
        HoldCallBtnClick();
}

QString TMainForm::DialFailureText(int statusCode, bool rang) {
    switch (statusCode) {
    case 486:
    case 600:
        return QStringLiteral("对方忙线");
    case 480:
        return QStringLiteral("无人接听");
    case 408:
        // The engine's own time-out (no answer from the SIP server at all) reads as a 408 too; a far end
        // that rang and was not answered is the other kind.
        return rang ? QStringLiteral("无人接听") : QStringLiteral("网络不通");
    case 603:
        return QStringLiteral("对方拒接");
    case 404:
    case 484:
        return QStringLiteral("号码不存在");
    case 403:
        return QStringLiteral("网络拒绝呼叫");
    case 487:
        // Cancelled here.
        return QString();
    default:
        if (statusCode >= 500 && statusCode <= 599)
            return QStringLiteral("网络拒绝呼叫");
        return statusCode >= 400 ? QStringLiteral("呼叫失败") : QString();
    }
}

void TMainForm::ShowDialFailure(int statusCode) {
    const QString reason = DialFailureText(statusCode, FDialRang);
    if (reason.isEmpty())
        return;
    const QString text = QStringLiteral("未接通：") + reason;
    StatusBar->setText(text);
    if (AutoCallPanel && AutoCallPanel->isVisible())
        AutoCallPanel->SetCallStatusCaption(text);
    // A short busy tone instead of the hang-up sound.
    if (statusCode == 486 || statusCode == 600)
        Sounds::Play(QStringLiteral("./wav/busy.wav"));
}

void TMainForm::TellRefusedWhileBusy(const QString &callerId) {
    const QString party = callerId.isEmpty() ? QStringLiteral("未知号码") : ShownPhone(callerId);
    if (CtrlForm)
        CtrlForm->ShowTrayBoolHint(QStringLiteral("未接来电"), party + QStringLiteral("来电未接（忙线）"));
}

void TMainForm::ApplyCallTones() {
    // The engine's own ringback plays while the far end rings without sending its own audio (early media
    // replaces it); the held customer hears the hold music, or the file holdMusic in [base] names.
    const QString ringback = QStringLiteral("./wav/ringback.wav");
    if (QFileInfo(ringback).isReadable())
        SipOp([&](TVaxSIPUserAgent *ua) { return ua->DialRingEnable(ringback); });
    QString music = IniFile(QStringLiteral("./quor.ini")).value("base", "holdMusic", QString()).trimmed();
    if (music.isEmpty() || !QFileInfo(music).isReadable())
        music = QStringLiteral("./wav/hold.wav");
    if (QFileInfo(music).isReadable())
        SipOp([&](TVaxSIPUserAgent *ua) { return ua->SetHoldMusic(music); });
}

bool TMainForm::DialLink(const QString &number) {
    // Brought forward as click-to-call does; the number then goes the dial pad's way.
    if (isMinimized())
        showNormal();
    SetMainFormFront();
    return CallOutRequest(number, false);
}

void TMainForm::SetGlobalKeys(bool on) {
    if (!on) {
        if (FGlobalKeys)
            FGlobalKeys->Release();
        return;
    }
    if (!GlobalKeys::Available())
        return;
    if (!FGlobalKeys)
        FGlobalKeys = new GlobalKeys(this);
    // The same keys and actions as the window shortcuts; while grabbed they reach the program only here.
    const QStringList taken =
        FGlobalKeys->Grab({{QStringLiteral("Ctrl+Shift+S"), 's', [this] { AnswerByKey(); }},
                           {QStringLiteral("Ctrl+Shift+D"), 'd', [this] { RejectByKey(); }},
                           {QStringLiteral("Ctrl+Shift+H"), 'h', [this] { HangupByKey(); }},
                           {QStringLiteral("Ctrl+Shift+M"), 'm', [this] { ToggleMute(); }},
                           {QStringLiteral("Ctrl+Shift+P"), 'p', [this] { HoldByKey(); }}});
    if (!taken.isEmpty() && CtrlForm)
        CtrlForm->ShowTrayBoolHint(
            QStringLiteral("全局快捷键"),
            QStringLiteral("%1 已被其他程序占用，未能设为全局快捷键").arg(taken.join(QStringLiteral("、"))));
}

bool TMainForm::GlobalKeysGrabbed() const {
    return FGlobalKeys && FGlobalKeys->IsGrabbed();
}
