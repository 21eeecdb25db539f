#include "core/FLogin.h"

TLoginForm *LoginForm = nullptr;

TLoginForm::TLoginForm(QWidget *parent) : QWidget(parent) {
    if (!LoginForm)
        LoginForm = this;
}

TLoginForm::~TLoginForm() {
    if (LoginForm == this)
        LoginForm = nullptr;
}

void TLoginForm::LoginRequest() {}
