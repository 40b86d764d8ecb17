// The notification scans through "run_notification_scans", with a pinned
// clock (2026-03-05 10:00 in America/Chicago) on a migrated encrypted database.
#include "notifications/scans.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "seed.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// Drives the scans through the command and judges them by the rows they leave in notifications;
// dismissed rows are filtered out by both readers below.
struct ScanTest : SeedingFixture {
    Json scan(std::optional<std::string> language = std::nullopt, const std::string& user = "u1") {
        Json args{{"userId", user}};
        if (language) args["language"] = *language;
        return ok("run_notification_scans", args);
    }
    // The open notifications of a type: "entity|title|message|priority|action" per row.
    std::vector<std::string> open_of(const std::string& type) {
        // entity_type follows the action as a sixth field. In SQLite a NULL in one column makes
        // the whole joined text NULL, so a row with any of these fields unset cannot match an
        // expected line.
        auto conn = pool().acquire();
        auto st = conn->prepare(
            "SELECT entity_id || '|' || title || '|' || message || '|' || priority || '|' || action_url || '|' || "
            "entity_type FROM notifications WHERE type = ? AND is_dismissed = 0 ORDER BY entity_id");
        st.bind(1, type);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
    // Gives only the ids, joined with | in the query's order, so expected strings must list them
    // sorted.
    std::string open_entities(const std::string& type) {
        return sql_list("SELECT entity_id FROM notifications WHERE is_dismissed = 0 AND type = '" + type +
                        "' ORDER BY entity_id");
    }
};

// One row of every kind, each text in both languages.
void seed_one_of_each(SeedingFixture& f) {
    f.patient("p1", "Ana", "López");
    f.item("gloves", "Gloves", "box", 3, 5, 2.0);   // -2 available: shown as 0, high
    f.item("gauze", "Gauze", "pack", 2.5, 0, 3.5);  // halves to even: 2 and 4
    // Not low stock, having no alert level, but short of the 2.5 planned below. Both 1.5 and 2.5
    // round to 2, so the text reads "need 2 syringe, only 2 on hand": the comparison uses the
    // exact figures, the text the rounded ones.
    f.item("resin", "Resin", "syringe", 1.5);
    // A lot expiring today is still "expiring" with normal priority; the one of yesterday is
    // "expired" and high. 4.5 units read as 4, half going to the even number.
    f.lot("lot-today", "gauze", "A-1", "2026-03-05", 4.5);
    f.lot("lot-past", "gauze", "B-2", "2026-03-04", 1);
    // The balance is 250.5 - 100.375 = 150.125, a tie that two decimals settle to the even 150.12.
    f.invoice("inv", "INV-7", "p1", 250.5, 100.375, "2026-03-01", "overdue");
    f.appointment("appt", "p1", "2026-03-05", "18:00");
    f.planned("appt", "resin", 2.5);
    f.followup("fu", "p1", "Check healing", "2026-03-06T10:00:00+00:00");
    f.recall("rc-exam", "p1", "exam", "2026-03-01");
    // exam has a label in each language; whitening has none and is shown as stored. The time in
    // this due value is dropped from the text, which gives the date only.
    f.recall("rc-other", "p1", "whitening", "2026-03-01T09:00:00Z");
}

TEST_F(ScanTest, EveryGeneratorsTextsInBothLanguages) {
    seed_one_of_each(*this);
    struct Expected {
        const char* type;
        std::vector<std::string> en, es;
    } expected[] = {
        {"low_stock",
         {"gauze|Low stock: Gauze|2 packs available (threshold 4).|normal|/inventory|inventory_item",
          "gloves|Low stock: Gloves|0 boxes available (threshold 2).|high|/inventory|inventory_item"},
         {"gauze|Inventario bajo: Gauze|2 paquetes disponibles (umbral 4).|normal|/inventory|inventory_item",
          "gloves|Inventario bajo: Gloves|0 cajas disponibles (umbral 2).|high|/inventory|inventory_item"}},
        {"expiring_lot",
         {"lot-past|Lot expired: Gauze B-2|1 unit, expires 03/04/2026.|high|/inventory|inventory_lot",
          "lot-today|Lot expiring: Gauze A-1|4 units, expires 03/05/2026.|normal|/inventory|inventory_lot"},
         {"lot-past|Lote vencido: Gauze B-2|1 unidad, vence 04/03/2026.|high|/inventory|inventory_lot",
          "lot-today|Lote por vencer: Gauze A-1|4 unidades, vence 05/03/2026.|normal|/inventory|inventory_lot"}},
        {"overdue_invoice",
         {"inv|Overdue invoice INV-7|Balance 150.12 past due (due 03/01/2026).|normal|/billing|invoice"},
         {"inv|Factura vencida INV-7|Saldo 150.12 vencido (vencía 01/03/2026).|normal|/billing|invoice"}},
        {"appointment_reminder",
         {"appt|Upcoming: Ana López|03/05/2026 at 18:00|normal|/appointments|appointment"},
         {"appt|Próxima cita: Ana López|05/03/2026 a las 18:00|normal|/appointments|appointment"}},
        {"followup_reminder",
         {"fu|Follow-up: Ana López|Check healing (due 03/06/2026)|normal|/patients/p1?tab=followups|patient_followup"},
         {"fu|Seguimiento: Ana López|Check healing (vence 06/03/2026)|normal|/patients/p1?tab=followups|"
          "patient_followup"}},
        {"inventory_shortfall",
         {"resin|Not enough stock: Resin|Upcoming appointments need 2 syringe, only 2 on hand.|high|/inventory|"
          "inventory_item"},
         {"resin|Inventario insuficiente: Resin|Las próximas citas necesitan 2 syringe, solo hay 2.|high|/inventory|"
          "inventory_item"}},
        {"recare_reminder",
         {"rc-exam|Recall due: Ana López|Exam (due 03/01/2026)|normal|/odontogram?patient=p1|patient_recare",
          "rc-other|Recall due: Ana López|whitening (due 03/01/2026)|normal|/odontogram?patient=p1|patient_recare"},
         {"rc-exam|Revisión pendiente: Ana López|Examen (vencía 01/03/2026)|normal|/odontogram?patient=p1|"
          "patient_recare",
          "rc-other|Revisión pendiente: Ana López|whitening (vencía 01/03/2026)|normal|/odontogram?patient=p1|"
          "patient_recare"}},
    };
    const Json counts{{"low_stock_created", 2},
                      {"overdue_invoices_created", 1},
                      {"appointment_reminders_created", 1},
                      {"followup_reminders_created", 1},
                      {"inventory_shortfalls_created", 1},
                      {"recare_reminders_created", 2},
                      {"expiring_lots_created", 2},
                      {"resolved_dismissed", 0}};
    // Only the exact "es" selects Spanish here. Upper case, a region suffix or no language at all
    // falls back to English.
    struct Language {
        std::optional<std::string> value;
        bool spanish;
    } languages[] = {{"es", true}, {"en", false}, {"ES", false}, {"es-MX", false}, {std::nullopt, false}};
    for (const auto& language : languages) {
        // Notifications still open would keep the next pass from creating them again, and its
        // created counts would be 0.
        sql("DELETE FROM notifications");
        EXPECT_EQ(scan(language.value).dump(), counts.dump()) << language.value.value_or("(none)");
        for (const auto& e : expected)
            EXPECT_EQ(open_of(e.type), language.spanish ? e.es : e.en)
                << e.type << " " << language.value.value_or("(none)");
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE user_id <> 'u1' OR is_read <> 0 OR "
                      "expires_at IS NOT NULL OR created_at <> '2026-03-05T16:00:00+00:00'"),
              0);
}

// A unit of count stored by name reads in the text's language and agrees with
// the figure; a symbol or a unit of the practice's own stays as stored.
TEST_F(ScanTest, LowStockWordsTheUnitByLanguageAndNumber) {
    item("one", "Swabs", "units", 1, 0, 3.0);
    // A stored Spanish plural with a capital and surrounding spaces is still recognised, and comes
    // out as "units" in English.
    item("many", "Caps", " Unidades ", 4, 0, 5.0);
    item("rinse", "Rinse", "ml", 1, 0, 2.0);
    // With 0 available the priority is high, while the rows with 1 or 4 left stay normal.
    item("own", "Resin", "syringe", 0, 0, 1.0);
    const std::vector<std::string> en{
        "many|Low stock: Caps|4 units available (threshold 5).|normal|/inventory|inventory_item",
        "one|Low stock: Swabs|1 unit available (threshold 3).|normal|/inventory|inventory_item",
        "own|Low stock: Resin|0 syringe available (threshold 1).|high|/inventory|inventory_item",
        "rinse|Low stock: Rinse|1 ml available (threshold 2).|normal|/inventory|inventory_item"};
    // The Spanish adjective follows the number even where the unit does not change: "1 ml
    // disponible", but "0 syringe disponibles".
    const std::vector<std::string> es{
        "many|Inventario bajo: Caps|4 unidades disponibles (umbral 5).|normal|/inventory|inventory_item",
        "one|Inventario bajo: Swabs|1 unidad disponible (umbral 3).|normal|/inventory|inventory_item",
        "own|Inventario bajo: Resin|0 syringe disponibles (umbral 1).|high|/inventory|inventory_item",
        "rinse|Inventario bajo: Rinse|1 ml disponible (umbral 2).|normal|/inventory|inventory_item"};
    scan("en");
    EXPECT_EQ(open_of("low_stock"), en);
    sql("DELETE FROM notifications");
    scan("es");
    EXPECT_EQ(open_of("low_stock"), es);
}

// Each notification keeps the values its texts were filled with, the same
// whatever the scan's language, so the interface can word it in the language
// its reader uses later.
TEST_F(ScanTest, NotificationsKeepTheValuesOfTheirTexts) {
    seed_one_of_each(*this);
    // Figures are the rounded strings the texts show, such as "150.12". Units, recall types and
    // due values stay as stored, so pack, exam and the full timestamp appear unworded, since their
    // wording depends on the language.
    const std::vector<std::string> expected{
        R"(appt|{"params":{"first_name":"Ana","last_name":"López","date":"2026-03-05","time":"18:00"}})",
        R"(fu|{"params":{"patient":"Ana López","reason":"Check healing","due":"2026-03-06T10:00:00+00:00"}})",
        R"(gauze|{"params":{"name":"Gauze","unit":"pack","available":"2","threshold":"4"}})",
        R"(gloves|{"params":{"name":"Gloves","unit":"box","available":"0","threshold":"2"}})",
        R"(inv|{"params":{"number":"INV-7","balance":"150.12","due":"2026-03-01"}})",
        R"(lot-past|{"params":{"item":"Gauze","lot":"B-2","quantity":"1","expiry":"2026-03-04","expired":true}})",
        R"(lot-today|{"params":{"item":"Gauze","lot":"A-1","quantity":"4","expiry":"2026-03-05","expired":false}})",
        R"(rc-exam|{"params":{"patient":"Ana López","recare_type":"exam","due":"2026-03-01"}})",
        R"(rc-other|{"params":{"patient":"Ana López","recare_type":"whitening","due":"2026-03-01T09:00:00Z"}})",
        R"(resin|{"params":{"name":"Resin","unit":"syringe","required":"2","on_hand":"2"}})",
    };
    for (const char* language : {"en", "es"}) {
        sql("DELETE FROM notifications");
        scan(language);
        auto conn = pool().acquire();
        auto st = conn->prepare("SELECT entity_id || '|' || metadata FROM notifications ORDER BY entity_id");
        std::vector<std::string> got;
        while (st.step()) got.push_back(st.text(0));
        EXPECT_EQ(got, expected) << language;
    }
}

TEST_F(ScanTest, NumberForms) {
    // Ties go to the even neighbour: 0.5 down to 0, 1.5 up to 2.
    EXPECT_EQ(notifications::whole_number(0.5), "0");
    EXPECT_EQ(notifications::whole_number(1.5), "2");
    // Rounding -0.4 gives negative zero, whose sign must not reach the text.
    EXPECT_EQ(notifications::whole_number(-0.4), "0");
    EXPECT_EQ(notifications::whole_number(1234567.6), "1234568");
    // 0.125 and 0.375 are exact in binary, so these are true ties: 12.5 hundredths go to 12 and
    // 37.5 to 38.
    EXPECT_EQ(notifications::two_decimals(0.125), "0.12");
    EXPECT_EQ(notifications::two_decimals(0.375), "0.38");
    EXPECT_EQ(notifications::two_decimals(1234.5), "1234.50");
}

// Which rows qualify: everything a generator leaves out, beside what it keeps.
// The scans run as the window starts: the shortfall scan walks the entries of
// the days ahead in the covering day index and finds each one's planned
// materials by its id, reading no appointment row and not every material
// ever planned.
TEST_F(ScanTest, ShortfallScanReadsOnlyTheDaysAheadInAnIndex) {
    auto conn = pool().acquire();
    // Asks SQLite for its plan without running the query; column 3 of each row is the text of one
    // step.
    auto plan = conn->prepare(std::string("EXPLAIN QUERY PLAN ") + notifications::kInventoryShortfallSql);
    plan.bind(1, "2026-05-04");
    std::string detail;
    while (plan.step()) detail += plan.text(3) + "\n";
    // rfind with position 0 tests that the plan starts with this step, so appointments must be the
    // outer loop, and COVERING means its table rows are not read. Aliases and index names are part
    // of the text: renaming one in the query or schema means changing it here too.
    EXPECT_EQ(detail.rfind("SEARCH a USING COVERING INDEX idx_appointments_day_figures (date>?)", 0), 0u) << detail;
    EXPECT_NE(detail.find("SEARCH amp USING INDEX idx_apt_materials_planned_apt (appointment_id=?)"), std::string::npos)
        << detail;
    // SQLite writes SCAN for a walk over a whole table or index, so one such step anywhere fails.
    EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
}

TEST_F(ScanTest, GeneratorsLeaveOutWhatDoesNotQualify) {
    patient("p1", "Ana", "López");
    patient("gone", "Old", "Patient", std::nullopt, std::nullopt, 1);
    // Stock equal to the alert level already counts as low.
    item("at-alert", "At alert", "u", 2, 0, 2.0);
    item("above", "Above", "u", 3, 0, 2.0);
    // An alert level of 0 gives no warning, even with 0 in stock.
    item("zero-alert", "Zero alert", "u", 0, 0, 0.0);
    item("inactive", "Inactive", "u", 0, 0, 5.0, 0);
    lot("far", "above", "F", "2026-04-05", 3);   // 31 days ahead
    // The window is inclusive: 30 days from March 5 is April 4, and the lot of April 5 is left
    // out.
    lot("near", "above", "N", "2026-04-04", 3);  // 30 days ahead
    invoice("paid", "I-1", "p1", 10, 10, "2026-03-01", "paid");
    invoice("draft", "I-2", "p1", 10, std::nullopt, "2026-03-01", "draft");
    invoice("cancelled", "I-3", "p1", 10, std::nullopt, "2026-03-01", "cancelled");
    // Still marked sent, but 10 - 10 leaves no balance, so it is not overdue.
    invoice("covered", "I-4", "p1", 10, 10, "2026-03-01", "sent");
    // An invoice becomes overdue the day after its due date.
    invoice("due-today", "I-5", "p1", 10, std::nullopt, "2026-03-05", "sent");
    invoice("no-date", "I-6", "p1", 10, std::nullopt, "", "sent");
    invoice("overdue", "I-7", "p1", 10, 2.5, "2026-03-04", "sent");
    appointment("cancelled", "p1", "2026-03-05", "18:00", std::nullopt, "cancelled");
    appointment("no-show", "p1", "2026-03-05", "18:00", std::nullopt, "no-show");
    appointment("of-gone", "gone", "2026-03-05", "18:00");
    appointment("confirmed", "p1", "2026-03-05", "18:00", std::nullopt, "confirmed");
    followup("done", "p1", "r", "2026-03-01T00:00:00Z");
    sql("UPDATE patient_followups SET completed_at = '2026-03-02T00:00:00Z' WHERE id = 'done'");
    // Due over two months ago and still listed: age alone does not drop a follow-up that is not
    // completed.
    followup("overdue-fu", "p1", "r", "2026-01-01T00:00:00Z");
    recall("inactive", "p1", "exam", "2026-03-01", 0);
    recall("no-due", "p1", "exam", std::nullopt);
    scan();
    EXPECT_EQ(open_entities("low_stock"), "at-alert");
    EXPECT_EQ(open_entities("expiring_lot"), "near");
    EXPECT_EQ(open_entities("overdue_invoice"), "overdue");
    EXPECT_EQ(open_entities("appointment_reminder"), "confirmed");
    EXPECT_EQ(open_entities("followup_reminder"), "overdue-fu");
    EXPECT_EQ(open_entities("recare_reminder"), "");
}

// Reminder lead times against the pinned clock: 2026-03-05 10:00 CST (16:00Z).
TEST_F(ScanTest, AppointmentReminderFallsDueAtStartLessLead) {
    patient("p1", "Ana", "López");
    struct Case {
        const char* id;
        const char* date;
        const char* start;
        // The lead in minutes. Absent and negative both act as 24 hours: with now at 10:00 on the
        // 5th, 09:59 and 10:00 on the 6th are due and 10:01 is not.
        std::optional<long long> minutes;
        // The moment itself counts: 11:30 less 90 minutes is 10:00, due now, while 11:31 has a
        // minute to wait.
        bool due;
    } cases[] = {
        {"lead-0", "2026-03-05", "10:30", 0, false},
        {"lead-90-at", "2026-03-05", "11:30", 90, true},
        {"lead-90-after", "2026-03-05", "11:31", 90, false},
        {"none-at", "2026-03-06", "10:00", std::nullopt, true},
        {"none-after", "2026-03-06", "10:01", std::nullopt, false},
        {"minus-30-before", "2026-03-06", "09:59", -30, true},
        {"minus-30-after", "2026-03-06", "10:01", -30, false},
        // 10:30:15 tomorrow less 24.5 hours: 15 seconds from now.
        {"seconds-read", "2026-03-06", "10:30:15", 1470, false},
        {"seconds-zero", "2026-03-06", "10:30:00", 1470, true},
        // A start that does not read is midnight.
        {"start-unread", "2026-03-06", "soon", std::nullopt, true},
        {"date-unread", "2026-03-05x", "10:00", 90, false},
        {"day-8", "2026-03-13", "09:00", 20000, true},
        {"day-9", "2026-03-14", "09:00", 20000, false},
        {"lead-huge", "2026-03-06", "09:00", 9'000'000'000'000'000'000LL, false},
    };
    // 20,000 minutes are almost 14 days, so that lead would reach both day-8 and day-9; only the
    // first is due, because the scan looks no further than the date 8 days ahead. The huge lead
    // fits in 64 bits as minutes but not as seconds, and its appointment gets no reminder.
    for (const auto& c : cases) appointment(c.id, "p1", c.date, c.start, c.minutes);
    Json counts = scan();
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.due) expected.push_back(c.id);
    std::sort(expected.begin(), expected.end());
    std::string joined;
    for (const auto& e : expected) joined += (joined.empty() ? "" : "|") + e;
    EXPECT_EQ(open_entities("appointment_reminder"), joined);
    EXPECT_EQ(counts["appointment_reminders_created"], expected.size());
}

// "Upcoming" is only for what is still ahead: at 16:30 an appointment of
// 00:05 that day, still marked scheduled, gets no reminder, and the one made
// for it before it began is dismissed. Follow-ups and recalls keep theirs.
TEST_F(ScanTest, NoUpcomingReminderOnceTheStartHasPassed) {
    patient("p1", "Ana", "López");
    appointment("early", "p1", "2026-03-05", "00:05");
    // Starts exactly at the second scan's time and counts as begun, so its reminder is dismissed
    // along with the one for early.
    appointment("at-now", "p1", "2026-03-05", "16:30");
    appointment("ahead", "p1", "2026-03-05", "16:31");
    appointment("tomorrow", "p1", "2026-03-06", "09:00");
    followup("fu-overdue", "p1", "Call back", "2026-03-01T00:00:00Z");
    recall("rc-overdue", "p1", "exam", "2026-03-01");
    struct Case {
        const char* now;  // local 00:00 and 16:30 in America/Chicago (CST)
        const char* open;
        // Made by that scan alone: the second finds ahead already open and adds only tomorrow, by
        // then 16.5 hours away.
        std::int64_t created;
    } cases[] = {
        {"2026-03-05T06:00:00Z", "ahead|at-now|early", 3},  // tomorrow 09:00 is 33 hours away
        {"2026-03-05T22:30:00Z", "ahead|tomorrow", 1},
    };
    // The order matters: both scans share one database, and the second can dismiss only what the
    // first created.
    for (const auto& c : cases) {
        core::TimePoint t;
        ASSERT_TRUE(core::parse_time(c.now, t));
        set_now(t);
        Json counts = scan();
        EXPECT_EQ(open_entities("appointment_reminder"), c.open) << c.now;
        EXPECT_EQ(counts["appointment_reminders_created"], c.created) << c.now;
    }
    EXPECT_EQ(sql_list("SELECT entity_id FROM notifications WHERE type = 'appointment_reminder' AND is_dismissed = 1 "
                       "ORDER BY entity_id"),
              "at-now|early");
    EXPECT_EQ(open_entities("followup_reminder"), "fu-overdue");
    EXPECT_EQ(open_entities("recare_reminder"), "rc-overdue");
}

// A start the clock skips is taken an hour later; one it passes twice, at
// the first pass.
TEST_F(ScanTest, DaylightSavingStarts) {
    patient("p1", "Ana", "López");
    // Less the hour of lead, the reminder falls due at 07:30Z; at 07:20Z nothing is open yet.
    appointment("spring", "p1", "2026-03-08", "02:30", 60);  // no 02:30 that night: 03:30 CDT = 08:30Z
    // Taking the first pass, 06:30Z less an hour is 05:30Z. With the second pass it would be
    // 06:30Z and the last scan would find nothing.
    appointment("autumn", "p1", "2026-11-01", "01:30", 60);  // 01:30 CDT = 06:30Z, then 01:30 CST = 07:30Z
    struct Case {
        const char* now;
        const char* open;
    } cases[] = {
        {"2026-03-08T07:20:00Z", ""},
        {"2026-03-08T07:30:00Z", "spring"},
        {"2026-11-01T05:20:00Z", ""},
        {"2026-11-01T05:30:00Z", "autumn"},
    };
    // By November the spring appointment has passed, so the empty result at 05:20Z also shows its
    // reminder dismissed.
    for (const auto& c : cases) {
        core::TimePoint t;
        ASSERT_TRUE(core::parse_time(c.now, t));
        set_now(t);
        scan();
        EXPECT_EQ(open_entities("appointment_reminder"), c.open) << c.now;
    }
}

// Due times are compared as instants whatever their form; the limits are now
// plus 24 hours for follow-ups (2026-03-06T16:00Z) and now for recalls
// (2026-03-05T16:00Z).
TEST_F(ScanTest, DueTimesCompareAsInstants) {
    patient("p1", "Ana", "López");
    // Comparing the texts would get some rows wrong. 20:00+05:00 is 15:00Z and within the limit
    // though it sorts after 16:00, and 11:00-06:00 is 17:00Z and out though it sorts before. A
    // time with a space and no zone is read as UTC: 15:59:59 taken as Chicago time would be
    // 21:59:59Z and out. A bare date counts from the start of its day.
    struct Case {
        const char* id;
        const char* due;
        // The limit itself is included: 16:00:00 UTC is in, a second later is out.
        bool listed;
    } followups[] =
        {
            {"z-23h", "2026-03-06T15:00:00Z", true},
            {"z-25h", "2026-03-06T17:00:00Z", false},
            {"utc-in", "2026-03-06T16:00:00+00:00", true},
            {"utc-out", "2026-03-06T16:00:01+00:00", false},
            {"minus6-in", "2026-03-06T09:30:00-06:00", true},
            {"minus6-out", "2026-03-06T11:00:00-06:00", false},
            {"plus5-in", "2026-03-06T20:00:00+05:00", true},
            {"sqlite-in", "2026-03-06 15:59:59", true},
            {"sqlite-out", "2026-03-06 16:00:01", false},
            {"date-in", "2026-03-06", true},
            {"date-out", "2026-03-07", false},
            {"overdue", "2025-12-01T08:00:00Z", true},
        },
      recalls[] = {
          {"z-in", "2026-03-05T08:00:00Z", true},
          {"z-out", "2026-03-05T16:00:01Z", false},
          {"utc-in", "2026-03-05T16:00:00+00:00", true},
          {"minus6-in", "2026-03-05T10:00:00-06:00", true},
          {"minus6-out", "2026-03-05T10:00:01-06:00", false},
          {"sqlite-in", "2026-03-05 15:59:00", true},
          {"sqlite-out", "2026-03-05 16:00:01", false},
          {"date-in", "2026-03-05", true},
          {"date-out", "2026-03-06", false},
      };
    // Follow-ups and recalls share some ids, such as utc-in, so each kind keeps its own list and
    // is looked up by type.
    std::vector<std::string> fu_expected, rc_expected;
    for (const auto& c : followups) {
        followup(c.id, "p1", "r", c.due);
        if (c.listed) fu_expected.push_back(c.id);
    }
    for (const auto& c : recalls) {
        recall(c.id, "p1", "exam", c.due);
        if (c.listed) rc_expected.push_back(c.id);
    }
    scan();
    auto join = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
        return out;
    };
    EXPECT_EQ(open_entities("followup_reminder"), join(fu_expected));
    EXPECT_EQ(open_entities("recare_reminder"), join(rc_expected));
}

TEST_F(ScanTest, LaterRunsCreateOnlyWhatIsNewAndDismissWhatIsResolved) {
    seed_one_of_each(*this);
    scan();
    // Ids rather than a count, so that deleting a notification and making it anew would show.
    const std::string first = sql_list("SELECT id FROM notifications ORDER BY id");
    // With clock and data unchanged a second scan must do nothing, so every count is 0,
    // resolved_dismissed included.
    Json again = scan();
    for (const auto& [key, value] : again.items()) EXPECT_EQ(value, 0) << key;
    EXPECT_EQ(sql_list("SELECT id FROM notifications ORDER BY id"), first);

    // Read: still open, not made again. Dismissed: made again while the condition holds.
    sql("UPDATE notifications SET is_read = 1 WHERE entity_id = 'gauze' AND type = 'low_stock'");
    sql("UPDATE notifications SET is_dismissed = 1 WHERE entity_id = 'gloves' AND type = 'low_stock'");
    // Stock recovers; the appointment moves beyond its reminder time; the invoice is paid.
    sql("UPDATE inventory_items SET quantity_in_stock = 50 WHERE id = 'resin'");
    sql("UPDATE appointments SET date = '2026-03-07' WHERE id = 'appt'");
    sql("UPDATE invoices SET status = 'paid' WHERE id = 'inv'");
    Json third = scan();
    // Only gloves is made again; gauze was merely read and is still open.
    EXPECT_EQ(third["low_stock_created"], 1);
    // The shortfall for resin, the appointment reminder and the overdue invoice. The gloves
    // notification dismissed by hand is not counted.
    EXPECT_EQ(third["resolved_dismissed"], 3);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications WHERE type = 'low_stock' AND entity_id = 'gloves'"), 2);
    EXPECT_EQ(open_entities("low_stock"), "gauze|gloves");
    EXPECT_EQ(open_entities("inventory_shortfall"), "");
    EXPECT_EQ(open_entities("appointment_reminder"), "");
    EXPECT_EQ(open_entities("overdue_invoice"), "");
    // Dismissal by a scan also stamps read_at with the clock's time.
    EXPECT_EQ(sql_text("SELECT read_at FROM notifications WHERE entity_id = 'resin'"), "2026-03-05T16:00:00+00:00");

    // Nothing qualifies any more: every open scan notification with an entity
    // goes; others stay.
    sql("INSERT INTO notifications (id, user_id, type, title, message, entity_id, created_at) VALUES "
        "('other-type', 'u1', 'org_sync_failed', 't', 'm', 'org', '2026-01-01'), "
        "('no-entity', 'u1', 'low_stock', 't', 'm', NULL, '2026-01-01'), "
        "('other-user', 'u2', 'low_stock', 't', 'm', 'gauze', '2026-01-01')");
    // Rows that point at others go first: planned materials before appointments, lots before
    // items.
    sql("DELETE FROM appointment_materials_planned; DELETE FROM appointments; DELETE FROM inventory_lots; "
        "DELETE FROM inventory_items; DELETE FROM invoices; DELETE FROM patient_followups; DELETE FROM patient_recare");
    // Taken from the table just before the scan, here 7: two low stock, two lots, one follow-up
    // and two recalls. The filters leave out the three rows inserted above, which the scan must
    // not touch: another type, no entity, another user.
    const std::int64_t open_before = sql_int(
        "SELECT COUNT(*) FROM notifications WHERE user_id = 'u1' AND is_dismissed = 0 AND entity_id IS NOT NULL "
        "AND type <> 'org_sync_failed'");
    EXPECT_EQ(scan()["resolved_dismissed"], open_before);
    EXPECT_EQ(sql_list("SELECT id FROM notifications WHERE is_dismissed = 0 ORDER BY id"),
              "no-entity|other-type|other-user");
}

// Eight scans at once for one user leave one open notification per type and
// entity, and the counts add up to the rows made.
TEST_F(ScanTest, ConcurrentScansForOneUserCreateEachNotificationOnce) {
    patient("p1", "Ana", "López");
    // Each round gives one item low on stock, one lot expiring in 5 days and one appointment 2
    // hours ahead, so 150 rounds make 450 notifications.
    for (int i = 0; i < 150; ++i) {
        item(fmt::format("item-{:03d}", i), "Item", "u", 0, 0, 5.0);
        lot(fmt::format("lot-{:03d}", i), fmt::format("item-{:03d}", i), "L", "2026-03-10", 1);
        appointment(fmt::format("appt-{:03d}", i), "p1", "2026-03-05", "12:00");
    }
    // Sized before any thread starts, so each thread writes its own element without a lock and the
    // vector never reallocates.
    std::vector<Json> results(8);
    std::vector<std::thread> threads;
    // t is captured by value, since the loop goes on changing it while the threads run.
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { results[t] = call("run_notification_scans", Json{{"userId", "u1"}}).value; });
    for (auto& th : threads) th.join();
    std::int64_t created = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r.is_object()) << r.dump();
        created += r["low_stock_created"].get<std::int64_t>() + r["expiring_lots_created"].get<std::int64_t>() +
                   r["appointment_reminders_created"].get<std::int64_t>();
    }
    // A scan counts only the rows it inserted itself. If two scans both counted one, the sum would
    // pass 450.
    EXPECT_EQ(created, 450);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notifications"), 450);
    // The total alone could hide one notification made twice and another left out, so duplicates
    // are looked for separately.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM (SELECT 1 FROM notifications WHERE is_dismissed = 0 "
                      "GROUP BY type, entity_id HAVING COUNT(*) > 1)"),
              0);
}

}  // namespace
