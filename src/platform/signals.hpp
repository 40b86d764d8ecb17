// This process's signals and the calls a signal handler may make.
//
// The calls marked async-signal-safe use system calls only: no allocation, no
// lock, no exception, so a fault that struck inside the allocator or under a
// lock can still be recorded from its handler.
#pragma once
#include <cstddef>
#include <thread>

namespace talvenora::platform {

// How write_file_signal_safe treats what the file already holds.
enum class SignalSafeWrite { Append, Replace };

// Writes `size` bytes of `data` to `path`, created 0600 when missing, never
// through a symbolic link, appended or replacing what it held. A file that
// cannot be opened or written is skipped without a word. Async-signal-safe.
void write_file_signal_safe(const char* path, SignalSafeWrite how, const char* data, std::size_t size) noexcept;

// This process's id. Async-signal-safe.
long long process_id() noexcept;
// Whether the calling thread is the process's first one. Async-signal-safe.
bool on_main_thread() noexcept;
// Whole seconds since 1970 on the system's wall clock, read directly rather
// than through the program's clock. Async-signal-safe.
long long wall_clock_seconds_signal_safe() noexcept;

// Runs `handler` on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, on the
// thread's alternate stack where it has one (so a stack overflow reaches it).
void on_fatal_signals(void (*handler)(int));

// SIGINT and SIGTERM blocked in the calling thread, and so in every thread
// it starts afterwards, and SIGPIPE ignored (a closed pipe or socket is then
// a failed write): a termination request then reaches the program only
// through wait_for_stop_signal. Called at start, before any thread.
void block_stop_signals();
// Blocks until SIGINT or SIGTERM is sent to the process or to this thread;
// answers the signal's number.
int wait_for_stop_signal();
// Sends SIGTERM to this process: whoever waits in wait_for_stop_signal wakes.
void request_stop_of_self();
// Sends SIGTERM to `thread` alone: its wait_for_stop_signal returns and,
// SIGTERM being blocked, nothing else in it is touched.
void request_stop_of_thread(std::thread& thread);

}  // namespace talvenora::platform
