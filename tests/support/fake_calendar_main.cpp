// fake-calendar: the stand-in calendar providers as a program of their own,
// for the interface's end-to-end runs.
//
//   fake-calendar [--port N]
//
// Prints "FAKE_CALENDAR_URL=http://127.0.0.1:<port>". Calendars, account
// names, sign-in errors, scripts and the request log are reached over HTTP
// under /__fake/ (see fake_calendar.hpp). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_calendar.hpp"

int main(int argc, char** argv) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: fake-calendar [--port N]\n");
            return 2;
        }
    }
    if (port > 65535) {
        std::fprintf(stderr, "fake-calendar: --port takes a number from 0 to 65535\n");
        return 2;
    }
    talvenora::testing::FakeCalendar calendar("127.0.0.1", static_cast<std::uint16_t>(port));
    std::cout << "FAKE_CALENDAR_URL=" << calendar.url() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    calendar.stop();
    return 0;
}
