// Lab cases through the real dispatcher on a migrated database.
#include <gtest/gtest.h>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

// Both upsert helpers wrap the fields under the "input" key that the command reads. ok() hands
// back the reply of a call that should succeed, error() the text of one that should fail.
class LabCases : public DentalFixture {
protected:
    Json upsert(const Json& input) { return ok("upsert_lab_case", Json{{"input", input}}); }
    std::string upsert_error(const Json& input) { return error("upsert_lab_case", Json{{"input", input}}); }
    // Reads the table itself, so a deleted case is still visible here. The five columns are joined
    // into one text such as "<patient>|bridge|sent|0|3"; a NULL in one of them would turn the
    // whole text into NULL.
    std::string row_state(const std::string& id) {
        return sql_text(
            "SELECT patient_id || '|' || case_type || '|' || status || '|' || is_deleted || '|' || "
            "sync_version FROM lab_cases WHERE id = '" +
            id + "'");
    }
};

TEST_F(LabCases, UpsertCreatesReplacesAndKeepsCasesWithTheirPatient) {
    const std::string ana = patient("Ruiz");
    const std::string ben = patient("Soto");

    // New: a fresh id, status "draft", an integer cost returned as a real.
    Json made = upsert({{"patient_id", ana},
                        {"case_type", "crown"},
                        {"lab_vendor", "Lab Norte"},
                        {"cost", 300},
                        {"sent_at", "next tuesday"}});
    const std::string id = made["id"];
    EXPECT_EQ(id.size(), 36u);
    // Compared as text, because JSON equality treats 300 and 300.0 as equal; the dump also pins
    // the order of the keys and that unset fields come back as null.
    EXPECT_EQ(made.dump(), Json({{"id", id},
                                 {"patient_id", ana},
                                 {"appointment_id", nullptr},
                                 {"case_type", "crown"},
                                 {"lab_vendor", "Lab Norte"},
                                 {"sent_at", "next tuesday"},
                                 {"due_at", nullptr},
                                 {"received_at", nullptr},
                                 {"status", "draft"},
                                 {"cost", 300.0},
                                 {"note", nullptr}})
                               .dump());
    EXPECT_NE(made.dump().find("\"cost\":300.0"), std::string::npos) << made.dump();
    const std::int64_t stamps = sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + id + "'");
    EXPECT_GT(stamps, 0);

    // The rows run in order on the one stored case: the second expects the state the first left
    // behind, so they cannot be reordered.
    struct Case {
        const char* what;
        Json input;
        std::string error;  // empty: accepted
        std::string row;    // the stored row afterwards
    } cases[] = {
        {"repeated id of the same patient replaces every field",
         {{"id", id}, {"patient_id", ana}, {"case_type", "bridge"}, {"status", "sent"}},
         "",
         ana + "|bridge|sent|0|3"},
        {"another patient's id",
         {{"id", id}, {"patient_id", ben}, {"case_type", "veneer"}},
         "lab case " + id + " belongs to another patient",
         ana + "|bridge|sent|0|3"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            Json got = upsert(c.input);
            // The accepted input leaves out both fields, so the vendor and the cost of 300 set at
            // creation are cleared, not merged.
            EXPECT_EQ(got["lab_vendor"], nullptr) << c.what;
            EXPECT_EQ(got["cost"], nullptr) << c.what;
        } else {
            EXPECT_EQ(upsert_error(c.input), c.error) << c.what;
        }
        // Checked after the refusal too: version 3 staying 3 shows that the refused upsert left
        // the row alone.
        EXPECT_EQ(row_state(id), c.row) << c.what;
    }

    // Deleted: gone from the list, and an upsert of its id writes nothing.
    EXPECT_EQ(ok("delete_lab_case", Json{{"id", id}}), nullptr);
    // Counted after the delete, so the delete's own audit rows do not blur the comparison.
    const std::int64_t audits = sql_int("SELECT COUNT(*) FROM audit_log");
    EXPECT_EQ(upsert_error({{"id", id}, {"patient_id", ana}, {"case_type", "crown"}}),
              "lab case " + id + " was deleted");
    // The delete sets the flag and moves the version from 3 to 4; type and status stay as they
    // were.
    EXPECT_EQ(row_state(id), ana + "|bridge|sent|1|4");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);
    EXPECT_EQ(ok("get_lab_cases", Json{{"patientId", ana}}), Json::array());

    // A caller's own new id is used as given.
    Json own = upsert({{"id", "lab-1"}, {"patient_id", ben}, {"case_type", "denture"}, {"cost", -12.5}});
    EXPECT_EQ(own["id"], "lab-1");
    EXPECT_EQ(own["cost"], -12.5);
    Json listed = ok("get_lab_cases", Json{{"patientId", ben}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], own);
}

TEST_F(LabCases, RefusalsNameTheirCauseAndWriteNothing) {
    const std::string pid = patient();
    EXPECT_EQ(upsert_error({{"patient_id", pid}}),
              "invalid args `input` for command `upsert_lab_case`: missing field `case_type`");
    // rfind with position 0 is a starts-with test, so the tail of the parser's message is left
    // open.
    EXPECT_EQ(upsert_error({{"patient_id", pid}, {"case_type", "crown"}, {"cost", "300"}})
                  .rfind("invalid args `input` for command `upsert_lab_case`: invalid type: string \"300\"", 0),
              0u);
    EXPECT_EQ(upsert_error({{"patient_id", "nobody"}, {"case_type", "crown"}}),
              "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
              "and try again.");
    EXPECT_EQ(error("delete_lab_case", Json{{"id", "nothing"}}), kNoRows);
    // The input is complete, so this failure comes from what refuse_stamps() sets up, and the
    // count of 0 shows that the case row does not survive a failed save. It stands last so the
    // refusals above cannot owe their errors to it.
    refuse_stamps();
    EXPECT_EQ(upsert_error({{"patient_id", pid}, {"case_type", "crown"}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM lab_cases"), 0);
}

}  // namespace
}  // namespace talvenora::testing
