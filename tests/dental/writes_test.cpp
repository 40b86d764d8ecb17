// Every write either completes with its write-path record or leaves nothing,
// and writes racing on one computer keep the chart's and the exams' rules.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

// The general answer for an internal failure. Expecting it exactly also proves that no database
// text reaches the user.
constexpr const char* kFault = "Something went wrong; the details are in the application log.";

class DentalWrites : public DentalFixture {
protected:
    // Row counts and summed versions of the dental tables, with the audit and change-log counts.
    std::string bookkeeping() {
        // The sum over an empty table is NULL, which turns its whole part into NULL, and
        // group_concat skips it. The test therefore puts a row into each of the five dental tables
        // before it takes the first reading.
        return sql_text(
            "SELECT group_concat(t, '|') FROM (SELECT COUNT(*) || '/' || SUM(sync_version) AS t FROM dental_conditions "
            "UNION ALL SELECT COUNT(*) || '/' || SUM(sync_version) FROM dental_treatment_items UNION ALL "
            "SELECT COUNT(*) || '/' || SUM(sync_version) FROM dental_procedures UNION ALL "
            "SELECT COUNT(*) || '/' || SUM(sync_version) FROM perio_exams UNION ALL "
            "SELECT COUNT(*) || '/' || SUM(sync_version) FROM perio_measurements UNION ALL "
            "SELECT COUNT(*) FROM audit_log UNION ALL SELECT COUNT(*) FROM sync_changelog)");
    }
};

TEST_F(DentalWrites, AFailingWritePathLeavesNoRowAndNoChange) {
    const std::string pid = patient();
    Json finding = chart(pid, 16, "caries", {{"surface", "MO"}});
    // Written by SQL because charting the same surface again through the command would resolve the
    // first finding, and this test wants two open ones.
    sql("INSERT INTO dental_conditions (id, patient_id, tooth_fdi, surface, condition_code) VALUES ('twin', '" + pid +
        "', 16, 'MO', 'caries')");
    const std::string item_id = item(pid);
    Json proc = ok("upsert_dental_procedure", Json{{"input", {{"name", "Crown"}}}});
    const std::string ex = exam(pid);
    ok("set_perio_measurement",
       Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "MB"}, {"pocket_depth_mm", 3}}}});
    // The reading is taken after the last successful write and before stamps are refused, so any
    // difference later comes from a write that failed.
    const std::string before = bookkeeping();
    refuse_stamps();

    EXPECT_EQ(chart_error(pid, 17, "caries"), kFault);
    EXPECT_EQ(error("delete_dental_condition", Json{{"id", finding["id"]}}), kFault);
    EXPECT_EQ(
        error("link_dental_condition_treatment", Json{{"conditionId", finding["id"]}, {"treatmentItemId", item_id}}),
        kFault);
    // Both paths of the upsert are tried: a new row here, and a change to an existing one on the
    // next line.
    EXPECT_EQ(error("upsert_dental_procedure", Json{{"input", {{"name", "Bridge"}}}}), kFault);
    EXPECT_EQ(error("upsert_dental_procedure", Json{{"input", {{"id", proc["id"]}, {"name", "Renamed"}}}}), kFault);
    EXPECT_EQ(error("add_treatment_item", Json{{"input", {{"patient_id", pid}}}}), kFault);
    EXPECT_EQ(error("update_treatment_item_status", Json{{"id", item_id}, {"status", "approved"}}), kFault);
    EXPECT_EQ(error("create_perio_exam", Json{{"patientId", pid}}), kFault);
    EXPECT_EQ(
        error("set_perio_measurement",
              Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "MB"}, {"pocket_depth_mm", 6}}}}),
        kFault);
    // Site B has no measurement yet, so this save would insert, while the one above for MB would
    // change the stored depth.
    EXPECT_EQ(error("set_perio_measurement",
                    Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "B"}, {"pocket_depth_mm", 6}}}}),
              kFault);

    EXPECT_EQ(bookkeeping(), before);
    // Counts and versions alone would miss a field changed without a new version, so the values
    // are read too. The 2 are the charted finding and its twin, both still open and unlinked.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions WHERE is_deleted = 0 AND resolved_at IS NULL AND "
                      "treatment_item_id IS NULL"),
              2);
    EXPECT_EQ(sql_text("SELECT name FROM dental_procedures"), "Crown");
    EXPECT_EQ(sql_text("SELECT status FROM dental_treatment_items"), "planned");
    EXPECT_EQ(sql_int("SELECT pocket_depth_mm FROM perio_measurements"), 3);
}

// Runs `work(i)` on eight threads at once.
template <class F>
void on_eight_threads(F work) {
    // Each thread gets its own copy of i, as the loop goes on changing it. The work is captured by
    // reference, which holds because all threads are joined before the function returns.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&work, i] { work(i); });
    for (auto& t : threads) t.join();
}

TEST_F(DentalWrites, RacingChartsOfOneSurfaceStayOrderedWithOneOpenFinding) {
    PinnedClock clock("2030-01-01T10:00:00Z");  // every thread charts "at the same moment"
    const std::string pid = patient();
    // Sized beforehand so that each thread writes just its own element and no lock is needed. The
    // answers are checked after the join, on the test's own thread.
    std::vector<core::Answer> answers(8);
    on_eight_threads([&](int i) {
        answers[i] = call(
            "set_dental_condition",
            Json{{"input", {{"patient_id", pid}, {"tooth_fdi", 16}, {"surface", "MO"}, {"condition_code", "caries"}}}});
    });
    for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT detected_at) FROM dental_conditions"), 8);
    // Each new finding resolves the one before it, so eight charts leave seven resolved and one
    // open, whatever order the threads ran in.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions WHERE resolved_at IS NULL"), 1);
    // With the clock standing still each chart is placed one millisecond after the latest: the
    // first at .000, the eighth at .007.
    EXPECT_EQ(sql_text("SELECT MAX(detected_at) FROM dental_conditions"), "2030-01-01 10:00:00.007");
}

TEST_F(DentalWrites, RacingExamsGetDistinctDates) {
    PinnedClock clock("2030-01-01T10:00:00Z");
    const std::string pid = patient();
    std::vector<core::Answer> answers(8);
    on_eight_threads([&](int i) { answers[i] = call("create_perio_exam", Json{{"patientId", pid}}); });
    std::set<std::string> dates;
    for (const auto& a : answers) {
        // This has to be an ASSERT, since a refused call has no exam_date to read on the next
        // line.
        ASSERT_TRUE(a.ok) << a.value.dump();
        dates.insert(a.value["exam_date"].get<std::string>());
    }
    EXPECT_EQ(dates.size(), 8u);
}

TEST_F(DentalWrites, RacingSavesOfOneSiteAllSucceedWithOneRow) {
    const std::string ex = exam(patient());
    std::vector<core::Answer> answers(8);
    on_eight_threads([&](int i) {
        // The threads save the depths 0 to 7. Which one remains depends on the order they ran in,
        // so the test checks the number of rows and not the depth.
        answers[i] =
            call("set_perio_measurement",
                 Json{{"input", {{"perio_exam_id", ex}, {"tooth_fdi", 16}, {"site", "MB"}, {"pocket_depth_mm", i}}}});
    });
    for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM perio_measurements"), 1);
}

}  // namespace
}  // namespace talvenora::testing
