// The agent's contacts in the local database: checked before they are stored, changed in memory only after.
#include "softphone/ContactStore.h"

#include "core/UDBUtil.h"
#include "core/UPhoneUtil.h"

#include <algorithm>
#include <memory>
#include <utility>

// Keeps one login's contacts both as rows of a local table and as a sorted list in memory, which
// searches and checks read. An addition or edit is checked against that list, then the table is
// made ready, then the SQL runs, and only after that does the list change; a DBError skips that
// last step and comes back as message text. The duplicate check knows only what the list holds, so
// Load belongs before the first change. Each statement on the table carries the login id, which
// keeps other logins' rows out of reach.
const char *const ContactStore::kTableName = "user_contacts";
// An ordinary row id this time: the program never chooses contact ids itself.
const char *const ContactStore::kCreateSql =
    "create table \"user_contacts\"([id] INTEGER PRIMARY KEY, [loginId] VARCHAR(64) NOT NULL, "
    "[name] VARCHAR(64) NOT NULL, [phone] VARCHAR(64) NOT NULL);";

namespace {

QString faultMessage(const QString &detail) {
    return QStringLiteral("联系人保存失败，请重试（%1）").arg(detail);
}

} // namespace

ContactStore::ContactStore(DBUtil *db, QString loginId) : m_db(db), m_loginId(std::move(loginId)) {}

// Gate in front of the database work of Load, Add, Edit and Remove. The connection is tested on
// each call, but the table is asked for only until CreateTable has once reported success. error
// may be null.
bool ContactStore::ready(QString *error) {
    if (!m_db || !m_db->Active()) {
        if (error)
            *error = faultMessage(QStringLiteral("本地数据库不可用"));
        return false;
    }
    if (!m_tableReady) {
        // Created like the program's other tables, the first time an agent's contacts are needed.
        try {
            m_tableReady = m_db->CreateTable(QString::fromLatin1(kTableName), QString::fromUtf8(kCreateSql));
        } catch (const DBError &e) {
            if (error)
                *error = faultMessage(e.text());
            return false;
        }
    }
    return m_tableReady;
}

bool ContactStore::Load(QString *error) {
    if (!ready(error))
        return false;
    try {
        const std::unique_ptr<DBQuery> query =
            m_db->Query(QStringLiteral("select [id], [name], [phone] from user_contacts where loginId = ?"),
                        DBBindings{m_loginId});
        // Rows gather in a local list, so a throw or a failed read part way cannot leave
        // m_contacts half filled.
        QList<Contact> rows;
        while (query->Next())
            rows.append({query->FieldAsInt64(0), query->FieldAsString(1), query->FieldAsString(2)});
        // A read that broke off half way is no list: the one shown stays.
        if (query->Failed()) {
            if (error)
                *error = QStringLiteral("联系人读取失败，请重试");
            return false;
        }
        m_contacts = rows;
        // The select names no order, so the list gets its order here.
        sort();
        return true;
    } catch (const DBError &e) {
        if (error)
            *error = QStringLiteral("联系人读取失败，请重试（%1）").arg(e.text());
        return false;
    }
}

// Compares names by the user's locale; the stable sort keeps contacts of equal name in their
// previous order. It moves elements, so an iterator or pointer into m_contacts taken earlier may
// name another contact afterwards.
void ContactStore::sort() {
    std::stable_sort(m_contacts.begin(), m_contacts.end(), [](const Contact &a, const Contact &b) {
        return QString::localeAwareCompare(a.name, b.name) < 0;
    });
}

QList<ContactStore::Contact> ContactStore::Search(const QString &text) const {
    const QString wanted = text.trimmed();
    if (wanted.isEmpty())
        return m_contacts;
    // Numbers are matched as typed with or without their dashes and spaces.
    const QString digits = QString(wanted).remove(QLatin1Char(' ')).remove(QLatin1Char('-'));
    // For "12-34 5" names are searched for the text as typed and numbers for "12345". A lone "-"
    // leaves digits empty, and since every string contains the empty one, the isEmpty test below
    // keeps it from matching every contact.
    QList<Contact> found;
    for (const Contact &contact : m_contacts)
        if (contact.name.contains(wanted, Qt::CaseInsensitive) ||
            (!digits.isEmpty() && contact.number.contains(digits)))
            found.append(contact);
    return found;
}

// number is both input and output and must not be null. It is rewritten only after every test has
// passed, so a refusal leaves the caller's text as it was.
QString ContactStore::Check(const QString &name, QString *number, qint64 exceptId) const {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("请输入联系人姓名");
    // The length is taken after trimming: 32 passes, 33 is refused.
    if (trimmed.size() > kMaxNameLength)
        return QStringLiteral("联系人姓名不能超过%1个字").arg(kMaxNameLength);
    const QString diallable = DiallableNumber(number->trimmed());
    if (diallable.isEmpty())
        return QStringLiteral("号码无效：只能包含数字及 + * #，最多%1位").arg(kMaxDiallableDigits);
    // Diallable forms are compared, so two spellings of one number count as the same. exceptId
    // lets an edited contact keep its own number: editing id 7 skips row 7 and still finds the
    // number in row 8.
    for (const Contact &contact : m_contacts)
        if (contact.id != exceptId && contact.number == diallable)
            return QStringLiteral("号码已在联系人中：%1").arg(contact.name);
    *number = diallable;
    return {};
}

QString ContactStore::Add(const QString &name, const QString &number) {
    QString diallable = number;
    QString message = Check(name, &diallable);
    if (!message.isEmpty())
        return message;
    if (!ready(&message))
        return message;
    try {
        m_db->ExecSql(QStringLiteral("insert into user_contacts(loginId, [name], [phone]) values(?, ?, ?)"),
                      DBBindings{m_loginId, name.trimmed(), diallable});
        // SQLite reports the last row inserted on this connection, so no other insert may come
        // between. Edit and Remove find the contact by this id.
        const qint64 id = m_db->QueryLong(QStringLiteral("select last_insert_rowid()"));
        m_contacts.append({id, name.trimmed(), diallable});
        sort();
        return {};
    } catch (const DBError &e) {
        return faultMessage(e.text());
    }
}

// The iterator found first is still good at the assignments below, because neither Check nor ready
// alters m_contacts.
QString ContactStore::Edit(qint64 id, const QString &name, const QString &number) {
    const auto it = std::find_if(m_contacts.begin(), m_contacts.end(),
                                 [id](const Contact &contact) { return contact.id == id; });
    if (it == m_contacts.end())
        return QStringLiteral("该联系人已不存在");
    QString diallable = number;
    QString message = Check(name, &diallable, id);
    if (!message.isEmpty())
        return message;
    if (!ready(&message))
        return message;
    try {
        // One statement changes the row in place: a fault leaves the old name and number stored.
        m_db->ExecSql(
            QStringLiteral("update user_contacts set [name] = ?, [phone] = ? where [id] = ? and loginId = ?"),
            DBBindings{name.trimmed(), diallable, id, m_loginId});
        it->name = name.trimmed();
        it->number = diallable;
        // A new name may belong elsewhere in the order; it must not be used after this call.
        sort();
        return {};
    } catch (const DBError &e) {
        return faultMessage(e.text());
    }
}

// An id that is not there matches no row and no list element, and still counts as done. Taking one
// out keeps the others in order, so no sort follows.
QString ContactStore::Remove(qint64 id) {
    QString message;
    if (!ready(&message))
        return message;
    try {
        m_db->ExecSql(QStringLiteral("delete from user_contacts where [id] = ? and loginId = ?"),
                      DBBindings{id, m_loginId});
        m_contacts.removeIf([id](const Contact &contact) { return contact.id == id; });
        return {};
    } catch (const DBError &e) {
        return faultMessage(e.text());
    }
}
