// The login window: server, login id and password, the remembered login and the login exchange.
#pragma once

#include <QWidget>

class TLoginForm : public QWidget {
    Q_OBJECT

public:
    explicit TLoginForm(QWidget *parent = nullptr);
    ~TLoginForm() override;
    void LoginRequest();
};

extern TLoginForm *LoginForm;
