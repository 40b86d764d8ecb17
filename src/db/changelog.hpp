// Change-log rows: the record LAN sync later sends to the other computers.
//
// One local write leaves one pending row per entity. The shared write path
// logs every registry entity it writes; a domain's explicit log call and a
// caller's own record of the change ("record_sync_change") find that row and
// answer it instead of adding a twin (find_pending_twin).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

// One row of sync_changelog.
struct ChangeLogEntry {
    std::string id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string data;
    std::int64_t sync_version = 0;
    std::string device_id;
    std::string created_at;
    std::optional<std::string> synced_at;
    int is_synced = 0;
};
// {"id", "entity_type", "entity_id", "operation", "data" (the text),
// "sync_version", "device_id", "created_at", "synced_at", "is_synced"}.
core::Json to_json(const ChangeLogEntry& entry);

// INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data,
// sync_version, device_id, created_at, is_synced) with a new random UUID, the
// arguments, now (RFC 3339) and is_synced 0. Throws DbError.
void insert_changelog_row(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                          std::string_view operation, std::string_view data, std::int64_t sync_version,
                          std::string_view device_id);
// The same insert, answering the row it wrote. Both tell the sync layer once
// the row is committed (note_change_logged of db/change_notice.hpp).
ChangeLogEntry insert_pending_change(Connection& conn, const std::string& entity_type, const std::string& entity_id,
                                     const std::string& operation, const std::string& data, std::int64_t sync_version,
                                     const std::string& device_id);

// Whether two operations are the same kind of change: "create", "insert" and
// "update" alike; "delete" and "restore" each only themselves; any other text
// only itself.
bool same_change_kind(std::string_view a, std::string_view b);

// The entity's newest change-log row (looked up under its entity type and
// its table name) when that row is still pending, was written by
// `device_id`, carries `sync_version` and is of the same kind as `operation`:
// the row a second record of the same write must answer instead of adding a
// twin. Nothing otherwise.
std::optional<ChangeLogEntry> find_pending_twin(Connection& conn, std::string_view entity_type, std::string_view table,
                                                std::string_view entity_id, std::string_view operation,
                                                std::int64_t sync_version, std::string_view device_id);

}  // namespace talvenora::db
