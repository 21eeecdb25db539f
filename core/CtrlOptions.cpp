// The hub's store of the agent's options.
#include "core/FCtrl.h"

void TCtrlForm::IntializeOptionSet(const QString &) {}

QStringList TCtrlForm::QueryOptionSetList() {
    return {};
}

void TCtrlForm::SaveOptionSet(const QString &, const QString &) {}
