/*
 * Applies a page of changes received from a peer and judges whether a single pulled change may be
 * taken. apply_sync_response puts removed rows and changes through run_batched in repeated passes,
 * then restorations, then deletions, and collects which keys landed and which failed. With those
 * lists complete it records the stuck changes, moves the peer's cursor if nothing failed, and
 * sends the closing events. The apply functions report failure by throwing, and run_batched turns
 * that into an Outcome per entry. admit_pulled_change stands apart and only returns a verdict.
 */
#include "lan/data/page_apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/apply.hpp"
#include "lan/data/apply_steps.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/removals.hpp"
#include "lan/data/stuck.hpp"

namespace talvenora::lan::data {

namespace {

using detail::PageBatch;

// One log line; a text's closing newline is the log's own.
void line(core::LogLevel level, std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    core::log_line(level, text);
}

// What one entry did.
struct Outcome {
    // An entry can be ok without being changed: it was handled, but nothing needed writing. It can
    // also be changed without being counted, as with a removed row that was inserted.
    bool ok = false;
    std::string error;
    bool changed = false;  // its entity type joins the changed types
    bool counted = false;  // it raises the applied count
};

// A transaction ended by the database itself, not by this code.
struct BatchLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs entries [0, count) through `run`, at most kPageBatchEntries to a
// transaction. A batch first runs its entries one after another without
// savepoints, as most batches land whole; when an entry fails or would roll
// its own writes back, the batch is rolled back and run again with each
// entry inside its own savepoint, so a failing one rolls back alone. The
// stamps the batch holds are written before the savepoint of an entry that
// `needs_held_stamps` names (they must not be rolled back with it). A batch
// whose transaction is lost (its commit fails, or a failing statement ended
// it) counts every entry failed with that error, and its events are dropped;
// a committed batch's events are sent right after its commit.
std::vector<Outcome> run_batched(db::Pool& pool, std::mutex* apply_lock,
                                 std::map<std::string, std::set<std::string>>& columns, std::size_t count,
                                 const std::function<Outcome(std::size_t)>& run,
                                 const std::function<bool(std::size_t)>& needs_held_stamps = {}) {
    // Sized once and filled by index, so a second run of a batch overwrites the outcomes left by
    // the first.
    std::vector<Outcome> out(count);
    for (std::size_t start = 0; start < count; start += kPageBatchEntries) {
        // If the limit were 100, 250 entries would run as 0 to 99, 100 to 199 and 200 to 249, and
        // a batch lost in the middle would leave the other two standing.
        const std::size_t end = std::min(count, start + kPageBatchEntries);
        // Declared outside the attempts so that the events outlive the batch and can be sent once
        // it is gone.
        std::vector<PageBatch::Event> sent;
        std::unique_lock<std::mutex> held;
        // The lock covers both attempts at a batch and is let go between batches, which gives
        // other holders a turn during a long page.
        if (apply_lock) held = std::unique_lock<std::mutex>(*apply_lock);
        // The second value is reached only through a `continue`; a first attempt that commits
        // leaves by the `break` at the end of the loop body.
        for (const bool savepoints : {false, true}) {
            bool again = false;
            try {
                // Constructed inside the attempt so that it is destroyed, and its uncommitted work
                // rolled back, before the next attempt begins.
                PageBatch batch(pool, columns);
                batch.set_savepoints(savepoints);
                for (std::size_t i = start; i < end && !again; ++i) {
                    // The number of events before this entry. If the entry fails, the list is cut
                    // back to this length, so nothing is announced for writes that were undone.
                    const std::size_t mark = batch.events().size();
                    // Without a `needs_held_stamps` function, held stamps are written before each
                    // entry; restorations and deletions run this way.
                    if (batch.held_stamps() > 0 && (!needs_held_stamps || needs_held_stamps(i))) {
                        try {
                            batch.write_held_stamps();
                        } catch (const std::exception& e) {
                            if (!savepoints) {
                                again = true;
                                break;
                            }
                            // These stamps belong to earlier entries that already count as landed.
                            // Losing them cannot be blamed on the current entry, so the whole
                            // batch is given up.
                            throw BatchLost(e.what());
                        }
                    }
                    if (!savepoints) {
                        try {
                            out[i] = run(i);
                        } catch (const std::exception&) {
                            // The error text is dropped here, because the rerun with savepoints
                            // meets the failure again and records it for the entry concerned.
                            again = true;
                        }
                        // A run can return normally and still have spoiled the batch or lost its
                        // transaction, so both are checked after each entry. Setting `again` also
                        // ends the entry loop.
                        again = again || batch.spoiled() || !batch.alive();
                        continue;
                    }
                    // Stamps held before this entry belong to others and must survive its failure;
                    // those added after this point are dropped with it.
                    const std::size_t held = batch.held_stamps();
                    try {
                        batch.conn().prepare_cached("SAVEPOINT page_entry").run();
                        out[i] = run(i);
                        batch.conn().prepare_cached("RELEASE page_entry").run();
                    } catch (const std::exception& e) {
                        out[i] = Outcome{false, e.what(), false, false};
                        batch.events().resize(mark);
                        batch.drop_held_stamps_after(held);
                        // When the transaction is gone, so is the savepoint, and rolling back to
                        // it would fail with a less telling error than the one at hand.
                        if (!batch.alive()) throw BatchLost(e.what());
                        try {
                            // In SQLite, ROLLBACK TO undoes the writes but leaves the savepoint
                            // open. The RELEASE after it removes the savepoint, so that the next
                            // entry does not nest inside it.
                            batch.conn().prepare_cached("ROLLBACK TO page_entry").run();
                            batch.conn().prepare_cached("RELEASE page_entry").run();
                        } catch (const std::exception& r) {
                            throw BatchLost(r.what());
                        }
                    }
                    // Without this check the remaining entries would run outside the transaction
                    // that is meant to hold them.
                    if (!batch.alive()) throw BatchLost("the database ended the transaction");
                }
                if (again) continue;  // the batch rolls back as it goes
                batch.commit();
                // Taken only after the commit has returned, so a commit that throws leaves no
                // events to send.
                sent = std::move(batch.events());
            } catch (const std::exception& e) {
                // An error in the first attempt, a failed commit included, leads to the run with
                // savepoints. In the second attempt it is final and replaces the outcome of each
                // entry in the batch, also of those that had succeeded.
                if (!savepoints) continue;
                for (std::size_t i = start; i < end; ++i) out[i] = Outcome{false, e.what(), false, false};
                sent.clear();
            }
            break;
        }
        // Released before the events go out, so a subscriber that takes the same lock does not
        // wait on this thread.
        if (held.owns_lock()) held.unlock();
        for (const auto& ev : sent) detail::emit(ev.bus, ev.name.c_str(), ev.payload);
    }
    return out;
}

// The registry's entity type for an entity type or table name, under which
// stamps are kept.
std::string registry_type(const std::string& name) {
    // The entity type is tried before the table name. A name the registry does not know is
    // returned as it came.
    const db::SyncTable* table = db::sync_table_by_entity(name);
    if (!table) table = db::sync_table_by_name(name);
    return table ? std::string(table->entity_type) : name;
}

// The data and the stamps are each measured against the limit, not their sum, and exactly the
// limit still passes. The exception makes the entry fail like any other error in its apply.
void check_size(const wire::EntitySyncPayload& change) {
    if ((change.entity_data.is_object() && change.entity_data.size() > kMaxChangeFields) ||
        change.field_timestamps.size() > kMaxChangeFields)
        throw SyncApplyError(fmt::format("oversized change (limit {} fields)", kMaxChangeFields));
}

Outcome apply_change(db::Pool& pool, const wire::EntitySyncPayload& change, const std::string& own_device_id,
                     core::EventBus* events) {
    check_size(change);
    StampMap stamps;
    for (const auto& [field, stamp] : change.field_timestamps) stamps[field] = {stamp.updated_at, stamp.device_id};
    // The writer is the device of the stamp with the smallest field name.
    const std::string source = stamps.empty() ? std::string() : stamps.begin()->second.device_id;
    const ReceivedRow row{change.entity_type, change.entity_id, source, change.sync_version, change.entity_data};
    const bool wrote = apply_received_entity(pool, row, stamps, own_device_id, events, " (catch-up)").has_value();
    // Nothing written still counts as ok: the entry has landed and will not be tried again in the
    // next pass.
    return Outcome{true, {}, wrote, wrote};
}

}  // namespace

std::vector<wire::ChangeKey> apply_sync_response(db::Pool& pool, const wire::SyncResponsePayload& page,
                                                 const std::vector<wire::ChangeKey>& held_back,
                                                 const std::string& own_device_id, core::EventBus* events,
                                                 std::mutex* apply_lock) {
    line(core::LogLevel::Info, fmt::format("[SyncBridge] Received sync response: {} changes, {} deletions\n",
                                           page.changes.size(), page.deletions.size()));
    const std::string& sender = page.sender_device_id;
    // A restarted sender, or one whose version is below the point this page was asked from, no
    // longer matches the stored cursor. With since_version 120 and current_version 40 the cursor
    // goes back to 0, and the check near the end leaves it there.
    if (page.restarted || page.current_version < page.since_version) store_peer_sync_cursor(pool, sender, 0, "");

    std::vector<wire::ChangeKey> landed;
    // The returned keys are in the order they landed and may repeat: a removed row that was
    // inserted and then deleted appears twice.
    std::vector<wire::ChangeKey> changed;
    std::vector<wire::ChangeKey> failed = held_back;
    // Changes the caller held back count as failures from the start, so the cursor stays put even
    // if the rest lands. The cursor also needs the stored version to have reached since_version:
    // for a page from 100 to 130, a stored 100 moves on to 130, but a stored 80 stays, as 80 to
    // 100 would be skipped.
    bool failure = !held_back.empty();
    std::set<std::string> changed_types;
    std::int32_t applied = 0;
    std::map<std::string, std::set<std::string>> columns;

    auto note = [&](const Outcome& o, const std::string& type, const std::string& id) {
        landed.push_back({type, id});
        if (o.changed) {
            changed_types.insert(type);
            changed.push_back({type, id});
        }
        if (o.counted) ++applied;
    };

    // Removed rows, then changes, in passes while a pass lands something.
    struct Pending {
        bool removed;
        std::size_t index;
        std::string error;
    };
    // Passes let an entry land after one it depends on, whatever their order in the page. If a
    // child comes before its parent, the first pass lands the parent and keeps the child, and the
    // second lands the child. Deletions without a body take no part here but still run in the
    // deletion step.
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < page.deletions.size(); ++i)
        if (page.deletions[i].body) pending.push_back({true, i, {}});
    for (std::size_t i = 0; i < page.changes.size(); ++i) pending.push_back({false, i, {}});
    while (!pending.empty()) {
        const auto outcomes = run_batched(
            pool, apply_lock, columns, pending.size(),
            [&](std::size_t k) {
                const Pending& p = pending[k];
                if (p.removed) {
                    const bool inserted = apply_removed_row(pool, page.deletions[p.index], events);
                    // Not counted as applied, because the deletion of the same row further down
                    // raises the count.
                    return Outcome{true, {}, inserted, false};
                }
                return apply_change(pool, page.changes[p.index], own_device_id, events);
            },
            [&](std::size_t k) {
                // A removed row, a row whose apply touches other rows and a row
                // whose stamps the batch already holds find them written.
                const Pending& p = pending[k];
                if (p.removed) return true;
                const auto& change = page.changes[p.index];
                // The batch now running is looked up rather than passed in, and the pointer is
                // tested because there may be none.
                const detail::PageBatch* batch = detail::current_batch();
                return !stamps_may_wait(change.entity_type) ||
                       (batch && batch->holds_stamps_of(registry_type(change.entity_type), change.entity_id));
            });
        std::vector<Pending> still;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            const Pending& p = pending[k];
            const std::string& type =
                p.removed ? page.deletions[p.index].entity_type : page.changes[p.index].entity_type;
            const std::string& id = p.removed ? page.deletions[p.index].entity_id : page.changes[p.index].entity_id;
            if (outcomes[k].ok)
                note(outcomes[k], type, id);
            else
                still.push_back({p.removed, p.index, outcomes[k].error});
        }
        // Must be worked out before `still` is moved into `pending`. Each further pass has fewer
        // entries than the one before, so the loop ends; a pass that lands nothing stops it.
        const bool progress = still.size() != pending.size();
        pending = std::move(still);
        if (!progress) break;
    }
    // What is left has failed in the last pass, so the logged error is the one from that pass, not
    // from earlier ones.
    for (const bool removed : {true, false}) {
        for (const Pending& p : pending) {
            if (p.removed != removed) continue;
            const std::string& type =
                p.removed ? page.deletions[p.index].entity_type : page.changes[p.index].entity_type;
            const std::string& id = p.removed ? page.deletions[p.index].entity_id : page.changes[p.index].entity_id;
            line(core::LogLevel::Warn,
                 fmt::format("[sync] catch-up: skipping {} {} {} - apply failed, batch continues: {}\n",
                             removed ? "removed row" : "change", type, id, p.error));
            failed.push_back({type, id});
            failure = true;
        }
    }

    // Restorations, then every deletion, each once.
    const auto restored = run_batched(pool, apply_lock, columns, page.restorations.size(), [&](std::size_t i) {
        apply_entity_restore(pool, page.restorations[i], events);
        // A restoration that does not throw counts as changed and applied; whether it altered a
        // row is not asked.
        return Outcome{true, {}, true, true};
    });
    for (std::size_t i = 0; i < restored.size(); ++i) {
        const auto& r = page.restorations[i];
        if (restored[i].ok) {
            note(restored[i], r.entity_type, r.entity_id);
            continue;
        }
        line(core::LogLevel::Warn,
             fmt::format("[sync] catch-up: skipping restoration {} {} - apply failed, batch continues: {}\n",
                         r.entity_type, r.entity_id, restored[i].error));
        failed.push_back({r.entity_type, r.entity_id});
        failure = true;
    }
    // Takes in deletions whose removed row failed above. Such a key can end up both landed and
    // failed, and the failure still holds the cursor back.
    const auto deleted = run_batched(pool, apply_lock, columns, page.deletions.size(), [&](std::size_t i) {
        apply_entity_delete(pool, page.deletions[i], events);
        return Outcome{true, {}, true, true};
    });
    for (std::size_t i = 0; i < deleted.size(); ++i) {
        const auto& d = page.deletions[i];
        if (deleted[i].ok) {
            note(deleted[i], d.entity_type, d.entity_id);
            continue;
        }
        line(core::LogLevel::Warn,
             fmt::format("[sync] catch-up: skipping deletion {} {} - apply failed, batch continues: {}\n",
                         d.entity_type, d.entity_id, deleted[i].error));
        failed.push_back({d.entity_type, d.entity_id});
        failure = true;
    }

    // Runs after the last step because it needs the finished lists of landed and failed keys,
    // held-back ones included.
    record_stuck_changes(pool, sender, landed, failed);
    forget_awaited_copies(pool, landed);

    // The cursor moves only past a page that landed whole and continues
    // what was applied before.
    if (!failure && page.current_version >= page.since_version &&
        read_peer_sync_version(pool, sender) >= page.since_version)
        store_peer_sync_cursor(pool, sender, page.current_version, page.current_change_id);

    // The version event goes out even when nothing was applied, while the batch event needs at
    // least one changed type. The set names each type once, however many of its rows changed.
    if (events) {
        detail::emit(events, "sync://version-updated",
                     core::Json{{"version", page.current_version}, {"appliedChanges", applied}});
        if (!changed_types.empty()) {
            core::Json types = core::Json::array();
            for (const auto& t : changed_types) types.push_back(t);
            detail::emit(
                events, "sync://batch-complete",
                core::Json{{"entityTypes", types}, {"changeCount", applied}, {"currentVersion", page.current_version}});
        }
    }
    line(core::LogLevel::Info, fmt::format("[SyncBridge] Sync response processed: {} changes applied, version={}\n",
                                           applied, page.current_version));
    return changed;
}

// The device key check comes first and works on the names alone; the share scope check takes the
// pool and the sent data. An error in the second holds the change back, while one in the first
// would reach the caller.
wire::Admission admit_pulled_change(db::Pool& pool, const wire::PulledChange& change, const std::string& from_device) {
    using Kind = wire::PulledChange::Kind;
    // A kind other than Write or Delete is judged as a restore.
    const db::DeviceKeyWrite op = change.kind == Kind::Write    ? db::DeviceKeyWrite::Write
                                  : change.kind == Kind::Delete ? db::DeviceKeyWrite::Delete
                                                                : db::DeviceKeyWrite::Restore;
    const std::string who =
        fmt::format("[LocalSync] pulled {} {} from {}", change.entity_type, change.entity_id, from_device);
    if (db::is_refused_device_key_write(op, change.entity_type, change.entity_id, from_device)) {
        line(core::LogLevel::Warn,
             who +
                 " not taken (a device may only write its own key row, and a restore comes only from the "
                 "leader)\n");
        return wire::Admission::Refused;
    }
    try {
        // Null data is passed on as no row at all, so the scope check can tell a change without
        // content from one with content.
        const core::Json* sent = change.data.is_null() ? nullptr : &change.data;
        switch (check_row_share_scope(pool, change.entity_type, change.entity_id, sent)) {
            case ShareScope::Shareable:
                return wire::Admission::Admitted;
            case ShareScope::Private:
                line(core::LogLevel::Warn,
                     who + " not taken (a member-scoped private chat row never rides the org-wide channel)\n");
                return wire::Admission::Refused;
            case ShareScope::NoRoomContext:
                line(core::LogLevel::Warn,
                     who +
                         " not taken (it came with no room to judge it by and the leader holds no such row, "
                         "so there is nothing here for it to change)\n");
                return wire::Admission::Refused;
        }
    } catch (const std::exception& e) {
        // A failed check says nothing about the row, so the change is neither admitted nor
        // refused.
        line(core::LogLevel::Warn, who + " held back; the next pull offers it again: " + e.what() + "\n");
        return wire::Admission::HeldBack;
    }
    // Reached only if the scope is none of the three cases above; an unknown scope is then not
    // admitted.
    return wire::Admission::HeldBack;
}

}  // namespace talvenora::lan::data
