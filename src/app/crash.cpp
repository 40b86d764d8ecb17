#include "app/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/clock.hpp"
#include "core/trace.hpp"

namespace talvenora::app {
namespace {

thread_local const char* thread_name = nullptr;
pid_t main_thread_id = 0;

// Only names given through set_thread_name count: the system's own thread
// name is inherited from the creating thread (the program's name), so it
// says nothing about the thread.
std::string current_thread_name() {
    if (thread_name) return thread_name;
    if (::gettid() == ::getpid()) return "main";
    return "<unnamed>";
}

void write_crash_file(const std::string& line) {
    auto path = core::crash_log_path();
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void on_terminate() {
    std::string message = "<non-string panic payload>";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    } else {
        message = "terminate called without an active exception";
    }
    record_panic("<unknown>", message);
    std::_Exit(101);
}

void on_fatal_signal(int sig) {
    // Not async-signal-safe in general, but the process is going down anyway;
    // the crash log is the only record the next start can report.
    static volatile sig_atomic_t in_handler = 0;
    if (!in_handler) {
        in_handler = 1;
        record_panic("<unknown>", std::string("fatal signal ") + strsignal(sig));
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void set_thread_name(const char* name) { thread_name = name; }

void record_panic(std::string_view location, std::string_view message) {
    std::string text = "thread=" + current_thread_name() + " at " + std::string(location) + " :: " + std::string(message);
    core::trace_event("panic", text);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now().time_since_epoch()).count();
    if (secs < 0) secs = 0;
    write_crash_file("[" + std::to_string(secs) + "] " + text + "\n");
}

void install_crash_handlers() {
    main_thread_id = ::getpid();
    std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);
}

}  // namespace talvenora::app
