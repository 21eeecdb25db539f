// The virtual display the whole-program tests run on: a program that connects while the harness's own
// short-lived X clients come and go is never turned away.
#include "tests/e2e/E2eHarness.h"
#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

TEST(E2eDisplay, AProgramConnectingWhileTheHarnessPollsForWindowsIsNeverTurnedAway) {
    QTemporaryDir folder(QDir::tempPath() + "/quor-display-XXXXXX");
    ASSERT_TRUE(folder.isValid());
    quortest::Display display;
    ASSERT_TRUE(display.start(folder.path()))
        << quortest::ReadText(folder.path() + "/xvfb.log").toStdString();
    ASSERT_FALSE(display.name().isEmpty());

    // What waitWindow does while the program starts: one xdotool after another, each of them often the
    // server's only client when it leaves.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.name());
    quortest::ChildProcess poller(QStringLiteral("poller"), 0);
    ASSERT_TRUE(poller.start("sh",
                             {"-c", "for i in $(seq 3000); do xdotool search --name x >/dev/null 2>&1; done"},
                             {.environment = env}));

    int turnedAway = 0;
    for (int i = 0; i < 300; ++i)
        if (!display.xdotool({"getdisplaygeometry"}))
            ++turnedAway;
    poller.stop();

    EXPECT_EQ(turnedAway, 0) << "connections to " << display.name().toStdString()
                             << " were dropped while other clients left";
    EXPECT_TRUE(display.running()) << "the X server " << display.ending().toStdString();
    display.stop();
}

} // namespace
