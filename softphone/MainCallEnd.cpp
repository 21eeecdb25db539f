// Hang-up, the far end hanging up, and hold and resume of line 0.
#include "softphone/FMain.h"

void TMainForm::HangupCall() {}

void TMainForm::HangupBtnClick() {}

void TMainForm::OnHungupCall(int) {}

bool TMainForm::HoldLine() {
    return false;
}

bool TMainForm::UnholdLine() {
    return false;
}

void TMainForm::HoldCallBtnClick() {}

void TMainForm::UnholdCallBtnClick() {}
