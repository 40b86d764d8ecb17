// The local side of the organization's display name, and the notice raised
// while the name cannot reach the cloud.
//
// State lives as device settings of the open database (org_name_shadow,
// org_name_saved_at, org_name_push_pending, org_name_push_attempts). A name
// from the cloud is applied only when it is newer than the local one, and is
// mirrored into the practice branding. Database failures throw db::DbError
// whose text is the database layer's own.
#pragma once
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/pool.hpp"

namespace talvenora::cloud {

// The settings accessors other subsystems use for their own device settings.
// read: the live row's value, none when absent (soft-deleted rows read as absent).
std::optional<std::string> read_setting_value(db::Pool& pool, const std::string& key);
// write: inserts or replaces the row as a live 'device' setting stamped now.
void write_device_setting(db::Pool& pool, const std::string& key, const std::string& value);

// One row of the notification store, as the sync-failure notice fills it.
struct NewNotification {
    std::string user_id;
    std::string type;
    std::string title;
    std::string message;
    std::string entity_type;
    std::string entity_id;
    std::string action_url;
    std::string priority;
};

// What the sync-failure notices use of the notification store. The store sets
// these at start; a call whose service is not set fails with a sentence that
// says so. Failures are thrown as exceptions whose what() is the store's text.
struct OrgNameServices {
    // Inserts the notice unless the user has one of its type for its entity
    // open (read or not), checking and inserting in one write transaction;
    // true when it inserted.
    std::function<bool(db::Pool& pool, const NewNotification& notification)> insert_notification_unless_open;
    // Dismisses the user's open notices of the type whose entity id is not in `keep`; the count dismissed.
    std::function<std::int64_t(db::Pool& pool, const std::string& user_id, const std::string& type,
                               const std::set<std::string>& keep)>
        dismiss_resolved_notifications;
};

// The process-wide services.
OrgNameServices& org_name_services();

void org_name_set_pending(db::Pool& pool, const std::string& shadow_name, const std::string& saved_at,
                          std::int64_t attempts);
void org_name_clear_pending(db::Pool& pool);
// {"pending", "attempts", "shadow_name", "saved_at"}
core::Json org_name_get_state(db::Pool& pool);
// Whether the cloud's name was applied; an applied name is mirrored into the
// practice branding of personal.db.
bool apply_remote_org_name(core::SharedStates& states, db::Pool& pool, const std::string& name,
                           const std::string& remote_name_updated_at);
// True when a notice was created, false when one was already open.
bool org_sync_failed_notify(db::Pool& pool, const std::string& user_id, const std::string& org_id, bool forbidden,
                            const std::string& title, const std::string& message);
// The number of the user's open notices for the organization that were dismissed.
std::int64_t org_sync_failed_clear(db::Pool& pool, const std::string& user_id, const std::string& org_id);

// RFC 3339 with "T", "t" or a blank between date and time and a required
// "Z"/"z" or offset; the instant it names.
struct Instant {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::int32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339_instant(const std::string& text);
// A signed 64-bit decimal: optional sign, digits only; none otherwise.
std::optional<std::int64_t> parse_i64_strict(const std::string& text);
// Unicode white space trimmed at both ends of UTF-8 text.
std::string trim_unicode(const std::string& text);

}  // namespace talvenora::cloud
