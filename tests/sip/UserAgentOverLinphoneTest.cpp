// The user agent as the softphone uses it, on the production backend: handlers that wait and call back in.
#include "sip/VaxSIPUserAgent.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace quortest;

namespace {

// Reacts as the softphone does: waits on "the server" inside a handler and calls the engine from handlers.
class Softphone : public TVaxSIPEventTarget {
public:
    TVaxSIPUserAgent *agent = nullptr;
    QStringList seen;

    void OnDialingCall(int, int StatusCode, const QString &) override {
        seen << "ringing " + QString::number(StatusCode);
        quortest::spin(400); // a status request waiting in a nested event loop
        seen << "ringing handled";
    }
    void OnConnectedCall(int LineNo, const QString &, int) override {
        seen << "connected";
        agent->DigitDTMF(LineNo, "1");
        agent->DisconnectCall(LineNo);
    }
    void OnHungupCall(int) override { seen << "hung up"; }
    void OnDialCallFailed(int, int StatusCode, const QString &, const QString &) override {
        seen << "failed " + QString::number(StatusCode);
    }
};

TEST(UserAgentOverLinphone, HandlersMayWaitAndCallTheEngineWhileEventsKeepComing) {
    quortest::TempWorkDir dir;
    UdpSink rtp;
    ScenarioSipp farEnd(scenario("uas_answer.xml"), dir.path(),
                        {"-key", "rtp_port", QString::number(rtp.port())});
    ASSERT_TRUE(farEnd.start());
    QStringList balloons;
    TVaxSIPUserAgent::SetTrayHintHook(
        [&](const QString &title, const QString &hint) { balloons << title + "|" + hint; });

    Softphone softphone;
    {
        TVaxSIPUserAgent agent(&softphone);
        softphone.agent = &agent;
        // As the softphone starts it: the sound device asked for, on a machine that may have none.
        ASSERT_TRUE(agent.Initialize("8001", "8001", "8001", "secret", "127.0.0.1", "127.0.0.1",
                                     farEnd.port(), true));
        ASSERT_TRUE(agent.DialCall(0, "", "", "1000", agent.GetActiveAudioInDevice(),
                                   agent.GetActiveAudioOutDevice()));
        ASSERT_TRUE(quortest::waitFor([&] { return softphone.seen.contains("ringing handled"); }, 8000))
            << farEnd.diagnostics().toStdString();
        ASSERT_TRUE(farEnd.waitFinished(8000)) << farEnd.diagnostics().toStdString();
        EXPECT_EQ(farEnd.exitCode(), 0) << farEnd.diagnostics().toStdString();
        // The connection arrived while the ringing handler was still waiting.
        EXPECT_EQ(softphone.seen, QStringList({"ringing 180", "connected", "ringing handled"}));

        rtp.poll();
        EXPECT_FALSE(rtp.packets().isEmpty()); // media flows with or without a sound card

        EXPECT_FALSE(agent.HoldLine(1));
        quortest::spin(50);
        EXPECT_EQ(balloons, QStringList({"呼叫中心|线路1没有通话"}));
        agent.UnInitialize();
    }
    TVaxSIPUserAgent::SetTrayHintHook({});

    // Everything the engine wrote is under its data folder, and its plugin folder stays empty.
    QStringList written = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    written = written.filter(QRegularExpression("^(?!sipp-)"));
    EXPECT_EQ(written, QStringList({"sipdata"}));
    EXPECT_TRUE(QDir(dir.path() + "/sipdata/msplugins").isEmpty());
}

} // namespace
