// The database helper: table registration, bound statements, cursors, its error texts and what it leaves
// in the file.
#include "core/UDBUtil.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

// Turns a thrown DBError into its text, so tests can compare the exact message; "no error" means
// nothing was thrown, and any other exception type escapes. The tests use it around DBUtil calls
// on database files in a temporary working directory, which must be created before the database is
// opened by its relative name. Where the file itself is examined, DBUtil lives in an inner scope
// so that it is closed first.
std::string errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const DBError &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(DBUtil, CreateTableFindsExistingTableWhateverItsCase) {
    quortest::TempWorkDir dir;
    DBUtil db("t.db");
    ASSERT_TRUE(db.Active());
    EXPECT_TRUE(db.CreateTable("user_options",
                               "create table \"user_options\"([id] INT PRIMARY KEY NOT NULL, [v] TEXT);"));
    db.ExecSql("insert into user_options values (?, ?)", {1, QString("keep")});
    // A differently written name finds the table; the (broken) creation text is never run.
    EXPECT_TRUE(db.CreateTable("USER_OPTIONS", "this is not sql"));
    EXPECT_EQ(db.QueryString("select v from user_options"), "keep");
    // The list holds both spellings although the database has one table, so it records registered
    // names and is not a reading of the schema.
    EXPECT_EQ(db.TableList(), (QStringList{"user_options", "USER_OPTIONS"}));
}

TEST(DBUtil, QueriesBindAndReadValues) {
    quortest::TempWorkDir dir;
    DBUtil db("t.db");
    // Without bound values, one ExecSql call runs several statements.
    db.ExecSql("create table t(a INT, b TEXT, c BLOB, d REAL); create table u(x INT);");
    // 1 << 40 is 1099511627776, too large for 32 bits. The text would end its literal and drop u
    // if it were pasted into the SQL, and the blob starts with a zero byte, hence its explicit
    // length of 2.
    db.ExecSql("insert into t values (?, ?, ?, ?)",
               {qint64(1) << 40, QStringLiteral("中文'; drop table u;--"), QByteArray("\0\1", 2), 2.5});
    // A default DBValue is bound as NULL, which is why this row matches "b is null" below. SQLite
    // sorts NULL lowest, so descending order puts it second.
    db.ExecSql("insert into t values (?, ?, ?, ?)", {DBValue{}, DBValue{}, DBValue{}, DBValue{}});
    auto q = db.Query("select a, b, c, d from t where b = ? or b is null order by a desc",
                      {QStringLiteral("中文'; drop table u;--")});
    ASSERT_TRUE(q->Next());
    EXPECT_EQ(q->FieldAsInt64(0), qint64(1) << 40);
    EXPECT_EQ(q->FieldAsString(1), QStringLiteral("中文'; drop table u;--"));
    EXPECT_EQ(q->FieldAsBlob(2), QByteArray("\0\1", 2));
    EXPECT_DOUBLE_EQ(q->FieldAsDouble(3), 2.5);
    ASSERT_TRUE(q->Next());
    EXPECT_EQ(q->FieldAsString(1), "");
    EXPECT_EQ(q->FieldAsInteger(0), 0);
    EXPECT_FALSE(q->Next());
    EXPECT_EQ(db.QueryLong("select count(*) from u"), 0);

    // A result without rows gives the same empty text and 0 as a NULL column, so callers cannot
    // tell the two apart.
    EXPECT_EQ(db.QueryString("select b from t where 0"), "");
    EXPECT_EQ(db.QueryLong("select a from t where 0"), 0);
}

TEST(DBUtil, ErrorsCarryTheEngineMessage) {
    quortest::TempWorkDir dir;
    DBUtil db("t.db");
    // Query itself throws; no call to Next is needed to see the error.
    EXPECT_EQ(errorOf([&] { db.Query("select * from missing"); }), "SQLite3 error: no such table: missing");
    // Statements before the failing one keep their effect: x exists afterwards with one row, which
    // the following checks rely on.
    EXPECT_EQ(errorOf([&] {
                  db.ExecSql("create table x(a INT PRIMARY KEY NOT NULL); insert into x values(1);"
                             "insert into x values(1);");
              }),
              "SQLite3 error: UNIQUE constraint failed: x.a");
    EXPECT_EQ(errorOf([&] { db.ExecSql("insert into x values(?)", {1}); }),
              "SQLite3 error: UNIQUE constraint failed: x.a");

    db.BeginTrans();
    // The refused second BeginTrans leaves the first transaction open, so EndTrans(false) still
    // rolls back the insert of 2 and the count stays 1.
    EXPECT_EQ(errorOf([&] { db.BeginTrans(); }), "Transaction is already opened.");
    db.ExecSql("insert into x values(2)");
    db.EndTrans(false);
    EXPECT_EQ(db.QueryLong("select count(*) from x"), 1);

    db.Close();
    EXPECT_FALSE(db.Active());
    // On a closed database CreateTable reports failure by its return value, while queries throw.
    EXPECT_FALSE(db.CreateTable("x", "create table x(a)"));
    EXPECT_EQ(errorOf([&] { db.QueryLong("select 1"); }), "SQLite3 error: database is not connected.");
}

TEST(DBUtil, UnopenableOrCorruptFileIsAnError) {
    quortest::TempWorkDir dir;
    // SQLite creates a missing file but not the folders above it.
    EXPECT_EQ(errorOf([] { DBUtil db("no/such/folder/t.db"); }),
              "SQLite3 error: unable to open database file");
    dir.writeFile("corrupt.db", QByteArray(4096, 'x'));
    // SQLite reads a file's header only on first access, so the constructor must already touch the
    // content for this error to appear here.
    EXPECT_EQ(errorOf([] { DBUtil db("corrupt.db"); }), "SQLite3 error: file is not a database");
}

TEST(DBUtil, ReplacedAndDeletedValuesLeaveNoTraceInTheFile) {
    quortest::TempWorkDir dir;
    const auto fileBytes = [] {
        QFile f("t.db");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    {
        DBUtil db("t.db");
        db.ExecSql("create table t(id INT, v TEXT)");
        db.ExecSql("insert into t values (1, 'first-secret-value'), (2, 'second-secret-value')");
    }
    // Shows that values are stored as readable text; without this, their absence later would prove
    // nothing.
    ASSERT_TRUE(fileBytes().contains("first-secret-value"));
    {
        DBUtil db("t.db");
        // The new value is much shorter than the old one, 5 characters against 18, so remains of
        // the old text could survive in the page unless freed bytes are overwritten.
        db.ExecSql("update t set v = 'short' where id = 1");
        db.ExecSql("delete from t where id = 2");
    }
    // What someone reading the file afterwards could find.
    const QByteArray bytes = fileBytes();
    EXPECT_FALSE(bytes.contains("first-secret-value"));
    EXPECT_FALSE(bytes.contains("second-secret-value"));
    // Guards against an empty read, since fileBytes returns nothing when the file cannot be opened
    // and the two checks above would then pass.
    EXPECT_TRUE(bytes.contains("short"));
}
