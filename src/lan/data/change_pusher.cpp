#include "lan/data/change_pusher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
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

namespace talvenora::lan::data {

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

}  // namespace

PushOutcome push_pending_changes(core::SharedStates& states, const std::atomic<bool>* stopping) {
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
        pending = read_pending_changes(*scope->pool);
    } catch (const std::exception& e) {
        // No database open (signed out, switching): the next write or sweep
        // tries again.
        out.link_down = true;
        return out;
    }
    std::vector<std::string> delivered;
    std::optional<std::string> first_failure;
    for (const core::Json& row : pending) {
        if (stopping && stopping->load()) break;
        SyncChangeInput input{row.at("entity_type").get<std::string>(), row.at("entity_id").get<std::string>(),
                              row.at("operation").get<std::string>(), row.at("data").get<std::string>(),
                              row.at("sync_version").get<std::int64_t>()};
        std::optional<std::string> failure;
        try {
            send_local_change(states, *scope->pool, input, device_id);
            delivered.push_back(row.at("id").get<std::string>());
        } catch (const SendFailed& e) {
            // Nobody took it (no follower connected, the queue is full, the
            // link went): what is left waits for the link, in order.
            if (waits_for_link(e.failure.kind)) {
                out.link_down = true;
                break;
            }
            failure = e.failure.text;
        } catch (const std::exception& e) {
            failure = e.what();
        }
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
    out.sent = delivered.size();
    if (first_failure)
        core::log_warn("[LocalSync] {} change(s) could not be sent and stay in the change log (first: {})", out.failed,
                       *first_failure);
    return out;
}

ChangePusher::ChangePusher(core::SharedStates& states, PusherTiming timing) : states_(states), timing_(timing) {
    thread_ = std::thread([this] { run(); });
}

ChangePusher::~ChangePusher() {
    stop();
}

void ChangePusher::notify() noexcept {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_one();
}

void ChangePusher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_flag_ = true;
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ChangePusher::finish(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        if (!stopping_ && thread_.joinable()) {
            finishing_ = true;
            wake_.notify_one();
            last_pass_done_.wait_for(lock, limit, [this] { return finished_; });
        }
    }
    stop();
}

void ChangePusher::run() {
    auto retry = timing_.first_retry;
    auto wait = timing_.sweep;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, wait, [this] { return stopping_ || woken_ || finishing_; });
        if (stopping_) break;
        if (finishing_ && !woken_) break;  // nothing gathered since the last pass
        if (woken_ && !finishing_) {
            // Let the rest of a burst commit, then take it all in one pass.
            wake_.wait_for(lock, timing_.coalesce, [this] { return stopping_ || finishing_; });
            if (stopping_) break;
        }
        const bool last = finishing_;
        woken_ = false;
        lock.unlock();
        PushOutcome outcome;
        try {
            outcome = push_pending_changes(states_, &stop_flag_);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] sending the change log failed: {}", e.what());
            outcome.failed = 1;
        }
        lock.lock();
        if (last) break;
        if (outcome.link_down) {
            // Asking whether the link is back costs only a look at the
            // coordinator: what waits leaves within a second of it.
            wait = timing_.first_retry;
            retry = timing_.first_retry;
        } else if (outcome.failed > 0) {
            wait = retry;
            retry = std::min(retry * 2, timing_.sweep);
        } else {
            wait = timing_.sweep;
            retry = timing_.first_retry;
        }
    }
    finished_ = true;
    last_pass_done_.notify_all();
}

std::shared_ptr<ChangePusher> install_change_pusher(core::SharedStates& states) {
    auto pusher = std::make_shared<ChangePusher>(states);
    std::weak_ptr<ChangePusher> weak = pusher;
    db::hooks().change_logged = [weak] {
        if (auto p = weak.lock()) p->notify();
    };
    return pusher;
}

}  // namespace talvenora::lan::data
