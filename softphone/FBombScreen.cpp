#include "softphone/FBombScreen.h"

int TBombScreenForm::CallSeconds = 0;

TBombScreenForm::TBombScreenForm(QWidget *parent) : QWidget(parent) {
    CallSeconds = 0;
}

TBombScreenForm::~TBombScreenForm() = default;

void TBombScreenForm::Navigate(const QString &) {}

void TBombScreenForm::SetCallOut(bool) {}

void TBombScreenForm::StartTimer() {}

void TBombScreenForm::EndTimer() {}

void TBombScreenForm::AnswerCall() {}

void TBombScreenForm::RejectCall() {}

void TBombScreenForm::HangupCall() {}
