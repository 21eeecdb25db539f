// Each call's quality in the program's diagnostic log: whoever looks into an agent's complaint finds the
// call's loss, jitter, round trip and the engine's estimate, and never the customer's number.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/RtpPeer.h"
#include "tests/support/TestSupport.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>
#include <iostream>

using namespace quortest;

namespace {

QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void keepSipLines(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (context.category && QByteArray(context.category) == "quor.sip")
        g_lines << message;
    else if (g_previous)
        g_previous(type, context, message);
}

TEST(CallQualityLog, AFinishedCallLeavesItsFiguresInTheLogWithoutTheNumber) {
    const QString number = "13812345678";
    TempWorkDir dir;
    RtpPeer customer;
    ASSERT_TRUE(customer.start());
    ScenarioSipp farEnd(scenario("uas_answer.xml"), dir.path(),
                        {"-key", "rtp_port", QString::number(customer.port())});
    ASSERT_TRUE(farEnd.start()) << farEnd.diagnostics().toStdString();
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(farEnd.port()));

    QLoggingCategory::setFilterRules(QStringLiteral("quor.sip.info=true"));
    g_lines.clear();
    g_previous = qInstallMessageHandler(keepSipLines);
    ASSERT_TRUE(engine->DialCall(0, "Agent", "8001", number, 0, 0));
    ASSERT_TRUE(engine.waitFor(VaxEvent::OnConnectedCall, 10000)) << farEnd.diagnostics().toStdString();
    customer.sendTone(440, 0.3);
    // A few seconds of the call's audio both ways.
    ASSERT_TRUE(
        waitFor([&] { return customer.packetsReceived() > 200 && customer.packetsSent() > 200; }, 15000));
    // While the call lasts the softphone can ask; the estimate comes once the voice has been measured.
    SipCallQuality quality;
    EXPECT_TRUE(waitFor([&] { return engine->GetLineQuality(0, quality) && quality.Score >= 0; }, 15000))
        << "score " << quality.Score;
    EXPECT_LE(quality.Score, 5);
    EXPECT_LT(quality.LossPercent, 1) << "nothing is lost on loopback";
    ASSERT_TRUE(engine->DisconnectCall(0));
    waitFor([&] { return !g_lines.filter("call quality:").isEmpty(); }, 5000);
    qInstallMessageHandler(g_previous);
    QLoggingCategory::setFilterRules(QString());

    const QStringList lines = g_lines.filter("call quality:");
    ASSERT_EQ(lines.size(), 1) << g_lines.join('\n').toStdString();
    const QString line = lines.first();
    std::cout << line.toStdString() << "\n";
    static const QRegularExpression figures(
        R"(estimate \d\.\d .*loss \d+\.\d % .*jitter \d+ ms .*round trip -?\d+ ms)");
    EXPECT_TRUE(figures.match(line).hasMatch()) << line.toStdString();
    EXPECT_FALSE(line.contains(number)) << line.toStdString();
    EXPECT_FALSE(line.contains("sip:")) << line.toStdString();
}

} // namespace
