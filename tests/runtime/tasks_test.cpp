// The runtime's task group and its two executors, with real threads.
#include "runtime/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"

namespace talvenora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseWaitsForEveryTaskAndRefusesLaterOnes) {
    TaskGroup group;
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(group.start("waiting", [gate, &finished] {
            gate.wait();
            ++finished;
        }));
    EXPECT_EQ(group.running(), 3u);
    auto closing = std::async(std::launch::async, [&] { group.close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "close returned before its tasks ended";
    go.set_value();
    closing.get();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_FALSE(group.start("late", [&finished] { ++finished; }));
    EXPECT_EQ(finished.load(), 3);
}

TEST(TaskGroup, AFailingTaskEndsAloneAndFinishedOnesAreNotCounted) {
    TaskGroup group;
    std::promise<void> failed;
    ASSERT_TRUE(group.start("throws", [&failed] {
        failed.set_value();
        throw std::runtime_error("boom");
    }));
    failed.get_future().wait();
    for (int i = 0; i < 200 && group.running() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(group.running(), 0u);
    std::promise<int> answer;
    ASSERT_TRUE(group.start("answers", [&answer] { answer.set_value(7); }));
    EXPECT_EQ(answer.get_future().get(), 7);
}

// A task that owns its group and lets go of it last closes the group on its
// own thread: that must neither deadlock nor end the process.
TEST(TaskGroup, ATaskMayCloseItsOwnGroup) {
    auto group = std::make_shared<TaskGroup>();
    std::promise<void> done;
    auto held = group;
    ASSERT_TRUE(group->start("owner", [held = std::move(held), &done]() mutable {
        held->close();
        held.reset();
        done.set_value();
    }));
    group.reset();
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskGroup, AnAdoptedThreadIsJoinedByClose) {
    TaskGroup group;
    std::atomic<bool> ran{false};
    std::thread t([&ran] {
        std::this_thread::sleep_for(50ms);
        ran = true;
    });
    group.adopt(std::move(t));
    group.close();
    EXPECT_TRUE(ran.load());
}

// Commands and other blocking work run on the worker pool, never on the
// threads that serve timers: with every worker busy a timer's handler still
// runs, and blocking work asked for from the pool itself runs in place
// instead of waiting for a worker that will never come free.
TEST(Runtime, TimersRunWhileEveryWorkerIsBusy) {
    Runtime rt(1, 2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i)
        rt.spawn_work([gate, &busy] {
            ++busy;
            gate.wait();
        });
    for (int i = 0; i < 200 && busy.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(busy.load(), 2);
    std::promise<void> ticked;
    boost::asio::post(rt.io(), [&ticked] { ticked.set_value(); });
    EXPECT_EQ(ticked.get_future().wait_for(2s), std::future_status::ready);
    release.set_value();

    std::promise<int> nested;
    rt.spawn_work([&rt, &nested] {
        EXPECT_TRUE(Runtime::on_worker_pool());
        nested.set_value(rt.spawn_blocking([] { return 41 + static_cast<int>(Runtime::on_worker_pool()); }).get());
    });
    auto answer = nested.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 42);
    EXPECT_FALSE(Runtime::on_worker_pool());
}

// Blocking work holds at most `workers` threads of the pool; the reserve is
// left for quick work, which goes ahead of every blocking job still queued.
// What is queued when the runtime stops still runs.
TEST(Runtime, QuickWorkNeverWaitsBehindBlockingWork) {
    Runtime rt(1, 2, 1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> running{0}, most{0}, done{0};
    for (int i = 0; i < 5; ++i)
        rt.spawn_work([gate, &running, &most, &done] {
            int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            gate.wait();
            --running;
            ++done;
        });
    for (int i = 0; i < 200 && running.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(running.load(), 2);

    // Three blocking jobs are queued ahead of these, and the reserve is one
    // thread: quick jobs still run, one after another, each at once.
    for (int i = 0; i < 3; ++i) {
        std::promise<bool> quick;
        rt.spawn_quick([&quick] { quick.set_value(Runtime::on_worker_pool()); });
        auto answer = quick.get_future();
        ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "quick job " << i;
        EXPECT_TRUE(answer.get());
    }
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    rt.stop();
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(most.load(), 2) << "blocking work took a thread kept for quick work";
}

// The pool starts its threads as work comes. Jobs posted in a burst each get
// a thread of their own, up to the limit, even before any thread has taken
// the previous job: four jobs that can end only once all four run together
// all end, and a fifth posted while they wait still runs once they do.
TEST(Runtime, WorkPostedTogetherRunsTogetherUpToTheLimit) {
    Runtime rt(1, 4, 0);
    std::atomic<int> arrived{0}, ended{0};
    for (int i = 0; i < 4; ++i)
        rt.spawn_work([&arrived, &ended] {
            ++arrived;
            for (int w = 0; w < 1000 && arrived.load() < 4; ++w) std::this_thread::sleep_for(5ms);
            if (arrived.load() == 4) ++ended;
        });
    std::promise<void> fifth;
    rt.spawn_work([&fifth] { fifth.set_value(); });
    EXPECT_EQ(fifth.get_future().wait_for(10s), std::future_status::ready);
    rt.stop();
    EXPECT_EQ(ended.load(), 4) << "a job waited for a thread while the pool had room for one";
}

}  // namespace
}  // namespace talvenora::runtime
