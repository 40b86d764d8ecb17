// Record templates and the built-in ones, through the real dispatcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "records/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Checks the record_templates table from its first filling, through a reopening of the database,
// to the list, upsert and delete commands. The built-in rows are compared with a separately
// written table of expected values, and the practice's own templates are made through upsert.
// Where nothing may change, a text dump of the whole table is taken before and after and the two
// are compared. Upserts go through one helper and listings through another that keeps the ids
// alone, in the order they were answered.
class Templates : public RecordsFixture {
protected:
    std::vector<std::string> listed(const Json& args = Json::object()) {
        std::vector<std::string> ids;
        for (const auto& t : ok("list_record_templates", args)) ids.push_back(t["id"]);
        return ids;
    }
    Json upsert(const Json& input) { return ok("upsert_record_template", {{"input", input}}); }
    // Every column of every template row, to compare before and after.
    std::string table_dump() {
        auto conn = pool().acquire();
        // Sorted by id so that a row deleted and inserted again keeps its place in the dump,
        // whatever its position in the table.
        auto st = conn->prepare("SELECT * FROM record_templates ORDER BY id");
        std::string out;
        while (st.step()) {
            // NULL is written out as a word, so a column that changes between NULL and empty text
            // changes the dump.
            for (int i = 0; i < st.column_count(); ++i) out += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
            out += "\n";
        }
        return out;
    }
};

// One expected built-in row. A null `specialty` stands for NULL in the column, and `fields` is
// compared as text, so spacing and key order count.
struct Golden {
    const char* id;
    const char* name;
    const char* specialty;
    int sort_order;
    const char* fields;
};

// Written out from the definition table, independently of the builders.
const Golden kBuiltIns[] = {
#include "golden_templates.inc"
};

TEST_F(Templates, FirstOpeningHoldsExactlyTheBuiltInRows) {
    auto conn = pool().acquire();
    // Reading by rowid follows the order in which a fresh table was filled, so the built-in rows
    // must be inserted in the order of the expected table.
    auto st = conn->prepare(
        "SELECT id, name, specialty, sort_order, fields, description, is_system, is_active, is_deleted, is_sample, "
        "sync_version, last_modified_device FROM record_templates ORDER BY rowid");
    std::size_t n = 0;
    for (const auto& g : kBuiltIns) {
        // ASSERT and not EXPECT, because without a row the column reads below would have nothing
        // to read.
        ASSERT_TRUE(st.step()) << "missing " << g.id;
        ++n;
        EXPECT_EQ(st.text(0), g.id);
        EXPECT_EQ(st.text(1), g.name) << g.id;
        // Both sides are optional, so a template without a specialty must hold NULL; empty text
        // would fail.
        EXPECT_EQ(st.optional_text(2), g.specialty ? std::optional<std::string>(g.specialty) : std::nullopt) << g.id;
        EXPECT_EQ(st.int64(3), g.sort_order) << g.id;
        EXPECT_EQ(st.text(4), g.fields) << g.id;
        // Checked apart from the text, so that the description is known to be empty text and not
        // NULL.
        EXPECT_FALSE(st.is_null(5));
        EXPECT_EQ(st.text(5), "") << g.id;
        EXPECT_EQ(st.int64(6), 1);
        EXPECT_EQ(st.int64(7), 1);
        EXPECT_EQ(st.int64(8), 0);
        EXPECT_EQ(st.int64(9), 0);
        // Built-in rows stand at version 1 with no device, whereas a template made through the
        // command starts at 2.
        EXPECT_EQ(st.int64(10), 1);
        EXPECT_TRUE(st.is_null(11));
    }
    // The loop proves that no expected row is missing; this proves that there is no extra one.
    EXPECT_FALSE(st.step());
    // Guards the expected table as well: a template dropped from both it and the program would
    // pass the loop unnoticed.
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'record_template'"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'record_template'"), 0);
    // Nor is any built-in row (templates, the practice's chat room) left
    // waiting to be stamped as this computer's change.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_field_capture"), 0);
}

TEST_F(Templates, ReopeningAddsOnlyMissingIdsAndChangesNoRow) {
    // The practice's own template under a built-in id, a removed built-in
    // and a deactivated one stay as they are; a missing one comes back.
    sql("DELETE FROM record_templates WHERE id IN ('sys-cardio', 'sys-uro')");
    // Takes a built-in id but has its own name and is not a system row, so reopening must go by
    // the id alone when it decides what is missing.
    sql("INSERT INTO record_templates (id, name, fields, is_system, created_at, updated_at) VALUES ('sys-cardio', "
        "'Our cardio form', '[\"ours\"]', 0, 'c', 'u')");
    sql("UPDATE record_templates SET is_deleted = 1 WHERE id = 'sys-soap'");
    sql("UPDATE record_templates SET is_active = 0 WHERE id = 'sys-derm'");
    // Gives all rows the same known time, so a rewrite on reopening that set a new one would show
    // in the dump.
    sql("UPDATE record_templates SET updated_at = 'stamp'");
    // Holds 26 rows at this point: 27 less the two deleted, plus the practice's own.
    std::string before = table_dump();

    // The old pool is closed before its replacement opens the database again, which is the step
    // that fills in missing templates. The helpers used afterwards work on the new pool.
    pool_->close();
    pool_ = db::open_database(std::nullopt, app_->states, nullptr);
    std::string after = table_dump();
    // The 26 rows kept plus the one brought back. The removed and deactivated templates are among
    // them, since their ids were never missing.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM record_templates"), 27);
    EXPECT_EQ(sql_text("SELECT name || '|' || is_system || '|' || fields FROM record_templates WHERE id = "
                       "'sys-cardio'"),
              "Our cardio form|0|[\"ours\"]");
    EXPECT_EQ(sql_int("SELECT is_system FROM record_templates WHERE id = 'sys-uro'"), 1);
    // Apart from the re-created row, every row is byte for byte unchanged.
    sql("DELETE FROM record_templates WHERE id = 'sys-uro'");
    std::string after_without_uro = table_dump();
    EXPECT_EQ(after_without_uro, before);
    // Proves that the dump does notice a row more, so the equality above is not an empty check.
    EXPECT_NE(after, before);
}

TEST_F(Templates, ListsBySpecialtySystemFirst) {
    const std::vector<std::string> all = {"sys-vitals", "sys-soap", "sys-progress"};
    EXPECT_EQ(listed(), all);
    // A null specialty asks for the same list as no specialty at all: the templates that belong to
    // none.
    EXPECT_EQ(listed({{"specialty", nullptr}}), all);
    // A specialty adds its own templates after the general ones; it does not replace them.
    EXPECT_EQ(listed({{"specialty", "cardiology"}}),
              (std::vector<std::string>{"sys-vitals", "sys-soap", "sys-progress", "sys-cardio"}));
    EXPECT_EQ(listed({{"specialty", "ophthalmology"}}),
              (std::vector<std::string>{"sys-vitals", "sys-soap", "sys-progress", "sys-ophthal", "sys-refraction"}));

    // The practice's templates follow the built-in ones, by sort order then name.
    upsert({{"id", "b"}, {"name", "Beta"}, {"fields", "[]"}, {"specialty", ""}});
    upsert({{"id", "a"}, {"name", "Alpha"}, {"fields", "[]"}, {"specialty", "cardiology"}, {"sort_order", 5}});
    upsert({{"id", "z"}, {"name", "Zeta"}, {"fields", "[]"}, {"specialty", "cardiology"}});
    // Beta and Zeta both have the default sort order 0 and so go by name. Alpha has 5 and comes
    // last although its name sorts first. Beta is here because its empty specialty makes it a
    // general template.
    EXPECT_EQ(listed({{"specialty", "cardiology"}}),
              (std::vector<std::string>{"sys-vitals", "sys-soap", "sys-progress", "sys-cardio", "b", "z", "a"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"sys-vitals", "sys-soap", "sys-progress", "b"}));
}

TEST_F(Templates, UpsertWritesEveryColumnAndReturnsTheStoredTemplate) {
    // The fields text is not JSON, and the stored copy below shows that upsert keeps it as given.
    Json created = upsert({{"name", "Mine"},
                           {"specialty", "cardiology"},
                           {"description", "desc"},
                           {"fields", "not json"},
                           {"is_active", false},
                           {"sort_order", 7}});
    const std::string id = created["id"];
    EXPECT_EQ(id.size(), 36u);
    // is_active goes in as a boolean and comes back as the number 0 or 1. Unlike a record's create
    // answer, this one carries no times.
    EXPECT_EQ(created, (Json{{"id", id},
                             {"specialty", "cardiology"},
                             {"name", "Mine"},
                             {"description", "desc"},
                             {"fields", "not json"},
                             {"is_system", 0},
                             {"is_active", 0},
                             {"sort_order", 7}}));
    EXPECT_EQ(version("record_templates", id), 2);
    EXPECT_EQ(listed({{"specialty", "cardiology"}}).size(), 4u);  // inactive: not listed

    // Absent optional values take their defaults; an empty specialty is NULL.
    Json replaced = upsert({{"id", id}, {"name", ""}, {"fields", "[]"}, {"specialty", ""}});
    // An upsert on an existing id replaces the template and does not merge: the description is
    // lost, is_active returns to 1 and sort_order to 0, because the input leaves them out.
    EXPECT_EQ(replaced, (Json{{"id", id},
                              {"specialty", nullptr},
                              {"name", ""},
                              {"description", nullptr},
                              {"fields", "[]"},
                              {"is_system", 0},
                              {"is_active", 1},
                              {"sort_order", 0}}));
    EXPECT_EQ(version("record_templates", id), 3);
    // Active again and without a specialty, it now shows in the plain list, after the system
    // templates.
    EXPECT_EQ(listed().back(), id);

    // An id that begins "sys-" but names no row is an ordinary template.
    Json own = upsert({{"id", "sys-own"}, {"name", "Own"}, {"fields", "[]"}});
    // So the refusal to edit system templates cannot rest on the id's prefix.
    EXPECT_EQ(own["is_system"], 0);

    // A removed template is updated, returned, and stays removed.
    ok("delete_record_template", {{"id", id}});
    Json removed = upsert({{"id", id}, {"name", "Back?"}, {"fields", "[]"}});
    EXPECT_EQ(removed["name"], "Back?");
    // Upsert changes the name but does not clear the mark, so it is no way to bring a removed
    // template back.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM record_templates WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"sys-vitals", "sys-soap", "sys-progress", "sys-own"}));
}

TEST_F(Templates, SystemTemplatesAreRefusedAndMalformedInputWritesNothing) {
    const std::string before = table_dump();
    const std::int64_t audits = sql_int("SELECT COUNT(*) FROM audit_log");
    // The two refusals for system templates are compared whole, since that text is the full
    // answer; the others are matched by a part.
    struct Case {
        const char* command;
        Json args;
        const char* expected;  // whole text, or a part of it when `exact` is false
        bool exact;
    };
    const std::vector<Case> cases = {
        {"upsert_record_template",
         {{"input", {{"id", "sys-vitals"}, {"name", "x"}, {"fields", "[]"}}}},
         "System templates cannot be edited. Clone it to customize instead.",
         true},
        {"delete_record_template",
         {{"id", "sys-soap"}},
         "System templates cannot be deleted. Clone it to customize instead.",
         true},
        {"upsert_record_template", {{"input", {{"name", "x"}}}}, "missing field `fields`", false},
        {"upsert_record_template", {{"input", {{"fields", "[]"}}}}, "missing field `name`", false},
        {"upsert_record_template",
         {{"input", {{"name", "x"}, {"fields", Json::array()}}}},
         "invalid type: sequence",
         false},
        {"upsert_record_template",
         {{"input", {{"name", "x"}, {"fields", "[]"}, {"sort_order", 1.5}}}},
         "invalid type: floating point",
         false},
        {"upsert_record_template",
         {{"input", {{"name", "x"}, {"fields", "[]"}, {"is_active", 1}}}},
         "invalid type: integer",
         false},
        {"delete_record_template", {{"id", "never-stored"}}, "", false},
    };
    for (const auto& c : cases) {
        std::string text = error(c.command, c.args);
        if (c.exact) {
            EXPECT_EQ(text, c.expected);
        } else {
            // An empty expected text is found in any string, so for the unknown id the wording is
            // left open.
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.args.dump() << ": " << text;
        }
    }
    // Comparing the whole table also shows that the refused edit and delete left the two system
    // rows untouched.
    EXPECT_EQ(table_dump(), before);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);
}

TEST_F(Templates, DeleteTwiceRaisesTheVersionEachTime) {
    // The new template starts at version 2, which is why the two deletes below give 3 and 4.
    const std::string id = upsert({{"name", "Mine"}, {"fields", "[]"}})["id"];
    EXPECT_TRUE(ok("delete_record_template", {{"id", id}}).is_null());
    EXPECT_EQ(version("record_templates", id), 3);
    EXPECT_TRUE(ok("delete_record_template", {{"id", id}}).is_null());
    EXPECT_EQ(version("record_templates", id), 4);
    // The second delete is recorded like the first, even though the template was already removed.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "' AND action = 'delete'"), 2);
}

}  // namespace
}  // namespace talvenora::testing
