/*
 * Keeps the table sync_stuck_changes in step with what each sync pass achieved: a failure inserts
 * a row or raises its count, a success deletes it. A row is keyed by entity type, entity id and
 * peer, and markers in those columns let the same table hold stopped directions and entities that
 * wait for the practice's copy. Inner steps throw with a text that names the step; the public
 * functions catch at their edge, log one line and return, so the sync goes on.
 */
#include "lan/data/stuck.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"

namespace talvenora::lan::data {

namespace {

// A step's failure carrying the text it is reported with.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Puts the name of the step before the error's own text: a commit that fails with "disk full" is
// reported as "Failed to save the stuck changes: disk full".
template <class F>
void step(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        throw StepFailed(std::string(what) + e.what());
    }
}

// The format's type fixes two string arguments, the peer first and the reason second, and lets fmt
// check them when compiling.
void stuck_line(fmt::format_string<const std::string&, const std::string&> format, const std::string& peer,
                const std::string& why) {
    core::log_error(format, peer, why);
}

}  // namespace

bool record_stuck_changes(db::Pool& pool, const std::string& peer, const std::vector<wire::ChangeKey>& landed,
                          const std::vector<wire::ChangeKey>& failed) {
    try {
        std::optional<db::PooledConnection> conn;
        std::set<wire::ChangeKey> held;
        // Reading the peer's rows first lets a pass with nothing to count or clear end without
        // opening a write transaction.
        step("Failed to read the stuck changes: ", [&] {
            conn.emplace(pool.acquire());
            auto st =
                (*conn)->prepare("SELECT entity_type, entity_id FROM sync_stuck_changes WHERE peer_device_id = ?");
            st.bind(1, peer);
            while (st.step()) held.insert({st.text(0), st.text(1)});
        });
        // A change that landed and failed in one pass counts as failed.
        const std::set<wire::ChangeKey> failing(failed.begin(), failed.end());
        // With rows held for A and B, landed {A, B, C} and failed {B} give cleared {A}: B failed
        // as well, and C had no row.
        std::vector<wire::ChangeKey> cleared;
        for (const auto& key : landed)
            if (held.count(key) && !failing.count(key)) cleared.push_back(key);
        if (cleared.empty() && failed.empty()) return false;

        // One time serves the whole pass. A new row takes it as first and last failure; an
        // existing row keeps its first_failed_at and moves only last_failed_at.
        const std::string now = core::rfc3339_now();
        // Declared after conn and so destroyed before it: when a step throws, the rollback still
        // has its connection.
        std::optional<db::Transaction> tx;
        step("Failed to open the stuck-change write: ", [&] { tx.emplace(**conn); });
        step("Failed to count a failed pass: ", [&] {
            auto st = (*conn)->prepare(
                "INSERT INTO sync_stuck_changes\n"
                "                 (entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, "
                "last_failed_at)\n"
                "             VALUES (?, ?, ?, 1, ?, ?)\n"
                "             ON CONFLICT(entity_type, entity_id, peer_device_id)\n"
                "             DO UPDATE SET failed_passes = failed_passes + 1,\n"
                "                           last_failed_at = excluded.last_failed_at");
            for (const auto& key : failed) {
                // SQLite takes new bindings only after a statement that has run is reset.
                st.reset();
                st.bind(1, key.entity_type).bind(2, key.entity_id).bind(3, peer).bind(4, now).bind(5, now);
                st.run();
            }
        });
        step("Failed to clear a change that landed: ", [&] {
            auto st = (*conn)->prepare(
                "DELETE FROM sync_stuck_changes\n"
                "             WHERE entity_type = ? AND entity_id = ? AND peer_device_id = ?");
            for (const auto& key : cleared) {
                st.reset();
                st.bind(1, key.entity_type).bind(2, key.entity_id).bind(3, peer);
                st.run();
            }
        });
        step("Failed to save the stuck changes: ", [&] { tx->commit(); });
        return true;
    } catch (const std::exception& e) {
        // An open transaction rolled back on the way out: the table is as before.
        stuck_line("[SyncBridge] could not record which changes from {} are stuck: {}", peer, std::string(e.what()));
        return false;
    }
}

// No transaction is opened here, so each delete stands for itself: when one fails, the copies
// noted before it stay noted and the others remain listed.
void forget_awaited_copies(db::Pool& pool, const std::vector<wire::ChangeKey>& arrived) {
    if (arrived.empty()) return;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND peer_device_id = ?");
        for (const auto& key : arrived) {
            // Listed under the registry's entity type; a peer may name the table.
            const db::SyncTable* t = db::sync_table_by_entity(key.entity_type);
            if (!t) t = db::sync_table_by_name(key.entity_type);
            st.reset();
            // A name the registry does not know is used as it came; if nothing is listed under it,
            // the delete changes nothing.
            st.bind(1, t ? std::string(t->entity_type) : key.entity_type)
                .bind(2, key.entity_id)
                .bind(3, std::string(kAwaitingPracticeCopy));
            st.run();
        }
    } catch (const std::exception& e) {
        core::log_error("[SyncBridge] could not note that the practice's copy arrived: {}", e.what());
        std::fflush(stderr);
    }
}

// A direction concerns no single entity, so the marker takes the place of the entity type and the
// entity id stays empty. Two failures running give a count of 2; a success then deletes the row,
// and the next failure starts again at 1.
void record_stopped_direction(db::Pool& pool, const std::string& marker, const std::string& peer, bool failed) {
    try {
        auto conn = pool.acquire();
        if (failed) {
            step("Failed to count a stopped sync direction: ", [&] {
                const std::string now = core::rfc3339_now();
                auto st = conn->prepare(
                    "INSERT INTO sync_stuck_changes\n"
                    "                 (entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, "
                    "last_failed_at)\n"
                    "             VALUES (?, '', ?, 1, ?, ?)\n"
                    "             ON CONFLICT(entity_type, entity_id, peer_device_id)\n"
                    "             DO UPDATE SET failed_passes = failed_passes + 1,\n"
                    "                           last_failed_at = excluded.last_failed_at");
                st.bind(1, marker).bind(2, peer).bind(3, now).bind(4, now);
                st.run();
            });
        } else {
            // Deleting a row that is not there is no error, so a success may be reported without
            // asking whether a failure came before it.
            step("Failed to clear a stopped sync direction: ", [&] {
                auto st = conn->prepare(
                    "DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = '' AND peer_device_id = ?");
                st.bind(1, marker).bind(2, peer);
                st.run();
            });
        }
    } catch (const std::exception& e) {
        stuck_line("[SyncBridge] could not record the sync state toward {}: {}", peer, std::string(e.what()));
    }
}

}  // namespace talvenora::lan::data
