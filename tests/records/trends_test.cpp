// Which patients have trendable values under given field keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "records/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Asks which patients have a value worth plotting under given field keys. One table of cases
// stores a single record at a time and checks whether its value for "hr" qualifies; a second test
// mixes patients, removed rows and repeated keys. Answers are sorted before they are compared, so
// no order among patients is promised.
class Trends : public RecordsFixture {
protected:
    std::vector<std::string> patients_with(const Json& keys) {
        Json ids = ok("get_patients_with_trendable_values", {{"fieldKeys", keys}});
        std::vector<std::string> out;
        for (const auto& id : ids) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Deletes the rows outright before storing the new one, so the answer depends on this one text
    // and on no earlier case.
    bool counts(const std::string& field_values_text) {
        sql("DELETE FROM records");
        new_record({{"field_values", field_values_text}});
        return patients_with({"hr"}) == std::vector<std::string>{patient_};
    }
};

TEST_F(Trends, ValueTable) {
    struct Case {
        const char* field_values;
        bool counts;
    };
    // Text needs a digit somewhere but need not be a number: "120/80" and "a1" count, "abc" and
    // "-" do not. Booleans never count.
    const std::vector<Case> cases = {
        {R"({"hr":72})", true},
        {R"({"hr":0})", true},
        {R"({"hr":-1.5})", true},
        {R"({"hr":"98.6"})", true},
        {R"({"hr":" 36.6 "})", true},
        {R"({"hr":"1e3"})", true},
        {R"({"hr":"0"})", true},
        {R"({"hr":"120/80"})", true},
        {R"({"hr":"a1"})", true},
        {R"({"hr":"abc"})", false},
        {R"({"hr":"-"})", false},
        {R"({"hr":""})", false},
        {R"({"hr":"   "})", false},
        {R"({"hr":true})", false},
        {R"({"hr":false})", false},
        {R"({"hr":null})", false},
        {R"({"hr":{"v":72}})", false},
        {R"({"hr":[72]})", false},
        {R"({"vitals":{"hr":72}})", false},  // nested keys are not searched
        {R"([72, "hr"])", false},            // an array has no keys
        {R"({"HR":72})", false},             // keys compare byte for byte
        {R"({"hr":72)", false},              // not JSON: skipped, not an error
    };
    for (const auto& c : cases) EXPECT_EQ(counts(c.field_values), c.counts) << c.field_values;
}

TEST_F(Trends, PatientsAreFoundOnceAndOnlyThroughLiveRecords) {
    EXPECT_TRUE(ok("get_patients_with_trendable_values", {{"fieldKeys", Json::array()}}).empty());

    const std::string removed_patient = new_patient("Eva", "Ruiz");
    const std::string only_removed_records = new_patient("Ivan", "Soto");
    const std::string no_match = new_patient("Olga", "Vera");
    // This patient matches through two records and two keys, one of them asked for twice, and must
    // still appear once.
    new_record({{"field_values", R"({"hr":72,"weight":"80"})"}});
    new_record({{"field_values", R"({"weight":81})"}});
    new_record({{"field_values", R"({"weight":70})"}}, removed_patient);
    // Removing the patient does not hide the record, so this patient stays in the answer; removing
    // the record itself, as below, does.
    ok("delete_patient", {{"id", removed_patient}});
    Json gone = new_record({{"field_values", R"({"hr":60})"}}, only_removed_records);
    ok("delete_record", {{"id", gone["id"]}});
    new_record({{"field_values", R"({"temp":36.5})"}}, no_match);

    std::vector<std::string> expected = {patient_, removed_patient};
    // The ids are generated, so their sorted order is not known beforehand.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(patients_with({"hr", "weight", "hr"}), expected);
    EXPECT_EQ(patients_with({"spo2"}), std::vector<std::string>{});
    // A key that reads like SQL is only ever a bound value.
    EXPECT_EQ(patients_with({"hr') OR 1=1 --"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvenora::testing
