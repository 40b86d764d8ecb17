// The trace log: one line per event in the temporary folder, shared by every thread.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenora::core {

// Where the trace log and crash log live; set once at start from the
// per-user temporary folder. Until set, trace_event writes nothing.
void set_trace_folder(const std::filesystem::path& folder);
std::filesystem::path trace_log_path();  // <folder>/talvenora-trace.log
std::filesystem::path crash_log_path();  // <folder>/talvenora-last-crash.log
// The same two paths for fatal-signal handlers, which may neither lock nor
// allocate: nullptr while no folder is set; a text once given stays valid for
// the rest of the process.
const char* trace_log_path_for_signal();
const char* crash_log_path_for_signal();

// Writes `size` bytes to `path`, opened for writing with `flags` added
// (O_APPEND or O_TRUNC), created with mode 0600 and never through a link.
// System calls only, so a fatal-signal handler may call it; a file that
// cannot be written is silently skipped.
void write_log_file(const char* path, int flags, const char* data, std::size_t size);

// Appends "[<unix seconds>] pid=<pid> <event> :: <details>\n". Never throws;
// a log that cannot be written is silently skipped.
void trace_event(std::string_view event, std::string_view details);

// A command-line argument as it may be logged: URL-like arguments lose their
// query and fragment so that codes and tokens never reach the log.
std::string redact_arg(std::string_view arg);

}  // namespace talvenora::core
