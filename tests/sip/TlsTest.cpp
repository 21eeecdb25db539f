// The agent's phone over TLS with a verified server, and encrypted calls: through the demo's Kamailio
// (deploy/kamailio.cfg with its tls module) and rtpengine, which turns the agent's SRTP into the plain RTP
// of the SIPp outside world, as a centre's SBC does.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/sip/TlsPeers.h"
#include "tests/support/PulseAudio.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Tones.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>

using namespace quortest;

namespace {

class SipOverTls : public ::testing::Test {
protected:
    // The CA, a valid certificate for localhost, and the outside world; media through rtpengine when asked.
    void startProxy(bool withRtpengine, const QString &agentMedia = {}, const QString &certificate = {}) {
        ca = std::make_unique<TestCa>(dir.path() + "/ca");
        ASSERT_TRUE(ca->ok());
        const QString cert = certificate.isEmpty() ? ca->issue("server", "localhost") : certificate;
        ASSERT_FALSE(cert.isEmpty());
        outside =
            std::make_unique<Sipp>(Sipp::Options{.scenario = SourceDir() + "/deploy/sipp/outside_world.xml",
                                                 .folder = dir.path(),
                                                 .label = "outside",
                                                 .calls = 0,
                                                 .timeoutSeconds = 0,
                                                 .media = true});
        ASSERT_TRUE(outside->start()) << outside->diagnostics().toStdString();
        if (withRtpengine) {
            rtpengine = std::make_unique<Rtpengine>(dir.path() + "/rtpengine");
            ASSERT_TRUE(rtpengine->start()) << rtpengine->diagnostics().toStdString();
        }
        Kamailio::Options options =
            TlsProxyOptions(dir.path() + "/proxy", TlsConfig(dir.path(), cert), outside->port(),
                            rtpengine ? rtpengine->port() : 0, agentMedia);
        proxy = std::make_unique<Kamailio>(options);
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
    }

    // An agent's phone over TLS at the proxy, which it knows by the name on the certificate.
    std::unique_ptr<RecordingEngine> agent(const QString &user, const QString &media = QStringLiteral("none"),
                                           bool soundDevice = false) {
        auto phone = std::make_unique<RecordingEngine>(dir.path() + "/" + user);
        EXPECT_TRUE((*phone)->SetSecurity("tls", ca->caFile(), media));
        EXPECT_TRUE((*phone)->Initialize("127.0.0.1", -1, user, user, user, user + "pass", "localhost",
                                         "localhost", proxy->port(), QString(), -1, soundDevice));
        EXPECT_TRUE((*phone)->RegisterToProxy(60));
        return phone;
    }

    // A customer calls the extension through the proxy and talks for talkMs, with its audio at rtpPort (or
    // SIPp's echo); its caller id is caller.
    std::unique_ptr<ScenarioSipp> customerCall(const QString &extension, const QString &caller, int talkMs,
                                               int rtpPort = 0) {
        QString text = ReadText(SourceDir() + "/deploy/sipp/call_agent.xml");
        text.replace("timeout=\"60000\"", "timeout=\"" + QString::number(talkMs) + "\"");
        if (rtpPort > 0)
            text.replace("IN IP[media_ip_type] [media_ip]", "IN IP4 127.0.0.1")
                .replace("m=audio [media_port]", "m=audio " + QString::number(rtpPort));
        const QString file = dir.path() + "/customer-" + caller + ".xml";
        QFile copy(file);
        EXPECT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
        copy.write(text.toUtf8());
        copy.close();
        auto customer = std::make_unique<ScenarioSipp>(file, dir.path(),
                                                       QStringList{"-s", extension, "-key", "caller", caller},
                                                       "127.0.0.1:" + QString::number(proxy->port()));
        EXPECT_TRUE(customer->start()) << customer->diagnostics().toStdString();
        return customer;
    }

    // The customer's and the agent's voices through the relay, the agent's side encrypted as media says.
    void voicesThroughTheRelay(const QString &media, const QString &relayFlags);

    std::string diag() const {
        return (proxy ? proxy->diagnostics().toStdString() : std::string()) + "\n" +
               (rtpengine ? rtpengine->diagnostics().toStdString() : std::string()) + "\n" +
               (outside ? outside->diagnostics().toStdString() : std::string());
    }

    TempWorkDir dir;
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<Sipp> outside;
    std::unique_ptr<Rtpengine> rtpengine;
    std::unique_ptr<Kamailio> proxy;
};

// The TCP sockets of this process listening for connections, and the UDP ports it holds.
QStringList listeningSockets() {
    QStringList inodes;
    for (const QString &entry : QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget("/proc/self/fd/" + entry);
        if (target.contains("socket:["))
            inodes << target.section('[', 1).chopped(1);
    }
    QStringList found;
    for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
        const QStringList lines = ReadText(QString("/proc/self/net/") + table).split('\n').mid(1);
        for (const QString &line : lines) {
            const QStringList f = line.simplified().split(' ');
            const bool tcp = QByteArray(table).startsWith("tcp");
            if (f.size() > 9 && inodes.contains(f[9]) && (!tcp || f[3] == "0A"))
                found << QString(table) + " " + f[1];
        }
    }
    return found;
}

TEST_F(SipOverTls, RegistersOnItsOwnConnectionCallsBothWaysHoldsSendsDigitsAndTransfers) {
    ASSERT_NO_FATAL_FAILURE(startProxy(true));
    const QStringList before = listeningSockets();
    auto alice = agent("8001", "srtp");
    auto bob = agent("8002", "srtp");
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnSuccessToRegister, 5000)) << diag();
    ASSERT_TRUE(bob->waitFor(VaxEvent::OnSuccessToRegister, 5000)) << diag();
    // Nothing listens for SIP: the registered phones are reached on their own connections.
    EXPECT_EQ(listeningSockets(), before);

    // Agent to agent: rings, connects encrypted both ways, a digit reaches the other, the caller hangs up.
    ASSERT_TRUE((*alice)->DialCall(0, "", "", "8002", 0, 0));
    ASSERT_TRUE(bob->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    EXPECT_EQ(bob->params(VaxEvent::OnIncomingCallStarted).value(2).toString(), "8001");
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnDialingCall, 5000));
    ASSERT_TRUE(
        (*bob)->AcceptCall(0, bob->params(VaxEvent::OnIncomingCallStarted).value(0).toString(), 0, 0));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
    ASSERT_TRUE(bob->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
    EXPECT_TRUE((*alice)->IsLineEncrypted(0));
    EXPECT_TRUE((*bob)->IsLineEncrypted(0));
    ASSERT_TRUE((*alice)->DigitDTMF(0, "7"));
    ASSERT_TRUE(bob->waitFor(VaxEvent::OnDigitDTMF, 5000)) << diag();
    EXPECT_EQ(bob->params(VaxEvent::OnDigitDTMF), QVariantList({0, "7"}));
    ASSERT_TRUE((*alice)->DisconnectCall(0));
    ASSERT_TRUE(bob->waitFor(VaxEvent::OnHungupCall, 5000)) << diag();
    EXPECT_FALSE((*bob)->IsLineEncrypted(0));

    // Out to a customer (the outside world answers after 3 s): hold and resume, then a blind transfer.
    int from = alice->mark();
    ASSERT_TRUE((*alice)->DialCall(0, "", "", "13800000000", 0, 0));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnConnectedCall, 10000, from)) << diag();
    EXPECT_TRUE((*alice)->IsLineEncrypted(0));
    ASSERT_TRUE((*alice)->HoldLine(0));
    ASSERT_TRUE(waitFor([&] { return (*alice)->IsLineHold(0); }, 3000)) << diag();
    // Resuming waits for the far end to have taken the hold.
    ASSERT_TRUE(waitFor([&] { return (*alice)->UnHoldLine(0); }, 3000)) << diag();
    ASSERT_TRUE(waitFor([&] { return !(*alice)->IsLineHold(0); }, 3000)) << diag();
    EXPECT_TRUE((*alice)->IsLineEncrypted(0));
    ASSERT_TRUE((*alice)->TransferCallBlind(0, "13900000000"));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnTransferCallAccepted, 5000, from)) << diag();
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnHungupCall, 5000, from)) << diag();
    EXPECT_EQ(alice->count(VaxEvent::OnDialCallFailed), 0);

    // In from a customer, who hangs up.
    from = alice->mark();
    auto customer = customerCall("8001", "13700000000", 1500);
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnIncomingCallStarted, 5000, from)) << diag();
    EXPECT_EQ(alice->params(VaxEvent::OnIncomingCallStarted, from).value(2).toString(), "13700000000");
    ASSERT_TRUE((*alice)->AcceptCall(
        0, alice->params(VaxEvent::OnIncomingCallStarted, from).value(0).toString(), 0, 0));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnConnectedCall, 5000, from)) << diag();
    EXPECT_TRUE((*alice)->IsLineEncrypted(0));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnHungupCall, 10000, from)) << customer->diagnostics().toStdString();
    EXPECT_TRUE(customer->passed()) << customer->diagnostics().toStdString();
}

TEST_F(SipOverTls, AServerCertificateThatFailsGetsNoRegisterAndTheReasonIsShown) {
    ASSERT_NO_FATAL_FAILURE(startProxy(false));
    TestCa other(dir.path() + "/other");
    ASSERT_TRUE(other.ok());
    struct Case {
        const char *what;
        QString certificate;
        QString reason; // empty: registered
    };
    const Case cases[] = {
        {"a valid one", ca->issue("valid", "localhost"), {}},
        {"another CA's", other.issue("other", "localhost"), "SIP服务器证书无效：证书不是受信任的机构签发的"},
        {"an expired one", ca->issue("expired", "localhost", "20200101000000Z", "20210101000000Z"),
         "SIP服务器证书无效：证书已过期"},
        {"one for another name", ca->issue("elsewhere", "sip.example.com"),
         "SIP服务器证书无效：证书不属于localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.certificate.isEmpty());
        const QString folder = dir.path() + "/" + QString(c.what).replace(' ', '-');
        QDir().mkpath(folder);
        Kamailio::Options options =
            TlsProxyOptions(folder, TlsConfig(folder, c.certificate), outside->port());
        options.defines << "WITH_DEBUG"; // every request it takes is logged
        Kamailio server(options);
        ASSERT_TRUE(server.start()) << server.diagnostics().toStdString();
        RecordingEngine phone(folder + "/phone");
        ASSERT_TRUE(phone->SetSecurity("tls", ca->caFile(), "none"));
        ASSERT_TRUE(phone->Initialize("127.0.0.1", -1, "8001", "8001", "8001", "8001pass", "localhost",
                                      "localhost", server.port(), QString(), -1, false));
        ASSERT_TRUE(phone->RegisterToProxy(60));
        if (c.reason.isEmpty()) {
            ASSERT_TRUE(phone.waitFor(VaxEvent::OnSuccessToRegister, 5000))
                << server.diagnostics().toStdString();
            EXPECT_TRUE(server.output().contains("request REGISTER"));
            continue;
        }
        ASSERT_TRUE(phone.waitFor(VaxEvent::OnFailToRegister, 5000)) << server.diagnostics().toStdString();
        EXPECT_EQ(phone.params(VaxEvent::OnFailToRegister), QVariantList({0, c.reason}));
        // The agent is told in a balloon (the engine's error message), and nothing reached the server.
        EXPECT_EQ(phone.params(VaxEvent::OnVaxErrorMsg).value(1).toString(), c.reason);
        EXPECT_FALSE(server.output().contains("request REGISTER")) << server.diagnostics().toStdString();
    }
}

TEST_F(SipOverTls, ACallThatCannotBeEncryptedIsNotConnectedAndTheAgentIsTold) {
    // Without the relay the outside world answers, and calls, in plain RTP only.
    ASSERT_NO_FATAL_FAILURE(startProxy(false));
    auto alice = agent("8001", "srtp");
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnSuccessToRegister, 5000)) << diag();
    ASSERT_TRUE((*alice)->DialCall(0, "", "", "13800000000", 0, 0));
    ASSERT_TRUE(alice->waitFor(VaxEvent::OnDialCallFailed, 10000)) << diag();
    EXPECT_EQ(alice->params(VaxEvent::OnDialCallFailed).mid(0, 3),
              QVariantList({0, 488, "Not Acceptable Here"}));
    EXPECT_EQ(alice->params(VaxEvent::OnVaxErrorMsg).value(1).toString(), "对方不支持加密通话，电话未接通");
    EXPECT_EQ(alice->count(VaxEvent::OnConnectedCall), 0);

    // A customer's plain call is refused with 488 and never rings.
    const int from = alice->mark();
    auto customer = customerCall("8001", "13700000000", 1500);
    ASSERT_TRUE(customer->waitFinished(10000)) << customer->diagnostics().toStdString();
    EXPECT_FALSE(customer->received().filter(QRegularExpression("^SIP/2.0 488")).isEmpty())
        << customer->diagnostics().toStdString();
    EXPECT_TRUE(alice->params(VaxEvent::OnIncomingCallStarted, from).isEmpty());

    // SDES keys over anything but TLS are refused before anything starts.
    RecordingEngine plain(dir.path() + "/plain");
    EXPECT_FALSE(plain->SetSecurity("udp", ca->caFile(), "srtp"));
    EXPECT_FALSE(plain->SetSecurity("tcp", ca->caFile(), "srtp"));
    EXPECT_FALSE(plain->SetSecurity("tls", ca->caFile(), "zrtp"));
    EXPECT_TRUE(plain->SetSecurity("udp", ca->caFile(), "dtls"));
}

// One sound server for the whole run: mediastreamer keeps its first connection to the sound server for
// the life of the process.
PulseAudio *soundServer() {
    static QTemporaryDir folder(QDir::tempPath() + "/quor-tls-sound-XXXXXX");
    static PulseAudio server(folder.path() + "/pulse");
    static const bool started = [] {
        if (!server.start())
            return false;
        server.exportToThisProcess();
        return true;
    }();
    return started ? &server : nullptr;
}

// The payload of an RTP packet decoded as G.711 mu-law: what a listener on the wire would hear.
std::vector<int16_t> heardOnTheWire(const std::vector<LoopbackCapture::Packet> &packets) {
    std::vector<int16_t> samples;
    for (const auto &packet : packets)
        for (int i = 12; i < packet.payload.size(); ++i)
            samples.push_back(UlawToLinear(uint8_t(packet.payload[i])));
    return samples;
}

void SipOverTls::voicesThroughTheRelay(const QString &media, const QString &relayFlags) {
    constexpr double kCustomerHz = 1000, kAgentHz = 700;
    PulseAudio *pulse = soundServer();
    ASSERT_TRUE(pulse) << "the sound server did not start";
    SinkRecorder headset(*pulse);
    ASSERT_TRUE(headset.start()) << headset.diagnostics().toStdString();
    ASSERT_TRUE(pulse->startMicTone(kAgentHz, 0.3)) << pulse->diagnostics().toStdString();
    ASSERT_NO_FATAL_FAILURE(startProxy(true, relayFlags));
    LoopbackCapture tap;
    const bool tapped = tap.start();
    auto phone = agent("8001", media, true);
    ASSERT_TRUE(phone->waitFor(VaxEvent::OnSuccessToRegister, 5000)) << diag();

    RtpPeer customerAudio;
    ASSERT_TRUE(customerAudio.start());
    auto customer = customerCall("8001", "13700000000", 8000, customerAudio.port());
    ASSERT_TRUE(phone->waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << diag();
    ASSERT_TRUE(
        (*phone)->AcceptCall(0, phone->params(VaxEvent::OnIncomingCallStarted).value(0).toString(), 0, 0));
    ASSERT_TRUE(phone->waitFor(VaxEvent::OnConnectedCall, 5000)) << diag();
    // DTLS keys come from a handshake on the media path, just after the call connected.
    EXPECT_TRUE(waitFor([&] { return (*phone)->IsLineEncrypted(0); }, 5000));
    ASSERT_TRUE(waitFor([&] { return customerAudio.learnedPeer(); }, 5000)) << diag();
    customerAudio.sendTone(kCustomerHz, 0.3);

    // Each hears the other.
    const qint64 from = headset.nowMs() + 1000;
    ASSERT_TRUE(waitFor(
        [&] { return headset.nowMs() >= from + 2000 && customerAudio.lastArrivalMs() >= from + 2000; },
        10000));
    const ToneReport atHeadset = headset.tone(kCustomerHz, from, from + 2000);
    EXPECT_GT(atHeadset.fraction, 0.9) << atHeadset.describe();
    const ToneReport atCustomer = customerAudio.tone(kAgentHz, from, from + 2000);
    EXPECT_GT(atCustomer.fraction, 0.9) << atCustomer.describe();
    (*phone)->DisconnectCall(0);
    pulse->stopMicTone();
    if (!tapped) {
        std::cout << "no capture (it needs CAP_NET_RAW): the wire was not looked at" << std::endl;
        return;
    }
    tap.stop();

    // On the wire: between the relay and the customer the voices are plain (the tap works); between the
    // phone and the relay neither voice can be heard, and SIP goes only inside TLS.
    std::vector<LoopbackCapture::Packet> plain, encrypted;
    bool sipInClear = false;
    const auto relayPort = [&](int port) {
        return port >= rtpengine->firstMediaPort() && port <= rtpengine->lastMediaPort();
    };
    for (const auto &packet : tap.packets()) {
        if (packet.tcp && (packet.sourcePort == proxy->port() || packet.destinationPort == proxy->port()))
            sipInClear |= packet.payload.contains("SIP/2.0") || packet.payload.contains("8001");
        if (packet.tcp || packet.payload.size() < 100)
            continue; // RTCP, DTLS handshakes
        const int relaySide = relayPort(packet.sourcePort) ? packet.sourcePort : packet.destinationPort;
        const int otherSide = packet.sourcePort + packet.destinationPort - relaySide;
        if (!relayPort(relaySide) || relayPort(otherSide))
            continue;
        (otherSide == customerAudio.port() ? plain : encrypted).push_back(packet);
    }
    EXPECT_FALSE(sipInClear);
    ASSERT_GT(plain.size(), 100u);
    ASSERT_GT(encrypted.size(), 100u);
    EXPECT_TRUE(AnalyzeTone(heardOnTheWire(plain), kCustomerHz).heard());
    for (const double hz : {kCustomerHz, kAgentHz}) {
        const ToneReport leaked = AnalyzeTone(heardOnTheWire(encrypted), hz);
        EXPECT_FALSE(leaked.heard()) << hz << " Hz on the phone's side: " << leaked.describe();
    }
}

TEST_F(SipOverTls, VoicesCarryOverSrtpAndTheWireToThePhoneCarriesNeitherVoiceNorSip) {
    voicesThroughTheRelay("srtp", {});
}

TEST_F(SipOverTls, VoicesCarryOverDtlsSrtpWithTheRelay) {
    voicesThroughTheRelay("dtls", "transport-protocol=UDP/TLS/RTP/SAVP SDES-off");
}

} // namespace
