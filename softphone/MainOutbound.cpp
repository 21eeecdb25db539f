// Outbound calls: the number check, dialling on line 0, the dial pad, the dial progress events and the
// screen pop.
#include "browser/BrowserView.h"
#include "campaign/FAutoCallPanel.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/UJSONUtil.h"
#include "core/UPhoneUtil.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FBombScreen.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "softphone/Sounds.h"
#include "softphone/UPhoneUtil.h"

#include <QScopeGuard>
#include <QTimer>

namespace {

constexpr int kDialPadLimit = 32;
// A spare screen-pop window is made this long after one is opened, when the call is usually settled.
constexpr int kSpareBombScreenDelayMs = 3000;

bool PanelVisible() {
    return AutoCallPanel && AutoCallPanel->isVisible();
}

} // namespace

QString TMainForm::ShownPhone(const QString &phone) {
    return CtrlForm && CtrlForm->IsDisablePhone() ? PhoneUtil::DecodePhoneNumber(phone) : phone;
}

void TMainForm::ShowCallOutButton() {
    HangupBtn->hide();
    CallOutBtn->show();
}

namespace {

// The status line while the number check went unanswered, until the next call or number check.
const QString kServerSilentText = QStringLiteral("服务器无响应");

} // namespace

bool TMainForm::CallOutRequest(const QString &text, bool notBombScreen) {
    FNumberCheckUnanswered = false;
    // Numbers come from web pages, reminders, task records and the dial pad: only a phone number goes on
    // to the number check and the engine, without its spaces and dashes.
    const QString phone = DiallableNumber(text);
    // The window may be hidden in the tray: ask whether the button is shown, not whether it is on screen.
    if (phone.isEmpty() || HangupBtn->isVisibleTo(this) || FBusy)
        return false;
    FBusy = true;
    // The browser loads on a worker thread while the number is checked.
    if (BaseCalloutBombScreen && !notBombScreen)
        Browser::Preload();
    // Both stay set while the number check waits, so no second request starts meanwhile.
    CallOutBtn->setEnabled(false);
    if (StatusBar->text() == kServerSilentText)
        StatusBar->clear();
    // Until the dial is placed and reported, a call arriving has nobody on the line to be judged against.
    FDialing = true;
    FDialPlaced = false;
    const auto dialled = qScopeGuard([this] { FDialing = false; });

    const JsonValue answer = CtrlForm ? CtrlForm->ValidatePhoneNumber(phone) : JsonValue();
    if (!answer) {
        FNumberCheckUnanswered = true;
        // The check gives up within seconds; the agent sees why no call started.
        StatusBar->setTextFormat(Qt::PlainText);
        StatusBar->setText(kServerSilentText);
        CallOutBtn->setEnabled(true);
        FBusy = false;
        return false;
    }
    if (JSONUtil::getInt(answer, "code") > 0) {
        Dialogs::ShowMessage(JSONUtil::getString(answer, "message"));
        CallOutBtn->setEnabled(true);
        FBusy = false;
        return false;
    }

    const QString number = JSONUtil::getInt(answer, "needZore") > 0 ? "0" + phone : phone;
    const QString city = JSONUtil::getString(answer, "city");
    const QString isp = JSONUtil::getString(answer, "isp");
    FCallout = true;
    FCallTalking = false;
    ReleaseBombScreen();
    const bool ownScreenPop = BaseCalloutBombScreen && !notBombScreen;
    // The customer page opens before the number is dialled.
    if (ownScreenPop)
        BombScreen(number);
    FCallingPhone = number;
    FDialledPhone = phone;
    if (SipOp([](TVaxSIPUserAgent *ua) { return ua->IsLineBusy(0); }))
        DisconnectLine(0);

    FDialPlaced = true;
    if (!DialLine(0, number)) {
        if (ownScreenPop && CurrentBombScreenForm)
            CurrentBombScreenForm->EndTimer();
        DisconnectLine(0);
        CallOutBtn->setEnabled(true);
        FBusy = false;
        return false;
    }
    // Only the task panel dials without a pop of its own.
    HistoryDialled(phone, notBombScreen);

    const QString caption = ShownPhone(number) + " " + city + " " + isp + " 拨号中...";
    // City and carrier come from the server: shown as the characters they are.
    StatusBar->setTextFormat(Qt::PlainText);
    StatusBar->setText(caption);
    if (PanelVisible()) {
        AutoCallPanel->SetCallStatusCaption(caption);
        AutoCallPanel->SetPhoneIsp(JSONUtil::getStringOrDefault(answer, "isp", QString()));
    }
    CallOutBtn->setEnabled(true);
    CallOutBtn->hide();
    HangupBtn->show();
    // Set before the request: a call end handled while it waits must not be overwritten afterwards.
    FCurrentRealStatus = "90";
    ChangeStatus("90");
    if (!(CtrlForm && CtrlForm->IsDisablePhone()))
        PhoneField->setText(number);
    return true;
}

void TMainForm::AppendDialKey(const QString &key) {
    if (PhoneField->text().size() >= kDialPadLimit)
        return;
    // During a call the pad dials tones into it; outside a call the engine simply has no line to send on.
    SipOp([&](TVaxSIPUserAgent *ua) { return ua->DigitDTMF(0, key); });
    PhoneField->setText(PhoneField->text() + key);
    PhoneField->setCursorPosition(PhoneField->text().size());
}

void TMainForm::BombScreen(const QString &phone) {
    // A spare window already has its browser and renderer running, which saves most of a page's load.
    TBombScreenForm *form = FSpareBombScreen ? FSpareBombScreen.data() : new TBombScreenForm();
    FSpareBombScreen = nullptr;
    TBombScreenForm::CallSeconds = 0;
    CurrentBombScreenForm = form;
    form->SetPanelColor(QColor(0xE3, 0xEA, 0xF4));
    const QString shown = ShownPhone(phone);
    form->setWindowTitle((FCallout ? "去电：" : "来电：") + shown);
    const QString url = CtrlForm ? CtrlForm->GetBombScreenUrl(phone) : QString();
    if (FCallout)
        form->SetCallOut(true);
    form->Navigate(url);
    form->BringToFront();
    QTimer::singleShot(kSpareBombScreenDelayMs, this, &TMainForm::PrepareSpareBombScreen);
}

void TMainForm::ReleaseBombScreen() {
    // A window left from an earlier call stays open for the agent to read, but no later call's clock or
    // buttons reach it.
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    CurrentBombScreenForm = nullptr;
}

void TMainForm::PrepareSpareBombScreen() {
    if (FSpareBombScreen || (!BaseCalloutBombScreen && !BaseCallinBombScreen))
        return;
    FSpareBombScreen = new TBombScreenForm();
    // A blank page starts the renderer process that the next customer page then uses.
    FSpareBombScreen->Navigate(QStringLiteral("about:blank"));
}

void TMainForm::CallOutBtnClick() {
    CallOutRequest(PhoneField->text(), false);
}

void TMainForm::DeleteBtnClick() {
    PhoneField->clear();
}

void TMainForm::OnDialingCall(int LineNo, int StatusCode, const QString &) {
    if (LineNo == 0 && StatusCode >= 180 && StatusCode <= 183)
        FDialRang = true;
    // The panel decides itself whether it cares (it ignores notices while hidden).
    if (StatusCode >= 180 && StatusCode <= 183 && AutoCallPanel)
        AutoCallPanel->OnRingStart(StatusCode);
}

void TMainForm::OnDialCallFailed(int LineNo, int StatusCode, const QString &, const QString &) {
    if (LineNo == 1) {
        FConsulting = false;
        if (TransferForm)
            TransferForm->SetEndTransferTalking();
        DisconnectLine(1);
        return;
    }
    // With no call under way, or while the next number is still being checked, this is the late report of
    // a call already ended here.
    if (LineNo != 0 || !FBusy || (FDialing && !FDialPlaced))
        return;
    HistoryFailed(StatusCode);
    ++FCallEndCount;
    FCallTalking = false;
    StatusBar->clear();
    ShowCallOutButton();
    Sounds::Play("./wav/hangup.wav");
    // Why, in words (and a busy tone for a busy far end).
    ShowDialFailure(StatusCode);
    ResetLineButtons();
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->EndTimer();
    DisconnectLine(0);
    FCurrentRealStatus = FCurrentShowStatus;
    StartArrange(2);
    CurrentBombScreenForm = nullptr;
    FBusy = false;
    if (AutoCallPanel)
        AutoCallPanel->OnEndCall(false);
}

void TMainForm::OnConnectedCall(int LineNo, const QString &, int) {
    if (LineNo == 1) {
        // After a take-over line 1 is the customer's call, not a consultation.
        if (TransferForm && FConsulting)
            TransferForm->SetStartTransferTalking();
        return;
    }
    // With no call under way, or while the next number is still being checked, the call was hung up here
    // before this report came in: it has no line left.
    if (LineNo != 0 || !FBusy || (FDialing && !FDialPlaced))
        return;
    HistoryConnected();
    Sounds::Play("./wav/connect.wav");
    TransferCallBtn->setEnabled(true);
    HoldCallBtn->setEnabled(true);
    // An answered incoming call: the word of an earlier unanswered number check is no longer news.
    if (StatusBar->text() == kServerSilentText)
        StatusBar->clear();
    if (!StatusBar->text().isEmpty()) {
        const QString caption = StatusBar->text().replace("拨号中", "通话中");
        StatusBar->setText(caption);
        if (PanelVisible())
            AutoCallPanel->SetCallStatusCaption(caption);
    }
    SetSoundVolume(BaseTalkSound);
    // Both are set before the request: a call end handled while it waits must see a talked call and must
    // not be overwritten afterwards; after such an end nothing of the connection is left to start.
    FCurrentRealStatus = "100";
    FCallTalking = true;
    // The panel learns of the answer before the request may wait, so its ring time-out cannot hang up
    // the customer who has just answered.
    if (AutoCallPanel)
        AutoCallPanel->OnTalkStart();
    const int ends = FCallEndCount;
    ChangeStatus("100");
    if (ends != FCallEndCount)
        return;
    if (CurrentBombScreenForm)
        CurrentBombScreenForm->StartTimer();
}
