// The listener inside the whole client: click-to-call dials through the softphone, the busy softphone
// refuses, each login chooses the port afresh, a task command opens the task window.
#include "campaign/FAutoCallPanel.h"
#include "core/FCtrl.h"
#include "core/UHttpUtil.h"
#include "softphone/FMain.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeSipEngine.h"
#include "tests/support/RawHttp.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

using namespace quortest;

namespace {

const QByteArray kAccepted = "callback({\"code\":0})";
const QByteArray kBusy = "callback({\"code\":10001,\"message\":\"client is busy.\"})";

// A request of the page given in headers; by default one of the centre's server, as a page loading a script.
RawAnswer requestListener(int port, const QByteArray &target, const QByteArray &headers = {},
                          const QByteArray &method = "GET") {
    const QByteArray page = headers.isNull() && CtrlForm
                                ? "Referer: http://127.0.0.1:" + CtrlForm->getDefaultPort().toLatin1() +
                                      "/crm/index.html?token=t&listenPort=" + QByteArray::number(port) +
                                      "\r\n"
                                : headers;
    return RawAnswer::Parse(rawExchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  QByteArray::number(port) + "\r\n" + page + "\r\n"));
}

class ListenerAppTest : public AppFixture {};

TEST_F(ListenerAppTest, ClickToCallBringsTheSoftphoneForwardAndDialsTheNumber) {
    ASSERT_TRUE(login("1001"));
    // Without the outbound screen pop the softphone window itself comes forward.
    mainForm->SetOptionSet(QStringLiteral("base.callout.bomb.screen"), QStringLiteral("0"));
    mainForm->hide();
    const int port = ctrlForm->GetHttpListenPort();
    ASSERT_GE(port, 12000);

    const RawAnswer answer = requestListener(port, "/call?phone=13800138000");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kAccepted);
    ASSERT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 10000));
    EXPECT_TRUE(fake()->lastCall("DialCall").join(',').contains("13800138000"));
    EXPECT_TRUE(mainForm->isVisible());
    EXPECT_EQ(server->requests("/client/api/validate_phone.json").size(), 1u);
}

TEST_F(ListenerAppTest, ClickToCallShowsTheSoftphoneBeforeTheNumberCheckUnlessThePopShowsTheCall) {
    for (const bool pop : {false, true}) {
        SCOPED_TRACE(pop ? "outbound screen pop on" : "outbound screen pop off");
        ASSERT_TRUE(login("1001"));
        mainForm->SetOptionSet(QStringLiteral("base.callout.bomb.screen"), pop ? "1" : "0");
        mainForm->hide();
        // The server holds the number check's answer, so the window is seen as it is while the check waits.
        server->scriptFailure("/client/api/validate_phone.json", {devserver::FailureKind::Delay, 1, 300});
        std::optional<bool> shownAtCheck;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!shownAtCheck && !server->requests("/client/api/validate_phone.json").empty())
                shownAtCheck = mainForm->isVisible();
        });
        watch.start(5);
        EXPECT_EQ(requestListener(ctrlForm->GetHttpListenPort(), "/call?phone=13800138000").body, kAccepted);
        ASSERT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 10000));
        ASSERT_TRUE(shownAtCheck.has_value());
        EXPECT_EQ(*shownAtCheck, !pop);
        EXPECT_EQ(mainForm->isVisible(), !pop);
        TearDown();
        SetUp();
    }
}

TEST_F(ListenerAppTest, AnotherSitesPageCannotMakeThePhoneDialOpenATaskOrShowABox) {
    ASSERT_TRUE(login("1003")); // a server too old for tasks: a task command would show a box
    mainForm->SetOptionSet(QStringLiteral("base.callout.bomb.screen"), QStringLiteral("0"));
    const int port = ctrlForm->GetHttpListenPort();
    const QByteArray centre = "http://127.0.0.1:" + ctrlForm->getDefaultPort().toLatin1();
    // What a page of another site (here another port of this machine) can make a browser send.
    const QList<QPair<QByteArray, QByteArray>> attacks = {
        {"GET", "Referer: http://127.0.0.1:9/evil.html\r\n"},            // <img>, <script>
        {"GET", ""},                                                     // the same, no-referrer
        {"GET", "Origin: http://127.0.0.1:9\r\n"},                       // fetch()
        {"POST", "Origin: http://127.0.0.1:9\r\nContent-Length: 0\r\n"}, // a form
        {"GET", "Origin: null\r\n"},                                     // a sandboxed frame
        {"OPTIONS", "Origin: http://127.0.0.1:9\r\nAccess-Control-Request-Method: GET\r\n"},
        {"GET", "Referer: " + centre + ".evil.example/\r\n"},
    };
    for (const auto &[method, headers] : attacks) {
        EXPECT_EQ(requestListener(port, "/call?phone=13800138000", headers, method).status, 403)
            << headers.constData();
        EXPECT_EQ(requestListener(port, "/calltask?id=17", headers, method).status, 403)
            << headers.constData();
    }
    spin(300);
    EXPECT_EQ(fake()->count("DialCall"), 0);
    EXPECT_TRUE(server->requests("/client/api/validate_phone.json").empty());
    EXPECT_FALSE(autoCallPanel->isVisible());
    EXPECT_TRUE(boxTexts().isEmpty());

    // The centre's own page still dials.
    EXPECT_EQ(requestListener(port, "/call?phone=13800138000").body, kAccepted);
    EXPECT_TRUE(waitFor([&] { return fake()->count("DialCall") == 1; }, 10000));
}

TEST_F(ListenerAppTest, BusySoftphoneIsRefusedAndStaleMessagesDialNothing) {
    ASSERT_TRUE(login("1001"));
    const int port = ctrlForm->GetHttpListenPort();
    mainForm->FBusy = true;
    const RawAnswer answer = requestListener(port, "/call?phone=13911112222");
    EXPECT_EQ(answer.body, kBusy);
    EXPECT_EQ(ctrlForm->GetHiddenPhoneText(), "13911112222");
    // A message that finds the softphone busy, or that carries another word parameter, does nothing.
    QCoreApplication::postEvent(ctrlForm.get(), new PostedMessage(WM_CLICK_TO_CALL, 1));
    spin(200);
    mainForm->FBusy = false;
    QCoreApplication::postEvent(ctrlForm.get(), new PostedMessage(WM_CLICK_TO_CALL, 0));
    spin(200);
    EXPECT_EQ(fake()->count("DialCall"), 0);
    EXPECT_TRUE(server->requests("/client/api/validate_phone.json").empty());
}

// The ports from 12000 that are in use, leaving out one.
QList<int> usedListenPorts(int except = 0) {
    QList<int> used;
    for (int port = 12000; port < 12100; ++port)
        if (port != except && HttpUtil::IsPortUsed(port))
            used << port;
    return used;
}

// The first port from 12000 that is not among used.
int firstNotIn(const QList<int> &used) {
    int port = 12000;
    while (used.contains(port))
        ++port;
    return port;
}

TEST_F(ListenerAppTest, EachLoginChoosesThePortAfresh) {
    // While this test holds the turn no other test process of this build takes a port, but they still
    // give theirs back (a test ending, a re-login), and any other program of the machine (another build's
    // tests too) may take or give back one. So the ports in use are read before and after each login: when
    // they changed, the round says nothing and is run again.
    bool decided = false;
    for (int round = 0; round < 5 && !decided; ++round) {
        const ListenPortTurn turn;
        // Another program holds the port the login would take: the next free one is chosen.
        const QList<int> atStart = usedListenPorts();
        const int held = firstNotIn(atStart);
        auto holder = std::make_unique<QTcpServer>();
        if (!holder->listen(QHostAddress::Any, quint16(held)))
            continue;
        QList<int> before = atStart;
        before.insert(std::lower_bound(before.begin(), before.end(), held), held);
        if (usedListenPorts() != before)
            continue;
        ASSERT_TRUE(login(round % 2 ? "1002" : "1001"));
        const int first = ctrlForm->GetHttpListenPort();
        if (usedListenPorts(first) != before) {
            ctrlForm->ReLogin();
            continue;
        }
        EXPECT_EQ(first, firstNotIn(before));
        EXPECT_EQ(requestListener(first, "/call").status, 200);

        // The re-login gives the port back.
        ctrlForm->ReLogin();
        EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);
        QList<int> withFirst = before;
        withFirst.insert(std::lower_bound(withFirst.begin(), withFirst.end(), first), first);
        const QList<int> afterRelogin = usedListenPorts();
        if (afterRelogin != before && afterRelogin != withFirst)
            continue;
        EXPECT_EQ(afterRelogin, before);

        // With the port free again, the next login takes it: the search starts from 12000 each time.
        holder.reset();
        ASSERT_TRUE(login(round % 2 ? "1001" : "1002"));
        const int second = ctrlForm->GetHttpListenPort();
        if (usedListenPorts(second) != atStart) {
            ctrlForm->ReLogin();
            continue;
        }
        EXPECT_EQ(second, held);
        EXPECT_EQ(requestListener(second, "/call").status, 200);
        decided = true;
    }
    EXPECT_TRUE(decided) << "the ports in use kept changing";
}

TEST_F(ListenerAppTest, TaskCommandOpensTheTaskWindowForThatTask) {
    ASSERT_TRUE(login("1001"));
    const RawAnswer answer = requestListener(ctrlForm->GetHttpListenPort(), "/calltask?id=17");
    EXPECT_EQ(answer.body, kAccepted);
    EXPECT_TRUE(waitFor([&] { return autoCallPanel->isVisible(); }, 10000));
    EXPECT_EQ(ctrlForm->GetTaskIdText(), "17");
    EXPECT_TRUE(boxTexts().isEmpty());
}

} // namespace
