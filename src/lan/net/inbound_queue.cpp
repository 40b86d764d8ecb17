#include "lan/net/inbound_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "db/pool.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/log.hpp"
#include "lan/net/server_chat.hpp"

namespace talvenora::lan {

namespace {
constexpr const char* kChangesNotPrepared = "__changes_not_prepared__";

// A field or row of a device key arrived (written or not, it may change
// which devices' keys hold).
bool is_device_key_write(const wire::SyncMessage& frame) {
    auto key_type = [](const std::string& t) { return t == "org_device_keys" || t == "org_device_key"; };
    if (const auto* f = std::get_if<wire::FieldChangePayload>(&frame)) return key_type(f->entity_type);
    if (const auto* e = std::get_if<wire::EntitySyncPayload>(&frame)) return key_type(e->entity_type);
    // A page of the host's changes carries device keys as any other rows.
    if (const auto* page = std::get_if<wire::SyncResponsePayload>(&frame)) {
        for (const auto& e : page->changes)
            if (key_type(e.entity_type)) return true;
        for (const auto& d : page->deletions)
            if (key_type(d.entity_type)) return true;
        for (const auto& r : page->restorations)
            if (key_type(r.entity_type)) return true;
    }
    return false;
}
}  // namespace

struct InboundQueue::State {
    InboundOptions options;
    // Guards the fields below; the conditions wait on it.
    mutable std::mutex mutex;
    std::condition_variable taken;    // a frame was taken or the queue stopped
    std::condition_variable arrived;  // a frame arrived or the queue stopped
    std::deque<std::pair<wire::SyncMessage, std::size_t>> frames;
    std::size_t bytes = 0;
    bool stopping = false;

    void run();
    void handle(const wire::SyncMessage& frame);
    void send(wire::SyncMessage reply);
};

bool goes_to_chat_handler(const wire::SyncMessage& frame) {
    // Typing notices are applied with the data frames (they only raise an event).
    return is_chat_frame(frame) && !std::holds_alternative<wire::ChatTypingPayload>(frame);
}

std::shared_ptr<InboundQueue> InboundQueue::start(InboundOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    std::shared_ptr<InboundQueue> queue(new InboundQueue(state));
    // The consumer keeps the state alive, not the queue: the queue's owner
    // is never let go on the consumer's thread.
    queue->consumer_.start("lan-inbound", [state] { state->run(); });
    return queue;
}

InboundQueue::InboundQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

InboundQueue::~InboundQueue() {
    stop();
    // The frame in hand is finished; then the consumer's thread is joined.
    consumer_.close();
}

void InboundQueue::stop() {
    {
        std::lock_guard g(state_->mutex);
        state_->stopping = true;
        state_->frames.clear();
        state_->bytes = 0;
    }
    state_->arrived.notify_all();
    state_->taken.notify_all();
}

std::size_t InboundQueue::waiting_bytes() const {
    std::lock_guard g(state_->mutex);
    return state_->bytes;
}

InboundHandler InboundQueue::handler() {
    return [self = shared_from_this()](wire::SyncMessage frame) { self->push(std::move(frame)); };
}

void InboundQueue::push(wire::SyncMessage frame) {
    State& s = *state_;
    if (goes_to_chat_handler(frame)) {
        if (s.options.chat) {
            try {
                s.options.chat(std::move(frame));
            } catch (const std::exception& e) {
                log_err(std::string("[SyncBridge] Failed to process message: ") + e.what());
            }
            return;
        }
        log_err("[SyncBridge] no chat on this device yet; dropping a " + std::string(wire::variant_name(frame)) +
                " frame unacknowledged");
        return;
    }
    const std::size_t size = wire::write_sync_message(frame).size();
    std::unique_lock g(s.mutex);
    // Stop reading while the cap's worth waits; one frame alone may exceed it.
    s.taken.wait(g, [&] { return s.stopping || s.bytes == 0 || s.bytes + size <= s.options.byte_cap; });
    if (s.stopping) return;
    s.frames.emplace_back(std::move(frame), size);
    s.bytes += size;
    g.unlock();
    s.arrived.notify_one();
}

void InboundQueue::State::run() {
    // The re-check is due every interval whether or not frames keep coming:
    // a host that sends more often than that must not keep a key verified by
    // another road (and what waits on it) unnoticed for as long as it sends.
    auto next_check = std::chrono::steady_clock::now() + options.recheck_interval;
    for (;;) {
        std::unique_lock g(mutex);
        const bool woken = arrived.wait_until(g, next_check, [&] { return stopping || !frames.empty(); });
        if (stopping) return;
        if (!woken || std::chrono::steady_clock::now() >= next_check) {
            g.unlock();
            if (options.device_keys_checked) options.device_keys_checked();
            next_check = std::chrono::steady_clock::now() + options.recheck_interval;
            continue;
        }
        auto [frame, size] = std::move(frames.front());
        frames.pop_front();
        g.unlock();
        handle(frame);
        g.lock();
        // The frame's bytes count until it was handled.
        bytes = bytes >= size ? bytes - size : 0;
        g.unlock();
        taken.notify_all();
    }
}

void InboundQueue::State::send(wire::SyncMessage reply) {
    if (!options.reply) return;
    if (auto failed = options.reply(std::move(reply))) log_err("[LocalSync] could not send to the leader: " + *failed);
}

void InboundQueue::State::handle(const wire::SyncMessage& frame) {
    DataPort& port = data_port();
    db::Pool& pool = *options.pool;
    const std::string own = options.own_device_id ? options.own_device_id() : std::string();
    std::optional<std::string> error;
    std::optional<wire::SyncMessage> reply;

    if (const auto* request = std::get_if<wire::SyncRequestPayload>(&frame)) {
        try {
            wire::SyncResponsePayload page = port.build_catch_up_page(pool, *request, own, kCatchUpPageBudget);
            port.hold_changes_stamped_ahead(pool, page);
            port.record_stopped_direction(pool, kChangesNotPrepared, "", false);
            reply = wire::SyncMessage(std::move(page));
        } catch (const std::exception& e) {
            port.record_stopped_direction(pool, kChangesNotPrepared, "", true);
            error = std::string("Failed to build the catch-up response: ") + e.what();
        }
    } else {
        // The next page is asked for as soon as this one is in hand, when the
        // page alone decides that request: the host builds and sends it while
        // this one applies. Pages still apply one at a time in arrival order,
        // and the stored cursor moves only with a page that landed whole, so
        // a page that fails leaves the cursor where the pages before it put it.
        const auto* page = std::get_if<wire::SyncResponsePayload>(&frame);
        bool asked_ahead = false;
        if (page) {
            try {
                if (auto next = port.request_ahead_of_apply(*page)) {
                    send(wire::SyncMessage(std::move(*next)));
                    asked_ahead = true;
                }
            } catch (const std::exception& e) {
                log_err(std::string("[SyncBridge] the next page could not be asked for early; it is asked for once "
                                    "this one applied: ") +
                        e.what());
            }
        }
        std::optional<wire::ChangeKey> key;
        if (const auto* e = std::get_if<wire::EntitySyncPayload>(&frame))
            key = wire::ChangeKey{e->entity_type, e->entity_id};
        if (const auto* e = std::get_if<wire::EntityDeletePayload>(&frame))
            key = wire::ChangeKey{e->entity_type, e->entity_id};
        if (const auto* e = std::get_if<wire::EntityRestorePayload>(&frame))
            key = wire::ChangeKey{e->entity_type, e->entity_id};
        bool applied = false;
        try {
            applied = port.handle_follower_frame(pool, frame, own, options.events);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (applied && key) {
            try {
                auto conn = pool.acquire();
                // An entry stamped ahead of the clock waits for a person's
                // choice; the stuck report drops it once no stamp is ahead.
                conn->prepare(
                        "DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND peer_device_id "
                        "<> '__stamped_ahead__'")
                    .bind(1, key->entity_type)
                    .bind(2, key->entity_id)
                    .run();
            } catch (const std::exception& e) {
                log_err(std::string("[SyncBridge] a change landed but its stuck count stays until the next page: "
                                    "Failed to clear a change that landed: ") +
                        e.what());
            }
        }
        if (page && !asked_ahead) {
            try {
                if (auto next = port.read_peer_sync_cursor(pool, *page)) reply = wire::SyncMessage(std::move(*next));
            } catch (const std::exception& e) {
                if (!error) error = e.what();
            }
        }
    }
    if (is_device_key_write(frame)) {
        try {
            chat_port().reverify_device_keys(pool, options.org_hash, own);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] the device keys could not be checked again: {}", e.what());
        }
        if (options.device_keys_checked) options.device_keys_checked();
    }
    if (options.attachments_named && wire::may_name_attachment(frame)) options.attachments_named();
    if (error) log_err("[SyncBridge] Failed to process message: " + *error);
    if (reply) send(std::move(*reply));
}

}  // namespace talvenora::lan
