// The transfer window: consultation call to a target on line 1, then joining or a blind transfer.
#pragma once

#include <QWidget>

class TTransferForm : public QWidget {
    Q_OBJECT

public:
    explicit TTransferForm(QWidget *parent = nullptr);
    ~TTransferForm() override;

    void ShowTransferForm(const QString &phone);
    void SetStartTransferTalking();
    void SetEndTransferTalking();
};

extern TTransferForm *TransferForm;
