// The machine's network changing under a registered phone: two network namespaces of the test's own, the
// SIP server's (Kamailio, the customer's SIPp) and the phone's, joined by one virtual link. The phone's
// only way to the server goes down and comes back, and its address changes; each time it registers again
// by itself and calls reach it.
#include "sip/ShownText.h"
#include "sip/VaxSIPEvents.h"
#include "tests/sip/NetworkPair.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sched.h>
#include <unistd.h>

using namespace quortest;

namespace {

constexpr const char *kServerAddress = "10.213.0.1";
constexpr const char *kPhoneAddress = "10.213.0.2";
constexpr const char *kMovedAddress = "10.213.0.3";
constexpr int kServerPort = 5060;
// What Kamailio grants: the phone's own refresh would come this late at most.
constexpr int kGrantedSeconds = 30;

class NetworkChange : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = network.create();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        proxy = std::make_unique<quortest::Kamailio>(quortest::Kamailio::Options{
            .config = quortest::SourceDir() + "/tests/stress/sip/kamailio.cfg",
            .folder = dir.path() + "/kamailio",
            .port = kServerPort,
            .defines = {"REG_EXPIRES=" + QString::number(kGrantedSeconds),
                        QString("OUTSIDE_WORLD=\"sip:%1:5999\"").arg(kServerAddress)},
            .address = kServerAddress,
            .netns = network.serverNamespace()});
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
        engine = std::make_unique<RecordingEngine>(dir.path() + "/sipdata");
        // No address named: the engine listens where the server is reached from, as the program does.
        ASSERT_TRUE((*engine)->Initialize(QString(), engine->sipPort(), "8001", "8001", "8001", "8001pass",
                                          kServerAddress, kServerAddress, kServerPort, QString(), -1, false));
        ASSERT_TRUE((*engine)->RegisterToProxy(1800));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnSuccessToRegister, 10000))
            << proxy->diagnostics().toStdString();
    }

    void TearDown() override {
        if (engine)
            (*engine)->UnInitialize();
        engine.reset();
        proxy.reset();
    }

    // The customer's SIPp, on the server's side, calling extension 8001 through Kamailio.
    quortest::Sipp::Options customerOptions(const QString &label) {
        return {.scenario = dir.path() + "/call.xml",
                .folder = dir.path(),
                .label = label,
                .target = QString("%1:%2").arg(kServerAddress).arg(kServerPort),
                .keys = {"caller", "13900139000"},
                .timeoutSeconds = 30,
                .extraArgs = {"-s", "8001"},
                .address = kServerAddress,
                .netns = network.serverNamespace()};
    }

    // A customer calls extension 8001 through Kamailio; the phone answers the ringing call. True when the
    // customer got through, talked for talkMs and hung up normally.
    bool customerGetsThrough(const QString &label, int talkMs = 1000) {
        const int from = engine->mark();
        quortest::Sipp customer(customerOptions(label));
        writeScenario(talkMs);
        if (!customer.start()) {
            ADD_FAILURE() << customer.diagnostics().toStdString();
            return false;
        }
        if (!engine->waitFor(VaxEvent::OnIncomingCallStarted, 10000, from)) {
            ADD_FAILURE() << "no call reached the phone\n" << customer.diagnostics().toStdString();
            return false;
        }
        const QVariantList incoming = engine->params(VaxEvent::OnIncomingCallStarted, from);
        (*engine)->AcceptCall(0, incoming.value(0).toString(), -1, -1);
        const bool passed = customer.passed(20000 + talkMs);
        if (!passed)
            ADD_FAILURE() << customer.diagnostics().toStdString();
        return passed;
    }

    // The customer's call: the shared scenario with the talk given.
    void writeScenario(int talkMs) {
        QString text = quortest::ReadText(quortest::SourceDir() + "/tests/stress/sip/call_agent.xml");
        text.replace("<pause milliseconds=\"1000\"/>", QString("<pause milliseconds=\"%1\"/>").arg(talkMs));
        QFile file(dir.path() + "/call.xml");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

    // Whether a registration succeeded at or after from.
    bool registeredSince(int from) const {
        for (int i = from; i < engine->events().size(); ++i)
            if (engine->events()[i].id == VaxEvent::OnSuccessToRegister ||
                engine->events()[i].id == VaxEvent::OnSuccessToReRegister)
                return true;
        return false;
    }

    quortest::TempWorkDir dir;
    NetworkPair network{kServerAddress, kPhoneAddress};
    std::unique_ptr<quortest::Kamailio> proxy;
    std::unique_ptr<RecordingEngine> engine;
};

TEST_F(NetworkChange, TheLinkGoesDownAndComesBackAndThePhoneRegistersAgainAtOnce) {
    ASSERT_TRUE(customerGetsThrough("before"));

    // The only link goes down: the registration is lost, for want of any network.
    const int down = engine->mark();
    ASSERT_TRUE(network.phone({"link", "set", "phone0", "down"}));
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnFailToReRegister, 5000, down));
    EXPECT_EQ(engine->params(VaxEvent::OnFailToReRegister, down), QVariantList({0, NoNetworkReason()}));
    // Nothing is tried while there is no way to the server.
    quortest::spin(3000);
    EXPECT_FALSE(registeredSince(down));

    // It comes back: registered again well before any refresh or retry would have come.
    const int up = engine->mark();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(network.phone({"link", "set", "phone0", "up"}));
    ASSERT_TRUE(quortest::waitFor([&] { return registeredSince(up); }, 5000))
        << proxy->diagnostics().toStdString();
    std::cout << "registered again " << back.elapsed() << " ms after the link came back\n";
    EXPECT_TRUE(customerGetsThrough("after"));
}

TEST_F(NetworkChange, ACallCarriesOnThroughAShortLinkDrop) {
    const int from = engine->mark();
    quortest::Sipp customer(customerOptions("long-call"));
    writeScenario(6000);
    ASSERT_TRUE(customer.start()) << customer.diagnostics().toStdString();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 10000, from));
    (*engine)->AcceptCall(0, engine->params(VaxEvent::OnIncomingCallStarted, from).value(0).toString(), -1,
                          -1);
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnConnectedCall, 5000, from));

    ASSERT_TRUE(network.phone({"link", "set", "phone0", "down"}));
    quortest::spin(1500);
    ASSERT_TRUE(network.phone({"link", "set", "phone0", "up"}));

    // The customer hangs up when done talking, and the phone hears it: the call was never dropped.
    EXPECT_TRUE(customer.passed(20000)) << customer.diagnostics().toStdString();
    const int ended = [&] {
        for (int i = from; i < engine->events().size(); ++i)
            if (engine->events()[i].id == VaxEvent::OnHungupCall)
                return i;
        return -1;
    }();
    EXPECT_GE(ended, 0);
    EXPECT_TRUE(quortest::waitFor([&] { return registeredSince(from); }, 5000));
}

TEST_F(NetworkChange, ANewAddressIsRegisteredAtOnceAndCallsReachIt) {
    const int from = engine->mark();
    // The machine is given another address, as a new DHCP lease would: the old one goes, the new one comes.
    ASSERT_TRUE(network.phone({"addr", "del", QString(kPhoneAddress) + "/24", "dev", "phone0"}));
    ASSERT_TRUE(network.phone({"addr", "add", QString(kMovedAddress) + "/24", "dev", "phone0"}));
    ASSERT_TRUE(quortest::waitFor([&] { return registeredSince(from); }, 5000))
        << proxy->diagnostics().toStdString();
    // The call goes to the new address: nothing listens on the old one any more.
    EXPECT_TRUE(customerGetsThrough("moved"));
}

} // namespace
