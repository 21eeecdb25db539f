#include "campaign/FAutoCallPanel.h"

TAutoCallPanel *AutoCallPanel = nullptr;

TAutoCallPanel::TAutoCallPanel(QWidget *parent) : QWidget(parent) {
    if (!AutoCallPanel)
        AutoCallPanel = this;
}

TAutoCallPanel::~TAutoCallPanel() {
    if (AutoCallPanel == this)
        AutoCallPanel = nullptr;
}

void TAutoCallPanel::ShowPanel(const QString &, const QString &, const QString &, const QString &) {}

void TAutoCallPanel::OnRingStart(int) {}

void TAutoCallPanel::OnTalkStart() {}

void TAutoCallPanel::OnEndCall(bool) {}

void TAutoCallPanel::SetCallStatusCaption(const QString &) {}

void TAutoCallPanel::SetPhoneIsp(const QString &) {}

void TAutoCallPanel::SetRingTimeout(int) {}

void TAutoCallPanel::SetTelecomSpcTime(int) {}

void TAutoCallPanel::SetUnicomSpcTime(int) {}
