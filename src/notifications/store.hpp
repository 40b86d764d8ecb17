// The notification store: the notifications of the people who work on this
// computer, kept in the table `notifications` of the open database.
//
// The table is local bookkeeping: its writes go straight to the database,
// never through the shared write path, and make no change-log, field-stamp or
// audit rows. Times are written as core::rfc3339 text; a notification is
// created unread and open, and its read and dismissed flags only move forward.
//
// Database failures throw db::DbError with the database's own text.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::notifications {

// One notification as the interface receives it.
struct Notification {
    std::string id;
    std::string user_id;
    std::string notification_type;  // column `type`
    std::string title;
    std::string message;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> action_url;
    std::int32_t is_read = 0;
    std::int32_t is_dismissed = 0;
    std::string created_at;
    std::optional<std::string> read_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> priority;
    std::optional<std::string> metadata;
};
core::Json to_json(const Notification& n);

// The `input` of "create_notification". Unknown keys are ignored; metadata is
// text the store keeps as it is.
struct CreateNotificationInput {
    std::string user_id;
    std::string notification_type;
    std::string title;
    std::string message;
    std::optional<std::string> entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> action_url;
    std::optional<std::string> priority;  // absent: "normal"; "" is kept as ""
    std::optional<std::string> metadata;
    std::optional<std::string> expires_at;
};
// Strict reader; throws core::DecodeError with the reason.
CreateNotificationInput decode_create_notification(const core::Json& value);

// What a producer writes: always an entity and its route, never metadata or
// an expiry.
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

// ---- the interface's reads and marks -------------------------------------

// Open notifications not expired now, newest first (ties by id descending): at most 100.
std::vector<Notification> get_notifications(db::Pool& pool, const std::string& user_id);
// The unread ones among them: at most 200.
std::vector<Notification> get_unread_notifications(db::Pool& pool, const std::string& user_id);
// Every notification of the user, read, dismissed and expired ones too. The
// limit is 300 when absent and is held within 1..1000.
std::vector<Notification> get_notification_history(db::Pool& pool, const std::string& user_id,
                                                   std::optional<std::int64_t> limit);

struct NotificationCount {
    std::int64_t total = 0;   // open and not expired
    std::int64_t unread = 0;  // of those, unread
};
NotificationCount get_notification_count(db::Pool& pool, const std::string& user_id);

// Expiry is compared by instant wherever `expires_at` reads as a time (a bare
// date: the start of that UTC day), and by text otherwise.

// Marks the notification read (again: read_at moves to now) when it belongs to `user_id`.
void mark_notification_read(db::Pool& pool, const std::string& id, const std::string& user_id);
// Marks the user's unread notifications read, dismissed ones included.
void mark_all_notifications_read(db::Pool& pool, const std::string& user_id);
// Dismisses the notification when it belongs to `user_id`; its read state stays.
void dismiss_notification(db::Pool& pool, const std::string& id, const std::string& user_id);
void dismiss_all_notifications(db::Pool& pool, const std::string& user_id);

// Deletes, for every user, read or dismissed notifications created more than
// `days_old` days before the database's current UTC time (compared as text, so
// a notification of the cut-off's own date is kept). A read but undismissed
// "appointment_assignment" notice that names an entity is always kept. A
// negative `days_old` deletes nothing. Returns the number deleted.
std::int64_t cleanup_old_notifications(db::Pool& pool, std::int32_t days_old);

// Inserts the notification as given (any user, type and priority) and
// returns it as stored, without reading it back.
Notification create_notification(db::Pool& pool, const CreateNotificationInput& input);

// ---- operations for producers --------------------------------------------

// Inserts one unread, open notification.
void insert_notification(db::Pool& pool, const NewNotification& n);
// Whether the user has a notification of the type for the entity that is not
// dismissed (read or not).
bool open_notification_exists(db::Pool& pool, const std::string& user_id, const std::string& type,
                              const std::string& entity_id);
// Inserts the notification unless one of its user, type and entity is open,
// checking and inserting in one write transaction so that two producers never
// both insert. True when it inserted.
bool insert_notification_unless_open(db::Pool& pool, const NewNotification& n);
// Dismisses each open notification of the user and type that names an entity
// not in `current` (all of them when `current` is empty); read_at keeps an
// earlier value or gets now. Returns how many it dismissed. Each dismissal
// stands on its own: a failure leaves the earlier ones done.
std::int64_t dismiss_resolved_notifications(db::Pool& pool, const std::string& user_id, const std::string& type,
                                            const std::set<std::string>& current);

// The same on a connection the caller holds, normally inside its own
// BEGIN IMMEDIATE transaction.
std::int64_t dismiss_resolved_notifications(db::Connection& conn, const std::string& user_id, const std::string& type,
                                            const std::set<std::string>& current);

// Its two halves, for a producer that also inserts in between: the user's
// open notifications of the type that name an entity, and the automatic
// dismissal of some of them (read_at keeps an earlier value or gets now).
struct OpenNotification {
    std::string id;
    std::string entity_id;
};
std::vector<OpenNotification> open_notifications_with_entity(db::Connection& conn, const std::string& user_id,
                                                             const std::string& type);
std::int64_t dismiss_notifications(db::Connection& conn, const std::vector<std::string>& ids);

// Inserts notifications on one connection with the statement prepared once.
class NotificationInserter {
public:
    explicit NotificationInserter(db::Connection& conn);
    // `metadata`, when given, is kept as the notification's metadata text.
    void insert(const NewNotification& n, const std::optional<std::string>& metadata = std::nullopt);

private:
    db::Statement st_;
};

}  // namespace talvenora::notifications
