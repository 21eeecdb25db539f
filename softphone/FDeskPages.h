// The softphone's two further pages under its tabs: 通话记录 (this sign-in's calls, called back with one
// click) and 联系人 (the agent's own numbers), with the small window that adds or edits a contact.
#pragma once

#include "softphone/CallHistory.h"
#include "softphone/ContactStore.h"

#include <QDialog>
#include <QFrame>
#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

class THistoryPage : public QFrame {
    Q_OBJECT

public:
    THistoryPage(CallHistory *history, QWidget *parent = nullptr);

    // Shows the list as it is now; hidden marks which numbers are masked.
    void Refresh(bool hidden);
    // The call back of the selected call (the whole number, never the shown one).
    void CallBackSelected();

    QListWidget *HistoryList = nullptr;
    QPushButton *CallBackBtn = nullptr;
    QLabel *HistoryEmptyLabel = nullptr;
    // Dials a number through the softphone's normal dial path.
    std::function<void(const QString &)> Dial;

private:
    CallHistory *m_history;
};

class TContactEditDialog : public QDialog {
    Q_OBJECT

public:
    // Adds a contact (id 0) or edits contact id through store; stays open with the input while the store
    // refuses it.
    TContactEditDialog(ContactStore *store, qint64 id, const QString &name, const QString &number,
                       QWidget *parent = nullptr);

    void SaveClick();

    QLineEdit *ContactNameText = nullptr;
    QLineEdit *ContactPhoneText = nullptr;
    QLabel *ContactErrorLabel = nullptr;
    QPushButton *ContactSaveBtn = nullptr;
    QPushButton *ContactCancelBtn = nullptr;

private:
    ContactStore *m_store;
    qint64 m_id;
};

class TContactsPage : public QFrame {
    Q_OBJECT

public:
    explicit TContactsPage(QWidget *parent = nullptr);

    // The signed-in agent's store (none while nobody is signed in); reloads the list.
    void SetStore(ContactStore *store);
    void Refresh();

    void AddClick();
    void EditClick();
    void DeleteClick();
    void CallClick();
    // The add or edit window while it is open (tests fill it in).
    TContactEditDialog *OpenEditor() const { return m_editor; }

    QLineEdit *ContactSearchText = nullptr;
    QListWidget *ContactList = nullptr;
    QPushButton *ContactAddBtn = nullptr;
    QPushButton *ContactEditBtn = nullptr;
    QPushButton *ContactDeleteBtn = nullptr;
    QPushButton *ContactCallBtn = nullptr;
    QLabel *ContactMessageLabel = nullptr;
    std::function<void(const QString &)> Dial;

private:
    const ContactStore::Contact *selected() const;
    void edit(qint64 id, const QString &name, const QString &number);

    ContactStore *m_store = nullptr;
    TContactEditDialog *m_editor = nullptr;
};
