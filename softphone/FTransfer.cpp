// The transfer window: dialling the target, completing (join or blind transfer after a countdown) and
// dropping the consultation, each engine refusal with its own message.
#include "softphone/FTransfer.h"

#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "softphone/ContactStore.h"
#include "softphone/FMain.h"
#include "softphone/UPhoneUtil.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QTimer>

// Walks a call transfer through its stages and leaves every line operation to MainForm, keeping
// only button states and a countdown here. ShowTransferForm sets the idle state, StartTransfer
// dials, and SetStartTransferTalking unlocks ReferCallBtnClick, which either joins the calls or
// starts the countdown that TransferTimerTimer finishes. Whether TransferCallBtn is enabled
// doubles as the record of a transfer under way: closeEvent and eventFilter both read it.
// SetEndTransferTalking is the shared way back to idle after a cancel, a failure or a hang-up.
TTransferForm *TransferForm = nullptr;

// Q_INIT_RESOURCE cannot be used inside a namespace, so this stays a global static function
// outside the anonymous one below.
static void InitCallPictures() {
    Q_INIT_RESOURCE(calls);
}

namespace {

// A small person: the contacts button inside the number field.
QIcon contactsIcon() {
    QPixmap picture(32, 32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1E, 0x6F, 0xD9));
    painter.drawEllipse(QRectF(10, 4, 12, 12));
    // Angles count in sixteenths of a degree, so 180 * 16 is a half turn. Only the upper half of
    // the circle is drawn, from y 18 to 29, which fits the 32-pixel picture though the rectangle
    // reaches 40.
    painter.drawChord(QRectF(5, 18, 22, 22), 0, 180 * 16);
    return QIcon(picture);
}

} // namespace

TTransferForm::TTransferForm(QWidget *parent) : QWidget(parent) {
    // The first instance claims the global pointer; the destructor clears it only if it still
    // points to that instance.
    if (!TransferForm)
        TransferForm = this;
    InitCallPictures();
    setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(415, 249);
    // Limits typing to digits. Empty text also passes, which is why StartTransfer checks for it.
    TransferText->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), TransferText));
    TransferText->installEventFilter(this);
    QAction *contacts = TransferText->addAction(contactsIcon(), QLineEdit::TrailingPosition);
    contacts->setObjectName(QStringLiteral("TransferContactsAction"));
    contacts->setToolTip(QStringLiteral("从联系人中选择转接号码"));
    connect(contacts, &QAction::triggered, this, &TTransferForm::ShowContactMenu);
    TransferContactMenu = new QMenu(this);
    TransferTimer = new QTimer(this);
    TransferTimer->setInterval(1000);
    connect(TransferTimer, &QTimer::timeout, this, &TTransferForm::TransferTimerTimer);
    connect(TransferCallBtn, &QPushButton::clicked, this, &TTransferForm::TransferCallBtnClick);
    connect(ReferCallBtn, &QPushButton::clicked, this, &TTransferForm::ReferCallBtnClick);
    connect(CannelTransferBtn, &QPushButton::clicked, this, &TTransferForm::CannelTransferBtnClick);
    // Subtracting half the window centres it: with 1920x1040 available, (959, 519) minus (207,
    // 124) puts the corner at (752, 395).
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TTransferForm::~TTransferForm() {
    if (TransferForm == this)
        TransferForm = nullptr;
}

void TTransferForm::ShowTransferForm(const QString &phone) {
    CustomerPhoneValue->setText(CtrlForm && CtrlForm->IsDisablePhone() ? PhoneUtil::DecodePhoneNumber(phone)
                                                                       : phone);
    show();
    TransferText->clear();
    TransferText->setFocus();
    TransferStatusValue->setText("未转接");
    CannelTransferBtn->setEnabled(false);
    ReferCallBtn->setEnabled(false);
    TransferPhoneValue->clear();
    TransferCallBtn->setEnabled(true);
}

void TTransferForm::ShowContactMenu() {
    TransferContactMenu->clear();
    ContactStore *store = MainForm ? MainForm->Contacts() : nullptr;
    QString error;
    // A load error is shown only when there are no contacts to offer; otherwise the list still
    // held is used.
    if (store && !store->Load(&error) && store->Contacts().isEmpty())
        TransferContactMenu->addAction(error)->setEnabled(false);
    if (store)
        for (const ContactStore::Contact &contact : store->Contacts()) {
            const QString number = contact.number;
            QAction *item = TransferContactMenu->addAction(contact.name + "  " + number);
            // The number is captured by value because the menu entry is triggered long after this
            // loop has ended.
            connect(item, &QAction::triggered, this, [this, number] {
                TransferText->setText(number);
                TransferText->setFocus();
            });
        }
    if (TransferContactMenu->isEmpty())
        TransferContactMenu->addAction(QStringLiteral("暂无联系人，可在主界面“联系人”中添加"))
            ->setEnabled(false);
    TransferContactMenu->popup(TransferText->mapToGlobal(QPoint(0, TransferText->height())));
}

void TTransferForm::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    raise();
    activateWindow();
}

void TTransferForm::SetStartTransferTalking() {
    TransferStatusValue->setText("转接确认中...");
    CannelTransferBtn->setEnabled(true);
    ReferCallBtn->setEnabled(true);
}

void TTransferForm::SetEndTransferTalking() {
    TransferStatusValue->setText("未转接");
    CannelTransferBtn->setEnabled(false);
    ReferCallBtn->setEnabled(false);
    TransferCallBtn->setEnabled(true);
}

void TTransferForm::EndWithCall() {
    // Hiding a window does not stop its timer, so without this the countdown would go on to
    // transfer a call that has ended.
    TransferTimer->stop();
    FWiateTransfer = 0;
    SetEndTransferTalking();
    hide();
}

void TTransferForm::TransferFailed(const QString &message) {
    SetEndTransferTalking();
    // The line may have come off hold before the transfer failed, so the main window asks the
    // engine for the real state.
    if (MainForm)
        MainForm->ShowHoldState();
    Dialogs::ShowMessage(message);
}

void TTransferForm::StartTransfer(const QString &phone) {
    if (phone.isEmpty())
        return;
    if (!MainForm || !MainForm->Transfer(phone)) {
        Dialogs::ShowMessage("转接内线失败[4]，请重试");
        return;
    }
    // Reached only once the dial is accepted; a refusal leaves the window ready for another try.
    // From here Enter and closing are blocked too.
    TransferCallBtn->setEnabled(false);
    TransferStatusValue->setText("通话转接中...");
    TransferPhoneValue->setText(phone);
    CannelTransferBtn->setEnabled(true);
}

void TTransferForm::TransferCallBtnClick() {
    StartTransfer(TransferText->text());
}

void TTransferForm::CannelTransferBtnClick() {
    if (!MainForm || !MainForm->RelsTransfer()) {
        Dialogs::ShowMessage("取消转接失败，线路异常[1]，请重试");
        return;
    }
    // The engine does not report the end of a call it was told to end: the window resets here.
    SetEndTransferTalking();
}

void TTransferForm::ReferCallBtnClick() {
    if (!MainForm)
        return;
    // The number now in the field decides the way, even if it was changed after dialling.
    const QString target = TransferText->text();
    bool ok;
    if (PhoneUtil::IsOutsideNumber(target)) {
        // The consultation is dropped first; the customer is transferred blind after a countdown.
        ok = MainForm->RelsTransfer();
        if (ok) {
            ReferCallBtn->setEnabled(false);
            CannelTransferBtn->setEnabled(false);
            // The ticks at 1 to 5 seconds show 5 down to 1, and the sixth sends the transfer.
            FWiateTransfer = 5;
            TransferTimer->start();
        }
    } else {
        // The calls are joined only if the customer came off hold first.
        ok = MainForm->UnholdLine() && MainForm->ReferCall();
    }
    if (!ok) {
        Dialogs::ShowMessage("转接失败，线路异常[3]，请重试");
        return;
    }
    // During a countdown the window stays open to show it, and TransferTimerTimer hides it after
    // sending.
    if (!TransferTimer->isActive())
        hide();
}

void TTransferForm::TransferTimerTimer() {
    if (FWiateTransfer > 0) {
        TransferStatusValue->setText("外线电话转接中..." + QString::number(FWiateTransfer));
        --FWiateTransfer;
        return;
    }
    // Stopped before anything else so that no further tick can start a second transfer while a
    // message is open.
    TransferTimer->stop();
    bool ok = false;
    if (MainForm && MainForm->UnholdLine())
        ok = MainForm->TransferOutside(TransferText->text());
    else
        Dialogs::ShowMessage("转接失败，线路异常[5]，请重试");
    if (!ok) {
        TransferFailed("转接失败，线路异常[6]，请重试");
        return;
    }
    hide();
}

void TTransferForm::closeEvent(QCloseEvent *e) {
    // While a consultation is under way the window stays; otherwise the customer comes off hold.
    if (!TransferCallBtn->isEnabled()) {
        e->ignore();
        return;
    }
    // Only a real close comes here; the hide() calls after a transfer or an ended call bypass it
    // and leave the hold state alone.
    if (MainForm)
        MainForm->UnholdLine();
    e->accept();
}

bool TTransferForm::eventFilter(QObject *watched, QEvent *e) {
    if (watched == TransferText && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // While a transfer is under way Enter is swallowed without dialling again.
            if (TransferCallBtn->isEnabled())
                StartTransfer(TransferText->text());
            return true; // the Enter character itself goes nowhere
        }
    }
    return QWidget::eventFilter(watched, e);
}
