// Patient commands through the real dispatcher on a migrated database:
// creation and update, lists and search, deletion with its cascade, restore,
// and history.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "core/json.hpp"
#include "db/case_fold.hpp"
#include "patients/patient_store.hpp"
#include "patients/search_index.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Runs the patient commands through the dispatcher against a real database and checks both the
// answers and the rows they leave in patients, appointments, sync_changelog, audit_log and the
// search table. Tests create people with create_id(), place visits with add_appointment(), and use
// sql() for states or writers that the commands do not offer. The deletion tests also replace the
// shared hooks from deletion_services() and must put them back before they end. Many checks
// compare two roads to one answer, such as a page against the whole list or a count against the
// rows found.
class PatientCommands : public CommandFixture {
protected:
    Json create(const Json& input) { return ok("create_patient", Json{{"input", input}}); }
    // The extra fields are taken by value and the two names are written over them, so a name given
    // in extra is lost.
    std::string create_id(const std::string& first, const std::string& last, Json extra = Json::object()) {
        extra["first_name"] = first;
        extra["last_name"] = last;
        return create(extra)["id"].get<std::string>();
    }
    // The order of the list is kept, so comparing the result checks the sorting as well as the
    // members.
    std::vector<std::string> last_names(const Json& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p["last_name"].get<std::string>());
        return out;
    }
    // Writes the row directly, so a visit can start in any status and on any date. The start is
    // also used as the end. Values are pasted between quotes, so an argument holding a single
    // quote would break the statement.
    void add_appointment(const std::string& id, const std::string& patient, const std::string& status,
                         const std::string& date = "2025-03-01", const std::string& time = "09:00") {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES "
                        "('{}', '{}', '{}', '{}', '{}', '{}')",
                        id, patient, date, time, time, status));
    }
};

TEST_F(PatientCommands, CreateThenGetReturnsTheSameRecord) {
    Json input = {{"first_name", "Ana"},
                  {"last_name", "Ruiz"},
                  {"email", "ana@example.com"},
                  {"phone", "+52 55 1234"},
                  {"identifiers", R"([{"type":"CURP","value":"X123"}])"},
                  {"fiscal_rfc", "RUAA800101XXX"},
                  {"notes", ""}};
    Json created = create(input);
    // The number of fields is pinned: adding a field to the patient record or dropping one must be
    // matched here.
    ASSERT_EQ(created.size(), 29u);
    EXPECT_EQ(created["country"], "MX");
    EXPECT_EQ(created["is_active"], 1);
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    EXPECT_EQ(created["identifiers"], R"([{"type":"CURP","value":"X123"}])");  // kept as text
    EXPECT_TRUE(created["id_type"].is_null());                                 // no branding default yet
    EXPECT_EQ(ok("get_patient", Json{{"id", created["id"]}}), created);
    // A creation leaves the row at version 2, not 1, because the recording that follows the insert
    // updates sync_version. The next update takes it to 3, as the update test below expects.
    EXPECT_EQ(sql_int("SELECT sync_version FROM patients"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'mutate' AND entity_type = 'patient'"), 1);
    // The creation is logged by the write itself, once, at the row's version.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 1);
    // The log names the creation an 'update' and carries the same version as the row. Together
    // with the count of one above, this rules out a second entry under another operation.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'patient' AND entity_id = '" +
                      created["id"].get<std::string>() + "' AND operation = 'update' AND sync_version = 2"),
              1);

    // Country: null means the default, "" is a country of its own.
    EXPECT_EQ(create(Json{{"first_name", "B"}, {"last_name", "B"}, {"country", nullptr}})["country"], "MX");
    EXPECT_EQ(create(Json{{"first_name", "C"}, {"last_name", "C"}, {"country", ""}})["country"], "");
}

TEST_F(PatientCommands, CreateTakesThePracticeDefaultIdentifierType) {
    ok("save_branding", Json{{"branding", {{"practice_name", "P"}, {"default_patient_id_type", "CURP"}}}});
    EXPECT_EQ(create(Json{{"first_name", "A"}, {"last_name", "A"}})["id_type"], "CURP");
    // Blank means nothing but white space, and the no-break space and tab of the next case count
    // as such. The trimming only decides whether the default applies: " RFC " is not blank and is
    // stored with its spaces.
    EXPECT_EQ(create(Json{{"first_name", "B"}, {"last_name", "B"}, {"id_type", "   "}})["id_type"], "CURP");
    EXPECT_EQ(create(Json{{"first_name", "D"}, {"last_name", "D"}, {"id_type", "\u00a0\t"}})["id_type"], "CURP");
    EXPECT_EQ(create(Json{{"first_name", "C"}, {"last_name", "C"}, {"id_type", " RFC "}})["id_type"], " RFC ");
}

TEST_F(PatientCommands, AFailedRecordingLeavesNoRowBehind) {
    std::string id = create_id("Ana", "Ruiz");
    // The trigger refuses the version stamp, a step after the patient row has been written.
    // RAISE(ABORT) undoes only the statement that failed, so the row disappears only if the
    // command rolls back its whole transaction.
    sql("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF sync_version ON patients BEGIN "
        "SELECT RAISE(ABORT, 'stamp refused'); END");
    EXPECT_EQ(error("create_patient", Json{{"input", {{"first_name", "B"}, {"last_name", "B"}}}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(error("update_patient", Json{{"id", id}, {"input", {{"notes", "x"}}}}),
              "Something went wrong; the details are in the application log.");
    // Only Ana is left, and her notes are still NULL: neither the insert of the second patient nor
    // the edit outlived the refused stamp.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(sql_int("SELECT notes IS NULL FROM patients"), 1);
}

TEST_F(PatientCommands, InputsAreReadStrictly) {
    EXPECT_EQ(error("create_patient", Json{{"input", {{"first_name", "A"}}}}),
              "invalid args `input` for command `create_patient`: missing field `last_name`");
    EXPECT_EQ(error("create_patient", Json{{"input", {{"first_name", "A"}, {"last_name", 7}}}}),
              "invalid args `input` for command `create_patient`: invalid type: integer `7`, expected a string");
    // The is_active flag is an integer on this interface. A JSON true is refused and not read as
    // 1.
    EXPECT_EQ(error("update_patient", Json{{"id", "x"}, {"input", {{"is_active", true}}}}),
              "invalid args `input` for command `update_patient`: invalid type: boolean `true`, expected i32");
    EXPECT_EQ(error("update_patient", Json{{"input", Json::object()}}),
              "invalid args `id` for command `update_patient`: command update_patient missing required key id");
    // The request body is read strictly before any command sees it: a key
    // given twice never reaches the dispatcher.
    try {
        // Column 60 is the closing quote of the second "first_name": the key opens at column 49
        // and is 12 characters long with its quotes.
        core::parse_strict(R"({"input": {"first_name": "A", "last_name": "B", "first_name": "C"}})");
        // Without this line the test would pass silently if the repeated key were accepted, since
        // nothing would be thrown.
        ADD_FAILURE() << "duplicate key accepted";
    } catch (const core::JsonError& e) {
        EXPECT_EQ(std::string(e.what()), "duplicate field `first_name` at line 1 column 60");
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients"), 0);
}

TEST_F(PatientCommands, UpdateChangesOnlyWhatWasSent) {
    std::string id = create_id("Ana", "Ruiz", Json{{"email", "a@x"}, {"phone", "1"}, {"city", "CDMX"}});
    Json before = ok("get_patient", Json{{"id", id}});

    // An update with no fields is still a write: the version goes from 2 to 3 and updated_at is
    // set anew. That is why the expected record takes its stamp from the answer before the two are
    // compared.
    Json same = ok("update_patient", Json{{"id", id}, {"input", Json::object()}});
    EXPECT_EQ(sql_int("SELECT sync_version FROM patients"), 3);
    Json expected = before;
    expected["updated_at"] = same["updated_at"];
    EXPECT_EQ(same, expected);

    Json edited =
        ok("update_patient",
           Json{{"id", id}, {"input", {{"email", nullptr}, {"phone", ""}, {"notes", "n"}, {"is_active", 0}}}});
    // A null in the input means "not sent", so the email stays, while an empty string is a value
    // and replaces the phone. A caller therefore empties a text with "" and not with null.
    EXPECT_EQ(edited["email"], "a@x");
    EXPECT_EQ(edited["phone"], "");
    EXPECT_EQ(edited["notes"], "n");
    EXPECT_EQ(edited["is_active"], 0);
    EXPECT_EQ(edited["city"], "CDMX");
    EXPECT_EQ(edited["created_at"], before["created_at"]);
    EXPECT_EQ(ok("get_patient", Json{{"id", id}}), edited);
    // The active list leaves the patient out as soon as is_active is 0, while get_all_patients
    // still has it. Only deletion takes a patient out of both.
    EXPECT_EQ(ok("get_patients").size(), 0u);  // inactive: out of the active list
    EXPECT_EQ(ok("get_all_patients").size(), 1u);

    // A stored NULL is_active stays NULL and reads as null.
    sql("UPDATE patients SET is_active = NULL");
    EXPECT_TRUE(ok("update_patient", Json{{"id", id}, {"input", {{"notes", "m"}}}})["is_active"].is_null());
    EXPECT_EQ(sql_int("SELECT is_active IS NULL FROM patients"), 1);

    ok("delete_patient", Json{{"id", id}});
    EXPECT_EQ(error("update_patient", Json{{"id", id}, {"input", {{"notes", "x"}}}}), "Patient not found");
    // The last accepted note is still there, so the refused update wrote nothing to the archived
    // row.
    EXPECT_EQ(sql_text("SELECT notes FROM patients"), "m");
}

// Creates people whose names, phones, emails and identifiers differ in small ways, then checks for
// each query exactly who is found and in which order. Most rows exist to be wrongly found by a
// looser search, so a new row can change the answers of several cases and the total of 23 near the
// end.
TEST_F(PatientCommands, SearchFindsPeopleAsStaffTypeThem) {
    create_id("Pilar", "Romero");
    create_id("Pilar", "Sanz");
    create_id("Rosa", "Romero Pilar");  // both words in one column
    create_id("María José", "González");
    create_id("Maria", "GONZALEZ");
    create_id("Mario", "Gonzalo");
    create_id("Diego", "Díaz");
    create_id("Dora", "DIAZ");
    create_id("Ñoño", "Güemes");
    create_id("Tel", "Dashes", Json{{"phone", "55 6953-5953"}});
    create_id("Tel", "Brackets", Json{{"phone", "(55) 6953 5953"}});
    create_id("Tel", "Dots", Json{{"phone", "+52 55.6953.5953"}});
    // Differs from the three numbers above in its last digit. The full number must leave it out,
    // while the shorter 6953-595 must find it too, since 5569535954 contains 6953595.
    create_id("Tel", "Other", Json{{"phone", "55 6953-5954"}});
    create_id("Pct", "Fifty", Json{{"email", "50%off@example.com"}});
    // Would be found by "50%" if the percent sign acted as a wildcard, since 500ff also begins
    // with 50. The pair a_b and axb below does the same for the underscore.
    create_id("Pct", "FiftyOther", Json{{"email", "500ff@example.com"}});
    create_id("Under", "Score", Json{{"email", "a_b@example.com"}});
    create_id("Under", "NoScore", Json{{"email", "axb@example.com"}});
    create_id("Back", "Slash", Json{{"phone", "12\\34"}});
    create_id("Ident", "Holder", Json{{"identifiers", R"([{"type":"CURP","value":"X123"}, "bare"])"}});
    // This text is not valid JSON, so its X123 must not answer the query x12, and the broken field
    // must not make the search fail for the others. The id number is there to be found by its
    // dash.
    create_id("Bad", "Identifiers", Json{{"identifiers", "not json X123"}, {"id_number", "Q9-7"}});
    create_id("Tri", "Abaxbab");  // holds "aba" and "bab" but not "abab"
    create_id("Tri", "Ωμεγα");
    create_id("Tri", "Quoted", Json{{"email", "o\"hara@x.mx"}});
    // The email holds a_b and the first name is Pilar, so this patient would appear in several
    // answers if inactive people were not left out.
    std::string inactive = create_id("Pilar", "Inactiva", Json{{"email", "a_b@inactive"}});
    ok("update_patient", Json{{"id", inactive}, {"input", {{"is_active", 0}}}});
    ok("delete_patient", Json{{"id", create_id("Pilar", "Borrada")}});

    struct Case {
        const char* query;
        std::vector<std::string> last_names;
    };
    // Names are sorted by their stored bytes, not by the folded form the search uses. A capital O
    // (0x4F) comes before a small o (0x6F), so GONZALEZ stands before González; DIAZ precedes Díaz
    // in the same way.
    const std::vector<std::string> gonzalez = {"GONZALEZ", "González"};
    const std::vector<std::string> phones = {"Brackets", "Dashes", "Dots"};
    const Case cases[] = {
        // Every word in some column, in any order.
        {"Pilar Romero", {"Romero", "Romero Pilar"}},
        {"Romero Pilar", {"Romero", "Romero Pilar"}},
        {"  pilar\tSANZ ", {"Sanz"}},
        {"pilar nadie", {}},
        // Case and accents folded both ways.
        {"gonzalez", gonzalez},
        {"GONZÁLEZ", gonzalez},
        {"González", gonzalez},
        {"maría gonzález", gonzalez},
        {"jose gonzalez", {"González"}},
        {"diaz", {"DIAZ", "Díaz"}},
        {"Díaz", {"DIAZ", "Díaz"}},
        {"nono guemes", {"Güemes"}},
        {"ÑOÑO", {"Güemes"}},
        // A phone's digits, however either side writes them.
        {"5569535953", phones},
        {"55 6953 5953", phones},
        {"(55) 6953-5953", phones},
        {"6953-595", {"Brackets", "Dashes", "Dots", "Other"}},
        {"q9-7", {"Identifiers"}},  // a dashed id number is still found as written
        // %, _ and \ match only themselves.
        {"50%", {"Fifty"}},
        {"%", {"Fifty"}},
        {"a_b", {"Score"}},
        {"\\", {"Slash"}},
        {"2\\3", {"Slash"}},
        // Identifier values, and only the object elements' ones.
        {"x12", {"Holder"}},
        {"bare", {}},
        // Found by its text, not by holding the same runs of letters; runs
        // counted in characters, not bytes; a quote is a letter like others.
        {"abab", {}},
        {"abaxb", {"Abaxbab"}},
        {"μεγ", {"Ωμεγα"}},
        {"o\"ha", {"Quoted"}},
        {"\"", {"Quoted"}},
        {"tri a", {"Abaxbab", "Quoted"}},  // a one-letter word beside a longer one
        {"inactiva", {}},
        {"borrada", {}},
    };
    // Each case goes through both commands, because the count must agree with the list for words,
    // phone digits and marks alike.
    for (const auto& c : cases) {
        EXPECT_EQ(last_names(ok("search_patients", Json{{"query", c.query}})), c.last_names) << c.query;
        EXPECT_EQ(ok("search_patients_count", Json{{"query", c.query}}), Json(c.last_names.size())) << c.query;
    }
    // Queries of one-character words are counted from each row's set of
    // characters, the rows themselves by their texts: the two agree, folded
    // letters, marks, a phone's digit and characters outside that set alike.
    for (const char* q : {"a", "Á", "ñ", "z", "a z", "5", "5 ", "(5)", "@", "_", "%", "\\", "\"", "- %", "ω", "é x"}) {
        // No numbers are written here for the expected answers: the rows found set the figure, and
        // the two counts must match it. The page is cut to two rows, so its total cannot come from
        // the rows it returns.
        const std::size_t found = ok("search_patients", Json{{"query", q}}).size();
        EXPECT_EQ(ok("search_patients_count", Json{{"query", q}}), Json(found)) << q;
        EXPECT_EQ(ok("search_patients_page", Json{{"query", q}, {"limit", 2}})["total"], Json(found)) << q;
    }
    // An empty or blank query lists every active live patient in name order.
    const Json all = ok("get_patients");
    // The list above creates 25 patients; the inactive one and the deleted one do not count, which
    // leaves 23.
    EXPECT_EQ(all.size(), 23u);
    for (const char* blank : {"", "   "}) {
        EXPECT_EQ(ok("search_patients", Json{{"query", blank}}), all) << "[" << blank << "]";
    }
}

// Takes the unlimited search as the reference and checks that a limit only cuts it short. For each
// query and limit, the limited search and the page must return the first rows of the full answer
// by id, and the page's total must stay that of the full answer. Ids are compared because many of
// these patients share a name.
TEST_F(PatientCommands, LimitedSearchIsTheStartOfTheFullAnswer) {
    // Namesakes make ties in the name order; an inactive and an archived
    // match must count nowhere.
    for (int i = 0; i < 4; ++i) create_id("Ana", "Vega");
    // A stored accent sorts by its bytes, after every plain letter.
    for (const char* last : {"Zamora", "Abad", "Ávila", "Luna", "Ortega", "Pardo"}) create_id("Sara", last);
    // Enough namesakes that a short page walks the list's order while a
    // longer one starts from the trigram index's candidates: both agree.
    for (int i = 0; i < 60; ++i) create_id("Zulema", "Lopez" + std::to_string(i % 7));
    // Matches "ana" by name and also by identifier, and must still be counted once.
    create_id("Ana", "Index", Json{{"identifiers", R"([{"type":"CURP","value":"ANAX99"}])"}});
    std::string inactive = create_id("Ana", "Inactive");
    ok("update_patient", Json{{"id", inactive}, {"input", {{"is_active", 0}}}});
    ok("delete_patient", Json{{"id", create_id("Ana", "Archived")}});

    auto ids = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p["id"].get<std::string>());
        return out;
    };
    // One letter, a word, two words, an empty query, no match: the limited
    // answer and the page (its rows and the count of all) agree with the full one.
    for (const char* q : {"a", "ana", "vega ana", "", "qqq", "zulema", "lopez3 zulem", "sara"}) {
        std::vector<std::string> full = ids(ok("search_patients", Json{{"query", q}}));
        EXPECT_EQ(ok("search_patients_count", Json{{"query", q}}), Json(full.size())) << q;
        // The limits include zero, the exact size and a size beyond the end. For "qqq" the full
        // answer is empty, so each of these must give an empty list and a total of 0.
        for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, full.size(), full.size() + 5}) {
            std::vector<std::string> cut = ids(ok("search_patients", Json{{"query", q}, {"limit", limit}}));
            std::vector<std::string> start(full.begin(), full.begin() + std::min(limit, full.size()));
            EXPECT_EQ(cut, start) << q << " limit " << limit;
            Json page = ok("search_patients_page", Json{{"query", q}, {"limit", limit}});
            EXPECT_EQ(ids(page["patients"]), start) << q << " limit " << limit;
            EXPECT_EQ(page["total"], Json(full.size())) << q << " limit " << limit;
        }
    }
    EXPECT_EQ(ok("search_patients_page", Json{{"query", "a"}, {"limit", 2}})["patients"],
              ok("search_patients", Json{{"query", "a"}, {"limit", 2}}));  // the same records, field for field
    // Four named Vega and the one named Index. The inactive and the archived Ana are not counted.
    EXPECT_EQ(ok("search_patients_count", Json{{"query", "ana"}}), 5);
    EXPECT_EQ(error("search_patients", Json{{"query", "a"}, {"limit", -1}}), "The search limit must not be negative.");
    // A limit given as text is refused, and the message must name the argument. The plain search
    // may go without a limit, but the page command below must have one.
    EXPECT_NE(error("search_patients", Json{{"query", "a"}, {"limit", "10"}}).find("limit"), std::string::npos);
    EXPECT_NE(error("search_patients_count", Json::object()).find("query"), std::string::npos);
    EXPECT_EQ(error("search_patients_page", Json{{"query", "a"}, {"limit", -1}}),
              "The search limit must not be negative.");
    EXPECT_NE(error("search_patients_page", Json{{"query", "a"}}).find("limit"), std::string::npos);
}

// Changes a patient in every way the program or another writer can and searches after the changes.
// The folded text, the phone digits and the character set used for counting must follow each
// write, whether it came from a command or from bare SQL. The last part damages the search table
// and has it made again.
TEST_F(PatientCommands, EveryWriterKeepsTheFoldedSearchCurrent) {
    auto search = [&](const std::string& q) { return last_names(ok("search_patients", Json{{"query", q}})); };
    std::string id = create_id("Quote", "Mark", Json{{"email", "say@hi.mx"}});
    create_id("Otra", "Persona");

    // The commands.
    ok("update_patient", Json{{"id", id}, {"input", {{"email", "renamed@clinic.mx"}}}});
    EXPECT_EQ(search("renamed@"), std::vector<std::string>{"Mark"});
    // The old address must be gone as well. An index that only added the new text would still find
    // the patient by the former one.
    EXPECT_EQ(search("say@"), std::vector<std::string>{});
    ok("update_patient", Json{{"id", id}, {"input", {{"is_active", 0}}}});
    EXPECT_EQ(search("quote"), std::vector<std::string>{});
    ok("update_patient", Json{{"id", id}, {"input", {{"is_active", 1}}}});
    ok("delete_patient", Json{{"id", id}});
    EXPECT_EQ(search("quote"), std::vector<std::string>{});
    ok("restore_patient", Json{{"id", id}});
    EXPECT_EQ(search("quote"), std::vector<std::string>{"Mark"});

    // Any other writer of the table (received changes, sample data) alike.
    EXPECT_EQ(ok("search_patients_count", Json{{"query", "("}}), 0);
    // This write passes by the commands, so only the table's own triggers can bring the search up
    // to date. The query after it needs both changes: NUNEZ is the folded name, and 331234 is the
    // phone without its marks.
    sql("UPDATE patients SET last_name = 'Núñez', phone = '(33) 12-34' WHERE id = '" + id + "'");
    EXPECT_EQ(search("NUNEZ 331234"), std::vector<std::string>{"Núñez"});
    // A one-character query is counted from the row's set of characters. The figure goes from 0 to
    // 1 when the phone gains its bracket and back to 0 when the phone is set to NULL further down,
    // so that set must be renewed along with the text.
    EXPECT_EQ(ok("search_patients_count", Json{{"query", "("}}), 1);
    sql("INSERT INTO patients (id, first_name, last_name, identifiers, created_at, updated_at) VALUES ('lan-1', "
        "'Recibida', 'Remota', '[{\"type\":\"RFC\",\"value\":\"REMO01\"}]', 'now', 'now')");
    EXPECT_EQ(search("remo01"), std::vector<std::string>{"Remota"});
    // SQLite may renumber the rowids of a table without an integer primary key during VACUUM. The
    // search must still lead from its entry to the right patient afterwards.
    sql("VACUUM");
    EXPECT_EQ(search("núñez"), std::vector<std::string>{"Núñez"});
    sql("DELETE FROM patients WHERE id = 'lan-1'");
    EXPECT_EQ(search("remo01"), std::vector<std::string>{});
    sql("UPDATE patients SET phone = NULL WHERE id = '" + id + "'");
    EXPECT_EQ(ok("search_patients_count", Json{{"query", "("}}), 0);
    // One search row for each patient: the insert and the delete made directly above have left
    // neither a gap nor an orphan.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients_search"), sql_int("SELECT COUNT(*) FROM patients"));

    // A file whose search table is missing, older or altered gets it rebuilt
    // from its patients when it is opened.
    sql("DROP TRIGGER patients_search_au; DROP TABLE patients_search; CREATE VIRTUAL TABLE patients_search USING "
        "fts5(body, tokenize = 'trigram')");
    // The search table has just been replaced by one of another shape, and one trigger dropped.
    // The call must fill a new table from the patients already stored, since none of them is
    // written again before the next search.
    ASSERT_TRUE(patients::ensure_search_index(pool()));
    EXPECT_EQ(search("nunez"), std::vector<std::string>{"Núñez"});
    // Finding this new name shows that the trigger dropped above is back too; a refilled table
    // alone would still hold the old first name.
    sql("UPDATE patients SET first_name = 'Quinta' WHERE id = '" + id + "'");
    EXPECT_EQ(search("quinta nunez"), std::vector<std::string>{"Núñez"});
}

// Gives one patient a visit in each of five statuses, and another patient one open visit. Deleting
// the first must archive the scheduled and confirmed visits, release what they had reserved, and
// leave the finished, cancelled and missed ones alone, as well as the other patient's.
TEST_F(PatientCommands, DeletionCascadesToOpenAppointmentsOnly) {
    std::string id = create_id("Ana", "Ruiz");
    std::string other = create_id("Otra", "Persona");
    add_appointment("a-open", id, "scheduled");
    add_appointment("a-done", id, "completed");
    add_appointment("a-cancel", id, "cancelled");
    add_appointment("a-noshow", id, "no-show");
    add_appointment("a-confirmed", id, "confirmed");
    add_appointment("a-other", other, "scheduled");

    // The owners of reservations and stock record what they are asked to.
    std::vector<std::string> released, recorded;
    auto& services = patients::deletion_services();
    // The hooks are shared by the whole process and the lambdas below hold references to local
    // vectors. The copy must be put back before those go out of scope, or a later deletion would
    // call into variables that no longer exist. Avoid leaving the test between the two
    // assignments.
    auto saved = services;
    // Each open visit reports item-1 twice and item-2 once. Over two visits that makes six
    // mentions, yet the change of each item must be recorded once for the whole deletion.
    services.release_appointment_reservations = [&](db::Connection&, const std::string& appt) {
        released.push_back(appt);
        return std::vector<std::string>{"item-1", "item-2", "item-1"};
    };
    services.record_item_change = [&](db::Connection&, const std::string& item) { recorded.push_back(item); };
    // A hook may be left unset, and the deletion must then simply do without the calendar step.
    services.enqueue_calendar_delete = nullptr;

    EXPECT_TRUE(ok("delete_patient", Json{{"id", id}}).is_null());
    services = saved;

    // Compared as sets, since the order in which the two visits are released is not part of what
    // is checked here.
    EXPECT_EQ(std::set<std::string>(released.begin(), released.end()),
              (std::set<std::string>{"a-open", "a-confirmed"}));
    EXPECT_EQ(recorded, (std::vector<std::string>{"item-1", "item-2"}));  // each item once
    // This count covers the whole table and the next one the two expected ids. Both being 2 means
    // that exactly those visits were archived.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE is_deleted = 1"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE is_deleted = 1 AND id IN ('a-open', 'a-confirmed')"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id IN ('a-open', 'a-confirmed') AND "
                      "operation = 'delete'"),
              2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id +
                      "' AND operation = 'delete' "
                      "AND entity_type = 'patient'"),
              1);
    // One entry for the patient and one for each of the two archived visits.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete'"), 3);
    EXPECT_EQ(ok("get_patient", Json{{"id", id}}), Json(nullptr));
    EXPECT_EQ(last_names(ok("get_archived_patients")), std::vector<std::string>{"Ruiz"});

    // A second deletion changes nothing and audits nothing.
    std::int64_t version = sql_int("SELECT sync_version FROM patients WHERE id = '" + id + "'");
    EXPECT_TRUE(ok("delete_patient", Json{{"id", id}}).is_null());
    EXPECT_TRUE(ok("delete_patient", Json{{"id", "no-such-patient"}}).is_null());
    EXPECT_EQ(sql_int("SELECT sync_version FROM patients WHERE id = '" + id + "'"), version);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete'"), 3);
}

TEST_F(PatientCommands, AFailingCascadeLeavesEverythingAsItWas) {
    std::string id = create_id("Ana", "Ruiz");
    add_appointment("a-open", id, "scheduled");
    auto& services = patients::deletion_services();
    auto saved = services;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a hook that returns a list.
    services.release_appointment_reservations = [](db::Connection&, const std::string&) -> std::vector<std::string> {
        throw std::runtime_error("Something went wrong; the details are in the application log.");
    };
    EXPECT_EQ(error("delete_patient", Json{{"id", id}}),
              "Something went wrong; the details are in the application log.");
    services = saved;
    // The release fails in the middle of the deletion, so patient and visit may only both be live
    // if everything ran in one transaction that was rolled back.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients WHERE is_deleted = 0"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE is_deleted = 0"), 1);
}

TEST_F(PatientCommands, DeletionRereadsEachStatusAndSurvivesCalendarFailures) {
    std::string id = create_id("Ana", "Ruiz");
    add_appointment("a-1", id, "scheduled");
    add_appointment("a-2", id, "scheduled");
    add_appointment("a-3", id, "scheduled");
    auto& services = patients::deletion_services();
    auto saved = services;
    std::vector<std::string> released, enqueued;
    // While a-1 is released, another writer's change marks a-2 completed: a-2
    // is still deleted, but its reservations are left alone.
    services.release_appointment_reservations = [&](db::Connection& tx, const std::string& appt) {
        released.push_back(appt);
        // The change goes through the connection the hook was given, so it belongs to the
        // deletion's own transaction and is seen by its next reads. Statuses taken once at the
        // start would still call a-2 scheduled.
        if (appt == "a-1") tx.execute("UPDATE appointments SET status = 'completed' WHERE id = 'a-2'");
        return std::vector<std::string>{};
    };
    services.record_item_change = nullptr;
    // The calendar hook is given the pool and not the deletion's connection. Its failure for a-1
    // is logged only; the command still succeeds.
    services.enqueue_calendar_delete = [&](db::Pool&, const std::string& appt) {
        enqueued.push_back(appt);
        if (appt == "a-1") throw std::runtime_error("calendar store locked");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ok("delete_patient", Json{{"id", id}}).is_null());
    std::string log = ::testing::internal::GetCapturedStderr();
    services = saved;

    // a-2 had become completed by the time its turn came, so nothing was released for it, though
    // it appears among the calendar calls below.
    EXPECT_EQ(released, (std::vector<std::string>{"a-1", "a-3"}));
    EXPECT_EQ(enqueued, (std::vector<std::string>{"a-1", "a-2", "a-3"}));  // the loop goes on after a failure
    EXPECT_NE(log.find("[delete_patient] calendar-sync delete-enqueue failed for a-1: calendar store locked"),
              std::string::npos)
        << log;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE is_deleted = 1"), 3);
    // One entry for the patient and three for the visits, a-2 among them.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete'"), 4);
}

// Restoring is not the reverse of the whole deletion: the patient returns, but the visit archived
// with it stays archived. The answer tells whether anything changed, so it is false for a patient
// who is not archived, both before the deletion and after the restore.
TEST_F(PatientCommands, RestoreBringsThePatientBackWithoutItsAppointments) {
    std::string id = create_id("Ana", "Ruiz");
    add_appointment("a-open", id, "scheduled");
    EXPECT_EQ(ok("restore_patient", Json{{"id", id}}), false);  // not archived
    ok("delete_patient", Json{{"id", id}});
    EXPECT_EQ(ok("restore_patient", Json{{"id", id}}), true);
    EXPECT_EQ(last_names(ok("get_patients")), std::vector<std::string>{"Ruiz"});
    EXPECT_EQ(ok("get_archived_patients").size(), 0u);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointments WHERE id = 'a-open'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'restore'"),
              1);
    EXPECT_EQ(ok("restore_patient", Json{{"id", id}}), false);
}

// Reads each of the three lists in pages of three and joins them, expecting the same names in the
// same order as the whole list and no id twice. Then it checks where an offset past the end lands,
// how a patient to reveal moves the page, and which arguments are refused.
TEST_F(PatientCommands, PagesOfAListAddUpToTheWholeList) {
    // Namesakes tie in the name order: pages must neither repeat nor skip them.
    for (int i = 0; i < 5; ++i) create_id("Ana", "Vega");
    for (const char* last : {"Zamora", "Abad", "Luna", "Ortega"}) create_id("Sara", last);
    std::string inactive = create_id("Ines", "Inactiva");
    ok("update_patient", Json{{"id", inactive}, {"input", {{"is_active", 0}}}});
    for (const char* last : {"Uno", "Dos", "Tres", "Cuatro"})
        ok("delete_patient", Json{{"id", create_id("Rita", last)}});
    // Gives the archived patients known times from the length of their last names: Uno and Dos
    // share the 3rd, Tres has the 4th and Cuatro the 6th. The newest comes first, so the first
    // page of two holds Cuatro and Tres.
    sql("UPDATE patients SET updated_at = '2025-01-0' || length(last_name) || 'T00:00:00+00:00' WHERE is_deleted = 1");

    auto names = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& p : list)
            out.push_back(p["last_name"].get<std::string>() + "," + p["first_name"].get<std::string>());
        return out;
    };
    for (const auto& [list, whole_command] : std::vector<std::pair<std::string, std::string>>{
             {"active", "get_patients"}, {"all", "get_all_patients"}, {"archived", "get_archived_patients"}}) {
        const Json whole = ok(whole_command);
        std::vector<std::string> paged_names;
        std::set<std::string> ids;
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(whole.size()); offset += 3) {
            Json page = ok("get_patients_page", Json{{"list", list}, {"limit", 3}, {"offset", offset}});
            EXPECT_EQ(page["total"], Json(whole.size())) << list;
            EXPECT_EQ(page["offset"], offset) << list;
            // The insert reports false for an id already seen. Names alone could not show a
            // repeated patient, since five of them are called Ana Vega.
            for (const auto& p : page["patients"]) EXPECT_TRUE(ids.insert(p["id"].get<std::string>()).second) << list;
            for (const auto& n : names(page["patients"])) paged_names.push_back(n);
        }
        EXPECT_EQ(paged_names, names(whole)) << list;
        EXPECT_EQ(ids.size(), whole.size()) << list;
        // Past the end: the last page, whose offset says where it starts.
        Json past = ok("get_patients_page", Json{{"list", list}, {"limit", 3}, {"offset", 300}});
        // Start of the last page. With 9 active patients (9 - 1) / 3 * 3 gives 6; without the
        // subtraction it would give 9, an empty page. The 10 of the full list give 9 and the 4
        // archived give 3.
        const std::size_t last = (whole.size() - 1) / 3 * 3;
        EXPECT_EQ(past["offset"], Json(last)) << list;
        EXPECT_EQ(past["patients"].size(), whole.size() - last) << list;
    }
    EXPECT_EQ(names(ok("get_patients_page", Json{{"list", "archived"}, {"limit", 2}})["patients"]),
              (std::vector<std::string>{"Cuatro,Rita", "Tres,Rita"}));

    // A patient to reveal moves the answer to the page that holds it.
    const std::string zamora = ok("search_patients", Json{{"query", "zamora"}})[0]["id"].get<std::string>();
    Json revealed = ok("get_patients_page", Json{{"limit", 4}, {"offset", 0}, {"revealId", zamora}});
    // Zamora is at place 8 counting from 0, and with pages of four 8 / 4 * 4 is 8, so the page
    // begins with her. The offset asked for, 0, gives way to that.
    EXPECT_EQ(revealed["offset"], 8);  // Abad, Luna, Ortega, five Vegas, then Zamora
    EXPECT_EQ(revealed["patients"][0]["id"], zamora);
    // An unknown patient to reveal is no error; the page asked for is returned.
    EXPECT_EQ(ok("get_patients_page", Json{{"limit", 4}, {"offset", 4}, {"revealId", "nobody"}})["offset"], 4);

    EXPECT_EQ(ok("get_patients_page", Json{{"limit", 3}})["total"], 9);
    const std::string bounds = "The page's limit must be above 0 and its offset not negative.";
    EXPECT_EQ(error("get_patients_page", Json{{"limit", 0}}), bounds);
    EXPECT_EQ(error("get_patients_page", Json{{"limit", 3}, {"offset", -1}}), bounds);
    EXPECT_EQ(error("get_patients_page", Json{{"list", "removed"}, {"limit", 3}}),
              "The patient list must be \"active\", \"all\" or \"archived\".");
}

TEST_F(PatientCommands, ArchivedListPutsTheLastArchivedFirst) {
    std::string a = create_id("A", "Zeta");
    std::string b = create_id("B", "Alfa");
    std::string c = create_id("C", "Beta");
    ok("delete_patient", Json{{"id", a}});
    ok("delete_patient", Json{{"id", b}});
    ok("delete_patient", Json{{"id", c}});
    // Sets the times by hand, because three deletions in a row could carry nearly the same stamp.
    // Zeta gets the latest; Alfa and Beta share one, so their names decide between them.
    sql("UPDATE patients SET updated_at = '2025-01-01T00:00:00+00:00' WHERE id IN ('" + b + "', '" + c + "')");
    sql("UPDATE patients SET updated_at = '2025-02-01T00:00:00+00:00' WHERE id = '" + a + "'");
    EXPECT_EQ(last_names(ok("get_archived_patients")), (std::vector<std::string>{"Zeta", "Alfa", "Beta"}));
}

TEST_F(PatientCommands, HistoryOrderAndLimits) {
    std::string id = create_id("Ana", "Ruiz");
    add_appointment("h1", id, "completed", "2025-03-01", "09:00");
    add_appointment("h2", id, "completed", "2025-03-02", "08:00");
    add_appointment("h3", id, "completed", "2025-03-02", "10:00");
    add_appointment("h4", id, "scheduled", "2025-03-03", "10:00");
    // h4 has the latest date, so it would head the list if deleted visits were shown.
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'h4'");
    sql("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, subtotal, total) "
        "VALUES ('i1', 'F-1', '" +
        id + "', 'h1', 'issued', '2025-03-01', 100, 100)");

    Json history = ok("get_patient_history", Json{{"patientId", id}});
    std::vector<std::string> ids;
    for (const auto& h : history) ids.push_back(h["appointment_id"].get<std::string>());
    // The latest date comes first and, within a date, the latest hour: h3 at 10:00 stands before
    // h2 at 08:00.
    EXPECT_EQ(ids, (std::vector<std::string>{"h3", "h2", "h1"}));
    const Json& oldest = history[2];
    EXPECT_EQ(oldest["patient_name"], "Ana Ruiz");
    // No payment was stored with the invoice, so the whole total of 100 is still due.
    EXPECT_EQ(oldest["invoices"][0]["balance_due"], 100.0);
    EXPECT_EQ(oldest["services"], Json::array());
    EXPECT_EQ(oldest.size(), 15u);

    EXPECT_EQ(ok("list_appointment_history", Json{{"dateFrom", "2025-03-02"}, {"dateTo", "2025-03-02"}}).size(), 2u);
    // An empty patient id is taken as an id that nobody has, not as "any patient", so the list is
    // empty.
    EXPECT_EQ(ok("list_appointment_history", Json{{"patientId", ""}}).size(), 0u);

    // Limits: default 100, below 1 gives 1, above 500 gives 500.
    {
        auto conn = pool().acquire();
        // One transaction and one prepared statement spare 510 separate commits. The block ends
        // the use of the connection before the commands below run.
        db::Transaction tx(*conn);
        auto st = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) "
            "VALUES (?, ?, '2024-01-01', '08:00', '09:00', 'completed')");
        for (int i = 0; i < 510; ++i) {
            // SQLite refuses new bindings on a statement that has run and was not reset, so the
            // reset comes before the two binds in every round.
            st.reset();
            st.bind(1, "bulk-" + std::to_string(i)).bind(2, id);
            st.run();
        }
        tx.commit();
    }
    struct Case {
        Json limit;
        std::size_t count;
    };
    // There are 513 live visits by now, three from above and 510 added here, enough for the upper
    // bound of 500 to show. The null case sends no limit at all and gets the default.
    for (const Case& c : {Case{nullptr, 100}, Case{0, 1}, Case{-5, 1}, Case{7, 7}, Case{100000, 500}}) {
        Json args = Json::object();
        if (!c.limit.is_null()) args["limit"] = c.limit;
        EXPECT_EQ(ok("list_appointment_history", args).size(), c.count) << c.limit.dump();
    }
    // The pages hold the newest 500 visits, as the whole list does.
    const Json last = ok("list_appointment_history_page", Json{{"limit", 50}, {"offset", 475}});
    // The total is the bounded 500 and not 513, and an offset of 475 leaves 25 visits although 50
    // were asked for.
    EXPECT_EQ(last["total"], 500);
    EXPECT_EQ(last["counts"]["statuses"], (Json{{"completed", 500}}));
    EXPECT_EQ(last["visits"].size(), 25u);
    EXPECT_EQ(error("list_appointment_history", core::parse_strict(R"({"limit": 2.5})")),
              "invalid args `limit` for command `list_appointment_history`: invalid type: floating point `2.5`, "
              "expected i64");

    // An archived patient has no history.
    ok("delete_patient", Json{{"id", id}});
    EXPECT_EQ(ok("get_patient_history", Json{{"patientId", id}}), Json::array());
}

// Stores eight visits that count and two that must not: one deleted, and one of an archived
// patient. It walks the history page by page against the full list, then checks the counts beside
// each page, the search over names, notes and records, and how the filters and the search act on
// the totals.
TEST_F(PatientCommands, HistoryPagesWalkTheWholeHistoryInItsOrderWithItsCounts) {
    const std::string ana = create_id("Ana", "Ruiz");
    const std::string inigo = create_id("Íñigo", "Zamora");
    const std::string gone = create_id("Gil", "Archivado");
    // Eight live visits of two patients; two share a date and are told apart by the hour.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> visits = {
        {"v1", ana, "completed", "2025-01-05", "09:00"},   {"v2", ana, "completed", "2025-02-10", "09:00"},
        {"v3", inigo, "cancelled", "2025-02-10", "11:00"}, {"v4", ana, "no-show", "2025-03-01", "08:00"},
        {"v5", inigo, "completed", "2025-03-15", "10:00"}, {"v6", ana, "scheduled", "2025-04-01", "12:00"},
        {"v7", inigo, "scheduled", "2025-04-02", "09:30"}, {"v8", ana, "confirmed", "2025-05-20", "16:00"}};
    for (const auto& [id, patient, status, date, time] : visits) add_appointment(id, patient, status, date, time);
    add_appointment("v-deleted", ana, "completed", "2025-03-02");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'v-deleted'");
    // This visit is completed, so deleting its patient does not archive it. It has to be left out
    // because its patient is archived.
    add_appointment("v-archived", gone, "completed", "2025-03-03");
    ok("delete_patient", Json{{"id", gone}});
    sql("UPDATE appointments SET notes = 'Bring the X-RAYS' WHERE id = 'v2'");
    sql("INSERT INTO services (id, name, base_price) VALUES ('s1', 'Cleaning', 50)");
    // One service counted once although two computers added it.
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES "
        "('sk-a', 'v5', 's1', 50, 'x'), ('plain', 'v5', 's1', 50, 'y'), ('l2', 'v1', 's1', 50, 'z')");
    sql("INSERT INTO records (id, patient_id, appointment_id, record_type, title, content, created_at) VALUES "
        "('r1', '" +
        ana + "', 'v4', 'notes', 'Follow-up', 'Swelling on the left side', 'c'), ('r2', '" + inigo +
        "', 'v5', 'notes', 'Gone', 'swelling here too', 'c'), ('r3', '" + ana +
        "', 'v1', 'lab', 'Blood work', 'normal', 'c')");
    // r2 also speaks of swelling. With it removed, the search for that word must find v4 and not
    // v5.
    sql("UPDATE records SET is_deleted = 1 WHERE id = 'r2'");

    auto ids_of = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& v : list) out.push_back(v["appointment_id"].get<std::string>());
        return out;
    };
    // Pages of three walk the whole history in the list's own order, and every
    // visit reads as the list writes it.
    const Json whole = ok("list_appointment_history", Json{{"limit", 500}});
    std::vector<std::string> walked;
    // Offsets 0, 3 and 6 give pages of three, three and two visits.
    for (std::int64_t offset = 0; offset < 9; offset += 3) {
        const Json page = ok("list_appointment_history_page", Json{{"limit", 3}, {"offset", offset}});
        EXPECT_EQ(page["total"], 8);
        EXPECT_EQ(page["unsearched"], 8);
        EXPECT_EQ(page["offset"], offset);
        for (const auto& v : page["visits"]) {
            // The number of visits walked so far is the place of this one in the whole list, so it
            // must be compared before its id is added.
            EXPECT_EQ(v, whole[walked.size()]);
            walked.push_back(v["appointment_id"].get<std::string>());
        }
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"v8", "v7", "v6", "v5", "v4", "v3", "v2", "v1"}));
    // An offset at the end gives an empty page. The patient pages behave differently and go back
    // to their last page.
    EXPECT_EQ(ok("list_appointment_history_page", Json{{"limit", 3}, {"offset", 8}})["visits"], Json::array());

    const Json all = ok("list_appointment_history_page", Json{{"limit", 2}});
    // The page holds two visits, but the counts cover all eight. Services is 2 because v5 counts
    // its doubled service once and v1 adds another; completed is 3 for v1, v2 and v5, without the
    // deleted visit or the archived patient's.
    EXPECT_EQ(all["counts"],
              core::parse_strict(R"({"services": 2, "treatments": 0, "prescriptions": 0, "notes": 2, "statuses":
                  {"cancelled": 1, "completed": 3, "confirmed": 1, "no-show": 1, "scheduled": 2}})"));

    struct Case {
        const char* what;
        Json args;
        std::vector<std::string> ids;
        std::int64_t unsearched;
    };
    // In each case, unsearched is the number of visits the filters chose before the search was
    // applied, and total the number left after it. In the last case the dates keep v2 to v6, which
    // is five, and of those only v6, v4 and v2 are Ana's.
    for (const Case& c : std::vector<Case>{
             {"a word inside a live note's content, whatever its case", {{"search", "SWELLING"}}, {"v4"}, 8},
             {"the patient's name, folded", {{"search", "ÍÑIGO zam"}}, {"v7", "v5", "v3"}, 8},
             {"the appointment's notes", {{"search", "x-rays"}}, {"v2"}, 8},
             {"a note's title", {{"search", "blood"}}, {"v1"}, 8},
             {"nothing", {{"search", "nobody"}}, {}, 8},
             {"an empty search keeps every visit", {{"search", ""}, {"patientId", inigo}}, {"v7", "v5", "v3"}, 3},
             {"the search narrows what the filters chose",
              {{"search", "ana"}, {"dateFrom", "2025-02-10"}, {"dateTo", "2025-04-01"}},
              {"v6", "v4", "v2"},
              5},
         }) {
        Json args = c.args;
        args["limit"] = 10;
        const Json page = ok("list_appointment_history_page", args);
        EXPECT_EQ(ids_of(page["visits"]), c.ids) << c.what;
        EXPECT_EQ(page["total"], Json(c.ids.size())) << c.what;
        EXPECT_EQ(page["unsearched"], c.unsearched) << c.what;
    }
    // The counts follow the search: only v4 remains, with its one note, no service and its no-show
    // status.
    const Json searched = ok("list_appointment_history_page", Json{{"search", "swelling"}, {"limit", 10}});
    EXPECT_EQ(searched["counts"]["notes"], 1);
    EXPECT_EQ(searched["counts"]["services"], 0);
    EXPECT_EQ(searched["counts"]["statuses"], (Json{{"no-show", 1}}));
    // When nothing matches, the statuses are an empty object and not a list of zeros.
    EXPECT_EQ(ok("list_appointment_history_page", Json{{"search", "nobody"}})["counts"]["statuses"], Json::object());

    EXPECT_EQ(error("list_appointment_history_page", Json{{"limit", 3}, {"offset", -1}}),
              "The page's limit and offset must not be negative.");
}

// Checks which of several stored lines a visit shows: one per service, only treatment sessions
// that are still attached, and the amounts as they were stored. The same rule for attached
// sessions must hold when visits are selected by treatment template.
TEST_F(PatientCommands, HistoryDetailListsShowOneLinePerServiceAndLiveSessionsOnly) {
    std::string id = create_id("Ana", "Ruiz");
    add_appointment("v1", id, "completed", "2025-03-01");
    add_appointment("v2", id, "completed", "2025-03-02");
    sql("INSERT INTO services (id, name, base_price) VALUES ('s1', 'Cleaning', 500), ('s2', 'X-ray', 300)");
    // Two computers added s1 to v1 independently: the ordinary line wins; of
    // two creation-key lines of s2, the smaller id shows.
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES "
        "('sk-1-a', 'v1', 's1', 450, '2025-03-01 09:00:00'), ('plain-1', 'v1', 's1', 400, '2025-03-01 09:01:00'), "
        "('sk-2-b', 'v1', 's2', 300, '2025-03-01 09:02:00'), ('sk-2-a', 'v1', 's2', 280, '2025-03-01 09:03:00')");
    // Raises the price after the visit, so that an answer built from today's price list would say
    // 999 and not the 400 that was stored.
    sql("UPDATE services SET base_price = 999 WHERE id = 's1'");
    sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('t1', 'Ortho', 12)");
    sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number) VALUES "
        "('atp-1', 'v1', 't1', 3), ('atp-2', 'v2', 't1', 4)");
    sql("UPDATE appointment_treatment_plans SET is_deleted = 1 WHERE id = 'atp-2'");
    sql("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, subtotal, total, "
        "amount_paid) VALUES ('i1', 'F-1', '" +
        id + "', 'v1', 'paid', '2025-03-01', 100, 100, 120)");

    Json history = ok("get_patient_history", Json{{"patientId", id}});
    ASSERT_EQ(history.size(), 2u);
    // The newest visit comes first, so v1, the older of the two, is at place 1.
    const Json& v1 = history[1];
    ASSERT_EQ(v1["services"].size(), 2u);
    EXPECT_EQ(v1["services"][0]["id"], "plain-1");
    EXPECT_EQ(v1["services"][0]["price_at_time"], 400.0);  // the stored fee, not today's price
    // The two lines for s1 are one service added twice, so the quantity stays 1 and is not summed.
    EXPECT_EQ(v1["services"][0]["quantity"], 1);
    // The smaller id wins even though it was added a minute later than sk-2-b, so the time of
    // adding plays no part.
    EXPECT_EQ(v1["services"][1]["id"], "sk-2-a");
    // Paying 120 on a total of 100 leaves -20. The balance is not held at zero, so an overpayment
    // remains visible.
    EXPECT_EQ(v1["invoices"][0]["balance_due"], -20.0);
    ASSERT_EQ(v1["treatment_plans"].size(), 1u);
    EXPECT_EQ(v1["treatment_plans"][0]["expected_sessions"], 12);
    EXPECT_EQ(history[0]["treatment_plans"], Json::array());  // the detached session is not shown

    // Only the appointment with a live session of the template is selected.
    Json by_template = ok("list_appointment_history", Json{{"treatmentTemplateId", "t1"}});
    ASSERT_EQ(by_template.size(), 1u);
    EXPECT_EQ(by_template[0]["appointment_id"], "v1");
}

// Sends two queries of about 100,000 characters, one made of different words and one repeating a
// single word, and checks that both get a correct answer. The 200 other patients give the search
// rows to read while a second thread writes.
TEST_F(PatientCommands, ALongSearchStaysBoundedAndLeavesWritersFree) {
    create_id("Ana", "Ruiz", Json{{"email", "ana@clinic.mx"}});
    for (int i = 0; i < 200; ++i) create_id("Name" + std::to_string(i), "Family" + std::to_string(i));
    // Many different words: the query is cut to its first 100 characters,
    // and a write made while it runs goes through.
    std::string long_query;
    // The first 100 characters hold w0 to w26 (ten words of three characters and seventeen of
    // four, spaces included) and the start of w27. No patient holds them all.
    for (int i = 0; long_query.size() < 100000; ++i) long_query += "w" + std::to_string(i) + " ";
    std::thread writer([&] { create_id("Beside", "Search"); });
    Json found = ok("search_patients", Json{{"query", long_query}});
    // The thread is joined before the result is checked; a std::thread destroyed while still
    // joinable ends the program.
    writer.join();
    EXPECT_EQ(found, Json::array());
    // One word repeated is one condition.
    std::string repeated;
    while (repeated.size() < 100000) repeated += "ana@clinic.mx ";
    // Seven copies of 14 characters fill 98 of the 100, and the remaining "an" is also part of the
    // address, so the cut does not lose the match.
    EXPECT_EQ(last_names(ok("search_patients", Json{{"query", repeated}})), std::vector<std::string>{"Ruiz"});
    // A word is found inside longer ones, so Family19 also brings Family190 to Family199. The
    // shorter name sorts first, which makes eleven rows in all.
    EXPECT_EQ(last_names(ok("search_patients", Json{{"query", "Family19"}})),
              (std::vector<std::string>{"Family19", "Family190", "Family191", "Family192", "Family193", "Family194",
                                        "Family195", "Family196", "Family197", "Family198", "Family199"}));
}

}  // namespace
}  // namespace talvenora::testing
