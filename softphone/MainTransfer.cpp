// Transfer of the connected customer: consultation on line 1, joining, and blind transfer.
#include "softphone/FMain.h"

void TMainForm::TransferCallBtnClick() {}

bool TMainForm::Transfer(const QString &) {
    return false;
}

bool TMainForm::RelsTransfer() {
    return false;
}

bool TMainForm::ReferCall() {
    return false;
}

bool TMainForm::TransferOutside(const QString &) {
    return false;
}
