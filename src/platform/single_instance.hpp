// One running process per user and data folder: a second launch hands its
// command-line arguments to the first through a Unix socket in the user's
// runtime folder, and ends. The lock that decides which process is the first
// lies in the data folder itself, so two launches that share the data folder
// but not the runtime folder (a desktop session and a remote shell) cannot
// both open the same databases.
//
//   SingleInstance instance;
//   if (!instance.acquire_or_forward(args)) return 0;   // handed over; exit
//   instance.start_listener([&](auto& args, auto& cwd) { ... });
//
// The first process holds an exclusive lock on "<name>.lock" for its whole
// life, so two launches at the same moment cannot both become the first, and
// writes into it the path of its socket "<name>.sock", which receives the
// hand-offs; a second launch finds the socket through the lock file, whatever
// its own runtime folder. Only processes of the same user are heard.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tasks.hpp"

namespace talvenora::platform {

class SingleInstance {
public:
    using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

    // `folder` and `name` place the socket, `lock_folder` the lock; the
    // defaults are runtime_dir(), "talvenora-<8 hex digits of the data
    // folder's path>" and app_data_dir(), so processes with different data
    // folders (tests playing several computers) do not hand off to each
    // other. An empty `lock_folder` puts the lock beside the socket.
    SingleInstance();
    SingleInstance(std::filesystem::path folder, std::string name, std::filesystem::path lock_folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True: this process is the first and now owns the lock and the socket.
    // False: another process runs; `args` (and this process's working folder)
    // were handed to it, or could not be (a line on standard error says so),
    // and this process should end.
    bool acquire_or_forward(const std::vector<std::string>& args);

    // Starts the thread that accepts hand-offs and calls `handler` for each,
    // one at a time, in the order they arrive. Only after acquire_or_forward
    // answered true.
    void start_listener(Handler handler);
    // Stops the listener and removes the socket; the lock is released by the destructor.
    void stop();

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    bool forward(const std::vector<std::string>& args);
    void serve();

    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    bool primary_ = false;
    Handler handler_;
    // The listener waits on the socket for the program's whole life: a task
    // of its own, owned here and joined by stop().
    runtime::TaskGroup listener_;
    bool listening_ = false;
};

}  // namespace talvenora::platform
