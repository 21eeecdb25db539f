// The reminder window: held messages, paging, the four actions, the link button and the corner placement.
#include "reminders/FRemind.h"

#include "core/CornerPlacement.h"
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/UPhoneUtil.h"
#include "reminders/RemindPages.h"
#include "softphone/FMain.h"
#include "softphone/UPhoneUtil.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QUrl>

TRemindForm *RemindForm = nullptr;

// The pictures live in a static library: their registration must be pulled in by name, outside any namespace.
static void InitRemindPictures() {
    static const bool done = [] {
        Q_INIT_RESOURCE(reminders);
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

// A title longer than this is cut before it is measured; the band shows one line of it anyway.
constexpr int kMaxTitleChars = 500;

} // namespace

TRemindForm::TRemindForm(QWidget *parent) : QWidget(parent) {
    if (!RemindForm)
        RemindForm = this;
    InitRemindPictures();
    setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    // A window of its own (no owner, so it has its own taskbar entry) with only close and minimise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setFixedSize(534, 300);
    FCorner = new CornerPlacement(this);
    TitlePanel->setAttribute(Qt::WA_StyledBackground);
    TitlePanel->setStyleSheet(QStringLiteral("#TitlePanel { background-color: rgb(42, 167, 254); }"));
    MessageContentMemo->clear();

    connect(PrvePageButton, &QPushButton::clicked, this, &TRemindForm::PrvePageButtonClick);
    connect(NextPageButton, &QPushButton::clicked, this, &TRemindForm::NextPageButtonClick);
    connect(ReadButton, &QPushButton::clicked, this, &TRemindForm::ReadButtonClick);
    connect(IgnoreButton, &QPushButton::clicked, this, &TRemindForm::IgnoreButtonClick);
    connect(CallButton, &QPushButton::clicked, this, &TRemindForm::CallButtonClick);
    connect(IgnoreAllButton, &QPushButton::clicked, this, &TRemindForm::IgnoreAllButtonClick);
    connect(InfoButton, &QPushButton::clicked, this, &TRemindForm::InfoButtonClick);
}

TRemindForm::~TRemindForm() {
    if (RemindForm == this)
        RemindForm = nullptr;
}

int TRemindForm::HeldCount() const {
    return FMessageList ? int(FMessageList->size()) : 0;
}

void TRemindForm::ShowRemindMessage(const JsonValue &msg) {
    FMessageList = nlohmann::json::array();
    if (msg && msg->is_array())
        *FMessageList = *msg;
    if (FMessageList->empty()) {
        // The messages on screen were dropped with the old list: a window holding nothing stays out of sight.
        hide();
        return;
    }
    ShowCurrentMessage(1);
    show();
    raise();
    activateWindow();
}

void TRemindForm::ShowCurrentMessage(int page) {
    if (!FMessageList)
        return;
    FPageSize = int(FMessageList->size());
    const RemindPages::Paging paging = RemindPages::PageFor(page, FPageSize);
    PrvePageButton->setEnabled(paging.prevEnabled);
    NextPageButton->setEnabled(paging.nextEnabled);
    FPageNo = paging.page;
    PageShowLabel->setText(paging.label);
    if (FPageNo > FPageSize)
        return;

    const RemindPages::Message message = RemindPages::ReadMessage((*FMessageList)[FPageNo - 1]);
    FCrtMsgId = message.id;
    SetTitle(message.title);
    PushTimeLabel->setText(RemindPages::PushTimeText(message.pushTime.left(kMaxTitleChars)));

    QString shownPhone = message.phone;
    if (!shownPhone.isEmpty() && CtrlForm && CtrlForm->IsDisablePhone())
        shownPhone = PhoneUtil::DecodePhoneNumber(shownPhone);
    QString content = RemindPages::ContentText(message.content, shownPhone);
    if (content.size() > MaxContentChars)
        content = content.left(MaxContentChars) + QStringLiteral("…");
    MessageContentMemo->setPlainText(content);

    if (!message.phone.isEmpty()) {
        FCrtPhone = message.phone;
        CallButton->show();
    } else {
        CallButton->hide();
    }
    if (!message.linkUrl.isEmpty()) {
        FCrtLinkUrl = message.linkUrl;
        InfoButton->show();
    } else {
        InfoButton->hide();
    }
}

void TRemindForm::SetTitle(const QString &title) {
    FCrtTitle = title;
    QString line = title.left(kMaxTitleChars);
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    MessageTitleLabel->ensurePolished();
    const QString shown =
        QFontMetrics(MessageTitleLabel->font()).elidedText(line, Qt::ElideRight, MessageTitleLabel->width());
    MessageTitleLabel->setText(shown);
    // Tool tips guess at rich text: the full title goes in escaped, as text.
    MessageTitleLabel->setToolTip(shown == line ? QString() : "<qt>" + line.toHtmlEscaped() + "</qt>");
}

void TRemindForm::PrvePageButtonClick() {
    FPageNo -= 1;
    ShowCurrentMessage(FPageNo);
}

void TRemindForm::NextPageButtonClick() {
    FPageNo += 1;
    ShowCurrentMessage(FPageNo);
}

std::optional<QString> TRemindForm::TakeCurrentMessage() {
    if (!FMessageList || FPageNo < 1 || FPageNo > int(FMessageList->size()))
        return std::nullopt;
    const QString id = RemindPages::ReadMessage((*FMessageList)[FPageNo - 1]).id;
    FMessageList->erase(std::size_t(FPageNo - 1));
    if (FMessageList->empty())
        hide();
    else
        ShowCurrentMessage(FPageNo);
    return id;
}

void TRemindForm::ReportCurrent(const QString &rtype) {
    const std::optional<QString> id = TakeCurrentMessage();
    if (id && CtrlForm)
        CtrlForm->readRemindMessage(rtype, *id);
}

void TRemindForm::ReadButtonClick() {
    ReportCurrent(QStringLiteral("1"));
}

void TRemindForm::IgnoreButtonClick() {
    ReportCurrent(QStringLiteral("2"));
}

void TRemindForm::CallButtonClick() {
    // FCrtPhone keeps the last number shown; only a message showing the call button has one of its own.
    const QString phone = CallButton->isHidden() ? QString() : FCrtPhone;
    if (!phone.isEmpty() && !IsDiallableNumber(phone)) {
        // The message stays, so the agent can still read it and handle it otherwise.
        Dialogs::ShowMessage(QStringLiteral("提醒中的号码不是电话号码，无法拨打"));
        return;
    }
    const std::optional<QString> id = TakeCurrentMessage();
    if (!id)
        return;
    if (!phone.isEmpty() && MainForm)
        MainForm->CallOutRequest(phone, false);
    if (CtrlForm)
        CtrlForm->readRemindMessage(QStringLiteral("1"), *id);
}

void TRemindForm::IgnoreAllButtonClick() {
    if (!FMessageList || FMessageList->empty())
        return;
    const QString ids = RemindPages::IgnoreAllIds(*FMessageList);
    FMessageList.reset();
    hide();
    if (CtrlForm)
        CtrlForm->readRemindMessage(QStringLiteral("2"), ids);
}

void TRemindForm::InfoButtonClick() {
    if (InfoButton->isHidden() || FCrtLinkUrl.isEmpty())
        return;
    // The link comes from the server: only web addresses go to the browser, never files or programs.
    const QUrl url(FCrtLinkUrl.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        return;
    QDesktopServices::openUrl(url);
}

void TRemindForm::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Restoring from the taskbar keeps the agent's position; only a fresh show goes to the corner.
    if (e->spontaneous())
        return;
    FCorner->Place();
    raise();
}

void TRemindForm::closeEvent(QCloseEvent *e) {
    // Closing only hides: the held messages stay and nothing is reported.
    e->ignore();
    hide();
}
