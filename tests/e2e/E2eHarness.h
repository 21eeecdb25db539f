// The whole-program harness: a virtual display driven with xdotool, the fake centre server in-process,
// Kamailio, SIPp peers and the real quor binary, each test with its own of all of them on free ports.
#pragma once

#include "devserver/DevServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SipPeers.h"

#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quortest {

// An Xvfb screen of 1600x1000 and the xdotool and ImageMagick operations on it.
class Display {
public:
    Display() = default;
    // Starts an X server on a display number it chose itself and waits until a client's request is
    // answered; the log goes to <folder>/xvfb.log.
    bool start(const QString &folder);
    void stop() { m_xvfb.stop(); }
    // ":<number>", empty before start() succeeded.
    const QString &name() const { return m_name; }
    // Whether the X server still runs; one that ended, and how, for failure reports.
    bool running() const { return m_xvfb.running(); }
    QString ending() const;

    // Ids of the visible windows whose title is exactly title.
    QStringList windows(const QString &title) const;
    // The first visible window titled title, waited for; empty on timeout.
    QString waitWindow(const QString &title, int timeoutMs = 20000) const;
    bool waitNoWindow(const QString &title, int timeoutMs = 10000) const;
    // Raises the window titled title and clicks at (x, y) of its client area (no window manager: no frame).
    bool click(const QString &title, int x, int y, int button = 1) const;
    // Types into the widget that has the keyboard focus.
    bool type(const QString &text) const;
    bool key(const QStringList &keys) const;
    // Opens a pop-up menu with open (a click or keys) and picks the item at index from the top.
    bool pickMenuItem(const std::function<bool()> &open, int index) const;
    // Every visible window, titled or not.
    QStringList allWindows() const;
    bool screenshot(const QString &path) const;
    // Every visible window with its title and geometry, for failure reports.
    QString describeWindows() const;
    bool xdotool(const QStringList &args, QString *out = nullptr) const;

private:
    ChildProcess m_xvfb{QStringLiteral("Xvfb")};
    QString m_name;
};

// Start lines of the messages that went in the given direction, in order.
QStringList startLines(const QList<SipMessage> &messages, bool sent);
// How many of those start lines begin with prefix.
int countStartLines(const QList<SipMessage> &messages, bool sent, const QString &prefix);

// A SIPp scenario run once (a customer calling, a reachability probe) against the proxy, with RTP echo.
class SippRun {
public:
    SippRun(const QString &folder, const QString &label) : m_folder(folder), m_label(label) {}
    bool start(const QString &scenarioFile, int proxyPort, const QStringList &extraArgs);
    bool waitFinished(int timeoutMs) { return m_sipp && m_sipp->waitFinished(timeoutMs); }
    int exitCode() const { return m_sipp ? m_sipp->exitCode() : -1; }
    QList<SipMessage> messages() const { return ParseSippLog(messageLog()); }
    QString messageLog() const { return m_folder + "/" + m_label + "-messages.log"; }
    QString diagnostics() const;

private:
    QString m_folder;
    QString m_label;
    std::unique_ptr<Sipp> m_sipp;
};

// Copies a scenario into folder with each "from" text replaced by its "to" text (shorter waits).
QString scenarioCopy(const QString &source, const QString &folder,
                     const QList<QPair<QString, QString>> &edits);

// Button centres in client coordinates, from the windows' forms.
namespace at {
inline constexpr int loginHost[] = {200, 208};
inline constexpr int loginId[] = {200, 248};
inline constexpr int loginPassword[] = {200, 289};
inline constexpr int loginButton[] = {210, 351};
inline constexpr int phoneField[] = {128, 223};
inline constexpr int callOrHangup[] = {132, 540}; // CallOutBtn and HangupBtn share the place
inline constexpr int statusText[] = {231, 64};
inline constexpr int banner[] = {130, 130};
inline constexpr int alertAnswer[] = {174, 84};
inline constexpr int popHangup[] = {1044, 101}; // the screen pop's hang-up (and reject) button
inline constexpr int taskStart[] = {40, 626};   // start and pause share the place
inline constexpr int taskHangup[] = {156, 626};
inline constexpr int remindCall[] = {369, 278};
inline constexpr int transfer[] = {181, 583};         // the softphone's 转接
inline constexpr int transferTarget[] = {165, 35};    // in the transfer window: the number to consult
inline constexpr int transferConsult[] = {336, 35};   // its 呼叫
inline constexpr int transferComplete[] = {191, 211}; // its 完成转接
} // namespace at

// Window titles.
inline const QString kLoginTitle = QStringLiteral("呼叫中心 - 登录");
inline const QString kMainTitle = QStringLiteral("呼叫中心客户端");
inline const QString kAlertTitle = QStringLiteral("来电提醒");
inline const QString kTaskTitle = QStringLiteral("轮播任务");
inline const QString kRemindTitle = QStringLiteral("提醒消息");
inline const QString kTransferTitle = QStringLiteral("电话转接");

// The fixture: everything a test needs, started by startAll() and stopped in TearDown, also on failure.
// On failure the logs and a screenshot are kept under <build>/e2e-logs/<test>/.
class E2eTest : public ::testing::Test {
protected:
    E2eTest();
    ~E2eTest() override;
    void SetUp() override;
    void TearDown() override;

    // Server data; the constructor sets the built-in data with a wrap-up of 3 seconds and no reminders.
    devserver::Options serverOptions;

    // Xvfb, the server, Kamailio, the outside world and quor, in that order.
    bool startAll();
    bool startQuor();
    // Types the agent's credentials into the login window, clicks the login button and waits for the
    // softphone window and the end of the first wrap-up ("70", then "10").
    bool signIn(const QString &loginId = QStringLiteral("1001"), const QString &password = QString());
    // Types host (the server's), login id and password into the login window and clicks its button.
    bool submitLogin(const QString &loginId, const QString &password);
    // The softphone's local listener port (from the sockets quor listens on); 0 when none.
    int listenerPort(int timeoutMs = 5000) const;
    // GET http://127.0.0.1:<listener>/<pathAndQuery> with curl; the body, or empty with ok false.
    QString askListener(const QString &pathAndQuery, bool *ok = nullptr) const;
    // Whether a call to the extension through the proxy reaches a registered phone (OPTIONS answered 200).
    bool extensionReachable(const QString &extension);
    // Starts a customer calling the extension (deploy/sipp/call_agent.xml with the waits given). With
    // rtpPort the customer's offer names that loopback port for its audio (an RtpPeer), else SIPp echoes.
    std::unique_ptr<SippRun> callAgent(const QString &extension, const QString &caller, int giveUpMs,
                                       int talkMs, int rtpPort = 0);

    // Status codes the server received from the agent, from position from on.
    std::vector<std::string> statuses(const QString &loginId = QStringLiteral("1001"),
                                      std::size_t from = 0) const;
    // Waits until at least count codes arrived from position from on; returns them all.
    std::vector<std::string> waitStatuses(std::size_t count, std::size_t from = 0, int timeoutMs = 30000,
                                          const QString &loginId = QStringLiteral("1001")) const;
    std::vector<devserver::RecordedRequest> requests(const std::string &endpoint) const;
    // Picks an item of the softphone's status menu: 0 idle, 1 busy, 2 short rest.
    bool chooseStatus(int item);
    // The softphone's own stand-in for the tray menu: 0 settings, 1 re-login, 2 exit.
    bool trayMenuByRightClick(int item);
    bool trayMenuByShortcut(int item);
    QString mainWindow(int timeoutMs = 10000) const { return display.waitWindow(kMainTitle, timeoutMs); }
    // The outside world's message log.
    QList<SipMessage> outsideMessages() const;

    QString work;   // the test's folder (logs, scenario copies)
    QString appDir; // quor's working folder
    Display display;
    std::unique_ptr<devserver::DevServer> server;
    std::unique_ptr<Kamailio> kamailio;
    std::unique_ptr<Sipp> outsideWorld;
    ChildProcess quor{QStringLiteral("quor")};
    int proxyPort = 0;
    int outsidePort = 0;
    // The sound system quor uses ("unix:<socket>"); empty: none (a socket nobody listens on).
    QString pulseServer;
    // Added to quor's environment.
    QMap<QString, QString> appExtraEnvironment;
    QProcessEnvironment appEnvironment() const;

private:
    void keepEvidence();
};

} // namespace quortest
