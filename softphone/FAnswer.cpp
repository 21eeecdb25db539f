#include "softphone/FAnswer.h"

TAnswerForm *AnswerForm = nullptr;

TAnswerForm::TAnswerForm(QWidget *parent) : QWidget(parent) {
    if (!AnswerForm)
        AnswerForm = this;
}

TAnswerForm::~TAnswerForm() {
    if (AnswerForm == this)
        AnswerForm = nullptr;
}

void TAnswerForm::ShowRing(const QString &) {}
