// The change-log and sync-version commands through the real dispatcher.
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Fixture with one patient, p1, whose change log and field captures start out empty. Commands go
// through the dispatcher, while direct SQL sets up rows and checks what the commands left behind.
class ChangeLogCommands : public LanDataFixture {
protected:
    void SetUp() override {
        LanDataFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name, phone) VALUES ('p1', 'Ana', 'Ruiz', '555')");
        // Whatever the insert of p1 left in either table is cleared, so row counts start from zero
        // and no capture is pending until a test writes to the patient.
        sql("DELETE FROM sync_field_capture; DELETE FROM sync_changelog");
    }
    // `data` is passed as text and not as a JSON value, which is what lets a test send text that
    // does not parse.
    Json record(const std::string& type, const std::string& id, const std::string& op, const std::string& data,
                std::int64_t version) {
        return ok("record_sync_change", {{"input",
                                          {{"entity_type", type},
                                           {"entity_id", id},
                                           {"operation", op},
                                           {"data", data},
                                           {"sync_version", version}}}});
    }
    // Counts the stamps of all fields of the entity, so a result of 1 after a phone update means
    // that no other field was stamped.
    std::int64_t stamps(const std::string& id) {
        return sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + id + "'");
    }
};

TEST_F(ChangeLogCommands, RecordWritesTheRowAndAnnouncesIt) {
    Json entry = record("patient", "p1", "update", R"({"phone":"556"})", 7);
    // The keys are collected in the order the answer holds them, so the comparison below also
    // fixes that order.
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "entity_type", "entity_id", "operation", "data", "sync_version",
                                              "device_id", "created_at", "synced_at", "is_synced"}));
    EXPECT_EQ(entry["data"], R"({"phone":"556"})");  // the text, not an embedded object
    EXPECT_EQ(entry["sync_version"], 7);
    EXPECT_EQ(entry["device_id"], platform::get_device_id());
    EXPECT_TRUE(entry["synced_at"].is_null());
    // The type is checked separately because the flag must reach the caller as the integer 0 and
    // not as false.
    EXPECT_TRUE(entry["is_synced"].is_number_integer());
    EXPECT_EQ(entry["is_synced"], 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE id = '" + entry["id"].get<std::string>() +
                      "' AND sync_version = 7 AND is_synced = 0"),
              1);
    // Comparing with a list of one checks two things: the event was sent exactly once, and its
    // payload is the same entry the caller received.
    EXPECT_EQ(events_named("sync://local-change"), std::vector<Json>{entry});

    // The array form of the input is the same five values in order.
    Json again = ok("record_sync_change", {{"input", {"patient", "p1", "delete", "{}", 8}}});
    EXPECT_EQ(again["operation"], "delete");
    EXPECT_EQ(again["sync_version"], 8);
    // Three of the five values are refused with the length that was given. The object form fails
    // on the first field that is absent.
    EXPECT_NE(error("record_sync_change", {{"input", {"patient", "p1", "delete"}}}).find("invalid length 3"),
              std::string::npos);
    EXPECT_NE(error("record_sync_change", {{"input", {{"entity_type", "patient"}}}}).find("missing field"),
              std::string::npos);
}

// Stamping follows the write's own capture: a reported create or update
// stamps only while that capture is pending; other operations (letter case
// included) and data that is not JSON never stamp, and never fail the record.
TEST_F(ChangeLogCommands, ReportedFieldsAreStampedOnlyForAPendingCapture) {
    struct Case {
        const char* name;
        const char* operation;
        const char* data;
        bool capture_pending;
        std::int64_t stamps;
    };
    // The third case reports two fields and still gets no stamps, since its capture is removed
    // before the record. The cases with an expected 0 and a pending capture show that the capture
    // alone is not enough either.
    const Case cases[] = {
        {"update with its capture", "update", R"({"phone":"556"})", true, 1},
        {"create with its capture", "create", R"({"phone":"556"})", true, 1},
        {"update without a capture", "update", R"({"phone":"556","last_name":"Ruiz"})", false, 0},
        {"capital Update", "Update", R"({"phone":"556"})", true, 0},
        {"restore", "restore", R"({"phone":"556"})", true, 0},
        {"not JSON", "update", "{phone", true, 0},
    };
    for (const Case& c : cases) {
        // The phone goes back to 555 so that the next update really changes it. That reset is
        // itself a write to the patient, so the captures and the log must be cleared after it, not
        // before.
        sql("DELETE FROM field_timestamps; UPDATE patients SET phone = '555' WHERE id = 'p1'; "
            "DELETE FROM sync_field_capture; DELETE FROM sync_changelog");
        sql("UPDATE patients SET phone = '556' WHERE id = 'p1'");  // the write, captured
        if (!c.capture_pending) sql("DELETE FROM sync_field_capture");
        Json entry = record("patient", "p1", c.operation, c.data, 3);
        EXPECT_EQ(entry["is_synced"], 0) << c.name;
        EXPECT_EQ(stamps("p1"), c.stamps) << c.name;
        // One log row is expected in every case, including the one whose data does not parse.
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 1) << c.name;
    }
}

// A failing stamp keeps the row: the savepoint undoes the stamping only.
TEST_F(ChangeLogCommands, FailedStampingKeepsTheRow) {
    // This write leaves the capture that makes the record try to stamp. Without it the trigger
    // below would never fire and the test would prove nothing.
    sql("UPDATE patients SET phone = '556' WHERE id = 'p1'");
    sql("CREATE TRIGGER no_stamps BEFORE INSERT ON field_timestamps BEGIN SELECT RAISE(ABORT, 'stamps refused'); "
        "END");
    Json entry = record("patient", "p1", "update", R"({"phone":"556"})", 3);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE id = '" + entry["id"].get<std::string>() + "'"), 1);
    EXPECT_EQ(stamps("p1"), 0);
    // The row was kept, so it is still announced, and only once.
    EXPECT_EQ(events_named("sync://local-change").size(), 1u);
}

TEST_F(ChangeLogCommands, PendingListIsInPositionOrderWithoutAppliedRows) {
    // The rows are inserted out of order on purpose. c-late comes first but has the later time, so
    // it is listed last. c-b and c-a share a time and keep the order of their insertion, which is
    // not the order of their ids. c-applied is already marked as synced and is left out.
    sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
        "created_at, is_synced) VALUES "
        "('c-late', 'patient', 'p1', 'update', '{}', 1, 'd', '2025-01-02T00:00:00+00:00', 0), "
        "('c-b', 'patient', 'p1', 'update', '{}', 2, 'd', '2025-01-01T00:00:00+00:00', 0), "
        "('c-applied', 'patient', 'p1', 'update', '{}', 3, 'peer', '2025-01-01T00:00:00+00:00', 1), "
        "('c-a', 'patient', 'p1', 'update', '{}', 4, 'd', '2025-01-01T00:00:00+00:00', 0)");
    Json pending = ok("local_sync_get_pending_changes");
    ASSERT_TRUE(pending.is_array());
    std::vector<std::string> ids;
    for (const auto& p : pending) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"c-b", "c-a", "c-late"}));
    // A pending entry has eight members, against the ten in the answer of a record. The synced
    // flag is one of those left out.
    EXPECT_EQ(pending[0].size(), 8u);
    EXPECT_FALSE(pending[0].contains("is_synced"));
}

TEST_F(ChangeLogCommands, MarkingCountsEveryStatementThatRan) {
    Json one = record("patient", "p1", "update", "{}", 1);
    Json two = record("patient", "p1", "delete", "{}", 2);
    const std::string first = one["id"], second = two["id"];
    // A duplicate and an unknown id count; each existing row gets one time.
    EXPECT_EQ(ok("mark_changes_synced", {{"changeIds", {first, first, "no-such-change"}}}), 3);
    // The answer was 3 although one row changed, because an update that matches no row still runs
    // without error. The result must not be read as the number of rows marked.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE id = '" + first +
                      "' AND is_synced = 1 AND synced_at IS NOT NULL"),
              1);
    // A failing id is skipped and not counted; the others are kept.
    sql("CREATE TRIGGER refuse_one BEFORE UPDATE ON sync_changelog WHEN OLD.id = '" + second +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger refuses updates of the second row only, so this new row can still be marked.
    Json three = record("patient", "p1", "restore", "{}", 3);
    // The refused id comes first in the list, which shows that a failure does not stop the ids
    // after it.
    EXPECT_EQ(ok("mark_changes_synced", {{"changeIds", {second, three["id"]}}}), 1);
    EXPECT_EQ(sql_int("SELECT is_synced FROM sync_changelog WHERE id = '" + second + "'"), 0);
    EXPECT_EQ(sql_int("SELECT is_synced FROM sync_changelog WHERE id = '" + three["id"].get<std::string>() + "'"), 1);
}

TEST_F(ChangeLogCommands, SyncVersions) {
    // Starting at 4, the two increments give 5 and then 6. The second uses the table name in place
    // of the entity type and reaches the same row.
    sql("UPDATE patients SET sync_version = 4 WHERE id = 'p1'");
    EXPECT_EQ(ok("get_entity_sync_version", {{"entityType", "patient"}, {"entityId", "p1"}}), 4);
    EXPECT_EQ(ok("increment_sync_version", {{"entityType", "patient"}, {"entityId", "p1"}}), 5);
    EXPECT_EQ(ok("increment_sync_version", {{"entityType", "patients"}, {"entityId", "p1"}}), 6);
    EXPECT_EQ(sql_text("SELECT last_modified_device FROM patients WHERE id = 'p1'"), platform::get_device_id());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 0);  // no change-log row, no stamp
    // Both commands refuse an unknown type with the same exact text. For an unknown id only the
    // presence of an error is fixed, not its wording.
    for (const char* command : {"increment_sync_version", "get_entity_sync_version"}) {
        EXPECT_EQ(error(command, {{"entityType", "spaceship"}, {"entityId", "p1"}}), "Unknown entity type: spaceship");
        EXPECT_FALSE(error(command, {{"entityType", "patient"}, {"entityId", "nobody"}}).empty());
    }
    // A missing version is reported as an error and is not read as 0.
    sql("UPDATE patients SET sync_version = NULL WHERE id = 'p1'");
    EXPECT_FALSE(error("get_entity_sync_version", {{"entityType", "patient"}, {"entityId", "p1"}}).empty());
}

// Eight records of one pending write, at once, leave the one row.
TEST_F(ChangeLogCommands, ConcurrentRecordsOfOneWriteLeaveOneRow) {
    // The update command logs its own change, so one row exists before any thread starts. Each
    // record call then reports that same write again.
    ok("update_patient", {{"id", "p1"}, {"input", {{"notes", "n"}}}});
    ASSERT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 1);
    // The calls send the version the row has now, so they describe the write already logged and
    // not a newer one.
    const std::int64_t version = sql_int("SELECT sync_version FROM patients WHERE id = 'p1'");
    const std::string logged = sql_text("SELECT id FROM sync_changelog");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only to its own element and no lock is
    // needed.
    std::vector<std::string> answered(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            core::Answer a = call("record_sync_change", {{"input",
                                                          {{"entity_type", "patient"},
                                                           {"entity_id", "p1"},
                                                           {"operation", "update"},
                                                           {"data", "{}"},
                                                           {"sync_version", version}}}});
            // A failed call leaves its element empty, which then differs from the logged id in the
            // last check, so failures are not lost inside the threads.
            if (a.ok) answered[i] = a.value["id"];
        });
    // All threads must have ended before the answers are read, and before the locals they hold by
    // reference go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 1);
    for (const auto& id : answered) EXPECT_EQ(id, logged);
}

}  // namespace
}  // namespace talvenora::testing
