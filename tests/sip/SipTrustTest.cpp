// Whom the liblinphone backend listens to: calls come through the SIP server only, a REFER never makes the
// agent's account call anyone, a call replacing the agent's waits for the agent, only phone numbers become
// requests, and the phone listens on the interface facing the server alone.
#include "core/OwnDescriptors.h"
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace quortest;

namespace {

QString tagOf(const QString &message, const QString &header) {
    const QRegularExpression line("^" + header + ":[^\\n]*;tag=([^;>\\s]+)",
                                  QRegularExpression::MultilineOption |
                                      QRegularExpression::CaseInsensitiveOption);
    return line.match(message).captured(1);
}

// The local addresses of this process's UDP sockets whose port is in [low, high].
QStringList udpAddresses(int low, int high) {
    QStringList found;
    ForEachOwnDescriptor([&](int fd) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) >= low && ntohs(local.sin_port) <= high) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            found << QString::fromLatin1(text);
        }
        return false;
    });
    return found;
}

class SipTrust : public ::testing::Test {
protected:
    void SetUp() override { engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata"); }

    // The SIP server (SIPp on 127.0.0.1) calling the agent with a scenario of this folder whose pause
    // lasts holdMs; the engine is started with that SIPp as its outbound proxy, and registered (at a
    // registrar of its own) so that the server knows the token of its Contact.
    void serverCalls(const QString &name, int holdMs) {
        const int serverPort = quortest::FreeUdpPort(2);
        ASSERT_TRUE(engine->startRegistered(dir.path(), serverPort));
        server = std::make_unique<ScenarioSipp>(
            scenario(name, dir.path(), {{"@HOLD@", QString::number(holdMs)}}), dir.path(),
            QStringList{"-s", "8001", "-key", "rtp_port", QString::number(rtp.port())} +
                engine->contactKeys(),
            "127.0.0.1:" + QString::number(engine->sipPort()), 1, serverPort);
        ASSERT_TRUE(server->start()) << diag();
    }

    // The server's call, answered by the agent on line 0.
    void answerServerCall(const QString &name, int holdMs) {
        ASSERT_NO_FATAL_FAILURE(serverCalls(name, holdMs));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
        ASSERT_TRUE((*engine)->AcceptCall(
            0, engine->params(VaxEvent::OnIncomingCallStarted).value(0).toString(), 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
    }

    // SIPp sending scenario from ip:port straight to the agent's port, run to its end; what it logged.
    QList<quortest::SipMessage> sendFrom(const QString &ip, int port, const QString &scenarioFile,
                                         const QStringList &keys) {
        const QString log = dir.path() + QString("/direct-%1-%2").arg(ip).arg(port);
        QStringList args = {"-sf",
                            scenarioFile,
                            "-i",
                            ip,
                            "-p",
                            QString::number(port),
                            "-m",
                            "1",
                            "-nostdin",
                            "-timeout",
                            "20s",
                            "-timeout_error",
                            "-trace_msg",
                            "-message_file",
                            log + "-messages.log",
                            "-trace_err",
                            "-error_file",
                            log + "-errors.log",
                            "-s",
                            "8001"};
        for (int i = 0; i + 1 < keys.size(); i += 2)
            args << "-key" << keys[i] << keys[i + 1];
        args << engine->contactKeys();
        args << "127.0.0.1:" + QString::number(engine->sipPort());
        QProcess sipp;
        sipp.setProcessChannelMode(QProcess::MergedChannels);
        sipp.start("sipp", args);
        EXPECT_TRUE(sipp.waitForStarted(5000));
        // The event loop keeps running meanwhile: the engine answers whatever reaches it.
        EXPECT_TRUE(quortest::waitFor([&] { return sipp.state() == QProcess::NotRunning; }, 25000));
        if (sipp.state() != QProcess::NotRunning)
            sipp.kill();
        sipp.waitForFinished(2000);
        return quortest::ParseSippLog(log + "-messages.log");
    }

    QStringList serverReceived(const QString &method) const {
        QStringList found;
        for (const QString &message : server->received())
            if (message.startsWith(method + " "))
                found << message;
        return found;
    }

    std::string diag() const { return server ? server->diagnostics().toStdString() : std::string(); }

    quortest::TempWorkDir dir;
    UdpSink rtp;
    std::unique_ptr<RecordingEngine> engine;
    std::unique_ptr<ScenarioSipp> server;
};

// A host beside the server (127.0.0.2), and another program on the server's own host (another port), send
// straight to the agent's port while the agent is on a call: a call of their own (asking to be answered
// at once), an OPTIONS, and a NOTIFY, a REFER, a call replacing the agent's and a BYE in the agent's call.
// Even knowing the token of the phone's Contact, nothing of it is answered, nothing rings, and the agent's
// call goes on until the customer hangs up: the source rule alone stops them.
TEST_F(SipTrust, SendersOtherThanTheServerCannotRingAnswerOrTakeOverACall) {
    ASSERT_NO_FATAL_FAILURE(answerServerCall("trust_uac_call.xml", 9000));
    const QString invite = server->sent().value(0);
    QString answer;
    for (const QString &message : server->received())
        if (message.startsWith("SIP/2.0 200"))
            answer = message;
    const QStringList victim = {"victim_call",     server->sentHeader("Call-ID"),
                                "victim_from_tag", tagOf(invite, "From"),
                                "victim_to_tag",   tagOf(answer, "To")};
    ASSERT_FALSE(victim[3].isEmpty());
    ASSERT_FALSE(victim[5].isEmpty());
    const int eventsBefore = engine->mark();

    for (const auto &[ip, port] : {QPair<QString, int>{"127.0.0.2", quortest::FreeUdpPort(1)},
                                   QPair<QString, int>{"127.0.0.1", quortest::FreeUdpPort(1)}}) {
        SCOPED_TRACE(ip.toStdString());
        const QList<quortest::SipMessage> messages =
            sendFrom(ip, port, scenario("trust_hostile.xml"), victim);
        QStringList sent, received;
        for (const quortest::SipMessage &message : messages)
            (message.sent ? sent : received) << message.startLine;
        EXPECT_EQ(sent.size(), 6) << sent.join(" | ").toStdString();
        EXPECT_TRUE(received.isEmpty()) << received.join(" | ").toStdString();
    }
    quortest::spin(300);
    // No ring, no answer, no hang-up, no call of the agent's account.
    EXPECT_EQ(engine->mark(), eventsBefore) << engine->events().value(eventsBefore).id;
    EXPECT_TRUE((*engine)->IsLineBusy(0));
    EXPECT_FALSE((*engine)->IsLineBusy(1));
    // The customer's BYE, later, ends the call the agent was on all along.
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 12000, eventsBefore)) << diag();
    EXPECT_TRUE(server->passed()) << diag();
    EXPECT_TRUE(serverReceived("INVITE").isEmpty());
    EXPECT_TRUE(serverReceived("BYE").isEmpty());
}

// The far end of a call (through the server) sends a REFER: the agent's phone neither holds the call nor
// calls anyone, and the call stays up until the customer hangs up.
TEST_F(SipTrust, ReferFromTheFarEndPlacesNoCallAndLeavesTheCallUp) {
    ASSERT_NO_FATAL_FAILURE(answerServerCall("trust_uac_call_refer.xml", 3000));
    const int eventsBefore = engine->mark();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 10000, eventsBefore)) << diag();
    EXPECT_TRUE(server->passed()) << diag();
    QStringList methods;
    for (const quortest::SipMessage &message : server->messages())
        if (!message.sent && !message.startLine.startsWith("SIP/2.0"))
            methods << message.startLine.section(' ', 0, 0);
    // Nothing at all was asked of the far end after the REFER: no INVITE (hold or new call), no NOTIFY.
    EXPECT_TRUE(methods.isEmpty()) << methods.join(' ').toStdString();
    QList<int> ids;
    for (int i = eventsBefore; i < engine->events().size(); ++i)
        ids << engine->events()[i].id;
    EXPECT_EQ(ids, QList<int>({VaxEvent::OnHungupCall}));
}

// A second call through the server that names the agent's call in Replaces rings like any call: the phone
// does not answer it on its own, and the agent's call goes on.
TEST_F(SipTrust, CallReplacingTheAgentsCallWaitsForTheAgent) {
    ASSERT_NO_FATAL_FAILURE(answerServerCall("trust_uac_call_replaces.xml", 3000));
    const int eventsBefore = engine->mark();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 10000, eventsBefore)) << diag();
    EXPECT_EQ(engine->params(VaxEvent::OnHungupCall, eventsBefore), QVariantList({0}));
    EXPECT_TRUE(server->passed()) << diag();
    // The phone answered the second call with nothing but its ringing.
    for (const quortest::SipMessage &message : server->messages()) {
        if (!message.sent && message.text.contains("Call-ID: replacing-")) {
            EXPECT_LT(message.startLine.section(' ', 1, 1).toInt(), 200) << message.startLine.toStdString();
        }
    }
    for (int i = eventsBefore; i < engine->events().size(); ++i) {
        const auto &event = engine->events()[i];
        EXPECT_NE(event.id, VaxEvent::OnConnectedCall);
        EXPECT_NE(event.id, VaxEvent::OnDialCallStarted);
    }
}

// With the rule turned off (a deployment whose calls come from elsewhere), a caller straight at the agent's
// port rings when it calls the Contact the registrar gave out, token and all; one that calls the bare
// address (it never learnt the Contact) is not heard. A REFER is still never taken.
TEST_F(SipTrust, WithTheRuleOffADirectCallerRings) {
    ASSERT_TRUE(engine->startRegistered(dir.path()));
    (*engine)->SetTrustedPeersOnly(false);
    const int eventsBefore = engine->mark();
    const QStringList args = {"-s", "8001", "-key", "rtp_port", QString::number(rtp.port())};
    const QString phone = "127.0.0.1:" + QString::number(engine->sipPort());
    ScenarioSipp guesser(scenario("uac_call_cancel.xml"), dir.path(),
                         args + QStringList{"-key", "contact_params", ""}, phone);
    ASSERT_TRUE(guesser.start()) << guesser.diagnostics().toStdString();
    ASSERT_TRUE(quortest::waitFor([&] { return !guesser.sent().isEmpty(); }, 5000));
    // The phone reads in order: by the time the caller after it rings, the guesser's INVITE was dropped.
    ScenarioSipp caller(scenario("uac_call_cancel.xml"), dir.path(), args + engine->contactKeys(), phone);
    ASSERT_TRUE(caller.start()) << caller.diagnostics().toStdString();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << caller.diagnostics().toStdString();
    EXPECT_EQ(engine->params(VaxEvent::OnIncomingCallStarted, eventsBefore).value(0).toString(),
              caller.sentHeader("Call-ID"));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallEnded, 5000));
    EXPECT_TRUE(caller.passed()) << caller.diagnostics().toStdString();
    EXPECT_EQ(engine->count(VaxEvent::OnIncomingCallStarted), 1);
    EXPECT_TRUE(guesser.received().isEmpty());
    guesser.stop(0);

    // And on again: the next caller is not heard, token or not.
    (*engine)->SetTrustedPeersOnly(true);
    const int ruleOn = engine->mark();
    ScenarioSipp second(scenario("uac_call_cancel.xml"), dir.path(), args + engine->contactKeys(), phone);
    ASSERT_TRUE(second.start());
    EXPECT_FALSE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 2000, ruleOn));
    EXPECT_TRUE(second.received().isEmpty());
    second.stop(0);
}

// Only phone numbers become requests: anything else is refused by the operation, named in a short error,
// and nothing reaches the server; separators go, "+", "*" and "#" stay.
TEST_F(SipTrust, OnlyPhoneNumbersBecomeRequests) {
    ScenarioSipp farEnd(
        scenario("uas_reject.xml", dir.path(), {{"@CODE@", "486"}, {"@PHRASE@", "Busy Here"}}), dir.path(),
        {"-key", "rtp_port", QString::number(rtp.port())}, QString(), 2);
    ASSERT_TRUE(farEnd.start()) << farEnd.diagnostics().toStdString();
    ASSERT_TRUE(engine->start(farEnd.port()));

    const QStringList refused = {"",
                                 "sip:1000@127.0.0.1",
                                 "1000@evil.example",
                                 "1000;transport=tcp",
                                 "<sip:1000@127.0.0.1>",
                                 "1000\r\nVia: SIP/2.0/UDP evil",
                                 "10+00",
                                 "+",
                                 "123456789012345678901234567890123",
                                 QString(8192, 'A')};
    for (const QString &number : refused) {
        SCOPED_TRACE(number.left(40).toStdString());
        const int from = engine->mark();
        EXPECT_FALSE((*engine)->DialCall(0, "", "", number, 0, 0));
        quortest::spin(30);
        const QVariantList error = engine->params(VaxEvent::OnVaxErrorMsg, from);
        EXPECT_EQ(error.value(0).toString(), "DialCall");
        EXPECT_LE(error.value(1).toString().size(), 60);
        EXPECT_FALSE(error.value(1).toString().contains('\n'));
        EXPECT_FALSE((*engine)->IsLineBusy(0));
    }
    quortest::spin(300);
    EXPECT_TRUE(farEnd.received().isEmpty());

    for (const auto &[number, user] : {QPair<QString, QString>{"+86 138-0013-8000", "+8613800138000"},
                                       QPair<QString, QString>{"*86#", "*86%23"}}) {
        SCOPED_TRACE(number.toStdString());
        const int from = engine->mark();
        ASSERT_TRUE((*engine)->DialCall(0, "", "", number, 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnDialCallFailed, 5000, from))
            << farEnd.diagnostics().toStdString();
    }
    EXPECT_TRUE(farEnd.passed()) << farEnd.diagnostics().toStdString();
    QStringList targets;
    for (const QString &message : farEnd.received("INVITE"))
        targets << message.section(' ', 1, 1).section('@', 0, 0);
    EXPECT_EQ(targets, QStringList({"sip:+8613800138000", "sip:*86%23"}));
}

// With no listen address given, SIP and the call's RTP use the interface that faces the server (here
// loopback) rather than every interface.
TEST_F(SipTrust, ListensOnTheInterfaceFacingTheServerOnly) {
    ScenarioSipp farEnd(scenario("uas_answer.xml"), dir.path(),
                        {"-key", "rtp_port", QString::number(rtp.port())});
    ASSERT_TRUE(farEnd.start()) << farEnd.diagnostics().toStdString();
    const int sipPort = quortest::FreeUdpPort(2);
    ASSERT_TRUE((*engine)->Initialize("", sipPort, "8001", "8001", "8001", "x", "", "127.0.0.1",
                                      farEnd.port(), "", -1, false));
    EXPECT_EQ(udpAddresses(sipPort, sipPort), QStringList({"127.0.0.1"}));
    ASSERT_TRUE((*engine)->DialCall(0, "", "", "1000", 0, 0));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 8000)) << farEnd.diagnostics().toStdString();
    const QStringList media = udpAddresses(16000, 32000);
    EXPECT_FALSE(media.isEmpty());
    EXPECT_EQ(media.count("127.0.0.1"), media.size()) << media.join(' ').toStdString();
    (*engine)->DisconnectCall(0);
    EXPECT_TRUE(farEnd.passed()) << farEnd.diagnostics().toStdString();
}

} // namespace
