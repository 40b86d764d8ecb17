// The notification store's commands through the real dispatcher, on a
// migrated encrypted database.
#include "notifications/store.hpp"

#include <fmt/format.h>

#include "fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// Tests seed rows here, call commands through ok() or error(), and then read the table with the
// sql_ helpers, so both the reply and the stored state are checked.
struct StoreTest : NotificationFixture {
    // A row seeded straight into the table.
    void seed(const std::string& id, const std::string& user, const std::string& created_at, int is_read = 0,
              int is_dismissed = 0, const std::string& type = "note", const std::string& expires_at = "NULL",
              const std::string& entity_id = "NULL") {
        // The id, user and type are quoted here, but created_at, expires_at and entity_id are
        // pasted in as SQL. Callers therefore bring their own quotes, or pass NULL or a strftime
        // call. A read row gets a fixed read_at in January, well before the pinned clock, so a
        // later rewrite of it shows up.
        sql(fmt::format(
            "INSERT INTO notifications (id, user_id, type, title, message, entity_id, is_read, is_dismissed, "
            "created_at, read_at, expires_at) VALUES ('{}', '{}', '{}', 'T', 'M', {}, {}, {}, {}, {}, {})",
            id, user, type, entity_id, is_read, is_dismissed, created_at,
            is_read ? "'2026-01-01T00:00:00+00:00'" : "NULL", expires_at));
    }
    // Joins the ids in the order received, so one string comparison checks both which rows came
    // back and how they were sorted.
    std::string ids(const Json& list) {
        std::string out;
        for (const auto& n : list) out += (out.empty() ? "" : ",") + n["id"].get<std::string>();
        return out;
    }
    // The argument is userId in camel case, unlike the user_id field inside the input object of
    // create_notification. The default, u1, is the user whose rows the signed-in tests may touch.
    Json user_args(const std::string& user = "u1") { return Json{{"userId", user}}; }
};

TEST_F(StoreTest, CreatedNotificationIsReturnedAsStored) {
    // Priority, the entity fields and the action URL are left out on purpose to show what fills
    // them. The unknown key must be ignored rather than refused.
    Json created = ok("create_notification", Json{{"input",
                                                   {{"user_id", "u1"},
                                                    {"notification_type", "custom"},
                                                    {"title", "Título"},
                                                    {"message", "Body"},
                                                    {"metadata", "{\"k\":1}"},
                                                    {"expires_at", "2027-01-01T00:00:00Z"},
                                                    {"unknown_key", 5}}}});
    EXPECT_EQ(created["priority"], "normal");
    EXPECT_EQ(created["entity_type"], nullptr);
    EXPECT_EQ(created["entity_id"], nullptr);
    EXPECT_EQ(created["action_url"], nullptr);
    // The stamp comes from the pinned clock, 10:00 in Chicago, written in UTC: at six hours
    // behind, that is 16:00.
    EXPECT_EQ(created["created_at"], "2026-03-05T16:00:00+00:00");
    // The same record, key for key and in the same order, as a read gives it.
    Json history = ok("get_notification_history", user_args());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].dump(), created.dump());
    EXPECT_EQ(sql_text("SELECT priority FROM notifications"), "normal");
    // The helper shows a NULL column as (null), so this tells an absent entity from one stored as
    // empty text.
    EXPECT_EQ(sql_text("SELECT entity_id FROM notifications"), "(null)");

    // An empty priority is kept as it is.
    Json empty =
        ok("create_notification",
           Json{{"input",
                 {{"user_id", "u2"}, {"notification_type", "x"}, {"title", "t"}, {"message", "m"}, {"priority", ""}}}});
    EXPECT_EQ(empty["priority"], "");
    // The default applies only when the key is absent. With the key present, even an empty value
    // reaches the table.
    EXPECT_EQ(sql_text("SELECT priority FROM notifications WHERE user_id = 'u2'"), "");

    // Metadata is text only; a missing field is named.
    EXPECT_NE(error("create_notification", Json{{"input",
                                                 {{"user_id", "u1"},
                                                  {"notification_type", "x"},
                                                  {"title", "t"},
                                                  {"message", "m"},
                                                  {"metadata", {{"a", 1}}}}}})
                  .find("invalid type"),
              std::string::npos);
    EXPECT_NE(error("create_notification", Json{{"input", {{"user_id", "u1"}, {"title", "t"}, {"message", "m"}}}})
                  .find("missing field `notification_type`"),
              std::string::npos);
    // Only the u1 and u2 rows exist, so neither of the two refused calls left a row behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications"), 2);
}

// Expiry is an instant: a text that sorts above now but names an earlier
// instant has expired; a bare date counts from the start of its UTC day.
TEST_F(StoreTest, ExpiredNotificationsLeaveTheListsAndCountsButNotTheHistory) {
    // The expiry is written as SQL, quotes included, because seed() pastes it in. The at-now row
    // fixes the boundary: a notification is already expired at the exact instant it names, and one
    // second later it would still be visible.
    struct Case {
        const char* id;
        const char* expires_at;
        bool visible;
    } cases[] = {
        {"none", "NULL", true},
        {"later-z", "'2026-03-05T16:00:01Z'", true},
        {"at-now", "'2026-03-05T16:00:00+00:00'", false},
        {"earlier-z", "'2026-03-05T15:59:59Z'", false},
        // 16:30 on the text, 15:30 UTC as an instant.
        {"offset-past", "'2026-03-05T16:30:00+01:00'", false},
        // 12:00 on the text, 18:00 UTC as an instant.
        {"offset-future", "'2026-03-05T12:00:00-06:00'", true},
        {"sqlite-past", "'2026-03-05 15:00:00'", false},
        {"sqlite-future", "'2026-03-05 17:00:00'", true},
        {"date-today", "'2026-03-05'", false},
        {"date-tomorrow", "'2026-03-06'", true},
    };
    // The counter gives each row its own second, 10:00:00 for the first and 10:00:09 for the
    // tenth, so creation order is never tied.
    int n = 0, visible = 0;
    std::string expected;
    for (const auto& c : cases) {
        // Older ones first, so the lists come newest first in reverse order.
        seed(c.id, "u1", fmt::format("'2026-03-05T10:00:{:02d}+00:00'", n++), 0, 0, "note", c.expires_at);
        if (c.visible) {
            // Each visible id goes in front of the earlier ones, since the lists are newest first.
            // After the first two cases the text reads later-z,none.
            expected = expected.empty() ? c.id : std::string(c.id) + "," + expected;
            ++visible;
        }
    }
    EXPECT_EQ(ids(ok("get_notifications", user_args())), expected);
    EXPECT_EQ(ids(ok("get_unread_notifications", user_args())), expected);
    // None of the seeded rows is read, so total and unread must agree. Expired rows are missing
    // from both numbers.
    EXPECT_EQ(ok("get_notification_count", user_args()), (Json{{"total", visible}, {"unread", visible}}));
    // The history ignores expiry and returns the full set of cases, hidden ones included.
    EXPECT_EQ(ok("get_notification_history", user_args()).size(), std::size(cases));
}

TEST_F(StoreTest, HistoryLimitIsHeldBetweenOneAndAThousand) {
    // The recursion yields i from 0 to 1004, which is 1005 rows and so more than the cap of 1000.
    // Rows are one second apart: i = 1004 falls at 00:16:44. The zero-padded ids sort in the same
    // order as the times.
    sql("INSERT INTO notifications (id, user_id, type, title, message, created_at) "
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 1004) "
        "SELECT printf('n%04d', i), 'u1', 'note', 'T', 'M', printf('2026-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM c");
    // Values outside the range are moved to its nearest end, not refused: 0 and -3 give one row,
    // and 5000 gives 1000. A null limit means the default of 300, and 7 passes through.
    struct Case {
        Json limit;
        std::size_t rows;
    } cases[] = {{0, 1}, {-3, 1}, {5000, 1000}, {nullptr, 300}, {7, 7}};
    for (const auto& c : cases) {
        Json args = user_args();
        args["limit"] = c.limit;
        EXPECT_EQ(ok("get_notification_history", args).size(), c.rows) << c.limit.dump();
    }
    // Leaving the limit out acts the same as sending null.
    EXPECT_EQ(ok("get_notification_history", user_args()).size(), 300u);
    // The limit must cut from the newest end. Taking the first 300 rows by age instead would put
    // n0000 at the front.
    EXPECT_EQ(ok("get_notification_history", user_args())[0]["id"], "n1004");
}

TEST_F(StoreTest, EqualCreationTimesComeInDescendingIdOrder) {
    // The ids are inserted in neither ascending nor descending order, so a result that merely
    // followed insertion would fail.
    for (const char* id : {"b", "c", "a"}) seed(id, "u1", "'2026-03-01T00:00:00+00:00'");
    // By id alone in descending order, "older" would come first. Its place at the end shows that
    // the time decides and the id only breaks ties.
    seed("older", "u1", "'2026-02-01T00:00:00+00:00'");
    EXPECT_EQ(ids(ok("get_notifications", user_args())), "c,b,a,older");
    EXPECT_EQ(ids(ok("get_notification_history", user_args())), "c,b,a,older");
}

TEST_F(StoreTest, MarkingAndDismissingMoveOnlyForward) {
    seed("unread", "u1", "'2026-03-01T00:00:00Z'");
    seed("read", "u1", "'2026-03-01T00:00:01Z'", 1);
    seed("dismissed-unread", "u1", "'2026-03-01T00:00:02Z'", 0, 1);
    seed("other", "u2", "'2026-03-01T00:00:03Z'");
    // Marking all covers this user's unread rows, dismissed ones included. It skips the row
    // already read, whose January read_at survives, and it leaves the other user's row unread.
    ok("mark_all_notifications_read", user_args());
    EXPECT_EQ(sql_list("SELECT id || '=' || is_read || '/' || COALESCE(read_at, '-') FROM notifications ORDER BY id"),
              "dismissed-unread=1/2026-03-05T16:00:00+00:00|other=0/-|read=1/2026-01-01T00:00:00+00:00|"
              "unread=1/2026-03-05T16:00:00+00:00");

    // Marking a read one again moves read_at.
    set_now(pinned_now() + std::chrono::minutes(5));
    EXPECT_EQ(ok("mark_notification_read", Json{{"id", "read"}}), nullptr);
    EXPECT_EQ(sql_text("SELECT read_at FROM notifications WHERE id = 'read'"), "2026-03-05T16:05:00+00:00");

    ok("dismiss_notification", Json{{"id", "unread"}});
    // The digits are is_dismissed and then is_read. The row was marked read earlier, and
    // dismissing it keeps that.
    EXPECT_EQ(sql_text("SELECT is_dismissed || is_read FROM notifications WHERE id = 'unread'"), "11");
    ok("dismiss_all_notifications", user_args());
    EXPECT_EQ(sql_list("SELECT id FROM notifications WHERE is_dismissed = 0"), "other");
    // Dismissed rows drop out of the total as well as the unread number.
    EXPECT_EQ(ok("get_notification_count", user_args()), (Json{{"total", 0}, {"unread", 0}}));
    // An id that matches nothing is no error.
    EXPECT_EQ(ok("dismiss_notification", Json{{"id", "missing"}}), nullptr);
}

// The database's own clock sets the cut-off, so rows are dated from it.
TEST_F(StoreTest, CleanupDeletesOldReadOrDismissedRowsOnly) {
    // Returns an SQL expression, not a date. SQLite evaluates it during the insert, so moving the
    // fixture's pinned clock would not age these rows.
    auto at = [](const char* modifier) {
        return fmt::format("strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '{}')", modifier);
    };
    // Forty days lies beyond the 30-day cut-off used below and five days lies within it. The
    // margins are wide enough that the hour of the test run does not matter.
    seed("old-read", "u1", at("-40 days"), 1);
    seed("old-dismissed", "u2", at("-40 days"), 0, 1);
    seed("old-open", "u1", at("-40 days"));
    seed("recent-read", "u1", at("-5 days"), 1);
    seed("today-read", "u1", at("+0 seconds"), 1);
    // An old assignment notification is kept when it is read but not dismissed and names an
    // entity. The next two rows each break one of these conditions and are deleted like any other
    // type.
    seed("assignment-read", "u1", at("-40 days"), 1, 0, "appointment_assignment", "NULL", "'appt-1'");
    seed("assignment-dismissed", "u1", at("-40 days"), 1, 1, "appointment_assignment", "NULL", "'appt-2'");
    seed("assignment-no-entity", "u1", at("-40 days"), 1, 0, "appointment_assignment");

    // A negative age deletes nothing and still succeeds with a count of 0. Were it used as an age,
    // the cut-off would lie in the future and take recent rows too.
    EXPECT_EQ(ok("cleanup_old_notifications", Json{{"daysOld", -1}}), 0);
    // The four deleted rows are old-read, old-dismissed, assignment-dismissed and
    // assignment-no-entity. The old-open row survives because age alone is not enough.
    EXPECT_EQ(ok("cleanup_old_notifications", Json{{"daysOld", 30}}), 4);
    EXPECT_EQ(sql_list("SELECT id FROM notifications ORDER BY id"), "assignment-read|old-open|recent-read|today-read");
    // 0 days: earlier dates go, today's rows stay.
    EXPECT_EQ(ok("cleanup_old_notifications", Json{{"daysOld", 0}}), 1);
    EXPECT_EQ(sql_list("SELECT id FROM notifications ORDER BY id"), "assignment-read|old-open|today-read");
    // The age has no default: a call without it fails with an error that names the argument.
    EXPECT_NE(error("cleanup_old_notifications", Json::object()).find("daysOld"), std::string::npos);
}

TEST_F(StoreTest, ProducerOperations) {
    // The struct is filled by position, so the order of these values matters. "item-1" is the
    // entity id that the later steps replace.
    notifications::NewNotification n{"u1", "low_stock", "T", "M", "inventory_item", "item-1", "/inventory", "high"};
    EXPECT_TRUE(notifications::insert_notification_unless_open(pool(), n));
    // The first row is still open for the same user, type and entity, so nothing is inserted and
    // the result is false.
    EXPECT_FALSE(notifications::insert_notification_unless_open(pool(), n));
    EXPECT_TRUE(notifications::open_notification_exists(pool(), "u1", "low_stock", "item-1"));
    // Read but not dismissed still counts as open.
    sql("UPDATE notifications SET is_read = 1");
    EXPECT_TRUE(notifications::open_notification_exists(pool(), "u1", "low_stock", "item-1"));
    n.entity_id = "item-2";
    // This insert makes no check for an open row. The changed entity id is what keeps the rows
    // distinct.
    notifications::insert_notification(pool(), n);
    n.entity_id = "item-3";
    notifications::insert_notification(pool(), n);
    seed("no-entity", "u1", "'2026-03-01T00:00:00Z'", 0, 0, "low_stock");

    // The set names the entities to keep open. With item-2 in it, item-1 and item-3 are dismissed
    // and counted, giving 2. The row with no entity is neither dismissed nor counted. Dismissal
    // leaves is_read alone, so item-3 ends with a read_at but is_read still 0.
    EXPECT_EQ(notifications::dismiss_resolved_notifications(pool(), "u1", "low_stock", {"item-2"}), 2);
    EXPECT_FALSE(notifications::open_notification_exists(pool(), "u1", "low_stock", "item-1"));
    // read_at keeps the earlier value; an unread one gets now.
    EXPECT_EQ(sql_list("SELECT entity_id || '=' || is_read || '/' || read_at FROM notifications WHERE is_dismissed = 1 "
                       "ORDER BY entity_id"),
              "item-1=1/2026-03-05T16:00:00+00:00|item-3=0/2026-03-05T16:00:00+00:00");
    // An empty set dismisses every open one with an entity; dismissed ones are not counted again.
    EXPECT_EQ(notifications::dismiss_resolved_notifications(pool(), "u1", "low_stock", {}), 1);
    EXPECT_EQ(sql_list("SELECT id FROM notifications WHERE is_dismissed = 0"), "no-entity");
}

// ---- whose notifications ----------------------------------------------------

TEST_F(StoreTest, AnotherUsersNotificationsAreRefusedWhileSignedIn) {
    seed("mine", "u1", "'2026-03-01T00:00:00Z'");
    seed("theirs", "u2", "'2026-03-01T00:00:01Z'");
    // These are the commands that take a userId, the scans among them. They compare it with the
    // signed-in user and refuse before doing any work.
    const char* per_user[] = {"get_notifications",      "get_unread_notifications",    "get_notification_history",
                              "get_notification_count", "mark_all_notifications_read", "dismiss_all_notifications",
                              "run_notification_scans"};
    for (const char* command : per_user)
        EXPECT_EQ(error(command, user_args("u2")), "These notifications belong to another user.") << command;
    // Each entry is the id followed by is_read and is_dismissed. Marking and dismissing in bulk
    // were among the refused calls, so both digits must still be 0.
    EXPECT_EQ(sql_list("SELECT id || is_read || is_dismissed FROM notifications ORDER BY id"), "mine00|theirs00");

    // Ids of another user's rows change nothing.
    ok("mark_notification_read", Json{{"id", "theirs"}});
    ok("dismiss_notification", Json{{"id", "theirs"}});
    // The commands that take only an id have no user to compare, so a foreign id gives no error
    // and simply matches no row.
    EXPECT_EQ(sql_text("SELECT is_read || is_dismissed FROM notifications WHERE id = 'theirs'"), "00");
    // The same two calls on the user's own row do take effect, which proves that the unchanged row
    // above is due to its owner.
    ok("mark_notification_read", Json{{"id", "mine"}});
    ok("dismiss_notification", Json{{"id", "mine"}});
    EXPECT_EQ(sql_text("SELECT is_read || is_dismissed FROM notifications WHERE id = 'mine'"), "11");

    // Anyone may be addressed.
    ok("create_notification",
       Json{{"input", {{"user_id", "u3"}, {"notification_type", "x"}, {"title", "t"}, {"message", "m"}}}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id = 'u3'"), 1);
}

TEST_F(StoreTest, NobodySignedInSeesAndChangesNothing) {
    seed("mine", "u1", "'2026-03-01T00:00:00Z'");
    sql("INSERT INTO inventory_items (id, name, quantity_in_stock, min_stock_alert, is_active) VALUES ('i', 'Gloves', "
        "0, 5, 1)");
    // Signing out comes after seeding, so there is a notification to hide and an item at stock 0
    // against an alert level of 5 for the scan to find.
    sign_in(std::nullopt);
    // With nobody signed in the reads answer with an empty array, unlike the error that a
    // different signed-in user gets.
    for (const char* command : {"get_notifications", "get_unread_notifications", "get_notification_history"})
        EXPECT_EQ(ok(command, user_args()), Json::array()) << command;
    EXPECT_EQ(ok("get_notification_count", user_args()), (Json{{"total", 0}, {"unread", 0}}));
    ok("mark_notification_read", Json{{"id", "mine"}});
    ok("dismiss_notification", Json{{"id", "mine"}});
    ok("mark_all_notifications_read", user_args());
    ok("dismiss_all_notifications", user_args());
    Json counts = ok("run_notification_scans", user_args());
    EXPECT_EQ(counts["low_stock_created"], 0);
    // The single row shows two things: the marking and dismissing calls changed nothing, and the
    // scan added no low-stock notification.
    EXPECT_EQ(sql_list("SELECT id || is_read || is_dismissed FROM notifications"), "mine00");
}

}  // namespace
