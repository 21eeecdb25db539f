// Thin helper over the local SQLite database file; every engine failure becomes a DBError.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Carries "SQLite3 error: " followed by the engine's message.
class DBError : public std::runtime_error {
public:
    explicit DBError(const QString &engineMessage);
    // An error of the helper itself, carrying exactly text.
    static DBError plain(const QString &text);
    QString text() const { return QString::fromUtf8(what()); }

private:
    struct Whole {};
    DBError(Whole, const std::string &whole) : std::runtime_error(whole) {}
};

// A value bound to a statement parameter.
using DBValue = std::variant<std::monostate, int, qint64, double, QString, QByteArray>;
using DBBindings = std::vector<DBValue>;

// Cursor over the rows of a query; owned by the caller.
class DBQuery {
public:
    ~DBQuery();
    DBQuery(const DBQuery &) = delete;
    DBQuery &operator=(const DBQuery &) = delete;
    // Advances to the next row; false when there is none (or stepping failed).
    bool Next();
    // Stepping failed (a locked or damaged file): the rows ended early, not because there were no more.
    bool Failed() const { return m_failed; }
    QString FieldAsString(int i) const;
    int FieldAsInteger(int i) const;
    qint64 FieldAsInt64(int i) const;
    double FieldAsDouble(int i) const;
    QByteArray FieldAsBlob(int i) const;

private:
    friend class DBUtil;
    explicit DBQuery(sqlite3_stmt *stmt) : m_stmt(stmt) {}
    sqlite3_stmt *m_stmt;
    bool m_failed = false;
};

class DBUtil {
public:
    // Opens (creating when missing) the database file; throws DBError when it cannot, or when the file is not
    // a database or fails SQLite's quick integrity check. Deleted content is overwritten in the file.
    explicit DBUtil(const QString &AFileName);
    ~DBUtil();
    DBUtil(const DBUtil &) = delete;
    DBUtil &operator=(const DBUtil &) = delete;

    void Close();
    bool Active() const { return FDB != nullptr; }
    bool CreateTable(const QString &ATableName, const QString &ACreateSql);
    int ExecSql(const QString &ASql);
    int ExecSql(const QString &ASql, const DBBindings &ABindings);
    std::unique_ptr<DBQuery> Query(const QString &ASql);
    std::unique_ptr<DBQuery> Query(const QString &SQL, const DBBindings &Bindings);
    qint64 QueryLong(const QString &ASql);
    QString QueryString(const QString &ASql);
    int UpdateBlob(const QString &ASql, const QByteArray &AStream);
    void BeginTrans();
    void EndTrans(bool ACommit);
    void Compress();
    QStringList TableList() const { return FTableList; }

private:
    sqlite3 *checkedDb() const;
    void checkIntact();
    sqlite3_stmt *prepare(const QString &sql, const DBBindings &bindings);
    void raise() const;

    sqlite3 *FDB = nullptr;
    QStringList FTableList;
    bool FInTransaction = false;
};
