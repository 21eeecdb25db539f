// Signing in through the login window against the in-process server: the signed-in state it starts, every
// failure the agent can meet, and the guard against a second attempt.
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"

#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

using quortest::spin;
using quortest::waitFor;

namespace {

// The status codes from all agents' requests, in the order the server lists them. Repeats are
// kept, so a status sent twice shows up in a comparison.
QStringList statusesSent(devserver::DevServer &server) {
    QStringList codes;
    for (const auto &r : server.requests("/client/api/change_status.json"))
        codes << QString::fromStdString(r.field("status"));
    return codes;
}

// Adds nothing to the fixture; it gives the tests below their suite name.
class LoginFlow : public quortest::AppFixture {};

TEST_F(LoginFlow, SuccessBuildsTheRecordStartsTheSoftphoneAndEndsTheFirstWrapUpIdle) {
    ASSERT_TRUE(login("1001"));

    const TUserBean *user = ctrlForm->GetUser();
    EXPECT_EQ(user->GetUserId(), "1");
    EXPECT_EQ(user->GetLoginId(), "1001");
    // The record holds the password in its encoded form, not as it was typed.
    EXPECT_EQ(user->GetPassword(), TLoginForm::EncodePassword("1001pass", HttpUtil::SignKey()));
    EXPECT_EQ(user->GetSipNumber(), "8001");
    EXPECT_EQ(user->GetSipPassword(), "8001pass");
    EXPECT_EQ(user->GetSipHost(), "127.0.0.1");
    EXPECT_EQ(user->GetSipPort(), "5060");
    EXPECT_EQ(user->GetIconPath(), "images/head/agent1001.png");
    EXPECT_EQ(user->GetRealName(), "张晓明");
    EXPECT_FALSE(user->GetDisablePhone());
    EXPECT_EQ(user->GetVerson(), "4");
    EXPECT_EQ(user->GetArrangeSeconds(), 5);
    EXPECT_FALSE(user->GetToken().isEmpty());
    EXPECT_EQ(BaseUrl, QString::fromStdString(server->baseUrl()));

    // The login carries exactly the two fields, unsigned.
    const auto logins = server->requests("/client/api/login.json");
    ASSERT_EQ(logins.size(), 1u);
    // Compares the whole list of names, so any additional field, a signature for instance, would
    // fail here.
    EXPECT_EQ(logins[0].fieldNames(), (std::vector<std::string>{"loginId", "password"}));

    // The engine starts with the SIP account, registers for 1800 s and keeps the NAT binding alive.
    ASSERT_NE(fake(), nullptr);
    const QStringList init = fake()->lastCall("Initialize");
    ASSERT_EQ(init.size(), 12);
    // Takes arguments 2 to 8 of the twelve, counted from 0. Arguments 0, 1, 9 and 10 are not
    // checked, and the last one is compared separately below.
    EXPECT_EQ(init.mid(2, 7),
              QStringList({"8001", "8001", "8001", "8001pass", "127.0.0.1", "127.0.0.1", "5060"}));
    EXPECT_EQ(init.last(), "true");
    const QStringList ops = fake()->log();
    // The log entry carries its arguments, so it is found by its beginning.
    const int initAt = int(ops.indexOf(QRegularExpression("^Initialize\\(.*")));
    ASSERT_GE(initAt, 0);
    // The two entries directly after Initialize: registration and keep-alive follow in this order
    // with no other engine call between them.
    EXPECT_EQ(ops.mid(initAt + 1, 2), QStringList({"RegisterToProxy(1800)", "EnableKeepAlive(3)"}));

    EXPECT_TRUE(mainForm->isVisible());
    EXPECT_FALSE(loginForm->isVisible());
    EXPECT_EQ(mainForm->UserSipNumberLabel->text(), "内线号码：8001");
    // Read before any waiting, while the countdown still shows its first value, the 5 seconds from
    // the user record.
    EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 整理中... 5");
    // The wrap-up's status goes without holding up the countdown.
    EXPECT_TRUE(waitFor([&] { return mainForm->StatusesSettled(); }));
    // Just the wrap-up status so far. Ending the wrap-up adds the second code, so the idle status
    // is not sent early.
    EXPECT_EQ(statusesSent(*server), QStringList({"70"}));
    finishWrapUp();
    EXPECT_EQ(statusesSent(*server), QStringList({"70", "10"}));
    EXPECT_EQ(mainForm->StatusTextShowLabel->text(), " 空闲");
    EXPECT_TRUE(boxes.empty()) << boxTexts().join("|").toStdString();
}

TEST_F(LoginFlow, EmptyFieldsAreRefusedWithoutARequest) {
    const QString host = serverHostField();
    const struct {
        QString host, loginId, password;
    } cases[] = {{"", "1001", "1001pass"}, {host, "", "1001pass"}, {host, "1001", ""}};
    for (const auto &c : cases) {
        submitLogin(c.loginId, c.password, c.host);
        EXPECT_EQ(loginForm->MessageArea->text(), "请完成必填项后登入");
    }
    // Typing the placeholder's own text counts as empty too.
    submitLogin("1001", "1001pass", TLoginForm::Placeholder(loginForm->hostField));
    EXPECT_EQ(loginForm->MessageArea->text(), "请完成必填项后登入");
    // No request at all means that the fields are checked before anything goes to the server.
    EXPECT_TRUE(server->requests("/client/api/login.json").empty());
    EXPECT_EQ(ctrlForm->GetUser(), nullptr);
}

TEST_F(LoginFlow, TransportFailuresAndBadAnswersShowTheirMessages) {
    using devserver::FailureKind;
    const QString noConnection = "连接服务器失败，请检查您的网络";
    const QString badAnswer = "请求服务器错误，请联系系统管理员";
    // A case holds either a scripted transport failure or, with failure unset, the exact body of
    // the answer. White space before or after the object makes the answer a bad one, although JSON
    // itself allows it there.
    const struct {
        std::optional<FailureKind> failure;
        std::string raw;
        QString expected;
    } cases[] = {
        {FailureKind::CloseWithoutAnswer, {}, noConnection},
        {FailureKind::Status500, {}, noConnection},
        {FailureKind::CloseMidBody, {}, noConnection},
        // A redirect is not followed: the moved page would have answered code 0.
        {FailureKind::Redirect, {}, noConnection},
        {FailureKind::NotJson, {}, badAnswer},
        {std::nullopt, "", "获取服务器数据失败，请联系系统管理员"},
        {std::nullopt, "{\"code\":0,\"sipNumber\":\"8001\"} \n", badAnswer},
        {std::nullopt, "{\"code\":0}\n", badAnswer},
        {std::nullopt, " {\"code\":0}", badAnswer},
        {std::nullopt, "{\"message\":\"no code\"}", badAnswer},
        {std::nullopt, "{\"code\":0,}", badAnswer},
        {std::nullopt, "{\"code\":1,\"message\":\"账号已停用\"}", "账号已停用"},
        {std::nullopt, "{\"code\":3}", ""},
    };
    for (const auto &c : cases) {
        server->clearFailures();
        server->clearAnswers();
        // A failure takes precedence; raw is used just when there is none, which is why the empty
        // body needs nullopt beside it.
        if (c.failure)
            server->scriptFailure("/client/api/login.json", {*c.failure, -1});
        else
            server->scriptRawAnswer("/client/api/login.json", c.raw, 1);
        // Gives the label a known old text. The last case, code 3 without a message, expects an
        // empty label, which this shows to have been cleared and not merely left untouched.
        loginForm->MessageArea->setText("previous");
        submitLogin("1001", "1001pass");
        // The pointer difference is the index of the case, which tells apart cases whose raw text
        // is empty.
        EXPECT_EQ(loginForm->MessageArea->text(), c.expected) << "case " << (&c - cases) << " " << c.raw;
        EXPECT_TRUE(loginForm->Loginbtn->isEnabled());
        EXPECT_EQ(ctrlForm->GetUser(), nullptr);
        // No engine was created either, so each of these logins ended before the softphone was
        // started.
        EXPECT_EQ(fake(), nullptr);
    }
    // The server's own refusal of a wrong password.
    server->clearFailures();
    server->clearAnswers();
    // With the scripts cleared, the server answers by its own rules, and its message is shown to
    // the agent as it came.
    submitLogin("1001", "wrong");
    EXPECT_EQ(loginForm->MessageArea->text(), "密码错误");
    EXPECT_TRUE(loginForm->isVisible());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(LoginFlow, NoServerAtAllIsAConnectionFailure) {
    // With nothing listening the agent reads the same message as when a connection is cut off.
    server->stop();
    submitLogin("1001", "1001pass");
    EXPECT_EQ(loginForm->MessageArea->text(), "连接服务器失败，请检查您的网络");
}

TEST_F(LoginFlow, AnswerMembersAreReadWithTheirDefaultsAndConversions) {
    using nlohmann::json;
    // The smallest answer used here that still signs in. Each case lays its extra members over it.
    const json base = {{"code", 0}, {"sipNumber", "8001"}, {"sipPassword", "8001pass"}};
    // Seconds that are missing, 0 or 2 all become 3, while 10 stays 10. The phone is disabled by 1
    // or "1", but not by a JSON true.
    const struct {
        json extra;
        int arrange;
        QString version;
        bool disablePhone;
    } cases[] = {
        {json::object(), 3, "2", false},
        {{{"arrangeSeconds", 0}}, 3, "2", false},
        {{{"arrangeSeconds", 2}}, 3, "2", false},
        {{{"arrangeSeconds", 10}, {"bigVersion", 3}}, 10, "3", false},
        {{{"disablePhone", 1}}, 3, "2", true},
        {{{"disablePhone", "1"}}, 3, "2", true},
        {{{"disablePhone", true}}, 3, "2", false},
        // Accepted codes: negative, and zero given as a string.
        {{{"code", -1}}, 3, "2", false},
        {{{"code", "0"}}, 3, "2", false},
    };
    for (const auto &c : cases) {
        json answer = base;
        // update() replaces members of the same name, so {"code", "0"} takes the place of the
        // numeric code instead of standing beside it.
        answer.update(c.extra);
        server->clearAnswers();
        server->scriptAnswer("/client/api/login.json", answer, 1);
        // The case before ended signed in, so the windows are put back by hand for the next login,
        // without a re-login in between.
        mainForm->hide();
        loginForm->show();
        submitLogin("1001", "1001pass");
        const TUserBean *user = ctrlForm->GetUser();
        ASSERT_NE(user, nullptr) << answer.dump() << " " << loginForm->MessageArea->text().toStdString();
        EXPECT_EQ(user->GetArrangeSeconds(), c.arrange) << answer.dump();
        EXPECT_EQ(user->GetVerson(), c.version) << answer.dump();
        EXPECT_EQ(user->GetDisablePhone(), c.disablePhone) << answer.dump();
        // Members absent from the answer are read as empty strings.
        EXPECT_EQ(user->GetUserId(), "");
        EXPECT_EQ(user->GetRealName(), "");
        // The softphone window has to work with the same seconds as the user record.
        EXPECT_EQ(mainForm->FArrangeSeconds, c.arrange);
    }
}

TEST_F(LoginFlow, EnterInAFieldLogsInOnceEvenWhenPressedAgainDuringTheRequest) {
    // Holds the answer back for 600 ms, which leaves room for the second Enter at 150 ms to fall
    // inside the request.
    server->scriptFailure("/client/api/login.json", {devserver::FailureKind::Delay, 1, 600});
    loginForm->SetFieldValue(loginForm->hostField, serverHostField());
    loginForm->SetFieldValue(loginForm->loginIdField, "1001");
    loginForm->SetFieldValue(loginForm->passwordField, "1001pass");
    bool secondSent = false;
    // This sign-in does not go through the fixture's login(), so the test takes the turn for the
    // listener ports itself.
    const quortest::ListenPortTurn turn;
    // Runs from the event loop that keeps turning while the login waits for its answer.
    QTimer::singleShot(150, [&] {
        QTest::keyClick(loginForm->loginIdField, Qt::Key_Return);
        secondSent = true;
    });
    // Returns after the login is over. If secondSent is then true, the second Enter came during
    // the request, and the single request counted below shows that it was ignored.
    QTest::keyClick(loginForm->passwordField, Qt::Key_Return);
    EXPECT_TRUE(secondSent);
    EXPECT_EQ(server->requests("/client/api/login.json").size(), 1u);
    EXPECT_TRUE(mainForm->isVisible());
    // Enter is never typed into the fields.
    EXPECT_EQ(loginForm->FieldValue(loginForm->passwordField), "1001pass");
    EXPECT_EQ(loginForm->FieldValue(loginForm->loginIdField), "1001");
}

TEST_F(LoginFlow, EnterOnTheWindowItselfLogsIn) {
    loginForm->SetFieldValue(loginForm->hostField, serverHostField());
    loginForm->SetFieldValue(loginForm->loginIdField, "1002");
    loginForm->SetFieldValue(loginForm->passwordField, "1002pass");
    const quortest::ListenPortTurn turn;
    // Sent to the window instead of a field, and with the keypad's Enter, where the test above
    // uses Return.
    QTest::keyClick(loginForm.get(), Qt::Key_Enter);
    ASSERT_NE(ctrlForm->GetUser(), nullptr);
    EXPECT_EQ(ctrlForm->GetUser()->GetLoginId(), "1002");
}

TEST_F(LoginFlow, ALongPasswordTravelsWithALineBreakInsideItsEncoding) {
    // 31 bytes: the outer Base64 exceeds 76 characters and breaks its line.
    const QString password = "p0123456789012345678901234567890";
    // The same encoding the login window applies, so the result can be compared with what the
    // server received.
    const QString encoded = TLoginForm::EncodePassword(password, HttpUtil::SignKey());
    EXPECT_TRUE(encoded.contains("\r\n"));
    // A refusal is enough here: the request is what matters, and the softphone need not start.
    server->scriptAnswer("/client/api/login.json", {{"code", 1}, {"message", "x"}}, 1);
    submitLogin("1001", password);
    const auto logins = server->requests("/client/api/login.json");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(QString::fromStdString(logins[0].field("password")), encoded);
    // Looks at the body as sent. The line break has to be percent-encoded there, while the decoded
    // field above gives it back unchanged.
    EXPECT_NE(logins[0].body.find("%0D%0A"), std::string::npos);
}

// An engine that is created normally but refuses to start.
class SipStartFailure : public quortest::AppFixture {
protected:
    SipStartFailure() {
        // Set in the constructor so that the hook is in place before any login creates the engine.
        onFakeCreated = [](FakeSipEngine &engine) { engine.setResult("Initialize", false); };
    }
};

TEST_F(SipStartFailure, RefusedOrRaisingEngineShowsTheBoxAndKeepsNoRecord) {
    const auto attempt = [this] {
        // Cleared for each attempt, so the comparison below proves exactly one box per attempt.
        boxes.clear();
        submitLogin("1001", "1001pass");
        EXPECT_EQ(boxTexts(), QStringList({"SIP线路注册失败"}));
        EXPECT_EQ(ctrlForm->GetUser(), nullptr);
        EXPECT_TRUE(loginForm->isVisible());
        EXPECT_FALSE(mainForm->isVisible());
        EXPECT_TRUE(loginForm->Loginbtn->isEnabled());
        // Registration is not reached when Initialize fails. After the second attempt the count
        // still covers both, since the engine is the same one.
        EXPECT_EQ(fake()->count("RegisterToProxy"), 0);
    };
    attempt();
    FakeSipEngine *first = fake();
    ASSERT_NE(first, nullptr);
    // An engine that raises counts as not started; the same user agent is tried again.
    first->setThrows("Initialize");
    attempt();
    // The same pointer shows that a failed start neither discards the engine nor creates another.
    EXPECT_EQ(fake(), first);
}

class SipPortNotANumber : public quortest::AppFixture {
protected:
    // A port with a letter in the middle, placed in the settings before the windows are created.
    SipPortNotANumber() { ini["defaultSipPort"] = "50x60"; }
};

TEST_F(SipPortNotANumber, IsAConnectionFailureAfterTheLoginWasRemembered) {
    loginForm->RemenberPasswordCheckBox->setChecked(true);
    submitLogin("1001", "1001pass");
    // The agent reads the connection message, although the server did accept the login.
    EXPECT_EQ(loginForm->MessageArea->text(), "连接服务器失败，请检查您的网络");
    EXPECT_EQ(ctrlForm->GetUser(), nullptr);
    // No engine exists, so the login stopped at the port, before the softphone was started.
    EXPECT_EQ(fake(), nullptr);
    const auto remembered = ctrlForm->QueryRemeners(QString());
    ASSERT_TRUE(remembered.has_value());
    // The row is already there, so remembering the login comes before the port is read.
    EXPECT_TRUE(remembered->contains("loginId=1001"));
}

TEST_F(LoginFlow, ListenerOpensOnTheFirstFreePortFrom12000) {
    // The ports from 12000 that cannot be bound, found by binding as any program would.
    const auto unbindable = [](int except = 0) {
        QList<int> held;
        for (int port = 12000; port < 12100; ++port) {
            QTcpServer probe;
            if (port != except && !probe.listen(QHostAddress::Any, quint16(port)))
                held << port;
        }
        return held;
    };
    // With 12000, 12001 and 12003 held, a search from 12000 gives 12002.
    const auto firstFree = [](const QList<int> &held, int from) {
        while (held.contains(from))
            ++from;
        return from;
    };
    // No other test process of this build takes a port while the turn is held, but one may give one back
    // (a test ending): then the round says nothing and is run again.
    bool decided = false;
    for (int round = 0; round < 5 && !decided; ++round) {
        // Declared before the blocker, so the blocker closes first and the turn is given up after
        // it.
        const quortest::ListenPortTurn turn;
        // The first free port is held here, so the login must take the one after it.
        QTcpServer blocker;
        // Another program may take the port between the search and this call; the round is then
        // skipped.
        if (!blocker.listen(QHostAddress::Any, quint16(firstFree(unbindable(), 12000))))
            continue;
        // Taken with the blocker in place, so its port is among those held.
        const QList<int> before = unbindable();
        ASSERT_TRUE(login("1001"));
        const int chosen = ctrlForm->GetHttpListenPort();
        // Tells whether the surroundings stayed the same during the login. If 12000 alone is
        // blocked, the client takes 12001; leaving 12001 out, the list is again just 12000, and
        // the round counts. Any difference means that a port was taken or freed meanwhile.
        if (unbindable(chosen) == before) {
            EXPECT_EQ(chosen, firstFree(before, 12000));
            decided = true;
        }
        // Closes the client's listener and brings back the login window for the next round.
        ctrlForm->ReLogin();
    }
    EXPECT_TRUE(decided) << "the ports in use kept changing";
}

TEST_F(LoginFlow, AListenerThatCannotOpenShowsItsBoxAndTheAgentStaysSignedIn) {
    // From the moment the softphone starts its engine, just before the listener opens, the program can open
    // no further socket (a workstation out of descriptors); the box gives the limit back.
    rlimit saved{};
    // Without the saved limits the lowered one could not be undone, so the test does not go on if
    // they cannot be read.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    bool limited = false;
    // May be called repeatedly: the flag makes it act just while the limit is lowered.
    const auto giveBack = [&] {
        if (limited)
            ::setrlimit(RLIMIT_NOFILE, &saved);
        limited = false;
    };
    onFakeCreated = [&](FakeSipEngine &) {
        // dup() returns the lowest free descriptor, so every number below it is in use. With 0 to
        // 41 open it returns 42, and a limit of 42 then leaves no number for a new descriptor,
        // while those already open keep working.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit none = saved;
        // Lowers the soft limit alone; the hard limit stays, so the process may raise the soft one
        // again without privileges.
        none.rlim_cur = rlim_t(lowestFree);
        limited = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    };
    // Takes the place of the fixture's own handler, so it has to record the box itself. The limit
    // is given back first, before anything else needs a descriptor.
    Dialogs::SetHandler([&](const Dialogs::Box &box) {
        giveBack();
        boxes.push_back(box);
        return true;
    });
    // The result is kept and checked later. An assertion at this point could leave the test with
    // the limit still lowered.
    const bool signedIn = login("1001");
    // Covers the case in which no box appeared and the handler did not run.
    giveBack();
    EXPECT_TRUE(signedIn);
    EXPECT_EQ(boxTexts().join('\n').toStdString(), "监听HTTP端口失败，请重新打开客户端");
    // Port 0 means that no listener is open, yet the softphone window stays up and the agent
    // signed in.
    EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
    EXPECT_TRUE(mainForm->isVisible());
}

} // namespace
