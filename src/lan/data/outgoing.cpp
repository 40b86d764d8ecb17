#include "lan/data/outgoing.hpp"

#include <algorithm>
#include <exception>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/merge.hpp"

namespace talvenora::lan::data {

wire::FieldTimestamps load_outgoing_field_stamps(db::Connection& conn, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id) {
    StampMap stored;
    try {
        stored = load_field_timestamps(conn, entity_type, entity_id);
    } catch (const std::exception& e) {
        throw CatchUpError("Failed to read field stamps of " + std::string(table.table) + " " + std::string(entity_id) +
                           ": " + e.what());
    }
    wire::FieldTimestamps out;
    for (auto& [field, stamp] : stored) {
        if (table.allow_list &&
            std::find(table.allow_list->begin(), table.allow_list->end(), field) == table.allow_list->end())
            continue;
        out.emplace(field, wire::FieldTimestamp{std::move(stamp.updated_at), std::move(stamp.device_id)});
    }
    return out;
}

wire::FieldTimestamps load_outgoing_field_stamps(db::Pool& pool, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id) {
    std::optional<db::PooledConnection> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception& e) {
        throw CatchUpError("Failed to read field stamps of " + std::string(table.table) + " " + std::string(entity_id) +
                           ": " + e.what());
    }
    return load_outgoing_field_stamps(**conn, table, entity_type, entity_id);
}

bool request_selects(const std::optional<std::vector<std::string>>& entity_types, const db::SyncTable& table) {
    if (!entity_types) return true;
    return std::any_of(entity_types->begin(), entity_types->end(),
                       [&](const std::string& name) { return name == table.table || name == table.entity_type; });
}

}  // namespace talvenora::lan::data
