// A floor of phones: many instances of the SIP engine alone (no windows) in one process, each its own
// extension, registering through one SIP server. It prints a line each time one registers, with the time
// (ms since the start), for bench/fleet.py to tell how long a floor takes to be reachable again.
//
//   quor-bench-fleet COUNT SERVER_PORT FIRST_EXTENSION DATA_FOLDER
#include "sip/LinphoneSipEngine.h"
#include "sip/VaxSIPEvents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s COUNT SERVER_PORT FIRST_EXTENSION DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const int count = QString(argv[1]).toInt();
    const int serverPort = QString(argv[2]).toInt();
    const int first = QString(argv[3]).toInt();
    const QString folder = QString::fromLocal8Bit(argv[4]);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<LinphoneSipEngine>> phones;
    int started = 0;
    for (int i = 0; i < count; ++i) {
        const QString extension = QString::number(first + i);
        auto phone = std::make_unique<LinphoneSipEngine>(QDir(folder).absoluteFilePath(extension));
        phone->setEventSink([&clock, extension](int id, const QVariantList &params) {
            if (id == VaxEvent::OnSuccessToRegister || id == VaxEvent::OnSuccessToReRegister)
                std::printf("%lld registered %s\n", clock.elapsed(), qPrintable(extension));
            else if (id == VaxEvent::OnFailToRegister || id == VaxEvent::OnFailToReRegister)
                std::printf("%lld lost %s %d\n", clock.elapsed(), qPrintable(extension),
                            params.value(0).toInt());
            std::fflush(stdout);
        });
        // Port 0: each engine takes a free one.
        if (!phone->Initialize("127.0.0.1", 0, extension, extension, extension, "secret", "127.0.0.1",
                               "127.0.0.1", serverPort, QString(), 0, false))
            continue;
        phone->RegisterToProxy(1800);
        phone->EnableKeepAlive(3);
        phones.push_back(std::move(phone));
        ++started;
        // Let the event loop run between two starts, as phones of a floor start at different moments.
        QCoreApplication::processEvents();
    }
    std::printf("%lld started %d\n", clock.elapsed(), started);
    std::fflush(stdout);
    return app.exec();
}
