#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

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

namespace {

// The worker pool: up to `general + reserve` threads and two queues. A free
// thread takes a quick job first, and a blocking job only while fewer than
// `general` threads run one: `reserve` threads are thus always left for
// quick jobs, and a quick job never waits behind blocking ones.
//
// Threads are started as work comes, not all at once: a job queued while
// fewer threads wait than jobs are queued starts one more (up to the
// limit), so a job never waits for another to end while the pool has room,
// and a process that needs few of them never pays for the rest.
class WorkerPool {
public:
    WorkerPool(unsigned general, unsigned reserve) : general_(general), limit_(general + reserve) {
        threads_.reserve(limit_);
    }
    ~WorkerPool() { join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job, bool quick) {
        {
            std::lock_guard lock(mutex_);
            auto& queue = quick ? quick_jobs_ : general_jobs_;
            queue.push_back(std::move(job));
            if (quick_jobs_.size() + general_jobs_.size() > waiting_ && threads_.size() < limit_) {
                try {
                    threads_.emplace_back([this] { serve(); });
                } catch (const std::system_error&) {
                    // No thread could be started: the threads there are take
                    // the job in turn; with none, the job is refused.
                    if (threads_.empty()) {
                        queue.pop_back();
                        throw;
                    }
                }
            }
        }
        // Every waiting thread may take the job just queued, or none may
        // (blocking work holds all it may; the thread that ends one takes
        // the next itself): waking one is enough.
        ready_.notify_one();
    }

    // Runs what is queued, then ends the threads (those a job queued
    // meanwhile started too).
    void join() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (;;) {
            std::vector<std::thread> ending;
            {
                std::lock_guard lock(mutex_);
                ending.swap(threads_);
            }
            if (ending.empty()) return;
            for (auto& t : ending) {
                if (t.joinable()) t.join();
            }
        }
    }

private:
    // Under mutex_.
    bool can_take() const { return !quick_jobs_.empty() || (!general_jobs_.empty() && general_running_ < general_); }
    bool drained() const { return quick_jobs_.empty() && general_jobs_.empty(); }

    void serve() {
        core::ensure_signal_stack();
        worker_thread = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            ready_.wait(lock, [this] { return can_take() || (closing_ && drained()); });
            --waiting_;
            if (!can_take()) return;  // closing, and nothing is left
            const bool quick = !quick_jobs_.empty();
            auto& queue = quick ? quick_jobs_ : general_jobs_;
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            if (!quick) ++general_running_;
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                report_fault(std::string("worker: ") + e.what());
            } catch (...) {
                report_fault("worker: <non-string panic payload>");
            }
            job = nullptr;  // what it holds is let go with no lock held
            lock.lock();
            if (!quick) --general_running_;
            // The last job of a closing pool lets the waiting threads end.
            if (closing_ && drained()) ready_.notify_all();
        }
    }

    const unsigned general_;
    const unsigned limit_;
    std::mutex mutex_;  // guards the queues, the counts, closing_ and threads_
    std::condition_variable ready_;
    std::deque<std::function<void()>> quick_jobs_;
    std::deque<std::function<void()>> general_jobs_;
    unsigned general_running_ = 0;
    std::size_t waiting_ = 0;  // threads waiting for a job
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Pools {
    Pools(unsigned general, unsigned reserve) : guard(boost::asio::make_work_guard(io)), workers(general, reserve) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    WorkerPool workers;
};

void Runtime::set_fault_hook(std::function<void(const std::string&)> hook) {
    fault_hook = std::move(hook);
}

Runtime::Runtime(unsigned io_threads, unsigned workers, unsigned quick_reserve)
    : pools_(std::make_unique<Pools>(workers == 0 ? 1 : workers, quick_reserve)) {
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

void Runtime::post_blocking(std::function<void()> job, bool quick) {
    pools_->workers.post(std::move(job), quick);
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

void Runtime::spawn_quick(std::function<void()> task, std::string name) {
    post_blocking([task = std::move(task), name = std::move(name)] { run_guarded(name, task); }, true);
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
    pools_->workers.join();
}

}  // namespace talvenora::runtime
