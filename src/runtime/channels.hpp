// Channels between tasks: a broadcast channel (every receiver gets every
// message sent after it subscribed) and a bounded queue (many senders, one
// receiver, a sender waits for room).
//
// Both can be waited on in two ways: by blocking a thread for a while
// (recv_for), or by handing a handler that runs on an executor once a message
// or the channel's end arrives (async_recv), which is how the long-running
// tasks of the io_context wait without holding a thread. A channel ends for
// its receivers when the last sender goes away, and a queue ends for its
// senders when the receiver goes away.
//
// A channel can outlive the io_context its handlers run on (a sender kept in
// a longer-lived state). A handler therefore belongs to an owner that the
// channel holds only weakly (the async_recv overload with an owner): a waiting
// handler never keeps its owner, and with it its receiver, alive, so no cycle
// runs through the channel, and an owner gone means the handler is dropped.
// An inbox holds its executor only while a handler waits.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talvenora::runtime {

// The message of a signal that carries nothing.
struct Unit {};

template <class T>
using RecvHandler = std::function<void(std::optional<T>)>;

namespace detail {

// One receiver's inbox: the messages waiting, and at most one handler.
template <class T>
struct Inbox {
    std::deque<T> items;
    bool closed = false;
    std::size_t lagged = 0;  // messages dropped because the inbox was full
    RecvHandler<T> waiter;
    boost::asio::any_io_executor executor;
    std::condition_variable cv;

    // Called with the owner's mutex held: hands a ready message (or the end)
    // to a waiting handler.
    void fire_locked() {
        if (!waiter || (items.empty() && !closed)) return;
        std::optional<T> value;
        if (!items.empty()) {
            value = std::move(items.front());
            items.pop_front();
        }
        auto run_on = std::move(executor);
        executor = {};
        auto handler = std::move(waiter);
        waiter = nullptr;
        boost::asio::post(run_on, [h = std::move(handler), v = std::move(value)]() mutable { h(std::move(v)); });
    }
    // Called with the owner's mutex held: the handler waiting, if any, is dropped.
    void forget_locked() {
        waiter = nullptr;
        executor = {};
    }
};

// The handler of `owner`, run only while the owner still exists; the channel
// keeps the owner weakly.
template <class T, class Owner, class F>
RecvHandler<T> owned_handler(std::weak_ptr<Owner> owner, F handler) {
    return [owner = std::move(owner), h = std::move(handler)](std::optional<T> v) mutable {
        if (auto o = owner.lock()) h(*o, std::move(v));
    };
}

template <class T>
std::optional<T> take_for(std::mutex& m, Inbox<T>& inbox, std::chrono::milliseconds timeout) {
    std::unique_lock g(m);
    inbox.cv.wait_for(g, timeout, [&] { return !inbox.items.empty() || inbox.closed; });
    if (inbox.items.empty()) return std::nullopt;
    T v = std::move(inbox.items.front());
    inbox.items.pop_front();
    return v;
}

template <class T>
struct BroadcastCore {
    // Guards `senders` and `inboxes`.
    std::mutex m;
    std::size_t capacity;
    std::size_t senders = 0;
    std::vector<std::shared_ptr<Inbox<T>>> inboxes;
    explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        detach();
        core_ = std::move(other.core_);
        inbox_ = std::move(other.inbox_);
        return *this;
    }
    ~BroadcastReceiver() { detach(); }

    // The next message, or none after `timeout` or once every sender is gone
    // and nothing is left.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        return detail::take_for(core_->m, *inbox_, timeout);
    }
    std::optional<T> try_recv() { return recv_for(std::chrono::milliseconds(0)); }
    // Runs `handler` on `executor` with the next message, or with none when
    // the channel has ended. One handler waits at a time; a new one replaces it.
    void async_recv(boost::asio::any_io_executor executor, RecvHandler<T> handler) {
        std::lock_guard g(core_->m);
        inbox_->waiter = std::move(handler);
        inbox_->executor = std::move(executor);
        inbox_->fire_locked();
    }
    // As above, with `handler(owner, message)` run only while `owner` exists.
    template <class Owner, class F>
    void async_recv(boost::asio::any_io_executor executor, std::weak_ptr<Owner> owner, F handler) {
        async_recv(std::move(executor), detail::owned_handler<T>(std::move(owner), std::move(handler)));
    }
    // Messages this receiver missed because it fell `capacity` behind.
    std::size_t lagged() const {
        std::lock_guard g(core_->m);
        return inbox_->lagged;
    }

private:
    template <class U>
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::shared_ptr<detail::Inbox<T>> inbox)
        : core_(std::move(core)), inbox_(std::move(inbox)) {}
    void detach() {
        if (!core_) return;
        std::lock_guard g(core_->m);
        std::erase(core_->inboxes, inbox_);
        inbox_->forget_locked();
    }
    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::shared_ptr<detail::Inbox<T>> inbox_;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity) : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
        core_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        std::lock_guard g(core_->m);
        ++core_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    BroadcastSender& operator=(BroadcastSender&&) = delete;
    // Waking a waiting receiver posts its handler: only a failure to allocate
    // can throw, and the program then ends rather than leave it waiting.
    ~BroadcastSender() {  // NOLINT(bugprone-exception-escape)
        if (!core_) return;
        std::lock_guard g(core_->m);
        if (--core_->senders > 0) return;
        for (auto& inbox : core_->inboxes) {
            inbox->closed = true;
            inbox->cv.notify_all();
            inbox->fire_locked();
        }
    }

    // A receiver of every message sent from now on.
    BroadcastReceiver<T> subscribe() {
        auto inbox = std::make_shared<detail::Inbox<T>>();
        std::lock_guard g(core_->m);
        core_->inboxes.push_back(inbox);
        return BroadcastReceiver<T>(core_, inbox);
    }
    // Never waits: a receiver that is `capacity` messages behind loses its
    // oldest one. Returns how many receivers the message reached.
    std::size_t send(const T& value) {
        std::lock_guard g(core_->m);
        for (auto& inbox : core_->inboxes) {
            if (inbox->items.size() >= core_->capacity) {
                inbox->items.pop_front();
                ++inbox->lagged;
            }
            inbox->items.push_back(value);
            inbox->cv.notify_all();
            inbox->fire_locked();
        }
        return core_->inboxes.size();
    }
    std::size_t receiver_count() const {
        std::lock_guard g(core_->m);
        return core_->inboxes.size();
    }

private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

namespace detail {
template <class T>
struct QueueCore {
    // Guards `senders`, `receiver_alive` and `inbox`; `room` waits on it.
    std::mutex m;
    std::condition_variable room;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Inbox<T> inbox;
    explicit QueueCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};
}  // namespace detail

enum class SendResult { Sent, TimedOut, Closed };

template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueSender(const QueueSender& other) : core_(other.core_) {
        std::lock_guard g(core_->m);
        ++core_->senders;
    }
    QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
    QueueSender& operator=(const QueueSender&) = delete;
    QueueSender& operator=(QueueSender&&) = delete;
    // As ~BroadcastSender.
    ~QueueSender() {  // NOLINT(bugprone-exception-escape)
        if (!core_) return;
        std::lock_guard g(core_->m);
        if (--core_->senders > 0) return;
        core_->inbox.closed = true;
        core_->inbox.cv.notify_all();
        core_->inbox.fire_locked();
    }

    // Waits for room; false when the receiver is gone.
    bool send(T value) {
        std::unique_lock g(core_->m);
        core_->room.wait(g, [&] { return !core_->receiver_alive || core_->inbox.items.size() < core_->capacity; });
        return push_locked(std::move(value));
    }
    // Waits for room at most `timeout`.
    SendResult send_for(T value, std::chrono::milliseconds timeout) {
        std::unique_lock g(core_->m);
        bool ready = core_->room.wait_for(
            g, timeout, [&] { return !core_->receiver_alive || core_->inbox.items.size() < core_->capacity; });
        if (!core_->receiver_alive) return SendResult::Closed;
        if (!ready) return SendResult::TimedOut;
        push_locked(std::move(value));
        return SendResult::Sent;
    }

private:
    bool push_locked(T value) {
        if (!core_->receiver_alive) return false;
        core_->inbox.items.push_back(std::move(value));
        core_->inbox.cv.notify_all();
        core_->inbox.fire_locked();
        return true;
    }
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) = delete;
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!core_) return;
        std::lock_guard g(core_->m);
        core_->receiver_alive = false;
        core_->inbox.forget_locked();
        core_->room.notify_all();
    }
    // The next message; none after `timeout` or once every sender is gone.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        auto v = detail::take_for(core_->m, core_->inbox, timeout);
        if (v) {
            std::lock_guard g(core_->m);
            core_->room.notify_all();
        }
        return v;
    }
    // As BroadcastReceiver::async_recv; none means every sender is gone.
    void async_recv(boost::asio::any_io_executor executor, RecvHandler<T> handler) {
        std::lock_guard g(core_->m);
        core_->inbox.waiter = [core = core_, h = std::move(handler)](std::optional<T> v) {
            {
                std::lock_guard g2(core->m);
                core->room.notify_all();
            }
            h(std::move(v));
        };
        core_->inbox.executor = std::move(executor);
        core_->inbox.fire_locked();
    }
    // As above, with `handler(owner, message)` run only while `owner` exists.
    template <class Owner, class F>
    void async_recv(boost::asio::any_io_executor executor, std::weak_ptr<Owner> owner, F handler) {
        async_recv(std::move(executor), detail::owned_handler<T>(std::move(owner), std::move(handler)));
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity);
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace talvenora::runtime
