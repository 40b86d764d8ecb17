// Treatment rooms, service lines with their set-aside twins, and the rules
// run after a received appointment row.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "scheduling/appointment.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Exercises treatment rooms, the service lines of an appointment and the rules applied to a
// received appointment row. Most steps go through the dispatcher and are then checked with direct
// SQL, because versions, change rows and audit rows do not show in the answers. Rows the commands
// would not produce, such as twin lines or a line for an absent service, are inserted by hand.
// Service line writes are handed to replaceable handlers in scheduling::services(), and the
// received-row rules are called directly inside a transaction the test opens.
class Rooms : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
    }
};

TEST_F(Rooms, UpsertListAndDelete) {
    // With only a name given, the room gets a generated id of 36 characters, is active and has
    // sort order 0.
    Json a = ok("upsert_operatory", Json{{"input", {{"name", "Sala 2"}}}});
    EXPECT_EQ(a["is_active"], 1);
    EXPECT_EQ(a["sort_order"], 0);
    EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
    // The input may also be an array, read by position as id, name, is_active and sort_order. The
    // boolean goes in as false and comes back as the integer 0.
    Json b = ok("upsert_operatory", Json{{"input", Json::array({"room-b", "Sala 1", false, 0})}});
    EXPECT_EQ(b, (Json{{"id", "room-b"}, {"name", "Sala 1"}, {"is_active", 0}, {"sort_order", 0}}));
    ok("upsert_operatory", Json{{"input", {{"id", "room-c"}, {"name", "Quirófano"}, {"sort_order", -1}}}});
    std::vector<std::string> names;
    // Sorted by sort_order, then by name: -1 puts Quirófano first, and the two rooms at 0 follow
    // alphabetically although Sala 2 was added earlier. An inactive room is still listed.
    for (const auto& r : ok("list_operatories")) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Quirófano", "Sala 1", "Sala 2"}));
    // A single upsert already leaves the row at version 2.
    EXPECT_EQ(sql_int("SELECT sync_version FROM operatories WHERE id = 'room-b'"), 2);
    EXPECT_EQ(error("upsert_operatory", Json{{"input", {{"sort_order", 1.5}, {"name", "x"}}}}),
              "invalid args `input` for command `upsert_operatory`: invalid type: floating point `1.5`, expected i64");
    // The array form has no defaults for missing positions: all four elements are needed, even
    // though the object form can leave some out.
    EXPECT_EQ(error("upsert_operatory", Json{{"input", Json::array({"x", "y"})}}),
              "invalid args `input` for command `upsert_operatory`: invalid length 2, expected struct "
              "UpsertOperatoryInput with 4 elements");

    // Three appointments in room b (one of them deleted) lose it, each with its change row.
    std::vector<std::string> ids{book_id(), book_id(), book_id()};
    // All three are assigned before one is marked deleted, so the deleted appointment still points
    // at the room when the room goes.
    for (const auto& id : ids) ok("set_appointment_operatory", Json{{"appointmentId", id}, {"operatoryId", "room-b"}});
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = '" + ids[2] + "'");
    // The room can still be read for a deleted appointment, which proves the link is there for
    // delete_operatory to clear.
    EXPECT_EQ(ok("get_appointment_operatory", Json{{"appointmentId", ids[2]}}), "room-b");
    // Taken as a baseline just before the deletion, because earlier steps may have logged updates
    // of their own; only the growth of three matters.
    const std::int64_t appointment_changes =
        sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'update'");
    EXPECT_TRUE(ok("delete_operatory", Json{{"id", "room-b"}}).is_null());
    // Counts every appointment, the deleted one included, so no row is left pointing at a removed
    // room.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE operatory_id IS NOT NULL"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND operation = 'update'"),
              appointment_changes + 3);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = 'room-b'"), 1);
    EXPECT_EQ(ok("list_operatories").size(), 2u);

    // An id that names no room removes nothing and audits nothing.
    EXPECT_TRUE(ok("delete_operatory", Json{{"id", "no-room"}}).is_null());
    // Counts delete entries for any entity, so the total staying at 1 shows the unknown id added
    // none.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete'"), 1);

    // A removed room stays removed when upserted, and cannot be given to an appointment.
    EXPECT_EQ(ok("upsert_operatory", Json{{"input", {{"id", "room-b"}, {"name", "Back"}}}})["name"], "Back");
    // The upsert answers with the new name, yet the list still has two rooms: writing to a removed
    // room changes its fields without bringing it back.
    EXPECT_EQ(ok("list_operatories").size(), 2u);
    // The same text is expected whether the room is removed or the appointment is unknown, so a
    // caller cannot tell the two cases apart by it.
    const char* no_rows = "no rows returned by a query that expected to return at least one row";
    EXPECT_EQ(error("set_appointment_operatory", Json{{"appointmentId", ids[0]}, {"operatoryId", "room-b"}}), no_rows);
    EXPECT_EQ(error("set_appointment_operatory", Json{{"appointmentId", "nothing"}, {"operatoryId", "room-c"}}),
              no_rows);
    // Neither refused call may leave a link behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE operatory_id IS NOT NULL"), 0);
    // Clearing needs no room; an unknown appointment has none.
    EXPECT_TRUE(ok("set_appointment_operatory", Json{{"appointmentId", ids[0]}}).is_null());
    EXPECT_TRUE(ok("get_appointment_operatory", Json{{"appointmentId", "nothing"}}).is_null());
}

// Adds one appointment and two known services to the fixture, with helpers that write lines and
// invoices directly. The tests share appt as the appointment everything hangs from.
class ServiceLines : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
        appt = book_id();
        // No row is made for svc-gone, which a later test uses as the service that does not exist.
        sql("INSERT INTO services (id, name) VALUES ('svc-clean', 'Limpieza'), ('svc-xray', 'Rayos X')");
    }
    // Inserts a line as given, with no check for twins; an empty appointment argument means appt.
    void line(const std::string& id, const std::string& service, double fee, int order = 0,
              const std::string& appointment = "") {
        // A line may name a service this computer has not received yet.
        auto conn = pool().acquire();
        // SQLite keeps this setting per connection, so the switch, the insert and the switch back
        // must all use the same conn. Leaving it off would let later users of the connection write
        // broken references.
        conn->execute("PRAGMA foreign_keys = OFF");
        conn->execute(fmt::format(
            "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at) "
            "VALUES ('{}', '{}', '{}', {}, {}, '2025-03-01')",
            id, appointment.empty() ? appt : appointment, service, fee, order));
        conn->execute("PRAGMA foreign_keys = ON");
    }
    // Writes an invoice for appt and, when billed is above zero, one service item for that amount.
    // The item's reference_id is the appointment's id, not the id of a service line.
    void invoice(const std::string& id, const std::string& number, const std::string& status, int withdrawal,
                 double billed) {
        sql(
            fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, withdrawal, "
                        "issue_date) VALUES ('{}', '{}', 'p-1', '{}', '{}', {}, '2025-03-07')",
                        id, number, appt, status, withdrawal));
        if (billed > 0) {
            sql(
                fmt::format("INSERT INTO invoice_items (id, invoice_id, item_type, reference_id, description, "
                            "quantity, unit_price) VALUES ('{}-i', '{}', 'service', '{}', 'x', 1, {})",
                            id, id, appt, billed));
        }
    }
    Json lines() { return ok("get_appointment_services", Json{{"appointmentId", appt}}); }
    std::string appt;
};

TEST_F(ServiceLines, TwinsShowOnceAndDisagreeingFeesAreReported) {
    // Legacy line beside a set-aside creation-key twin of the same service.
    line("legacy-1", "svc-clean", 100, 0);
    // The legacy line stays visible and this twin is set aside. Its fee of 120 against 100 is the
    // one real disagreement in the data.
    line("sk-2025-03-01T00:00:00.000000002Z-b", "svc-clean", 120, 1);
    // Two creation-key twins: the smaller id stays visible.
    line("sk-2025-03-01T00:00:00.000000001Z-a", "svc-xray", 50, 2);
    // Differs from its visible twin by 0.004, too little to be reported.
    line("sk-2025-03-01T00:00:00.000000003Z-c", "svc-xray", 50.004, 3);
    // A line of a service that does not exist.
    line("legacy-2", "svc-gone", 10, 4);

    Json list = lines();
    std::vector<std::string> shown;
    for (const auto& l : list) shown.push_back(l["id"]);
    // Two of the five lines are hidden. The rest follow order_index 0, 2 and 4, and the line with
    // an absent service is kept under a placeholder name.
    EXPECT_EQ(shown, (std::vector<std::string>{"legacy-1", "sk-2025-03-01T00:00:00.000000001Z-a", "legacy-2"}));
    EXPECT_EQ(list[0]["service_name"], "Limpieza");
    EXPECT_EQ(list[2]["service_name"], "Unknown Service");
    EXPECT_TRUE(ok("get_appointment_services", Json{{"appointmentId", "nothing"}}).empty());

    // Invoices: a live one that disagrees, one that agrees, and three that no
    // longer count (cancelled, withdrawn, deleted); a cancelled one with a
    // live payment still counts.
    double visible_total = 100 + 50 + 10;
    // Bills 100 where the visible lines add up to 160, so it needs a look; the next invoice bills
    // exactly 160 and does not.
    invoice("inv-1", "F-001", "issued", 0, 100);
    invoice("inv-2", "F-002", "issued", 0, visible_total);
    invoice("inv-3", "F-003", "cancelled", 0, 1);
    invoice("inv-4", "F-004", "issued", 1, 1);
    invoice("inv-5", "F-005", "issued", 0, 1);
    sql("UPDATE invoices SET is_deleted = 1 WHERE id = 'inv-5'");
    // Cancelled like inv-3 and billed the same amount, so the payment added next is the only
    // difference that puts it in the report.
    invoice("inv-6", "F-006", "cancelled", 0, 1);
    sql("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay-1', 'inv-6', 1, '2025-03-07')");

    Json report = ok("get_service_line_conflicts", Json{{"appointmentId", appt}});
    EXPECT_EQ(report["invoices_to_review"], (Json{"F-001", "F-006"}));
    ASSERT_EQ(report["items"].size(), 1u);  // the x-ray twin agrees within 0.005
    // Fees of the visible lines come as a list, while the set-aside line is reported with its own
    // id and fee.
    EXPECT_EQ(report["items"][0], (Json{{"service_id", "svc-clean"},
                                        {"service_name", "Limpieza"},
                                        {"kept_fees", {100.0}},
                                        {"kept_is_legacy", true},
                                        {"set_aside_line_id", "sk-2025-03-01T00:00:00.000000002Z-b"},
                                        {"set_aside_fee", 120.0}}));

    // Without disagreeing lines no invoice is read at all.
    sql("UPDATE appointment_services SET service_fee = 100.005 WHERE id = 'sk-2025-03-01T00:00:00.000000002Z-b'");
    // A difference of 0.005 is still within tolerance, so there are no items. F-001 continues to
    // bill 100 against 160, but with nothing in dispute it is not listed either.
    EXPECT_EQ(ok("get_service_line_conflicts", Json{{"appointmentId", appt}}),
              (Json{{"invoices_to_review", Json::array()}, {"items", Json::array()}}));
}

TEST_F(ServiceLines, WritesGoThroughTheVisitMaterialsSlots) {
    // Unset: the commands answer as unknown ones, before reading arguments.
    EXPECT_EQ(error("add_service_to_appointment"), "Command add_service_to_appointment not found");
    EXPECT_EQ(error("remove_service_from_appointment"), "Command remove_service_from_appointment not found");

    std::vector<scheduling::NewServiceLine> added;
    std::vector<std::string> removed;
    // The handler returns the new line's order index, or an empty optional when the service is
    // already on the appointment. It captures added by reference, so it may only be called while
    // this test is running.
    scheduling::services().add_appointment_service =
        [&](db::Pool&, const scheduling::NewServiceLine& l) -> std::optional<std::int32_t> {
        added.push_back(l);
        if (l.service_id == "svc-xray") return std::nullopt;
        return 3;
    };
    scheduling::services().remove_appointment_service = [&](db::Pool&, const std::string& id) {
        removed.push_back(id);
        return scheduling::ServiceLineRemoval{2, 1.5, 2};
    };
    // Positional input again: appointment, service, fee and a trailing null. The fee is an
    // integer, which is accepted for a decimal field.
    Json a = ok("add_service_to_appointment", Json{{"input", Json::array({appt, "svc-clean", 80, nullptr})}});
    // Must stop the test on failure, since added[0] is read right after.
    ASSERT_EQ(added.size(), 1u);
    // The command makes the id and the added_at stamp before calling the handler, and answers with
    // those same values; only order_index comes from the handler's result.
    EXPECT_EQ(added[0].id.rfind("sk-", 0), 0u);
    EXPECT_EQ(a["id"], added[0].id);
    EXPECT_EQ(a["service_name"], "Limpieza");
    EXPECT_EQ(a["order_index"], 3);
    EXPECT_EQ(a["added_at"], added[0].added_at);
    EXPECT_TRUE(a["added_by"].is_null());
    EXPECT_EQ(error("add_service_to_appointment",
                    Json{{"input", {{"appointment_id", appt}, {"service_id", "svc-xray"}, {"service_fee", 1}}}}),
              "This service is already on this appointment.");
    EXPECT_EQ(error("add_service_to_appointment", Json{{"input", {{"appointment_id", appt}, {"service_id", "x"}}}}),
              "invalid args `input` for command `add_service_to_appointment`: missing field `service_fee`");
    // The handler's 2, 1.5 and 2 come back under these three names, and the line id reaches it
    // unchanged.
    EXPECT_EQ(ok("remove_service_from_appointment", Json{{"appointmentServiceId", "line-9"}}),
              (Json{{"sources_consumed", 2}, {"quantity_released", 1.5}, {"provenance_rows", 2}}));
    EXPECT_EQ(removed, std::vector<std::string>{"line-9"});
}

class ReceivedRows : public SchedulingFixture {};

// Two separate rules act on each row. An answer given by someone other than the assigned staff
// member goes back to pending and loses its accepted_by; with no staff assigned it is left alone.
// Reminder stamps survive only if reminded_for matches the row's own date and start, here
// "2025-03-07 09:00". So moved-staff loses its answer but keeps its reminder, while unowned,
// reminded for 08:00, loses both.
TEST_F(ReceivedRows, AnswersAndRemindersKeepOnlyForTheirOwner) {
    add_patient();
    // Null inputs are stored as SQL NULL. The want_ fields spell it as the text NULL, because that
    // is how the columns are read back.
    struct Case {
        const char* id;
        const char* staff;
        const char* status;
        const char* accepted_by;
        const char* reminded_for;
        const char* want_status;
        const char* want_accepted_by;
        const char* want_reminded;
    } cases[] = {
        {"moved-staff", "s-b", "accepted", "s-a", "2025-03-07 09:00", "pending", "NULL", "2025-03-07 09:00"},
        {"own-answer", "s-a", "declined", "s-a", "2025-03-07 09:00", "declined", "s-a", "2025-03-07 09:00"},
        {"unowned", "s-a", "accepted", nullptr, "2025-03-07 08:00", "pending", "NULL", "NULL"},
        {"pending", "s-a", "pending", nullptr, nullptr, "pending", "NULL", "NULL"},
        {"no-staff", nullptr, "accepted", "s-a", "2025-03-07 09:00", "accepted", "s-a", "2025-03-07 09:00"},
    };
    auto lit = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
    for (const auto& c : cases) {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, staff_id, "
                        "assignment_status, accepted_by_staff_id, reminded_at, reminded_for) VALUES ('{}', 'p-1', "
                        "'2025-03-07', '09:00', '10:00', {}, {}, {}, {}, {})",
                        c.id, lit(c.staff), lit(c.status), lit(c.accepted_by), c.reminded_for ? "'sent'" : "NULL",
                        lit(c.reminded_for)));
        auto conn = pool().acquire();
        // The rules work on the caller's connection, so opening and committing the transaction is
        // the caller's job.
        db::Transaction tx(*conn);
        scheduling::apply_received_appointment_rules(*conn, c.id);
        tx.commit();
    }
    // Checked in a second loop, after the rules have run for all rows, so a run that disturbed
    // another appointment would be noticed.
    for (const auto& c : cases) {
        auto text = [&](const char* col) {
            return sql_text(fmt::format("SELECT COALESCE({}, 'NULL') FROM appointments WHERE id = '{}'", col, c.id));
        };
        EXPECT_EQ(text("assignment_status"), c.want_status) << c.id;
        EXPECT_EQ(text("accepted_by_staff_id"), c.want_accepted_by) << c.id;
        EXPECT_EQ(text("reminded_for"), c.want_reminded) << c.id;
        // Both reminder columns must be cleared or kept together. The std::string is needed
        // because comparing two char pointers would compare addresses, not text.
        EXPECT_EQ(text("reminded_at"), std::string(c.want_reminded) == "NULL" ? "NULL" : "sent") << c.id;
    }
}

}  // namespace
}  // namespace talvenora::testing
