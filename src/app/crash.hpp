// The crash log: the text of the most recent fatal fault, written from the
// terminate handler, fatal signals and the per-task exception barrier.
#pragma once
#include <string_view>

namespace talvenora::app {

// Installs std::set_terminate and handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGABRT. Call first of all at start.
void install_crash_handlers();

// Records a fault: traces "panic" with "thread=<thread> at <location> :: <message>"
// and replaces the crash log with "[<unix seconds>] <panic text>\n".
void record_panic(std::string_view location, std::string_view message);

// Names the calling thread for panic texts ("main" for the process's main thread).
void set_thread_name(const char* name);

}  // namespace talvenora::app
