#include "softphone/FTransfer.h"

TTransferForm *TransferForm = nullptr;

TTransferForm::TTransferForm(QWidget *parent) : QWidget(parent) {
    if (!TransferForm)
        TransferForm = this;
}

TTransferForm::~TTransferForm() {
    if (TransferForm == this)
        TransferForm = nullptr;
}

void TTransferForm::ShowTransferForm(const QString &) {}

void TTransferForm::SetStartTransferTalking() {}

void TTransferForm::SetEndTransferTalking() {}
