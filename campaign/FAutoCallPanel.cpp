// The carousel task panel: the window, the dialling loop and its states, the requests for the task's numbers
// and the result reports.
#include "campaign/FAutoCallPanel.h"

#include "browser/BrowserView.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "core/UJSONUtil.h"
#include "core/UPhoneUtil.h"
#include "softphone/FMain.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

TAutoCallPanel *AutoCallPanel = nullptr;

// Resources of a static library are registered by hand; this must stay outside any namespace.
static void InitCampaignPictures() {
    Q_INIT_RESOURCE(campaign);
}

namespace {

const QString kEndOfTaskText = QStringLiteral("请关闭此面板以结束该轮播任务");
// The words the softphone gives an unanswered dial.
const QString kNoAnswerText = QStringLiteral("未接通：无人接听");
const QString kCloseQuestion =
    QStringLiteral("关闭面板后，当前任务将被中断，您可以刷新网页后重新发起呼叫，是否确定关闭？");

void SetTextColor(QWidget *widget, int r, int g, int b) {
    widget->setStyleSheet(QStringLiteral("color: rgb(%1, %2, %3);").arg(r).arg(g).arg(b));
}

void ShowBalloon(const QString &hint) {
    if (CtrlForm)
        CtrlForm->ShowTrayBoolHint(QStringLiteral("提示"), hint);
}

bool Succeeded(const JsonValue &answer) {
    return JSONUtil::getIntOrDefault(answer, QStringLiteral("code"), -1) == 0;
}

} // namespace

TAutoCallPanel::TAutoCallPanel(QWidget *parent) : QWidget(parent) {
    if (!AutoCallPanel)
        AutoCallPanel = this;
    InitCampaignPictures();
    setupUi(this);
    // A window of its own with its own task-bar entry, even when created with a parent.
    setWindowFlags(Qt::Window);
    resize(1184, 661);
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    FRingTimeout = 20;
    SetTextColor(CallTimerLabel, 42, 167, 254);
    for (QWidget *label :
         {static_cast<QWidget *>(CallSuccessLabel), static_cast<QWidget *>(CallFailLabel),
          static_cast<QWidget *>(TotalCallLabel), static_cast<QWidget *>(AllTaskCountLabel),
          static_cast<QWidget *>(AllCallTimeLabel), static_cast<QWidget *>(CallStatusBarLabel),
          static_cast<QWidget *>(RingStatusBarLabel)})
        SetTextColor(label, 91, 91, 91);
    PauseButton->hide();
    IgnoreButton->setEnabled(false);
    HangupButton->setEnabled(false);

    CallTimer = new QTimer(this);
    CallTimer->setInterval(1000);
    connect(CallTimer, &QTimer::timeout, this, &TAutoCallPanel::CallTimerTimer);
    EndWaitTimer = new QTimer(this);
    EndWaitTimer->setSingleShot(true);
    EndWaitTimer->setInterval(EndWaitMs);
    connect(EndWaitTimer, &QTimer::timeout, this, &TAutoCallPanel::EndWaitTimerTimer);

    connect(StartButton, &QToolButton::clicked, this, &TAutoCallPanel::StartButtonClick);
    connect(PauseButton, &QToolButton::clicked, this, &TAutoCallPanel::PauseButtonClick);
    connect(IgnoreButton, &QToolButton::clicked, this, &TAutoCallPanel::IgnoreButtonClick);
    connect(HangupButton, &QToolButton::clicked, this, &TAutoCallPanel::HangupButtonClick);
}

TAutoCallPanel::~TAutoCallPanel() {
    if (AutoCallPanel == this)
        AutoCallPanel = nullptr;
}

// ---- Public operations ----

void TAutoCallPanel::ShowPanel(const QString &id, const QString &BaseUrl, const QString &SystemLoginId,
                               const QString &SystemPassword) {
    if (isVisible()) {
        BringToFront();
        return;
    }
    // The panel shows each number's page: the browser loads on a worker thread meanwhile.
    Browser::Preload();
    if (id != FTaskId) {
        // The numbers still queued belong to the other task: dialled here they would be reported against it.
        FQueue.NewTask();
        FScsCount = FFailCount = FTotalSecond = FTotalCallCount = 0;
        FPauseCall = false;
        FCalling = false;
        ShowStartButton();
        IgnoreButton->setEnabled(false);
        HangupButton->setEnabled(false);
        RingStatusBarLabel->clear();
        // Each task is closed on the server by its own last report.
        FLastReport = {};
        FLastReported = false;
        FFiniSent = false;
    }
    if (FDrive.stepOpen) {
        // The call dialled before the panel was closed is still up: the panel shows it as it is, and the
        // task waits for the agent once it ends.
        FCalling = true;
        FPauseCall = true;
        HangupButton->setEnabled(FRing || FTalking);
        if (FRing || FTalking)
            CallTimer->start();
    }
    FTaskId = id;
    FSystemLoginId = SystemLoginId;
    FSystemPassword = SystemPassword;
    FBaseUrl = BaseUrl;
    ++FDrive.session;
    BringToFront();

    // Clicks during the batch request wait for it; the loop below runs them afterwards.
    const bool nested = FDrive.driving;
    FDrive.driving = true;
    LoadTaskPhones();
    ShowCounters();
    FDrive.driving = nested;
    if (!nested)
        Drive();
}

void TAutoCallPanel::OnRingStart(int) {
    // Once the call talks, a ringing notice belongs to another leg (a transfer's consultation).
    if (!IsOwnCall() || FTalking)
        return;
    if (FPhoneIsp.contains(QStringLiteral("联通")))
        FRingTime = FRingTimeout + FUnicomSpcTime;
    else if (FPhoneIsp.contains(QStringLiteral("电信")))
        FRingTime = FRingTimeout + FTelecomSpcTime;
    else
        FRingTime = FRingTimeout;
    FCurrentRinged = true;
    FRing = true;
    FTalking = false;
    // A closed panel never hangs up: it only notes the ringing, for the report and for its reopening.
    if (!isVisible())
        return;
    if (!CallTimer->isActive())
        CallTimer->start();
    HangupButton->setEnabled(true);
    IgnoreButton->setEnabled(!FQueue.FLastCall);
}

void TAutoCallPanel::OnTalkStart() {
    if (!IsOwnCall() || FTalking)
        return;
    RingStatusBarLabel->clear();
    // The counters of a closed panel start again at its next opening.
    if (isVisible()) {
        ++FScsCount;
        CallSuccessValue->setText(QString::number(FScsCount));
    }
    FTalking = true;
    FRing = false;
    if (!CallTimer->isActive())
        CallTimer->start();
}

void TAutoCallPanel::OnEndCall(bool isTalked) {
    if (!IsOwnCall())
        return;
    EndOwnCall(isTalked);
    // The softphone is still inside its own call-end handling: the report and the next dial run after it.
    QTimer::singleShot(0, this, &TAutoCallPanel::Drive);
}

void TAutoCallPanel::OnSignOut() {
    if (!isVisible() && !FDrive.stepOpen)
        return;
    FPauseCall = true;
    if (FDrive.stepOpen)
        EndOwnCall(FTalking);
    QTimer::singleShot(0, this, &TAutoCallPanel::Drive);
}

void TAutoCallPanel::SetCallStatusCaption(const QString &caption) {
    // The hang-up of the panel's own time-out leaves its reason.
    if (caption.isEmpty() && FRingTimedOut)
        return;
    // Another call's dial text would stay here after that call, since its end is not the panel's business.
    if (caption.isEmpty() || IsOwnCall())
        CallStatusBarLabel->setText(caption);
}

void TAutoCallPanel::SetPhoneIsp(const QString &isp) {
    FPhoneIsp = isp;
}

void TAutoCallPanel::SetRingTimeout(int timeout) {
    FRingTimeout = timeout;
}

void TAutoCallPanel::SetTelecomSpcTime(int time) {
    FTelecomSpcTime = time;
}

void TAutoCallPanel::SetUnicomSpcTime(int time) {
    FUnicomSpcTime = time;
}

bool TAutoCallPanel::IsOwnCall() const {
    // Also while the panel is closed: the call it dialled stays its own until it ends.
    if (!FDrive.stepOpen || FDialPhone.isEmpty() || !MainForm || !MainForm->FCallout)
        return false;
    // The softphone dials the number with a leading "0" when the number check asks for one.
    const QString &phone = MainForm->FCallingPhone;
    return phone == FDialPhone || phone == "0" + FDialPhone;
}

QString TAutoCallPanel::FormatDuration(int secs) {
    return QStringLiteral("%1:%2")
        .arg(secs / 60, 2, 10, QLatin1Char('0'))
        .arg(secs % 60, 2, 10, QLatin1Char('0'));
}

// ---- Buttons and clocks ----

void TAutoCallPanel::StartButtonClick() {
    StartButton->hide();
    PauseButton->show();
    LoadingPanel->hide();
    FPauseCall = false;
    FDrive.startPending = true;
    Drive();
}

void TAutoCallPanel::PauseButtonClick() {
    FPauseCall = true;
    ShowStartButton();
    IgnoreButton->setEnabled(false);
}

void TAutoCallPanel::IgnoreButtonClick() {
    FIgnoreCall = true;
    FPauseCall = false;
    IgnoreButton->setEnabled(false);
    PauseButton->hide();
    StartButton->show();
    if (FCalling)
        CancelOwnCall();
    Drive();
}

void TAutoCallPanel::HangupButtonClick() {
    FPauseCall = true;
    CancelOwnCall();
    HangupButton->setEnabled(false);
    Drive();
}

void TAutoCallPanel::CallTimerTimer() {
    // A closed panel lets its call ring on.
    if (FRing && isVisible()) {
        --FRingTime;
        if (FRingTime > 0) {
            RingStatusBarLabel->setText(QStringLiteral("将在 %1 秒后自动进入下一个号码拨打").arg(FRingTime));
        } else {
            CallTimer->stop();
            RingStatusBarLabel->clear();
            // Why the number ended stays in the caption until the next dial, not the hang-up's blank.
            FRingTimedOut = true;
            CancelOwnCall();
            if (!FDrive.stepOpen && FRingTimedOut) {
                FRingTimedOut = false;
                CallStatusBarLabel->setText(kNoAnswerText);
            }
            Drive();
        }
    }
    if (FTalking) {
        ++FTalkTime;
        ++FTotalSecond;
        ShowCallTime(FTalkTime);
        ShowTotalCallTime(FTotalSecond);
    }
}

void TAutoCallPanel::EndWaitTimerTimer() {
    if (!FDrive.stepOpen)
        return;
    EndOwnCall(false);
    Drive();
}

// ---- Window events ----

void TAutoCallPanel::closeEvent(QCloseEvent *e) {
    if (FQueue.FLastCall) {
        e->accept();
        return;
    }
    e->ignore();
    if (Dialogs::Confirm(kCloseQuestion, QStringLiteral("提示"), this)) {
        FQueue.FLastPage = false;
        hide();
    }
}

void TAutoCallPanel::hideEvent(QHideEvent *e) {
    QWidget::hideEvent(e);
    // Minimising is no hide of the panel.
    if (!e->spontaneous())
        FormHide();
}

void TAutoCallPanel::FormHide() {
    ++FDrive.session;
    // Closing never hangs up: a call the panel dialled goes on in the softphone, and the panel keeps it
    // until it ends and its result is reported; nothing further is dialled.
    const bool callGoesOn = FDrive.stepOpen;
    const QString dialledRecord = FQueue.FCallDetailId;
    FQueue.DropBuffer();
    FCalling = callGoesOn;
    FPauseCall = callGoesOn;
    if (callGoesOn) {
        // A batch fetched on reopening must not bring the record being dialled a second time.
        FQueue.FCallDetailId = dialledRecord;
        if (!FTalking)
            CallTimer->stop();
    } else {
        FRing = false;
        FTalking = false;
        FDialPhone.clear();
        CallTimer->stop();
        EndWaitTimer->stop();
        FRingTime = FTalkTime = 0;
    }
    FTotalSecond = 0;
    FScsCount = FFailCount = FTotalCallCount = 0;
    CallSuccessValue->setText(QStringLiteral("0"));
    AllTaskCountValue->setText(QStringLiteral("0"));
    CallFailValue->setText(QStringLiteral("0"));
    TotalCallValue->setText(QStringLiteral("0"));
    AllCallTimeValue->setText(QStringLiteral("00:00"));
    // What was asked for belongs to the hidden session; a report already taken still goes out.
    FDrive.startPending = FDrive.startDial = FDrive.nextPending = false;
    // A task left in the middle of a dial opens again ready to start, not showing a pause for no call.
    if (!FQueue.FLastCall) {
        ShowStartButton();
        IgnoreButton->setEnabled(false);
        HangupButton->setEnabled(callGoesOn && (FRing || FTalking));
    }
}

void TAutoCallPanel::BringToFront() {
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

// ---- The dialling loop ----

void TAutoCallPanel::Drive() {
    if (FDrive.driving)
        return;
    FDrive.driving = true;
    for (;;) {
        if (FDrive.endPending) {
            FDrive.endPending = false;
            FinishCallEnd();
        } else if (FDrive.startPending) {
            FDrive.startPending = false;
            ChangeTaskStatus();
            FDrive.startDial = true;
        } else if (FDrive.startDial) {
            // A start while the panel's call is still up (after a pause) ends that call; its end decides.
            FDrive.startDial = false;
            if (FCalling)
                CancelOwnCall();
            else
                FDrive.nextPending = true;
        } else if (FDrive.nextPending) {
            FDrive.nextPending = false;
            if (!FCalling && isVisible())
                CallNext();
        } else {
            break;
        }
    }
    FDrive.driving = false;
}

void TAutoCallPanel::CallNext() {
    if (FCalling) {
        CancelOwnCall();
        return;
    }
    const int session = FDrive.session;
    FCalling = true;
    TaskQueue::Next next;
    for (;;) {
        next = NextPhone();
        if (session != FDrive.session)
            return;
        if (next.kind != TaskQueue::Next::EmptyRecord)
            break;
        // Nothing to dial, but the server learns the record is done, so it is not handed out again.
        ReportDetailStatus(MakeReport(QStringLiteral("3")));
        if (session != FDrive.session)
            return;
        if (FQueue.FLastCall)
            RingStatusBarLabel->setText(kEndOfTaskText);
        if (FPauseCall) {
            FCalling = false;
            return;
        }
    }
    if (next.kind == TaskQueue::Next::None) {
        FCalling = false;
        CloseFinishedTask();
        return;
    }
    // While the agent is on another call the number would only be refused: it waits in the queue.
    if (SoftphoneBusy()) {
        FQueue.PutBack(next);
        FCalling = false;
        ShowStartButton();
        IgnoreButton->setEnabled(false);
        return;
    }

    ++FTotalCallCount;
    TotalCallValue->setText(QString::number(FTotalCallCount));
    if (CtrlForm)
        Navigate(CtrlForm->GetBombScreenUrl(next.phone));
    FCurrentRinged = false;
    FIgnoreCall = false;
    StartButton->hide();
    PauseButton->show();
    PauseButton->setEnabled(!FQueue.FLastCall);

    // The softphone dials the number without its spaces and dashes; its call is recognised by that form.
    FDialPhone = DiallableNumber(next.phone);
    FDrive.stepOpen = true;
    // The report names the record and the task this number was dialled for, however late it ends.
    FStepReport = MakeReport(QString());
    const int step = ++FDrive.stepSerial;
    const bool started = MainForm && MainForm->CallOutRequest(next.phone, true);
    if (started || step != FDrive.stepSerial || !FDrive.stepOpen)
        return;
    // A server that does not answer the number check would have every number reported unreachable
    // within seconds: the task waits for the agent instead.
    if (MainForm && MainForm->FNumberCheckUnanswered) {
        if (session == FDrive.session) {
            PauseUncheckedNumber(next);
        } else {
            // Closed meanwhile: the number waits for the next start of its task, unreported.
            if (FStepReport.taskId == FTaskId)
                FQueue.PutBack(next);
            FDrive.stepOpen = false;
            FCalling = false;
            FDialPhone.clear();
        }
        return;
    }
    // Refused or not dialled: no call will report an end, so the number ends here unconnected.
    EndOwnCall(false);
}

void TAutoCallPanel::EndOwnCall(bool isTalked) {
    const QString status =
        FCurrentRinged ? (isTalked ? QStringLiteral("2") : QStringLiteral("4")) : QStringLiteral("3");
    FRing = false;
    FTalking = false;
    CallTimer->stop();
    EndWaitTimer->stop();
    HangupButton->setEnabled(false);
    IgnoreButton->setEnabled(false);
    RingStatusBarLabel->clear();
    CallStatusBarLabel->setText(FRingTimedOut ? kNoAnswerText : QString());
    FRingTimedOut = false;
    FTalkTime = 0;
    ShowCallTime(0);
    FCalling = false;
    FDrive.stepOpen = false;
    FDialPhone.clear();
    // Counted as the call ends; a pause pressed while its report waits no longer changes the count.
    if (!isTalked && !FPauseCall) {
        ++FFailCount;
        CallFailValue->setText(QString::number(FFailCount));
    }
    FDrive.endReport = FStepReport;
    FDrive.endReport.status = status;
    FDrive.endTalked = isTalked;
    FDrive.endSession = FDrive.session;
    FDrive.endPending = true;
}

void TAutoCallPanel::FinishCallEnd() {
    const Report report = FDrive.endReport;
    const bool talked = FDrive.endTalked;
    const int session = FDrive.endSession;
    ReportDetailStatus(report);
    if (session != FDrive.session || !isVisible())
        return;
    if (report.fini)
        RingStatusBarLabel->setText(kEndOfTaskText);
    // The flags as they are now: a pause or start pressed while the report waited counts.
    if (talked || FPauseCall) {
        if (FQueue.FLastCall) {
            PauseButton->setEnabled(false);
            StartButton->setEnabled(false);
        } else {
            ShowStartButton();
        }
        if (FIgnoreCall)
            FDrive.nextPending = true;
    } else {
        FDrive.nextPending = true;
    }
}

void TAutoCallPanel::CancelOwnCall() {
    if (!FDrive.stepOpen)
        return;
    if (!IsOwnCall()) {
        // The softphone no longer holds this panel's call and will not report its end.
        EndOwnCall(false);
        return;
    }
    const int step = FDrive.stepSerial;
    MainForm->HangupCall();
    // A connected call has ended inside HangupCall; a dial that had not connected ends with the failed-dial
    // notice, and if none comes the panel ends it itself.
    if (FDrive.stepOpen && step == FDrive.stepSerial)
        EndWaitTimer->start();
}

bool TAutoCallPanel::SoftphoneBusy() const {
    return MainForm && (MainForm->IsBusy() || MainForm->HangupBtn->isVisibleTo(MainForm));
}

void TAutoCallPanel::ShowStartButton() {
    StartButton->show();
    StartButton->setEnabled(true);
    PauseButton->hide();
}

void TAutoCallPanel::ShowFinishedButtons() {
    StartButton->setEnabled(false);
    PauseButton->setEnabled(false);
    IgnoreButton->setEnabled(false);
}

void TAutoCallPanel::Navigate(const QString &url) {
    // The browser and its page are made on first use: a panel that never dials starts no browser.
    if (!WebBrowser) {
        auto *layout = new QVBoxLayout(BrowserHost);
        layout->setContentsMargins(0, 0, 0, 0);
        WebBrowser = Browser::NewView(BrowserHost);
        layout->addWidget(WebBrowser);
    }
    WebBrowser->Load(QUrl(url));
}

QUrl TAutoCallPanel::PageUrl() const {
    return WebBrowser ? WebBrowser->RequestedUrl() : QUrl();
}

void TAutoCallPanel::ShowCounters() {
    CallSuccessValue->setText(QString::number(FScsCount));
    AllTaskCountValue->setText(QString::number(FQueue.FTotal));
    CallFailValue->setText(QString::number(FFailCount));
    TotalCallValue->setText(QString::number(FTotalCallCount));
}

void TAutoCallPanel::ShowCallTime(int secs) {
    CallTimerLabel->setText(FormatDuration(secs));
}

void TAutoCallPanel::ShowTotalCallTime(int secs) {
    AllCallTimeValue->setText(FormatDuration(secs));
}

// ---- The task's requests ----

void TAutoCallPanel::LoadTaskPhones() {
    if (FLoading || !FQueue.NeedsBatch())
        return;
    const QStringList params{"taskId=" + FTaskId, QStringLiteral("limit=%1").arg(TaskQueue::BatchLimit),
                             "cacheIds=" + FQueue.HeldIds()};
    const int session = FDrive.session;
    FLoading = true;
    const JsonValue answer = HttpUtil::Request(FBaseUrl + "/client/api/load_taskphone.json", FSystemLoginId,
                                               FSystemPassword, params);
    FLoading = false;
    // An answer for a session that was closed meanwhile belongs to nobody.
    if (session != FDrive.session || !Succeeded(answer))
        return;
    FQueue.ApplyBatch(*answer);
}

TaskQueue::Next TAutoCallPanel::NextPhone() {
    const int session = FDrive.session;
    LoadTaskPhones();
    if (session != FDrive.session)
        return {};
    const TaskQueue::Next next = FQueue.Take();
    if (next.kind == TaskQueue::Next::None)
        ShowFinishedButtons();
    else if (FQueue.FLastCall)
        PauseButton->setEnabled(false);
    return next;
}

void TAutoCallPanel::ChangeTaskStatus() {
    const JsonValue answer =
        HttpUtil::Request(FBaseUrl + "/client/api/change_task_status.json", FSystemLoginId, FSystemPassword,
                          {"taskId=" + FTaskId, QStringLiteral("status=2")});
    if (!Succeeded(answer))
        ShowBalloon(QStringLiteral("更改任务状态失败！"));
}

TAutoCallPanel::Report TAutoCallPanel::MakeReport(const QString &status) const {
    return {FTaskId, FBaseUrl,        FSystemLoginId, FSystemPassword, FQueue.FCallDetailId,
            status,  FQueue.FLastCall};
}

bool TAutoCallPanel::ReportDetailStatus(const Report &report) {
    const JsonValue answer = HttpUtil::Request(
        report.baseUrl + "/client/api/recive_detail_status.json", report.loginId, report.password,
        {"taskId=" + report.taskId, "detailId=" + report.detailId, "status=" + report.status,
         report.fini ? QStringLiteral("fini=1") : QStringLiteral("fini=0")});
    if (!Succeeded(answer)) {
        ShowBalloon(QStringLiteral("更改任务详情状态失败！"));
        return false;
    }
    // Only a record the server has taken the report of is never dialled again in this task.
    if (report.taskId == FTaskId) {
        FQueue.MarkReported(report.detailId);
        FLastReport = report;
        FLastReported = true;
        FFiniSent = FFiniSent || report.fini;
    }
    return true;
}

void TAutoCallPanel::CloseFinishedTask() {
    if (!FLastReported || FFiniSent || !FQueue.FLastPage || FLastReport.taskId != FTaskId)
        return;
    Report closing = FLastReport;
    closing.fini = true;
    if (!ReportDetailStatus(closing))
        return;
    FQueue.FLastCall = true;
    RingStatusBarLabel->setText(kEndOfTaskText);
}

void TAutoCallPanel::PauseUncheckedNumber(const TaskQueue::Next &next) {
    FQueue.PutBack(next);
    FDrive.stepOpen = false;
    FCalling = false;
    FDialPhone.clear();
    --FTotalCallCount;
    TotalCallValue->setText(QString::number(FTotalCallCount));
    FPauseCall = true;
    ShowStartButton();
    IgnoreButton->setEnabled(false);
    HangupButton->setEnabled(false);
    ShowBalloon(QStringLiteral("号码校验无应答，任务已暂停，请稍后点击开始继续"));
}
