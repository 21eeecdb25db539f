// The SIP server going away under a registered phone, with the engine's default timings: a restart that
// lost the phone's binding and a 30 s outage are both healed without anyone, and customers ring through
// again; the outage is shown (the registration lost and regained).
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <iostream>

using namespace quortest;

namespace {

class ServerHealth : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = std::make_unique<Kamailio>(
            Kamailio::Options{.config = SourceDir() + "/tests/sip/kamailio_probe.cfg", .folder = dir.path()});
        ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
        engine = std::make_unique<RecordingEngine>(dir.path() + "/agent");
        ASSERT_TRUE(engine->start(proxy->port()));
        ASSERT_TRUE((*engine)->RegisterToProxy(1800));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnSuccessToRegister, 5000))
            << proxy->diagnostics().toStdString();
    }

    void TearDown() override {
        if (engine) {
            (*engine)->UnInitialize();
            engine->waitFor(VaxEvent::OnUnInitialized, 15000);
        }
    }

    bool Raised(int id, int from) const {
        for (int i = from; i < engine->events().size(); ++i)
            if (engine->events()[i].id == id)
                return true;
        return false;
    }

    int Lines(const QString &text) const { return int(proxy->output().count(text)); }

    // A customer calls the extension through the proxy: it rings, the agent answers, the customer hangs up.
    void CallRingsThrough(const QString &label) {
        Sipp customer({.scenario = SourceDir() + "/tests/stress/sip/call_agent.xml",
                       .folder = dir.path(),
                       .label = label,
                       .target = "127.0.0.1:" + QString::number(proxy->port()),
                       .keys = {"caller", "13800138000"},
                       .timeoutSeconds = 30,
                       .media = true,
                       .extraArgs = {"-s", "8001"}});
        const int from = engine->mark();
        ASSERT_TRUE(customer.start()) << customer.diagnostics().toStdString();
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnIncomingCallStarted, 10000, from))
            << customer.diagnostics().toStdString() << proxy->diagnostics().toStdString();
        const QVariantList incoming = engine->params(VaxEvent::OnIncomingCallStarted, from);
        EXPECT_EQ(incoming.value(2).toString(), "13800138000");
        ASSERT_TRUE((*engine)->AcceptCall(0, incoming.value(0).toString(), 0, 0));
        ASSERT_TRUE(engine->waitFor(VaxEvent::OnHungupCall, 10000, from))
            << customer.diagnostics().toStdString();
        EXPECT_TRUE(customer.passed()) << customer.diagnostics().toStdString();
    }

    TempWorkDir dir;
    std::unique_ptr<Kamailio> proxy;
    std::unique_ptr<RecordingEngine> engine;
};

// Kamailio keeps its locations in memory: once restarted it answers callers of the extension "404" although
// the phone's registration has 27 minutes to run. The phone's probe, which the proxy routed to the phone
// before, is now answered "not found" for the agent: the phone registers at once.
TEST_F(ServerHealth, AServerThatRestartedAndLostThePhonesBindingIsGivenItAgain) {
    // The probe went through the proxy to the phone and back.
    ASSERT_TRUE(waitFor([&] { return Lines("probe answered 200") > 0; }, 25000))
        << proxy->diagnostics().toStdString();

    const int from = engine->mark();
    proxy->stop();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            return Raised(VaxEvent::OnSuccessToReRegister, from) ||
                   Raised(VaxEvent::OnSuccessToRegister, from);
        },
        60000))
        << proxy->diagnostics().toStdString();
    const qint64 registeredAfter = back.elapsed();
    CallRingsThrough("customer-after-restart");
    std::cout << "restart: the phone registered again " << registeredAfter
              << " ms after the proxy restarted (refresh due in 27 min)\n";
    // Healed before the registration was ever missed.
    EXPECT_EQ(engine->count(VaxEvent::OnFailToRegister), 0);
}

// A 30 s outage: the registration is reported lost within 30 s, well before its refresh, and once the server
// is back (knowing nothing of the phone) the phone is registered again and rings within 60 s.
TEST_F(ServerHealth, AThirtySecondOutageIsShownAndHealedAfterwards) {
    ASSERT_TRUE(waitFor([&] { return Lines("probe answered 200") > 0; }, 25000))
        << proxy->diagnostics().toStdString();

    const int from = engine->mark();
    proxy->stop();
    QElapsedTimer down;
    down.start();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnFailToReRegister, 30000, from)) << "the outage was not shown";
    const qint64 shownAfter = down.elapsed();
    EXPECT_EQ(engine->params(VaxEvent::OnFailToReRegister, from).value(0).toInt(), 408);
    // The rest of the outage: the server is away for 30 s in all.
    if (down.elapsed() < 30000)
        spin(int(30000 - down.elapsed()));

    const int restarted = engine->mark();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(proxy->start()) << proxy->diagnostics().toStdString();
    ASSERT_TRUE(engine->waitFor(VaxEvent::OnSuccessToRegister, 60000, restarted))
        << proxy->diagnostics().toStdString();
    const qint64 registeredAfter = back.elapsed();
    CallRingsThrough("customer-after-outage");
    std::cout << "outage: shown " << shownAfter << " ms after the proxy stopped; registered again "
              << registeredAfter << " ms after it started again\n";
}

} // namespace
