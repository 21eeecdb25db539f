// The login window: server, login id and password, the remembered login and the login exchange.
#pragma once

#include "ui_FLogin.h"

#include <QString>
#include <QWidget>

class QLineEdit;

class TLoginForm : public QWidget, public Ui::TLoginForm {
    Q_OBJECT

public:
    explicit TLoginForm(QWidget *parent = nullptr);
    ~TLoginForm() override;

    // The login exchange; on success the hub starts the signed-in state and the softphone window shows.
    void LoginRequest();

    // Puts value into field as typed or restored text (black; masked in the password field), or the
    // field's placeholder when value is empty.
    void SetFieldValue(QLineEdit *field, const QString &value);
    // The field's text; the placeholder counts as empty.
    QString FieldValue(const QLineEdit *field) const;
    // The placeholder of one of the three fields.
    static QString Placeholder(const QLineEdit *field);

    bool IsAutoLoginPending() const { return AutoLoginPending; }
    bool IsRememberedAutoLogin() const { return RememberedAutoLogin; }

    // The encoded password: B(B(password) + B(key)), B being Base64 with CRLF after every 76 characters.
    static QString EncodePassword(const QString &password, const QString &key);
    // Base64 of the UTF-8 bytes of text, a CRLF after every 76 output characters (also at a full end).
    static QString Base64Lines(const QString &text);

protected:
    bool event(QEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void FormCreate();
    void FormShow();
    void FieldEnter(QLineEdit *field);
    void FieldExit(QLineEdit *field);
    void ShowPlaceholder(QLineEdit *field);
    void ShowValue(QLineEdit *field, const QString &value);
    // The exchange itself; LoginRequest wraps it with the button guard.
    void RunLogin(const QString &host, const QString &loginId, const QString &password);

    bool AutoLoginPending = true;
    bool RememberedAutoLogin = false;
};

extern TLoginForm *LoginForm;
