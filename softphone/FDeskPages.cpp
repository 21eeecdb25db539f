// The 通话记录 and 联系人 pages of the softphone and the contact editor.
#include "softphone/FDeskPages.h"

#include "core/Dialogs.h"
#include "core/UPhoneUtil.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Builds the softphone's call history page, its contacts page and the form that adds or edits a
// contact. Each page rebuilds its whole list in Refresh from the history or store it was given,
// and keeps ids and numbers as item data, so actions need not read them back from the shown text.
// The selection is carried across a rebuild by id. Contact changes go to the store, whose answer
// is an empty text for success or a message to show. Both pages place calls through their Dial
// callback and do nothing when it is not set.
const char *const kPageStyle = R"(
QFrame#DeskPage { background: #FFFFFF; }
QListWidget { border: none; border-top: 1px solid #E3E8EF; font-size: 13px; color: #1F2D3D; }
QListWidget::item { padding: 5px 4px; border-bottom: 1px solid #EEF1F5; }
QListWidget::item:selected { background: #E8F1FC; color: #1F2D3D; }
QLineEdit { border: 1px solid #D5DCE6; border-radius: 3px; padding: 3px 6px; font-size: 13px; }
QPushButton { border: 1px solid #1E6FD9; border-radius: 3px; color: #1E6FD9; background: #FFFFFF;
              padding: 4px 8px; font-size: 13px; }
QPushButton:hover { background: #E8F1FC; }
QPushButton:disabled { border-color: #C5CFDB; color: #B8C2CC; }
QPushButton#CallBackBtn, QPushButton#ContactCallBtn { background: #1E6FD9; color: #FFFFFF; }
QPushButton#CallBackBtn:disabled, QPushButton#ContactCallBtn:disabled { background: #C5CFDB; }
QLabel#HistoryEmptyLabel { color: #7A8694; font-size: 13px; }
QLabel#ContactMessageLabel, QLabel#ContactErrorLabel { color: #D93025; font-size: 12px; }
)";

// Item data roles used by both lists. Qt keeps the roles below UserRole for itself, so these start
// there.
constexpr int kNumberRole = Qt::UserRole;
// Call ids are int and contact ids qint64, which is why one list reads this with toInt and the
// other with toLongLong.
constexpr int kIdRole = Qt::UserRole + 1;

// The sheet's page background rule matches a QFrame of this object name, so renaming a page loses
// its background. The contact form is a QDialog, so only the rules for the widgets inside it apply
// there.
void styled(QWidget *page) {
    page->setObjectName(QStringLiteral("DeskPage"));
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QString::fromUtf8(kPageStyle));
}

} // namespace

// history must not be null and must outlive the page: Refresh reads it without a test, the first
// time at the end of this constructor.
THistoryPage::THistoryPage(CallHistory *history, QWidget *parent) : QFrame(parent), m_history(history) {
    styled(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    HistoryList = new QListWidget(this);
    HistoryList->setObjectName(QStringLiteral("HistoryList"));
    HistoryList->setAccessibleName(QStringLiteral("通话记录"));
    HistoryList->setWordWrap(true);
    HistoryEmptyLabel = new QLabel(QStringLiteral("本次登录还没有通话"), this);
    HistoryEmptyLabel->setObjectName(QStringLiteral("HistoryEmptyLabel"));
    HistoryEmptyLabel->setAlignment(Qt::AlignCenter);
    CallBackBtn = new QPushButton(QStringLiteral("回拨"), this);
    CallBackBtn->setObjectName(QStringLiteral("CallBackBtn"));
    CallBackBtn->setToolTip(QStringLiteral("回拨所选通话的号码（也可双击该通话）"));
    CallBackBtn->setCursor(Qt::PointingHandCursor);
    layout->addWidget(HistoryEmptyLabel);
    layout->addWidget(HistoryList, 1);
    layout->addWidget(CallBackBtn);
    connect(HistoryList, &QListWidget::itemDoubleClicked, this, [this] { CallBackSelected(); });
    // item is null when no row is current, as when the list is cleared, and the button then goes
    // grey.
    connect(HistoryList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        CallBackBtn->setEnabled(item && !item->data(kNumberRole).toString().isEmpty());
    });
    connect(CallBackBtn, &QPushButton::clicked, this, [this] { CallBackSelected(); });
    Refresh(false);
}

// hidden masks only the text of the rows; the number kept for calling back stays whole. The
// duration of a running call is the one at this moment and does not move until the next Refresh.
void THistoryPage::Refresh(bool hidden) {
    // Read before clear(), which deletes the items. 0 can stand for no selection because call ids
    // start at 1.
    const int selectedId = HistoryList->currentItem() ? HistoryList->currentItem()->data(kIdRole).toInt() : 0;
    HistoryList->clear();
    // One moment for the whole list, so all running calls are measured to the same time.
    const QDateTime now = QDateTime::currentDateTime();
    for (const CallHistory::Entry &entry : m_history->Entries()) {
        // Two lines: what and who, then when, how long and how it ended.
        const QString duration = entry.connected.isValid()
                                     ? "  " + CallHistory::DurationText(CallHistory::Seconds(entry, now))
                                     : QString();
        // The outcome counts only once the call has ended; until then the row says it is in
        // progress.
        const QString outcome = entry.ended ? entry.outcome : QStringLiteral("进行中");
        // A call started at 09:05:07 and still ringing has kind and party on the first line, with
        // no duration, and "09:05:07  进行中" on the second.
        auto *item = new QListWidgetItem(CallHistory::KindText(entry) + "  " +
                                         CallHistory::Party(entry, hidden) + duration + "\n" +
                                         entry.start.toString(QStringLiteral("HH:mm:ss")) + "  " + outcome);
        if (entry.kind == CallHistory::Kind::Missed || entry.kind == CallHistory::Kind::RefusedBusy)
            item->setForeground(QColor(0xD9, 0x30, 0x25));
        // Only a number the dial path takes can be called back; the whole number stays in memory here.
        item->setData(kNumberRole, entry.number);
        item->setData(kIdRole, entry.id);
        // The item needs its data before it can become current, because the currentItemChanged
        // handler reads the number to set the button.
        HistoryList->addItem(item);
        // Matching by id keeps the same call selected even when a newer one has pushed it down a
        // row.
        if (entry.id == selectedId)
            HistoryList->setCurrentItem(item);
    }
    const bool empty = HistoryList->count() == 0;
    HistoryEmptyLabel->setVisible(empty);
    HistoryList->setVisible(!empty);
    // Reached when nothing was selected or the selected call is gone; row 0 is the newest call.
    if (!HistoryList->currentItem() && !empty)
        HistoryList->setCurrentRow(0);
    // Set here as well because the signal stays silent when the current item does not change, as
    // when the list was empty and still is.
    CallBackBtn->setEnabled(HistoryList->currentItem() &&
                            !HistoryList->currentItem()->data(kNumberRole).toString().isEmpty());
}

// Serves the button and the double-click. A double-click does not pass through the button's
// enabled state, so an entry without a number has to be stopped here too.
void THistoryPage::CallBackSelected() {
    const QListWidgetItem *item = HistoryList->currentItem();
    if (!item || !Dial)
        return;
    // A copy, so it stays valid even if dialling leads to a Refresh that deletes the item.
    const QString number = item->data(kNumberRole).toString();
    if (!number.isEmpty())
        Dial(number);
}

// An id of 0 makes the form add a contact; any other id edits that one. store is used without a
// null test and must stay alive while the form is open.
TContactEditDialog::TContactEditDialog(ContactStore *store, qint64 id, const QString &name,
                                       const QString &number, QWidget *parent)
    : QDialog(parent), m_store(store), m_id(id) {
    setWindowTitle(id ? QStringLiteral("编辑联系人") : QStringLiteral("新增联系人"));
    styled(this);
    // The form deletes itself once it is accepted, rejected or closed, so whoever opened it has to
    // drop its pointer on finished.
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    ContactNameText = new QLineEdit(name, this);
    ContactNameText->setObjectName(QStringLiteral("ContactNameText"));
    ContactNameText->setPlaceholderText(QStringLiteral("姓名"));
    // Twice the stored limit, 64 against 32, so a name of 40 characters can be entered and gets
    // the store's message instead of being cut without a word.
    ContactNameText->setMaxLength(ContactStore::kMaxNameLength * 2);
    ContactPhoneText = new QLineEdit(number, this);
    ContactPhoneText->setObjectName(QStringLiteral("ContactPhoneText"));
    ContactPhoneText->setPlaceholderText(QStringLiteral("号码"));
    ContactPhoneText->setMaxLength(int(kMaxDiallableText));
    ContactErrorLabel = new QLabel(this);
    ContactErrorLabel->setObjectName(QStringLiteral("ContactErrorLabel"));
    // The message can contain a contact's name or the database's own text; as plain text, any
    // markup in it is shown and not interpreted.
    ContactErrorLabel->setTextFormat(Qt::PlainText);
    ContactErrorLabel->setWordWrap(true);
    ContactSaveBtn = new QPushButton(QStringLiteral("保存"), this);
    ContactSaveBtn->setObjectName(QStringLiteral("ContactSaveBtn"));
    // Enter in either field saves.
    ContactSaveBtn->setDefault(true);
    ContactCancelBtn = new QPushButton(QStringLiteral("取消"), this);
    ContactCancelBtn->setObjectName(QStringLiteral("ContactCancelBtn"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ContactSaveBtn);
    buttons->addWidget(ContactCancelBtn);
    layout->addWidget(new QLabel(QStringLiteral("姓名："), this));
    layout->addWidget(ContactNameText);
    layout->addWidget(new QLabel(QStringLiteral("号码："), this));
    layout->addWidget(ContactPhoneText);
    layout->addWidget(ContactErrorLabel);
    layout->addLayout(buttons);
    setFixedWidth(260);
    connect(ContactSaveBtn, &QPushButton::clicked, this, &TContactEditDialog::SaveClick);
    connect(ContactCancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// Leaves all checking to the store, which trims the name and brings the number into its diallable
// form.
void TContactEditDialog::SaveClick() {
    const QString message = m_id ? m_store->Edit(m_id, ContactNameText->text(), ContactPhoneText->text())
                                 : m_store->Add(ContactNameText->text(), ContactPhoneText->text());
    if (!message.isEmpty()) {
        // The window stays with what was typed, so nothing is lost to a refusal or a fault.
        ContactErrorLabel->setText(message);
        return;
    }
    // Emits finished, on which the contacts page forgets this form and rebuilds its list.
    accept();
}

TContactsPage::TContactsPage(QWidget *parent) : QFrame(parent) {
    styled(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    ContactSearchText = new QLineEdit(this);
    ContactSearchText->setObjectName(QStringLiteral("ContactSearchText"));
    ContactSearchText->setPlaceholderText(QStringLiteral("搜索姓名或号码"));
    ContactSearchText->setClearButtonEnabled(true);
    ContactList = new QListWidget(this);
    ContactList->setObjectName(QStringLiteral("ContactList"));
    ContactList->setAccessibleName(QStringLiteral("联系人"));
    ContactMessageLabel = new QLabel(this);
    ContactMessageLabel->setObjectName(QStringLiteral("ContactMessageLabel"));
    ContactMessageLabel->setTextFormat(Qt::PlainText);
    ContactMessageLabel->setWordWrap(true);
    ContactMessageLabel->hide();
    // Makes a button owned by the page. The object name matters to the style sheet, which fills
    // ContactCallBtn with colour.
    const auto button = [this](const QString &name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    ContactAddBtn = button(QStringLiteral("ContactAddBtn"), QStringLiteral("新增"));
    ContactEditBtn = button(QStringLiteral("ContactEditBtn"), QStringLiteral("编辑"));
    ContactDeleteBtn = button(QStringLiteral("ContactDeleteBtn"), QStringLiteral("删除"));
    ContactCallBtn = button(QStringLiteral("ContactCallBtn"), QStringLiteral("呼叫"));
    ContactCallBtn->setToolTip(QStringLiteral("呼叫所选联系人（也可双击该联系人）"));
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    for (QPushButton *b : {ContactAddBtn, ContactEditBtn, ContactDeleteBtn, ContactCallBtn})
        buttons->addWidget(b);
    layout->addWidget(ContactSearchText);
    layout->addWidget(ContactList, 1);
    layout->addWidget(ContactMessageLabel);
    layout->addLayout(buttons);
    // Each keystroke filters the store's list in memory; the database is not asked.
    connect(ContactSearchText, &QLineEdit::textChanged, this, [this] { Refresh(); });
    connect(ContactList, &QListWidget::itemDoubleClicked, this, [this] { CallClick(); });
    // These three act on the current row, so they are off without one. Adding needs only a store
    // and is switched in SetStore.
    connect(ContactList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        for (QPushButton *b : {ContactEditBtn, ContactDeleteBtn, ContactCallBtn})
            b->setEnabled(item != nullptr);
    });
    connect(ContactAddBtn, &QPushButton::clicked, this, &TContactsPage::AddClick);
    connect(ContactEditBtn, &QPushButton::clicked, this, &TContactsPage::EditClick);
    connect(ContactDeleteBtn, &QPushButton::clicked, this, &TContactsPage::DeleteClick);
    connect(ContactCallBtn, &QPushButton::clicked, this, &TContactsPage::CallClick);
    // Has to come last, since it works on the list, the label and the buttons made above.
    SetStore(nullptr);
}

// Moves the page to another store, or to none with nullptr; passing the same store loads it again
// and leaves an open editor alone. The old store must still exist during this call: rejecting the
// editor emits finished at once, and its handler refreshes from the store still set.
void TContactsPage::SetStore(ContactStore *store) {
    // An editor open for the previous agent's store goes with it.
    if (m_editor && store != m_store)
        m_editor->reject();
    m_store = store;
    ContactMessageLabel->hide();
    if (m_store) {
        QString error;
        // A failed load only shows its message. The store keeps the list it had, and Refresh below
        // shows that.
        if (!m_store->Load(&error)) {
            ContactMessageLabel->setText(error);
            ContactMessageLabel->show();
        }
    }
    ContactAddBtn->setEnabled(m_store != nullptr);
    Refresh();
}

// Lists what Search finds for the current text, in the store's order, or nothing without a store.
// It leaves the message label alone, so a message set before the call stays visible.
void TContactsPage::Refresh() {
    const qint64 selectedId =
        ContactList->currentItem() ? ContactList->currentItem()->data(kIdRole).toLongLong() : 0;
    ContactList->clear();
    if (m_store) {
        for (const ContactStore::Contact &contact : m_store->Search(ContactSearchText->text())) {
            auto *item = new QListWidgetItem(contact.name + "  " + contact.number);
            item->setData(kIdRole, contact.id);
            item->setData(kNumberRole, contact.number);
            ContactList->addItem(item);
            // An edited contact stays selected even when its new name moves it to another row.
            if (contact.id == selectedId)
                ContactList->setCurrentItem(item);
        }
    }
    // The selected contact was deleted or no longer matches the search, or there was none: the
    // first row takes over.
    if (!ContactList->currentItem() && ContactList->count() > 0)
        ContactList->setCurrentRow(0);
    // Set directly because an empty list that stays empty sends no currentItemChanged.
    for (QPushButton *b : {ContactEditBtn, ContactDeleteBtn, ContactCallBtn})
        b->setEnabled(ContactList->currentItem() != nullptr);
}

// Looks up the current row's id in the store and returns null when there is no row, no store or no
// such contact. The pointer leads into the store's own list and holds only until that list changes
// through Load, Add, Edit or Remove.
const ContactStore::Contact *TContactsPage::selected() const {
    const QListWidgetItem *item = ContactList->currentItem();
    if (!item || !m_store)
        return nullptr;
    const qint64 id = item->data(kIdRole).toLongLong();
    // Contacts() gives a reference to the stored list; Search() returns a copy, and a pointer into
    // it would dangle on return.
    for (const ContactStore::Contact &contact : m_store->Contacts())
        if (contact.id == id)
            return &contact;
    return nullptr;
}

// Opens the form for a new contact (id 0) or an existing one. Only one form is open at a time: a
// second request brings it forward and its own arguments are dropped.
void TContactsPage::edit(qint64 id, const QString &name, const QString &number) {
    if (!m_store)
        return;
    if (m_editor) {
        m_editor->raise();
        return;
    }
    m_editor = new TContactEditDialog(m_store, id, name, number, window());
    // finished comes after saving, cancelling and closing alike. The pointer is cleared here
    // because the form is about to delete itself, and the rebuild picks up a saved contact.
    connect(m_editor, &QDialog::finished, this, [this] {
        m_editor = nullptr;
        Refresh();
    });
    // Returns at once, with the form modal to its parent window, so the result arrives only
    // through finished.
    m_editor->open();
}

void TContactsPage::AddClick() {
    // A number typed into the search field is the likely new contact's.
    const QString typed = ContactSearchText->text().trimmed();
    // Text that is not a diallable number, such as part of a name, leaves the number field blank.
    edit(0, QString(), IsDiallableNumber(typed) ? typed : QString());
}

void TContactsPage::EditClick() {
    if (const ContactStore::Contact *contact = selected())
        edit(contact->id, contact->name, contact->number);
}

void TContactsPage::DeleteClick() {
    const ContactStore::Contact *contact = selected();
    if (!contact)
        return;
    // Copied before the question is asked, because contact is only good while the store's list
    // stays unchanged; it is not used after the answer.
    const qint64 id = contact->id;
    if (!Dialogs::Confirm(QStringLiteral("确定删除联系人“%1”吗？").arg(contact->name),
                          QStringLiteral("删除联系人"), this))
        return;
    const QString message = m_store->Remove(id);
    // On success the text is empty, which also clears the message of an earlier failure.
    ContactMessageLabel->setText(message);
    ContactMessageLabel->setVisible(!message.isEmpty());
    Refresh();
}

// Serves the button and the double-click, and takes the number from the store's list, not from the
// row.
void TContactsPage::CallClick() {
    if (const ContactStore::Contact *contact = selected(); contact && Dial)
        Dial(contact->number);
}
