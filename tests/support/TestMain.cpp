// Test entry point: one QApplication for the whole binary, then GoogleTest.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // Tests keep their caches and settings inside the build tree, and windows go offscreen unless asked.
    const QByteArray build = QUOR_BUILD_DIR_DEFAULT;
    const std::pair<const char *, QByteArray> defaults[] = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QUOR_SOURCE_DIR", QUOR_SOURCE_DIR_DEFAULT},
        {"QUOR_BUILD_DIR", build},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        // No sound server of the machine's: a test that wants one starts its own.
        {"PULSE_SERVER", "unix:" + build + "/testhome/no-sound-server"},
    };
    for (const auto &[name, value] : defaults) {
        if (qEnvironmentVariableIsEmpty(name))
            qputenv(name, value);
    }
    const std::pair<const char *, QByteArray> homes[] = {
        {"HOME", build + "/testhome"},
        {"XDG_RUNTIME_DIR", build + "/testhome/run"},
        {"XDG_CACHE_HOME", build + "/testhome/cache"},
        {"XDG_CONFIG_HOME", build + "/testhome/config"},
    };
    for (const auto &[name, value] : homes)
        qputenv(name, value);
    // Each test binary gets its own data folder: it holds the per-user key, which some tests take away or
    // damage on purpose while other binaries run beside them.
    QDir().mkpath(build + "/testhome");
    QTemporaryDir dataHome(QString::fromUtf8(build) + "/testhome/data-XXXXXX");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    QDir().mkpath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    QFile::setPermissions(qEnvironmentVariable("XDG_RUNTIME_DIR"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
