// The patient lists are written as text straight from their rows. Each must
// answer byte for byte what the record road answers (rows read into records,
// each record made a tree, the whole list written), on rows chosen to stress
// the writing: accents and emoji, quotes and control characters, text that is
// not UTF-8, absent values, archived and inactive patients.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_list.hpp"
#include "patients/patient_store.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class PatientAnswerText : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        sql(R"(INSERT INTO patients (id, first_name, last_name, email, notes, identifiers, is_active, is_deleted,
                                     created_at, updated_at) VALUES
            ('p1', 'José', 'Núñez', 'jose@example.com', 'line one
line two	"quoted" \ back', '[{"type":"CURP","value":"NUAJ800101"}]', 1, 0, '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z'),
            ('p2', 'Ana 😀', 'Ruiz', NULL, NULL, NULL, NULL, NULL, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'),
            ('p3', 'Raúl', 'Ávila', NULL, char(1, 31, 127), NULL, 0, 0, '2025-01-03T00:00:00Z', '2025-01-03T00:00:00Z'),
            ('p4', 'Luisa', 'Alba', NULL, NULL, NULL, 1, 1, '2025-01-04T00:00:00Z', '2025-01-05T00:00:00Z'),
            ('p5', 'Marta', 'Alba', NULL, NULL, NULL, 1, 1, '2025-01-04T00:00:00Z', '2025-01-05T00:00:00Z'))");
        // Text that is not UTF-8 (a lone lead byte, a lone continuation byte).
        sql("INSERT INTO patients (id, first_name, last_name, phone, created_at, updated_at) VALUES "
            "('p6', 'Bad', CAST(X'41C3' AS TEXT), CAST(X'80FF41' AS TEXT), '', '')");
        sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES "
            "('p7', '', '', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    }

    // The command's answer as the bridge receives it, and that answer's body.
    std::string sent(const std::string& command, const Json& args = Json::object()) {
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        EXPECT_TRUE(a.text.has_value()) << command << " answered a tree";
        return a.text.value_or("");
    }
    template <class T>
    static std::string record_road(const std::vector<T>& list) {
        return core::dump_compact(core::list_json(list));
    }
};

TEST_F(PatientAnswerText, ListsAreTheRecordRoadByteForByte) {
    std::string active = sent("get_patients");
    EXPECT_EQ(active, record_road(patients::get_patients(pool())));
    EXPECT_NE(active.find(R"("notes":"line one\nline two\t\"quoted\" \\ back")"), std::string::npos) << active;
    EXPECT_NE(active.find("\xef\xbf\xbd"), std::string::npos) << "bad UTF-8 is replaced";

    EXPECT_EQ(sent("get_all_patients"), record_road(patients::get_all_patients(pool())));
    EXPECT_NE(sent("get_all_patients").find(R"("notes":"\u0001\u001f)"), std::string::npos);
    std::string archived = sent("get_archived_patients");
    EXPECT_EQ(archived, record_road(patients::get_archived_patients(pool())));
    EXPECT_EQ(Json::parse(archived).size(), 2u);

    // Short queries scan; three characters or more go through the index.
    for (const char* query : {"a", "ú", "ALB", "NUAJ80", "😀", "nothing-like-this"}) {
        Json args{{"query", query}};
        EXPECT_EQ(sent("search_patients", args), record_road(patients::search_patients(pool(), query))) << query;
    }
    EXPECT_EQ(sent("search_patients", Json{{"query", "nothing-like-this"}}), "[]");
}

TEST_F(PatientAnswerText, TreeCallersStillReceiveTheList) {
    // Callers that read trees get the list the bridge sends (text that is
    // not UTF-8 arrives with its replacement characters, as it always did).
    Json list = ok("get_patients");
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 4u);  // neither the inactive nor the archived
    EXPECT_EQ(core::dump_compact(list), record_road(patients::get_patients(pool())));
}

TEST_F(PatientAnswerText, AColumnOfTheWrongTypeFailsAsOnTheRecordRoad) {
    // A blob keeps its storage type in a TEXT column; so does text in an INTEGER one.
    sql("UPDATE patients SET email = X'41' WHERE id = 'p1'");
    std::string expected;
    try {
        patients::get_patients(pool());
        FAIL() << "the record road read an INTEGER as text";
    } catch (const std::exception& e) {
        expected = e.what();
    }
    // A column that does not decode is our program's fault: the command
    // answers the fault sentence, and the record road's text names the column.
    EXPECT_EQ(error("get_patients"), core::kFaultText);
    EXPECT_EQ(expected, R"(error occurred while decoding column "email": mismatched types; expected TEXT, found BLOB)");

    sql("UPDATE patients SET email = NULL, is_active = 'yes' WHERE id = 'p1'");
    try {
        patients::get_all_patients(pool());
        FAIL() << "the record road read text as an integer";
    } catch (const std::exception& e) {
        expected = e.what();
    }
    EXPECT_EQ(error("get_all_patients"), core::kFaultText);
    EXPECT_NE(expected.find("expected INTEGER, found TEXT"), std::string::npos) << expected;
}

}  // namespace
}  // namespace talvenora::testing
