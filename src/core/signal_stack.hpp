// A stack of its own for the fatal-signal handler on the calling thread, so
// that a thread which overflows its stack still leaves a crash record: the
// handler cannot run on the stack that has just run out.
#pragma once

namespace talvenora::core {

// Gives the calling thread an alternate signal stack once; later calls on the
// same thread cost one thread-local check. The stack is released when the
// thread ends. Threads that run the program's work call it as they start
// (runtime workers, bridge and background threads); failing to get one only
// means a crash record may be missing, so it never fails the caller.
void ensure_signal_stack() noexcept;

}  // namespace talvenora::core
