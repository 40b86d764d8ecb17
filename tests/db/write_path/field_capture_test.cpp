// Capture triggers and field stamping on a real migrated database.
#include "db/field_capture.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/migrations/runner.hpp"
#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

struct FieldCapture : talvenora::testing::CommandFixture {
    std::optional<std::string> changed(const std::string& id) {
        return sql_optional("SELECT changed FROM sync_field_capture WHERE entity_type = 'patient' AND entity_id = '" +
                            id + "'");
    }
    std::optional<std::string> stamp(const std::string& field) {
        return sql_optional(
            "SELECT updated_at FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p1' "
            "AND field_name = '" +
            field + "'");
    }
    void stamp_fields(const Json& values, const std::string& type = "patient", const std::string& id = "p1") {
        auto conn = pool().acquire();
        db::stamp_field_changes(*conn, type, id, values, "dev-a");
    }
};

TEST_F(FieldCapture, TriggersRecordWhatChanged) {
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B')");
    EXPECT_EQ(changed("p1"), "*");
    sql("UPDATE patients SET phone = '1' WHERE id = 'p1'");
    EXPECT_EQ(changed("p1"), "*");  // an insert stays an insert until stamped
    sql("DELETE FROM sync_field_capture");

    sql("UPDATE patients SET phone = '2' WHERE id = 'p1'");
    sql("UPDATE patients SET email = 'e' WHERE id = 'p1'");
    EXPECT_EQ(changed("p1"), ",phone,email,");
    auto tracked = sql_optional("SELECT tracked FROM sync_field_capture WHERE entity_id = 'p1'");
    ASSERT_TRUE(tracked);
    EXPECT_NE(tracked->find(",first_name,"), std::string::npos);
    EXPECT_EQ(tracked->find(",updated_at,"), std::string::npos);  // bookkeeping is never tracked
    EXPECT_NE(tracked->find(",is_sample,"), std::string::npos);

    sql("DELETE FROM sync_field_capture");
    sql("UPDATE patients SET sync_version = 9, last_modified_device = 'x' WHERE id = 'p1'");
    EXPECT_FALSE(changed("p1"));  // the write path's own update fires nothing
    sql("UPDATE patients SET phone = '2' WHERE id = 'p1'");
    EXPECT_EQ(changed("p1"), ",");
}

TEST_F(FieldCapture, ColumnsOutsideTheAllowListAreNotTracked) {
    auto tracked = sql_optional(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'sync_capture_update_inventory_items'");
    ASSERT_TRUE(tracked);
    EXPECT_EQ(tracked->find("quantity_in_stock"), std::string::npos);
    EXPECT_NE(tracked->find("\"locked_by\""), std::string::npos);
}

TEST_F(FieldCapture, StampingDecisions) {
    sql("INSERT INTO patients (id, first_name, last_name, phone) VALUES ('p1', 'A', 'B', '1')");
    sql("DELETE FROM sync_field_capture");
    // Same values written: no stamp yet, so tracked members get the zero time;
    // a member that is no column gets the clock time.
    sql("UPDATE patients SET phone = '1' WHERE id = 'p1'");
    stamp_fields({{"phone", "1"}, {"first_name", "A"}, {"not_a_column", 3}});
    EXPECT_EQ(stamp("phone"), db::kHlcZeroTime);
    EXPECT_EQ(stamp("first_name"), db::kHlcZeroTime);
    EXPECT_NE(stamp("not_a_column"), db::kHlcZeroTime);
    EXPECT_FALSE(changed("p1"));  // consumed

    // A changed value gets the clock time; the zero stamp of an unchanged one stays.
    sql("UPDATE patients SET phone = '2' WHERE id = 'p1'");
    stamp_fields({{"phone", "2"}, {"first_name", "A"}});
    EXPECT_NE(stamp("phone"), db::kHlcZeroTime);
    EXPECT_EQ(stamp("first_name"), db::kHlcZeroTime);

    // 1, true and 1.0 are one value; 2 is another.
    stamp_fields({{"is_active", 1}});
    const auto first = stamp("is_active");
    for (const Json& same : {Json(true), Json(1.0), Json(1)}) {
        stamp_fields({{"is_active", same}});
        EXPECT_EQ(stamp("is_active"), first) << same.dump();
    }
    stamp_fields({{"is_active", 2}});
    EXPECT_NE(stamp("is_active"), first);
    EXPECT_EQ(
        sql_optional("SELECT value_hash FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'is_active'"),
        core::sha256_hex("2"));

    // Values that are not an object stamp nothing but consume the capture.
    sql("UPDATE patients SET city = 'x' WHERE id = 'p1'");
    stamp_fields(Json::array());
    EXPECT_FALSE(changed("p1"));
    EXPECT_FALSE(stamp("city"));
}

// A stamp is rewritten where it stands: a field last written by another
// computer passes to this one, one written here keeps its device, and in both
// cases time and fingerprint follow the new value.
TEST_F(FieldCapture, RestampTakesOverTheStampOfAnyDevice) {
    sql("INSERT INTO patients (id, first_name, last_name, phone) VALUES ('p1', 'A', 'B', '1')");
    sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES "
        "('patient', 'p1', 'phone', '" +
        std::string(db::kHlcZeroTime) + "', 'dev-b', 'old')");
    auto row = [&] {
        return sql_optional(
            "SELECT COUNT(*) || '|' || MAX(device_id) || '|' || MAX(value_hash) FROM field_timestamps "
            "WHERE entity_type = 'patient' AND entity_id = 'p1' AND field_name = 'phone'");
    };
    stamp_fields({{"phone", "2"}});
    EXPECT_EQ(row(), "1|dev-a|" + db::field_value_hash(Json("2")));
    const auto first = stamp("phone");
    ASSERT_TRUE(first);
    EXPECT_NE(*first, db::kHlcZeroTime);

    stamp_fields({{"phone", "3"}});
    EXPECT_EQ(row(), "1|dev-a|" + db::field_value_hash(Json("3")));
    ASSERT_TRUE(stamp("phone"));
    EXPECT_GT(*stamp("phone"), *first);
}

TEST_F(FieldCapture, AcceptanceFollowsAssignmentStamp) {
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B');"
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time, accepted_by_staff_id) VALUES ('a1', "
        "'p1', '2025-01-01', '08:00', '08:30', 's9');"
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES "
        "('appointment', 'a1', 'assignment_status', '2024-05-05T00:00:00.000000000Z', 'dev-x', '" +
        db::field_value_hash(Json("accepted")) + "')");
    stamp_fields({{"notes", "n"}}, "appointment", "a1");
    EXPECT_FALSE(
        sql_optional("SELECT 1 FROM field_timestamps WHERE entity_id = 'a1' AND field_name = 'accepted_by_staff_id'"));
    // The assignment status is unchanged (no new stamp), yet acceptance takes its stamp.
    stamp_fields({{"assignment_status", "accepted"}}, "appointment", "a1");
    EXPECT_EQ(sql_optional("SELECT updated_at || '|' || device_id || '|' || value_hash FROM field_timestamps WHERE "
                           "entity_id = 'a1' AND field_name = 'accepted_by_staff_id'"),
              "2024-05-05T00:00:00.000000000Z|dev-x|" + db::field_value_hash(Json("s9")));
}

TEST_F(FieldCapture, RebuildIsIdleWhenNothingDiffers) {
    const auto triggers =
        sql_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_capture_*'");
    EXPECT_GT(triggers, 90);
    {
        // Nothing stale, nothing missing, no capture: no write at all. Another
        // connection's commit would change this connection's data_version.
        auto watcher = pool().acquire();
        const auto version = watcher->query_int("PRAGMA data_version");
        db::rebuild_capture_triggers(pool());
        db::rebuild_capture_triggers(pool());
        EXPECT_EQ(watcher->query_int("PRAGMA data_version"), version);
    }
    const auto sql_before = sql_optional("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'trigger'");
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B')");
    db::rebuild_capture_triggers(pool());  // a pending capture: the rebuild clears it
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_field_capture"), 0);
    EXPECT_EQ(sql_optional("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'trigger'"), sql_before);

    // A missing trigger comes back; a stale one goes.
    sql("DROP TRIGGER sync_capture_update_patients");
    sql("CREATE TRIGGER sync_capture_update_gone AFTER UPDATE ON patients BEGIN SELECT 1; END");
    db::rebuild_capture_triggers(pool());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_capture_update_patients'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_capture_update_gone'"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_capture_*'"),
              triggers);
}

TEST_F(FieldCapture, DiscardAfterMark) {
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p0', 'A', 'B')");
    auto conn = pool().acquire();
    const auto mark = db::read_capture_mark(*conn);
    EXPECT_GT(mark, 0);
    conn->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B')");
    conn->execute("UPDATE patients SET phone = '7' WHERE id = 'p1'");
    db::discard_captures_after(*conn, mark);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_field_capture"), 1);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_field_capture WHERE entity_id = 'p0'"), 1);
}

}  // namespace
