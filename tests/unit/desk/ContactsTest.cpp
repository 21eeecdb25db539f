// The agent's contacts: the store's refusals and its behaviour on a database fault, and inside the whole
// client the 联系人 page (add, search, dial) and the transfer window offering them as targets.
#include "core/UDBUtil.h"
#include "softphone/ContactStore.h"
#include "softphone/FDeskPages.h"
#include "tests/unit/calls/CallsFixture.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <gtest/gtest.h>

using namespace quortest;

namespace {

// Flattens each contact to "name=number" in the order given, so one comparison covers names,
// numbers and sort order, and a mismatch prints readably.
QStringList names(const QList<ContactStore::Contact> &contacts) {
    QStringList list;
    for (const auto &c : contacts)
        list << c.name + "=" + c.number;
    return list;
}

class ContactStoreTest : public ::testing::Test {
protected:
    // Declared before the database so that it is destroyed after it: the folder has to outlive the
    // object working on data.db inside it.
    TempWorkDir folder;
    std::unique_ptr<DBUtil> db = std::make_unique<DBUtil>(folder.path() + "/data.db");
};

TEST_F(ContactStoreTest, BadInputIsRefusedWithAClearMessage) {
    ContactStore store(db.get(), "1001");
    // Typed with a dash and a space but kept as 13800138000. The duplicate row and the list check
    // below both depend on that cleaned form.
    ASSERT_EQ(store.Add("张三", "138-0013 8000"), "");
    // Each row holds a name, a number and the refusal expected. The 33-character entries are one
    // past the limit of 32, and "80O1" contains the letter O. The last row has a new name, so it
    // is the number alone that makes a duplicate, and the message names the contact already
    // holding it.
    const QList<QPair<QPair<QString, QString>, QString>> refused = {
        {{"", "8001"}, "请输入联系人姓名"},
        {{"   ", "8001"}, "请输入联系人姓名"},
        {{QString(33, QChar(u'长')), "8001"}, "联系人姓名不能超过32个字"},
        {{"李四", ""}, "号码无效：只能包含数字及 + * #，最多32位"},
        {{"李四", "sip:8001@evil"}, "号码无效：只能包含数字及 + * #，最多32位"},
        {{"李四", "8001;transport=tcp"}, "号码无效：只能包含数字及 + * #，最多32位"},
        {{"李四", "80O1"}, "号码无效：只能包含数字及 + * #，最多32位"},
        {{"李四", QString(33, '1')}, "号码无效：只能包含数字及 + * #，最多32位"},
        {{"李四", "13800138000"}, "号码已在联系人中：张三"},
    };
    for (const auto &[input, message] : refused)
        EXPECT_EQ(store.Add(input.first, input.second), message)
            << input.first.toStdString() << "/" << input.second.toStdString();
    // The refused rows ran against this same store, so one that slipped in would show up here.
    EXPECT_EQ(names(store.Contacts()), QStringList{"张三=13800138000"}) << "stored in its diallable form";
    // An empty string means success.
    EXPECT_EQ(store.Add("总机", "+86 10 8888 #2"), "");
}

TEST_F(ContactStoreTest, ContactsArePerAgentAndSurviveAReopen) {
    {
        ContactStore store(db.get(), "1001");
        ASSERT_EQ(store.Add("值班主管", "8002"), "");
        ASSERT_EQ(store.Add("Billing desk", "4008001234"), "");
        ASSERT_EQ(store.Add("张三", "8003"), "");
        // The list is not in insertion order: "Billing desk" was added second yet comes first, so
        // this is its id.
        const qint64 id = store.Contacts().first().id;
        ASSERT_EQ(store.Edit(id, "Billing", "4008001235"), "");
        ASSERT_EQ(store.Remove(store.Search("张三").first().id), "");
        // Searching by part of a name (any case) or of a number.
        EXPECT_EQ(names(store.Search("bill")), QStringList{"Billing=4008001235"});
        // The dash is dropped from the search text too: "800-2" finds 8002, while 4008001235 has
        // no 8002 in it.
        EXPECT_EQ(names(store.Search("800-2")), QStringList{"值班主管=8002"});
        EXPECT_EQ(store.Search("").size(), 2);
    }
    // The block above ends first because its store was given a pointer to the DBUtil that this
    // assignment destroys.
    db = std::make_unique<DBUtil>(folder.path() + "/data.db");
    ContactStore again(db.get(), "1001");
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(names(again.Contacts()), (QStringList{"Billing=4008001235", "值班主管=8002"}));
    ContactStore other(db.get(), "1002");
    // Having no contacts is not a failure: loading succeeds and the list is simply empty.
    ASSERT_TRUE(other.Load());
    EXPECT_TRUE(other.Contacts().isEmpty());
}

TEST_F(ContactStoreTest, NothingIsLostOnADatabaseFault) {
    ContactStore store(db.get(), "1001");
    ASSERT_EQ(store.Add("值班主管", "8002"), "");
    const qint64 id = store.Contacts().first().id;
    // The disk refuses every change from now on.
    for (const char *op : {"insert", "update", "delete"})
        db->ExecSql(QStringLiteral("create trigger no_%1 before %1 on user_contacts begin "
                                   "select raise(abort, 'disk I/O error'); end;")
                        .arg(op));
    // All three changes are attempted while the braced list is built, left to right, before the
    // first message is compared. Each must report the trigger's own text inside the store's
    // message.
    for (const QString &message :
         {store.Add("张三", "8003"), store.Edit(id, "主管", "8009"), store.Remove(id)})
        EXPECT_EQ(message, "联系人保存失败，请重试（SQLite3 error: disk I/O error）");
    EXPECT_EQ(names(store.Contacts()), QStringList{"值班主管=8002"});
    // The triggers block changes but not reads, so loading again shows what the table really holds
    // and not just what the store remembered.
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(names(store.Contacts()), QStringList{"值班主管=8002"}) << "the stored contact is untouched";

    // A database that is gone: the list shown stays and a reading error says so.
    db->Close();
    QString error;
    // A failed load returns false, fills in the optional error text and keeps the previous list
    // instead of emptying it.
    EXPECT_FALSE(store.Load(&error));
    EXPECT_EQ(error, "联系人保存失败，请重试（本地数据库不可用）");
    EXPECT_EQ(names(store.Contacts()), QStringList{"值班主管=8002"});
}

class ContactsPage : public CallsFixture {};

TEST_F(ContactsPage, AddSearchAndDialAContactAndTransferToOne) {
    SignIn();
    mainForm->ContactsTabBtn->click();
    TContactsPage *page = mainForm->ContactsPage;
    ASSERT_TRUE(page->isVisibleTo(mainForm.get()));
    page->ContactAddBtn->click();
    // The open editor is how the test tells the outcomes apart: it is still there after a refused
    // save and null after an accepted one.
    TContactEditDialog *editor = page->OpenEditor();
    ASSERT_NE(editor, nullptr);
    editor->ContactNameText->setText("值班主管");
    // The third character is the letter O, not a zero.
    editor->ContactPhoneText->setText("80O2");
    editor->ContactSaveBtn->click();
    // Refused: the window stays with what was typed.
    ASSERT_EQ(page->OpenEditor(), editor);
    EXPECT_EQ(editor->ContactErrorLabel->text(), "号码无效：只能包含数字及 + * #，最多32位");
    EXPECT_EQ(editor->ContactNameText->text(), "值班主管");
    editor->ContactPhoneText->setText("8002");
    editor->ContactSaveBtn->click();
    EXPECT_EQ(page->OpenEditor(), nullptr);
    ASSERT_EQ(page->ContactList->count(), 1);
    EXPECT_EQ(page->ContactList->item(0)->text(), "值班主管  8002");
    page->ContactSearchText->setText("nobody");
    EXPECT_EQ(page->ContactList->count(), 0);
    page->ContactSearchText->setText("主管");
    ASSERT_EQ(page->ContactList->count(), 1);

    // No row is selected by the test; the call goes to the one contact the search left in the
    // list.
    page->ContactCallBtn->click();
    EXPECT_EQ(Checked(), QStringList{"8002"});
    EXPECT_TRUE(mainForm->CallPanel->isVisibleTo(mainForm.get()));
    // The first call has to be over, wrap-up included, before the test sets up the next one to
    // transfer.
    mainForm->HangupCall();
    finishWrapUp();

    // In the transfer window the contact is one choice away.
    ConnectedOutbound("13800138000");
    mainForm->TransferCallBtn->click();
    ASSERT_TRUE(transferForm->isVisible());
    // The action is looked up by its object name, so renaming it makes this null.
    QAction *button = transferForm->TransferText->findChild<QAction *>("TransferContactsAction");
    ASSERT_NE(button, nullptr);
    button->trigger();
    const QList<QAction *> offered = transferForm->TransferContactMenu->actions();
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered.first()->text(), "值班主管  8002");
    offered.first()->trigger();
    transferForm->TransferContactMenu->hide();
    // The menu entry shows name and number, but only the number goes into the field.
    EXPECT_EQ(transferForm->TransferText->text(), "8002");
    ForgetHistory();
    transferForm->TransferCallBtn->click();
    EXPECT_TRUE(fake()->lastCall("DialCall").join(",").contains("8002")) << Ops().join(" ").toStdString();
    // The first argument of DialCall is the line. With no call recorded, value(0) gives an empty
    // string, so the check fails without crashing.
    EXPECT_EQ(fake()->lastCall("DialCall").value(0), "1") << "on the consultation line";
}

TEST_F(ContactsPage, EachAgentSeesOnlyTheirOwnContacts) {
    SignIn("1001");
    mainForm->ContactsTabBtn->click();
    // Added straight through the store, since the dialog is covered by the test above.
    ASSERT_EQ(mainForm->Contacts()->Add("值班主管", "8002"), "");
    mainForm->Relogin();
    ASSERT_TRUE(login("1002"));
    mainForm->ContactsTabBtn->click();
    EXPECT_EQ(mainForm->ContactsPage->ContactList->count(), 0);
    mainForm->Relogin();
    ASSERT_TRUE(login("1001"));
    mainForm->ContactsTabBtn->click();
    // Finding the contact again shows that the empty list of 1002 came from keeping agents apart
    // and not from losing data at the re-login.
    EXPECT_EQ(mainForm->ContactsPage->ContactList->count(), 1);
}

} // namespace
