#include "lan/data/change_pusher.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "db/hooks.hpp"
#include "db/pool.hpp"
#include "db/sync_pool.hpp"
#include "lan/data/commands.hpp"
#include "lan/data/send_change.hpp"
#include "lan/net/client.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/state.hpp"
#include "runtime/lane.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::lan::data {

namespace asio = boost::asio;

namespace {

// The coordinator that would carry a change now, or none.
std::shared_ptr<LocalSyncCoordinator> open_link(core::SharedStates& states) {
    auto owner = states.try_get<LocalSyncCoordinator>();
    if (!owner) return nullptr;
    SharedCoordinator coordinator;
    {
        auto slot = owner->slot.read();
        coordinator = slot->coordinator;
    }
    if (!coordinator || !coordinator_link_up(*coordinator)) return nullptr;
    return owner;
}

// Marks sent the entries whose frames were written out since the last look.
// A failure leaves them unsent, to go again.
void mark_written_entries(db::Pool& pool, SendsInFlight& sends) {
    const std::vector<std::string> written = sends.take_written();
    if (written.empty()) return;
    try {
        mark_changes_synced(pool, written);
    } catch (const std::exception& e) {
        core::log_error("[LocalSync] sent changes could not be marked as sent: {}", e.what());
    }
    sends.done_marking(written);
}

}  // namespace

lan::SharedReceipt SendsInFlight::open(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        stages_[id] = Stage::InFlight;
    }
    return std::make_shared<lan::WriteReceipt>(
        [weak = weak_from_this(), id](bool written) {
            if (auto self = weak.lock()) self->told(id, written);
        },
        id);
}

void SendsInFlight::withdraw(const std::string& id, lan::WriteReceipt& receipt) {
    receipt.withdraw();
    std::lock_guard lock(mutex_);
    auto it = stages_.find(id);
    if (it != stages_.end() && it->second == Stage::InFlight) stages_.erase(it);
}

bool SendsInFlight::busy(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return stages_.contains(id);
}

std::size_t SendsInFlight::in_flight() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(stages_.begin(), stages_.end(), [](const auto& e) { return e.second == Stage::InFlight; }));
}

std::vector<std::string> SendsInFlight::take_written() {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (auto& [id, stage] : stages_) {
        if (stage != Stage::Written) continue;
        stage = Stage::Marking;
        out.push_back(id);
    }
    return out;
}

void SendsInFlight::done_marking(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ids) {
        auto it = stages_.find(id);
        if (it != stages_.end() && it->second == Stage::Marking) stages_.erase(it);
    }
}

void SendsInFlight::told(const std::string& id, bool written) {
    {
        std::lock_guard lock(mutex_);
        auto it = stages_.find(id);
        if (it == stages_.end() || it->second != Stage::InFlight) return;
        if (written)
            it->second = Stage::Written;
        else
            stages_.erase(it);
    }
    if (wake_) wake_();
}

PushOutcome push_pending_changes(core::SharedStates& states, SendsInFlight& sends, const std::atomic<bool>* stopping) {
    PushOutcome out;
    auto owner = open_link(states);
    if (!owner) {
        out.link_down = true;
        return out;
    }
    const std::string device_id = sync_device_id(*owner);
    std::optional<db::SyncPoolScope> scope;
    core::Json pending;
    try {
        scope.emplace(states);
        mark_written_entries(*scope->pool, sends);
        pending = read_pending_changes(*scope->pool);
    } catch (const std::exception& e) {
        // No database open (signed out, switching): the next write or sweep
        // tries again.
        out.link_down = true;
        return out;
    }
    // Entries with nothing to send, marked sent at once.
    std::vector<std::string> delivered;
    std::size_t handed = 0;
    std::optional<std::string> first_failure;
    for (const core::Json& row : pending) {
        if (stopping && stopping->load()) break;
        const std::string id = row.at("id").get<std::string>();
        // Its frame waits in a link, or has left and is being marked.
        if (sends.busy(id)) continue;
        SyncChangeInput input{row.at("entity_type").get<std::string>(), row.at("entity_id").get<std::string>(),
                              row.at("operation").get<std::string>(), row.at("data").get<std::string>(),
                              row.at("sync_version").get<std::int64_t>()};
        std::optional<std::string> failure;
        // Held here until the link has the frame, so that a refused send
        // tells nothing: the refusal below says what became of it.
        lan::SharedReceipt receipt = sends.open(id);
        try {
            if (send_local_change(states, *scope->pool, input, device_id, receipt)) {
                ++handed;
            } else {
                sends.withdraw(id, *receipt);
                delivered.push_back(id);
            }
        } catch (const SendFailed& e) {
            sends.withdraw(id, *receipt);
            // Nobody took it (no follower connected, the queue is full, the
            // link went): what is left waits for the link, in order.
            if (waits_for_link(e.failure.kind)) {
                out.link_down = true;
                break;
            }
            failure = e.failure.text;
        } catch (const std::exception& e) {
            sends.withdraw(id, *receipt);
            failure = e.what();
        }
        receipt.reset();
        if (!failure) continue;
        if (!open_link(states)) {
            out.link_down = true;
            break;
        }
        ++out.failed;
        if (!first_failure) first_failure = input.entity_type + " " + input.entity_id + ": " + *failure;
    }
    if (!delivered.empty()) {
        try {
            mark_changes_synced(*scope->pool, delivered);
        } catch (const std::exception& e) {
            // Unmarked entries go again: a repeated change merges to the same row.
            core::log_error("[LocalSync] sent changes could not be marked as sent: {}", e.what());
        }
    }
    out.sent = delivered.size() + handed;
    if (first_failure)
        core::log_warn("[LocalSync] {} change(s) could not be sent and stay in the change log (first: {})", out.failed,
                       *first_failure);
    return out;
}

struct ChangePusher::Impl : std::enable_shared_from_this<ChangePusher::Impl> {
    using Clock = std::chrono::steady_clock;

    Impl(core::SharedStates& s, runtime::Runtime& rt, PusherTiming t)
        : states(s), timing(t), io(rt.io()), lane(rt, "change pusher"), retry(t.first_retry) {}

    core::SharedStates& states;
    const PusherTiming timing;
    // Set once, before the first pass: its word wakes this pusher.
    std::shared_ptr<SendsInFlight> sends;
    asio::io_context& io;
    runtime::Lane lane;
    std::atomic<bool> stop_flag{false};  // read by a pass under way

    // Guards the fields below; `settled` waits on it.
    std::mutex mutex;
    std::condition_variable settled;
    bool woken = false;             // a change committed since the last pass began
    bool waiting_for_link = false;  // the last pass found no link open
    bool stopping = false;
    bool finishing = false;                            // finish() asked for a last pass, without the window
    bool finished = false;                             // that pass is over (or none was needed)
    bool queued = false;                               // a pass is on the lane or running
    bool running = false;                              // a pass is reading the change log or sending
    Clock::time_point due = Clock::time_point::max();  // when the armed timer fires
    // The armed timer. Each timer is owned by its own wait, so none outlives
    // the io_context, whenever the pusher goes.
    std::weak_ptr<asio::steady_timer> armed;
    std::chrono::milliseconds retry;

    // Makes a pass due within `delay`; a pass already due sooner stays.
    // Called with `mutex` held; never blocks.
    void schedule_locked(std::chrono::milliseconds delay) {
        if (stopping) return;
        const Clock::time_point at = Clock::now() + delay;
        if (at >= due) return;
        due = at;
        if (auto earlier = armed.lock()) earlier->cancel();
        auto timer = std::make_shared<asio::steady_timer>(io, at);
        armed = timer;
        timer->async_wait([self = shared_from_this(), timer, at](const boost::system::error_code& ec) {
            if (!ec) self->fired(at);
        });
    }

    // Called with `mutex` held, at the stop.
    void disarm_locked() {
        due = Clock::time_point::max();
        if (auto earlier = armed.lock()) earlier->cancel();
        armed.reset();
    }

    // A logged change committed, or a frame of the change log left or was
    // dropped: a pass runs after the coalescing window.
    void wake() noexcept {
        try {
            std::lock_guard lock(mutex);
            woken = true;
            schedule_locked(finishing ? std::chrono::milliseconds(0) : timing.coalesce);
        } catch (const std::exception& e) {
            // The sweep sends it then.
            core::log_warn("[LocalSync] the change pusher could not be woken: {}", e.what());
        }
    }

    void fired(Clock::time_point at) {
        std::lock_guard lock(mutex);
        if (at != due) return;  // a sooner one was set meanwhile
        due = Clock::time_point::max();
        if (stopping || queued) return;  // a pass under way schedules the next itself
        queued = true;
        lane.post([self = shared_from_this()] { self->pass(); });
    }

    void pass() {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                queued = false;
                settled.notify_all();
                return;
            }
            last = finishing;
            woken = false;
            running = true;
        }
        PushOutcome outcome;
        try {
            outcome = push_pending_changes(states, *sends, &stop_flag);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] sending the change log failed: {}", e.what());
            outcome.failed = 1;
        }
        std::lock_guard lock(mutex);
        running = false;
        queued = false;
        if (last || finishing) {
            if (woken && !last) {
                schedule_locked(std::chrono::milliseconds(0));
            } else {
                finished = true;
            }
            settled.notify_all();
            return;
        }
        settled.notify_all();
        waiting_for_link = outcome.link_down;
        if (woken) {
            schedule_locked(timing.coalesce);
        } else if (outcome.failed > 0 && !outcome.link_down) {
            schedule_locked(retry);
            retry = std::min(retry * 2, timing.sweep);
        } else {
            // Nothing failed, or the link is down: what waits leaves as soon
            // as a link opens, and the sweep is the last resort should that
            // word never come.
            retry = timing.first_retry;
            schedule_locked(timing.sweep);
        }
    }
};

ChangePusher::ChangePusher(core::SharedStates& states, runtime::Runtime& runtime, PusherTiming timing)
    : impl_(std::make_shared<Impl>(states, runtime, timing)) {
    // A frame that left is marked sent by the next pass; one dropped
    // unwritten goes again with it.
    impl_->sends = std::make_shared<SendsInFlight>([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) impl->wake();
    });
    std::lock_guard lock(impl_->mutex);
    impl_->schedule_locked(timing.sweep);
}

ChangePusher::~ChangePusher() {
    stop();
}

void ChangePusher::notify() noexcept {
    impl_->wake();
}

void ChangePusher::mark_written() {
    try {
        const db::SyncPoolScope scope(impl_->states);
        mark_written_entries(*scope.pool, *impl_->sends);
    } catch (const std::exception& e) {
        // No database open: what left goes again at the next start, and the
        // receivers drop it as already held.
        core::log_warn("[LocalSync] the changes written out at the stop could not be marked as sent: {}", e.what());
    }
}

void ChangePusher::link_opened() noexcept {
    try {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->waiting_for_link) return;
        impl_->waiting_for_link = false;
        impl_->schedule_locked(std::chrono::milliseconds(0));
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] the change pusher could not be woken: {}", e.what());
    }
}

void ChangePusher::stop() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->stopping) {
        impl_->stopping = true;
        impl_->stop_flag = true;
        impl_->disarm_locked();
    }
    // A pass that is sending sees the flag at its next change; one only
    // queued never starts. Called from the pass itself, there is nothing to
    // wait for.
    if (impl_->lane.running_here()) return;
    impl_->settled.wait(lock, [this] { return !impl_->running; });
}

void ChangePusher::finish(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->stopping) {
            impl_->finishing = true;
            if (impl_->woken || impl_->queued) {
                if (!impl_->queued) impl_->schedule_locked(std::chrono::milliseconds(0));
                impl_->settled.wait_for(lock, limit, [this] { return impl_->finished; });
            }
        }
    }
    stop();
}

std::shared_ptr<ChangePusher> install_change_pusher(core::SharedStates& states) {
    auto rt = states.try_get<runtime::Runtime>();
    if (!rt) throw std::logic_error("the change pusher runs on the process's runtime, and none is registered");
    auto pusher = std::make_shared<ChangePusher>(states, *rt);
    std::weak_ptr<ChangePusher> weak = pusher;
    db::hooks().change_logged = [weak] {
        if (auto p = weak.lock()) p->notify();
    };
    link_opened_hook() = [weak] {
        if (auto p = weak.lock()) p->link_opened();
    };
    return pusher;
}

}  // namespace talvenora::lan::data
