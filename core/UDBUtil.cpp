// The local SQLite database helper: opening (and refusing damaged files), statements, queries, cursors.
#include "core/UDBUtil.h"

#include "core/PrivateFiles.h"

#include <QFile>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

// The message is stored as UTF-8 because text() decodes what() as UTF-8.
DBError::DBError(const QString &engineMessage)
    : std::runtime_error(("SQLite3 error: " + engineMessage).toUtf8().toStdString()) {}

// The Whole tag picks the private constructor, which adds no "SQLite3 error: " prefix.
DBError DBError::plain(const QString &text) {
    return DBError(Whole{}, text.toUtf8().toStdString());
}

DBQuery::~DBQuery() {
    sqlite3_finalize(m_stmt);
}

// Callers must stop at the first false: stepping a finished statement again makes SQLite restart
// the query from its first row.
bool DBQuery::Next() {
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        m_failed = true;
    return rc == SQLITE_ROW;
}

// The text is fetched before its length, so that the byte count is that of the UTF-8 form. SQL
// NULL gives a null string.
QString DBQuery::FieldAsString(int i) const {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, i)) : QString();
}

// SQLite converts other types: NULL reads as 0, and a value beyond 32 bits loses its upper bits,
// so large numbers need FieldAsInt64.
int DBQuery::FieldAsInteger(int i) const {
    return sqlite3_column_int(m_stmt, i);
}

qint64 DBQuery::FieldAsInt64(int i) const {
    return sqlite3_column_int64(m_stmt, i);
}

double DBQuery::FieldAsDouble(int i) const {
    return sqlite3_column_double(m_stmt, i);
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
// an empty array.
QByteArray DBQuery::FieldAsBlob(int i) const {
    const void *data = sqlite3_column_blob(m_stmt, i);
    return data ? QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(m_stmt, i)) : QByteArray();
}

DBUtil::DBUtil(const QString &AFileName) {
    // The database holds the agent's login and options: the agent's alone, made so before SQLite creates
    // it with the session's umask, and narrowed when it was left wider. SQLite gives its journal the
    // database's modes.
    if (!AFileName.isEmpty() && !AFileName.startsWith(':') && !AFileName.startsWith(QLatin1String("file:"))) {
        // O_EXCL makes this succeed only for a new file; when one exists the open fails, which is
        // fine, and Narrow below deals with its modes.
        const int fd = ::open(QFile::encodeName(AFileName).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        PrivateFiles::Narrow(AFileName);
    }
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(AFileName.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // There is no handle to ask when SQLite could not allocate one, so the text then comes
        // from the result code. A failed open can still leave a handle that must be closed.
        const QString message =
            db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        throw DBError(message);
    }
    FDB = db;
    // A file that is no database, or a damaged one, opens fine and fails only when read: it is refused here,
    // so that nothing is ever written into it and its users run as without a database.
    try {
        // Preparing this query makes SQLite read the schema, so a file that is no database throws
        // in prepare(); QueryLong itself would turn a failed step into 0.
        QueryLong("select count(*) from sqlite_master");
        checkIntact();
        // Deleted and replaced rows are overwritten with zeros, so a replaced password (or any other
        // forgotten value) leaves no old page content behind in the file.
        ExecSql(QStringLiteral("PRAGMA secure_delete=ON"));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close(FDB);
        FDB = nullptr;
        throw;
    }
}

// A sound file yields the single row "ok"; otherwise the rows describe problems, so the first row
// decides. The verdict is copied before finalizing, which frees the column text.
void DBUtil::checkIntact() {
    sqlite3_stmt *stmt = prepare(QStringLiteral("pragma quick_check"), {});
    const int rc = sqlite3_step(stmt);
    const QString verdict =
        rc == SQLITE_ROW ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)))
                         : QString();
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW)
        raise();
    if (verdict != QLatin1String("ok"))
        throw DBError(QStringLiteral("database disk image is malformed"));
}

DBUtil::~DBUtil() {
    Close();
}

void DBUtil::Close() {
    if (FDB) {
        // The v2 call tolerates a DBQuery that is still alive: SQLite keeps the connection until
        // its last statement is finalized.
        sqlite3_close_v2(FDB);
        FDB = nullptr;
    }
    FTableList.clear();
    FInTransaction = false;
}

sqlite3 *DBUtil::checkedDb() const {
    if (!FDB)
        throw DBError("database is not connected.");
    return FDB;
}

// Reports the connection's most recent error, so call it directly after the failure, before other
// SQLite work replaces the message.
void DBUtil::raise() const {
    throw DBError(QString::fromUtf8(sqlite3_errmsg(FDB)));
}

// Compiles the first statement in sql and ignores any text after it. The caller owns the result
// and must finalize it; on failure it is finalized here before the throw.
sqlite3_stmt *DBUtil::prepare(const QString &sql, const DBBindings &bindings) {
    sqlite3 *db = checkedDb();
    sqlite3_stmt *stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        raise();
    }
    // Empty text or a bare comment compiles without error but yields no statement.
    if (!stmt)
        throw DBError("not an SQL statement.");
    for (size_t i = 0; i < bindings.size(); ++i) {
        // SQLite numbers parameters from 1, so bindings[0] goes to the first "?". A surplus
        // binding is a range error and throws; a parameter left without one stays NULL.
        const int idx = int(i) + 1;
        int rc = SQLITE_OK;
        const DBValue &v = bindings[i];
        if (std::holds_alternative<std::monostate>(v))
            rc = sqlite3_bind_null(stmt, idx);
        else if (auto p = std::get_if<int>(&v))
            rc = sqlite3_bind_int(stmt, idx, *p);
        else if (auto p = std::get_if<qint64>(&v))
            rc = sqlite3_bind_int64(stmt, idx, *p);
        else if (auto p = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt, idx, *p);
        else if (auto p = std::get_if<QString>(&v)) {
            const QByteArray utf8 = p->toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is
            // destroyed before the statement is stepped.
            rc = sqlite3_bind_text(stmt, idx, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else if (auto p = std::get_if<QByteArray>(&v))
            rc = sqlite3_bind_blob(stmt, idx, p->constData(), int(p->size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            raise();
        }
    }
    return stmt;
}

// Without an open database this returns false instead of throwing. Names are compared in lower
// case because SQLite treats table names as case-insensitive.
bool DBUtil::CreateTable(const QString &ATableName, const QString &ACreateSql) {
    if (!FDB)
        return false;
    auto q = Query("select count(*) from sqlite_master where type = 'table' and lower(name) = lower(?)",
                   {ATableName});
    const bool exists = q->Next() && q->FieldAsInteger(0) > 0;
    // Finalizes the SELECT, so its read has ended before ACreateSql runs.
    q.reset();
    if (!exists)
        ExecSql(ACreateSql);
    // Reached for existing tables too, so the list holds the names asked for since opening, with
    // repeats if a name is passed twice.
    FTableList.append(ATableName);
    return true;
}

// Runs every statement in ASql, unlike the overload with bindings. Failure is told by exception
// alone; the result is always 0.
int DBUtil::ExecSql(const QString &ASql) {
    sqlite3 *db = checkedDb();
    char *err = nullptr;
    if (sqlite3_exec(db, ASql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        const QString message = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_free(err);
        throw DBError(message);
    }
    return 0;
}

int DBUtil::ExecSql(const QString &ASql, const DBBindings &ABindings) {
    sqlite3_stmt *stmt = prepare(ASql, ABindings);
    int rc;
    // Rows are discarded, but stepping goes on to the end so that a statement that returns rows
    // also runs to completion.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        raise();
    return 0;
}

std::unique_ptr<DBQuery> DBUtil::Query(const QString &ASql) {
    return Query(ASql, {});
}

std::unique_ptr<DBQuery> DBUtil::Query(const QString &SQL, const DBBindings &Bindings) {
    return std::unique_ptr<DBQuery>(new DBQuery(prepare(SQL, Bindings)));
}

// Gives 0 for no row, for NULL and for a failed step alike; use Query with Failed() where the
// difference matters.
qint64 DBUtil::QueryLong(const QString &ASql) {
    auto q = Query(ASql);
    return q->Next() ? q->FieldAsInt64(0) : 0;
}

QString DBUtil::QueryString(const QString &ASql) {
    auto q = Query(ASql);
    return q->Next() ? q->FieldAsString(0) : QString();
}

// ASql needs one parameter, which receives the bytes as a blob.
int DBUtil::UpdateBlob(const QString &ASql, const QByteArray &AStream) {
    return ExecSql(ASql, {AStream});
}

// SQLite does not nest BEGIN, so a second call is refused here. The flag is set only after BEGIN
// has succeeded.
void DBUtil::BeginTrans() {
    checkedDb();
    if (FInTransaction)
        throw DBError::plain("Transaction is already opened.");
    ExecSql("BEGIN TRANSACTION;");
    FInTransaction = true;
}

void DBUtil::EndTrans(bool ACommit) {
    checkedDb();
    FInTransaction = false;
    ExecSql(ACommit ? "COMMIT;" : "ROLLBACK;");
}

void DBUtil::Compress() {
    // "VACUUM <name>" names a schema, not a table; one plain VACUUM compacts the whole file.
    checkedDb();
    // SQLite refuses VACUUM inside a transaction, so calling this between BeginTrans and EndTrans
    // throws.
    ExecSql("VACUUM;");
}
