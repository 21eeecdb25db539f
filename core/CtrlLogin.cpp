// The hub's part of signing in: the remembered login and the start of the signed-in state.
#include "core/FCtrl.h"

std::optional<QStringList> TCtrlForm::QueryRemeners(const QString &) {
    return std::nullopt;
}

void TCtrlForm::SaveRemeners(const QString &, const QString &, const QString &, bool, bool) {}

bool TCtrlForm::UserLogin(TUserBean *) {
    return false;
}
