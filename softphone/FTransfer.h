// The transfer window: consultation call to a target on line 1, then joining or a blind transfer.
#pragma once

#include "ui_FTransfer.h"

#include <QWidget>

class QMenu;
class QTimer;

class TTransferForm : public QWidget, public Ui::TTransferForm {
    Q_OBJECT

public:
    explicit TTransferForm(QWidget *parent = nullptr);
    ~TTransferForm() override;

    void ShowTransferForm(const QString &phone);
    void SetStartTransferTalking();
    void SetEndTransferTalking();
    // The customer's call ended: a pending outside transfer is dropped with it and the window closes.
    void EndWithCall();

    void TransferCallBtnClick();
    void ReferCallBtnClick();
    void CannelTransferBtnClick();
    void TransferTimerTimer();
    // The agent's contacts offered as targets: the menu of the field's contacts button; a choice puts
    // the contact's number into the field.
    void ShowContactMenu();
    QMenu *TransferContactMenu = nullptr;

    // Seconds left before a transfer to an outside number is sent.
    int FWiateTransfer = 0;
    QTimer *TransferTimer = nullptr;

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void StartTransfer(const QString &phone);
    // After a transfer that could not be sent: the window is ready for another try or to be closed.
    void TransferFailed(const QString &message);
};

extern TTransferForm *TransferForm;
