#include "app/window_host.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/process.hpp"
#include "runtime/serialiser.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::app {

struct WindowHost::Impl {
    long long pid = -1;
    platform::UniqueFd to_child{-1};
    platform::UniqueFd from_child{-1};
    // The reader of the window's answers: a task of the host's own, for the
    // window's whole life, since it waits on the pipe.
    runtime::TaskGroup reader;
    // Lines to the window go one whole line at a time.
    runtime::Serialiser writes{"the lines to the window"};
    // Guards `replies` and `next_id`; `cv` waits on it. Never held across the pipe.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<long, core::Json> replies;
    long next_id = 1;
    std::atomic<bool> alive{false};
    int exit_status = 0;

    void send(const core::Json& message) {
        std::string line = message.dump() + "\n";
        auto turn = writes.enter();
        if (to_child.get() < 0) return;
        try {
            platform::write_all(to_child.get(), line);
        } catch (const platform::FileError&) {
            // The window has gone: its reader sees the pipe end and says so.
        }
    }

    void read_loop() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            long n = platform::read_some(from_child.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                try {
                    auto msg = core::Json::parse(line);
                    if (msg.contains("id") && msg["id"].is_number_integer()) {
                        std::lock_guard lock(mutex);
                        replies[msg["id"].get<long>()] = msg.value("result", core::Json());
                        cv.notify_all();
                    }
                } catch (...) {
                    // A malformed line from the window is ignored.
                }
            }
        }
        alive = false;
        std::lock_guard lock(mutex);
        cv.notify_all();
    }
};

WindowHost::WindowHost() : impl_(std::make_unique<Impl>()) {}

WindowHost::~WindowHost() {
    if (impl_->pid > 0 && impl_->alive) platform::terminate_child(impl_->pid);
    impl_->to_child = platform::UniqueFd(-1);
    impl_->reader.close();
    impl_->from_child = platform::UniqueFd(-1);
}

bool WindowHost::start(const std::string& binary, const std::string& url) {
    // The address and its token go through a pipe of their own, written whole
    // and closed before the window starts: what a process's arguments and
    // environment hold, every user of the machine can read in /proc.
    // The core blocks SIGINT and SIGTERM to wait for them and ignores SIGPIPE;
    // the window starts with none of that, or close() could not end it.
    auto child = platform::start_piped_child(binary, url + "\n", kWindowLaunchFd);
    if (!child) {
        impl_->pid = -1;
        return false;
    }
    impl_->pid = child->pid;
    impl_->to_child = std::move(child->to_child);
    impl_->from_child = std::move(child->from_child);
    impl_->alive = true;
    impl_->reader.start("window reader", [impl = impl_.get()] { impl->read_loop(); });
    return true;
}

void WindowHost::focus() {
    impl_->send({{"cmd", "focus"}});
}

core::Json WindowHost::dialog(const std::string& kind, const core::Json& options) {
    // Without a window nobody could answer: say so rather than look cancelled.
    if (!impl_->alive) throw std::runtime_error("File dialogs are not available: the window is not open.");
    long id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->next_id++;
    }
    impl_->send({{"cmd", "dialog"}, {"id", id}, {"kind", kind}, {"options", options}});
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return impl_->replies.count(id) || !impl_->alive; });
    auto it = impl_->replies.find(id);
    if (it == impl_->replies.end()) return core::Json(nullptr);
    core::Json result = std::move(it->second);
    impl_->replies.erase(it);
    return result;
}

void WindowHost::close() {
    if (impl_->pid > 0 && impl_->alive) platform::terminate_child(impl_->pid);
}

int WindowHost::wait() {
    if (impl_->pid <= 0) return -1;
    const int status = platform::wait_for_child(impl_->pid);
    impl_->alive = false;
    impl_->exit_status = status;
    return impl_->exit_status;
}

bool WindowHost::running() const {
    return impl_->alive;
}

std::string window_binary_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "talvenora-window";
    auto beside = self.parent_path() / "talvenora-window";
    if (std::filesystem::exists(beside)) return beside.string();
    // In the build tree the window lives in its own folder.
    auto built = self.parent_path().parent_path() / "window" / "talvenora-window";
    if (std::filesystem::exists(built)) return built.string();
    return beside.string();
}

}  // namespace talvenora::app
