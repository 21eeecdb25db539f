// Test entry point: one QApplication for the whole binary, then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // ctest lists the tests without the test environment; windows then go to an offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
