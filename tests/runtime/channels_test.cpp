// The runtime's read-write lock and channels, with real threads and a real
// io_context.
#include "runtime/channels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>
#include <vector>

#include "runtime/rw_lock.hpp"

namespace talvenora::runtime {
namespace {

using namespace std::chrono_literals;

// Eight threads make 500 passes each. A pass with i % 5 == 0 writes, which is 100 per thread, and
// each write adds two elements, so the final size is 8 * 100 * 2 = 1600. A lost or overlapping
// write would break that total.
TEST(RwLock, WritersExcludeEveryoneAndReadersShare) {
    RwLock<std::vector<int>> lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (i % 5 == 0) {
                    // The guard lives to the end of this branch, so both pushes happen under one
                    // hold of the lock and readers see an even size.
                    auto w = lock.write();
                    // A torn write would show as a size that is not a multiple of two.
                    w->push_back(t);
                    w->push_back(t);
                } else {
                    auto r = lock.read();
                    EXPECT_EQ(r->size() % 2, 0u);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(lock.read()->size(), 8u * 100u * 2u);
}

TEST(RwLock, AWaitingWriterIsNotStarvedByNewReaders) {
    RwLock<int> lock(0);
    // Held until release below, so the writer has to queue and the rest of the test can look at
    // the lock while it waits.
    auto first = lock.read();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto w = lock.write();
        *w = 1;
        wrote = true;
    });
    // Once the writer is queued, a new reader must queue behind it.
    while (!lock.writer_waiting()) std::this_thread::yield();
    EXPECT_FALSE(wrote.load());
    // The value is copied out while the temporary guard is still alive. Only a reader holds the
    // lock here, so the timeout below shows that it is the queued writer that holds this reader
    // back.
    auto later = std::async(std::launch::async, [&] { return *lock.read(); });
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    first.release();
    writer.join();
    // Reading 1 rather than 0 proves the order: the writer went in before the reader that came
    // after it.
    EXPECT_EQ(later.get(), 1);
}

TEST(Broadcast, EveryReceiverGetsEveryMessageAndTheSlowOneLosesTheOldest) {
    BroadcastSender<int> tx(2);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // send answers how many receivers there are, not how many have read: b has taken nothing yet
    // and is counted each time.
    EXPECT_EQ(tx.send(1), 2u);
    EXPECT_EQ(a.try_recv(), 1);
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    EXPECT_EQ(a.try_recv(), 2);
    EXPECT_EQ(a.try_recv(), 3);
    // b was three behind with room for two: it missed 1.
    EXPECT_EQ(b.try_recv(), 2);
    EXPECT_EQ(b.try_recv(), 3);
    // Messages 1, 2 and 3 met a buffer of two, so one was dropped for b. a read 1 before it could
    // be pushed out, and lost nothing.
    EXPECT_EQ(b.lagged(), 1u);
    EXPECT_EQ(b.try_recv(), std::nullopt);
}

TEST(Broadcast, AsyncWaitersWakeOnAMessageOrOnTheLastSenderGoing) {
    boost::asio::io_context io;
    std::vector<std::optional<int>> got;
    std::optional<BroadcastSender<int>> tx(std::in_place, 1);
    auto rx = tx->subscribe();
    auto late = tx->subscribe();
    // The waiter is registered before the send. Its handler runs inside io.run(), so got needs no
    // lock.
    rx.async_recv(io.get_executor(), [&](std::optional<int> v) { got.push_back(v); });
    tx->send(7);
    io.run();
    io.restart();
    // late has its own place in the channel. Left unread, the 7 would complete the next async_recv
    // at once and the wait for the last sender would not be tested.
    late.try_recv();  // drain the 7
    late.async_recv(io.get_executor(), [&](std::optional<int> v) { got.push_back(v); });
    {
        // The copy counts as a sender of its own, so resetting tx does not end the channel. poll
        // runs what is ready without blocking and must find nothing.
        BroadcastSender<int> copy(*tx);
        tx.reset();
        io.poll();
        EXPECT_EQ(got.size(), 1u) << "a copy of the sender still lives";
    }
    // The copy died with the block, and that ended the channel. A context that has run out of work
    // stays stopped until restart, and run would return at once.
    io.restart();
    io.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], std::nullopt);
}

// A session that waits on channels kept by a longer-lived state, as the
// sync server's connections do.
struct Session {
    std::optional<BroadcastReceiver<int>> relay;
    std::optional<QueueReceiver<int>> queue;
    std::vector<std::optional<int>> got;
};

TEST(Channels, AWaitingHandlerHoldsItsOwnerWeaklyAndOutlivesNoIoContext) {
    BroadcastSender<int> relay(4);
    auto [queue_tx, queue_rx] = bounded_queue<int>(4);
    std::weak_ptr<Session> gone;
    {
        auto io = std::make_unique<boost::asio::io_context>();
        auto strand = boost::asio::make_strand(*io);
        auto session = std::make_shared<Session>();
        session->relay.emplace(relay.subscribe());
        session->queue.emplace(std::move(queue_rx));
        // Each waiter gets a weak_ptr and a handler that takes the Session as an argument. A
        // handler that captured the shared_ptr would keep the session alive through its own
        // receivers.
        auto wait = [&](Session& s) {
            s.relay->async_recv(strand, std::weak_ptr<Session>(session),
                                [](Session& self, std::optional<int> v) { self.got.push_back(v); });
            s.queue->async_recv(strand, std::weak_ptr<Session>(session),
                                [](Session& self, std::optional<int> v) { self.got.push_back(v); });
        };
        wait(*session);
        relay.send(1);
        EXPECT_EQ(queue_tx.send_for(2, 0ms), SendResult::Sent);
        io->run();
        // Both handlers go through one strand in the order of the sends, so got needs no lock and
        // 1 comes before 2.
        EXPECT_EQ(session->got, (std::vector<std::optional<int>>{1, 2}));
        io->restart();
        // Arms both waiters again with nothing sent, so they are still pending when the session
        // goes.
        wait(*session);
        gone = session;
        // Only the channels' waiters could keep the session now.
        session.reset();
        EXPECT_TRUE(gone.expired());
        // The receivers are members of the session and are destroyed with it, which takes the
        // relay's count to zero.
        EXPECT_EQ(relay.receiver_count(), 0u);
    }
    // The io_context and its strand are gone; the senders still work and
    // post nowhere (the sanitizer build sees any use of the dead strand).
    EXPECT_EQ(relay.send(3), 0u);
    EXPECT_EQ(queue_tx.send_for(4, 0ms), SendResult::Closed);
}

TEST(BoundedQueue, SenderWaitsForRoomAndLearnsWhenTheReceiverIsGone) {
    auto [tx, rx] = bounded_queue<int>(1);
    EXPECT_EQ(tx.send_for(1, 0ms), SendResult::Sent);
    EXPECT_EQ(tx.send_for(2, 10ms), SendResult::TimedOut);
    auto blocked = std::async(std::launch::async, [&, s = &tx] { return s->send(3); });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    // Taking 1 frees the single place, and the blocked send of 3 completes. The 2 that timed out
    // was never queued, so 3 is next.
    EXPECT_EQ(rx.recv_for(0ms), 1);
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(rx.recv_for(0ms), 3);
    {
        auto [tx2, rx2] = bounded_queue<int>(1);
        { auto gone = std::move(rx2); }
        EXPECT_FALSE(tx2.send(1));
        EXPECT_EQ(tx2.send_for(1, 10ms), SendResult::Closed);
    }
}

TEST(BoundedQueue, ReceiverLearnsTheEndWhenEverySenderIsDropped) {
    boost::asio::io_context io;
    std::optional<QueueSender<int>> tx;
    std::optional<QueueReceiver<int>> rx;
    {
        auto pair = bounded_queue<int>(1);
        tx.emplace(std::move(pair.first));
        rx.emplace(std::move(pair.second));
    }
    bool ended = false;
    // An empty optional means the end of the queue, so ended turns true only for that and not for
    // a value.
    rx->async_recv(io.get_executor(), [&](std::optional<int> v) { ended = !v; });
    io.poll();
    EXPECT_FALSE(ended);
    tx.reset();
    io.restart();
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(rx->recv_for(0ms), std::nullopt);
}

}  // namespace
}  // namespace talvenora::runtime
