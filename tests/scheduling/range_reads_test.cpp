// Reading a range of the appointment book: a calendar's days and a count,
// through the real dispatcher, beside the whole-book read they stand in for.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Pins what the appointment reads return for a range of days, for one day and for a month grid,
// together with the matching counts. SetUp books a small fixed book through the dispatcher and
// each test queries it with ok() or error(). The brief and week answers are compared with the full
// ones, so a shortened read must agree with the long one value for value. The removed booking on
// 2025-03-11 is the shared trap: it must appear in no list and no count.
class RangeReads : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
        // A Sunday, the week's seven days and the next Monday, two on one day.
        for (const char* date : {"2025-03-09", "2025-03-10", "2025-03-12", "2025-03-16", "2025-03-17"})
            book_id({{"date", date}});
        // The only row with a note and a fee set here, so a brief read that lost either value
        // would show up against it.
        book_id({{"date", "2025-03-12"},
                 {"start_time", "11:00"},
                 {"end_time", "11:30"},
                 {"notes", "Bring the X-rays"},
                 {"service_fee", 45.5}});
        // Booked and then deleted through the command, which leaves 2025-03-11 as a day whose only
        // booking is a removed one. Seven bookings less this one make the six rows the tests count
        // on.
        removed_ = book_id({{"date", "2025-03-11"}});
        ok("delete_appointment", Json{{"id", removed_}});
    }
    // Reduces each row to "date start_time" in the order received, so comparing two results checks
    // the order of the rows as well as which rows came back.
    static std::vector<std::string> days(const Json& list) {
        std::vector<std::string> out;
        for (const auto& a : list)
            out.push_back(a["date"].get<std::string>() + " " + a["start_time"].get<std::string>());
        return out;
    }
    std::string removed_;
};

TEST_F(RangeReads, AWeekIsItsSevenDaysInTheWholeBooksOrder) {
    // Both ends are included: the 10th and the 16th are in, while the 9th and the 17th, one day
    // outside on either side, are not. Rows run from latest to earliest, by date and then by start
    // time, so 11:00 on the 12th comes before 09:00.
    Json week = ok("get_appointments", Json{{"from", "2025-03-10"}, {"to", "2025-03-16"}});
    EXPECT_EQ(days(week), (std::vector<std::string>{"2025-03-16 09:00", "2025-03-12 11:00", "2025-03-12 09:00",
                                                    "2025-03-10 09:00"}));
    // The same records the whole book holds for those days, field for field.
    Json whole = ok("get_appointments");
    Json expected = Json::array();
    // Dates written year-month-day sort as text in calendar order, so plain comparison is enough.
    // The filter keeps the whole book's order, which makes the equality below a check on order
    // too.
    for (const auto& a : whole)
        if (a["date"] >= "2025-03-10" && a["date"] <= "2025-03-16") expected.push_back(a);
    EXPECT_EQ(week, expected);
    EXPECT_EQ(whole.size(), 6u);
}

TEST_F(RangeReads, ABriefWeekKeepsTheRowsWithOnlyWhatTheCalendarDraws) {
    Json full = ok("get_appointments", Json{{"from", "2025-03-10"}, {"to", "2025-03-16"}});
    Json brief = ok("get_appointments", Json{{"from", "2025-03-10"}, {"to", "2025-03-16"}, {"brief", true}});
    // The names are not alphabetical, so comparing them with the keys as iterated fixes the order
    // of the fields as well as the set.
    const std::vector<std::string> kept{"id",     "patient_id",       "date",    "start_time", "end_time",
                                        "status", "appointment_type", "staff_id"};
    // An assertion that stops the test, because the loop uses brief's index to reach into full.
    ASSERT_EQ(brief.size(), full.size());
    for (std::size_t i = 0; i < brief.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : brief[i].items()) {
            keys.push_back(key);
            EXPECT_EQ(value, full[i][key]) << key;
        }
        EXPECT_EQ(keys, kept);
    }
    // `brief: false` is the full read; a brief read of the whole book is refused.
    EXPECT_EQ(ok("get_appointments", Json{{"from", "2025-03-10"}, {"to", "2025-03-16"}, {"brief", false}}), full);
    EXPECT_EQ(error("get_appointments", Json{{"brief", true}}), "A brief read of appointments needs from and to");
}

TEST_F(RangeReads, ABriefDayKeepsTheRowsInOrderWithWhatTheDayListDrawsAndItsActionsUse) {
    // A single day reads from the earliest start to the latest, the reverse of the range read.
    // That is why the 11:00 row with the note is at index 1 below.
    Json full = ok("get_appointments_by_date", Json{{"date", "2025-03-12"}});
    Json brief = ok("get_appointments_by_date", Json{{"date", "2025-03-12"}, {"brief", true}});
    // Four fields more than the week's brief row: service_id, service_fee, notes and
    // assignment_status.
    const std::vector<std::string> kept{"id",     "patient_id",       "date",     "start_time", "end_time",
                                        "status", "appointment_type", "staff_id", "service_id", "service_fee",
                                        "notes",  "assignment_status"};
    ASSERT_EQ(full.size(), 2u);
    ASSERT_EQ(brief.size(), full.size());
    EXPECT_EQ(brief[1]["notes"], "Bring the X-rays");
    EXPECT_EQ(brief[1]["service_fee"], 45.5);
    for (std::size_t i = 0; i < brief.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : brief[i].items()) {
            keys.push_back(key);
            EXPECT_EQ(value, full[i][key]) << key;
        }
        EXPECT_EQ(keys, kept);
    }
    EXPECT_EQ(ok("get_appointments_by_date", Json{{"date", "2025-03-12"}, {"brief", false}}), full);
    // A day holding only the removed booking answers with an empty array, not null.
    EXPECT_EQ(ok("get_appointments_by_date", Json{{"date", "2025-03-11"}, {"brief", true}}), Json::array());
}

TEST_F(RangeReads, EdgesOfARange) {
    // One range and the number of live rows in it; the listing and the count are both held to the
    // same number.
    struct Case {
        const char* from;
        const char* to;
        std::size_t rows;
    };
    // The range of one day finds both rows of the 12th, and an inverted range is an empty result,
    // not an error.
    for (const Case& c :
         {Case{"2025-03-12", "2025-03-12", 2}, Case{"2025-03-11", "2025-03-11", 0},  // only the removed one
          Case{"2025-03-17", "2025-03-10", 0},                                       // inverted
          Case{"2025-01-01", "2025-12-31", 6}}) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to);
        EXPECT_EQ(ok("get_appointments", Json{{"from", c.from}, {"to", c.to}}).size(), c.rows);
        EXPECT_EQ(ok("get_appointments_count", Json{{"from", c.from}, {"to", c.to}}), Json(c.rows));
    }
    EXPECT_EQ(ok("get_appointments_count"), Json(6));
    // The count accepts from without to, which the listing refuses. From the 16th on there are two
    // rows, the 16th and the 17th.
    EXPECT_EQ(ok("get_appointments_count", Json{{"from", "2025-03-16"}}), Json(2));
}

// A bounded count stops at its bound and never counts the removed one; a
// bound past the rows, or a negative one, gives the whole count.
TEST_F(RangeReads, BoundedCount) {
    // A null from means the argument is left out, so the whole book is counted.
    struct Case {
        std::int64_t at_most;
        const char* from;
        std::int64_t count;
    };
    // Zero is a real bound and gives 0, while -1 means no bound and gives 6. With from 2025-03-11
    // there are four live rows, and the bound of 1 stops the count at one.
    for (const Case& c : {Case{1, nullptr, 1}, Case{0, nullptr, 0}, Case{4, nullptr, 4}, Case{50, nullptr, 6},
                          Case{-1, nullptr, 6}, Case{1, "2025-03-11", 1}, Case{5, "2025-03-16", 2}}) {
        SCOPED_TRACE(c.at_most);
        Json args{{"atMost", c.at_most}};
        if (c.from) args["from"] = c.from;
        EXPECT_EQ(ok("get_appointments_count", args), Json(c.count));
    }
    // The range holds only the removed row. If that row used up the bound before being filtered
    // out, the answer would be 1.
    EXPECT_EQ(ok("get_appointments_count", Json{{"from", "2025-03-11"}, {"to", "2025-03-11"}, {"atMost", 1}}), Json(0));
}

// A month's cells: each day's first rows by start time and the day's count,
// one member's when asked, the removed one counted nowhere.
TEST_F(RangeReads, AMonthReadsEachDaysFirstRowsAndItsCount) {
    // With the 09:00 and 11:00 rows from SetUp, the 12th now has five starts, 07:00 to 11:00. They
    // are booked out of order, so booking order cannot pass for start order.
    for (const char* start : {"08:00", "10:00", "07:00"})
        book_id({{"date", "2025-03-12"}, {"start_time", start}, {"end_time", "07:30"}});
    const std::string staffed = book_id({{"date", "2025-03-10"}, {"start_time", "12:00"}, {"end_time", "12:30"}});
    // The staff member is written straight to the row, which leaves this as the one booking that
    // the staffId filter below can match.
    sql("UPDATE appointments SET staff_id = 'm-1' WHERE id = '" + staffed + "'");
    // Fixes the window at the 9th to the 16th and asks for brief rows; args is taken by value, so
    // each call starts from its own object. With perDay the answer is an object holding
    // appointments and day_counts instead of a plain array.
    auto cells = [&](Json args) {
        args["from"] = "2025-03-09";
        args["to"] = "2025-03-16";
        args["brief"] = true;
        Json out = ok("get_appointments", args);
        std::vector<std::string> counts;
        for (const auto& c : out["day_counts"])
            counts.push_back(c["date"].get<std::string>() + "=" + std::to_string(c["count"].get<int>()));
        return std::make_pair(days(out["appointments"]), counts);
    };
    // The limit of 2 cuts the rows but not the counts: the 12th shows 07:00 and 08:00 and still
    // counts 5. Days run forwards here, and a day without live rows, such as the 11th, has no
    // count entry.
    auto [rows, counts] = cells(Json{{"perDay", 2}});
    EXPECT_EQ(rows, (std::vector<std::string>{"2025-03-09 09:00", "2025-03-10 09:00", "2025-03-10 12:00",
                                              "2025-03-12 07:00", "2025-03-12 08:00", "2025-03-16 09:00"}));
    EXPECT_EQ(counts, (std::vector<std::string>{"2025-03-09=1", "2025-03-10=2", "2025-03-12=5", "2025-03-16=1"}));
    // The staff filter narrows the counts as well as the rows, so the 10th drops from 2 to 1 and
    // the other days disappear.
    std::tie(rows, counts) = cells(Json{{"perDay", 2}, {"staffId", "m-1"}});
    EXPECT_EQ(rows, (std::vector<std::string>{"2025-03-10 12:00"}));
    EXPECT_EQ(counts, (std::vector<std::string>{"2025-03-10=1"}));
    // A row is the brief row the week's read gives for it.
    Json week = ok("get_appointments", Json{{"from", "2025-03-16"}, {"to", "2025-03-16"}, {"brief", true}});
    // The 16th has a single row, so the opposite sort orders of the two reads cannot affect this
    // comparison.
    EXPECT_EQ(ok("get_appointments",
                 Json{{"from", "2025-03-16"}, {"to", "2025-03-16"}, {"brief", true}, {"perDay", 3}})["appointments"],
              week);
    EXPECT_EQ(error("get_appointments", Json{{"from", "2025-03-09"}, {"to", "2025-03-16"}, {"perDay", 3}}),
              "A read of each day's first appointments needs brief, from and to");
    // Zero is refused here, unlike atMost, where zero is a valid bound.
    EXPECT_EQ(
        error("get_appointments", Json{{"from", "2025-03-09"}, {"to", "2025-03-16"}, {"brief", true}, {"perDay", 0}}),
        "perDay must be at least 1");
}

TEST_F(RangeReads, AHalfRangeIsRefused) {
    EXPECT_EQ(error("get_appointments", Json{{"from", "2025-03-10"}}),
              "Both from and to are needed to read a range of appointments");
    // A number in place of the date text must be refused, but the wording of that error is left
    // open.
    EXPECT_NE(error("get_appointments", Json{{"from", 20250310}, {"to", "2025-03-16"}}), "");
}

}  // namespace
}  // namespace talvenora::testing
