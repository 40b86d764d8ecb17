#include "lan/data/stamped_ahead.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "billing/derivation.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "db/changelog.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "inventory/ledger.hpp"
#include "lan/data/apply_steps.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/client.hpp"
#include "lan/net/coordinator.hpp"

namespace talvenora::lan::data {

namespace {

using core::CommandError;
using core::Json;

struct AheadStamp {
    std::string field;
    std::string updated_at;
};

// The entity's stamps too far ahead; with `shown_only`, those of the fields
// a person edits (the bookkeeping columns' stamps never travel).
std::vector<AheadStamp> stamps_ahead(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                                     bool shown_only) {
    auto st = conn.prepare_cached(
        "SELECT field_name, updated_at FROM field_timestamps WHERE entity_type = ? AND entity_id = ? "
        "ORDER BY field_name");
    st.bind(1, entity_type).bind(2, entity_id);
    std::vector<AheadStamp> out;
    while (st.step())
        if (db::hlc_is_too_far_ahead(st.text(1)) && !(shown_only && db::is_sync_meta_column(st.text(0))))
            out.push_back({st.text(0), st.text(1)});
    return out;
}

// A row made on this computer while its clock ran ahead, which the host
// refused at every offer, so the practice never held it: its creation time
// lies too far ahead, and so does every stamp it holds, its id's included (a
// stamp received from another computer never does: such are refused). A row
// that came from elsewhere and was only edited here keeps an earlier
// creation time or a stamp of the computer that wrote it.
bool made_here_while_ahead(db::Connection& conn, const db::SyncTable& table, const std::string& type,
                           const std::string& id, const std::vector<AheadStamp>& ahead) {
    if (std::none_of(ahead.begin(), ahead.end(), [](const AheadStamp& s) { return s.field == "id"; })) return false;
    auto all = conn.prepare("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = ? AND entity_id = ?");
    all.bind(1, type).bind(2, id);
    if (!all.step() || all.int64(0) != static_cast<std::int64_t>(ahead.size())) return false;
    std::optional<db::HlcTime> created;
    try {
        auto st = conn.prepare("SELECT created_at FROM " + db::quote_identifier(table.table) + " WHERE id = ?");
        st.bind(1, id);
        if (st.step() && !st.is_null(0)) created = db::parse_hlc(st.text(0));
    } catch (const db::DbError&) {
        return false;  // a table without a creation time: nothing tells, so nothing is removed
    }
    return created && created->millis > db::wall_clock_millis() + db::kHlcMaxAheadMillis;
}

std::optional<std::string> invoice_of(db::Connection& conn, const db::SyncTable& table, const std::string& id) {
    const std::string t = table.table;
    if (t != "payments" && t != "invoice_items") return std::nullopt;
    auto st = conn.prepare("SELECT invoice_id FROM " + db::quote_identifier(t) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text(0);
}

// Removes a row the practice never had, with what this computer derived from
// it: a payment's or invoice line's invoice figures, a stock movement's
// effect on its item. Nothing is logged or stamped: the practice's copy has
// none of it, and the invoice's own stamps stay as they are (a stamp of it
// still ahead keeps the invoice listed for its own choice). Answers the
// invoice that was re-derived, if any. On the caller's transaction.
std::optional<std::string> remove_unshared_row(db::Connection& conn, const db::SyncTable& table,
                                               const std::string& type, const std::string& id) {
    const std::int64_t mark = db::read_capture_mark(conn);
    const std::optional<std::string> invoice = invoice_of(conn, table, id);
    std::optional<billing::LegacyGaps> gaps;
    if (invoice) gaps = billing::read_legacy_gaps(conn, *invoice);
    if (type == "inventory_transaction") {
        conn.prepare("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = ? AND COALESCE(is_deleted, 0) = 0")
            .bind(1, id)
            .run();
        inventory::unwind_inventory_movement(conn, id);
    }
    conn.prepare("DELETE FROM " + db::quote_identifier(table.table) + " WHERE id = ?").bind(1, id).run();
    conn.prepare("DELETE FROM field_timestamps WHERE entity_type = ? AND entity_id = ?")
        .bind(1, type)
        .bind(2, id)
        .run();
    if (invoice) {
        billing::rederive_invoice(conn, *invoice, gaps);
        // The derivation leaves the figures of a kind alone when no row of it
        // is left; here the last one may just have gone.
        if (const auto coverage = billing::invoice_derivation_state(conn, *invoice)) {
            const std::string t = table.table;
            if (t == "payments" && coverage->payments_complete) billing::recompute_invoice_payments(conn, *invoice, 0);
            if (t == "invoice_items" && coverage->lines_complete) billing::recompute_invoice_totals(conn, *invoice, 0);
        }
    }
    db::discard_captures_after(conn, mark);
    return invoice;
}

void forget_listing(db::Connection& conn, const std::string& entity_type, const std::string& entity_id) {
    conn.prepare("DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND peer_device_id = ?")
        .bind(1, entity_type)
        .bind(2, entity_id)
        .bind(3, std::string(kStampedAhead))
        .run();
}

// Lists the entity as waiting for the practice's copy, with the latest of
// the stamps it was held for. On the caller's transaction.
void await_practice_copy(db::Connection& conn, const std::string& entity_type, const std::string& entity_id,
                         const std::vector<AheadStamp>& ahead) {
    std::string latest = ahead.front().updated_at;
    for (const AheadStamp& s : ahead)
        if (db::hlc_is_newer(s.updated_at, latest)) latest = s.updated_at;
    conn.prepare(
            "INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, "
            "last_failed_at) VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT(entity_type, entity_id, peer_device_id) DO UPDATE "
            "SET first_failed_at = excluded.first_failed_at, last_failed_at = excluded.last_failed_at")
        .bind(1, entity_type)
        .bind(2, entity_id)
        .bind(3, std::string(kAwaitingPracticeCopy))
        .bind(4, core::rfc3339_now())
        .bind(5, latest)
        .run();
}

}  // namespace

// Stamps are kept under the registry's entity type; the host names a change
// by its entity type or, for older peers, by its table.
std::string stamp_type_of(const std::string& name) {
    if (const db::SyncTable* t = db::sync_table_by_entity(name)) return t->entity_type;
    if (const db::SyncTable* t = db::sync_table_by_name(name)) return t->entity_type;
    return name;
}

std::optional<std::string> latest_stamp_ahead(db::Connection& conn, std::string_view entity_type,
                                              std::string_view entity_id) {
    std::optional<std::string> latest;
    for (const AheadStamp& s : stamps_ahead(conn, entity_type, entity_id, true))
        if (!latest || db::hlc_is_newer(s.updated_at, *latest)) latest = s.updated_at;
    return latest;
}

bool hold_if_stamped_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id) {
    const std::string type = stamp_type_of(entity_type);
    try {
        detail::Lease conn(pool);
        const std::optional<std::string> at = latest_stamp_ahead(*conn, type, entity_id);
        if (!at) return false;
        const std::string now = core::rfc3339_now();
        auto held = conn->prepare(
            "SELECT 1 FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND peer_device_id = ?");
        held.bind(1, type).bind(2, entity_id).bind(3, std::string(kStampedAhead));
        const bool listed = held.step();
        held.reset();
        if (listed) {
            conn->prepare(
                    "UPDATE sync_stuck_changes SET last_failed_at = ? WHERE entity_type = ? AND entity_id = ? AND "
                    "peer_device_id = ?")
                .bind(1, now)
                .bind(2, type)
                .bind(3, entity_id)
                .bind(4, std::string(kStampedAhead))
                .run();
            return true;
        }
        conn->prepare(
                "INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, "
                "first_failed_at, last_failed_at) VALUES (?, ?, ?, 1, ?, ?)")
            .bind(1, type)
            .bind(2, entity_id)
            .bind(3, std::string(kStampedAhead))
            .bind(4, now)
            .bind(5, now)
            .run();
        core::log_warn(
            "[SyncBridge] {} {} is stamped {}, more than 24 hours ahead of this computer's clock: the host does not "
            "take it. It is listed among the stuck changes until someone sends it again stamped now or takes the "
            "practice's copy",
            type, entity_id, *at);
        return true;
    } catch (const std::exception& e) {
        core::log_warn("[SyncBridge] could not list {} {} among the stuck changes: {}", type, entity_id, e.what());
        return false;
    }
}

void date_stamps_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id, StampMap& local) {
    const bool any = std::any_of(local.begin(), local.end(), [](const auto& s) {
        return !db::is_sync_meta_column(s.first) && db::hlc_is_too_far_ahead(s.second.updated_at);
    });
    if (!any || !hold_if_stamped_ahead(pool, entity_type, entity_id)) return;
    std::optional<db::HlcTime> listed;
    try {
        detail::Lease conn(pool);
        auto st = conn->prepare(
            "SELECT first_failed_at FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND "
            "peer_device_id = ?");
        st.bind(1, stamp_type_of(entity_type)).bind(2, entity_id).bind(3, std::string(kStampedAhead));
        if (st.step()) listed = db::parse_hlc(st.text(0));
    } catch (const std::exception& e) {
        core::log_warn("[SyncBridge] could not read when {} {} was listed: {}", entity_type, entity_id, e.what());
    }
    if (!listed) return;  // the stamps then simply lose (merge.hpp received_stamp_wins)
    const std::string at = db::format_hlc(*listed);
    for (auto& [field, stamp] : local)
        if (!db::is_sync_meta_column(field) && db::hlc_is_too_far_ahead(stamp.updated_at)) stamp.updated_at = at;
}

void hold_changes_stamped_ahead(db::Pool& pool, wire::SyncResponsePayload& page) {
    std::erase_if(page.changes, [&](const wire::EntitySyncPayload& change) {
        const bool ahead = std::any_of(change.field_timestamps.begin(), change.field_timestamps.end(),
                                       [](const auto& s) { return db::hlc_is_too_far_ahead(s.second.updated_at); });
        return ahead && hold_if_stamped_ahead(pool, change.entity_type, change.entity_id);
    });
}

Json stamped_ahead_entries(db::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> listed;
    {
        auto st = conn.prepare(
            "SELECT entity_type, entity_id FROM sync_stuck_changes WHERE peer_device_id = ? "
            "ORDER BY first_failed_at, entity_type, entity_id");
        st.bind(1, std::string(kStampedAhead));
        while (st.step()) listed.emplace_back(st.text(0), st.text(1));
    }
    Json out = Json::array();
    for (const auto& [type, id] : listed) {
        const std::vector<AheadStamp> ahead = stamps_ahead(conn, type, id, true);
        if (ahead.empty()) continue;  // a received write has replaced it since
        Json fields = Json::array();
        std::string latest = ahead.front().updated_at;
        for (const AheadStamp& s : ahead) {
            fields.push_back(s.field);
            if (db::hlc_is_newer(s.updated_at, latest)) latest = s.updated_at;
        }
        out.push_back(
            Json{{"entityType", type}, {"entityId", id}, {"fields", std::move(fields)}, {"stampedAt", latest}});
    }
    // Those whose practice's copy was asked for and has not come yet.
    auto awaiting = conn.prepare(
        "SELECT entity_type, entity_id, last_failed_at FROM sync_stuck_changes WHERE peer_device_id = ? "
        "ORDER BY first_failed_at, entity_type, entity_id");
    awaiting.bind(1, std::string(kAwaitingPracticeCopy));
    while (awaiting.step())
        out.push_back(Json{{"entityType", awaiting.text(0)},
                           {"entityId", awaiting.text(1)},
                           {"fields", Json::array()},
                           {"stampedAt", awaiting.text(2)},
                           {"awaitingPracticeCopy", true}});
    return out;
}

Json resolve_stamped_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                           StampedAheadChoice choice, const std::string& device_id, core::EventBus* events) {
    const std::string type = stamp_type_of(entity_type);
    const db::SyncTable* table = db::sync_table_by_entity(type);
    Json fields = Json::array();
    bool removed = false;
    std::optional<std::string> rederived_invoice;
    try {
        auto conn = pool.acquire();
        db::Transaction tx(*conn);
        const std::vector<AheadStamp> ahead = stamps_ahead(*conn, type, entity_id, false);
        removed = choice == StampedAheadChoice::TakePracticeCopy && table &&
                  made_here_while_ahead(*conn, *table, type, entity_id, ahead);
        for (const AheadStamp& s : ahead) {
            if (!db::is_sync_meta_column(s.field)) fields.push_back(s.field);
            if (choice == StampedAheadChoice::SendStampedNow) {
                conn->prepare_cached(
                        "UPDATE field_timestamps SET updated_at = ? WHERE entity_type = ? AND entity_id = ? AND "
                        "field_name = ?")
                    .bind(1, db::hlc_now())
                    .bind(2, type)
                    .bind(3, entity_id)
                    .bind(4, s.field)
                    .run();
            } else {
                conn->prepare_cached(
                        "DELETE FROM field_timestamps WHERE entity_type = ? AND entity_id = ? AND field_name = ?")
                    .bind(1, type)
                    .bind(2, entity_id)
                    .bind(3, s.field)
                    .run();
            }
        }
        if (!ahead.empty()) {
            if (choice == StampedAheadChoice::SendStampedNow) {
                const std::int64_t version = table ? db::read_row_sync_version(*conn, table->table, entity_id) : 0;
                db::insert_pending_change(*conn, type, entity_id, "update", "{}", version, device_id);
            } else {
                if (removed) rederived_invoice = remove_unshared_row(*conn, *table, type, entity_id);
                // A row the practice holds: listed until its copy has come.
                if (!removed) await_practice_copy(*conn, type, entity_id, ahead);
                conn->prepare(
                        "UPDATE sync_changelog SET is_synced = 1, synced_at = ? WHERE entity_id = ? AND is_synced = 0 "
                        "AND entity_type IN (?, ?)")
                    .bind(1, core::rfc3339_now())
                    .bind(2, entity_id)
                    .bind(3, type)
                    .bind(4, table ? std::string(table->table) : type)
                    .run();
            }
        }
        forget_listing(*conn, type, entity_id);
        tx.commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SETTLE_CHANGE", {type, entity_id}, e);
    }
    if (removed) {
        detail::emit(
            events, "sync://data-updated",
            {{"entityType", type}, {"entityId", entity_id}, {"operation", "delete"}, {"fromDevice", device_id}});
        if (rederived_invoice)
            detail::emit(events, "sync://data-updated",
                         {{"entityType", "invoice"},
                          {"entityId", *rederived_invoice},
                          {"operation", "update"},
                          {"fromDevice", device_id}});
    }
    return fields;
}

}  // namespace talvenora::lan::data
