// A screen-pop window: the customer page of a call in an embedded browser, with the call clock and buttons.
// A new one opens for every screen pop and is destroyed when the agent closes it.
#pragma once

#include <QWidget>

class TBombScreenForm : public QWidget {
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

    // Call seconds shared by all screen-pop windows; reset when one is created.
    static int CallSeconds;
};
