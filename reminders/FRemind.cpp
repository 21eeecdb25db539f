#include "reminders/FRemind.h"

TRemindForm *RemindForm = nullptr;

TRemindForm::TRemindForm(QWidget *parent) : QWidget(parent) {
    if (!RemindForm)
        RemindForm = this;
}

TRemindForm::~TRemindForm() {
    if (RemindForm == this)
        RemindForm = nullptr;
}

void TRemindForm::ShowRemindMessage(const JsonValue &) {}
