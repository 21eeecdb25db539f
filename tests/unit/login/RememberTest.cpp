// The remembered login across program restarts: which fields come back, automatic login once per run, the
// protected password, and a workstation without a database.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/ProtectedStore.h"
#include "core/UDBUtil.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using quortest::spin;
using quortest::waitFor;

namespace {

class Remember : public quortest::AppFixture {
protected:
    // The program signs in by itself here (automatic login), outside the fixture's login: the whole test
    // holds the listener ports' turn.
    const quortest::ListenPortTurn turn;

    size_t loginRequests() const { return server->requests("/client/api/login.json").size(); }

    // Lets the posted automatic-login message run.
    void settle() { spin(100); }

    QString storedPassword() const {
        DBUtil db("./db/data.db");
        const auto q = db.Query("select password from user_remenber");
        return q->Next() ? q->FieldAsString(0) : QString("<no row>");
    }
};

TEST_F(Remember, CheckBoxCombinationsAcrossARestart) {
    const struct {
        bool remember, autoLogin;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "remember " << c.remember << " auto " << c.autoLogin);
        ctrlForm->GetDB()->ExecSql("delete from user_remenber");
        restart();
        settle();
        loginForm->RemenberPasswordCheckBox->setChecked(c.remember);
        loginForm->AutoLoginCheckBox->setChecked(c.autoLogin);
        ASSERT_TRUE(login("1001"));

        const size_t before = loginRequests();
        restart();
        EXPECT_EQ(loginForm->FieldValue(loginForm->hostField), serverHostField());
        EXPECT_EQ(loginForm->FieldValue(loginForm->loginIdField), c.remember ? "1001" : "");
        EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), c.remember ? "1001pass" : "");
        EXPECT_EQ(loginForm->passwordField->echoMode(), c.remember ? QLineEdit::Password : QLineEdit::Normal);
        EXPECT_EQ(loginForm->RemenberPasswordCheckBox->isChecked(), c.remember);
        EXPECT_EQ(loginForm->AutoLoginCheckBox->isChecked(), c.autoLogin);
        EXPECT_EQ(loginForm->IsRememberedAutoLogin(), c.autoLogin);
        settle();

        EXPECT_EQ(loginRequests(), before + (c.autoLogin && c.remember ? 1 : 0));
        EXPECT_EQ(mainForm->isVisible(), c.autoLogin && c.remember);
        // Automatic login without a remembered password finds empty fields.
        EXPECT_EQ(loginForm->MessageArea->text(), c.autoLogin && !c.remember ? "请完成必填项后登入" : "");
    }
}

TEST_F(Remember, AutomaticLoginRunsOnceAndNotAfterReLogin) {
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    loginForm->AutoLoginCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));
    restart();
    settle();
    ASSERT_TRUE(mainForm->isVisible());
    EXPECT_EQ(loginRequests(), 2u);

    // The login window shown again by re-login keeps its fields and waits for the agent.
    mainForm->hide();
    loginForm->show();
    settle();
    EXPECT_EQ(loginRequests(), 2u);
    EXPECT_EQ(loginForm->FieldValue(loginForm->loginIdField), "1001");
    EXPECT_FALSE(loginForm->IsAutoLoginPending());
}

TEST_F(Remember, AFailedFirstAttemptEndsThePendingAutomaticLogin) {
    loginForm->AutoLoginCheckBox->setChecked(true);
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));
    destroyWindows();
    server->scriptAnswer("/client/api/login.json", {{"code", 5}, {"message", "维护中"}}, 1);
    createWindows();
    settle();
    EXPECT_EQ(loginForm->MessageArea->text(), "维护中");
    loginForm->hide();
    loginForm->show();
    settle();
    EXPECT_EQ(loginRequests(), 2u);
}

TEST_F(Remember, APasswordThatCannotBeProtectedLeavesNoOlderAutomaticLoginBehind) {
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    loginForm->AutoLoginCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));

    // The next agent signs in while no key can be made: a file stands where the key's folder belongs.
    const QString keyFolder = QFileInfo(ProtectedStore::KeyFilePath()).absolutePath();
    const QString aside = keyFolder + ".aside";
    QDir(aside).removeRecursively();
    ASSERT_TRUE(QDir().rename(keyFolder, aside));
    QFile blocker(keyFolder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ctrlForm->ReLogin();
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    loginForm->AutoLoginCheckBox->setChecked(true);
    const bool signedIn = login("1002");
    QFile::remove(keyFolder);
    QDir().rename(aside, keyFolder);
    ASSERT_TRUE(signedIn);

    // The restart finds the last agent, without a password, and signs nobody in by itself.
    restart();
    settle();
    EXPECT_EQ(loginForm->FieldValue(loginForm->loginIdField), "1002");
    EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "");
    EXPECT_FALSE(loginForm->IsRememberedAutoLogin());
    EXPECT_FALSE(mainForm->isVisible());
    EXPECT_EQ(storedPassword(), "");
}

TEST_F(Remember, PasswordIsStoredProtectedAndOnlyWhenAsked) {
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));
    const QString stored = storedPassword();
    EXPECT_TRUE(stored.startsWith(ProtectedStore::Prefix())) << stored.toStdString();
    EXPECT_EQ(ProtectedStore::Unprotect(stored), "1001pass");
    QFile file("./db/data.db");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("1001pass"));

    // Without "记住密码" the row keeps the host and the boxes only.
    restart();
    loginForm->RemenberPasswordCheckBox->setChecked(false);
    ASSERT_TRUE(login("1001"));
    EXPECT_EQ(storedPassword(), "");
    const auto lines = ctrlForm->QueryRemeners(QString());
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, QStringList({"host=" + serverHostField(), "loginId=", "password=", "remenber=0",
                                   "autoLogin=0"}));
}

TEST_F(Remember, QueryByHostFindsOnlyThatHost) {
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));
    EXPECT_TRUE(ctrlForm->QueryRemeners(serverHostField()).has_value());
    EXPECT_FALSE(ctrlForm->QueryRemeners("10.9.9.9").has_value());
    // A host with a quote is a bound value, not statement text.
    EXPECT_FALSE(ctrlForm->QueryRemeners("x' or '1'='1").has_value());
}

class LegacyRow : public quortest::AppFixture {
protected:
    LegacyRow() {
        // A row written before passwords were protected.
        beforeWindows = [this] {
            QDir().mkpath("./db");
            DBUtil db("./db/data.db");
            db.ExecSql("create table \"user_remenber\"([id] INT PRIMARY KEY NOT NULL, [host] VARCHAR(64), "
                       "[loginId] VARCHAR(32), [password] VARCHAR(64), [remenberLoginUser] INT DEFAULT 0, "
                       "[autoLogin] INT DEFAULT 0);");
            db.ExecSql("insert into user_remenber values(1, ?, '1001', '1001pass', 1, 0)",
                       DBBindings{serverHostField()});
        };
    }
};

TEST_F(LegacyRow, UnprotectedValueIsReadAsItIsAndSavedProtected) {
    EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "1001pass");
    {
        const quortest::ListenPortTurn turn;
        loginForm->Loginbtn->click();
    }
    ASSERT_NE(ctrlForm->GetUser(), nullptr);
    DBUtil db("./db/data.db");
    const auto q = db.Query("select password from user_remenber");
    ASSERT_TRUE(q->Next());
    EXPECT_TRUE(ProtectedStore::IsProtected(q->FieldAsString(0)));
    EXPECT_EQ(ProtectedStore::Unprotect(q->FieldAsString(0)), "1001pass");
}

TEST_F(LegacyRow, UnprotectedValueIsProtectedInTheFileOnceTheLoginWindowHasReadIt) {
    // The window shows the remembered login without any sign-in, and the file holds the password in no
    // readable form from then on.
    EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "1001pass");
    QFile file("./db/data.db");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("1001pass"));
    DBUtil db("./db/data.db");
    const auto q = db.Query("select password from user_remenber");
    ASSERT_TRUE(q->Next());
    EXPECT_TRUE(ProtectedStore::IsProtected(q->FieldAsString(0)));
    // A restart reads it back.
    restart();
    EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "1001pass");
}

class NoDatabase : public quortest::AppFixture {
protected:
    NoDatabase() {
        // A file where the database folder should be: the database cannot be opened.
        beforeWindows = [this] { workDir->writeFile("db", "not a folder"); };
    }
};

TEST_F(NoDatabase, LoginWorksAndNothingIsRemembered) {
    EXPECT_EQ(ctrlForm->GetDB(), nullptr);
    EXPECT_EQ(boxes.size(), 1u);
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    loginForm->AutoLoginCheckBox->setChecked(true);
    ASSERT_TRUE(login("1001"));
    EXPECT_FALSE(ctrlForm->QueryRemeners(QString()).has_value());
    // Nothing is created; the defaults apply.
    EXPECT_EQ(mainForm->BaseRingSound, 100);
    EXPECT_TRUE(ctrlForm->QueryOptionSetList().isEmpty());

    restart();
    spin(100);
    EXPECT_EQ(loginForm->FieldValue(loginForm->hostField), "127.0.0.1");
    EXPECT_EQ(loginForm->FieldValue(loginForm->loginIdField), "");
    EXPECT_FALSE(loginForm->AutoLoginCheckBox->isChecked());
    EXPECT_FALSE(mainForm->isVisible());
}

} // namespace
