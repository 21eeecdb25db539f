// liblinphone's log lines reach the program's log from every thread that writes them, without ending it.
#include "sip/VaxSIPEvents.h"
#include "tests/sip/SipTestHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <QLoggingCategory>
#include <QtGlobal>
#include <atomic>
#include <thread>
#include <vector>

using namespace quortest;

namespace {

std::atomic<int> g_burstLines{0};
QtMessageHandler g_previous = nullptr;

void countBurstLines(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.contains(QLatin1String("log-burst-line"))) {
        ++g_burstLines;
        return;
    }
    if (g_previous)
        g_previous(type, context, message);
}

// During a call the media threads log while the program's own thread does; the engine once ended the
// whole program with std::bad_weak_ptr when two lines crossed (seen at the start of a call).
TEST(SipEngineLog, LinesFromSeveralThreadsAtOnceAllReachTheLogAndThePhoneRunsOn) {
    // The engine's errors are written to the program's log once its warnings are asked for.
    QLoggingCategory::setFilterRules(QStringLiteral("quor.sip.warning=true"));
    TempWorkDir dir;
    UdpSink server;
    RecordingEngine engine(dir.path() + "/sipdata");
    ASSERT_TRUE(engine.start(server.port()));

    g_burstLines = 0;
    g_previous = qInstallMessageHandler(countBurstLines);
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < kLines; ++i)
                linphone::LoggingService::get()->error("log-burst-line");
        });
    for (std::thread &writer : writers)
        writer.join();
    qInstallMessageHandler(g_previous);
    QLoggingCategory::setFilterRules(QString());

    EXPECT_EQ(g_burstLines.load(), kThreads * kLines);
    // The engine still works: it stops as asked.
    engine->UnInitialize();
    EXPECT_TRUE(engine.waitFor(VaxEvent::OnUnInitialized, 5000));
}

} // namespace
