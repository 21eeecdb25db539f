// The user agent's operations over a scripted engine: start-up roles, REC mirroring, devices, loops,
// backends.
#include "sip/VaxSIPUserAgent.h"
#include "tests/support/FakeSipEngine.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Tests the calls the agent makes on its engine and the results it hands back. There is no owner,
// so nothing here depends on events.
class UserAgent : public ::testing::Test {
protected:
    UserAgent() {
        // Scripting has to be set up and the raw pointer taken before the move, after which the
        // agent owns the engine.
        auto fake = std::make_unique<FakeSipEngine>();
        // What the user agent passes on and mirrors, with the results the test scripts: no engine model.
        fake->setLifelike(false);
        engine = fake.get();
        agent = std::make_unique<TVaxSIPUserAgent>(nullptr, std::move(fake));
    }

    // Puts the agent into the mirroring state by a successful registration, then clears the log so
    // that a test's expected list starts with its own first operation.
    void enableRec() {
        ASSERT_TRUE(agent->RegisterToProxyREC(true, 60, "u", "l", "p", "d", "realm", "rec.example"));
        engine->clearCalls();
    }

    // Owned by the agent and valid only while the agent lives; tests use it to script results and
    // read the log.
    FakeSipEngine *engine = nullptr;
    std::unique_ptr<TVaxSIPUserAgent> agent;
};

// The text arguments all differ, so two swapped ones would change the logged line. The caller
// gives eight values and the engine receives twelve: the agent adds an empty text and -1 at the
// front, and the same pair between the port and the flag.
TEST_F(UserAgent, InitializePassesEachArgumentInItsRole) {
    engine->setResult("Initialize", false);
    EXPECT_FALSE(
        agent->Initialize("8001", "8002", "8003", "secret", "realm.example", "sip.example", 5070, true));
    EXPECT_EQ(engine->log(),
              QStringList({"Initialize(,-1,8001,8002,8003,secret,realm.example,sip.example,5070,,-1,true)"}));
    engine->setResult("Initialize", true);
    EXPECT_TRUE(agent->Initialize("a", "b", "c", "d", "e", "f", 5060, false));
    // The flag is the last engine argument. The first call passed true, so seeing false here shows
    // that it follows the caller and is not fixed.
    EXPECT_EQ(engine->lastCall("Initialize").last(), "false");
}

// An engine exception must reach the caller as it is and not be turned into a false result, which
// would look like an ordinary refusal.
TEST_F(UserAgent, InitializeRaisesWhenTheEngineCannotBeReached) {
    engine->setThrows("Initialize");
    EXPECT_THROW(agent->Initialize("a", "a", "a", "p", "h", "h", 5060, true), ESipEngineError);
}

TEST_F(UserAgent, HasEightLines) {
    EXPECT_EQ(agent->GetTotalLine(), 8);
}

// No REC registration has taken place, so one operation gives exactly one engine call with
// unchanged arguments.
TEST_F(UserAgent, WithoutRecCallsArePlainEngineCalls) {
    EXPECT_TRUE(agent->DialCall(0, "", "", "13800000000", 0, 0));
    EXPECT_TRUE(agent->AcceptCall(1, "call-7", 2, 3));
    EXPECT_EQ(engine->log(), QStringList({"DialCall(0,,,13800000000,0,0)", "AcceptCall(1,call-7,2,3)"}));
}

// After a successful call the agent opens the REC line with the same number and then dials on it,
// in that order. The REC leg dials the fixed "000", not the number 100 that the caller dialled.
TEST_F(UserAgent, SuccessfulCallsAreMirroredToRec) {
    enableRec();
    EXPECT_TRUE(agent->DialCall(0, "n", "i", "100", 0, 0));
    EXPECT_TRUE(agent->AcceptCall(1, "cid", 0, 0));
    EXPECT_EQ(engine->log(),
              QStringList({"DialCall(0,n,i,100,0,0)", "OpenLineREC(0,,0)", "DialCallToREC(0,000)",
                           "AcceptCall(1,cid,0,0)", "OpenLineREC(1,,0)", "DialCallToREC(1,000)"}));
}

// Mirroring is on, yet a false result from the main call must end the operation before the REC
// line is opened.
TEST_F(UserAgent, FailedCallsNeverTouchTheRecLeg) {
    enableRec();
    engine->setResult("DialCall", false);
    engine->setResult("AcceptCall", false);
    EXPECT_FALSE(agent->DialCall(0, "", "", "100", 0, 0));
    EXPECT_FALSE(agent->AcceptCall(0, "cid", 0, 0));
    EXPECT_EQ(engine->count("OpenLineREC"), 0);
    EXPECT_EQ(engine->count("DialCallToREC"), 0);
}

// The REC leg is secondary: if its line does not open, the REC dial is skipped but DialCall still
// returns true, because the main call succeeded.
TEST_F(UserAgent, FailedOpenLineRecSkipsTheRecDial) {
    enableRec();
    engine->setResult("OpenLineREC", false);
    EXPECT_TRUE(agent->DialCall(0, "", "", "100", 0, 0));
    EXPECT_EQ(engine->log(), QStringList({"DialCall(0,,,100,0,0)", "OpenLineREC(0,,0)"}));
}

// Queued results are used up one per call, so the first registration succeeds and the second
// fails. The enabled state must follow the second, not stay on from the first.
TEST_F(UserAgent, RecRegistrationPassesArgumentsAndFollowsTheLatestResult) {
    EXPECT_FALSE(agent->IsRECEnabled());
    engine->pushResult("RegisterToProxyREC", true);
    engine->pushResult("RegisterToProxyREC", false);
    EXPECT_TRUE(agent->RegisterToProxyREC(true, 120, "user", "login", "pwd", "disp", "realm", "proxy"));
    EXPECT_TRUE(agent->IsRECEnabled());
    EXPECT_EQ(engine->lastCall("RegisterToProxyREC"),
              QStringList({"true", "120", "user", "login", "pwd", "disp", "realm", "proxy"}));

    EXPECT_FALSE(agent->RegisterToProxyREC(true, 120, "user", "login", "pwd", "disp", "realm", "proxy"));
    EXPECT_FALSE(agent->IsRECEnabled());
    engine->clearCalls();
    // Checks the effect and not just the getter: with the state off again, the dial leaves no REC
    // calls in the log.
    agent->DialCall(0, "", "", "100", 0, 0);
    EXPECT_EQ(engine->log(), QStringList({"DialCall(0,,,100,0,0)"}));
}

// Starts from the enabled state on purpose. If the agent changed its state only after the engine
// call returned, the exception would skip that step and the old true would remain.
TEST_F(UserAgent, RecRegistrationThatRaisesLeavesMirroringOff) {
    enableRec();
    engine->setThrows("RegisterToProxyREC");
    EXPECT_THROW(agent->RegisterToProxyREC(true, 1, "", "", "", "", "", ""), ESipEngineError);
    EXPECT_FALSE(agent->IsRECEnabled());
}

// Each setter is followed by a read of both values, so a shared field would show. The agent keeps
// the choice itself, and the engine is not called.
TEST_F(UserAgent, AudioDevicesAreKeptApart) {
    EXPECT_EQ(agent->GetActiveAudioInDevice(), 0);
    EXPECT_EQ(agent->GetActiveAudioOutDevice(), 0);
    agent->SetActiveAudioOutDevice(3);
    EXPECT_EQ(agent->GetActiveAudioOutDevice(), 3);
    EXPECT_EQ(agent->GetActiveAudioInDevice(), 0);
    agent->SetActiveAudioInDevice(5);
    EXPECT_EQ(agent->GetActiveAudioInDevice(), 5);
    EXPECT_EQ(agent->GetActiveAudioOutDevice(), 3);
    EXPECT_TRUE(engine->calls().isEmpty());
}

// Each setter asks for the number of devices first and stops there when none is found, so the log
// holds three queries and no close or open.
TEST_F(UserAgent, VideoSettersDoNothingWithoutACamera) {
    agent->ActivateVideoDevice(true);
    agent->SetActiveVideoDevice(2);
    agent->SetVideoQuality(4);
    EXPECT_EQ(engine->log(), QStringList({"GetVideoDevTotal()", "GetVideoDevTotal()", "GetVideoDevTotal()"}));
}

// Each setter closes the device and opens it again only if video is active, using the values
// stored so far. Device 1 and quality 3 are set while inactive and cause only closes; activating
// then gives OpenVideoDev(1,3).
TEST_F(UserAgent, VideoSettersReopenTheDeviceWithTheStoredValues) {
    engine->setResult("GetVideoDevTotal", 2);
    agent->SetActiveVideoDevice(1);
    EXPECT_EQ(engine->log(), QStringList({"GetVideoDevTotal()", "CloseVideoDev()"}));
    engine->clearCalls();
    agent->SetVideoQuality(3);
    agent->ActivateVideoDevice(true);
    EXPECT_EQ(engine->log(), QStringList({"GetVideoDevTotal()", "CloseVideoDev()", "GetVideoDevTotal()",
                                          "CloseVideoDev()", "OpenVideoDev(1,3)"}));
    engine->clearCalls();
    agent->ActivateVideoDevice(false);
    EXPECT_EQ(engine->log(), QStringList({"GetVideoDevTotal()", "CloseVideoDev()"}));
}

TEST_F(UserAgent, QosCoversLinesZeroToEightAndReportsTheLast) {
    for (int line = 0; line < 8; ++line)
        engine->pushResult("ActivateQosRTP", false);
    engine->pushResult("ActivateQosRTP", true);
    EXPECT_TRUE(agent->ActivateQosRTP(46));
    const auto calls = engine->callsOf("ActivateQosRTP");
    ASSERT_EQ(calls.size(), 9);
    for (int line = 0; line <= 8; ++line)
        EXPECT_EQ(calls[line].args, QStringList({QString::number(line), "46"}));

    // The reverse case: an early true with false afterwards must return false, which rules out a
    // result that is true as soon as one line succeeds.
    engine->pushResult("ActivateQosRTP", true);
    engine->setResult("ActivateQosRTP", false);
    EXPECT_FALSE(agent->ActivateQosRTP(1));

    agent->DeactivateQosRTP();
    const auto off = engine->callsOf("DeactivateQosRTP");
    ASSERT_EQ(off.size(), 9);
    EXPECT_EQ(off.first().args, QStringList({"0"}));
    EXPECT_EQ(off.last().args, QStringList({"8"}));
}

// Uses the same nine lines as the QoS calls, with the two other arguments repeated unchanged for
// each line.
TEST_F(UserAgent, ForceDigitDtmfCoversNineLines) {
    agent->ForceDigitDTMF(2, true);
    const auto calls = engine->callsOf("ForceDigitDTMF");
    ASSERT_EQ(calls.size(), 9);
    for (int line = 0; line <= 8; ++line)
        EXPECT_EQ(calls[line].args, QStringList({QString::number(line), "2", "true"}));
}

// The stored state changes only when the engine accepts the volume. The queued false leaves it
// off; the next call succeeds with volume 20 and turns it on.
TEST_F(UserAgent, MicBoostFollowsTheEngineResult) {
    EXPECT_FALSE(agent->IsVolumeBoostMic());
    engine->pushResult("SetVolumeMic", false);
    EXPECT_FALSE(agent->SetVolumeBoostMic(true));
    EXPECT_FALSE(agent->IsVolumeBoostMic());
    EXPECT_TRUE(agent->SetVolumeBoostMic(true));
    EXPECT_TRUE(agent->IsVolumeBoostMic());
    EXPECT_EQ(engine->lastCall("SetVolumeMic"), QStringList({"20"}));
    agent->SetVolumeBoostMic(false);
    EXPECT_FALSE(agent->IsVolumeBoostMic());
}

// The caller gives no path; the agent supplies fixed relative ones, which resolve against the
// working directory. Giving the two operations different results shows that each returns its own.
TEST_F(UserAgent, RingFilesHaveFixedNames) {
    engine->setResult("BusyRingEnable", false);
    EXPECT_TRUE(agent->DialRingEnable());
    EXPECT_FALSE(agent->BusyRingEnable());
    EXPECT_EQ(engine->log(),
              QStringList({"DialRingEnable(../../DialRing.wav)", "BusyRingEnable(../../BusyRing.wav)"}));
}

// Runs without the fixture, because here the agent must obtain its engine from the factory and not
// as a constructor argument.
TEST(BackendFactory, NewAgentsUseTheInstalledFactoryUntilItIsCleared) {
    FakeSipEngine *made = nullptr;
    TVaxVoIPSIP::SetBackendFactory([&made] {
        auto fake = std::make_unique<FakeSipEngine>();
        fake->setLifelike(false);
        made = fake.get();
        return fake;
    });
    TVaxSIPEventTarget target;
    TVaxSIPUserAgent agent(&target);
    // The factory is shared by the class and its lambda refers to a local variable, so it has to
    // be cleared before this test ends. Doing so right after construction also shows that the
    // agent keeps the engine it already has.
    TVaxVoIPSIP::SetBackendFactory({});
    // Stops here if the factory was not called, since the lines below use the pointer.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(agent.Backend(), made);
    made->setResult("IsLineBusy", true);
    EXPECT_TRUE(agent.IsLineBusy(0));
    EXPECT_TRUE(agent.RegisterToProxy(1800));
    EXPECT_TRUE(agent.EnableKeepAlive(3));
    agent.UnInitialize();
    EXPECT_EQ(made->log(), QStringList({"IsLineBusy(0)", "RegisterToProxy(1800)", "EnableKeepAlive(3)",
                                        "UnInitialize()"}));
}

} // namespace
