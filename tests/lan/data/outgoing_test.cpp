// What leaves this computer for a row: its outgoing field stamps, and which
// tables a peer's request for some entity types selects.
#include "lan/data/outgoing.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lan/data/cursor.hpp"

namespace talvenora::testing {
namespace {

using Outgoing = TwoComputers;

// Flattens stamps to "field@device" in the order the container yields them. The expected lists are
// compared in order, so they must follow it; times are left out because they vary from run to run.
std::vector<std::string> fields(const lan::wire::FieldTimestamps& stamps) {
    std::vector<std::string> out;
    for (const auto& [field, stamp] : stamps) out.push_back(field + "@" + stamp.device_id);
    return out;
}

TEST_F(Outgoing, OnlyStampsOfColumnsThatTravelLeave) {
    // The stock quantity gets a stamp like the other two columns, but must be missing from what
    // leaves.
    insert_a("inventory_items", "it1", {{"name", "Gauze"}, {"unit", "box"}, {"quantity_in_stock", 12}});
    insert_a("patients", "p1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    // A stamp of a column the patients table does not limit still travels.
    a_->execute(
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
        "SELECT entity_type, entity_id, 'local_note', updated_at, 'dev-z' FROM field_timestamps "
        "WHERE entity_id = 'p1' LIMIT 1");
    // The entity types are read back from the stored stamps, so the lookups below use the same key
    // the writes used.
    const std::string item_type = text(*a_, "SELECT entity_type FROM field_timestamps WHERE entity_id = 'it1'");
    const std::string patient_type = text(*a_, "SELECT entity_type FROM field_timestamps WHERE entity_id = 'p1'");
    // Proves the quantity stamp exists; otherwise its absence from the outgoing list would show
    // nothing.
    ASSERT_EQ(a_->query_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'it1' AND "
                            "field_name = 'quantity_in_stock'"),
              1);

    const db::SyncTable& items = *db::sync_table_by_name("inventory_items");
    const db::SyncTable& patients = *db::sync_table_by_name("patients");
    EXPECT_EQ(fields(lan::data::load_outgoing_field_stamps(*a_, items, item_type, "it1")),
              (std::vector<std::string>{"name@dev-a", "unit@dev-a"}));
    EXPECT_EQ(fields(lan::data::load_outgoing_field_stamps(*a_, patients, patient_type, "p1")),
              (std::vector<std::string>{"first_name@dev-a", "last_name@dev-a", "local_note@dev-z"}));
    // A row without stamps gives an empty result, not an error.
    EXPECT_TRUE(lan::data::load_outgoing_field_stamps(*a_, patients, patient_type, "p-none").empty());

    // With the table renamed the read itself fails. That has to surface as an error, since an
    // empty result would look just like a row that has no stamps.
    a_->execute("ALTER TABLE field_timestamps RENAME TO field_timestamps_gone");
    try {
        lan::data::load_outgoing_field_stamps(*a_, patients, patient_type, "p1");
        ADD_FAILURE() << "read without a table";
    } catch (const lan::data::CatchUpError& e) {
        // The message names the table, patients, rather than the entity type, then the row id and
        // the database's own text.
        EXPECT_STREQ(e.what(), "Failed to read field stamps of patients p1: no such table: field_timestamps");
    }
}

// One matching name in the list is enough. Matching is exact, so "Patients" and "patient " with a
// trailing space select nothing, nor does the name of another table.
TEST(RequestedEntityTypes, ATableIsSelectedByItsNameOrItsEntityType) {
    using Types = std::optional<std::vector<std::string>>;
    const db::SyncTable& patients = *db::sync_table_by_name("patients");
    struct Case {
        // No list and an empty list are opposites: null selects the table, while a list with no
        // names selects nothing.
        Types types;
        bool selected;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                           {Types{{"patients"}}, true},
                                           {Types{{"patient"}}, true},
                                           {Types{{"appointment", "patient"}}, true},
                                           {Types{std::vector<std::string>{}}, false},
                                           {Types{{"appointments"}}, false},
                                           {Types{{"Patients"}}, false},
                                           {Types{{"patient "}}, false}})
        EXPECT_EQ(lan::data::request_selects(c.types, patients), c.selected)
            << (c.types ? std::to_string(c.types->size()) + " names" : "null");
}

}  // namespace
}  // namespace talvenora::testing
