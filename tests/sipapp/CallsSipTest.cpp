// The softphone's call handling on the liblinphone engine against SIPp peers on loopback: calls out and in,
// hang-up by either side, refusal, a missed call, hold and resume, and both kinds of transfer.
#include "core/Dialogs.h"
#include "core/FCtrl.h"
#include "core/FLogin.h"
#include "core/UHttpUtil.h"
#include "devserver/DevServer.h"
#include "sip/VaxSIPUserAgent.h"
#include "softphone/FAnswer.h"
#include "softphone/FMain.h"
#include "softphone/FTransfer.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using quortest::FreeUdpPort;
using quortest::UdpPortTaken;

// A SIPp peer running a scenario of this folder with keys (name, value, ...); it gives up after 30 s.
std::unique_ptr<quortest::Sipp> MakeSipp(const QString &scenario, const QString &folder,
                                         const QStringList &keys, const QString &target = {}, int calls = 1) {
    // An empty target is what FarEnd passes, since its peer waits for calls, while Caller names
    // the engine's address so that SIPp places the call itself. The .calls value has to match the
    // number of dialogs the test creates, for example 2 for a transfer with its consultation.
    return std::make_unique<quortest::Sipp>(
        quortest::Sipp::Options{.scenario = quortest::SourceDir() + "/tests/sipapp/scenarios/" + scenario,
                                .folder = folder,
                                .target = target,
                                .calls = calls,
                                .keys = keys,
                                .timeoutSeconds = 30,
                                .extraArgs = {"-max_recv_loops", "1000"}});
}

// The hub with a signed-in agent put in place directly: these tests are about calls, not the login.
class SignedInHub : public TCtrlForm {
public:
    // Takes ownership, so the caller's pointer is null afterwards and anything still needed from
    // the bean must be read before this call.
    void SignIn(std::unique_ptr<TUserBean> user) { FUser = std::move(user); }
};

class CallsSip : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but TearDown still runs, possibly with no forms
    // made yet.
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        // The port is known only once the server has started, so the settings file can't be
        // written earlier.
        dir.writeFile("quor.ini", "[base]\ndefaultHost=127.0.0.1\ndefaultPort=" +
                                      QByteArray::number(server.port()) + "\n");
        // Dialogs are answered with true at once and their texts kept, so none waits for a user
        // and a test can still prove that none appeared.
        Dialogs::SetHandler([this](const Dialogs::Box &box) {
            boxes << box.text;
            return true;
        });
        // Port 0 lets the system choose a free port; Keys() hands the chosen one to SIPp as
        // rtp_port.
        rtp.bind(QHostAddress::LocalHost, 0);

        hub = std::make_unique<SignedInHub>();
        answer = std::make_unique<TAnswerForm>();
        phone = std::make_unique<TMainForm>();
        transfer = std::make_unique<TTransferForm>();
        auto user = std::make_unique<TUserBean>();
        user->SetLoginId("1001");
        user->SetPassword(TLoginForm::EncodePassword("1001pass", HttpUtil::SignKey()));
        user->SetSipNumber("8001");
        // Read before the move below, which leaves user null. The same encoded password goes to
        // the hub's bean and to the phone.
        const QString password = user->GetPassword();
        hub->SignIn(std::move(user));
        hub->SetDefaultHost(QString::fromStdString(server.hostField()));
        BaseUrl = QString::fromStdString(server.baseUrl());
        phone->FSystemLoginId = "1001";
        phone->FSystemPassword = password;
        phone->SetArrangeSeconds(3);
        phone->FCurrentShowStatus = "10";
        // Qt reports a child widget as visible only when its window is shown, and Idle() and
        // DialConnected() rely on isVisible().
        phone->show();
    }

    void TearDown() override {
        // Either pointer may be null: phone when SetUp stopped early, FVaxSIP when the test never
        // started an engine. The engine was built with a pointer to phone, so it is shut down
        // while the form still exists.
        if (phone && phone->FVaxSIP)
            phone->FVaxSIP->UnInitialize();
        // The forms go in the reverse order of their creation.
        transfer.reset();
        phone.reset();
        answer.reset();
        hub.reset();
        BaseUrl.clear();
        // The handler captured this fixture and would dangle if it outlived it.
        Dialogs::SetHandler({});
        server.stop();
    }

    // Starts the softphone's engine on a known port with its SIP server at serverPort.
    void StartEngine(int serverPort) {
        // Kept in the fixture because Caller builds its SIPp target from it.
        clientPort = FreeUdpPort();
        phone->FVaxSIP = std::make_unique<TVaxSIPUserAgent>(phone.get());
        // Callers here reach the engine directly, as a deployment with the SIP server rule off.
        phone->FVaxSIP->SetTrustedPeersOnly(false);
        ASSERT_TRUE(phone->FVaxSIP->Initialize("127.0.0.1", clientPort, "8001", "8001", "8001", "8001pass",
                                               "127.0.0.1", "127.0.0.1", serverPort, QString(), -1, false));
    }

    // A far end answering calls with scenario (calls of them), and the engine pointed at it.
    std::unique_ptr<quortest::Sipp> FarEnd(const QString &scenario, int calls = 1) {
        // The peer starts before the engine because the engine needs its port as the SIP server
        // port.
        auto sipp = MakeSipp(scenario, dir.path(), Keys(), QString(), calls);
        // EXPECT rather than ASSERT, as ASSERT may only be used in functions returning void.
        EXPECT_TRUE(sipp->start()) << sipp->diagnostics().toStdString();
        StartEngine(sipp->port());
        return sipp;
    }

    // Starts the engine registered at a registrar of its own, whose REGISTER tells a caller the token of
    // the phone's Contact, as a proxy would use it.
    void StartRegistered() {
        registrar = MakeSipp("registrar.xml", dir.path(), {});
        ASSERT_TRUE(registrar->start()) << registrar->diagnostics().toStdString();
        StartEngine(registrar->port());
        ASSERT_TRUE(phone->FVaxSIP->RegisterToProxy(1800));
        ASSERT_TRUE(quortest::waitFor([this] { return registrar->sent().size() >= 2; }, 8000))
            << registrar->diagnostics().toStdString();
    }

    // A customer calling the agent's engine (already registered) with scenario.
    std::unique_ptr<quortest::Sipp> Caller(const QString &scenario) {
        const QString contact = quortest::ContactParams(registrar->received("REGISTER").value(0));
        auto sipp = MakeSipp(scenario, dir.path(),
                             Keys() + QStringList{"caller", "13800138000", "contact_params", contact},
                             "127.0.0.1:" + QString::number(clientPort));
        EXPECT_TRUE(sipp->start()) << sipp->diagnostics().toStdString();
        return sipp;
    }

    // A flat list of name and value, valid once SetUp has bound the socket.
    QStringList Keys() const { return {"rtp_port", QString::number(rtp.localPort())}; }

    QStringList Statuses() const {
        // The wrap-up's status goes without waiting: those handed over are in once the sender is idle.
        quortest::waitFor([this] { return phone->StatusesSettled(); }, 10000);
        QStringList codes;
        for (const auto &request : server.requests("/client/api/change_status.json"))
            codes << QString::fromStdString(request.field("status"));
        return codes;
    }

    // Both conditions are needed: the phone's own state and the dial button being back on screen.
    bool Idle() const { return !phone->IsBusy() && phone->CallOutBtn->isVisible(); }

    // Dials number from the pad and waits until the far end answered.
    void DialConnected(const QString &number, quortest::Sipp &farEnd) {
        phone->PhoneField->setText(number);
        phone->CallOutBtn->click();
        // Checked without waiting, so the click itself must already have switched the buttons.
        ASSERT_TRUE(phone->HangupBtn->isVisible());
        ASSERT_TRUE(quortest::waitFor([this] { return phone->FCallTalking; }, 8000))
            << farEnd.diagnostics().toStdString();
    }

    quortest::TempWorkDir dir;
    devserver::DevServer server;
    QUdpSocket rtp;
    QStringList boxes;
    int clientPort = 0;
    std::unique_ptr<quortest::Sipp> registrar;
    std::unique_ptr<SignedInHub> hub;
    std::unique_ptr<TAnswerForm> answer;
    std::unique_ptr<TMainForm> phone;
    std::unique_ptr<TTransferForm> transfer;
};

TEST_F(CallsSip, AnOutboundCallRingsConnectsAndIsHungUpByTheAgent) {
    auto farEnd = FarEnd("calls_uas_answer.xml");
    phone->PhoneField->setText("13800138000");
    phone->CallOutBtn->click();
    EXPECT_EQ(phone->StatusBar->text(), "13800138000 北京 联通 拨号中...");
    ASSERT_TRUE(quortest::waitFor([this] { return phone->FCallTalking; }, 8000))
        << farEnd->diagnostics().toStdString();
    EXPECT_EQ(phone->StatusBar->text(), "13800138000 北京 联通 通话中...");
    EXPECT_TRUE(phone->HoldCallBtn->isEnabled());

    phone->HangupBtn->click();
    // A local hang-up must leave the phone idle by the time the click returns; only the far end's
    // hang-up needs a wait.
    EXPECT_TRUE(Idle());
    ASSERT_TRUE(farEnd->passed()) << farEnd->diagnostics().toStdString();
    EXPECT_EQ(farEnd->received("INVITE").size(), 1);
    // value(0) yields an empty string when no INVITE came, so the check fails instead of indexing
    // past the end.
    EXPECT_TRUE(farEnd->received("INVITE").value(0).startsWith("INVITE sip:13800138000@127.0.0.1"));
    EXPECT_EQ(farEnd->received("BYE").size(), 1);
    EXPECT_EQ(Statuses(), QStringList({"90", "100", "70"}));
    // The 3 is what SetUp passed to SetArrangeSeconds.
    EXPECT_EQ(phone->FCurrentArrangeSeconds, 3);
}

TEST_F(CallsSip, AnOutboundCallHungUpByTheFarEnd) {
    auto farEnd = FarEnd("calls_uas_answer_bye.xml");
    DialConnected("8002", *farEnd);
    ASSERT_TRUE(quortest::waitFor([this] { return Idle(); }, 5000)) << farEnd->diagnostics().toStdString();
    EXPECT_TRUE(phone->StatusBar->text().isEmpty());
    EXPECT_FALSE(phone->HoldCallBtn->isEnabled());
    ASSERT_TRUE(farEnd->passed()) << farEnd->diagnostics().toStdString();
    EXPECT_EQ(Statuses(), QStringList({"90", "100", "70"}));
    // Nothing is sent after the far end's BYE.
    EXPECT_TRUE(farEnd->received("BYE").isEmpty());
}

TEST_F(CallsSip, AnIncomingCallAnsweredFromTheAlert) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    auto caller = Caller("calls_uac_answered.xml");
    ASSERT_TRUE(quortest::waitFor([this] { return answer->isVisible(); }, 8000))
        << caller->diagnostics().toStdString();
    EXPECT_EQ(answer->PhoneLabel->text(), "13800138000");
    EXPECT_EQ(phone->FCallerId, "13800138000");
    answer->AnswerBtn->click();
    ASSERT_TRUE(quortest::waitFor([this] { return phone->FCallTalking; }, 5000))
        << caller->diagnostics().toStdString();
    // The caller hangs up after a second.
    ASSERT_TRUE(quortest::waitFor([this] { return Idle(); }, 5000)) << caller->diagnostics().toStdString();
    ASSERT_TRUE(caller->passed()) << caller->diagnostics().toStdString();
    EXPECT_EQ(Statuses(), QStringList({"110", "100", "70"}));
}

TEST_F(CallsSip, AnIncomingCallRefusedFromTheAlert) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    auto caller = Caller("calls_uac_rejected.xml");
    ASSERT_TRUE(quortest::waitFor([this] { return answer->isVisible(); }, 8000))
        << caller->diagnostics().toStdString();
    answer->HangupBtn->click();
    EXPECT_TRUE(Idle());
    ASSERT_TRUE(caller->passed()) << caller->diagnostics().toStdString();
    // The end of the refused call switches the agent to busy.
    ASSERT_TRUE(quortest::waitFor([this] { return Statuses().contains("30"); }, 3000));
    EXPECT_EQ(Statuses(), QStringList({"110", "30"}));
}

TEST_F(CallsSip, AnIncomingCallMissed) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    auto caller = Caller("calls_uac_missed.xml");
    ASSERT_TRUE(quortest::waitFor([this] { return answer->isVisible(); }, 8000))
        << caller->diagnostics().toStdString();
    ASSERT_TRUE(quortest::waitFor([this] { return !answer->isVisible(); }, 5000))
        << caller->diagnostics().toStdString();
    EXPECT_TRUE(Idle());
    ASSERT_TRUE(caller->passed()) << caller->diagnostics().toStdString();
    EXPECT_EQ(Statuses(), QStringList({"110", "30"}));
    EXPECT_EQ(phone->StatusTextShowLabel->text(), " 繁忙");
}

TEST_F(CallsSip, HoldAndResumeOnTheWire) {
    auto farEnd = FarEnd("calls_uas_answer.xml");
    DialConnected("8002", *farEnd);
    phone->HoldCallBtn->click();
    // Resuming is possible once the hold has gone through (its re-INVITE acknowledged).
    ASSERT_TRUE(quortest::waitFor([&] { return farEnd->received("ACK").size() == 2; }, 5000))
        << farEnd->diagnostics().toStdString();
    EXPECT_TRUE(phone->FVaxSIP->IsLineHold(0));
    phone->UnholdCallBtn->click();
    ASSERT_TRUE(quortest::waitFor([&] { return farEnd->received("ACK").size() == 3; }, 5000))
        << farEnd->diagnostics().toStdString();
    phone->HangupBtn->click();
    ASSERT_TRUE(farEnd->passed()) << farEnd->diagnostics().toStdString();
    // Index 0 is the call, 1 the hold and 2 the resume. In SDP, sendonly marks the holding side's
    // offer, and its absence from the third shows that the hold was lifted.
    const QStringList invites = farEnd->received("INVITE");
    EXPECT_TRUE(invites[1].contains("a=sendonly")) << invites[1].toStdString();
    EXPECT_FALSE(invites[2].contains("a=sendonly")) << invites[2].toStdString();
}

TEST_F(CallsSip, BlindTransferToAnOutsideNumber) {
    // Two calls: the customer's and the consultation.
    auto farEnd = FarEnd("calls_uas_answer.xml", 2);
    DialConnected("13800138000", *farEnd);
    phone->TransferCallBtn->click();
    ASSERT_TRUE(transfer->isVisible());
    transfer->TransferText->setText("13911112222");
    transfer->TransferCallBtn->click();
    // Clicking a disabled Qt button does nothing, so the test waits for it to be enabled before
    // using it.
    ASSERT_TRUE(quortest::waitFor([this] { return transfer->ReferCallBtn->isEnabled(); }, 8000))
        << farEnd->diagnostics().toStdString();
    transfer->ReferCallBtn->click();
    // The consultation is dropped; about six seconds later the customer is sent on and the call ends.
    ASSERT_TRUE(quortest::waitFor([this] { return Idle(); }, 12000)) << farEnd->diagnostics().toStdString();
    EXPECT_FALSE(transfer->isVisible());
    ASSERT_TRUE(farEnd->passed()) << farEnd->diagnostics().toStdString();
    const QStringList refers = farEnd->received("REFER");
    ASSERT_EQ(refers.size(), 1);
    // The pattern accepts the address with or without an angle bracket. A REFER without Replaces
    // sends the customer to a new call, which makes the transfer blind.
    EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:13911112222@")));
    EXPECT_FALSE(refers[0].contains("Replaces"));
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(CallsSip, AttendedTransferToAnInternalNumber) {
    auto farEnd = FarEnd("calls_uas_answer_idle_bye.xml", 2);
    DialConnected("13800138000", *farEnd);
    phone->TransferCallBtn->click();
    transfer->TransferText->setText("8002");
    transfer->TransferCallBtn->click();
    ASSERT_TRUE(quortest::waitFor([this] { return transfer->ReferCallBtn->isEnabled(); }, 8000))
        << farEnd->diagnostics().toStdString();
    EXPECT_EQ(transfer->TransferStatusValue->text(), "转接确认中...");
    transfer->ReferCallBtn->click();
    EXPECT_FALSE(transfer->isVisible());
    // The customer's line ends once the transfer went through; the consulted party hangs up later.
    ASSERT_TRUE(quortest::waitFor([this] { return Idle(); }, 8000)) << farEnd->diagnostics().toStdString();
    ASSERT_TRUE(farEnd->passed()) << farEnd->diagnostics().toStdString();
    const QStringList refers = farEnd->received("REFER");
    ASSERT_EQ(refers.size(), 1);
    // Replaces names the consultation dialog that the customer's new call takes over. Excluding
    // line breaks from the match keeps it inside the Refer-To header.
    EXPECT_TRUE(refers[0].contains(QRegularExpression("Refer-To: *<?sip:8002@[^\\n]*Replaces=")))
        << refers[0].toStdString();
    EXPECT_FALSE(phone->FVaxSIP->IsLineBusy(1));
    EXPECT_TRUE(boxes.isEmpty());
}

} // namespace
