// The softphone's tabs: the dial pad, this sign-in's calls (fed by the call logic's hooks below) and the
// agent's contacts; both lists dial through CallOutRequest like the dial pad.
#include "core/FCtrl.h"
#include "softphone/FDeskPages.h"
#include "softphone/FMain.h"

#include <QListWidget>
#include <QTimer>

namespace {

const QString kTabStyle = QStringLiteral("QPushButton { border: none; color: %1; background: %2; "
                                         "border-bottom: %3; }");

bool numbersHidden() {
    return CtrlForm && CtrlForm->IsDisablePhone();
}

} // namespace

void TMainForm::SetUpTabs() {
    const QRect area(0, CallTabBtn->geometry().bottom() + 1, width(),
                     FootBgImage->geometry().top() - CallTabBtn->geometry().bottom() - 1);
    HistoryPage = new THistoryPage(&FHistory, this);
    HistoryPage->setGeometry(area);
    HistoryPage->hide();
    ContactsPage = new TContactsPage(this);
    ContactsPage->setGeometry(area);
    ContactsPage->hide();
    const auto dial = [this](const QString &number) {
        // The call is followed on the dial pad, as any other.
        ShowTab(CallTabBtn);
        CallOutRequest(number, false);
    };
    HistoryPage->Dial = dial;
    ContactsPage->Dial = dial;

    RecordBadge = new QLabel(RecordTabBtn);
    RecordBadge->setObjectName(QStringLiteral("RecordBadge"));
    RecordBadge->setAlignment(Qt::AlignCenter);
    RecordBadge->setAttribute(Qt::WA_TransparentForMouseEvents);
    RecordBadge->setStyleSheet(
        QStringLiteral("QLabel { background: #D93025; color: #FFFFFF; border-radius: 8px; "
                       "font-size: 11px; font-weight: bold; padding: 0 4px; }"));
    RecordBadge->hide();

    FHistory.Changed = [this] {
        if (HistoryPage->isVisible()) {
            // Seen as it comes, when the agent is looking at the list.
            if (isActiveWindow())
                FHistory.MarkSeen();
            HistoryPage->Refresh(numbersHidden());
        }
        ShowRecordBadge();
    };
    // The talk time of a call under way runs on in the shown list.
    auto *clock = new QTimer(this);
    clock->setInterval(1000);
    connect(clock, &QTimer::timeout, this, [this] {
        if (HistoryPage->isVisible() && FHistory.IsOpen(FHistoryId))
            HistoryPage->Refresh(numbersHidden());
    });
    clock->start();
    for (QPushButton *tab : {CallTabBtn, ContactsTabBtn, RecordTabBtn})
        connect(tab, &QPushButton::clicked, this, [this, tab] { ShowTab(tab); });
    CallTabBtn->setAccessibleName(QStringLiteral("拨号"));
    ContactsTabBtn->setAccessibleName(QStringLiteral("联系人"));
    RecordTabBtn->setAccessibleName(QStringLiteral("通话记录"));
}

void TMainForm::ShowTab(QPushButton *tab) {
    for (QPushButton *button : {CallTabBtn, ContactsTabBtn, RecordTabBtn})
        button->setStyleSheet(button == tab ? kTabStyle.arg("#1E6FD9", "#FFFFFF", "3px solid #1E6FD9")
                                            : kTabStyle.arg("#7A8694", "#FFFFFF", "1px solid #E3E8EF"));
    CallPanel->setVisible(tab == CallTabBtn);
    HistoryPage->setVisible(tab == RecordTabBtn);
    ContactsPage->setVisible(tab == ContactsTabBtn);
    if (tab == RecordTabBtn) {
        FHistory.MarkSeen();
        HistoryPage->Refresh(numbersHidden());
        HistoryPage->HistoryList->setFocus();
    } else if (tab == ContactsTabBtn) {
        ContactsPage->SetStore(Contacts());
        ContactsPage->ContactSearchText->setFocus();
    }
    ShowRecordBadge();
}

void TMainForm::ShowRecordBadge() {
    const int unseen = FHistory.UnseenMissed();
    RecordBadge->setVisible(unseen > 0);
    if (unseen <= 0)
        return;
    RecordBadge->setText(unseen > 99 ? QStringLiteral("99+") : QString::number(unseen));
    RecordBadge->adjustSize();
    RecordBadge->resize(qMax(16, RecordBadge->width()), 16);
    RecordBadge->move(RecordTabBtn->width() - RecordBadge->width() - 4, 3);
    RecordTabBtn->setToolTip(QStringLiteral("%1个未接来电").arg(unseen));
}

ContactStore *TMainForm::Contacts() {
    if (FSystemLoginId.isEmpty() || !CtrlForm)
        return nullptr;
    if (!FContacts || FContacts->LoginId() != FSystemLoginId)
        FContacts = std::make_unique<ContactStore>(CtrlForm->GetDB(), FSystemLoginId);
    return FContacts.get();
}

void TMainForm::HistoryDialled(const QString &number, bool task) {
    EndOpenHistory();
    FHistoryId = FHistory.StartOutgoing(number, task, QDateTime::currentDateTime());
}

void TMainForm::HistoryRinging(const QString &number) {
    // The alert and the call's buttons are on the dial pad's page.
    ShowTab(CallTabBtn);
    EndOpenHistory();
    FHistoryId = FHistory.StartIncoming(number, QDateTime::currentDateTime());
}

void TMainForm::HistoryRefusedBusy(const QString &number) {
    FHistory.AddRefusedBusy(number, QDateTime::currentDateTime());
}

void TMainForm::EndOpenHistory() {
    // A call whose end no event told (the engine ended it) is over once the next one starts.
    if (FHistory.IsOpen(FHistoryId))
        FHistory.Finished(FHistoryId, QDateTime::currentDateTime(), false);
}

void TMainForm::HistoryConnected() {
    FHistory.Connected(FHistoryId, QDateTime::currentDateTime());
}

void TMainForm::HistoryFailed(int statusCode) {
    FHistory.Ended(FHistoryId, QDateTime::currentDateTime(), CallHistory::FailureReason(statusCode));
}

void TMainForm::HistoryFinished(bool byAgent) {
    FHistory.Finished(FHistoryId, QDateTime::currentDateTime(), byAgent);
}

void TMainForm::HistoryEnded(const QString &outcome, bool rejected) {
    FHistory.Ended(FHistoryId, QDateTime::currentDateTime(), outcome, rejected);
}

void TMainForm::HistoryTakenOver(const QString &number) {
    const QDateTime now = QDateTime::currentDateTime();
    FHistory.Ended(FHistoryId, now, QStringLiteral("已接通，由新来电接替"));
    FHistoryId = FHistory.StartIncoming(number, now);
    FHistory.Connected(FHistoryId, now);
}

void TMainForm::HistoryClear() {
    FHistoryId = 0;
    FHistory.Clear();
    if (ContactsPage)
        ContactsPage->SetStore(nullptr);
    FContacts.reset();
    if (HistoryPage) {
        // The shown rows hold the numbers too, also while the window is hidden.
        HistoryPage->Refresh(false);
        ShowTab(CallTabBtn);
    }
}
