#include "db/changelog.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

namespace talvenora::db {

void insert_changelog_row(Connection& conn, const std::string& entity_type, const std::string& entity_id,
                          const std::string& operation, const std::string& data, std::int64_t sync_version,
                          const std::string& device_id) {
    conn.prepare(
            "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
            "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)")
        .bind(1, core::new_uuid())
        .bind(2, entity_type)
        .bind(3, entity_id)
        .bind(4, operation)
        .bind(5, data)
        .bind(6, sync_version)
        .bind(7, device_id)
        .bind(8, core::rfc3339_now())
        .run();
}

}  // namespace talvenora::db
