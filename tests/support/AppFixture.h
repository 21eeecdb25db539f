// A whole client inside one test: a private working folder whose quor.ini points at an in-process
// call-centre server, the fake SIP engine, recorded message boxes, and every window created in the
// program's order.
//
// Derive a fixture from AppFixture; set the configuration members in its constructor (SetUp reads them).
//     class MyTest : public quortest::AppFixture {};
//     TEST_F(MyTest, X) { ASSERT_TRUE(login("1001")); fake()->raise(...); EXPECT_EQ(boxTexts(), ...); }
#pragma once

#include "core/Dialogs.h"
#include "devserver/DevServer.h"
#include "tests/support/TestSupport.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

class FakeSipEngine;
class TCtrlForm;
class TLoginForm;
class TAnswerForm;
class TOptionSetForm;
class TRemindForm;
class TAutoCallPanel;
class TMainForm;
class TTransferForm;

namespace quortest {

// What the program asked its sound player to do ("ring.wav(loop)", "connect.wav", "stop"), in order, since
// the fixture started or Clear was called; the fixture listens at the player's seam.
class SoundLog {
public:
    static QStringList History();
    static void Clear();
    static void Listen();
};

// A successful login takes the first free listener port from 12000 on: it looks whether a port is free and
// then binds it. Test processes that run side by side would race between the two, and the loser would
// report that it cannot listen, so the test processes of this build take turns: every login of the fixture
// and its closing of the windows (which gives the port back) hold a turn, and a test that reads the ports in
// use to know which one a login will choose holds one across the reading and the login.
class ListenPortTurn {
public:
    ListenPortTurn();
    ~ListenPortTurn();
    ListenPortTurn(const ListenPortTurn &) = delete;
    ListenPortTurn &operator=(const ListenPortTurn &) = delete;

private:
    static int s_depth;
    static int s_fd;
};

class AppFixture : public ::testing::Test {
protected:
    AppFixture();
    ~AppFixture() override;

    // Working folder, server, quor.ini, fake engine, dialog handler, then the windows (login window shown).
    void SetUp() override;
    // Windows destroyed in reverse order; engine factory, dialog handler, balloon observer, working folder
    // and the shared BaseUrl restored.
    void TearDown() override;

    // --- Configuration, read by SetUp (set it in the derived fixture's constructor) ---
    // Options of the in-process server (data, project, sign key).
    devserver::Options serverOptions;
    // false: no server is started; quor.ini then points at a closed loopback port.
    bool startServer = true;
    // Keys of section "base" written to quor.ini; SetUp fills defaultHost, defaultPort (the server's),
    // defaultSipHost (127.0.0.1) and defaultSipPort (5060); entries set here replace or add to them.
    QMap<QString, QString> ini;
    // Runs in the working folder after quor.ini is written and before the windows are created.
    std::function<void()> beforeWindows;
    // Called with every fake engine the softphone creates, before it is used (script results here).
    std::function<void(FakeSipEngine &)> onFakeCreated;
    // Answer to questions (Dialogs::Confirm); default OK. Every box is recorded in boxes either way.
    std::function<bool(const Dialogs::Box &)> answerQuestion;

    // --- Windows ---
    void createWindows();
    void destroyWindows();
    // A simulated program restart in the same working folder: windows destroyed and created again.
    void restart();

    // --- Signing in ---
    // Types host (default: the server's host:port), login id and password into the login window and
    // clicks its login button; the login request runs to its end before this returns.
    void submitLogin(const QString &loginId, const QString &password, const QString &host = QString());
    // Signs a demo agent in (password default: loginId + "pass"); true when the softphone window is shown
    // and the hub holds the agent.
    bool login(const QString &loginId = QStringLiteral("1001"), const QString &password = QString());
    // Runs the softphone's wrap-up countdown to its end at once (as its timer ticks would).
    void finishWrapUp();

    // --- What happened ---
    // The softphone's fake engine; null before the first successful engine creation.
    FakeSipEngine *fake() const;
    // Every message box and question, in order.
    std::vector<Dialogs::Box> boxes;
    QStringList boxTexts() const;
    // Tray balloons (title, hint), in order.
    QList<QPair<QString, QString>> balloons;

    // --- Parts ---
    std::unique_ptr<TempWorkDir> workDir;
    std::unique_ptr<devserver::DevServer> server;
    std::unique_ptr<TCtrlForm> ctrlForm;
    std::unique_ptr<TLoginForm> loginForm;
    std::unique_ptr<TAnswerForm> answerForm;
    std::unique_ptr<TOptionSetForm> optionSetForm;
    std::unique_ptr<TRemindForm> remindForm;
    std::unique_ptr<TAutoCallPanel> autoCallPanel;
    std::unique_ptr<TMainForm> mainForm;
    std::unique_ptr<TTransferForm> transferForm;

    // "host:port" of the server as typed in the login window.
    QString serverHostField() const;

private:
    void writeIni();
};

} // namespace quortest
