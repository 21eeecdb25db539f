#include "settings/FOptionSet.h"

TOptionSetForm *OptionSetForm = nullptr;

TOptionSetForm::TOptionSetForm(QWidget *parent) : QWidget(parent) {
    if (!OptionSetForm)
        OptionSetForm = this;
}

TOptionSetForm::~TOptionSetForm() {
    if (OptionSetForm == this)
        OptionSetForm = nullptr;
}
