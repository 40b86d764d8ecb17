// Names looked up by id and the count of patients, through the real
// dispatcher: what pages read instead of every patient.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Checks the light reads that replace loading every patient: names for a list of ids, and the
// count of live patients. Each test makes its own patients with create() and then asks the
// commands, so expected answers follow from those few rows.
class PatientNames : public CommandFixture {
protected:
    // The inactive state is set by a second command after the creation, so an inactive patient
    // here has also been through an update.
    std::string create(const std::string& first, const std::string& last, bool active = true) {
        Json input = {{"first_name", first}, {"last_name", last}};
        std::string id = ok("create_patient", Json{{"input", input}})["id"].get<std::string>();
        if (!active) ok("update_patient", Json{{"id", id}, {"input", Json{{"is_active", 0}}}});
        return id;
    }
};

TEST_F(PatientNames, NamesOfTheIdsAskedInTheirOrderWithoutArchivedUnknownOrRepeated) {
    std::string ana = create("Ana", "Ruiz");
    std::string pilar = create("Pilar", "Romero", /*active=*/false);
    std::string gone = create("Luis", "Mora");
    create("Elena", "Núñez");
    ok("delete_patient", Json{{"id", gone}});

    // Pilar is asked twice and answered once, at her first place. Being inactive does not leave
    // her out; being deleted leaves Luis out.
    Json names = ok("get_patient_names", Json{{"ids", Json{pilar, "nobody", ana, gone, pilar}}});
    EXPECT_EQ(names, (Json{{{"id", pilar}, {"first_name", "Pilar"}, {"last_name", "Romero"}},
                           {{"id", ana}, {"first_name", "Ana"}, {"last_name", "Ruiz"}}}));
    EXPECT_EQ(ok("get_patient_names", Json{{"ids", Json::array()}}), Json::array());
    // Live patients, active or not: what get_all_patients lists.
    EXPECT_EQ(ok("get_patients_count"), Json(ok("get_all_patients").size()));
    // Four were created and one deleted, which leaves three, Pilar included.
    EXPECT_EQ(ok("get_patients_count"), Json(3));
    // Bounded, for "any at all?": the removed patient is never among them.
    EXPECT_EQ(ok("get_patients_count", Json{{"atMost", 1}}), Json(1));
    EXPECT_EQ(ok("get_patients_count", Json{{"atMost", 3}}), Json(3));
    EXPECT_EQ(ok("get_patients_count", Json{{"atMost", 4}}), Json(3));
    EXPECT_EQ(ok("get_patients_count", Json{{"atMost", 0}}), Json(0));
}

// The only id that exists comes last, after 1200 unknown ones, so an answer that read just the
// first batch would be empty.
TEST_F(PatientNames, MoreIdsThanOneStatementHolds) {
    Json ids = Json::array();
    std::string last;
    for (int i = 0; i < 1200; ++i) ids.push_back("missing-" + std::to_string(i));
    last = create("Zoe", "Vega");
    ids.push_back(last);
    Json names = ok("get_patient_names", Json{{"ids", ids}});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]["id"], last);
}

TEST_F(PatientNames, IdsMustBeAListOfTexts) {
    EXPECT_NE(error("get_patient_names", Json{{"ids", "p-1"}}), "");
    EXPECT_NE(error("get_patient_names"), "");
}

}  // namespace
}  // namespace talvenora::testing
