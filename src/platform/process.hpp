// Starting other programs with an argument vector (never through a shell),
// and this program's own executable.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_util.hpp"

namespace talvenora::platform {

// A program that could not be started or did not end well; what() is the
// reason as a person reads it ("xdg-open is not installed"). It is no refusal
// of its own: the caller words it behind the step it was taking (the log
// folder's "Could not open the log folder: ", a link's "Could not open it: ").
struct SpawnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The full path of a program found on PATH (or `name` itself when it holds a
// slash and is executable); none when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Starts `argv[0]` (looked up on PATH) with `argv`, standard input from
// /dev/null, and returns at once. The child is reaped, without waiting, at a
// later start once it has ended: no thread waits for it. Throws SpawnError
// with the system's text when it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);
// The children of spawn_detached still running (those that ended are reaped first).
std::size_t unreaped_children();

// Starts `argv` and waits up to `limit` for it to end. Returns its exit status
// (128 + signal number when a signal ended it). A child still running at the
// limit is killed and SpawnError is thrown; so is a failure to start.
int run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// This program's executable, resolved once at first use (so that a later
// update that replaces the file still names the path the program was started from).
std::filesystem::path current_executable();

// Replaces this process with a fresh run of current_executable() with `argv`
// (argv[0] included). Descriptors opened with close-on-exec (the single-instance
// lock among them) are released. Returns only on failure, with the system's text.
std::string exec_self(const std::vector<std::string>& argv);
// The same with another executable (the new version after an update).
std::string exec_program(const std::filesystem::path& exe, const std::vector<std::string>& argv);

// A program started by start_piped_child: its standard input and output are
// pipes whose ends here are closed on exec.
struct PipedChild {
    long long pid = -1;
    UniqueFd to_child{-1};    // the child's standard input
    UniqueFd from_child{-1};  // the child's standard output
};
// Starts `program` with no argument and this process's environment, every
// signal at its default and none blocked (whatever this process set up for
// itself), `handed_line` waiting on descriptor `line_fd` in a pipe written
// whole and closed at this end before the start. None, with nothing left
// open, when a pipe cannot be made, the line is longer than a pipe takes in
// one write, or the program cannot be started.
std::optional<PipedChild> start_piped_child(const std::string& program, std::string_view handed_line, int line_fd);
// Asks the child to end (SIGTERM).
void terminate_child(long long pid);
// Waits, again after an interrupted call, until the child has ended: its exit
// status, 128 + the signal's number when a signal ended it.
int wait_for_child(long long pid);

}  // namespace talvenora::platform
