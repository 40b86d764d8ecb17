/*
 * Gathers the process's signal handling: helpers for use inside a crash handler, the installation
 * of that handler, and an orderly stop. For the stop, block_stop_signals must run before other
 * threads start, since they inherit the mask; one thread then takes the signal in
 * wait_for_stop_signal.
 */
#include "platform/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "core/trace.hpp"

namespace talvenora::platform {

void write_file_signal_safe(const char* path, SignalSafeWrite how, const char* data, std::size_t size) noexcept {
    // The trace's own writer is open, write and close alone.
    core::write_log_file(path, how == SignalSafeWrite::Append ? O_APPEND : O_TRUNC, data, size);
}

long long process_id() noexcept {
    return ::getpid();
}

bool on_main_thread() noexcept {
    // On Linux the main thread's id equals the process id.
    return ::gettid() == ::getpid();
}

long long wall_clock_seconds_signal_safe() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void on_fatal_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Lets the handler run after a stack overflow, provided the thread has set an alternate stack.
    action.sa_flags = SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_stop_signals() {
    sigset_t stop_signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

int wait_for_stop_signal() {
    sigset_t stop_signals = stop_signal_set();
    int sig = 0;
    // Needs the signals blocked; otherwise their default action could end the process first.
    sigwait(&stop_signals, &sig);
    return sig;
}

void request_stop_of_self() {
    kill(getpid(), SIGTERM);
}

void request_stop_of_thread(std::thread& thread) {
    // Pending for this thread alone, so another thread's sigwait does not take it.
    pthread_kill(thread.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
}

}  // namespace talvenora::platform
