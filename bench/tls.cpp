// Two SIP engines alone (no windows) through one SIP server, over UDP or over TLS with SRTP: how long the
// first registration takes from RegisterToProxy, and one engine's INVITE to the 180 of the other. Prints
// "register MS" and "ring MS" lines for bench/tls.py, one run after another, each with fresh engines.
//
//   quor-bench-tls udp|tls CA_FILE HOST PORT RUNS DATA_FOLDER
#include "sip/LinphoneSipEngine.h"
#include "sip/VaxSIPEvents.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

namespace {

// Events pile up here in arrival order and are not cleared, so a wait also succeeds for an event
// that came before it began. This works because each run builds new phones.
struct Phone {
    std::unique_ptr<LinphoneSipEngine> engine;
    QList<int> events;
};

// Runs the event loop until the id has been recorded or the time is up, then looks once more, so
// an event delivered in the last pass still counts.
bool waitFor(Phone &phone, int id, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!phone.events.contains(id) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return phone.events.contains(id);
}

std::unique_ptr<Phone> start(const QString &mode, const QString &ca, const QString &host, int port,
                             const QString &user, const QString &folder) {
    auto phone = std::make_unique<Phone>();
    phone->engine = std::make_unique<LinphoneSipEngine>(folder);
    Phone *p = phone.get();
    // The sink keeps a plain pointer to the Phone. It stays valid when the unique_ptr is returned,
    // since only the pointer moves, not the object on the heap.
    phone->engine->setEventSink([p](int id, const QVariantList &) { p->events << id; });
    const bool tls = mode == QLatin1String("tls");
    // Security is set before Initialize; if either returns false, the engine is destroyed with its
    // Phone and the caller gets nullptr.
    if (!phone->engine->SetSecurity(mode, ca, tls ? "srtp" : "none") ||
        !phone->engine->Initialize("127.0.0.1", tls ? -1 : 0, user, user, user, user + "pass", host, host,
                                   port, QString(), -1, false))
        return nullptr;
    return phone;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s udp|tls CA_FILE HOST PORT RUNS DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const QString mode = argv[1], ca = argv[2], host = argv[3];
    const int port = QString(argv[4]).toInt(), runs = QString(argv[5]).toInt();
    const QString folder = QString::fromLocal8Bit(argv[6]);
    // A RUNS that is not a number converts to 0, so no run is made and the exit code is 0.
    for (int run = 0; run < runs; ++run) {
        auto alice = start(mode, ca, host, port, "8001", QDir(folder).absoluteFilePath("alice"));
        auto bob = start(mode, ca, host, port, "8002", QDir(folder).absoluteFilePath("bob"));
        if (!alice || !bob)
            return 1;
        // Started after both engines are initialized, so their set-up is not counted. 2,500,000 ns
        // prints as 2.50.
        QElapsedTimer clock;
        clock.start();
        alice->engine->RegisterToProxy(60);
        if (!waitFor(*alice, VaxEvent::OnSuccessToRegister))
            return 1;
        std::printf("register %.2f\n", double(clock.nsecsElapsed()) / 1e6);
        // Bob's registration is not timed, but must succeed before alice dials 8002.
        bob->engine->RegisterToProxy(60);
        if (!waitFor(*bob, VaxEvent::OnSuccessToRegister))
            return 1;
        clock.restart();
        alice->engine->DialCall(0, "", "", "8002", 0, 0);
        if (!waitFor(*alice, VaxEvent::OnDialingCall))
            return 1;
        std::printf("ring %.2f\n", double(clock.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
        alice->engine->DisconnectCall(0);
        // The result is ignored: without the event the run goes on after three seconds.
        waitFor(*bob, VaxEvent::OnIncomingCallEnded, 3000);
        alice->engine->UnInitialize();
        bob->engine->UnInitialize();
        waitFor(*alice, VaxEvent::OnUnInitialized);
        waitFor(*bob, VaxEvent::OnUnInitialized);
    }
    return 0;
}
