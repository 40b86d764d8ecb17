#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <latch>
#include <memory>

#include "core/log.hpp"
#include "core/signal_stack.hpp"
#include "core/trace.hpp"

namespace talvenora::runtime {
void report_fault(const std::string& text);

namespace {
std::function<void(const std::string&)> fault_hook;
thread_local bool worker_thread = false;

template <class F>
void run_guarded(const std::string& name, F& task) {
    try {
        task();
    } catch (const std::exception& e) {
        report_fault(name + ": " + e.what());
    } catch (...) {
        report_fault(name + ": <non-string panic payload>");
    }
}
}  // namespace

void report_fault(const std::string& text) {
    core::log_error("[runtime] task failed: {}", text);
    if (fault_hook) {
        fault_hook(text);
    } else {
        core::trace_event("task_failed", text);
    }
}

struct Runtime::Pools {
    explicit Pools(unsigned blocking) : guard(boost::asio::make_work_guard(io)), blocking(blocking) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    boost::asio::thread_pool blocking;
};

void Runtime::set_fault_hook(std::function<void(const std::string&)> hook) {
    fault_hook = std::move(hook);
}

Runtime::Runtime(unsigned io_threads, unsigned blocking)
    : pools_(std::make_unique<Pools>(blocking == 0 ? 1 : blocking)) {
    // Every thread of the worker pool gets its signal stack and its mark:
    // each of these tasks holds its thread until all have started, so each
    // runs on its own. They are queued first, so no later work can run on a
    // thread before its mark; the constructor does not wait for them, which
    // kept the start waiting until every worker had been scheduled once.
    if (blocking == 0) blocking = 1;
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(blocking));
    for (unsigned i = 0; i < blocking; ++i) {
        boost::asio::post(pools_->blocking, [started] {
            core::ensure_signal_stack();
            worker_thread = true;
            started->arrive_and_wait();
        });
    }
    // The io_context's handlers only arm timers, read sockets and post
    // work: two threads keep it answering while one handler runs.
    if (io_threads == 0) io_threads = 2;
    threads_.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i) {
        threads_.emplace_back([this] {
            core::ensure_signal_stack();
            for (;;) {
                try {
                    pools_->io.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler that threw (a timer's, say, posted without
                    // spawn): a fault like any task's, and the worker lives on.
                    report_fault(std::string("handler: ") + e.what());
                } catch (...) {
                    report_fault("handler: <non-string panic payload>");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    stop();
}

boost::asio::io_context& Runtime::io() {
    return pools_->io;
}

void Runtime::post_blocking(std::function<void()> job) {
    boost::asio::post(pools_->blocking, std::move(job));
}

bool Runtime::on_worker_pool() {
    return worker_thread;
}

void Runtime::spawn(std::function<void()> task, std::string name) {
    boost::asio::post(pools_->io, [task = std::move(task), name = std::move(name)] { run_guarded(name, task); });
}

void Runtime::spawn_work(std::function<void()> task, std::string name) {
    post_blocking([task = std::move(task), name = std::move(name)] { run_guarded(name, task); });
}

TaskGroup& Runtime::tasks() {
    return tasks_;
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    tasks_.close();
    pools_->guard.reset();
    pools_->io.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    pools_->blocking.join();
}

}  // namespace talvenora::runtime
