// quor-devserver: runs the fake call-centre server for the demo until SIGINT or SIGTERM.
#include "devserver/DevServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Turns the command line into server options, starts the server, lists its addresses and demo
// accounts, and then sleeps until a signal ends it. Parsing finishes before the data file is
// loaded or dumped, so the order of the options does not matter. Exit status 2 means a bad command
// line, 1 a data file that fails to load or an address that cannot be listened on, and 0 a normal
// end.
void usage(std::ostream &out) {
    out << "usage: quor-devserver [--host 127.0.0.1] [--port 8080] [--project crm] [--data file.json]\n"
           "                      [--sign-key KEY] [--www folder] [--dump-data]\n"
           "  --data       JSON file whose lists (agents, phones, tasks, reminders) replace the built-in "
           "ones\n"
           "  --sign-key   the request-signing constant (default "
        << devserver::kDefaultSignKey
        << "), equal to the client's signKey\n"
           "  --www        folder served as static files under /<project>/\n"
           "  --dump-data  print the data in use as JSON and exit\n";
}

} // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string dataFile;
    bool dump = false;
    devserver::Options options;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and moves it onto the value, so the loop does not read that
        // value as an option. Whatever follows is taken, even text starting with "--".
        auto next = [&](std::string &out) {
            if (i + 1 >= argc) {
                std::cerr << "quor-devserver: " << arg << " needs a value\n";
                // A return here would leave only the lambda, so the process exits directly.
                std::exit(2);
            }
            out = argv[++i];
        };
        std::string value;
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg == "--host") {
            next(host);
        } else if (arg == "--port") {
            next(value);
            char *end = nullptr;
            const long p = std::strtol(value.c_str(), &end, 10);
            // An empty value needs its own test, since strtol reads it as 0 with end at the
            // terminator. "80x" fails on *end, and an overflowing number is clamped by strtol to a
            // value outside the range. Port 0 passes and lets the server pick a free one.
            if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
                std::cerr << "quor-devserver: bad port: " << value << "\n";
                return 2;
            }
            port = static_cast<int>(p);
        } else if (arg == "--project") {
            next(options.project);
        } else if (arg == "--data") {
            next(dataFile);
        } else if (arg == "--sign-key") {
            next(options.signKey);
        } else if (arg == "--www") {
            next(options.wwwRoot);
        } else if (arg == "--dump-data") {
            dump = true;
        } else {
            std::cerr << "quor-devserver: unknown option " << arg << "\n";
            // Goes to stderr here, while --help prints the same text to stdout.
            usage(std::cerr);
            return 2;
        }
    }

    if (!dataFile.empty()) {
        try {
            // Replaces the built-in data that options starts with; a failed load ends the program
            // instead of falling back to it.
            options.data = devserver::DemoData::loadFile(dataFile);
        } catch (const std::exception &e) {
            std::cerr << "quor-devserver: " << e.what() << "\n";
            return 1;
        }
    }
    if (dump) {
        std::cout << options.data.toJson().dump(2) << "\n";
        return 0;
    }
    // Only a warning: the server still starts with a key of another length.
    if (options.signKey.size() != 11)
        std::cerr << "quor-devserver: warning: the sign key has " << options.signKey.size()
                  << " characters; the client's is 11\n";

    // The server threads inherit this mask, so only sigwait() below sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A signal that arrives during startup stays pending until sigwait takes it, so an early
    // Ctrl+C is not lost.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Passed as a copy, because the listing below still reads options.
    devserver::DevServer server(options);
    if (server.start(host, port) < 0) {
        std::cerr << "quor-devserver: cannot listen on " << host << ":" << port << "\n";
        return 1;
    }

    // Asked of the server after start, because with --port 0 the local port variable still holds
    // 0.
    const std::string base = server.baseUrl();
    std::cout << "quor-devserver on " << base << "  (server field of the login window: " << server.hostField()
              << ")\n"
              << "  login:     POST " << base << "/client/api/login.json\n"
              << "  endpoints: POST " << base << "/client/api/<name>.json\n";
    if (!options.wwwRoot.empty())
        std::cout << "  pages:     " << base << "/ from " << options.wwwRoot << "\n";
    std::cout << "agents (login id / password, SIP number / password, name, version):\n";
    for (const devserver::Agent &a : options.data.agents) {
        std::cout << "  " << a.loginId << " / " << a.password << "   SIP " << a.sipNumber << " / "
                  << a.sipPassword << "   " << a.realName << "   v" << a.bigVersion
                  << (a.disablePhone == "1" ? "   numbers hidden" : "") << "\n";
        if (!a.iconPath.empty())
            std::cout << "      picture " << base << "/" << a.iconPath << "\n";
    }
    for (const devserver::Task &t : options.data.tasks)
        std::cout << "task " << t.id << " " << t.name << ": " << t.records.size() << " records\n";
    // The wait below can last indefinitely, and output sent to a pipe or file would otherwise sit
    // in the buffer meanwhile.
    std::cout << std::flush;

    int received = 0;
    // Takes the signal in ordinary code rather than in a handler, so printing and stopping the
    // server are allowed afterwards.
    sigwait(&signals, &received);
    std::cout << "quor-devserver: " << strsignal(received) << ", stopping\n";
    server.stop();
    return 0;
}
