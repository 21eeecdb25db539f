// The incoming-call alert: placement in the corner of the work area and its two buttons.
#include "softphone/FAnswer.h"

#include "core/CornerPlacement.h"
#include "softphone/FMain.h"

#include <QCloseEvent>

TAnswerForm *AnswerForm = nullptr;

static void InitCallPictures() {
    Q_INIT_RESOURCE(calls);
}

TAnswerForm::TAnswerForm(QWidget *parent) : QWidget(parent) {
    if (!AnswerForm)
        AnswerForm = this;
    InitCallPictures();
    setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    // A caption without buttons: the alert is answered or refused, never closed or minimised.
    // It stays above the screen pop and the agent's other windows while it rings.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    setFixedSize(249, 112);
    FCorner = new CornerPlacement(this);
    connect(AnswerBtn, &QPushButton::clicked, this, &TAnswerForm::AnswerBtnClick);
    connect(HangupBtn, &QPushButton::clicked, this, &TAnswerForm::HangupBtnClick);
}

TAnswerForm::~TAnswerForm() {
    if (AnswerForm == this)
        AnswerForm = nullptr;
}

void TAnswerForm::ShowRing(const QString &phone, const QString &note) {
    PhoneLabel->setText(phone);
    NoteLabel->setText(note);
    NoteLabel->setVisible(!note.isEmpty());
    show();
    raise();
    activateWindow();
}

void TAnswerForm::AnswerBtnClick() {
    if (MainForm)
        MainForm->AcceptCall(0);
}

void TAnswerForm::HangupBtnClick() {
    if (MainForm)
        MainForm->RejectCall(0);
}

void TAnswerForm::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    FCorner->Place();
}

void TAnswerForm::closeEvent(QCloseEvent *e) {
    // The frame offers no close button; a close request from the desktop (Alt+F4) changes nothing.
    e->ignore();
}
