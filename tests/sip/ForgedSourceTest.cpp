// Forged sources: a host on the SIP server's network writes to the registered phone datagrams whose IP and
// UDP source are the server's own (a raw socket), so the kernel's source rule lets them in. Calls, OPTIONS
// and a port scan of that kind get no answer and ring nothing, a caller name long enough to crash the SIP
// engine does not end the phone, and the customer's call through the server rings and is answered after
// all of them. The server's side (Kamailio, the customer's SIPp, the attacker) and the phone's are two
// network namespaces of the test's own.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/NetworkPair.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QFile>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

using namespace quortest;

namespace {

constexpr const char *kServerAddress = "10.214.0.1";
constexpr const char *kPhoneAddress = "10.214.0.2";
constexpr const char *kAttackerAddress = "10.214.0.9";
constexpr int kServerPort = 5060;

sockaddr_in inet(const char *address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

class ForgedSource : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = network.create();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(network.server({"addr", "add", QString(kAttackerAddress) + "/24", "dev", "server0"}));
        // Jumbo frames: a forged datagram of a long caller name goes in one unfragmented packet.
        ASSERT_TRUE(network.server({"link", "set", "server0", "mtu", "9000"}));
        ASSERT_TRUE(network.phone({"link", "set", "phone0", "mtu", "9000"}));
        proxy = std::make_unique<Kamailio>(Kamailio::Options{
            .config = SourceDir() + "/tests/stress/sip/kamailio.cfg",
            .folder = dir.path() + "/kamailio",
            .port = kServerPort,
            // Granted long enough that no refresh comes during a test.
            .defines = {"REG_EXPIRES=600", QString("OUTSIDE_WORLD=\"sip:%1:5999\"").arg(kServerAddress)},
            .address = kServerAddress,
            .netns = network.serverNamespace()});
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
        // The attacker: a UDP socket on its own address of the server's network, where the server relays
        // the answers to requests naming it in a Via, and a raw socket to write any source it likes.
        listener = network.serverSocket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        raw = network.serverSocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        ASSERT_GE(raw, 0);
        sockaddr_in own = inet(kAttackerAddress, 0);
        socklen_t length = sizeof own;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&own), &length), 0);
        attackerPort = ntohs(own.sin_port);

        engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata");
        ASSERT_TRUE((*engine)->Initialize(QString(), engine->sipPort(), "8001", "8001", "8001", "8001pass",
                                          kServerAddress, kServerAddress, kServerPort, QString(), -1, false));
        ASSERT_TRUE((*engine)->RegisterToProxy(1800));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnSuccessToRegister, 10000))
            << proxy->diagnostics().toStdString();
        registered = engine->mark();
    }

    void TearDown() override {
        if (engine)
            (*engine)->UnInitialize();
        engine.reset();
        proxy.reset();
        for (int fd : {raw, listener})
            if (fd >= 0)
                ::close(fd);
    }

    // A request to the phone's port as the attacker would write it: to the phone's address (it cannot
    // know the token of the phone's Contact), with the server's Via on top, so that the server relays the
    // answer to the attacker's Via below it.
    QByteArray request(const QByteArray &method, int port, const QByteArray &callId,
                       const QByteArray &name = "Attacker") const {
        const QByteArray sdp = method != "INVITE"
                                   ? QByteArray()
                                   : "v=0\r\no=attacker 1 1 IN IP4 " + QByteArray(kAttackerAddress) +
                                         "\r\ns=-\r\nc=IN IP4 " + kAttackerAddress +
                                         "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
                                         "a=rtpmap:0 PCMU/8000\r\n";
        const QByteArray attacker = QByteArray(kAttackerAddress) + ':' + QByteArray::number(attackerPort);
        return method + " sip:8001@" + kPhoneAddress + ':' + QByteArray::number(port) + " SIP/2.0\r\n" +
               "Via: SIP/2.0/UDP " + kServerAddress + ":5060;branch=z9hG4bK" + callId + "p\r\n" +
               "Via: SIP/2.0/UDP " + attacker + ";branch=z9hG4bK" + callId + "a;rport\r\n" +
               "Max-Forwards: 69\r\nFrom: \"" + name + "\" <sip:13666666666@" + attacker + ">;tag=" + callId +
               "\r\nTo: <sip:8001@" + kServerAddress + ">\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method +
               "\r\nContact: <sip:13666666666@" + attacker + ">\r\n" +
               (sdp.isEmpty() ? QByteArray() : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // Writes sip to the phone's port as a UDP datagram from the server's address and port.
    void forge(const QByteArray &sip, int port) {
        QByteArray packet(int(sizeof(iphdr) + sizeof(udphdr)), '\0');
        auto *ip = reinterpret_cast<iphdr *>(packet.data());
        auto *udp = reinterpret_cast<udphdr *>(packet.data() + sizeof(iphdr));
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ::inet_pton(AF_INET, kServerAddress, &ip->saddr);
        ::inet_pton(AF_INET, kPhoneAddress, &ip->daddr);
        udp->source = htons(kServerPort);
        udp->dest = htons(quint16(port));
        udp->len = htons(quint16(sizeof(udphdr) + sip.size()));
        packet += sip;
        const sockaddr_in to = inet(kPhoneAddress, port);
        ASSERT_EQ(::sendto(raw, packet.constData(), size_t(packet.size()), 0,
                           reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  packet.size());
    }

    // What reached the attacker so far.
    QList<QByteArray> attackerHeard() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0)
                return heard;
            heard << QByteArray(buffer, int(n));
        }
    }

    // The customer (SIPp on the server's side) calls extension 8001 through Kamailio; the phone answers.
    // True when the call rang with the customer's number, was answered, and the customer hung up.
    bool customerGetsThrough() {
        const int from = engine->mark();
        Sipp customer({.scenario = SourceDir() + "/tests/stress/sip/call_agent.xml",
                       .folder = dir.path(),
                       .label = "customer",
                       .target = QString("%1:%2").arg(kServerAddress).arg(kServerPort),
                       .keys = {"caller", "13900139000"},
                       .timeoutSeconds = 30,
                       .extraArgs = {"-s", "8001"},
                       .address = kServerAddress,
                       .netns = network.serverNamespace()});
        if (!customer.start() || !engine->waitFor(VaxEvent::OnIncomingCallStarted, 10000, from)) {
            ADD_FAILURE() << customer.diagnostics().toStdString() << proxy->diagnostics().toStdString();
            return false;
        }
        const QVariantList incoming = engine->params(VaxEvent::OnIncomingCallStarted, from);
        EXPECT_EQ(incoming.value(2).toString(), "13900139000");
        (*engine)->AcceptCall(0, incoming.value(0).toString(), -1, -1);
        const bool passed = customer.passed(20000);
        EXPECT_TRUE(passed) << customer.diagnostics().toStdString();
        return passed;
    }

    TempWorkDir dir;
    NetworkPair network{kServerAddress, kPhoneAddress};
    std::unique_ptr<Kamailio> proxy;
    std::unique_ptr<RecordingEngine> engine;
    int registered = 0;
    int listener = -1;
    int raw = -1;
    int attackerPort = 0;
    QList<QByteArray> heard;
};

// A call, an OPTIONS and a call whose caller name is 1,100 characters long (it used to end the phone with
// a segmentation fault inside the SIP engine), all from the server's address and port: none is answered
// and nothing rings. The customer's call through the server after them rings with the customer's number
// and is answered.
TEST_F(ForgedSource, RequestsInTheServersNameRingNothingAndGetNoAnswer) {
    const int port = engine->sipPort();
    forge(request("INVITE", port, "forged-invite"), port);
    forge(request("OPTIONS", port, "forged-options"), port);
    forge(request("INVITE", port, "forged-long-name", QByteArray(1100, 'A')), port);

    ASSERT_TRUE(customerGetsThrough());
    QList<int> rung;
    for (int i = registered; i < engine->events().size(); ++i)
        if (engine->events()[i].id == VaxEvent::OnIncomingCallStarted)
            rung << i;
    EXPECT_EQ(rung.size(), 1);
    // The server relays at once whatever the phone answers; the whole call came after.
    EXPECT_TRUE(attackerHeard().isEmpty()) << attackerHeard().value(0).toStdString();
}

// Forged OPTIONS to a range of ports around the phone's find nothing: no 200 is relayed for any of them.
// The attacker's own OPTIONS through the server afterwards is answered, so the phone heard all before it.
TEST_F(ForgedSource, APortScanByForgedOptionsFindsNothing) {
    const int port = engine->sipPort();
    for (int probe = port - 20; probe <= port + 20; ++probe)
        forge(request("OPTIONS", probe, "scan-" + QByteArray::number(probe)), probe);

    const QByteArray attacker = QByteArray(kAttackerAddress) + ':' + QByteArray::number(attackerPort);
    const QByteArray options =
        "OPTIONS sip:8001@" + QByteArray(kServerAddress) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + attacker +
        ";branch=z9hG4bKthrough;rport\r\nMax-Forwards: 70\r\n"
        "From: <sip:13666666666@" +
        attacker + ">;tag=through\r\nTo: <sip:8001@" + kServerAddress +
        ">\r\nCall-ID: through-the-server\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    const sockaddr_in server = inet(kServerAddress, kServerPort);
    ASSERT_EQ(::sendto(listener, options.constData(), size_t(options.size()), 0,
                       reinterpret_cast<const sockaddr *>(&server), sizeof server),
              options.size());
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QByteArray &answer : attackerHeard())
                if (answer.startsWith("SIP/2.0 200") && answer.contains("Call-ID: through-the-server"))
                    return true;
            return false;
        },
        5000))
        << proxy->diagnostics().toStdString();
    for (const QByteArray &answer : attackerHeard())
        EXPECT_TRUE(answer.contains("Call-ID: through-the-server")) << answer.toStdString();
    EXPECT_EQ(engine->mark(), registered);
}

} // namespace
