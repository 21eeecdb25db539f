// A screen-pop window: the customer page of a call in an embedded browser, with the call clock and buttons.
// A new one opens for every screen pop and is destroyed when the agent closes it.
#pragma once

#include "ui_FBombScreen.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

class BrowserView;
class QTimer;

class TBombScreenForm : public QWidget, public Ui::TBombScreenForm {
    Q_OBJECT

public:
    explicit TBombScreenForm(QWidget *parent = nullptr);
    ~TBombScreenForm() override;

    void Navigate(const QString &url);
    void SetCallOut(bool bo);
    void StartTimer();
    void EndTimer();
    void AnswerCall();
    void RejectCall();
    void HangupCall();

    // Colour of the panel beside the page.
    void SetPanelColor(const QColor &color);
    // Shows the window in front of the others without keeping it on top.
    void BringToFront();

    void CallTimerTimer();
    void AnswerBtnClick();
    void RejectBtnClick();
    void HangupBtnClick();
    // The mute button of the call area: shown while the call is up, checked while muted.
    void ShowMuted(bool callUp, bool muted);
    QPushButton *MuteBtn = nullptr;

    bool IsCallOut() const { return FCallOut; }
    bool IsTimerRunning() const;
    // The browser's page object (nullptr once the window has closed or without a browser).
    QObject *Page() const;

    // Call seconds shared by all screen-pop windows; reset when one is opened for a call.
    static int CallSeconds;
    // "mm:ss" of a number of seconds, minutes growing past two digits.
    static QString ClockText(int seconds);

protected:
    void closeEvent(QCloseEvent *e) override;

private:
    bool FCallOut = false;
    QTimer *CallTimer = nullptr;
    BrowserView *WebBrowser = nullptr;
};
