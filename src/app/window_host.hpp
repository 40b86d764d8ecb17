// The core's side of the desktop window: starts talvenora-window, hands it
// the bridge's URL, and talks to it over its standard input and output, one
// JSON object per line in each direction.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace talvenora::app {

// The descriptor on which the window finds the URL it shows (token
// included): one line on a pipe that only the core and the window hold,
// already written and closed at the core's end. The URL is never an argument
// or an environment entry, which other users of the machine can read.
inline constexpr int kWindowLaunchFd = 3;

class WindowHost {
public:
    WindowHost();
    ~WindowHost();

    // Starts the window process and hands it `url` on kWindowLaunchFd; the
    // process gets no argument. Returns false when it cannot be started.
    bool start(const std::string& window_binary, const std::string& url);
    // Raises and focuses window `main`.
    void focus();
    // Asks the window to show a native dialog; blocks until the person answers.
    // `kind` is "open" or "save"; the answer is the chosen path(s) or null.
    // Throws std::runtime_error when no window is running.
    core::Json dialog(const std::string& kind, const core::Json& options);
    // Asks the window to close (the process ends, and wait() returns).
    void close();
    // Blocks until the window process has exited (the person closed the window).
    int wait();
    bool running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The talvenora-window executable beside this program's own executable.
std::string window_binary_path();

}  // namespace talvenora::app
