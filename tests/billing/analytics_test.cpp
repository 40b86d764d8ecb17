// The dashboard and financial figures through the dispatcher, with the clock
// and the time zone pinned.
#include "billing/analytics.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

// The helpers write rows straight into the tables with SQL, so a test decides exactly what exists,
// and the figures are then read through the commands. The rows belong to patient p1, which the
// helpers expect to be there already. A test pins the clock before it asks for anything that
// depends on today or on the current month.
class AnalyticsTest : public BillingFixture {
protected:
    // Pins now to the given UTC instant and the local zone to `tz`.
    void pin(int y, int m, int d, int h, const char* tz = "UTC") {
        setenv("TZ", tz, 1);
        // The C library rereads TZ when tzset is called, so the change of environment has to come
        // before it.
        tzset();
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        // timegm reads the fields as UTC whatever TZ was just set to, so the hour passed in is a
        // UTC hour. For example, hour 3 on 1 March with Mexico City as the zone is 21:00 on 28
        // February there.
        const auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
        // The instant is captured by value, so the clock stands still until the next pin, however
        // long the test takes.
        core::Clock::set_source([t] { return t; });
    }
    void TearDown() override {
        BillingFixture::TearDown();
        // TZ belongs to the whole process, so a zone left behind by one test would shift the local
        // days of the next one.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // One counter numbers appointments, used materials and payments alike. Two appointments
    // followed by a used material become a1, a2 and u3, so a test that names a1 must insert its
    // appointments before it calls the other helpers.
    int n_ = 0;
    // The rows differ in id, date and status alone. A count of 0 inserts nothing, which the growth
    // cases use for an empty month.
    void appt(const std::string& date, const std::string& status, int times = 1) {
        for (int i = 0; i < times; ++i) {
            const std::string id = "a" + std::to_string(++n_);
            sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) "
                "VALUES ('" +
                id + "', 'p1', '" + date + "', '09:00', '09:30', '" + status + "', 'consultation')");
        }
    }
    // The cost of a row is quantity times unit cost, so used("a1", 2, 5) adds 10. No item is
    // named, so these rows serve the cost figures; figures per item need the use helper of the
    // derived class.
    void used(const std::string& appointment, double qty, double cost, int deleted = 0) {
        sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost, is_deleted) VALUES "
            "('u" +
            std::to_string(++n_) + "', '" + appointment + "', " + std::to_string(qty) + ", " + std::to_string(cost) +
            ", " + std::to_string(deleted) + ")");
    }
    // The currency goes into the statement as raw SQL, so the caller brings the quotes or writes
    // NULL. A non-empty extra replaces the default tail and must start with a comma and give both
    // status and is_deleted.
    void inv(const std::string& id, const std::string& currency, const std::string& extra = "") {
        sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, currency, status, is_deleted) VALUES "
            "('" +
            id + "', 'N-" + id + "', 'p1', '2026-01-01', " + currency + (extra.empty() ? ", 'draft', 0" : extra) + ")");
    }
    // The payment date, not the invoice's fixed issue date, decides which month the money falls
    // in. It may carry a time of day.
    void paid(const std::string& invoice, double amount, const std::string& date, int deleted = 0) {
        sql("INSERT INTO payments (id, invoice_id, amount, payment_date, is_deleted) VALUES ('y" +
            std::to_string(++n_) + "', '" + invoice + "', " + std::to_string(amount) + ", '" + date + "', " +
            std::to_string(deleted) + ")");
    }
};

// The spellings 'usd' and 'USD ' fold into one USD bucket of 100 + 50 = 150. A blank currency and
// a NULL one share the null bucket, 7.5 + 2.5 = 10. The list runs by currency code with null at
// the end.
TEST_F(AnalyticsTest, RevenueIsBucketedPerCurrencyAndNeverAddedAcross) {
    pin(2026, 3, 15, 12);
    inv("i1", "'usd'");
    inv("i2", "'USD '");
    inv("i3", "'  '");
    inv("i4", "'MXN'");
    inv("i5", "'EUR'", ", 'cancelled', 1");  // cancelled and deleted: its payments still count
    inv("i6", "NULL");
    paid("i1", 100, "2026-03-02");
    // A payment late on the last day belongs to March. As text this value sorts after "2026-03-31"
    // but before "2026-04-01", so the month needs an exclusive end on the first of the next month.
    paid("i2", 50, "2026-03-31T23:00:00");
    paid("i3", 7.5, "2026-03-10");
    paid("i6", 2.5, "2026-03-10");
    paid("i4", 20, "2026-03-03");
    paid("i5", 30, "2026-03-04");
    paid("i1", 999, "2026-04-01");     // next month
    paid("i1", 999, "2026-02-28");     // last month
    paid("i4", 999, "2026-03-05", 1);  // voided
    auto stats = ok("get_revenue_stats");
    EXPECT_EQ(stats["revenue_by_currency"].dump(),
              R"([{"currency":"EUR","amount":30.0},{"currency":"MXN","amount":20.0},)"
              R"({"currency":"USD","amount":150.0},{"currency":null,"amount":10.0}])");

    // A month without payments has an empty list, no zero entry.
    pin(2026, 5, 15, 12);
    // With no completed appointment the average is 0.0 and not the result of a division by zero.
    EXPECT_EQ(ok("get_revenue_stats").dump(),
              R"({"revenue_by_currency":[],"total_cost_this_month":0.0,"completed_appointments_this_month":0,)"
              R"("avg_cost_per_appointment":0.0})");
}

// The cost is 2 * 5 = 10, from the one live row on a completed visit. The average divides by both
// completed visits, although a2 used no material, which gives 5.0.
TEST_F(AnalyticsTest, RevenueStatsCostOfCompletedAppointments) {
    pin(2026, 3, 15, 12);
    appt("2026-03-02", "completed");  // a1
    appt("2026-03-03", "completed");  // a2
    appt("2026-03-04", "cancelled");  // a3
    used("a1", 2, 5);
    used("a1", 1, 100, 1);  // deleted
    used("a3", 1, 40);      // not completed: not in this figure
    auto s = ok("get_revenue_stats");
    EXPECT_EQ(s["total_cost_this_month"], 10.0);
    EXPECT_EQ(s["completed_appointments_this_month"], 2);
    EXPECT_EQ(s["avg_cost_per_appointment"], 5.0);
}

TEST_F(AnalyticsTest, DashboardWeekRunsMondayToSunday) {
    appt("2026-03-08", "scheduled");  // Sunday before
    appt("2026-03-09", "scheduled");  // Monday
    appt("2026-03-09", "cancelled");
    appt("2026-03-11", "no-show");
    appt("2026-03-15", "completed");  // Sunday
    appt("2026-03-16", "scheduled");  // next Monday
    appt("2026-02-27", "cancelled");
    appt("2026-03-31", "cancelled");
    sql("INSERT INTO patients (id, first_name, last_name, is_active) VALUES ('p2', 'B', 'C', 0), ('p3', 'D', 'E', 1)");
    sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p4', 'F', 'G', 1)");
    // Cancelled visits are left out of both counts, while no-show and completed ones stay in. The
    // week of the 9th therefore holds the 9th, the 11th and the 15th. The Sundays tell the week's
    // start apart: weeks beginning on Sunday would give 2 for the 15th and 3 for the 8th.
    struct Case {
        int day;
        int today;
        int week;
    } cases[] = {{9, 1, 3}, {15, 1, 3}, {16, 1, 1}, {8, 1, 1}};  // Monday, Sunday, next Monday, Sunday before
    for (const auto& c : cases) {
        pin(2026, 3, c.day, 12);
        auto s = ok("get_dashboard_stats");
        EXPECT_EQ(s["todays_appointments"], c.today) << c.day;
        EXPECT_EQ(s["weeks_appointments"], c.week) << c.day;
    }
    pin(2026, 3, 9, 12);
    // The deleted p4 is in neither patient count, and the inactive p2 is in the total alone. The
    // month is counted to its end, not up to now: on the 9th, the completion of the 15th and the
    // cancellation of the 31st are already included.
    EXPECT_EQ(ok("get_dashboard_stats").dump(),
              R"({"total_patients":3,"active_patients":2,"todays_appointments":1,"weeks_appointments":3,)"
              R"("completed_this_month":1,"cancelled_this_month":2})");
}

TEST_F(AnalyticsTest, MonthlyTrendsRunOldestFirstInLocalMonths) {
    // 03:00 UTC on 1 March is still 28 February in Mexico City.
    pin(2026, 3, 1, 3, "America/Mexico_City");
    appt("2026-02-10", "completed");  // a1
    appt("2026-02-11", "no-show");
    appt("2026-02-12", "cancelled");
    appt("2025-09-30", "completed");
    appt("2026-03-01", "completed");
    used("a1", 3, 1.5);
    inv("i1", "'MXN'");
    paid("i1", 40, "2026-02-20");
    auto t = ok("get_monthly_trends");
    ASSERT_EQ(t.size(), 6u);
    // The six months end with the current local month, so from February 2026 they reach back to
    // September 2025. The visit of 1 March lies beyond the last of them.
    EXPECT_EQ(t[0]["month"], "2025-09");
    EXPECT_EQ(t[0]["appointments_count"], 1);
    // The three visits are one of each outcome, and the cost is 3 * 1.5 = 4.5.
    EXPECT_EQ(t[5].dump(),
              R"({"month":"2026-02","appointments_count":3,"completed_count":1,"cancelled_count":1,"no_show_count":1,)"
              R"("revenue_by_currency":[{"currency":"MXN","amount":40.0}],"cost":4.5})");
    // The UTC month of the same instant is March.
    EXPECT_EQ(billing::month_window(0), std::make_pair(std::string("2026-03-01"), std::string("2026-04-01")));
    // The argument is the number of months back, and the second value is the exclusive end. From
    // January, one month back must cross into the previous year, and thirteen back must cross two
    // year ends.
    pin(2026, 1, 20, 12);
    EXPECT_EQ(billing::month_window(1), std::make_pair(std::string("2025-12-01"), std::string("2026-01-01")));
    EXPECT_EQ(billing::month_window(13), std::make_pair(std::string("2024-12-01"), std::string("2025-01-01")));
}

// Both trends asked many times at once (as the dashboard asks them) answer
// what each answers alone, and a write after they ended is read by the next.
TEST_F(AnalyticsTest, TrendsAskedTogetherAgreeWithTrendsAskedAlone) {
    pin(2026, 3, 15, 12);
    appt("2026-02-10", "completed");  // a1
    appt("2026-03-02", "cancelled", 2);
    used("a1", 2, 4.25);
    inv("i1", "'EUR'");
    paid("i1", 25, "2026-01-20");
    // Both reference answers are taken before any thread starts, so a result mixed up between
    // concurrent calls shows as a difference from them.
    const std::string monthly = ok("get_monthly_trends").dump();
    const std::string financial = ok("get_financial_trends").dump();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i) {
        const char* name = i % 2 ? "get_financial_trends" : "get_monthly_trends";
        // The async policy forces a thread for each call. With the default policy the library may
        // defer the work to get(), and the calls would then run one after the other without
        // overlapping.
        answers.push_back(std::async(std::launch::async, [this, name] { return ok(name).dump(); }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].get(), i % 2 ? financial : monthly) << "call " << i;
    // March held two visits when the answers above were computed. An answer kept from then would
    // still say 2, so the 3 shows that the new row was read.
    appt("2026-03-03", "completed");
    EXPECT_EQ(ok("get_monthly_trends")[5]["appointments_count"], 3);
    EXPECT_EQ(ok("get_financial_trends")["current_month_appointments"], 3);
}

TEST_F(AnalyticsTest, GrowthTrendAndCompletionRates) {
    // The rate is the change as a percentage of last month: 20 to 21 is 5, 20 to 18 is -10. A
    // change of 5 is still "stable" while 10 in either direction is a trend. With no visits last
    // month there is nothing to divide by, so growth from zero counts as 100 and zero to zero as
    // 0.
    struct Case {
        int last, now;
        double rate;
        const char* trend;
    } cases[] = {
        {20, 21, 5, "stable"}, {20, 22, 10, "up"}, {20, 18, -10, "down"}, {0, 3, 100, "up"}, {0, 0, 0, "stable"}};
    for (const auto& c : cases) {
        // Each case starts from an empty table. The counter behind the ids runs on, so the new
        // rows do not reuse earlier ids.
        sql("DELETE FROM appointments");
        pin(2026, 3, 15, 12);
        appt("2026-02-05", "scheduled", c.last);
        appt("2026-03-05", "scheduled", c.now);
        auto f = ok("get_financial_trends");
        EXPECT_EQ(f["last_month_appointments"], c.last);
        EXPECT_EQ(f["current_month_appointments"], c.now);
        EXPECT_DOUBLE_EQ(f["appointment_growth_rate"].get<double>(), c.rate) << c.last << "->" << c.now;
        EXPECT_EQ(f["appointment_trend"], c.trend) << c.last << "->" << c.now;
    }
    sql("DELETE FROM appointments");
    appt("2026-03-02", "cancelled", 2);
    appt("2026-03-03", "no-show");
    appt("2026-01-03", "completed", 3);
    appt("2026-01-04", "scheduled");
    auto f = ok("get_financial_trends");
    EXPECT_EQ(f["completion_rate_current"], 0.0);
    // January completed 3 of its 4 visits, which is 75. March, with none of its 3 completed, does
    // not pull the average down: the mean of 75 and 0 would be 37.5, and 3 out of all 7 visits
    // would be about 42.9.
    EXPECT_DOUBLE_EQ(f["completion_rate_avg_6mo"].get<double>(), 75.0);
    // Here the divisor is the full six months, the four empty ones included: 3 visits in March and
    // 4 in January make 7.
    EXPECT_DOUBLE_EQ(f["avg_monthly_appointments_6mo"].get<double>(), 7.0 / 6);
    EXPECT_EQ(f["monthly_series"].size(), 6u);
    EXPECT_EQ(f["monthly_series"][0]["month"], "2025-10");
    // New patients by UTC month of created_at: p1 was made now (March).
    EXPECT_EQ(f["new_patients_this_month"], 0);
    // The update has no WHERE, so it has to run before p2 is inserted with its February date. It
    // moves p1 to the first instant of March, which brings this month's count from 0 to 1. One new
    // patient in both months then means a growth of 0.
    sql("UPDATE patients SET created_at = '2026-03-01 00:00:00'");
    sql("INSERT INTO patients (id, first_name, last_name, created_at) VALUES ('p2', 'B', 'C', '2026-02-10 00:00:00')");
    f = ok("get_financial_trends");
    EXPECT_EQ(f["new_patients_this_month"], 1);
    EXPECT_EQ(f["new_patients_last_month"], 1);
    EXPECT_EQ(f["patient_growth_rate"], 0.0);
}

TEST_F(AnalyticsTest, PatientCostRanksTenPatientsByCompletedVisits) {
    pin(2026, 3, 15, 12);
    // p01, p02 and p1 tie on 12 completed visits, then p03..p10 have 10 down to 3.
    for (int i = 1; i <= 10; ++i) {
        char id[16];
        // Two digits keep p01 distinct from the fixture's p1 and make the ids sort as text in the
        // order of their numbers.
        std::snprintf(id, sizeof id, "p%02d", i);
        sql(std::string("INSERT INTO patients (id, first_name, last_name) VALUES ('") + id + "', 'N', '" + id + "')");
        for (int k = 0; k < (i == 2 ? 12 : 13 - i); ++k) {
            sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type) "
                "VALUES "
                "('" +
                std::string(id) + "-" + std::to_string(k) + "', '" + id +
                "', '2026-01-05', '09:00', '09:30', 'completed', 'consultation')");
        }
    }
    // The loop above built its own ids and left the counter alone, so these twelve visits are a1
    // to a12 and the next one is a13.
    appt("2026-01-05", "completed", 12);  // a1..a12 of p1
    appt("2026-01-06", "scheduled");      // a13: not completed
    used("a1", 2, 3);
    used("a13", 1, 50);  // not a completed visit
    inv("i1", "'usd'");
    inv("i2", "'MXN'");
    // The two payments are ten years apart and both count, since this analysis has no period.
    paid("i1", 10, "2020-01-01");
    paid("i2", 5, "2030-01-01");
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('rich', 'R', 'S')");
    sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('ir', 'N-ir', 'rich', "
        "'2026-01-01')");
    // The largest payer has no visit and is missing from the result: the ranking goes by completed
    // visits, not by money.
    paid("ir", 1000, "2026-01-01");
    auto rows = ok("get_patient_cost_analysis");
    ASSERT_EQ(rows.size(), 10u);
    // The three patients with 12 visits come in the order of their ids as text, p01, p02, p1. By
    // name, Ana Ruiz would have come first.
    EXPECT_EQ(rows[0]["patient_id"], "p01");  // 12 visits
    EXPECT_EQ(rows[1]["patient_id"], "p02");
    // The cost is 2 * 3 = 6 and the average 6 / 12 = 0.5. The scheduled visit a13 adds neither its
    // 50 to the cost nor itself to the number of visits.
    EXPECT_EQ(rows[2].dump(),
              R"({"patient_id":"p1","patient_name":"Ana Ruiz","total_appointments":12,"revenue_by_currency":)"
              R"([{"currency":"MXN","amount":5.0},{"currency":"USD","amount":10.0}],"total_cost":6.0,)"
              R"("avg_cost_per_visit":0.5})");
    EXPECT_EQ(rows[3]["total_appointments"], 10);
    EXPECT_EQ(rows[9]["patient_id"], "p09");  // p10 with 3 visits is the eleventh and cut
    EXPECT_EQ(rows[9]["avg_cost_per_visit"], 0.0);
}

TEST_F(AnalyticsTest, TopServicesAttributeVisitsToTheirServiceLines) {
    // December makes the month's exclusive end fall in the next year, so v6 on 1 January checks
    // that boundary.
    pin(2026, 12, 10, 12);
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Cleaning'), ('s2', 'Filling'), ('s3', 'Filling')");
    auto visit = [&](const std::string& id, const std::string& date, const std::string& status,
                     const std::string& service) {
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "service_id) VALUES ('" +
            id + "', 'p1', '" + date + "', '09:00', '09:30', '" + status + "', 'treatment', " + service + ")");
    };
    auto line = [&](const std::string& id, const std::string& appointment, const std::string& service, int deleted) {
        sql("INSERT INTO appointment_services (id, appointment_id, service_id, is_deleted) VALUES ('" + id + "', '" +
            appointment + "', '" + service + "', " + std::to_string(deleted) + ")");
    };
    visit("v1", "2026-12-31", "completed", "'s1'");  // lines s1 and s2 (s2 twice): once each
    line("l1", "v1", "s1", 0);
    line("l2", "v1", "s2", 0);
    line("l3", "v1", "s2", 0);
    visit("v2", "2026-12-02", "no-show", "'s1'");  // only a deleted line: its own service
    line("l4", "v2", "s2", 1);
    visit("v3", "2026-12-03", "scheduled", "'s3'");  // another service named Filling
    visit("v4", "2026-12-04", "scheduled", "NULL");
    visit("v5", "2026-12-05", "cancelled", "'s1'");
    visit("v6", "2027-01-01", "scheduled", "'s1'");
    // Cleaning counts v1 and v2, the latter through its own service. Filling counts v1 once
    // despite two lines, and v3, because services are grouped by name and not by id. The visit
    // without a service appears as N/A, and the cancelled v5 is not counted. Equal counts are
    // ordered by name.
    const std::string expected = R"([{"service_name":"Cleaning","appointment_type":"treatment","count":2},)"
                                 R"({"service_name":"Filling","appointment_type":"treatment","count":2},)"
                                 R"({"service_name":"N/A","appointment_type":"treatment","count":1}])";
    EXPECT_EQ(ok("get_top_services", {{"dateFrom", "2026-12-01"}, {"dateTo", "2026-12-31"}}).dump(), expected);
    // Only one bound given: the current local month, which is the same here.
    EXPECT_EQ(ok("get_top_services", {{"dateFrom", "2020-01-01"}}).dump(), expected);
    // The end date is inclusive. Stopping at the 30th drops v1 of the 31st, which leaves v2 as the
    // one Cleaning visit.
    EXPECT_EQ(ok("get_top_services", {{"dateFrom", "2026-12-01"}, {"dateTo", "2026-12-30"}})[0]["count"], 1);
    EXPECT_EQ(ok("get_top_services", {{"dateFrom", "2027-01-01"}, {"dateTo", "2027-01-01"}}).size(), 1u);
    // A date the calendar cannot step past is refused, not a crash.
    EXPECT_EQ(error("get_top_services", {{"dateFrom", "2026-01-01"}, {"dateTo", "99999-12-31"}}),
              "The end date 99999-12-31 is outside the supported calendar");
    // A bound that is not text is refused, not converted.
    EXPECT_FALSE(call("get_top_services", {{"dateFrom", 5}, {"dateTo", "2026-12-31"}}).ok);
}

// Adds inventory items and the rows that tie them to visits. Ids are given by the caller here,
// because the tests refer to particular items and the results are grouped by item.
class MaterialAnalyticsTest : public AnalyticsTest {
protected:
    // The reserved amount is stored as given and is independent of the rows that plan inserts, so
    // a test can set stock and reserve directly.
    void item(const std::string& id, const std::string& name, double stock = 0, double reserved = 0, int active = 1) {
        sql("INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity, is_active) VALUES ('" + id +
            "', '" + name + "', " + std::to_string(stock) + ", " + std::to_string(reserved) + ", " +
            std::to_string(active) + ")");
    }
    void use(const std::string& id, const std::string& appointment, const std::string& item_id, double qty,
             double cost) {
        sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES ('" +
            id + "', '" + appointment + "', '" + item_id + "', " + std::to_string(qty) + ", " + std::to_string(cost) +
            ")");
    }
    // The quantity is text and goes into the statement exactly as written.
    void plan(const std::string& id, const std::string& appointment, const std::string& item_id,
              const std::string& qty) {
        sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('" + id +
            "', '" + appointment + "', '" + item_id + "', " + qty + ")");
    }
};

TEST_F(MaterialAnalyticsTest, MonthlyUsageAndTraceability) {
    pin(2026, 3, 15, 12);
    item("g", "Gauze");
    item("k", "Gloves");
    appt("2026-03-02", "cancelled");  // a1: still counts
    appt("2025-12-31", "completed");  // a2
    appt("2026-01-01", "completed");  // a3
    appt("2026-03-03", "completed");  // a4: deleted
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a4'");
    use("u1", "a1", "g", 2, 1.5);
    use("u2", "a1", "k", 1, 4);
    use("u3", "a2", "g", 5, 1);
    use("u4", "a3", "g", 7, 1);
    use("u5", "a4", "g", 100, 1);
    use("u6", "a1", "g", 1, 1.5);
    EXPECT_EQ(ok("get_monthly_material_usage", {{"months", 0}}).dump(), "[]");
    EXPECT_EQ(ok("get_monthly_material_usage", {{"months", -1}}).dump(), "[]");
    // The quantity is 2 + 1 + 1 = 4 and the cost 2 * 1.5 + 1 * 4 + 1 * 1.5 = 8.5. Gauze was used
    // in two rows but is one unique item. The 100 on the deleted visit a4 is left out.
    EXPECT_EQ(ok("get_monthly_material_usage", {{"months", 1}}).dump(),
              R"([{"month":"2026-03","total_materials_used":4.0,"total_cost":8.5,"unique_items_count":2}])");
    // Thirteen months back from March 2026 start at March 2025, which puts December at index 9 and
    // January at index 10. The visits of 31 December and 1 January are one day apart and must land
    // in different entries.
    auto m = ok("get_monthly_material_usage", {{"months", 13}});
    ASSERT_EQ(m.size(), 13u);
    EXPECT_EQ(m[0]["month"], "2025-03");
    EXPECT_EQ(m[9]["month"], "2025-12");
    EXPECT_EQ(m[9]["total_materials_used"], 5.0);
    EXPECT_EQ(m[10]["total_materials_used"], 7.0);
    // The dashboard's six months come from the read its trends share: the
    // same figures as the months counted on their own.
    auto six = ok("get_monthly_material_usage", {{"months", 6}});
    // Indexes 7 to 12 of the longer series are October 2025 to March 2026, the same six months.
    auto last_six = core::Json::array();
    for (std::size_t i = 7; i < m.size(); ++i) last_six.push_back(m[i]);
    EXPECT_EQ(six, last_six);
    EXPECT_EQ(six[5]["unique_items_count"], 2);
    // 4294967296 is 2 to the power 32. Cut down to 32 bits it would become 0 and be answered with
    // an empty list, so it must be refused before any narrowing.
    EXPECT_FALSE(call("get_monthly_material_usage", {{"months", 4294967296LL}}).ok);
    EXPECT_FALSE(call("get_monthly_material_usage", {{"months", nullptr}}).ok);

    // The same day as both bounds still finds that day's visit, so both ends are inclusive.
    auto t =
        ok("get_material_usage_traceability", {{"itemId", "g"}, {"dateFrom", "2026-03-02"}, {"dateTo", "2026-03-02"}});
    ASSERT_EQ(t.size(), 2u);  // two rows on one visit give two records
    EXPECT_EQ(
        t[0].dump(),
        R"({"material_name":"Gauze","quantity_used":2.0,"appointment_date":"2026-03-02","patient_name":"Ana Ruiz",)"
        R"("appointment_type":"consultation","patient_id":"p1","appointment_id":"a1"})");
    // The wide range returns the two rows of a1 and one each of a3 and a2. The row on the deleted
    // visit a4 stays out.
    t = ok("get_material_usage_traceability", {{"itemId", "g"}, {"dateFrom", "2025-01-01"}, {"dateTo", "2026-12-31"}});
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[3]["appointment_date"], "2025-12-31");  // newest first
}

// The Dashboard asks for the week's reservations among its first reads: they
// come from the window's entries of the covering day index, with no
// appointment row read, however many appointments the week holds.
TEST_F(MaterialAnalyticsTest, UpcomingReservationsReadOnlyTheWindowsIndexEntries) {
    auto conn = pool().acquire();
    // The plan is asked for the constant itself, so a change to that query is checked here without
    // a second copy of its text.
    auto plan = conn->prepare(std::string("EXPLAIN QUERY PLAN ") + billing::kUpcomingReservationsSql);
    plan.bind(1, "2026-05-04").bind(2, "2026-05-11");
    std::string detail;
    while (plan.step()) detail += plan.text(3) + "\n";
    // The fourth column of SQLite's query plan is its description. SQLite prints > and < there for
    // inclusive bounds too, so this text says nothing about whether the end days count. COVERING
    // means that the index alone supplies the columns needed from appointments.
    EXPECT_NE(detail.find("SEARCH a USING COVERING INDEX idx_appointments_day_figures (date>? AND date<?)"),
              std::string::npos)
        << detail;
    // A SCAN step would mean that some table or index is walked from end to end instead of being
    // searched by key.
    EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
}

TEST_F(MaterialAnalyticsTest, UpcomingReservationsAndTopUsed) {
    pin(2026, 5, 4, 12);
    item("g", "Gauze");
    item("k", "Gloves");
    appt("2026-05-04", "scheduled");  // a1
    appt("2026-05-11", "confirmed");  // a2
    appt("2026-05-05", "completed");  // a3
    appt("2026-05-06", "scheduled");  // a4: only an emptied row
    plan("r1", "a1", "g", "2");
    plan("r2", "a2", "g", "3");
    plan("r3", "a3", "g", "50");
    plan("r4", "a4", "k", "0.000001");
    plan("r5", "a1", "k", "1");
    // Seven days ahead of 4 May reaches 11 May inclusive, so Gauze is 2 + 3 = 5 over two visits.
    // The 50 planned on the completed a3 is no longer a reservation. The tiny remainder on a4
    // counts as emptied: it adds neither to the Gloves total nor to their number of visits.
    EXPECT_EQ(
        ok("get_upcoming_reservations", {{"daysAhead", 7}}).dump(),
        R"([{"item_name":"Gauze","total_reserved":5.0,"appointment_count":2,"date_range":"2026-05-04 to 2026-05-11"},)"
        R"({"item_name":"Gloves","total_reserved":1.0,"appointment_count":1,"date_range":"2026-05-04 to 2026-05-11"}])");
    // Zero days ahead still covers today, while a negative number gives an empty list.
    auto today = ok("get_upcoming_reservations", {{"daysAhead", 0}});
    ASSERT_EQ(today.size(), 2u);
    EXPECT_EQ(today[0]["date_range"], "2026-05-04 to 2026-05-04");
    EXPECT_EQ(today[0]["total_reserved"], 2.0);
    EXPECT_EQ(ok("get_upcoming_reservations", {{"daysAhead", -1}}).dump(), "[]");
    EXPECT_EQ(error("get_upcoming_reservations", {{"daysAhead", 2147483647}}),
              "The reservation window reaches outside the supported calendar");

    item("a", "Alcohol");
    use("u1", "a1", "g", 2, 1);
    use("u2", "a2", "k", 2, 1);
    use("u3", "a3", "a", 2, 1);
    use("u4", "a3", "g", 1, 1);
    auto args = [](int limit) {
        return core::Json{{"limit", limit}, {"dateFrom", "2026-05-01"}, {"dateTo", "2026-05-31"}};
    };
    // A limit of -1 returns the full list, unlike 0 below, which returns nothing. Gauze leads with
    // 2 + 1 = 3, and the tie at 2 is settled by name. Visits count here whether they are
    // scheduled, confirmed or completed.
    EXPECT_EQ(ok("get_top_used_materials", args(-1)).dump(),
              R"([{"item_name":"Gauze","total_quantity_used":3.0,"usage_count":2},)"
              R"({"item_name":"Alcohol","total_quantity_used":2.0,"usage_count":1},)"
              R"({"item_name":"Gloves","total_quantity_used":2.0,"usage_count":1}])");
    EXPECT_EQ(ok("get_top_used_materials", args(0)).dump(), "[]");
    EXPECT_EQ(ok("get_top_used_materials", args(2)).size(), 2u);
}

TEST_F(MaterialAnalyticsTest, ServiceCapacityFindsTheLimitingItem) {
    item("a", "Anesthetic", 10, 4);
    item("b", "Burs", 3, 5);  // reserve above stock: 0
    item("c", "Cotton", 12, 0);
    item("d", "Dam", 9, 0);
    item("x", "Retired", 0, 0, 0);  // inactive
    item("h", "Huge", 1e9, 0);
    sql("INSERT INTO services (id, name, is_active) VALUES ('s1', 'One', 1), ('s2', 'Two', 1), ('s3', 'Zero', 1), "
        "('s4', 'Tie', 1), ('s5', 'Big', 1), ('s6', 'Off', 0)");
    // The quantity is what one performance of the service takes, so capacity is the free stock
    // divided by it, rounded down, for the scarcest item.
    auto need = [&](const std::string& id, const std::string& service, const std::string& item_id, double q) {
        sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('" + id + "', '" +
            service + "', '" + item_id + "', " + std::to_string(q) + ")");
    };
    need("m1", "s1", "a", 4);
    need("m2", "s2", "c", 1);
    need("m3", "s2", "b", 1);
    need("m4", "s3", "c", 0);
    need("m5", "s3", "x", 1);
    need("m6", "s4", "c", 4);
    need("m7", "s4", "d", 3);
    need("m8", "s5", "h", 0.0001);
    auto rows = ok("get_service_capacity_overview");
    std::map<std::string, std::string> by_id;
    // Keying the rows by service makes the checks independent of the order of the list.
    for (const auto& r : rows) by_id[r["service_id"].get<std::string>()] = r.dump();
    // The size is checked before the lookups below, because operator[] on a map adds an empty
    // entry for a missing id. The inactive s6 is not among the five.
    EXPECT_EQ(by_id.size(), 5u);
    // Free stock is 10 - 4 = 6, and 6 / 4 = 1.5 is enough for one.
    EXPECT_EQ(by_id["s1"], R"({"service_id":"s1","service_name":"One","capacity":1,"limiting_item":"Anesthetic"})");
    EXPECT_EQ(by_id["s2"], R"({"service_id":"s2","service_name":"Two","capacity":0,"limiting_item":"Burs"})");
    // A needed quantity of 0 and an inactive item set no limit, so the capacity is null, which is
    // different from 0.
    EXPECT_EQ(by_id["s3"], R"({"service_id":"s3","service_name":"Zero","capacity":null,"limiting_item":null})");
    // Cotton gives 12 / 4 and Dam 9 / 3, both 3, and Cotton is the one named.
    EXPECT_EQ(by_id["s4"], R"({"service_id":"s4","service_name":"Tie","capacity":3,"limiting_item":"Cotton"})");
    // 1e9 / 0.0001 is 1e13, beyond a 32-bit integer, so the result is held at the largest one.
    EXPECT_EQ(by_id["s5"], R"({"service_id":"s5","service_name":"Big","capacity":2147483647,"limiting_item":"Huge"})");
}

TEST(ProjectionTest, LeastSquaresOverTheLastThreeMonths) {
    // For 10, 12, 14 the mean is 12 and the slope 2, so the next point is 12 + 2 * 2 = 16; a line
    // through all six values would give about 17.6. For 10, 11, 13 it is 14.33, rounded to 14. A
    // falling line stops at 0, fewer than three values use what there is, and a huge result is
    // held at the 32-bit maximum.
    struct Case {
        std::vector<std::int64_t> totals;
        int expected;
    } cases[] = {{{0, 0, 0, 10, 12, 14}, 16},
                 {{0, 0, 0, 10, 11, 13}, 14},
                 {{0, 0, 0, 20, 10, 0}, 0},
                 {{7}, 7},
                 {{}, 0},
                 {{5, 9}, 13},
                 {{0, 0, 4000000000LL, 4000000000LL, 4000000000LL}, 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(billing::project_next_month(c.totals), c.expected);
}

TEST_F(AnalyticsTest, ReportFiguresAreCountedOverThePeriodsRows) {
    pin(2025, 3, 14, 12, "America/Mexico_City");  // 06:00 on 14 March there
    sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('gone', 'Gus', 'Gone', 1)");
    auto invoice = [&](const std::string& id, const std::string& patient, const std::string& issued,
                       const std::string& currency, const std::string& status, double total, double paid_amount,
                       int deleted = 0) {
        sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, currency, status, total, amount_paid, "
            "is_deleted) VALUES ('" +
            id + "', 'N-" + id + "', '" + patient + "', '" + issued + "', '" + currency + "', '" + status + "', " +
            std::to_string(total) + ", " + std::to_string(paid_amount) + ", " + std::to_string(deleted) + ")");
        // A matching payment row is added, so the invoice's paid amount and its recorded payments
        // agree. The invoice i8 below is inserted by hand because it must lack that row.
        if (paid_amount > 0) paid(id, paid_amount, issued);
    };
    invoice("i1", "p1", "2025-03-01", "USD", "sent", 100, 40);
    invoice("i2", "p1", "2025-03-31", "usd", "paid", 50, 70);
    invoice("i3", "p1", "2025-03-10", "USD", "cancelled", 999, 10);
    invoice("i4", "p1", "2025-02-28", "USD", "sent", 1000, 0);     // before the period
    invoice("i5", "p1", "2025-04-01", "USD", "sent", 1000, 0);     // after it
    invoice("i6", "p1", "2025-03-05", "USD", "sent", 1000, 0, 1);  // deleted
    invoice("i7", "gone", "2025-03-05", "USD", "paid", 30, 30);    // a removed patient's
    // From an older version with payments it never recorded: its own amount counts.
    sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, currency, status, total, amount_paid, "
        "derivation) VALUES ('i8', 'N-i8', 'p1', '2025-03-06', 'USD', 'sent', 10, 8, 0)");
    sql("INSERT INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) VALUES ('i8', 1, 0)");

    appt("2025-03-01", "completed", 2);
    appt("2025-03-31", "cancelled");
    appt("2025-04-01", "completed");  // after the period
    appt("2025-03-20", "completed");
    // The payments above already took numbers from the shared counter, so the id is not a plain
    // count of visits. Directly after appt, n_ is the number of the visit just made.
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a" + std::to_string(n_) + "'");

    auto patient = [&](const std::string& id, const std::string& created, const char* gender, const char* born,
                       const char* city, int deleted = 0) {
        // A null pointer becomes SQL NULL, while an empty string stays an empty string. The
        // patient n4 uses both, for gender and birth date.
        auto text = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
        sql("INSERT INTO patients (id, first_name, last_name, created_at, gender, date_of_birth, city, is_deleted) "
            "VALUES ('" +
            id + "', 'N', 'P', '" + created + "', " + text(gender) + ", " + text(born) + ", " + text(city) + ", " +
            std::to_string(deleted) + ")");
    };
    patient("n1", "2025-03-01T05:59:00Z", "male", "1980-01-01", "Oaxaca");         // 28 February, local
    patient("n2", "2025-03-01T06:00:00Z", " female ", "2007-03-15", "Puebla");     // 17 until tomorrow
    patient("n3", "2025-03-14T12:00:00.000Z", "female", "2007-03-14", " Puebla");  // 18 today
    patient("n4", "2025-03-20T10:00:00+00:00", nullptr, "", nullptr);
    patient("n5", "2025-03-02T10:00:00Z", "male", "1950-01-01", "Tula", 1);  // removed

    const core::Json march = ok("get_report_figures", {{"dateFrom", "2025-03-01"}, {"dateTo", "2025-03-31"}});
    // The sent group is i1 and i8: 100 + 10 in total, 60 + 2 outstanding, 40 + 8 collected. The
    // overpaid i2 shows 20 as credit and 0 outstanding, not -20. Currencies keep their stored
    // spelling here, so 'usd' stays lower case, unlike in the revenue figures.
    EXPECT_EQ(
        march["invoices"].dump(),
        R"([{"status":"cancelled","currency":"USD","count":1,"total":999.0,"outstanding":989.0,"credit":0.0,"collected":10.0},)"
        R"({"status":"paid","currency":"usd","count":1,"total":50.0,"outstanding":0.0,"credit":20.0,"collected":70.0},)"
        R"({"status":"sent","currency":"USD","count":2,"total":110.0,"outstanding":62.0,"credit":0.0,"collected":48.0}])");
    // The invoice of the removed patient is missing from the groups above, but the 30 it collected
    // is still reported, under a heading of its own.
    EXPECT_EQ(march["removed_collected"].dump(), R"([{"currency":"USD","amount":30.0}])");
    EXPECT_EQ(march["appointments"].dump(), R"([{"status":"cancelled","appointment_type":"consultation","count":1},)"
                                            R"({"status":"completed","appointment_type":"consultation","count":2}])");
    // The patients counted are n2, n3 and n4. Spaces around gender and city are trimmed, so both "
    // female " and " Puebla" join their groups, and missing values get an empty key. Age is taken
    // on the pinned local day: n2 is 17 until the 15th, and n3 turns 18 on the 14th itself.
    EXPECT_EQ(march["new_patients"].dump(),
              R"({"count":3,"genders":[{"key":"","count":1},{"key":"female","count":2}],)"
              R"("age_groups":[{"key":"0-17","count":1},{"key":"18-35","count":1},{"key":"Unknown","count":1}],)"
              R"("cities":[{"key":"Puebla","count":2},{"key":"","count":1}]})");

    // All time: every live row (the fixture's patient has no creation time);
    // cities tied with the eighth largest are all kept.
    for (int c = 1; c <= 8; ++c) {
        patient("c" + std::to_string(c), "2024-06-01T12:00:00Z", "male", "1990-01-01",
                ("C" + std::to_string(c)).c_str());
    }
    const core::Json all = ok("get_report_figures");
    // These are the fixture's patient, n1 to n4 and c1 to c8; the removed n5 and gone stay out.
    EXPECT_EQ(all["new_patients"]["count"], 13);
    const core::Json& cities = all["new_patients"]["cities"];
    // The eighth place falls among cities with a single patient, so cutting at eight would pick
    // some of the tied ones arbitrarily. Oaxaca comes last because ties run by name.
    ASSERT_EQ(cities.size(), 11u);  // no city and Puebla, then the nine cities of one patient
    EXPECT_EQ(cities[0].dump(), R"({"key":"","count":2})");
    EXPECT_EQ(cities[1].dump(), R"({"key":"Puebla","count":2})");
    EXPECT_EQ(cities[10].dump(), R"({"key":"Oaxaca","count":1})");
    std::int64_t appointments = 0;
    for (const auto& a : all["appointments"]) appointments += a["count"].get<std::int64_t>();
    // Without a period the April visit counts too, next to the three live ones of March.
    EXPECT_EQ(appointments, 4);

    // A single bound is an error here, whereas get_top_services falls back to the current month.
    EXPECT_EQ(error("get_report_figures", {{"dateFrom", "2025-03-01"}}),
              "Both dateFrom and dateTo are needed to read a period's figures");
}

}  // namespace
}  // namespace talvenora::testing
