// Reservations, lots and the expiry reference date: the operations other
// domains call on their own transaction.
#include "db/hlc.hpp"
#include "inventory/lots.hpp"
#include "inventory/reservations.hpp"
#include "inventory_fixture.hpp"
#include "patients/patient_store.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ReservationsTest = InventoryTest;
using LotsTest = InventoryTest;

// Holds move by difference and stop at zero: 3 + 2 gives 5, then releasing 7.5 from 5 gives 0
// rather than -2.5. The audit rows carry the resulting figure, not the quantity asked for.
TEST_F(ReservationsTest, ReserveAndReleaseMoveTheHoldAndAuditIt) {
    const std::string id = item({{"name", "Gloves"}, {"quantity_in_stock", 10}});
    // Starts from a hold that is not zero, so the audited old value shows that the reservation
    // adds to what is there instead of replacing it.
    sql("UPDATE inventory_items SET reserved_quantity = 3 WHERE id = '" + id + "'");
    {
        auto conn = pool().acquire();
        inventory::reserve_material(*conn, id, 2);
    }
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = '" + id + "'"), 5);
    EXPECT_EQ(sql_text("SELECT old_values || ' ' || new_values || ' ' || entity_type FROM audit_log WHERE action = "
                       "'reserve_material'"),
              "{\"reserved_quantity\":3.0} {\"reserved_quantity\":5.0} inventory_items");
    {
        auto conn = pool().acquire();
        inventory::release_reservation(*conn, id, 7.5);
    }
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(sql_text("SELECT new_values FROM audit_log WHERE action = 'release_reservation'"),
              "{\"reserved_quantity\":0.0}");
}

TEST_F(ReservationsTest, UnknownItemsAndBadQuantitiesWriteNothing) {
    const std::string id = item({{"name", "Gloves"}});
    // Counted after the item is created, so that whatever its creation logged is part of the
    // baseline.
    const auto audits = sql_int("SELECT COUNT(*) FROM audit_log");
    auto conn = pool().acquire();
    try {
        inventory::reserve_material(*conn, "missing", 1);
        ADD_FAILURE() << "reserving for a missing item succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to restore reservation: inventory item missing not found");
    }
    // Unlike a reservation, a release for an item that does not exist is passed over without an
    // error, so a caller can give back a hold after the item is gone.
    EXPECT_NO_THROW(inventory::release_reservation(*conn, "missing", 1));
    // NaN compares false with everything, so a plain test for a quantity below zero would let it
    // through; infinity would pass that test too. Both have to be refused in their own right.
    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(inventory::reserve_material(*conn, id, bad), core::CommandError);
        EXPECT_THROW(inventory::release_reservation(*conn, id, bad), core::CommandError);
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = '" + id + "'"), 0);
}

// The hold is rebuilt from the open appointments, line by line, as planned less used and never
// below zero. For i1 only a1 counts, 5 - 2 = 3, since a2 is cancelled and a3 completed. For i2 the
// overuse on a4 (2 planned, 6 used) gives 0 and does not eat into the 4 of a5.
TEST_F(ReservationsTest, RecomputeSumsWhatOpenAppointmentsStillHold) {
    sql(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves'), ('i2', 'Gauze'), ('i3', 'Resin'), ('i4', 'Unused');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES
    ('a1', 'p1', '2026-05-01', '09:00', '10:00', 'scheduled'),
    ('a2', 'p1', '2026-05-01', '09:00', '10:00', 'cancelled'),
    ('a3', 'p1', '2026-05-01', '09:00', '10:00', 'completed'),
    ('a4', 'p1', '2026-05-01', '09:00', '10:00', 'scheduled'),
    ('a5', 'p1', '2026-05-01', '09:00', '10:00', 'confirmed');
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES
    ('m1', 'a1', 'i1', 5), ('m2', 'a2', 'i1', 10), ('m3', 'a3', 'i1', 4),
    ('m4', 'a4', 'i2', 2), ('m5', 'a5', 'i2', 4), ('m6', 'a1', 'i3', 5);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES
    ('u1', 'a1', 'i1', 2), ('u2', 'a4', 'i2', 6);
)");
    // A used row received from another computer may carry a negative quantity.
    {
        auto conn = pool().acquire();
        conn->execute("PRAGMA ignore_check_constraints = 1");
        conn->execute(
            "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES "
            "('u3', 'a1', 'i3', -500)");
        conn->execute("PRAGMA ignore_check_constraints = 0");
        // No appointment plans i4, so its stale 99 must become 0; an item without any lines still
        // has to be written.
        sql("UPDATE inventory_items SET reserved_quantity = 99 WHERE id = 'i4'");
        for (const char* i : {"i1", "i2", "i3", "i4"}) inventory::recompute_reserved_quantity(*conn, i);
    }
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'"), 3);
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i2'"), 4);
    // The -500 used counts as nothing used. Subtracted as it stands, it would raise the hold of 5
    // to 505.
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i3'"), 5);
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i4'"), 0);
}

// One call means one version step and one changelog row. The unknown id adds neither, which is why
// both totals rise by exactly 1 after two calls.
TEST_F(ReservationsTest, RecordItemChangeStampsOnceAndSkipsUnknownIds) {
    const std::string id = item({{"name", "Gloves"}});
    const auto v = version("inventory_items", id);
    const auto logs = sql_int("SELECT COUNT(*) FROM sync_changelog");
    {
        auto conn = pool().acquire();
        inventory::record_item_change(*conn, id);
        inventory::record_item_change(*conn, "missing");
    }
    EXPECT_EQ(version("inventory_items", id), v + 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), logs + 1);
}

TEST_F(ReservationsTest, DeletingAPatientRestampsTheReleasedItemOnce) {
    const std::string id = item({{"name", "Gloves"}, {"quantity_in_stock", 10}});
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
        "('a1', 'p1', '2026-05-01', '09:00', '10:00', 'scheduled'), "
        "('a2', 'p1', '2026-05-02', '09:00', '10:00', 'scheduled')");
    // The services are reached by reference and outlive this test, so the replaced function is
    // kept aside and put back after the deletion.
    auto& services = patients::deletion_services();
    auto saved = services.release_appointment_reservations;
    // Names the same item whichever appointment is being released. With two appointments on the
    // patient, the item may come up twice, yet its version may rise only once.
    services.release_appointment_reservations = [id](db::Connection&, const std::string&) {
        return std::vector<std::string>{id};
    };
    const auto v = version("inventory_items", id);
    ok("delete_patient", {{"id", "p1"}});
    services.release_appointment_reservations = saved;
    EXPECT_EQ(version("inventory_items", id), v + 1);
}

// The latest day seen is stored in settings and wins over a clock that has gone back a little, so
// the date runs 03-10, 03-10, 03-12. A stored day years ahead of the clock is dropped instead, or
// a single wrong clock setting would make stock look expired for years.
TEST_F(LotsTest, ReferenceDateKeepsSetBacksAndDropsFarFutureHighWater) {
    auto reference = [&] { return inventory::expiry_reference_date(pool()); };
    auto stored = [&] { return sql_text("SELECT value FROM settings WHERE key = 'inventory_expiry_high_water'"); };
    pin_day("2026-03-10");
    EXPECT_EQ(reference(), "2026-03-10");
    pin_day("2026-03-09");  // clock set back a day
    EXPECT_EQ(reference(), "2026-03-10");
    EXPECT_EQ(stored(), "2026-03-10");
    pin_day("2026-03-12");  // moved ahead
    EXPECT_EQ(reference(), "2026-03-12");
    EXPECT_EQ(stored(), "2026-03-12");

    pin_day("2031-03-12");  // a clock once set years ahead
    // While the clock itself says 2031 that day is taken and stored; it is only dropped once the
    // clock is back in 2026.
    EXPECT_EQ(reference(), "2031-03-12");
    pin_day("2026-03-13");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reference(), "2026-03-13");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[inventory] "), std::string::npos);
    EXPECT_EQ(stored(), "2026-03-13");
    // A stored value that is not a date is replaced by the current day, so a damaged setting
    // repairs itself on the next read.
    sql("UPDATE settings SET value = 'garbage' WHERE key = 'inventory_expiry_high_water'");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reference(), "2026-03-13");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored(), "2026-03-13");
}

// The first read on 03-11 stores that day. Without it, the clock at 03-05 would make the lot of
// 03-10 usable again; with it, nothing is drawn and the whole 2 comes back as the rest.
TEST_F(LotsTest, SetBackClockKeepsExpiredLotsExpired) {
    const std::string id = item({{"name", "Vaccine"}, {"quantity_in_stock", 5}});
    lot("old", id, 5, "2026-03-10");
    pin_day("2026-03-11");
    EXPECT_EQ(inventory::expiry_reference_date(pool()), "2026-03-11");
    pin_day("2026-03-05");
    auto conn = pool().acquire();
    const std::string ref = inventory::expiry_reference_date(*conn);
    EXPECT_EQ(ref, "2026-03-11");
    auto drawn = inventory::consume_lots_fifo(*conn, id, ref, 2);
    EXPECT_TRUE(drawn.lots.empty());
    EXPECT_EQ(drawn.rest, 2);
}

// Drawing 7 empties the lot of March (5) and takes 2 from April. The undated lot comes after the
// dated ones and is not reached, and the lot that expired the day before the reference date is
// skipped although its expiry is the earliest.
TEST_F(LotsTest, RestockAndDrawFollowExpiryOrder) {
    const std::string id = item({{"name", "Resin"}});
    lot("mar", id, 5, "2026-03-31", "2026-01-01T00:00:00Z");
    lot("apr", id, 4, "2026-04-30", "2026-01-02T00:00:00Z");
    lot("undated", id, 10, "", "2026-01-03T00:00:00Z");
    lot("gone", id, 8, "2026-01-14", "2026-01-04T00:00:00Z");
    auto conn = pool().acquire();
    const std::string ref = "2026-01-15";
    auto drawn = inventory::consume_lots_fifo(*conn, id, ref, 7);
    ASSERT_EQ(drawn.lots.size(), 2u);
    EXPECT_EQ(drawn.lots[0], (std::pair<std::string, double>{"mar", 5}));
    EXPECT_EQ(drawn.lots[1], (std::pair<std::string, double>{"apr", 2}));
    EXPECT_EQ(drawn.rest, 0);
    EXPECT_EQ(lot_quantity("undated"), 10);

    // April holds 2 after the draw and takes the 3. Returned stock goes to a dated lot even though
    // the undated one is newer and fuller.
    auto restocked = inventory::restock_into_lot(*conn, id, ref, 3);
    ASSERT_EQ(restocked.lots.size(), 1u);
    EXPECT_EQ(restocked.lots[0].first, "apr");  // the dated lot expiring last
    EXPECT_TRUE(inventory::restock_into_lot(*conn, id, ref, 0).lots.empty());
    EXPECT_TRUE(inventory::consume_lots_fifo(*conn, id, ref, -1).lots.empty());
    // A lot whose expiry is the reference date is still usable.
    EXPECT_EQ(inventory::restock_into_lot(*conn, id, "2026-04-30", 1).lots[0].first, "apr");

    const std::string only_expired = item({{"name", "Old stock"}});
    lot("exp", only_expired, 2, "2026-01-14");
    // With only an expired lot to choose from, the full quantity comes back as the rest and the
    // caller has to account for it.
    auto none = inventory::restock_into_lot(*conn, only_expired, ref, 4);
    EXPECT_TRUE(none.lots.empty());
    EXPECT_EQ(none.rest, 4);
    EXPECT_EQ(lot_quantity("exp"), 2);
}

// From 2026-06-01, 30 days reach to 2026-07-01, so 06-11 is in and 08-01 is out. The empty,
// deleted and deleted-item lots all have dates inside the window, so each is left out for its own
// state and not for its date.
TEST_F(LotsTest, ExpiringWithinListsExpiredFirstAndSkipsTheRest) {
    pin_day("2026-06-01");
    const std::string id = item({{"name", "Vaccine"}});
    const std::string deleted_item = item({{"name", "Deleted"}});
    lot("last-year", id, 1, "2025-06-01");
    lot("soon", id, 1, "2026-06-11");
    lot("later", id, 1, "2026-08-01");
    lot("undated", id, 1, "");
    lot("empty", id, 0, "2026-06-02");
    lot("deleted", id, 1, "2026-06-03");
    lot("of-deleted", deleted_item, 1, "2026-06-03");
    sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id = 'deleted'");
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = '" + deleted_item + "'");
    Json rows = inventory::lots_expiring_within(pool(), 30);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "last-year");
    EXPECT_EQ(rows[1]["id"], "soon");
    EXPECT_EQ(rows[1]["item_name"], "Vaccine");
    // A day count this large cannot be added to a date, so it has to end in a command error and
    // not in an overflow.
    EXPECT_THROW(inventory::lots_expiring_within(pool(), std::numeric_limits<std::int64_t>::max()), core::CommandError);
}

}  // namespace
