// The database core's commands through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/clock.hpp"
#include "db/actor.hpp"
#include "db/backup_run_lock.hpp"
#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

// Runs commands by name with JSON arguments and checks both the answer and the rows it leaves
// behind. The tests use ok for the value of a successful answer, error for the text of a refusal,
// and call where the whole answer matters; sql and its variants go straight to the database to
// prepare or inspect rows. The acting member and the clock source are set through free functions
// rather than held by the fixture, so TearDown resets both before the base teardown, or a value
// set by one test could reach the next.
struct Commands : talvenora::testing::CommandFixture {
    void TearDown() override {
        db::set_audit_actor(std::nullopt);
        core::Clock::set_source(nullptr);
        CommandFixture::TearDown();
    }
    // Values are pasted between single quotes, so none may contain one. The entity id is fixed at
    // e1, which the by-entity lookup relies on.
    void insert_audit(const std::string& id, const std::string& action, const std::string& created_at,
                      const std::string& entity = "patient") {
        sql("INSERT INTO audit_log (id, action, entity_type, entity_id, created_at) VALUES ('" + id + "', '" + action +
            "', '" + entity + "', 'e1', '" + created_at + "')");
    }
};

TEST_F(Commands, AuditListingFiltersAndPages) {
    insert_audit("a1", "mutate", "2024-03-01T08:00:00+00:00");
    insert_audit("a2", "mutate", "2024-03-31T09:00:00+00:00");
    insert_audit("a3", "delete", "2024-03-31T09:00:00+00:00");
    insert_audit("a4", "delete", "2024-04-02T00:00:00+00:00", "invoice");

    // Joins the ids in answer order, each followed by a comma, so one string comparison checks
    // both membership and order; an empty list gives an empty string.
    auto ids = [](const Json& list) {
        std::string out;
        for (const auto& e : list) out += e["id"].get<std::string>() + ",";
        return out;
    };
    EXPECT_EQ(ids(ok("get_audit_logs")), "a4,a3,a2,a1,");  // equal times: greater id first
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", Json::object()}})), "a4,a3,a2,a1,");
    // The start date keeps its whole day: "2024-03-01" is a prefix of a1's time and therefore
    // sorts before it.
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", {{"start_date", "2024-03-01"}, {"end_date", "2024-03-31"}}}})),
              "a1,");  // a bare end date sorts before that day's times
    // Filters combine with "and": a4 is also a delete, but its entity is an invoice.
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", {{"action", "delete"}, {"entity_type", "patient"}}}})), "a3,");
    // A negative limit here is raised to one row, unlike in get_recent_activity below, where 0
    // gives nothing and -1 gives the full list.
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", {{"limit", -5}}}})), "a4,");
    // The offset counts from the newest row: a4 is skipped, then two rows are taken.
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", {{"limit", 2}, {"offset", 1}}}})), "a3,a2,");
    // A negative offset acts as zero.
    EXPECT_EQ(ids(ok("get_audit_logs", {{"filter", {{"offset", -3}}}})), "a4,a3,a2,a1,");
    EXPECT_EQ(ids(ok("get_recent_activity", {{"limit", 0}})), "");
    EXPECT_EQ(ids(ok("get_recent_activity", {{"limit", -1}})), "a4,a3,a2,a1,");
    EXPECT_EQ(ids(ok("get_audit_logs_by_entity", {{"entityType", "invoice"}, {"entityId", "e1"}})), "a4,");
    EXPECT_EQ(ok("get_audit_logs_by_entity", {{"entityType", "x"}, {"entityId", "y"}}), Json::array());
    // A value of the wrong type is refused with the argument's name rather than ignored.
    EXPECT_NE(error("get_audit_logs", {{"filter", {{"limit", "ten"}}}}).find("invalid args `filter`"),
              std::string::npos);

    auto stats = ok("get_audit_stats");
    EXPECT_EQ(stats["total_entries"], 4);
    EXPECT_EQ(stats["actions_breakdown"].size(), 2u);
    // The breakdown starts with the entity that has the most rows: three patient entries against
    // one invoice.
    EXPECT_EQ(stats["entity_breakdown"][0], (Json{{"entity", "patient"}, {"count", 3}}));
}

TEST_F(Commands, CreateAuditLogAndTheActingMember) {
    auto e = ok("create_audit_log", {{"input",
                                      {{"action", "print"},
                                       {"entity_type", "invoice"},
                                       {"old_values", "x"},
                                       {"new_values", {{"b", 1}, {"a", 2.0}}}}}});
    EXPECT_EQ(e.size(), 11u);
    // Old and new values are stored as JSON text, so the plain string x keeps its quotes.
    EXPECT_EQ(e["old_values"], "\"x\"");
    // Keys come out sorted whatever order they were sent in, and 2.0 keeps its fraction.
    EXPECT_EQ(e["new_values"], "{\"a\":2.0,\"b\":1}");
    EXPECT_EQ(e["actor_account_id"], nullptr);
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // the prefix.
    EXPECT_EQ(e["id"].get<std::string>().rfind("audit-", 0), 0u);
    EXPECT_NE(error("create_audit_log", {{"input", {{"action", "x"}, {"entity_type", "y"}, {"user_id", "nobody"}}}})
                  .find("no longer exists"),
              std::string::npos);
    // The entry naming an unknown user was refused before anything was stored, so only the first
    // one counts.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), 1);
    EXPECT_NE(error("create_audit_log", {{"input", {{"action", "x"}}}}).find("missing field `entity_type`"),
              std::string::npos);

    // set_active_actor: blanks and null clear it; other text is kept as given.
    ok("set_active_actor", {{"userId", "  staff 1 "}});
    EXPECT_EQ(db::current_audit_actor(), "  staff 1 ");
    // The no-break space counts as blank too, not just the ASCII space and tab.
    ok("set_active_actor", {{"userId", " \t\u00a0"}});
    EXPECT_FALSE(db::current_audit_actor());
    ok("set_active_actor", {{"userId", "s2"}});
    ok("set_active_actor", {{"userId", nullptr}});
    EXPECT_FALSE(db::current_audit_actor());
}

TEST_F(Commands, HealthOfAFreshDatabase) {
    auto h = ok("get_database_health");
    EXPECT_EQ(h["is_healthy"], true);
    // Exact totals for a fresh database. A schema change that alters what the health check reports
    // has to update them, along with the 72 tables expected after the drop below.
    EXPECT_EQ(h["total_tables"], 73);
    EXPECT_EQ(h["total_indexes"], 124);
    EXPECT_EQ(h["missing_tables"], Json::array());
    EXPECT_EQ(h["missing_indexes"], Json::array());
    EXPECT_GT(h["database_size_kb"].get<std::int64_t>(), 0);
    EXPECT_EQ(h["error_message"], nullptr);
    EXPECT_EQ(ok("run_integrity_check"), "ok");

    // One missing index is enough to make the database unhealthy, even with every table present.
    sql("DROP INDEX idx_audit_log_date");
    h = ok("get_database_health");
    EXPECT_EQ(h["is_healthy"], false);
    EXPECT_EQ(h["missing_indexes"], Json::array({"idx_audit_log_date"}));
    EXPECT_EQ(h["error_message"], "0 missing tables, 1 missing indexes");

    sql("DROP TABLE lab_cases");
    h = ok("get_database_health");
    EXPECT_EQ(h["missing_tables"], Json::array({"lab_cases"}));
    // SQLite drops a table's indexes with it, so a second index is now missing. It is listed ahead
    // of the one dropped earlier, so the list does not follow the order of loss.
    EXPECT_EQ(h["missing_indexes"], Json::array({"idx_lab_cases_patient", "idx_audit_log_date"}));
    auto stats = ok("get_table_statistics");
    // 73 tables less the dropped one: a missing table is left out of the statistics instead of
    // failing the command.
    EXPECT_EQ(stats.size(), 72u);
    EXPECT_EQ(stats[0], (Json{{"name", "patients"}, {"row_count", 0}}));
    for (const auto& s : stats) EXPECT_NE(s["name"], "lab_cases");
}

TEST_F(Commands, OptimizeWaitsForNoBackup) {
    // This is the lock held in the application's own states, so holding it here looks to the
    // command like a running backup.
    auto lock = app_->states.try_get<db::BackupRunLock>();
    {
        // The inner block sets how long the lock is held. Leaving it destroys held and frees the
        // lock, without which the second optimize would be refused as well.
        auto held = lock->try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(error("optimize_database"),
                  "A backup is currently running. Wait for it to finish, then retry optimize.");
    }
    EXPECT_EQ(ok("optimize_database"), "Database optimized successfully");
    // The lock must be free again after a successful run, or later backups would be shut out.
    EXPECT_FALSE(lock->is_held());
}

TEST_F(Commands, RecordLocks) {
    // Only u1 has a member row, and that row is where the holder's name Ana in the later answer
    // comes from.
    sql("INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gauze');"
        "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u1', 'u1@x.example', 'Ana', 'member', 'active', '2025-01-01')");
    // The record is always i1. check_record_lock works with or without userId, so the same
    // arguments serve both acquire and check.
    auto args = [](const char* table, const char* user) {
        return Json{{"tableName", table}, {"recordId", "i1"}, {"userId", user}};
    };
    // Being a real table is not enough, as patients shows, and names are case-sensitive: services
    // is accepted further down while Services is not.
    for (const char* bad : {"patients", "Services"})
        EXPECT_EQ(error("check_record_lock", {{"tableName", bad}, {"recordId", "i1"}}),
                  std::string("Invalid table name: ") + bad);

    const auto t0 = core::Clock::now();
    // The clock stands still at t0, so the stored lock time can be compared exactly. Later steps
    // age the lock by moving the source forward instead of waiting.
    core::Clock::set_source([t0] { return t0; });
    const auto v0 = sql_int("SELECT sync_version FROM inventory_items WHERE id = 'i1'");
    auto a = ok("acquire_record_lock", args("inventory_items", "u1"));
    // is_locked means held by someone else: the user who gets the lock sees false together with
    // their own id.
    EXPECT_EQ(a["is_locked"], false);
    EXPECT_EQ(a["locked_by_user_id"], "u1");
    EXPECT_EQ(a["locked_at"], core::rfc3339(t0));
    // Taking a lock is a synced change of the row: one version step, one change-log entry and a
    // stamp for each of the two lock columns.
    EXPECT_EQ(sql_int("SELECT sync_version FROM inventory_items WHERE id = 'i1'"), v0 + 1);
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_item' AND operation = 'update'"),
        1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'i1' AND field_name IN ('locked_by', "
                      "'locked_at')"),
              2);

    // A user who comes too late gets a normal answer naming the holder, not an error.
    auto other = ok("acquire_record_lock", args("inventory_items", "u2"));
    EXPECT_EQ(other, (Json{{"is_locked", true},
                           {"locked_by_user_id", "u1"},
                           {"locked_by_username", "Ana"},
                           {"locked_at", core::rfc3339(t0)}}));
    // A lock lasts 300 seconds: at 299 it still holds, and at exactly 300 it counts as free.
    core::Clock::set_source([t0] { return t0 + std::chrono::seconds(299); });
    EXPECT_EQ(ok("check_record_lock", args("inventory_items", "x"))["is_locked"], true);
    // A stale lock is reported with all holder fields null, just like a row that was never locked.
    core::Clock::set_source([t0] { return t0 + std::chrono::seconds(300); });
    EXPECT_EQ(ok("check_record_lock", args("inventory_items", "x")), (Json{{"is_locked", false},
                                                                           {"locked_by_user_id", nullptr},
                                                                           {"locked_by_username", nullptr},
                                                                           {"locked_at", nullptr}}));
    // An expired lock needs no release first; the next user to acquire simply takes it over.
    core::Clock::set_source([t0] { return t0 + std::chrono::seconds(301); });
    EXPECT_EQ(ok("acquire_record_lock", args("inventory_items", "u2"))["locked_by_user_id"], "u2");

    // Release by someone else changes nothing and logs nothing.
    const auto logged = sql_int("SELECT COUNT(*) FROM sync_changelog");
    // u1 lost the lock to u2 in the takeover. The answer is null whether or not anything was
    // released, so the caller cannot tell the two apart.
    EXPECT_EQ(ok("release_record_lock", args("inventory_items", "u1")), nullptr);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), logged);
    EXPECT_EQ(ok("release_record_lock", args("inventory_items", "u2")), nullptr);
    EXPECT_FALSE(sql_optional("SELECT locked_by FROM inventory_items WHERE id = 'i1'"));
    // The real release adds exactly one change-log entry.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), logged + 1);

    EXPECT_EQ(error("acquire_record_lock", {{"tableName", "services"}, {"recordId", "nope"}, {"userId", "u1"}}),
              "Record not found: nope");
    // A lock time far from now is compared exactly, not wrapped around.
    sql("UPDATE inventory_items SET locked_by = 'u3', locked_at = '9999-12-31T23:59:59+00:00' WHERE id = 'i1'");
    // The clock still stands at t0 plus 301 seconds, so this lock time lies in the future and the
    // lock counts as held.
    EXPECT_EQ(ok("check_record_lock", args("inventory_items", "x"))["locked_by_user_id"], "u3");
    sql("UPDATE inventory_items SET locked_at = '0001-01-01T00:00:00+00:00' WHERE id = 'i1'");
    // The opposite end of the range: a lock from year 1 is far older than 300 seconds and so is
    // stale.
    EXPECT_EQ(ok("check_record_lock", args("inventory_items", "x"))["is_locked"], false);
    // A holder without a lock time never goes stale.
    sql("UPDATE inventory_items SET locked_by = 'u3', locked_at = NULL WHERE id = 'i1'");
    EXPECT_EQ(ok("acquire_record_lock", args("inventory_items", "u1"))["is_locked"], true);
}

// A lock change whose change-log row cannot be written is not stored.
TEST_F(Commands, RecordLockWithoutItsSyncRecordsIsRolledBack) {
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Cleaning')");
    const auto v0 = sql_int("SELECT sync_version FROM services WHERE id = 's1'");
    const Json args{{"tableName", "services"}, {"recordId", "s1"}, {"userId", "u1"}};
    // With the table renamed, the change-log insert fails after the command has begun its work,
    // which is the moment a partial write could remain.
    sql("ALTER TABLE sync_changelog RENAME TO sync_changelog_away");
    // Only the start is compared, because what follows the colon is the cause of the failure.
    EXPECT_EQ(error("acquire_record_lock", args).rfind("log lock on s1: ", 0), 0u);
    sql("ALTER TABLE sync_changelog_away RENAME TO sync_changelog");
    // Holder, version and field stamps must all be as before, which shows that they share one
    // transaction with the change-log row.
    EXPECT_FALSE(sql_optional("SELECT locked_by FROM services WHERE id = 's1'"));
    EXPECT_EQ(sql_int("SELECT sync_version FROM services WHERE id = 's1'"), v0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 's1'"), 0);

    // The same call succeeds once the table is back, and it leaves a held lock for the failing
    // release.
    EXPECT_EQ(ok("acquire_record_lock", args)["is_locked"], false);
    sql("ALTER TABLE sync_changelog RENAME TO sync_changelog_away");
    EXPECT_EQ(error("release_record_lock", args).rfind("log lock on s1: ", 0), 0u);
    sql("ALTER TABLE sync_changelog_away RENAME TO sync_changelog");
    EXPECT_EQ(sql_optional("SELECT locked_by FROM services WHERE id = 's1'"), "u1");
    // The one step above v0 belongs to the successful acquire; the failed release added none and
    // u1 still holds the row.
    EXPECT_EQ(sql_int("SELECT sync_version FROM services WHERE id = 's1'"), v0 + 1);
}

// Users racing for one free row: exactly one gets it, every other one is
// told who holds it, and the row records one lock change per winner.
TEST_F(Commands, RacingAcquiresHaveOneWinner) {
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Cleaning')");
    const auto v0 = sql_int("SELECT sync_version FROM services WHERE id = 's1'");
    // The futures come from std::async, whose destructors wait for their threads. Even if an
    // assertion ends the test early, no racer outlives the fixture it captured through this.
    std::vector<std::future<core::Answer>> racers;
    for (int i = 0; i < 8; ++i)
        racers.push_back(std::async(std::launch::async, [this, i] {
            // The async launch policy gives each call its own thread; a deferred one would run
            // only inside get, one after another, and nothing would race.
            return call("acquire_record_lock",
                        {{"tableName", "services"}, {"recordId", "s1"}, {"userId", "u" + std::to_string(i)}});
        }));
    // Losing the race is a successful answer with is_locked true, so winners are told apart by
    // that member and not by ok.
    int winners = 0;
    std::vector<core::Json> answers;
    for (auto& r : racers) {
        auto a = r.get();
        ASSERT_TRUE(a.ok) << a.value.dump();
        if (a.value["is_locked"] == false) ++winners;
        answers.push_back(a.value);
    }
    EXPECT_EQ(winners, 1);
    const auto holder = sql_optional("SELECT locked_by FROM services WHERE id = 's1'");
    // The winner's own answer names the holder as well, so this holds for all eight.
    for (const auto& a : answers) EXPECT_EQ(a["locked_by_user_id"], *holder) << a.dump();
    // One version step and one change-log row show that the seven losers wrote nothing.
    EXPECT_EQ(sql_int("SELECT sync_version FROM services WHERE id = 's1'"), v0 + 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'service' AND entity_id = 's1'"), 1);
}

TEST_F(Commands, PracticeProfileSavesAreRecorded) {
    // With no row stored yet, the defaults are answered; reading does not create the row, as the
    // count below confirms.
    EXPECT_EQ(ok("get_practice_profile"), (Json{{"id", "singleton"},
                                                {"specialties", nullptr},
                                                {"tooth_numbering", "fdi"},
                                                {"dental_image_types", nullptr},
                                                {"document_categories", nullptr}}));
    // A save without any member is accepted but writes nothing.
    EXPECT_EQ(ok("save_practice_profile", Json::object()), nullptr);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM practice_profile"), 0);

    ok("save_practice_profile", {{"specialties", {"dental", "physio"}}});
    auto p = ok("get_practice_profile");
    EXPECT_EQ(p["specialties"], "[\"dental\",\"physio\"]");
    EXPECT_EQ(p["tooth_numbering"], "fdi");
    // The stamp covers the stored text, not the array: the list is first turned into JSON text,
    // and that text is then encoded as a JSON string, hence the second layer of quotes before
    // hashing.
    EXPECT_EQ(sql_optional("SELECT value_hash FROM field_timestamps WHERE entity_type = 'practice_profile' AND "
                           "field_name = 'specialties'"),
              core::sha256_hex("\"[\\\"dental\\\",\\\"physio\\\"]\""));
    // Members left out of a save keep their stored value, so specialties survives this one.
    ok("save_practice_profile", {{"toothNumbering", "abc"}});
    EXPECT_EQ(ok("get_practice_profile")["specialties"], "[\"dental\",\"physio\"]");
    // An empty array is a value of its own and overwrites the list, unlike a missing member.
    ok("save_practice_profile", {{"specialties", Json::array()}});
    EXPECT_EQ(ok("get_practice_profile")["specialties"], "[]");

    // Names are matched by exact case: fdi is the default, yet FDI is unknown.
    EXPECT_EQ(error("save_tooth_numbering", {{"numbering", "FDI"}}), "unknown tooth numbering: FDI");
    ok("save_tooth_numbering", {{"numbering", "palmer"}});
    // The category text is stored as sent, without being parsed.
    ok("save_document_categories", {{"categoriesJson", "not json"}});
    ok("save_dental_image_types", {{"typesJson", "[1]"}});
    p = ok("get_practice_profile");
    EXPECT_EQ(p["tooth_numbering"], "palmer");
    EXPECT_EQ(p["document_categories"], "not json");
    EXPECT_EQ(p["dental_image_types"], "[1]");
    // The row starts at version 1 and rises once per stored save: specialties twice, numbering
    // twice, categories and image types once each. The empty save and the refused one do not
    // count, and the audit log shows the same six.
    EXPECT_EQ(sql_int("SELECT sync_version FROM practice_profile"), 1 + 6);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'practice_profile' AND action = 'mutate'"),
              6);

    // A save whose recording fails stores nothing: the values and their stamps go together.
    sql("ALTER TABLE field_timestamps RENAME TO field_timestamps_away");
    // Only failure is checked here; the value read back afterwards, still palmer, shows that the
    // save was undone.
    EXPECT_FALSE(error("save_tooth_numbering", {{"numbering", "universal"}}).empty());
    sql("ALTER TABLE field_timestamps_away RENAME TO field_timestamps");
    EXPECT_EQ(ok("get_practice_profile")["tooth_numbering"], "palmer");
}

}  // namespace

// A database failure nobody can act on (here a table that is gone) is a
// fault: people read the fault sentence under its code, never the database's
// words as a refusal.
TEST_F(Commands, ADatabaseFailureOfNoRefusalIsAnsweredAsAFault) {
    // Each command is paired with the table it reads. Drops add up over the loop, so the second
    // case runs with both tables gone, which is harmless because the commands read different
    // tables.
    struct Case {
        const char* command;
        const char* dropped;
    } cases[] = {{"get_practice_profile", "practice_profile"}, {"get_audit_stats", "audit_log"}};
    for (const auto& c : cases) {
        // Names the command in any failure message, since both cases share the same checks.
        SCOPED_TRACE(c.command);
        sql(std::string("DROP TABLE ") + c.dropped);
        const auto answer = call(c.command);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.code, core::kFaultCode);
        EXPECT_EQ(answer.value, core::kFaultText);
    }
}
