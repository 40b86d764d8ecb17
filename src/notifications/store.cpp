/*
 * Reads and writes the rows of the notifications table and turns them into JSON. The interface's
 * calls take a connection from the pool and run one or two statements on it. Producers insert
 * through NotificationInserter, after a check with open_exists where duplicates must be kept out.
 * Conditions that no longer hold are handled in two steps: the open rows are listed, then those
 * whose entity is not current are dismissed. Open means not dismissed; expiry matters only to the
 * open lists and the counts.
 */
#include "notifications/store.hpp"

#include <algorithm>
#include <vector>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "patients/due_time.hpp"

namespace talvenora::notifications {

using core::Json;

namespace {

Json opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// read_row reads these columns by position, so one added or moved here must change there too. The
// trailing space lets callers append their WHERE directly.
const std::string kColumns =
    "SELECT id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, is_dismissed, "
    "created_at, read_at, expires_at, priority, metadata FROM notifications ";

// Not expired at the instant bound to `param`: compared by instant where
// `expires_at` reads as a time, by text otherwise.
std::string not_expired(const std::string& param) {
    // The outer parentheses keep the OR to itself. Without them a caller's "user_id = ?1 AND ..."
    // would bind tighter than the OR, and rows of other users could match on the second half
    // alone.
    return "(expires_at IS NULL OR NOT " + patients::sql_at_or_before("expires_at", param) + ")";
}

Notification read_row(const db::Statement& st) {
    Notification n;
    n.id = st.text(0);
    n.user_id = st.text(1);
    n.notification_type = st.text(2);
    n.title = st.text(3);
    n.message = st.text(4);
    n.entity_type = st.optional_text(5);
    n.entity_id = st.optional_text(6);
    n.action_url = st.optional_text(7);
    n.is_read = static_cast<std::int32_t>(st.int64(8));
    n.is_dismissed = static_cast<std::int32_t>(st.int64(9));
    n.created_at = st.text(10);
    n.read_at = st.optional_text(11);
    n.expires_at = st.optional_text(12);
    n.priority = st.optional_text(13);
    n.metadata = st.optional_text(14);
    return n;
}

std::vector<Notification> read_all(db::Statement& st) {
    std::vector<Notification> out;
    while (st.step()) out.push_back(read_row(st));
    return out;
}

// The unread list has the larger limit, so it can hold rows that the full list cuts off: 150
// unread notifications give 150 rows there and 100 in the full list.
std::vector<Notification> open_list(db::Pool& pool, const std::string& user_id, bool unread_only) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kColumns + "WHERE user_id = ?1 " + (unread_only ? "AND is_read = 0 " : "") +
                            "AND is_dismissed = 0 AND " + not_expired("?2") + " ORDER BY created_at DESC, id DESC " +
                            (unread_only ? "LIMIT 200" : "LIMIT 100"));
    st.bind(1, user_id).bind(2, core::rfc3339_now());
    return read_all(st);
}

}  // namespace

// The flags go out as numbers, not booleans, and metadata as a string even when it holds JSON
// text.
Json to_json(const Notification& n) {
    Json j = Json::object();
    j["id"] = n.id;
    j["user_id"] = n.user_id;
    j["notification_type"] = n.notification_type;
    j["title"] = n.title;
    j["message"] = n.message;
    j["entity_type"] = opt(n.entity_type);
    j["entity_id"] = opt(n.entity_id);
    j["action_url"] = opt(n.action_url);
    j["is_read"] = n.is_read;
    j["is_dismissed"] = n.is_dismissed;
    j["created_at"] = n.created_at;
    j["read_at"] = opt(n.read_at);
    j["expires_at"] = opt(n.expires_at);
    j["priority"] = opt(n.priority);
    j["metadata"] = opt(n.metadata);
    return j;
}

CreateNotificationInput decode_create_notification(const Json& value) {
    core::Fields f(value);
    CreateNotificationInput in;
    in.user_id = f.required<std::string>("user_id");
    in.notification_type = f.required<std::string>("notification_type");
    in.title = f.required<std::string>("title");
    in.message = f.required<std::string>("message");
    in.entity_type = f.optional<std::string>("entity_type");
    in.entity_id = f.optional<std::string>("entity_id");
    in.action_url = f.optional<std::string>("action_url");
    in.priority = f.optional<std::string>("priority");
    in.metadata = f.optional<std::string>("metadata");
    in.expires_at = f.optional<std::string>("expires_at");
    return in;
}

std::vector<Notification> get_notifications(db::Pool& pool, const std::string& user_id) {
    return open_list(pool, user_id, false);
}

std::vector<Notification> get_unread_notifications(db::Pool& pool, const std::string& user_id) {
    return open_list(pool, user_id, true);
}

std::vector<Notification> get_notification_history(db::Pool& pool, const std::string& user_id,
                                                   std::optional<std::int64_t> limit) {
    // The lower bound matters as much as the upper, since SQLite takes a negative LIMIT as no
    // limit at all. So -5 and 0 become 1, 5000 becomes 1000, and an absent limit gives 300.
    const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 1000) : 300;
    auto conn = pool.acquire();
    auto st = conn->prepare(kColumns + "WHERE user_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
    st.bind(1, user_id).bind(2, effective);
    return read_all(st);
}

NotificationCount get_notification_count(db::Pool& pool, const std::string& user_id) {
    // One instant serves both queries, so a notification whose expiry falls between them is not
    // counted in one and left out of the other.
    const std::string now = core::rfc3339_now();
    NotificationCount out;
    auto conn = pool.acquire();
    auto total = conn->prepare("SELECT COUNT(*) FROM notifications WHERE user_id = ?1 AND is_dismissed = 0 AND " +
                               not_expired("?2"));
    total.bind(1, user_id).bind(2, now);
    if (total.step()) out.total = total.int64(0);
    auto unread = conn->prepare(
        "SELECT COUNT(*) FROM notifications WHERE user_id = ?1 AND is_read = 0 AND is_dismissed = 0 AND " +
        not_expired("?2"));
    unread.bind(1, user_id).bind(2, now);
    if (unread.step()) out.unread = unread.int64(0);
    return out;
}

// An id that is unknown or belongs to another user matches no row; the number of changed rows is
// dropped, so the caller sees no difference.
void mark_notification_read(db::Pool& pool, const std::string& id, const std::string& user_id) {
    auto conn = pool.acquire();
    conn->prepare("UPDATE notifications SET is_read = 1, read_at = ? WHERE id = ? AND user_id = ?")
        .bind(1, core::rfc3339_now())
        .bind(2, id)
        .bind(3, user_id)
        .run();
}

void mark_all_notifications_read(db::Pool& pool, const std::string& user_id) {
    auto conn = pool.acquire();
    // Testing is_read = 0 leaves rows read earlier alone, and with them the read_at they already
    // have.
    conn->prepare("UPDATE notifications SET is_read = 1, read_at = ? WHERE user_id = ? AND is_read = 0")
        .bind(1, core::rfc3339_now())
        .bind(2, user_id)
        .run();
}

void dismiss_notification(db::Pool& pool, const std::string& id, const std::string& user_id) {
    auto conn = pool.acquire();
    // read_at is not set here, unlike in the automatic dismissal by dismiss_notifications.
    conn->prepare("UPDATE notifications SET is_dismissed = 1 WHERE id = ? AND user_id = ?")
        .bind(1, id)
        .bind(2, user_id)
        .run();
}

void dismiss_all_notifications(db::Pool& pool, const std::string& user_id) {
    auto conn = pool.acquire();
    conn->prepare("UPDATE notifications SET is_dismissed = 1 WHERE user_id = ?").bind(1, user_id).run();
}

std::int64_t cleanup_old_notifications(db::Pool& pool, std::int32_t days_old) {
    // "-<days>" as the date modifier: a negative count gives "--<days>", which
    // the database does not read, so the cut-off is NULL and nothing goes.
    auto conn = pool.acquire();
    // A days_old of 30 binds "-30", which the SQL joins to "-30 days". created_at has a 'T' after
    // the date where datetime() writes a space, and 'T' sorts higher, so on the cut-off's own date
    // the stored text is never the smaller one. Dismissing an assignment notice ends its
    // exemption.
    return conn
        ->prepare(
            "DELETE FROM notifications WHERE (is_dismissed = 1 OR is_read = 1) "
            "AND created_at < datetime('now', ? || ' days') "
            "AND NOT (type = 'appointment_assignment' AND entity_id IS NOT NULL AND is_dismissed = 0)")
        .bind(1, "-" + std::to_string(days_old))
        .run();
}

// The struct is filled first and the row bound from it, so the two agree without a read. The
// literal zeros in the SQL must stay equal to the struct's defaults for the two flags. No open
// notification is looked for: the same input twice gives two rows with different ids.
Notification create_notification(db::Pool& pool, const CreateNotificationInput& in) {
    Notification n;
    n.id = core::new_uuid();
    n.user_id = in.user_id;
    n.notification_type = in.notification_type;
    n.title = in.title;
    n.message = in.message;
    n.entity_type = in.entity_type;
    n.entity_id = in.entity_id;
    n.action_url = in.action_url;
    n.created_at = core::rfc3339_now();
    n.priority = in.priority.value_or("normal");
    n.metadata = in.metadata;
    n.expires_at = in.expires_at;
    auto conn = pool.acquire();
    conn->prepare(
            "INSERT INTO notifications (id, user_id, type, title, message, entity_type, entity_id, action_url, "
            "is_read, is_dismissed, created_at, priority, metadata, expires_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?, ?)")
        .bind(1, n.id)
        .bind(2, n.user_id)
        .bind(3, n.notification_type)
        .bind(4, n.title)
        .bind(5, n.message)
        .bind(6, n.entity_type)
        .bind(7, n.entity_id)
        .bind(8, n.action_url)
        .bind(9, n.created_at)
        .bind(10, n.priority)
        .bind(11, n.metadata)
        .bind(12, n.expires_at)
        .run();
    return n;
}

// ---- producers ---------------------------------------------------------------

NotificationInserter::NotificationInserter(db::Connection& conn)
    : st_(conn.prepare(
          "INSERT INTO notifications (id, user_id, type, title, message, entity_type, entity_id, action_url, "
          "is_read, is_dismissed, created_at, priority, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?)")) {}

// The reset comes before the binds because SQLite refuses new values on a statement that has run
// and not been reset; this lets one inserter serve many rows. Each row gets its own id and time.
void NotificationInserter::insert(const NewNotification& n, const std::optional<std::string>& metadata) {
    st_.reset();
    st_.bind(1, core::new_uuid())
        .bind(2, n.user_id)
        .bind(3, n.type)
        .bind(4, n.title)
        .bind(5, n.message)
        .bind(6, n.entity_type)
        .bind(7, n.entity_id)
        .bind(8, n.action_url)
        .bind(9, core::rfc3339_now())
        .bind(10, n.priority)
        .bind(11, metadata)
        .run();
}

void insert_notification(db::Pool& pool, const NewNotification& n) {
    auto conn = pool.acquire();
    NotificationInserter(*conn).insert(n);
}

namespace {

// Expiry is not tested: an expired notification that nobody dismissed still counts as open and
// holds back a new one. A row with a NULL entity_id never matches, as SQL equality with NULL is
// not true.
bool open_exists(db::Connection& conn, const std::string& user_id, const std::string& type,
                 const std::string& entity_id) {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND type = ? AND entity_id = ? AND is_dismissed = 0");
    st.bind(1, user_id).bind(2, type).bind(3, entity_id);
    return st.step() && st.int64(0) > 0;
}

}  // namespace

// The answer holds only for the moment of the query. A producer that inserts when it is false
// needs insert_notification_unless_open instead.
bool open_notification_exists(db::Pool& pool, const std::string& user_id, const std::string& type,
                              const std::string& entity_id) {
    auto conn = pool.acquire();
    return open_exists(*conn, user_id, type, entity_id);
}

bool insert_notification_unless_open(db::Pool& pool, const NewNotification& n) {
    auto conn = pool.acquire();
    // The transaction has to open before the check, or the answer could be out of date by the time
    // of the insert. The early return below leaves it uncommitted, which loses nothing since only
    // a read has run.
    db::Transaction tx(*conn);
    if (open_exists(*conn, n.user_id, n.type, n.entity_id)) return false;
    NotificationInserter(*conn).insert(n);
    tx.commit();
    return true;
}

// The rows are read to the end before they are returned, so callers update the table with no
// SELECT still running over it. Rows that name no entity are left out and so are never dismissed
// as resolved.
std::vector<OpenNotification> open_notifications_with_entity(db::Connection& conn, const std::string& user_id,
                                                             const std::string& type) {
    auto st = conn.prepare(
        "SELECT id, entity_id FROM notifications WHERE user_id = ? AND type = ? AND is_dismissed = 0 "
        "AND entity_id IS NOT NULL");
    st.bind(1, user_id).bind(2, type);
    std::vector<OpenNotification> out;
    while (st.step()) out.push_back({st.text(0), st.text(1)});
    return out;
}

// Returns the number of ids given, not of rows changed: an id that matches no row is counted too.
// The whole batch shares one time.
std::int64_t dismiss_notifications(db::Connection& conn, const std::vector<std::string>& ids) {
    if (ids.empty()) return 0;
    const std::string now = core::rfc3339_now();
    auto update =
        conn.prepare("UPDATE notifications SET is_dismissed = 1, read_at = COALESCE(read_at, ?) WHERE id = ?");
    std::int64_t count = 0;
    for (const auto& id : ids) {
        update.reset();
        update.bind(1, now).bind(2, id).run();
        ++count;
    }
    return count;
}

// With open notifications for A and B and a current set of B and C, the one for A is dismissed and
// the one for B stays. C gets nothing here, as inserting is the caller's part.
std::int64_t dismiss_resolved_notifications(db::Connection& conn, const std::string& user_id, const std::string& type,
                                            const std::set<std::string>& current) {
    std::vector<std::string> resolved;
    // The returned list lives until the loop ends, so its ids can be moved out rather than copied.
    for (auto& n : open_notifications_with_entity(conn, user_id, type))
        if (!current.contains(n.entity_id)) resolved.push_back(std::move(n.id));
    return dismiss_notifications(conn, resolved);
}

std::int64_t dismiss_resolved_notifications(db::Pool& pool, const std::string& user_id, const std::string& type,
                                            const std::set<std::string>& current) {
    auto conn = pool.acquire();
    return dismiss_resolved_notifications(*conn, user_id, type, current);
}

}  // namespace talvenora::notifications
