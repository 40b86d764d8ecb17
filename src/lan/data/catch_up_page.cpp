#include "lan/data/catch_up_page.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/outgoing.hpp"
#include "lan/data/stock.hpp"

namespace talvenora::lan::data {

namespace {

using EntityKey = std::pair<std::string, std::string>;  // (registry table, id)

const db::SyncTable* catch_up_registry_entry(std::string_view name) {
    const db::SyncTable* table = db::sync_table_by_entity(name);
    return table ? table : db::sync_table_by_name(name);
}

// The change log's entries over a page's first window, read once in one pass:
// the three lists a page is built from (deletions, changes, restorations)
// come from it for that window and for any shrunk window inside it, so a
// rebuild never reads the log again.
class ChangeWindow {
public:
    ChangeWindow(db::Connection& conn, std::int64_t since, std::int64_t end) {
        try {
            auto st = conn.prepare(
                "SELECT rowid, entity_type, entity_id, operation FROM sync_changelog WHERE rowid > ? AND rowid <= ? "
                "ORDER BY rowid");
            st.bind(1, since).bind(2, end);
            while (st.step()) entries_.push_back({st.int64(0), st.text(1), st.text(2), st.text(3)});
        } catch (const std::exception& e) {
            throw CatchUpError(std::string("Failed to read deleted entities: ") + e.what());
        }
    }

    struct Lists {
        // Entities whose newest change up to the end is a deletion, then
        // those whose newest is anything else, each in the order of its
        // first change in the window.
        std::vector<wire::ChangeKey> deleted, changed;
        // Entities with a restoration in the window, in the order of their
        // first restoration.
        std::vector<wire::ChangeKey> restored;
    };

    // The lists over the window's positions up to `end`.
    Lists lists(std::int64_t end) const {
        struct Seen {
            std::int64_t first;
            const std::string* newest_operation;
        };
        std::map<EntityKey, Seen> seen;
        std::set<EntityKey> restored_seen;
        std::vector<const EntityKey*> order;
        Lists out;
        for (const Entry& e : entries_) {
            if (e.position > end) break;
            EntityKey key{e.entity_type, e.entity_id};
            auto [it, fresh] = seen.try_emplace(key, Seen{e.position, &e.operation});
            if (fresh)
                order.push_back(&it->first);
            else
                it->second.newest_operation = &e.operation;
            if (e.operation == "restore" && restored_seen.insert(std::move(key)).second)
                out.restored.push_back({e.entity_type, e.entity_id});
        }
        for (const EntityKey* key : order) {
            const bool deleted = *seen.at(*key).newest_operation == "delete";
            (deleted ? out.deleted : out.changed).push_back({key->first, key->second});
        }
        return out;
    }

private:
    struct Entry {
        std::int64_t position;
        std::string entity_type, entity_id, operation;
    };
    std::vector<Entry> entries_;
};

// A row's present removal state, as deletions and restorations report it.
struct RowState {
    bool deleted = false;
    std::int64_t sync_version = 0;
    std::string device_id;
    std::string updated_at;
};

class PageBuilder {
public:
    PageBuilder(db::Pool& pool, db::Connection& conn, const wire::SyncRequestPayload& request,
                const RemovalAuthorityReader& authority)
        : pool_(pool), conn_(conn), reader_(conn), request_(request), authority_(authority) {}

    // The deletions, changes and restorations of a page over the window's
    // positions up to `end`.
    void fill(wire::SyncResponsePayload& page, const ChangeWindow& window, std::int64_t end) {
        std::set<EntityKey> listed;
        const ChangeWindow::Lists lists = window.lists(end);
        for (const auto& key : lists.deleted) {
            const db::SyncTable* table = selected(key.entity_type);
            if (!table || !listed.emplace(table->table, key.entity_id).second) continue;
            if (auto entry = deletion(*table, key.entity_id)) page.deletions.push_back(std::move(*entry));
        }
        for (const auto& key : lists.changed) {
            const db::SyncTable* table = selected(key.entity_type);
            if (!table || !listed.emplace(table->table, key.entity_id).second) continue;
            if (const auto* entry = change(*table, key.entity_id)) page.changes.push_back(*entry);
        }
        std::set<EntityKey> restored;
        for (const auto& key : lists.restored) {
            const db::SyncTable* table = selected(key.entity_type);
            if (!table || !restored.emplace(table->table, key.entity_id).second) continue;
            if (auto entry = restoration(*table, key.entity_id)) page.restorations.push_back(std::move(*entry));
        }
    }

private:
    const db::SyncTable* selected(std::string_view entity_type) const {
        const db::SyncTable* table = catch_up_registry_entry(entity_type);
        if (!table || !request_selects(request_.entity_types, *table)) return nullptr;
        return table;
    }

    // A changed row, read once per build: a rebuild over a shrunk window
    // takes what an earlier pass read.
    const wire::EntitySyncPayload* change(const db::SyncTable& table, const std::string& id) {
        EntityKey key{table.table, id};
        auto it = changes_.find(key);
        if (it == changes_.end()) it = changes_.emplace(std::move(key), read_change(table, id)).first;
        return it->second ? &*it->second : nullptr;
    }

    std::optional<wire::EntitySyncPayload> read_change(const db::SyncTable& table, const std::string& id) {
        if (!reader_.shareable(table, id)) return std::nullopt;
        std::optional<OutgoingChange> row = reader_.change(table, id);
        if (!row) return std::nullopt;
        wire::EntitySyncPayload entry;
        entry.entity_type = table.entity_type;
        entry.entity_id = id;
        entry.entity_data = std::move(row->data);
        entry.field_timestamps = reader_.stamps(table, id);
        entry.sync_version = row->sync_version;
        entry.is_new = false;
        return entry;
    }

    std::optional<RowState> row_state(const db::SyncTable& table, const std::string& id, const char* failure) {
        try {
            auto it = states_.find(table.table);
            if (it == states_.end())
                it = states_
                         .emplace(table.table,
                                  conn_.prepare("SELECT COALESCE(is_deleted, 0), sync_version, last_modified_device, "
                                                "updated_at FROM " +
                                                db::checked_identifier(table.table) + " WHERE id = ?"))
                         .first;
            db::Statement& st = it->second;
            st.bind(1, id);
            std::optional<RowState> out;
            if (st.step()) out = RowState{st.int64(0) != 0, st.int64(1), st.text(2), st.text(3)};
            st.reset();
            return out;
        } catch (const std::exception& e) {
            // A statement left mid-read is dropped with its table's entry.
            states_.erase(table.table);
            throw CatchUpError(std::string(failure) + table.table + ": " + e.what());
        }
    }

    std::optional<wire::EntityDeletePayload> deletion(const db::SyncTable& table, const std::string& id) {
        const std::optional<RowState> state = row_state(table, id, "Failed to read deleted ");
        wire::EntityDeletePayload entry;
        entry.entity_type = table.entity_type;
        entry.entity_id = id;
        if (!state) {
            if (table.predicate) return std::nullopt;
            entry.deleted_at = core::rfc3339_now();
        } else {
            if (!state->deleted) return std::nullopt;  // restored since
            if (!reader_.shareable(table, id)) return std::nullopt;
            // A row set aside by a convergence travels as a changed row.
            if (is_set_aside_row(conn_, table.entity_type, id)) return std::nullopt;
            entry.deleted_at = state->updated_at;
            entry.device_id = state->device_id;
            entry.sync_version = state->sync_version;
        }
        entry.body = reader_.removal_body(table, id);
        if (authority_) entry.authority = authority_(pool_, table.entity_type, id);
        return entry;
    }

    std::optional<wire::EntityRestorePayload> restoration(const db::SyncTable& table, const std::string& id) {
        const std::optional<RowState> state = row_state(table, id, "Failed to read restored ");
        if (!state || state->deleted) return std::nullopt;
        if (!reader_.shareable(table, id)) return std::nullopt;
        return wire::EntityRestorePayload{table.entity_type, id, state->updated_at, state->device_id,
                                          state->sync_version};
    }

    db::Pool& pool_;
    db::Connection& conn_;
    OutgoingReader reader_;
    const wire::SyncRequestPayload& request_;
    const RemovalAuthorityReader& authority_;
    std::map<EntityKey, std::optional<wire::EntitySyncPayload>> changes_;
    std::map<std::string, db::Statement, std::less<>> states_;
};

}  // namespace

wire::SyncResponsePayload build_catch_up_page(db::Pool& pool, const wire::SyncRequestPayload& request,
                                              const std::string& own_device_id, std::size_t byte_limit,
                                              const RemovalAuthorityReader& removal_authority) {
    std::optional<db::PooledConnection> lease;
    try {
        lease.emplace(pool.acquire());
    } catch (const std::exception& e) {
        throw CatchUpError(std::string("Failed to read sync cursor: ") + e.what());
    }
    db::Connection& conn = **lease;

    // 1. The asked position must still name the change the asker saw there.
    std::int64_t since = request.since_version;
    bool restarted = false;
    if (since > 0 && !request.since_change_id.empty()) {
        const std::optional<std::string> held = change_at_position(conn, since);
        if (!held || *held != request.since_change_id) {
            core::log_warn(
                "[LocalSync] the change asked from at position {} is not the one this log holds there (restored from a "
                "backup?); answering from the start",
                since);
            std::fflush(stderr);
            since = 0;
            restarted = true;
        }
    }

    // 2. The window; fixed before any list is read, so later changes wait
    // for the next page.
    const std::int64_t current = current_change_position(conn);
    std::int64_t end = current;
    if (since < current - kCatchUpPagePositions) end = since + kCatchUpPagePositions;  // current >= 0: no overflow

    PageBuilder builder(pool, conn, request, removal_authority);
    const ChangeWindow window(conn, since, end);
    for (;;) {
        wire::SyncResponsePayload page;
        builder.fill(page, window, end);
        page.current_change_id = change_at_position(conn, end).value_or(std::string());
        page.has_more = end < current;
        page.since_version = since;
        page.current_version = end;
        page.restarted = restarted;
        page.retry_pass = request.retry_pass;
        page.sender_device_id = own_device_id;

        // 9. A window of one position goes out whatever its size.
        if (end - since < 2) return page;
        std::size_t length;
        try {
            // Written out only when its bound leaves room for doubt.
            if (wire::sync_response_length_bound(page) <= byte_limit) return page;
            length = wire::serialize_sync_response(page).size();
        } catch (const std::exception& e) {
            throw CatchUpError(std::string("Failed to measure a catch-up page: ") + e.what());
        }
        if (length <= byte_limit) return page;
        const std::int64_t window = end - since;
        const __int128 q = static_cast<__int128>(byte_limit) * window / static_cast<__int128>(length);
        const std::int64_t shrunk = q <= 0 ? 1 : std::min<std::int64_t>(static_cast<std::int64_t>(q), window / 2);
        end = since + shrunk;
    }
}

}  // namespace talvenora::lan::data
