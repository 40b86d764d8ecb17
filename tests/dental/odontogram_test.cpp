/*
 * Checks the tooth chart commands end to end: charting a finding, listing, deleting and linking it
 * to a treatment item. Tests chart through chart() and chart_error(), then compare the reply and,
 * where a reply cannot show the effect on other rows, query dental_conditions directly. The rules
 * pinned here are which inputs are accepted, which earlier findings a new one resolves, and how
 * detection times are ordered per tooth. Findings stay in the table: resolving sets resolved_at
 * and deleting sets is_deleted, so row counts include both kinds unless the query filters them.
 */
#include <gtest/gtest.h>

#include <set>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

constexpr const char* kInvalid = "encountered unexpected or invalid data: ";

class Odontogram : public DentalFixture {
protected:
    void SetUp() override {
        DentalFixture::SetUp();
        pid = patient();
    }
    std::string pid;
    // Whether the finding is still open.
    bool open(const Json& finding) {
        // Asks the table, since the JSON passed in is a snapshot from when the finding was charted
        // and does not change when a later one resolves it. SQLite gives 1 or 0 for IS NULL.
        return sql_int("SELECT resolved_at IS NULL FROM dental_conditions WHERE id = '" +
                       finding["id"].get<std::string>() + "'") == 1;
    }
};

TEST_F(Odontogram, AcceptsOnlyFdiTeeth) {
    for (std::int64_t tooth : {11, 18, 48, 51, 55, 85}) EXPECT_EQ(chart(pid, tooth, "caries")["tooth_fdi"], tooth);
    // For example, 10 and 19 fall outside positions 1 to 8, 56 outside the 1 to 5 of quadrants 5
    // to 8, and 90 outside the quadrants.
    for (std::int64_t tooth : {10, 19, 29, 49, 50, 56, 60, 86, 90, 0, -11}) {
        EXPECT_EQ(chart_error(pid, tooth, "caries"),
                  std::string(kInvalid) + std::to_string(tooth) +
                      " is not an FDI tooth number (11-18, 21-28, 31-38, 41-48, 51-55, 61-65, 71-75, 81-85)");
    }
    // Six accepted teeth, six rows: the refusals stored nothing.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions"), 6);
}

TEST_F(Odontogram, RefusesUnknownCodesStatusesAndSurfaces) {
    EXPECT_EQ(chart_error(pid, 16, "Caries"),
              std::string(kInvalid) +
                  "'Caries' is not a charted condition (caries, filling, sealant, crown, veneer, bridge, rct, implant, "
                  "fracture, missing, extract, other)");
    // An empty status is refused, while a missing one becomes "existing", as checked below.
    EXPECT_EQ(chart_error(pid, 16, "caries", {{"status", ""}}),
              std::string(kInvalid) + "'' is not a condition status (existing, planned, completed)");
    // Letter case counts. MODBLF fails even though each of its letters passes in MODBL or FIP
    // further down, so a check of single letters does not describe the rule.
    for (const char* bad : {"MODBLF", "", "mo", "X"}) {
        EXPECT_EQ(chart_error(pid, 16, "caries", {{"surface", bad}}),
                  std::string(kInvalid) + "'" + bad + "' is not a tooth surface (any combination of M, O, D, B, L)");
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions"), 0);

    EXPECT_EQ(chart(pid, 16, "caries")["status"], "existing");
    EXPECT_EQ(chart(pid, 16, "caries", {{"status", "planned"}})["status"], "planned");
    for (const char* good : {"MODBL", "FIP", "MM"})
        EXPECT_EQ(chart(pid, 17, "caries", {{"surface", good}})["surface"], good);
    EXPECT_TRUE(chart(pid, 18, "caries", {{"surface", nullptr}})["surface"].is_null());
}

TEST_F(Odontogram, LossReasonsAndNotes) {
    struct Case {
        const char* code;
        Json indication;
        Json stored;  // or the refusal text
        bool refused;
    };
    // An unknown reason is refused, an empty one is stored as null, and a reason given with caries
    // is dropped without an error.
    const Case cases[] = {
        {"missing", "caries", "caries", false},
        {"extract", "other", "other", false},
        {"missing", "trauma", "invalid_indication", true},
        {"missing", "", nullptr, false},
        {"missing", nullptr, nullptr, false},
        {"caries", "caries", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.indication.dump());
        if (c.refused) {
            EXPECT_EQ(chart_error(pid, 21, c.code, {{"indication", c.indication}}),
                      std::string(kInvalid) + c.stored.get<std::string>());
        } else {
            EXPECT_EQ(chart(pid, 21, c.code, {{"indication", c.indication}})["indication"], c.stored);
        }
    }
    const std::string needs_note = std::string(kInvalid) + "an 'other' finding needs a note describing it";
    EXPECT_EQ(chart_error(pid, 22, "other"), needs_note);
    EXPECT_EQ(chart_error(pid, 22, "other", {{"note", " \t "}}), needs_note);
    // No-break space and ideographic space: the blank check covers these Unicode spaces, not just
    // ASCII ones.
    EXPECT_EQ(chart_error(pid, 22, "other", {{"note", "\u00a0\u3000"}}), needs_note);
    // Blanks matter to the check alone; the note is stored with its outer spaces.
    EXPECT_EQ(chart(pid, 22, "other", {{"note", "  chipped edge "}})["note"], "  chipped edge ");
}

TEST_F(Odontogram, ReplyIsTheNewOpenFinding) {
    Json f = chart(pid, 16, "caries", {{"surface", "MO"}, {"note", "deep"}});
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    // The keys are compared in reply order, so moving a field in the reply fails here as much as
    // dropping one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "tooth_fdi", "surface", "condition_code", "status",
                                              "appointment_id", "detected_at", "resolved_at", "note", "indication",
                                              "treatment_item_id"}));
    EXPECT_TRUE(f["resolved_at"].is_null());
    EXPECT_TRUE(f["treatment_item_id"].is_null());
    EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
    // A quoted number is refused while the arguments are read; it is not converted to 16.
    EXPECT_EQ(error("set_dental_condition",
                    Json{{"input", {{"patient_id", pid}, {"tooth_fdi", "16"}, {"condition_code", "caries"}}}}),
              "invalid args `input` for command `set_dental_condition`: invalid type: string \"16\", expected i64");
}

// Four findings on tooth 16 and one on 26 are charted first, each with its own pair of tooth and
// surface, so none resolves another. MO and OM name the same two faces but count as different
// values.
TEST_F(Odontogram, ANewFindingResolvesOnlyTheSameSurfaceValue) {
    Json caries_mo = chart(pid, 16, "caries", {{"surface", "MO"}});
    Json caries_o = chart(pid, 16, "caries", {{"surface", "O"}});
    Json caries_om = chart(pid, 16, "caries", {{"surface", "OM"}});
    Json whole = chart(pid, 16, "fracture");
    Json other_tooth = chart(pid, 26, "caries", {{"surface", "MO"}});

    chart(pid, 16, "filling", {{"surface", "MO"}});
    EXPECT_FALSE(open(caries_mo));
    EXPECT_TRUE(open(caries_o));
    EXPECT_TRUE(open(caries_om));
    EXPECT_TRUE(open(whole));
    EXPECT_TRUE(open(other_tooth));
    // Kept to show later that the extraction does not overwrite this time.
    const std::string first_resolved =
        sql_text("SELECT resolved_at FROM dental_conditions WHERE id = '" + caries_mo["id"].get<std::string>() + "'");

    // Without a surface the crown matches the fracture, which has none either, and leaves O open.
    chart(pid, 16, "crown");
    EXPECT_FALSE(open(whole));
    EXPECT_TRUE(open(caries_o));

    // A superseded finding's creation and its resolution each leave one
    // change-log row, at their own versions; charting keeps an already
    // resolved finding's first time.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT sync_version) FROM sync_changelog WHERE entity_type = "
                      "'dental_condition' AND entity_id = '" +
                      caries_mo["id"].get<std::string>() + "' AND operation = 'update'"),
              2);
    // An extraction ends the findings of the whole tooth, whatever their surface. The MO filling
    // and the crown close here as well, which leaves one open row, the extraction itself.
    chart(pid, 16, "extract", {{"indication", "caries"}});
    EXPECT_FALSE(open(caries_o));
    EXPECT_FALSE(open(caries_om));
    EXPECT_TRUE(open(other_tooth));
    EXPECT_EQ(
        sql_text("SELECT resolved_at FROM dental_conditions WHERE id = '" + caries_mo["id"].get<std::string>() + "'"),
        first_resolved);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions WHERE tooth_fdi = 16 AND resolved_at IS NULL"), 1);
}

TEST_F(Odontogram, DetectionTimesStrictlyIncreasePerTooth) {
    PinnedClock clock("2030-05-01T09:30:12.345Z");
    // First finding on the tooth: the clock is used as it is. The second meets the same instant,
    // so it takes the latest time plus 1 ms, .346.
    EXPECT_EQ(chart(pid, 16, "caries")["detected_at"], "2030-05-01 09:30:12.345");
    EXPECT_EQ(chart(pid, 16, "filling")["detected_at"], "2030-05-01 09:30:12.346");
    EXPECT_EQ(chart(pid, 11, "caries")["detected_at"], "2030-05-01 09:30:12.345");  // another tooth

    // A deleted finding detected in the future still pushes the next past it,
    // through the carry of seconds, minutes and the date.
    sql("INSERT INTO dental_conditions (id, patient_id, tooth_fdi, condition_code, detected_at, is_deleted) VALUES "
        "('future', '" +
        pid + "', 16, 'caries', '2030-05-31 23:59:59.999', 1)");
    // 23:59:59.999 on 31 May plus 1 ms gives midnight on 1 June, although the clock still stands
    // at 1 May.
    EXPECT_EQ(chart(pid, 16, "sealant")["detected_at"], "2030-06-01 00:00:00.000");
    // Now the clock is past the latest stored time, so it is used again without an added
    // millisecond.
    clock.set("2031-01-01T00:00:00Z");
    EXPECT_EQ(chart(pid, 16, "crown")["detected_at"], "2031-01-01 00:00:00.000");
}

TEST_F(Odontogram, ListsByToothNewestFirstAndOnlyLiveFindings) {
    EXPECT_EQ(ok("get_dental_conditions", Json{{"patientId", pid}}), Json::array());
    PinnedClock clock("2030-01-01T08:00:00Z");
    Json a = chart(pid, 16, "caries", {{"surface", "M"}});
    Json b = chart(pid, 16, "caries", {{"surface", "D"}});
    Json c = chart(pid, 16, "filling", {{"surface", "M"}});
    Json d = chart(pid, 11, "veneer");
    Json gone = chart(pid, 12, "caries");
    ok("delete_dental_condition", Json{{"id", gone["id"]}});

    Json list = ok("get_dental_conditions", Json{{"patientId", pid}});
    std::vector<std::string> ids;
    for (const auto& f : list) ids.push_back(f["id"]);
    // Tooth 11 comes before 16. On 16 the pinned clock spaced the times 1 ms apart, a at .000, b
    // at .001 and c at .002, so newest first gives c, b, a.
    EXPECT_EQ(ids, (std::vector<std::string>{d["id"], c["id"], b["id"], a["id"]}));
    EXPECT_FALSE(list[3]["resolved_at"].is_null());  // resolved findings stay listed

    std::string other = patient("Lopez");
    Json only = chart(other, 11, "caries");
    ok("delete_dental_condition", Json{{"id", only["id"]}});
    // pid appears once despite its four live findings; the other patient is absent because the
    // single finding there was deleted.
    EXPECT_EQ(ok("get_patients_with_odontograms"), Json::array({pid}));
}

TEST_F(Odontogram, DeletingAnOpenFindingResolvesItsTwins) {
    Json mine = chart(pid, 16, "caries", {{"surface", "MO"}});
    Json on_o = chart(pid, 16, "caries", {{"surface", "O"}});
    // A twin on the same surface, as another computer's finding arrives.
    sql("INSERT INTO dental_conditions (id, patient_id, tooth_fdi, surface, condition_code) VALUES ('twin', '" + pid +
        "', 16, 'MO', 'filling')");
    // Both MO findings are still open here, because the twin went in by SQL; charting it would
    // have resolved the first. Deleting one resolves the other, while the finding on O stays open.
    EXPECT_EQ(ok("delete_dental_condition", Json{{"id", mine["id"]}}), nullptr);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM dental_conditions WHERE id = '" + mine["id"].get<std::string>() + "'"),
              1);
    EXPECT_EQ(sql_int("SELECT resolved_at IS NOT NULL FROM dental_conditions WHERE id = 'twin'"), 1);
    EXPECT_TRUE(open(on_o));

    // Deleting again succeeds and raises the version again; an unknown id fails and writes nothing.
    const auto version =
        sql_int("SELECT sync_version FROM dental_conditions WHERE id = '" + mine["id"].get<std::string>() + "'");
    ok("delete_dental_condition", Json{{"id", mine["id"]}});
    EXPECT_EQ(sql_int("SELECT sync_version FROM dental_conditions WHERE id = '" + mine["id"].get<std::string>() + "'"),
              version + 1);
    const auto audits = sql_int("SELECT COUNT(*) FROM audit_log");
    EXPECT_EQ(error("delete_dental_condition", Json{{"id", "never"}}), kNoRows);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);
}

TEST_F(Odontogram, LinksOnlyLiveFindingsToLiveItemsOfTheSamePatient) {
    Json finding = chart(pid, 46, "caries", {{"surface", "MO"}});
    const std::string mine = item(pid);
    const std::string theirs = item(patient("Lopez"));
    const std::string removed = item(pid);
    ok("delete_treatment_item", Json{{"id", removed}});
    Json gone = chart(pid, 11, "caries");
    ok("delete_dental_condition", Json{{"id", gone["id"]}});

    const std::string fid = finding["id"];
    // The refusals differ: another patient's item is named as such, while a deleted item or
    // finding reads as if it did not exist.
    EXPECT_EQ(error("link_dental_condition_treatment", Json{{"conditionId", fid}, {"treatmentItemId", theirs}}),
              std::string(kInvalid) + "a finding can only be linked to a treatment item for the same patient");
    EXPECT_EQ(error("link_dental_condition_treatment", Json{{"conditionId", fid}, {"treatmentItemId", removed}}),
              std::string(kInvalid) + "no treatment item with id " + removed);
    EXPECT_EQ(error("link_dental_condition_treatment", Json{{"conditionId", gone["id"]}, {"treatmentItemId", mine}}),
              std::string(kInvalid) + "no charted finding with id " + gone["id"].get<std::string>());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions WHERE treatment_item_id IS NOT NULL"), 0);

    EXPECT_EQ(ok("link_dental_condition_treatment",
                 Json{{"conditionId", fid}, {"treatmentItemId", mine}})["treatment_item_id"],
              mine);
    // Leaving out treatmentItemId removes the link, so the same command serves for unlinking.
    EXPECT_TRUE(ok("link_dental_condition_treatment", Json{{"conditionId", fid}})["treatment_item_id"].is_null());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_conditions WHERE treatment_item_id IS NOT NULL"), 0);
}

}  // namespace
}  // namespace talvenora::testing
