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
#include <gtest/gtest.h>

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

// The port a login would choose now, looking from `from` on.
int firstFreeListenPort(int from = 12000) {
    for (int port = from; port <= 32000; ++port)
        if (!HttpUtil::IsPortUsed(port))
            return port;
    return 0;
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

TEST_F(ListenerAppTest, EachLoginChoosesThePortAfresh) {
    // The port range is shared with every other program of the machine (other tests too): when the ports
    // in use changed while a login chose its port, the round says nothing and is run again.
    bool decided = false;
    for (int round = 0; round < 5 && !decided; ++round) {
        // Another program holds the port the login would take: the next free one is chosen.
        const int held = firstFreeListenPort();
        auto holder = std::make_unique<QTcpServer>();
        ASSERT_TRUE(holder->listen(QHostAddress::Any, quint16(held)));
        const int next = firstFreeListenPort(held + 1);
        QList<int> before = usedListenPorts();
        ASSERT_TRUE(login(round % 2 ? "1002" : "1001"));
        const int first = ctrlForm->GetHttpListenPort();
        if (usedListenPorts(first) != before) {
            ctrlForm->ReLogin();
            continue;
        }
        EXPECT_EQ(first, next);
        EXPECT_EQ(requestListener(first, "/call").status, 200);

        ctrlForm->ReLogin();
        RawConnection afterRelogin;
        EXPECT_FALSE(afterRelogin.Open(first));
        EXPECT_EQ(ctrlForm->GetHttpListenPort(), 0);

        // With the port free again, the next login takes it: the search starts from 12000 each time.
        holder.reset();
        before = usedListenPorts();
        const int expected = firstFreeListenPort();
        ASSERT_TRUE(login(round % 2 ? "1001" : "1002"));
        const int second = ctrlForm->GetHttpListenPort();
        if (usedListenPorts(second) != before) {
            ctrlForm->ReLogin();
            continue;
        }
        EXPECT_EQ(second, expected);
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
