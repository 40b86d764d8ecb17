#include "app/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "core/clock.hpp"
#include "core/signal_stack.hpp"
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
    core::write_log_file(path.c_str(), O_TRUNC, line.data(), line.size());
}

void on_terminate() {
    std::string message = "<non-string panic payload>";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            // Not a std::exception: the placeholder text above stands.
        }
    } else {
        message = "terminate called without an active exception";
    }
    record_panic("<unknown>", message);
    std::_Exit(101);
}

// A fixed-size text built without allocating, for the fatal-signal handler.
struct SignalText {
    char data[1024];
    std::size_t size = 0;
    void add(const char* s) {
        while (*s && size < sizeof data) data[size++] = *s++;
    }
    void add(const SignalText& other) {
        for (std::size_t i = 0; i < other.size && size < sizeof data; ++i) data[size++] = other.data[i];
    }
    void add_number(long long n) {
        char digits[24];
        int count = 0;
        if (n < 0) n = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (count > 0 && size < sizeof data) data[size++] = digits[--count];
    }
};

void write_all(const char* path, int flags, const SignalText& text) {
    core::write_log_file(path, flags, text.data, text.size);
}

const char* signal_description(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "Segmentation fault";
        case SIGBUS:
            return "Bus error";
        case SIGFPE:
            return "Floating point exception";
        case SIGILL:
            return "Illegal instruction";
        case SIGABRT:
            return "Aborted";
        default:
            return "unknown signal";
    }
}

// The fault may have struck inside the allocator or while a lock was held, so
// the records are written with system calls only: no allocation, no lock.
// The clock is read directly for the same reason.
void record_fatal_signal(int sig) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const char* name = thread_name ? thread_name : ::gettid() == ::getpid() ? "main" : "<unnamed>";
    SignalText panic;
    panic.add("thread=");
    panic.add(name);
    panic.add(" at <unknown> :: fatal signal ");
    panic.add(signal_description(sig));

    SignalText trace;
    trace.add("[");
    trace.add_number(now.tv_sec);
    trace.add("] pid=");
    trace.add_number(::getpid());
    trace.add(" panic :: ");
    trace.add(panic);
    trace.add("\n");
    write_all(core::trace_log_path_for_signal(), O_APPEND, trace);

    SignalText crash;
    crash.add("[");
    crash.add_number(now.tv_sec);
    crash.add("] ");
    crash.add(panic);
    crash.add("\n");
    write_all(core::crash_log_path_for_signal(), O_TRUNC, crash);
}

void on_fatal_signal(int sig) {
    static volatile sig_atomic_t in_handler = 0;
    if (!in_handler) {
        in_handler = 1;
        record_fatal_signal(sig);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void set_thread_name(const char* name) {
    thread_name = name;
    core::ensure_signal_stack();
}

void record_panic(std::string_view location, std::string_view message) {
    std::string text =
        "thread=" + current_thread_name() + " at " + std::string(location) + " :: " + std::string(message);
    core::trace_event("panic", text);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now().time_since_epoch()).count();
    if (secs < 0) secs = 0;
    write_crash_file("[" + std::to_string(secs) + "] " + text + "\n");
}

void install_crash_handlers() {
    main_thread_id = ::getpid();
    std::set_terminate(on_terminate);
    // The handler runs on the thread's alternate stack where it has one, so a
    // stack overflow is recorded too.
    core::ensure_signal_stack();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace talvenora::app
