// One change-log row, the record LAN sync later sends to the other computers.
#pragma once
#include <cstdint>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::db {

// INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data,
// sync_version, device_id, created_at, is_synced) with a new UUID, the
// arguments, now (RFC 3339) and is_synced 0. Throws DbError.
void insert_changelog_row(Connection& conn, const std::string& entity_type, const std::string& entity_id,
                          const std::string& operation, const std::string& data, std::int64_t sync_version,
                          const std::string& device_id);

}  // namespace talvenora::db
