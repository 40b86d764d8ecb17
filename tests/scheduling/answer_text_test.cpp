// The calendar lists are written as text. They must answer byte for byte what
// the tree road answers, the order of appointments that share a date and a
// start time included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "scheduling/appointment_store.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class AppointmentAnswerText : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('pa', 'Ana', 'Ruiz')");
        // 300 appointments over three days and four start times: dozens share
        // each date and time, inserted in an order unrelated to either.
        std::string values;
        for (int i = 0; i < 300; ++i) {
            int k = (i * 37) % 300;
            if (!values.empty()) values += ", ";
            values += fmt::format(
                "('a{:03d}', 'pa', '2025-03-0{}', '{}', '23:59', '{}', 'consultation', {}, {}, {}, 'c', 'u', {})", k,
                1 + k % 3, k % 4 == 0 ? "09:00" : (k % 4 == 1 ? "09:30" : (k % 4 == 2 ? "10:00" : "08:15")),
                k % 5 == 0 ? "cancelled" : "scheduled", k % 2 ? "450" : (k % 3 ? "NULL" : "99.95"),
                k % 7 == 0 ? "'Revisión \"anual\"\n'" : "NULL", k % 11 == 0 ? 1 : 0, k % 2 ? "30" : "NULL");
        }
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "service_fee, notes, is_deleted, created_at, updated_at, reminder_minutes_before) VALUES " +
            values);
    }

    std::string sent(const std::string& command, const Json& args = Json::object()) {
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        EXPECT_TRUE(a.text.has_value()) << command << " answered a tree";
        return a.text.value_or("");
    }
};

TEST_F(AppointmentAnswerText, TheWholeCalendarIsTheTreeRoadByteForByte) {
    std::string text = sent("get_appointments");
    EXPECT_EQ(text, core::dump_compact(scheduling::get_appointments(pool())));
    Json list = Json::parse(text);
    EXPECT_EQ(list.size(), 300u - 28u);  // the deleted ones (every eleventh) are left out
    EXPECT_EQ(list[0]["date"], "2025-03-03");
    EXPECT_NE(text.find(R"("notes":"Revisión \"anual\"\n")"), std::string::npos);
    EXPECT_NE(text.find(R"("service_fee":450.0)"), std::string::npos);
}

TEST_F(AppointmentAnswerText, DayAndFilteredListsAreTheTreeRoadByteForByte) {
    EXPECT_EQ(sent("get_appointments_by_date", Json{{"date", "2025-03-02"}}),
              core::dump_compact(
                  scheduling::serialize_appointments(scheduling::get_appointments_by_date(pool(), "2025-03-02"))));
    EXPECT_EQ(sent("get_appointments_by_status", Json{{"status", "cancelled"}}),
              core::dump_compact(
                  scheduling::serialize_appointments(scheduling::get_appointments_by_status(pool(), "cancelled"))));
    EXPECT_EQ(sent("get_appointments_by_date", Json{{"date", "1999-01-01"}}), "[]");
}

}  // namespace
}  // namespace talvenora::testing
