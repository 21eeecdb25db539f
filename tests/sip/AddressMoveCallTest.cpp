// The phone's address replaced by another while a customer is on the line (Wi-Fi to wired, a VPN
// reconnecting): two network namespaces of the test's own, the server's (Kamailio, the customer's SIPp and
// the customer's RTP) and the phone's. The call is offered again from the new address and the customer's
// voice reaches the phone there.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/NetworkPair.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quortest;

namespace {

constexpr const char *kServerAddress = "10.214.0.1";
constexpr const char *kPhoneAddress = "10.214.0.2";
constexpr const char *kMovedAddress = "10.214.0.3";
constexpr int kServerPort = 5060;
constexpr int kCustomerRtpPort = 41000;

// The customer: calls 8001, answers the phone's re-INVITE (with the same media), and hangs up after
// [talk] ms more.
constexpr const char *kScenario = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<scenario name="customer_stays_on">
  <send retrans="500"><![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Customer" <sip:13900139000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:13900139000@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=customer 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio @RTP@ RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]></send>
  <recv response="100" optional="true"/>
  <recv response="180"/>
  <recv response="200" rrs="true" timeout="15000">
    <action>
      <ereg regexp=";tag=([^;> ]+)" search_in="hdr" header="To:" check_it="true" assign_to="to,phonetag"/>
    </action>
  </recv>
  <send><![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      From: "Customer" <sip:13900139000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>
  <!-- A target refresh: the BYE goes to the phone's new Contact (SIPp keeps its first one for
       [next_url]). -->
  <recv request="INVITE" timeout="30000">
    <action>
      <ereg regexp="&lt;(sip:[^&gt;]*)&gt;" search_in="hdr" header="Contact:" check_it="true"
            assign_to="contact,target"/>
    </action>
  </recv>
  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:13900139000@[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=customer 1 2 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio @RTP@ RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]></send>
  <recv request="ACK" timeout="10000"/>
  <pause milliseconds="@TALK@"/>
  <Reference variables="contact,to"/>
  <send retrans="500"><![CDATA[
      BYE [$target] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      From: "Customer" <sip:13900139000@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>;tag=[$phonetag]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]></send>
  <recv response="200"/>
</scenario>
)xml";

// The customer's side of the media: speaks (PCMU every 20 ms) to wherever the phone's latest SDP says,
// and notes what comes back from the phone and whether the phone's host refused a packet (nothing
// listening there: ICMP port unreachable, seen as ECONNREFUSED on a connected socket).
class CustomerMedia {
public:
    explicit CustomerMedia(int fd) : m_fd(fd) {
        timeval wait{0, 5000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_thread = std::thread([this] { run(); });
    }
    ~CustomerMedia() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

    void speakTo(const QString &address, int port) {
        std::lock_guard lock(m_mutex);
        if (address == m_address && port == m_port)
            return;
        m_address = address;
        m_port = port;
        m_retarget = true;
    }
    QString target() {
        std::lock_guard lock(m_mutex);
        return m_address;
    }
    // Packets the phone refused, and those sent, since the customer last spoke somewhere new.
    int refusedSinceTarget() const { return m_refused; }
    int sentSinceTarget() const { return m_sent; }
    // Packets from the phone, from address.
    int heardFrom(const QString &address) {
        std::lock_guard lock(m_mutex);
        return m_heard.value(address);
    }

private:
    void run() {
        unsigned char packet[12 + 160] = {0x80, 0x00};
        std::memset(packet + 12, 0xFF, 160); // PCMU silence-ish
        packet[8] = 0x12;                    // SSRC
        quint16 seq = 0;
        quint32 stamp = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            {
                std::lock_guard lock(m_mutex);
                if (m_retarget) {
                    m_retarget = false;
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(quint16(m_port));
                    ::inet_pton(AF_INET, m_address.toLatin1().constData(), &to.sin_addr);
                    ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
                    m_refused = 0;
                    m_sent = 0;
                }
            }
            if (m_port > 0) {
                packet[2] = quint8(seq >> 8);
                packet[3] = quint8(seq);
                packet[4] = quint8(stamp >> 24);
                packet[5] = quint8(stamp >> 16);
                packet[6] = quint8(stamp >> 8);
                packet[7] = quint8(stamp);
                ++seq;
                stamp += 160;
                if (::send(m_fd, packet, sizeof packet, 0) < 0 && errno == ECONNREFUSED)
                    ++m_refused;
                else
                    ++m_sent;
            }
            next += std::chrono::milliseconds(20);
            // What the phone sends, until the next packet is due (a connected socket hears only the
            // address it speaks to).
            while (std::chrono::steady_clock::now() < next) {
                unsigned char in[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0 && errno == ECONNREFUSED)
                    ++m_refused;
                if (n > 12) {
                    char host[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
                    std::lock_guard lock(m_mutex);
                    ++m_heard[QString::fromLatin1(host)];
                }
            }
        }
    }

    int m_fd;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QString m_address;
    int m_port = 0;
    bool m_retarget = false;
    std::atomic<int> m_refused{0};
    std::atomic<int> m_sent{0};
    QHash<QString, int> m_heard;
};

// Where the latest SDP the customer received sends its media (c= and m=audio), or an empty address.
std::pair<QString, int> latestPhoneMedia(const quortest::Sipp &customer) {
    static const QRegularExpression connection("\\bc=IN IP4 ([0-9.]+)"), audio("\\bm=audio ([0-9]+)");
    const QStringList texts = customer.received();
    for (auto it = texts.crbegin(); it != texts.crend(); ++it) {
        const auto c = connection.match(*it), m = audio.match(*it);
        if (c.hasMatch() && m.hasMatch())
            return {c.captured(1), m.captured(1).toInt()};
    }
    return {};
}

TEST(AddressMoveCall, TheCallIsOfferedAgainFromTheNewAddressAndTheCustomerIsHeardThere) {
    quortest::TempWorkDir dir;
    NetworkPair network{kServerAddress, kPhoneAddress};
    const QString why = network.create();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    quortest::Kamailio proxy(
        {.config = quortest::SourceDir() + "/tests/stress/sip/kamailio.cfg",
         .folder = dir.path() + "/kamailio",
         .port = kServerPort,
         .defines = {"REG_EXPIRES=300", QString("OUTSIDE_WORLD=\"sip:%1:5999\"").arg(kServerAddress)},
         .address = kServerAddress,
         .netns = network.serverNamespace()});
    ASSERT_TRUE(proxy.start()) << proxy.diagnostics().toStdString();

    // The customer's RTP socket, on the server's side.
    const int rtp = network.serverSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rtp, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kCustomerRtpPort);
    ::inet_pton(AF_INET, kServerAddress, &local.sin_addr);
    ASSERT_EQ(::bind(rtp, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << strerror(errno);
    CustomerMedia media(rtp);

    RecordingEngine engine(dir.path() + "/sipdata");
    // No address named: the engine listens where the server is reached from, as the program does.
    ASSERT_TRUE(engine->Initialize(QString(), engine.sipPort(), "8001", "8001", "8001", "8001pass",
                                   kServerAddress, kServerAddress, kServerPort, QString(), -1, false));
    ASSERT_TRUE(engine->RegisterToProxy(1800));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnSuccessToRegister, 10000)) << proxy.diagnostics().toStdString();

    QString scenario = kScenario;
    scenario.replace("@RTP@", QString::number(kCustomerRtpPort)).replace("@TALK@", "3000");
    QFile file(dir.path() + "/customer.xml");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(scenario.toUtf8()) > 0);
    file.close();
    quortest::Sipp customer({.scenario = file.fileName(),
                             .folder = dir.path(),
                             .label = "customer",
                             .target = QString("%1:%2").arg(kServerAddress).arg(kServerPort),
                             .timeoutSeconds = 60,
                             .extraArgs = {"-s", "8001"},
                             .address = kServerAddress,
                             .netns = network.serverNamespace()});
    const int from = engine.mark();
    ASSERT_TRUE(customer.start()) << customer.diagnostics().toStdString();
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnIncomingCallStarted, 10000, from));
    engine->AcceptCall(0, engine.params(VaxEvent::OnIncomingCallStarted, from).value(0).toString(), -1, -1);
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnConnectedCall, 5000, from));

    const auto follow = [&] {
        const auto [address, port] = latestPhoneMedia(customer);
        if (!address.isEmpty())
            media.speakTo(address, port);
    };
    // Both ways before the move.
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            follow();
            return media.heardFrom(kPhoneAddress) > 10 && media.sentSinceTarget() > 10;
        },
        5000));
    EXPECT_EQ(media.target(), kPhoneAddress);
    EXPECT_EQ(media.refusedSinceTarget(), 0);

    // The machine is given another address: the old one goes, the new one comes.
    QElapsedTimer gap;
    gap.start();
    ASSERT_TRUE(network.phone({"addr", "del", QString(kPhoneAddress) + "/24", "dev", "phone0"}));
    ASSERT_TRUE(network.phone({"addr", "add", QString(kMovedAddress) + "/24", "dev", "phone0"}));

    // The phone offers the call again with its new address: the customer now speaks there.
    ASSERT_TRUE(quortest::waitFor(
        [&] {
            follow();
            return media.target() == kMovedAddress;
        },
        15000))
        << "the customer was never told of the new address\n"
        << customer.diagnostics().toStdString();
    const qint64 toldMs = gap.elapsed();
    // ... and is heard there: a second of speech, none of it refused, and the phone's voice comes from
    // there too.
    ASSERT_TRUE(quortest::waitFor([&] { return media.sentSinceTarget() >= 50; }, 5000));
    EXPECT_EQ(media.refusedSinceTarget(), 0) << "nothing listens on the phone's new address";
    EXPECT_TRUE(quortest::waitFor([&] { return media.heardFrom(kMovedAddress) > 10; }, 5000));
    std::cout << "customer's media re-addressed " << toldMs << " ms after the address changed\n";

    // The call was never dropped: the customer hangs up when done talking, and the phone hears it.
    EXPECT_TRUE(customer.passed(20000)) << customer.diagnostics().toStdString();
    EXPECT_TRUE(engine.waitFor(VaxEvent::OnHungupCall, 5000, from));
    engine->UnInitialize();
}

} // namespace
