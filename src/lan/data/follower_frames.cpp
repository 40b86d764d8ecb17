/*
 * Dispatches one decoded sync message on the payload type held in its variant and turns its wire
 * fields into applier calls, change-log or report writes, an event or a log line. Control enters
 * through the visitor at the end, which hands the longer cases to the helpers above it. The
 * boolean result speaks only for whole-entity frames, so the other branches return false even when
 * their work succeeds. Errors from the statements run here are thrown again with a text naming the
 * failed step.
 */
#include "lan/data/follower_frames.hpp"

#include <fmt/format.h>

#include <string>
#include <type_traits>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "lan/data/apply.hpp"
#include "lan/data/apply_steps.hpp"
#include "lan/data/merge.hpp"
#include "lan/data/removals.hpp"
#include "lan/data/stamped_ahead.hpp"

namespace talvenora::lan::data {

using namespace detail;

namespace {

StampMap stamps_of(const wire::FieldTimestamps& stamps) {
    StampMap out;
    for (const auto& [field, stamp] : stamps) out[field] = FieldTimestamp{stamp.updated_at, stamp.device_id};
    return out;
}

// Makes no own-device check, unlike the branches for deletions and restorations; this computer's
// id is handed on to apply_received_entity instead.
bool apply_entity_frame(db::Pool& pool, const wire::EntitySyncPayload& in, std::string_view own_device_id,
                        core::EventBus* events) {
    // Tested before anything is converted or written: 512 members or stamps pass, 513 are refused.
    // Data that is not an object has no members to count, so only its stamps are limited.
    if ((in.entity_data.is_object() && in.entity_data.size() > kEntityFieldLimit) ||
        in.field_timestamps.size() > kEntityFieldLimit)
        fail(fmt::format("refusing oversized entity payload for {}/{} (limit {} fields)", in.entity_type, in.entity_id,
                         kEntityFieldLimit));
    // The writing device: that of the stamp whose field name sorts first.
    const std::string source =
        in.field_timestamps.empty() ? std::string() : in.field_timestamps.begin()->second.device_id;
    const ReceivedRow row{in.entity_type, in.entity_id, source, in.sync_version, in.entity_data};
    const auto taken = apply_received_entity(pool, row, stamps_of(in.field_timestamps), own_device_id, events);
    // An empty result means the row was not taken. The count inside it is not tested, so a row
    // taken with 0 updated fields still returns true.
    if (!taken) return false;
    core::log_info("[SyncBridge] Applied {} from {} ({} fields updated)", in.entity_type, source, *taken);
    return true;
}

// This computer's latest change of the entity was not taken by the host:
// its newest change-log row is queued again, at most three times per version,
// unless the refusal was for a stamp too far ahead (stamped_ahead.hpp).
void reoffer_refused_change(db::Pool& pool, const wire::ChangeRejectedPayload& in) {
    // A change stamped by a clock that ran ahead would only be refused again:
    // it waits among the stuck changes for a person's choice instead.
    if (hold_if_stamped_ahead(pool, in.entity_type, in.entity_id)) return;
    auto conn = pool.acquire();
    std::string change_id;
    std::int64_t version = 0;
    try {
        // When two changes have the same created_at, the one with the higher rowid counts as the
        // newest.
        auto st = conn->prepare(
            "SELECT id, sync_version FROM sync_changelog WHERE entity_type = ? AND entity_id = ? ORDER BY created_at "
            "DESC, rowid DESC LIMIT 1");
        st.bind(1, in.entity_type).bind(2, in.entity_id);
        if (!st.step()) return;
        change_id = st.text(0);
        version = st.int64(1);
    } catch (const db::DbError& e) {
        fail(std::string("Failed to read the refused change: ") + e.what());
    }
    std::int64_t offers = 0;
    try {
        // Counts the first row together with the copies queued earlier. This relies on the insert
        // below keeping sync_version; with a new version for each copy the limit would never be
        // reached.
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM sync_changelog WHERE entity_type = ? AND entity_id = ? AND sync_version = ?");
        st.bind(1, in.entity_type).bind(2, in.entity_id).bind(3, version);
        if (st.step()) offers = st.int64(0);
    } catch (const db::DbError& e) {
        fail(std::string("Failed to count offers of the refused change: ") + e.what());
    }
    // The first row is counted too, so a limit of 3 allows three copies: counts of 1, 2 and 3 each
    // queue another, and at 4 the change is left alone.
    if (offers > kRefusalReoffers) {
        core::log_warn("[SyncBridge] the leader refused {} {} {} times; not offering it again", in.entity_type,
                       in.entity_id, offers);
        return;
    }
    try {
        // The copy is made inside the database and differs from its source only in its new id, the
        // current time and is_synced set to 0, which marks it as still to be sent.
        conn->prepare(
                "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
                "created_at, is_synced) SELECT ?, entity_type, entity_id, operation, data, sync_version, device_id, ?, "
                "0 FROM sync_changelog WHERE id = ?")
            .bind(1, core::new_uuid())
            .bind(2, core::rfc3339_now())
            .bind(3, change_id)
            .run();
    } catch (const db::DbError& e) {
        fail(std::string("Failed to queue the refused change again: ") + e.what());
    }
    core::log_info("[SyncBridge] the leader refused {} {}; queued it again", in.entity_type, in.entity_id);
}

// The host's complete count of what it holds as stuck toward this computer
// replaces the stored one, all or nothing.
void store_undelivered_report(db::Pool& pool, const wire::UndeliveredReportPayload& in) {
    const std::string now = core::rfc3339_now();
    ApplyTransaction scope(pool, "Failed to open the report write: ");
    db::Connection& conn = scope.conn();
    try {
        // Old rows go first because a type absent from the new report must disappear; an empty
        // report leaves the table empty. The delete shares the transaction of the inserts, so a
        // later failure does not cost the old report.
        conn.execute("DELETE FROM sync_undelivered_report");
    } catch (const db::DbError& e) {
        fail(std::string("Failed to replace the undelivered report: ") + e.what());
    }
    try {
        for (const auto& entry : in.entries) {
            if (entry.records <= 0) continue;
            // A type listed twice keeps the later positive count instead of a sum: 4 and then 7
            // leaves 7.
            conn.prepare(
                    "INSERT INTO sync_undelivered_report (entity_type, records, reported_at) VALUES (?, ?, ?) ON "
                    "CONFLICT(entity_type) DO UPDATE SET records = excluded.records")
                .bind(1, entry.entity_type)
                .bind(2, entry.records)
                .bind(3, now)
                .run();
        }
    } catch (const db::DbError& e) {
        fail(std::string("Failed to store the undelivered report: ") + e.what());
    }
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to save the undelivered report: ") + e.what());
    }
}

}  // namespace

bool handle_follower_frame(db::Pool& pool, const wire::SyncMessage& frame, std::string_view own_device_id,
                           core::EventBus* events, const SyncPageApplier& apply_page) {
    // The visitor is compiled once per payload type and if constexpr drops the branches that do
    // not match, so a branch may name fields that only its own payload has. A type without a
    // branch reaches the last else and is ignored.
    return std::visit(
        [&](const auto& in) -> bool {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, wire::FieldChangePayload>) {
                apply_field_change(pool,
                                   FieldChange{in.entity_type, in.entity_id, in.field_name, in.field_value,
                                               in.updated_at, in.device_id},
                                   own_device_id, events);
                return false;
            } else if constexpr (std::is_same_v<T, wire::EntitySyncPayload>) {
                return apply_entity_frame(pool, in, own_device_id, events);
            } else if constexpr (std::is_same_v<T, wire::EntityDeletePayload>) {
                if (in.device_id == own_device_id) return false;
                // A row never held here is first taken in as it was when removed.
                apply_removed_row(pool, in, events);
                apply_entity_delete(pool, in, events);
                core::log_info("[SyncBridge] Applied delete {} from {}", in.entity_type, in.device_id);
                return true;
            } else if constexpr (std::is_same_v<T, wire::EntityRestorePayload>) {
                if (in.device_id == own_device_id) return false;
                apply_entity_restore(pool, in, events);
                core::log_info("[SyncBridge] Applied restore {} from {}", in.entity_type, in.device_id);
                return true;
            } else if constexpr (std::is_same_v<T, wire::ChangeRejectedPayload>) {
                reoffer_refused_change(pool, in);
                return false;
            } else if constexpr (std::is_same_v<T, wire::UndeliveredReportPayload>) {
                store_undelivered_report(pool, in);
                return false;
            } else if constexpr (std::is_same_v<T, wire::SyncRequestPayload>) {
                core::log_info("[SyncBridge] catch-up request since {} not answered on this path", in.since_version);
                return false;
            } else if constexpr (std::is_same_v<T, wire::SyncResponsePayload>) {
                // Calling an empty std::function would throw std::bad_function_call; the check
                // gives the failure a readable text instead.
                if (!apply_page) fail("Applying a catch-up page is not available on this path");
                apply_page(in);
                return false;
            } else if constexpr (std::is_same_v<T, wire::ChatTypingPayload>) {
                emit(events, "chat://typing", {{"roomId", in.room_id}, {"userId", in.user_id}});
                return false;
            } else {
                return false;
            }
        },
        frame);
}

}  // namespace talvenora::lan::data
