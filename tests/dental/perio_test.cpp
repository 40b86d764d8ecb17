/*
 * Checks periodontal exams and their site measurements through the dispatcher, plus the date rule
 * by direct calls to dental::next_exam_date. An exam is created first and its id then ties the
 * measurements to it, so deleting the exam affects what can be read and saved under it. The create
 * command derives an exam's date from the clock and the patient's latest stored date, so the date
 * tests pin the clock and plant rows with chosen dates by SQL.
 */
#include "dental/perio.hpp"

#include <gtest/gtest.h>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

class Perio : public DentalFixture {
protected:
    void SetUp() override {
        DentalFixture::SetUp();
        pid = patient();
    }
    // Goes past the create command, which picks the date itself, so a test can plant a chosen date
    // and the deleted and sample flags.
    void stored_exam(const std::string& id, const std::string& date, int deleted = 0, int sample = 0) {
        sql("INSERT INTO perio_exams (id, patient_id, exam_date, is_deleted, is_sample) VALUES ('" + id + "', '" + pid +
            "', '" + date + "', " + std::to_string(deleted) + ", " + std::to_string(sample) + ")");
    }
    // "values" is merged in last; a measurement left out of it is not sent at all, and the command
    // then stores null.
    Json save(const std::string& exam_id, std::int64_t tooth, const std::string& site, Json values = Json::object()) {
        Json input = {{"perio_exam_id", exam_id}, {"tooth_fdi", tooth}, {"site", site}};
        input.update(values);
        return ok("set_perio_measurement", Json{{"input", input}});
    }
    std::string pid;
};

TEST_F(Perio, ExamDatesFollowTheLatestStoredDate) {
    PinnedClock clock("2030-03-01T08:15:30.25Z");
    Json first = ok("create_perio_exam", Json{{"patientId", pid}, {"note", "baseline"}});
    EXPECT_EQ(first.dump(), "{\"id\":\"" + first["id"].get<std::string>() + "\",\"patient_id\":\"" + pid +
                                "\",\"appointment_id\":null,\"exam_date\":\"2030-03-01 08:15:30.250\","
                                "\"examiner_staff_id\":null,\"note\":\"baseline\"}");
    // The clock has not moved, so the latest date plus 1 ms is taken: .250 becomes .251.
    EXPECT_EQ(ok("create_perio_exam", Json{{"patientId", pid}})["exam_date"], "2030-03-01 08:15:30.251");

    // Deleted and sample exams count; the carry runs through the date.
    stored_exam("late", "2030-12-31 23:59:59.999", 1, 1);
    EXPECT_EQ(ok("create_perio_exam", Json{{"patientId", pid}})["exam_date"], "2031-01-01 00:00:00.000");
    stored_exam("no-millis", "2032-01-01 10:00:00");
    EXPECT_EQ(ok("create_perio_exam", Json{{"patientId", pid}})["exam_date"], "2032-01-01 10:00:00.001");
    // A latest date in another layout does not read: now is used, though it sorts after now.
    stored_exam("rfc", "2033-01-01T10:00:00.000+00:00");
    EXPECT_EQ(ok("create_perio_exam", Json{{"patientId", pid}})["exam_date"], "2030-03-01 08:15:30.250");

    Json listed = ok("get_perio_exams", Json{{"patientId", pid}});
    // Five created exams plus "no-millis" and "rfc" make seven.
    ASSERT_EQ(listed.size(), 7u);  // the deleted one is not listed
    EXPECT_EQ(listed[0]["id"], "rfc");
    EXPECT_EQ(ok("get_perio_exams", Json{{"patientId", patient("Other")}}), Json::array());
}

TEST_F(Perio, NextExamDateReadsOnlyTheExamLayout) {
    const std::string now = "2030-01-01 10:00:00.000";
    struct Case {
        std::optional<std::string> latest;
        const char* expected;
    };
    // A latest date that reads and is not before "now" gives itself plus 1 ms: .5 reads as .500
    // and yields .501. A bare trailing dot does not read, or the answer would be .001.
    const Case cases[] = {
        {std::nullopt, "2030-01-01 10:00:00.000"},
        {"2029-12-31 23:59:59.999", "2030-01-01 10:00:00.000"},
        {"2030-01-01 10:00:00.000", "2030-01-01 10:00:00.001"},
        {"2030-01-01 10:00:00.999", "2030-01-01 10:00:01.000"},
        {"2030-01-01 10:00:01.5", "2030-01-01 10:00:01.501"},
        {"2030-02-30 10:00:00.000", "2030-01-01 10:00:00.000"},  // no such day
        {"2030-01-01 10:00:00.", "2030-01-01 10:00:00.000"},
        {"zzz", "2030-01-01 10:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dental::next_exam_date(c.latest, now), c.expected) << c.latest.value_or("null");
}

TEST_F(Perio, ASiteKeepsOneRowThatEachSaveReplaces) {
    const std::string ex = exam(pid);
    Json first = save(ex, 16, "MB",
                      {{"pocket_depth_mm", 4},
                       {"recession_mm", 1},
                       {"bleeding", 1},
                       {"suppuration", 1},
                       {"mobility", 2},
                       {"furcation", 1}});
    // The id is built from exam, tooth and site, so a second save of the same site lands on the
    // same row.
    EXPECT_EQ(first["id"], "pm-" + ex + "-16-MB");
    // Sends the depth alone; the other five values become null instead of keeping the first save's
    // numbers.
    Json second = save(ex, 16, "MB", {{"pocket_depth_mm", 3}});
    EXPECT_EQ(second.dump(), "{\"id\":\"pm-" + ex + "-16-MB\",\"perio_exam_id\":\"" + ex +
                                 "\",\"tooth_fdi\":16,\"site\":\"MB\",\"pocket_depth_mm\":3,\"recession_mm\":null,"
                                 "\"bleeding\":null,\"suppuration\":null,\"mobility\":null,\"furcation\":null}");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM perio_measurements"), 1);
    // The tooth number is taken as given, and its minus sign yields the double hyphen in the id.
    EXPECT_EQ(save(ex, -5, "B")["id"], "pm-" + ex + "--5-B");
    EXPECT_EQ(error("set_perio_measurement",
                    Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "B"}, {"bleeding", true}}}}),
              "invalid args `input` for command `set_perio_measurement`: invalid type: boolean `true`, expected i64");
}

TEST_F(Perio, MeasurementsListByToothThenSiteRank) {
    const std::string ex = exam(pid);
    // Saved out of order, with "mb" before "X", so the expected list cannot come from insertion
    // order. The known sites rank MB, B, DB, ML, L, DL; "X" and the lower-case "mb" follow them in
    // text order.
    for (const char* site : {"mb", "DL", "X", "B", "MB", "L", "ML", "DB"}) save(ex, 16, site);
    // Saved last and with the last of the ranked sites, yet listed first: the tooth outweighs the
    // site.
    save(ex, 11, "DL");
    std::vector<std::string> order;
    for (const auto& m : ok("get_perio_measurements", Json{{"examId", ex}}))
        order.push_back(std::to_string(m["tooth_fdi"].get<std::int64_t>()) + m["site"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"11DL", "16MB", "16B", "16DB", "16ML", "16L", "16DL", "16X", "16mb"}));
    EXPECT_EQ(ok("get_perio_measurements", Json{{"examId", "none"}}), Json::array());
}

TEST_F(Perio, ADeletedExamHidesItsMeasurementsAndRefusesNewOnes) {
    const std::string ex = exam(pid);
    save(ex, 16, "MB", {{"pocket_depth_mm", 5}});
    EXPECT_EQ(ok("delete_perio_exam", Json{{"id", ex}}), nullptr);
    EXPECT_EQ(ok("get_perio_measurements", Json{{"examId", ex}}), Json::array());
    EXPECT_EQ(
        error("set_perio_measurement", Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "B"}}}}),
        kNoRows);
    // The measurement row keeps is_deleted at 0; it is hidden through its exam, not by a flag of
    // its own.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM perio_measurements WHERE is_deleted = 0"), 1);
    EXPECT_EQ(error("delete_perio_exam", Json{{"id", "never"}}), kNoRows);
    EXPECT_EQ(error("create_perio_exam", Json{{"patientId", "nobody"}}),
              "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
              "and try again.");
    // Counts the deleted exam too, so 1 means that the refused create added no row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM perio_exams"), 1);
}

}  // namespace
}  // namespace talvenora::testing
