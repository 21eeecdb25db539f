// The incoming-call alert in the bottom-right corner: the caller's number, answer and refuse.
#pragma once

#include "ui_FAnswer.h"

#include <QWidget>

class CornerPlacement;

class TAnswerForm : public QWidget, public Ui::TAnswerForm {
    Q_OBJECT

public:
    explicit TAnswerForm(QWidget *parent = nullptr);
    ~TAnswerForm() override;
    // Shows the alert for phone (already masked when numbers are hidden) and brings it to the front; a
    // note, when given, says under the number what answering this call does.
    void ShowRing(const QString &phone, const QString &note = QString());

    void AnswerBtnClick();
    void HangupBtnClick();

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    // Keeps the window's frame in the bottom-right corner of the work area from each show.
    CornerPlacement *FCorner = nullptr;
};

extern TAnswerForm *AnswerForm;
