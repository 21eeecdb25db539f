// The carousel task panel: dials a task's numbers one after another, shows each customer page, reports
// results.
#pragma once

#include "campaign/TaskQueue.h"
#include "ui_FAutoCallPanel.h"

#include <QString>
#include <QUrl>
#include <QWidget>

class QTimer;
class BrowserView;

class TAutoCallPanel : public QWidget, public Ui::TAutoCallPanel {
    Q_OBJECT

public:
    explicit TAutoCallPanel(QWidget *parent = nullptr);
    ~TAutoCallPanel() override;

    void ShowPanel(const QString &id, const QString &BaseUrl, const QString &SystemLoginId,
                   const QString &SystemPassword);
    // Notices from the softphone about the call on its main line.
    void OnRingStart(int statusCode);
    void OnTalkStart();
    void OnEndCall(bool isTalked);
    // The agent signs out (re-login or exit): the panel's call ended with the session, its result is
    // reported, and the task waits for the agent instead of dialling on.
    void OnSignOut();
    void SetCallStatusCaption(const QString &caption);
    void SetPhoneIsp(const QString &isp);
    // Options.
    void SetRingTimeout(int timeout);
    void SetTelecomSpcTime(int time);
    void SetUnicomSpcTime(int time);

    // Window events (public so that tests drive them like the agent and the clock do).
    void StartButtonClick();
    void PauseButtonClick();
    void IgnoreButtonClick();
    void HangupButtonClick();
    void CallTimerTimer();
    // The cancelled dial's end did not arrive from the softphone in time: the panel ends it itself.
    void EndWaitTimerTimer();

    // Whether the softphone's current main-line call is the one this panel dialled.
    bool IsOwnCall() const;
    // The customer page last asked for in the browser (empty before the first dial).
    QUrl PageUrl() const;
    // "mm:ss" of a number of seconds; minutes are not capped.
    static QString FormatDuration(int secs);

    // The task being worked and its number queue.
    QString FSystemLoginId;
    QString FSystemPassword;
    QString FBaseUrl;
    QString FTaskId;
    TaskQueue FQueue;
    int FRingTimeout = 20;
    bool FCalling = false;
    bool FPauseCall = false;
    bool FIgnoreCall = false;
    bool FCurrentRinged = false;
    bool FRing = false;
    // The panel's own ring time-out hung up the call now ending: the caption says so.
    bool FRingTimedOut = false;
    bool FTalking = false;
    int FRingTime = 0;
    int FTalkTime = 0;
    int FScsCount = 0;
    int FFailCount = 0;
    int FTotalSecond = 0;
    int FTotalCallCount = 0;
    QString FPhoneIsp;
    int FTelecomSpcTime = 0;
    int FUnicomSpcTime = 0;

    QTimer *CallTimer = nullptr;
    // Waits for the end of a dial the panel cancelled (see CancelOwnCall).
    QTimer *EndWaitTimer = nullptr;
    static constexpr int EndWaitMs = 3000;

protected:
    void closeEvent(QCloseEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    // A result report of one number, taken when its call ended and sent after.
    struct Report {
        QString taskId;
        QString baseUrl;
        QString loginId;
        QString password;
        QString detailId;
        QString status;
        bool fini = false;
    };

    void FormHide();
    void BringToFront();
    void CallNext();
    void ShowCounters();
    void ShowCallTime(int secs);
    void ShowTotalCallTime(int secs);
    void LoadTaskPhones();
    TaskQueue::Next NextPhone();
    void ChangeTaskStatus();
    // Sends a report; true when the server took it.
    bool ReportDetailStatus(const Report &report);
    Report MakeReport(const QString &status) const;
    // The server said it has no more after the last number's report went out without "fini=1": that
    // report is sent again as the last one, so the server closes the task and the panel shows its end.
    void CloseFinishedTask();
    // The number check got no answer: the number goes back to the queue and the task pauses.
    void PauseUncheckedNumber(const TaskQueue::Next &next);

    // Runs the work the clicks and notices asked for, one dial step at a time. Requests wait in a nested
    // event loop, so a click or notice that arrives meanwhile only records what it wants; the loop here
    // picks it up once the request is done.
    void Drive();
    // The end of the panel's current dial step: the immediate changes, and the report queued for Drive.
    void EndOwnCall(bool isTalked);
    // After the report of an ended call: what the panel does next.
    void FinishCallEnd();
    // Hangs up the panel's own call; the softphone reports its end (a timer ends it if nothing comes).
    void CancelOwnCall();
    bool SoftphoneBusy() const;
    void ShowStartButton();
    void ShowFinishedButtons();
    void Navigate(const QString &url);

    // The browser is made on the first page shown: the browser engine costs hundreds of milliseconds and
    // tens of megabytes, and most agents never open a campaign.
    BrowserView *WebBrowser = nullptr;
    // The number of the open dial step as the softphone dials it ("" when none); the step is open from
    // the dial until its end, also while the panel is closed.
    QString FDialPhone;
    // The report of the open step, all but its status.
    Report FStepReport;
    bool FLoading = false;

    // The panel's re-entry bookkeeping. Clicks and engine notices arrive while a request waits in its
    // nested event loop, so they only record here what they want, and Drive does it once nothing else
    // runs, one thing per turn of its loop and always in this order: the report of an ended call first
    // (endPending, with endReport, endTalked and the endSession it belongs to), then a start (startPending:
    // the task's status goes to the server), then the start's first dial (startDial: a call still up from
    // before a pause is ended first, its end deciding what follows), then the next number (nextPending).
    // driving keeps a second Drive from running inside the first; session changes at every show and hide,
    // so that work begun before either does not touch what came after; stepOpen and stepSerial mark the
    // open dial step, so that its end is taken once.
    struct DriveState {
        bool driving = false;
        bool endPending = false;
        bool endTalked = false;
        int endSession = 0;
        Report endReport;
        bool startPending = false;
        bool startDial = false;
        bool nextPending = false;
        int session = 0;
        bool stepOpen = false;
        int stepSerial = 0;
    };
    DriveState FDrive;
    // The last report the server took in this task, and whether the task's last report has gone out.
    Report FLastReport;
    bool FLastReported = false;
    bool FFiniSent = false;
};

extern TAutoCallPanel *AutoCallPanel;
