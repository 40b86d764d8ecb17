// The task runtime: worker threads for commands and background tasks, a
// separate pool for blocking work (hashing, file copies, password hashing),
// and an io_context for timers and sockets.
//
// Asio stays out of this header: it is included by a good part of the
// program, and only the files that use the io_context include Asio's headers.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace talvenora::runtime {

class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned blocking = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Timers and sockets are bound to this context; it is run by the worker threads.
    boost::asio::io_context& io();

    // A detached task on a worker thread. An exception that escapes is caught,
    // written to standard error and the trace log, and never ends the process.
    void spawn(std::function<void()> task, std::string name = "task");

    // Runs `f` on the blocking-work pool; the future carries its result or exception.
    template <class F>
    auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        post_blocking([task] { (*task)(); });
        return fut;
    }

    // Called with "<task name>: <message>" when an exception escapes a spawned
    // task (the process goes on); process entry points it at the crash log.
    static void set_fault_hook(std::function<void(const std::string&)> hook);

    // Stops accepting work and joins the threads.
    void stop();

private:
    void post_blocking(std::function<void()> job);

    struct Pools;  // the io_context, its work guard and the blocking pool
    std::unique_ptr<Pools> pools_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace talvenora::runtime
