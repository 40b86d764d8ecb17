// The task runtime, one per process: an io_context run by a few threads for
// timers and sockets (handlers there never block), and one worker pool for
// commands and every other blocking job (database work, hashing, file
// copies). A tick of the io_context therefore never waits behind a command.
// The pool keeps a few of its threads for quick work, so a quick command
// never waits behind blocking ones either.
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

#include "runtime/tasks.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace talvenora::runtime {

class Runtime {
public:
    // `io_threads` run the io_context (0: two). The worker pool has
    // `workers + quick_reserve` threads: blocking work holds at most
    // `workers` of them at once, so `quick_reserve` are always left for
    // quick work.
    explicit Runtime(unsigned io_threads = 0, unsigned workers = 8, unsigned quick_reserve = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Timers and sockets are bound to this context; it is run by the I/O threads.
    boost::asio::io_context& io();

    // A short, non-blocking task on an I/O thread. An exception that escapes
    // is caught, written to standard error and the trace log, and never ends
    // the process.
    void spawn(std::function<void()> task, std::string name = "task");

    // A task that may block (a command, database work) on the worker pool;
    // faults are handled as spawn's.
    void spawn_work(std::function<void()> task, std::string name = "task");

    // A short task that must not wait behind blocking work (a command that
    // touches no database file): it goes ahead of every queued blocking job
    // and finds a thread even while blocking work holds all it may.
    void spawn_quick(std::function<void()> task, std::string name = "task");

    // Runs `f` on the worker pool; the future carries its result or
    // exception. Called from the pool itself (a command that hashes a file),
    // `f` runs at once on the caller's thread: the caller would only wait
    // for it, and a pool full of such callers could otherwise wait forever.
    template <class F>
    auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        if (on_worker_pool())
            (*task)();
        else
            post_blocking([task] { (*task)(); });
        return fut;
    }

    // True on a thread of any runtime's worker pool.
    static bool on_worker_pool();

    // The application's tasks that need a thread of their own; stop()
    // closes the group (waiting for them) before the pools stop.
    TaskGroup& tasks();

    // Called with "<task name>: <message>" when an exception escapes a spawned
    // task (the process goes on); process entry points it at the crash log.
    static void set_fault_hook(std::function<void(const std::string&)> hook);

    // Stops accepting work and joins the threads.
    void stop();

private:
    void post_blocking(std::function<void()> job, bool quick = false);

    struct Pools;  // the io_context, its work guard and the worker pool
    std::unique_ptr<Pools> pools_;
    TaskGroup tasks_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace talvenora::runtime
