#include "app/crash.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/clock.hpp"
#include "core/signal_stack.hpp"
#include "core/trace.hpp"
#include "platform/signals.hpp"

namespace talvenora::app {
namespace {

thread_local const char* thread_name = nullptr;
long long main_thread_id = 0;

// Only names given through set_thread_name count: the system's own thread
// name is inherited from the creating thread (the program's name), so it
// says nothing about the thread.
std::string current_thread_name() {
    if (thread_name) return thread_name;
    if (platform::on_main_thread()) return "main";
    return "<unnamed>";
}

void write_crash_file(const std::string& line) {
    auto path = core::crash_log_path();
    if (path.empty()) return;
    platform::write_file_signal_safe(path.c_str(), platform::SignalSafeWrite::Replace, line.data(), line.size());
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

void write_all(const char* path, platform::SignalSafeWrite how, const SignalText& text) {
    platform::write_file_signal_safe(path, how, text.data, text.size);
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
    const long long now = platform::wall_clock_seconds_signal_safe();
    const char* name = thread_name ? thread_name : platform::on_main_thread() ? "main" : "<unnamed>";
    SignalText panic;
    panic.add("thread=");
    panic.add(name);
    panic.add(" at <unknown> :: fatal signal ");
    panic.add(signal_description(sig));

    SignalText trace;
    trace.add("[");
    trace.add_number(now);
    trace.add("] pid=");
    trace.add_number(platform::process_id());
    trace.add(" panic :: ");
    trace.add(panic);
    trace.add("\n");
    write_all(core::trace_log_path_for_signal(), platform::SignalSafeWrite::Append, trace);

    SignalText crash;
    crash.add("[");
    crash.add_number(now);
    crash.add("] ");
    crash.add(panic);
    crash.add("\n");
    write_all(core::crash_log_path_for_signal(), platform::SignalSafeWrite::Replace, crash);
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
    main_thread_id = platform::process_id();
    std::set_terminate(on_terminate);
    // The handler runs on the thread's alternate stack where it has one, so a
    // stack overflow is recorded too.
    core::ensure_signal_stack();
    platform::on_fatal_signals(on_fatal_signal);
}

}  // namespace talvenora::app
