// The reminder window: the agent's reminder messages, one page at a time, with read, ignore and call back.
#pragma once

#include "core/UJSONUtil.h"

#include <QWidget>

class TRemindForm : public QWidget {
    Q_OBJECT

public:
    explicit TRemindForm(QWidget *parent = nullptr);
    ~TRemindForm() override;
    // Replaces the held messages with msg (a JSON array of message objects, may be absent) and shows the
    // window.
    void ShowRemindMessage(const JsonValue &msg);
};

extern TRemindForm *RemindForm;
