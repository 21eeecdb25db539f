// The incoming-call alert in the bottom-right corner: the caller's number, answer and refuse.
#pragma once

#include <QWidget>

class TAnswerForm : public QWidget {
    Q_OBJECT

public:
    explicit TAnswerForm(QWidget *parent = nullptr);
    ~TAnswerForm() override;
    // Shows the alert for phone (already masked when numbers are hidden) and brings it to the front.
    void ShowRing(const QString &phone);
};

extern TAnswerForm *AnswerForm;
