// The agent's own contacts (colleagues, supervisors, outside desks): names and diallable numbers kept per
// login id in the local database's table user_contacts.
#pragma once

#include <QList>
#include <QString>

class DBUtil;

class ContactStore {
public:
    struct Contact {
        qint64 id = 0;
        QString name;
        QString number;
    };

    static const char *const kTableName;
    static const char *const kCreateSql;
    static constexpr int kMaxNameLength = 32;

    // The store of loginId's contacts in db (none: every change is refused with the fault's message).
    ContactStore(DBUtil *db, QString loginId);

    // Reads the agent's contacts, ordered by name; false (the list kept as it was) when the database fails.
    bool Load(QString *error = nullptr);
    const QList<Contact> &Contacts() const { return m_contacts; }
    QString LoginId() const { return m_loginId; }
    // The contacts whose name or number contains text (all for empty text), in the list's order.
    QList<Contact> Search(const QString &text) const;

    // Each returns an empty text when done, or the message that says why not; the list in memory changes
    // only once the database has the change, so a fault loses nothing that was stored or typed.
    QString Add(const QString &name, const QString &number);
    QString Edit(qint64 id, const QString &name, const QString &number);
    QString Remove(qint64 id);

    // The message for a name and number that cannot be stored (empty text when they can); number comes
    // back in its diallable form.
    QString Check(const QString &name, QString *number, qint64 exceptId = 0) const;

private:
    bool ready(QString *error);
    void sort();

    DBUtil *m_db;
    QString m_loginId;
    bool m_tableReady = false;
    QList<Contact> m_contacts;
};
