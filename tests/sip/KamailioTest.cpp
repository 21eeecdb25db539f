// Two liblinphone backends registered at a Kamailio registrar/proxy on loopback, calling each other.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/SipPeers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace quortest;

namespace {

// Takes two engines through one continuous sequence in which each stage needs the one before: both
// register, 8001 dials 8002, the callee answers, the caller holds, resumes and hangs up, and both
// unregister. The proxy comes up first because both engines are started with its port. Progress is
// driven by waiting for events; ASSERT guards what later stages depend on, EXPECT checks details
// the sequence can survive.
TEST(SipThroughKamailio, TwoAgentsRegisterCallHoldResumeAndHangUp) {
    quortest::TempWorkDir dir;
    // tests/sip/kamailio.cfg, listening on 127.0.0.1 only.
    quortest::Kamailio proxy(
        {.config = quortest::SourceDir() + "/tests/sip/kamailio.cfg", .folder = dir.path()});
    ASSERT_TRUE(proxy.start()) << proxy.diagnostics().toStdString();

    RecordingEngine alice(dir.path() + "/alice");
    RecordingEngine bob(dir.path() + "/bob");
    ASSERT_TRUE(alice.start(proxy.port(), "8001", "a-secret"));
    ASSERT_TRUE(bob.start(proxy.port(), "8002", "b-secret"));
    ASSERT_TRUE(alice->RegisterToProxy(60));
    ASSERT_TRUE(bob->RegisterToProxy(60));
    ASSERT_TRUE(alice.waitFor(VaxEvent::OnSuccessToRegister, 5000)) << proxy.diagnostics().toStdString();
    ASSERT_TRUE(bob.waitFor(VaxEvent::OnSuccessToRegister, 5000)) << proxy.diagnostics().toStdString();

    ASSERT_TRUE(alice->DialCall(0, "", "", "8002", 0, 0));
    ASSERT_TRUE(bob.waitFor(VaxEvent::OnIncomingCallStarted, 5000)) << proxy.diagnostics().toStdString();
    // The id in value 0 is what AcceptCall needs further down. value() gives an empty variant for
    // a missing index, so a short list fails the comparison instead of stopping inside Qt.
    const QVariantList incoming = bob.params(VaxEvent::OnIncomingCallStarted);
    EXPECT_EQ(incoming.value(2).toString(), "8001");
    EXPECT_EQ(incoming.value(3).toString(), "8002");
    ASSERT_TRUE(alice.waitFor(VaxEvent::OnDialingCall, 5000));
    EXPECT_EQ(alice.params(VaxEvent::OnDialingCall).value(1), 180);

    ASSERT_TRUE(bob->AcceptCall(0, incoming.value(0).toString(), 0, 0));
    ASSERT_TRUE(bob.waitFor(VaxEvent::OnConnectedCall, 5000));
    ASSERT_TRUE(alice.waitFor(VaxEvent::OnConnectedCall, 5000));
    EXPECT_EQ(alice.params(VaxEvent::OnConnectedCall).value(1), "127.0.0.1");
    EXPECT_EQ(bob.params(VaxEvent::OnConnectedCall).value(1), "127.0.0.1");

    // Hold and resume go through the proxy as re-INVITEs; neither side sees the call end.
    ASSERT_TRUE(alice->HoldLine(0));
    ASSERT_TRUE(quortest::waitFor([&] { return alice->IsLineHold(0); }, 3000));
    // The flag is read again after the re-INVITE has had time to be answered, so a hold that the
    // answer undoes would show here.
    quortest::spin(500);
    EXPECT_TRUE(alice->IsLineHold(0));
    ASSERT_TRUE(alice->UnHoldLine(0));
    ASSERT_TRUE(quortest::waitFor([&] { return !alice->IsLineHold(0); }, 3000));
    quortest::spin(500);
    EXPECT_EQ(alice.count(VaxEvent::OnHungupCall) + bob.count(VaxEvent::OnHungupCall), 0);
    EXPECT_TRUE(alice->IsLineBusy(0));
    EXPECT_TRUE(bob->IsLineBusy(0));

    ASSERT_TRUE(alice->DisconnectCall(0));
    ASSERT_TRUE(bob.waitFor(VaxEvent::OnHungupCall, 5000));
    EXPECT_EQ(bob.params(VaxEvent::OnHungupCall), QVariantList({0}));
    EXPECT_FALSE(bob->IsLineBusy(0));
    EXPECT_EQ(alice.count(VaxEvent::OnHungupCall), 0);

    alice->UnInitialize();
    bob->UnInitialize();
    ASSERT_TRUE(alice.waitFor(VaxEvent::OnUnInitialized, 5000));
    ASSERT_TRUE(bob.waitFor(VaxEvent::OnUnInitialized, 5000));
    // The count is read without another wait, so the unregistering must have been reported by the
    // time OnUnInitialized arrives.
    EXPECT_EQ(alice.count(VaxEvent::OnSuccessToUnRegister), 1);
    EXPECT_EQ(bob.count(VaxEvent::OnSuccessToUnRegister), 1);
}

} // namespace
