// Branding commands through the real dispatcher, on this home's personal.db.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Drives the branding commands through the dispatcher and checks both their answers and the rows
// they leave. A save sends only the fields to change, which are merged over the stored record; the
// two reading commands also take over a legacy JSON file from the data folder when there is no
// row. The fixture names that file before and after the take-over and counts the table's rows, so
// a refusal can be shown to have written nothing.
class BrandingCommands : public CommandFixture {
protected:
    fs::path legacy() { return platform::app_data_dir() / "branding.json"; }
    fs::path migrated() { return platform::app_data_dir() / "branding.json.migrated"; }
    // The stream is a temporary, so the file is flushed and closed before the next command reads
    // it. Binary mode keeps line ends and invalid bytes exactly as given.
    void write_legacy(const std::string& text) { std::ofstream(legacy(), std::ios::binary) << text; }
    std::int64_t rows() { return sql_int("SELECT COUNT(*) FROM branding"); }
};

TEST_F(BrandingCommands, FreshInstallationHasNoBranding) {
    EXPECT_TRUE(ok("get_branding").is_null());
    EXPECT_EQ(ok("is_setup_complete"), false);
    // An empty object is accepted but creates no row, so set-up stays incomplete.
    EXPECT_TRUE(ok("save_branding", Json{{"branding", Json::object()}}).is_null());
    EXPECT_EQ(ok("is_setup_complete"), false);
    EXPECT_EQ(rows(), 0);
}

TEST_F(BrandingCommands, SaveRefusals) {
    struct Case {
        Json branding;
        const char* refusal;
    };
    // Field names are matched exactly, and so are the rounding words: "Nearest" is refused where
    // "nearest" would pass. With two unknown names the refusal gives "beta", first in the alphabet
    // though second as written. The rates 100.5 and -1.0 lie just outside the accepted range.
    const Case cases[] = {
        {nullptr, "Branding must be sent as an object of the fields to change."},
        {Json::array({"x"}), "Branding must be sent as an object of the fields to change."},
        {"text", "Branding must be sent as an object of the fields to change."},
        {{{"foo", 1}}, "Unknown branding field: foo"},
        {{{"zeta", 1}, {"beta", 2}, {"practice_name", "x"}}, "Unknown branding field: beta"},
        {{{"practiceName", "x"}}, "Unknown branding field: practiceName"},
        {{{"practice_name", nullptr}}, "Invalid branding: invalid type: null, expected a string"},
        {{{"practice_name", "x"}, {"default_tax_rate", 100.5}},
         "Default tax rate must be between 0 and 100 (got 100.5)."},
        {{{"practice_name", "x"}, {"default_tax_rate", -1.0}}, "Default tax rate must be between 0 and 100 (got -1)."},
        {{{"practice_name", "x"}, {"tax_rounding", "Nearest"}},
         "Tax rounding must be nearest, up or down (got Nearest)."},
        {{{"card_colors", {{"patients", "#1"}}}}, "Invalid branding: missing field `today`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("save_branding", Json{{"branding", c.branding}}), c.refusal) << c.branding.dump();
    }
    // Leaving the argument out is refused while the arguments are decoded, with another text than
    // the one for an explicit null.
    EXPECT_EQ(error("save_branding", Json::object()),
              "invalid args `branding` for command `save_branding`: command save_branding missing required key "
              "branding");
    EXPECT_EQ(rows(), 0);
}

TEST_F(BrandingCommands, SavesMergeOverTheStoredRecord) {
    ok("save_branding", Json{{"branding", {{"tagline", "Smiles"}}}});
    EXPECT_EQ(ok("is_setup_complete"), true);
    Json b = ok("get_branding");
    ASSERT_EQ(b.size(), 31u);
    EXPECT_EQ(b["practice_name"], "");  // the record's default, not the column's
    EXPECT_EQ(b["primary_color"], "");
    EXPECT_EQ(b["tagline"], "Smiles");

    ok("save_branding",
       Json{{"branding", {{"practice_name", "Clínica Sol"}, {"default_tax_rate", 16}, {"tax_rounding", "up"}}}});
    // Zero is a value to store, not a sign that the field was left out.
    ok("save_branding", Json{{"branding", {{"default_tax_rate", 0}}}});
    // An explicit null clears a field, while an omitted one keeps its value; that is why the name
    // and the rounding survive the last two saves.
    ok("save_branding", Json{{"branding", {{"tagline", nullptr}}}});
    b = ok("get_branding");
    EXPECT_EQ(b["practice_name"], "Clínica Sol");
    EXPECT_EQ(b["default_tax_rate"], 0.0);
    EXPECT_EQ(b["tax_rounding"], "up");
    EXPECT_TRUE(b["tagline"].is_null());
    // A new row starts at version 1 and each of the four saves adds one, which gives 5.
    EXPECT_EQ(sql_int("SELECT sync_version FROM branding"), 1 + 4);
    // Stamps only for the fields sent, though the whole row is rewritten.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT field_name) FROM field_timestamps WHERE entity_type = 'branding'"), 4);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'branding' AND field_name = 'city'"),
              0);
}

TEST_F(BrandingCommands, AFailedSyncRecordLeavesTheRowAsItWas) {
    ok("save_branding", Json{{"branding", {{"practice_name", "Before"}}}});
    // The trigger comes after the first save, so a row exists to be protected. It fires only when
    // sync_version is updated, so the abort hits the sync step and the new name must be rolled
    // back with it.
    sql("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF sync_version ON branding BEGIN "
        "SELECT RAISE(ABORT, 'stamp refused'); END");
    EXPECT_EQ(error("save_branding", Json{{"branding", {{"practice_name", "After"}}}}),
              "Failed to apply sync metadata: stamp refused");
    EXPECT_EQ(sql_text("SELECT practice_name FROM branding"), "Before");
}

TEST_F(BrandingCommands, ConcurrentSavesBothLand) {
    ok("save_branding", Json{{"branding", {{"practice_name", "P"}}}});
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element without a lock; the
    // elements are read only after the joins.
    std::vector<core::Answer> answers(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads write the city and even ones the website; i / 2 numbers the value, so
            // thread 5 sends "city2". Which value lands last is not fixed, so only the prefixes
            // are compared below.
            std::string field = i % 2 ? "city" : "website";
            answers[i] = call("save_branding", Json{{"branding", {{field, field + std::to_string(i / 2)}}}});
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.value.dump();
    Json b = ok("get_branding");
    EXPECT_EQ(b["city"].get<std::string>().substr(0, 4), "city");
    EXPECT_EQ(b["website"].get<std::string>().substr(0, 7), "website");
    // Starting version 1, one save before the threads and eight in them make 10; a lost save would
    // leave less.
    EXPECT_EQ(sql_int("SELECT sync_version FROM branding"), 1 + 1 + 8);
}

TEST_F(BrandingCommands, LegacyFileIsTakenOverOnce) {
    write_legacy(R"({"practice_name": "Legado", "primary_color": "#00ff00", "tax_rounding": "half"})");
    Json b = ok("get_branding");
    EXPECT_EQ(b["practice_name"], "Legado");
    EXPECT_EQ(b["tax_rounding"], "half");
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(fs::exists(migrated()));
    EXPECT_EQ(sql_int("SELECT created_at = updated_at FROM branding"), 1);
    // The take-over does not count as a save: the version is still the starting 1.
    EXPECT_EQ(sql_int("SELECT sync_version FROM branding"), 1);

    // A file that appears later is never looked at while the row exists.
    write_legacy(R"({"practice_name": "Otro", "primary_color": "#000"})");
    EXPECT_EQ(ok("get_branding")["practice_name"], "Legado");
    EXPECT_TRUE(fs::exists(legacy()));

    // The taken-over rounding is refused by every later save until corrected.
    EXPECT_EQ(error("save_branding", Json{{"branding", {{"city", "x"}}}}),
              "Tax rounding must be nearest, up or down (got half).");
    // The rounding is checked on the merged record, so the correction and another change can go in
    // the same save.
    ok("save_branding", Json{{"branding", {{"tax_rounding", nullptr}, {"city", "x"}}}});
    EXPECT_EQ(ok("get_branding")["city"], "x");
}

TEST_F(BrandingCommands, OverlappingTakeOversAllSucceed) {
    // The interface asks for the branding and the set-up state at once on its
    // first start: whichever call takes the legacy file over, none may fail.
    for (int round = 0; round < 10; ++round) {
        // Both the row and the moved file must go before each round, since a remaining row would
        // keep the new legacy file from being looked at. In the first round there is nothing to
        // remove, which is no error.
        sql("DELETE FROM branding");
        fs::remove(migrated());
        write_legacy(R"({"practice_name": "Legado", "primary_color": "#00ff00"})");
        std::vector<std::thread> threads;
        std::vector<core::Answer> answers(6);
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] { answers[i] = call(i % 2 ? "is_setup_complete" : "get_branding"); });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < 6; ++i) {
            // A failed answer holds an error text instead of a record, so the test must stop
            // before it is indexed by field name.
            ASSERT_TRUE(answers[i].ok) << "round " << round << ": " << answers[i].value.dump();
            if (i % 2) {
                EXPECT_EQ(answers[i].value, true);
            } else {
                EXPECT_EQ(answers[i].value["practice_name"], "Legado");
            }
        }
        EXPECT_EQ(rows(), 1);
        EXPECT_FALSE(fs::exists(legacy()));
    }
}

TEST_F(BrandingCommands, UnreadableLegacyFileFailsEveryCall) {
    write_legacy("{\"practice_name\": \"A\",\n \"primary_color\": 5}");
    const std::string refusal =
        "Failed to parse legacy branding: invalid type: integer `5`, expected a string at line 2 column 19";
    // The first failure neither moves the file nor writes a row, so the second command meets the
    // same file and gives the same refusal.
    EXPECT_EQ(error("get_branding"), refusal);
    EXPECT_EQ(error("is_setup_complete"), refusal);
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_EQ(rows(), 0);
}

TEST_F(BrandingCommands, LegacyFileThatIsNotUtf8IsRefused) {
    // The byte 0xFF never occurs in UTF-8.
    write_legacy("{\"practice_name\": \"\xff\", \"primary_color\": \"#000\"}");
    EXPECT_EQ(error("get_branding"), "Failed to read legacy branding file: stream did not contain valid UTF-8");
    EXPECT_EQ(rows(), 0);
}

TEST_F(BrandingCommands, ALegacyFileThatCannotBeReadIsAReadFailure) {
    fs::create_directories(legacy());  // a folder where the file should be
    std::string refusal = error("get_branding");
    // Searching backwards from position 0 can match only at the start, so the rest of the message
    // is left open.
    EXPECT_EQ(refusal.rfind("Failed to read legacy branding file: ", 0), 0u) << refusal;
    EXPECT_EQ(rows(), 0);
}

TEST_F(BrandingCommands, ADeletedRowReadsAsAbsentUntilTheNextSave) {
    ok("save_branding", Json{{"branding", {{"practice_name", "P"}, {"city", "Oaxaca"}}}});
    sql("UPDATE branding SET is_deleted = 1");
    EXPECT_TRUE(ok("get_branding").is_null());
    ok("save_branding", Json{{"branding", {{"tagline", "again"}}}});
    Json b = ok("get_branding");
    EXPECT_EQ(b["practice_name"], "");  // merged over the default record, not the deleted row
    EXPECT_TRUE(b["city"].is_null());
    EXPECT_EQ(sql_int("SELECT is_deleted FROM branding"), 0);
}

TEST_F(BrandingCommands, IsSetupCompleteTakesOverTheLegacyFileToo) {
    // The legacy record may also be an array with its fields by position; the fourth is the
    // primary colour, and later ones may be missing.
    write_legacy(R"(["Array Form", null, null, "#123456"])");
    EXPECT_EQ(ok("is_setup_complete"), true);
    EXPECT_TRUE(fs::exists(migrated()));
    EXPECT_EQ(ok("get_branding")["primary_color"], "#123456");
}

}  // namespace
}  // namespace talvenora::testing
