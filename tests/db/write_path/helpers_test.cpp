// Identifiers, text helpers, the table registry, intent levels and natural keys.
#include <gtest/gtest.h>

#include "db/ids.hpp"
#include "db/intent.hpp"
#include "db/natural_key.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

// Checks the helpers that the write path builds on. The id, registry and clause-text tests call
// plain functions and need no database, while the DbHelpers tests insert rows and run the intent
// and natural-key functions on a pooled connection. Those two parts meet in the natural keys: the
// clause texts compared first are the kind of SQL later run to decide which of several rows with
// the same key is shown.
TEST(Ids, PrefixedIdsAndTexts) {
    const std::string id = db::new_prefixed_id("rc");
    auto time = db::prefixed_id_time(id);
    ASSERT_TRUE(time);
    EXPECT_EQ(time->size(), 30u);
    // The id is the prefix and its hyphen, the 30-character time and a 37-character tail: 3 + 30 +
    // 37 = 70 characters for rc.
    EXPECT_EQ(id, "rc-" + *time + id.substr(id.size() - 37));
    // A prefix followed directly by a UUID carries no time, so nothing is returned.
    EXPECT_FALSE(db::prefixed_id_time("sk-0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(db::prefixed_id_time("nohyphen"));
    // The percent sign, the underscore and the backslash each gain a backslash, so user text
    // matches literally in LIKE.
    EXPECT_EQ(db::escape_like("50%_off\\"), "50\\%\\_off\\\\");
    EXPECT_EQ(db::org_id_from_db_file_name("personal.db"), "personal");
    EXPECT_EQ(db::org_id_from_db_file_name("org-1.db"), "org-1");
    // attachments.db has the right ending but is still not an organisation's database, and .db
    // leaves no name at all.
    for (const char* none : {"attachments.db", ".db", "org.sqlite", "db"})
        EXPECT_FALSE(db::org_id_from_db_file_name(none)) << none;
}

TEST(Registry, LookupsAndColumnRules) {
    EXPECT_EQ(db::sync_tables().size(), 53u);
    // Addresses are compared: a lookup points into the shared list. Lookup by entity takes the
    // table name or the entity name, lookup by name only the table name, and case matters.
    EXPECT_EQ(db::sync_table_by_entity("patients"), &db::sync_tables()[0]);
    EXPECT_EQ(db::sync_table_by_entity("patient"), &db::sync_tables()[0]);
    EXPECT_EQ(db::sync_table_by_name("patient"), nullptr);
    EXPECT_EQ(db::sync_table_by_entity("Patients"), nullptr);
    // A real column can still be kept out of sync.
    EXPECT_FALSE(db::is_syncable_column("inventory_items", "quantity_in_stock"));
    EXPECT_TRUE(db::is_syncable_column("patients", "first_name"));
    for (const char* bad : {"a-b", "a b", "1abc", "x' OR 1=1 --"})
        EXPECT_FALSE(db::is_syncable_column("patients", bad));
    // The length is limited as well; 65 letters are refused.
    EXPECT_FALSE(db::is_syncable_column("patients", std::string(65, 'a')));
    EXPECT_FALSE(db::is_syncable_column("notifications", "title"));
    EXPECT_TRUE(db::is_sync_meta_column("UPDATED_AT"));
    EXPECT_FALSE(db::is_sync_meta_column("is_sample"));
    // The column is matched without regard to case, the table exactly.
    EXPECT_TRUE(db::is_write_once_column("payments", "INVOICE_ID"));
    EXPECT_FALSE(db::is_write_once_column("Payments", "invoice_id"));
    using W = db::DeviceKeyWrite;
    // A write passes only when both device ids agree, a restore is refused even then, and a delete
    // passes even when they differ. Other tables are not restricted.
    EXPECT_FALSE(db::is_refused_device_key_write(W::Write, "org_device_keys", "D1", "D1"));
    EXPECT_TRUE(db::is_refused_device_key_write(W::Write, "org_device_key", "D1", "D2"));
    EXPECT_TRUE(db::is_refused_device_key_write(W::Restore, "org_device_keys", "D1", "D1"));
    EXPECT_FALSE(db::is_refused_device_key_write(W::Delete, "org_device_keys", "D1", "D2"));
    EXPECT_FALSE(db::is_refused_device_key_write(W::Write, "patients", "D1", "D2"));
    EXPECT_EQ(db::quote_identifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(db::quote_identifier(""), "\"\"");
    // Unlike quote_identifier, which escapes whatever it gets, this one throws on a name that is
    // not a plain identifier.
    EXPECT_THROW(db::checked_identifier("patients\"; --"), db::DbError);
}

TEST(NaturalKeyClauses, Texts) {
    const auto* k = db::natural_key_of_table("appointment_service");
    ASSERT_TRUE(k);
    // A twin is a live row with the same key columns that takes precedence over h: either its id
    // lacks the sk- prefix or its id sorts lower.
    EXPECT_EQ(db::natural_key_twin_subquery(*k, "h"),
              "SELECT 1 FROM appointment_services nk_o_h WHERE nk_o_h.appointment_id = h.appointment_id AND "
              "nk_o_h.service_id = h.service_id AND COALESCE(nk_o_h.is_deleted, 0) = 0 AND (NOT substr(nk_o_h.id, 1, "
              "3) = 'sk-' OR nk_o_h.id < h.id)");
    EXPECT_EQ(db::material_source_natural_key_clause(),
              "((s.source_kind = 'service' AND substr(s.source_id, 1, 3) = 'sk-'))");
    // This list holds no key that applies to a material source. The clauses become constants, 0
    // for no row and 1 for every row, so they still fit into a larger condition.
    std::vector<db::NaturalKey> no_source = {db::natural_keys()[1]};
    EXPECT_EQ(db::material_source_natural_key_clause(no_source), "0");
    EXPECT_EQ(db::material_source_visible_clause(no_source), "1");
    EXPECT_EQ(db::natural_key_of_table("patients"), nullptr);
}

struct DbHelpers : talvenora::testing::CommandFixture {};

TEST_F(DbHelpers, IntentLevelsOnlyRise) {
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B');"
        "INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('i1', 'N1', 'p1', '2025-01-01')");
    auto conn = pool().acquire();
    // The result is the number of rows changed: 1 for a rise, 0 when the stored level is already
    // as high.
    EXPECT_EQ(db::raise_intent(*conn, "invoice", "i1", "withdrawal", 2), 1);
    EXPECT_EQ(db::raise_intent(*conn, "invoice", "i1", "withdrawal", 1), 0);
    EXPECT_EQ(conn->query_int("SELECT withdrawal FROM invoices WHERE id = 'i1'"), 2);
    // Level 5 is cut to the maximum of 2. Table and entity names both work.
    EXPECT_EQ(db::raise_intent(*conn, "invoices", "i1", "derivation", 5), 1);
    EXPECT_EQ(conn->query_int("SELECT derivation FROM invoices WHERE id = 'i1'"), 2);
    try {
        // raise_intent wants the exact column name, whereas is_intent_column below ignores case.
        db::raise_intent(*conn, "invoice", "i1", "Withdrawal", 1);
        ADD_FAILURE() << "expected a refusal";
    } catch (const db::IntentError& e) {
        EXPECT_STREQ(e.what(), "invoice has no intent column Withdrawal");
    }
    EXPECT_TRUE(db::is_intent_column("invoice", "Withdrawal"));
    EXPECT_EQ(db::intent_columns_of("purchase_order").size(), 1u);
    EXPECT_TRUE(db::intent_columns_of("patients").empty());

    // Levels are lowered by direct SQL, since raise_intent cannot do it, to leave room for the
    // rises below.
    conn->execute("UPDATE invoices SET withdrawal = 1, derivation = 0 WHERE id = 'i1'");
    EXPECT_TRUE(db::incoming_raises_intent(*conn, "invoice", "i1", {{"withdrawal", "2"}}));
    EXPECT_FALSE(db::incoming_raises_intent(*conn, "invoice", "absent", {{"withdrawal", "2"}}));
    // Text that is no number, null and digits too large for an integer count as no rise instead of
    // raising an error.
    for (const Json& none : {Json("abc"), Json(nullptr), Json(" + "), Json("99999999999999999999")})
        EXPECT_FALSE(db::incoming_raises_intent(*conn, "invoice", "i1", {{"withdrawal", none}})) << none.dump();
    // Column names ignore case here. 2.9 is cut to 2 and true counts as 1, so both columns rise
    // and the result is 2.
    EXPECT_EQ(db::raise_intents_from_row(*conn, "invoice", "i1", {{"WITHDRAWAL", 2.9}, {"derivation", true}}), 2);
    // Packs both levels into one number: 2 * 10 + 1 = 21.
    EXPECT_EQ(conn->query_int("SELECT withdrawal * 10 + derivation FROM invoices WHERE id = 'i1'"), 21);
    EXPECT_FALSE(db::incoming_raises_intent(*conn, "patients", "p1", {{"withdrawal", 2}}));
    EXPECT_EQ(db::clamp_intent_level(Json(" -3 "), 2), 0);
    EXPECT_EQ(db::clamp_intent_level(Json(" +1 "), 2), 1);
    EXPECT_EQ(db::clamp_intent_level(Json(1e300), 2), 2);
}

TEST_F(DbHelpers, NaturalKeyTwins) {
    // Two groups share a key: a plain row with an sk- row for i1, and two sk- rows for i2.
    sql("INSERT INTO services (id, name) VALUES ('s1', 'S');"
        "INSERT INTO inventory_items (id, name) VALUES ('i1', 'I'), ('i2', 'J');"
        "INSERT INTO service_materials (id, service_id, item_id) VALUES "
        "('plain-a', 's1', 'i1'), ('sk-2025-x', 's1', 'i1'),"
        "('sk-2025-a', 's1', 'i2'), ('sk-2025-b', 's1', 'i2')");
    const auto* k = db::natural_key_of_table("service_materials");
    ASSERT_TRUE(k);
    auto conn = pool().acquire();
    auto plain = db::natural_key_twins(*conn, *k, "plain-a");
    ASSERT_TRUE(plain);
    // Asking for the shown row also returns the twin hidden behind it.
    EXPECT_EQ(plain->ids, (std::vector<std::string>{"plain-a", "sk-2025-x"}));
    EXPECT_EQ(plain->shown, "plain-a");
    auto aside = db::natural_key_twins(*conn, *k, "sk-2025-x");
    // A row set aside by a plain one stands alone, with nothing shown.
    EXPECT_EQ(aside->ids, (std::vector<std::string>{"sk-2025-x"}));
    EXPECT_FALSE(aside->shown);
    // With no plain row in the group, the lowest id is shown, even when the other one was asked
    // for.
    auto two = db::natural_key_twins(*conn, *k, "sk-2025-b");
    EXPECT_EQ(two->ids, (std::vector<std::string>{"sk-2025-a", "sk-2025-b"}));
    EXPECT_EQ(two->shown, "sk-2025-a");
    EXPECT_FALSE(db::natural_key_twins(*conn, *k, "missing"));

    // What the lists show: plain rows, else the oldest creation key.
    db::Statement visible =
        conn->prepare("SELECT group_concat(id, ',') FROM (SELECT v.id FROM service_materials v WHERE " +
                      db::natural_key_visible_clause(*k, "v") + " ORDER BY v.id)");
    visible.step();
    EXPECT_EQ(visible.text(0), "plain-a,sk-2025-a");
    // The clause refers to the row as h, so the query must use that alias.
    db::Statement aside_q = conn->prepare("SELECT COUNT(*) FROM service_materials h WHERE h.id = ? AND " +
                                          db::natural_key_set_aside_clause(*k));
    aside_q.bind(1, "sk-2025-x");
    aside_q.step();
    EXPECT_EQ(aside_q.int64(0), 1);

    conn->execute("UPDATE service_materials SET is_deleted = 1 WHERE id = 'sk-2025-a'");
    // The last argument names the row to delete last, so plain-a moves behind its twin. sk-2025-a
    // is already deleted and is skipped, leaving two change-log entries.
    auto deleted = db::soft_delete_natural_key_rows(*conn, *k, {"plain-a", "sk-2025-x", "sk-2025-a"}, "dev",
                                                    std::string("plain-a"));
    EXPECT_EQ(deleted, (std::vector<std::string>{"sk-2025-x", "plain-a"}));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'service_material' AND "
                              "operation = 'delete'"),
              2);
}

}  // namespace
