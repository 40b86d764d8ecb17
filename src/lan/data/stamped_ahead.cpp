#include "lan/data/stamped_ahead.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "db/changelog.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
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

// Stamps are kept under the registry's entity type; the host names a change
// by its entity type or, for older peers, by its table.
std::string stamp_type_of(const std::string& name) {
    if (const db::SyncTable* t = db::sync_table_by_entity(name)) return t->entity_type;
    if (const db::SyncTable* t = db::sync_table_by_name(name)) return t->entity_type;
    return name;
}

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

void forget_listing(db::Connection& conn, const std::string& entity_type, const std::string& entity_id) {
    conn.prepare("DELETE FROM sync_stuck_changes WHERE entity_type = ? AND entity_id = ? AND peer_device_id = ?")
        .bind(1, entity_type)
        .bind(2, entity_id)
        .bind(3, std::string(kStampedAhead))
        .run();
}

}  // namespace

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
        std::fprintf(stderr,
                     "[SyncBridge] %s %s is stamped %s, more than 24 hours ahead of this computer's clock: the host "
                     "does not take it. It is listed among the stuck changes until someone sends it again stamped now "
                     "or takes the practice's copy\n",
                     type.c_str(), entity_id.c_str(), at->c_str());
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[SyncBridge] could not list %s %s among the stuck changes: %s\n", type.c_str(),
                     entity_id.c_str(), e.what());
        return false;
    }
}

void date_stamps_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                       StampMap& local) {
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
        std::fprintf(stderr, "[SyncBridge] could not read when %s %s was listed: %s\n", entity_type.c_str(),
                     entity_id.c_str(), e.what());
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
        out.push_back(Json{{"entityType", type}, {"entityId", id}, {"fields", std::move(fields)}, {"stampedAt", latest}});
    }
    return out;
}

Json resolve_stamped_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                           StampedAheadChoice choice, const std::string& device_id) {
    const std::string type = stamp_type_of(entity_type);
    const db::SyncTable* table = db::sync_table_by_entity(type);
    Json fields = Json::array();
    try {
        auto conn = pool.acquire();
        db::Transaction tx(*conn);
        const std::vector<AheadStamp> ahead = stamps_ahead(*conn, type, entity_id, false);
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
    } catch (const CommandError&) {
        throw;
    } catch (const std::exception& e) {
        throw CommandError(fmt::format("Failed to settle the change of {} {}: {}", type, entity_id, e.what()));
    }
    return fields;
}

void register_stamped_ahead_commands(core::CommandRegistry& registry) {
    registry.add("local_sync_resolve_stamped_ahead", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        const auto entity_type = args.required<std::string>("entityType");
        const auto entity_id = args.required<std::string>("entityId");
        const auto choice_text = args.required<std::string>("choice");
        StampedAheadChoice choice;
        if (choice_text == "send_now")
            choice = StampedAheadChoice::SendStampedNow;
        else if (choice_text == "take_practice_copy")
            choice = StampedAheadChoice::TakePracticeCopy;
        else
            throw CommandError("The choice must be \"send_now\" or \"take_practice_copy\".");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        const std::string device_id = sync_device_id(*owner);
        // The practice's copy comes from the host: without a link it could
        // not be fetched, and the stamps are kept until it can.
        if (choice == StampedAheadChoice::TakePracticeCopy &&
            !coordinator_link_up(*owner->slot.read()->coordinator))
            throw CommandError("This computer is not connected to the practice's host; connect it first to take the "
                               "practice's copy.");
        std::shared_ptr<db::Pool> pool;
        try {
            pool = db::current_pool(cx);
        } catch (const CommandError&) {
            throw;
        } catch (const std::exception& e) {
            throw CommandError(e.what());
        }
        Json fields = resolve_stamped_ahead(*pool, entity_type, entity_id, choice, device_id);
        if (choice == StampedAheadChoice::TakePracticeCopy) {
            // The host sends its rows of this kind again; with the stamps gone
            // its copy of the fields lands here.
            wire::SyncRequestPayload request;
            request.entity_types = std::vector<std::string>{stamp_type_of(entity_type)};
            if (auto failure = send_sync_message(*owner->slot.read()->coordinator, wire::SyncMessage(request)))
                throw CommandError("The practice's copy could not be asked for: " + *failure);
        }
        return Json{{"fields", std::move(fields)}};
    });
}

}  // namespace talvenora::lan::data
