// A row written on A through the write path and applied on B.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "app/setup.hpp"
#include "core/clock.hpp"
#include "crypto/cipher.hpp"
#include "crypto/device_identity.hpp"
#include "fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

using lan::data::FieldTimestamp;
using lan::data::ReceivedRow;
using lan::data::StampMap;

// "field|updated_at|device" of every real stamp of the row, in field order
// (fields that travelled without a stamp are kept at the zero time).
std::string stamps_of(db::Pool& pool, const std::string& type, const std::string& id) {
    // The inner SELECT sorts before group_concat joins, so the texts from two databases can be
    // compared directly. The type is the entity type, such as patient, and not the table name. A
    // row without real stamps gives the text NULL.
    return TwoComputers::text(pool, fmt::format("SELECT group_concat(field_name || '|' || updated_at || '|' || "
                                                "device_id, ',') FROM (SELECT * FROM field_timestamps WHERE "
                                                "entity_type = '{}' AND entity_id = '{}' AND updated_at <> '{}' "
                                                "ORDER BY field_name)",
                                                type, id, db::kHlcZeroTime));
}

TEST_F(TwoComputers, RowWrittenOnATravelsToBWithItsStamps) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}});
    ship("patients", "p-1");
    EXPECT_EQ(on_b("SELECT first_name || ' ' || last_name || ' ' || phone || ' ' || last_modified_device FROM "
                   "patients WHERE id = 'p-1'"),
              "Ana Ruiz 555 dev-a");
    EXPECT_EQ(stamps_of(*b_, "patient", "p-1"), stamps_of(*a_, "patient", "p-1"));
    // Two rows without stamps would also compare equal, so this makes sure that there was
    // something to compare.
    EXPECT_NE(stamps_of(*b_, "patient", "p-1"), "NULL");
    // The apply is logged already synchronized, so nothing is offered back.
    EXPECT_EQ(on_b("SELECT group_concat(entity_type || '/' || operation || '/' || device_id || '/' || is_synced) "
                   "FROM sync_changelog"),
              "patient/create/dev-a/1");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), 0);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM field_timestamps WHERE device_id <> 'dev-a'"), 0);
    // Writing the row on B must not leave captured fields behind, or they would later be taken for
    // edits made on B.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_field_capture"), 0);

    update_a("patients", "p-1", {{"phone", "777"}});
    ship("patients", "p-1");
    EXPECT_EQ(on_b("SELECT phone FROM patients WHERE id = 'p-1'"), "777");
    // The stamps still match after the update, so B keeps the sender's time and device for the
    // phone and does not stamp the moment of applying.
    EXPECT_EQ(stamps_of(*b_, "patient", "p-1"), stamps_of(*a_, "patient", "p-1"));
    EXPECT_EQ(
        events(),
        (std::vector<std::string>{
            R"(sync://data-updated {"entityType":"patient","entityId":"p-1","operation":"create","fromDevice":"dev-a"})",
            R"(sync://data-updated {"entityType":"patient","entityId":"p-1","operation":"update","fromDevice":"dev-a"})"}));

    // The same row again changes nothing, logs nothing and tells nobody.
    ship("patients", "p-1");
    // The two rows are those of the create and the update above. Equal stamps are not a lost
    // conflict either, so no discard is audited.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), 2);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_lww_discarded'"), 0);
}

// Every field stamp a received row leaves, whatever the number of fields
// that win: each winning field carries the sender's stamp (the zero time with
// the sender's id where it had none) and the hash of the received value;
// each field B wrote later keeps B's own.
TEST_F(TwoComputers, EveryWinningFieldGetsItsOwnStampAndHash) {
    const std::vector<std::string> text_fields = {"first_name", "last_name", "phone",  "email", "address",
                                                  "city",       "country",   "gender", "notes", "postal_code"};
    struct Case {
        // The cases run from nothing kept to all ten kept, since how many fields win must not
        // change how any single one is stamped.
        std::size_t kept_on_b;  // of text_fields, written on B after A's update
    } cases[] = {{0}, {1}, {3}, {10}};
    // Unlike stamps_of, this keeps the fields at the zero time and adds the value hash, so a field
    // that travelled without a stamp is checked as well.
    const auto stamp_rows = [&](db::Pool& pool, const std::string& id) {
        std::map<std::string, std::string> out;
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT field_name, updated_at || '|' || device_id || '|' || COALESCE(value_hash, 'NULL') FROM "
            "field_timestamps WHERE entity_type = 'patient' AND entity_id = ?");
        st.bind(1, id);
        while (st.step()) out[st.text(0)] = st.text(1);
        return out;
    };
    for (const Case& c : cases) {
        const std::string id = "p-many-" + std::to_string(c.kept_on_b);
        insert_a("patients", id, {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
        ship("patients", id);  // a new row on B: every field lands
        Json update = Json::object();
        for (const auto& f : text_fields) update[f] = f + "-a";
        update_a("patients", id, update);
        Json later = Json::object();
        for (std::size_t i = 0; i < c.kept_on_b; ++i) later[text_fields[i]] = text_fields[i] + "-b";
        // Written after A's update, so B's stamps are the later ones. With nothing to keep the
        // write is skipped, and B holds no newer field at all.
        if (!later.empty()) write(*b_, "patients", id, later, false, "dev-b");
        // Taken after B's edit and before the row arrives, because a field that B keeps must come
        // out with exactly this stamp and hash.
        const auto before = stamp_rows(*b_, id);
        ship("patients", id);

        const auto row = lan::data::read_local_row(*a_, "patient", id);
        ASSERT_TRUE(row);
        const StampMap sent = lan::data::load_field_timestamps(*a_, "patient", id);
        std::map<std::string, std::string> expected;
        // Expectations are built from A's whole row and not only from the ten edited fields,
        // leaving out columns that do not sync and those that hold sync metadata.
        for (auto it = row->begin(); it != row->end(); ++it) {
            const std::string& f = it.key();
            if (!db::is_syncable_column("patients", f) || db::is_sync_meta_column(f)) continue;
            if (later.contains(f)) {
                expected[f] = before.at(f);
                continue;
            }
            auto s = sent.find(f);
            // A field A never stamped still lands, at the zero time with A's id, so any real stamp
            // can beat it later.
            const FieldTimestamp stamp = s != sent.end() ? s->second : FieldTimestamp{db::kHlcZeroTime, "dev-a"};
            expected[f] = stamp.updated_at + "|" + stamp.device_id + "|" + db::field_value_hash(it.value());
        }
        // More than the ten text fields have to be covered; otherwise a short row read from A
        // would let the comparison pass while proving little.
        EXPECT_GT(expected.size(), 16u);
        EXPECT_EQ(stamp_rows(*b_, id), expected) << "kept on B: " << c.kept_on_b;
        // With 3 kept, first_name, last_name and phone end in -b and the other seven in -a, so the
        // values are merged field by field just as the stamps are.
        for (std::size_t i = 0; i < text_fields.size(); ++i)
            EXPECT_EQ(on_b("SELECT " + text_fields[i] + " FROM patients WHERE id = '" + id + "'"),
                      text_fields[i] + (i < c.kept_on_b ? "-b" : "-a"))
                << "kept on B: " << c.kept_on_b;
    }
}

TEST_F(TwoComputers, LosingWritesAreAuditedAndVersionsNeverFall) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}});
    ship("patients", "p-1");
    // B's own later edit of the phone beats A's older one.
    write(*b_, "patients", "p-1", {{"phone", "999"}}, false, "dev-b");
    // Puts B's version far above A's, so that taking over the sender's number would show as a fall
    // from 50.
    b_->execute("UPDATE patients SET sync_version = 50 WHERE id = 'p-1'");
    // Read before A's next edit. That edit touches only the first name, so the phone travels again
    // with this same stamp and the audit row must name it.
    const std::string a_stamp = text(*a_,
                                     "SELECT updated_at FROM field_timestamps WHERE entity_id = 'p-1' AND "
                                     "field_name = 'phone'");
    // A's first name changes later; its row still carries the older phone.
    update_a("patients", "p-1", {{"first_name", "Ania"}});
    ship("patients", "p-1", " (catch-up)");
    // One row gives both outcomes: the newer first name is taken and the older phone is not, while
    // the version stays at the higher of the two.
    EXPECT_EQ(on_b("SELECT first_name || ' ' || phone || ' ' || sync_version FROM patients WHERE id = 'p-1'"),
              "Ania 999 50");
    EXPECT_EQ(on_b("SELECT json_extract(new_values, '$.field') || ' ' || json_extract(new_values, "
                   "'$.discardedFromDevice') || ' ' || json_extract(new_values, '$.discardedUpdatedAt') || ' ' || "
                   "json_extract(new_values, '$.keptFromDevice') FROM audit_log WHERE action = 'sync_lww_discarded'"),
              "phone dev-a " + a_stamp + " dev-b");
}

TEST_F(TwoComputers, StampsMoreThanADayAheadAreRefused) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'780'000'000'000));
    // The clock is frozen so that the limit cannot move between making a stamp and checking it; a
    // running clock would blur a boundary tested to the millisecond.
    core::Clock::set_source([now] { return now; });
    const std::int64_t ms = core::unix_millis(now);
    // Applies a new patient whose two stamps lie the given number of milliseconds ahead, and
    // returns either the refusal text or applied.
    auto apply = [&](const std::string& id, std::int64_t ahead) {
        const std::string stamp = db::format_hlc({ms + ahead, 0});
        ReceivedRow r{"patient", id, "dev-a", 1, {{"first_name", "Eva"}, {"last_name", "Luna"}}};
        const StampMap stamps = {{"first_name", {stamp, "dev-a"}}, {"last_name", {stamp, "dev-a"}}};
        try {
            lan::data::apply_received_entity(*b_, r, stamps, "dev-b", nullptr);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("applied");
    };
    // Exactly 24 hours, 86,400,000 ms, still passes and one millisecond more does not. The refusal
    // names the field whose stamp was too far ahead.
    EXPECT_EQ(apply("p-day", 86'400'000), "applied");
    EXPECT_EQ(apply("p-late", 86'400'001), "Field stamp more than 24 hours ahead of this computer's clock: first_name");
    core::Clock::set_source({});
    // A hybrid clock moves forward with the stamps it meets, so the one from a day ahead could
    // push it. Setting it back to wall time keeps later stamps out of the future.
    db::testing::hlc_set_state(db::wall_clock_millis(), 0);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id IN ('p-day', 'p-late')"), 1);
    // The refused row leaves no log entry, just as it leaves no patient.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p-late'"), 0);
}

// Three rules that override the newest stamp are checked in turn: a recorded movement keeps its
// quantity, a lot keeps the quantity it was inserted with, and a negative count turns the whole
// row away.
TEST_F(TwoComputers, StockLedgerAndCountsFollowTheColumnRules) {
    insert_a("inventory_items", "it-1", {{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    ship("inventory_items", "it-1");
    // A new movement arrives with every ledger column.
    insert_a("inventory_transactions", "mv-1",
             {{"item_id", "it-1"},
              {"transaction_type", "add"},
              {"quantity", 4},
              {"reference_type", "manual"},
              {"notes", "first"}});
    ship("inventory_transactions", "mv-1");
    EXPECT_EQ(on_b("SELECT item_id || ' ' || transaction_type || ' ' || quantity || ' ' || reference_type FROM "
                   "inventory_transactions WHERE id = 'mv-1'"),
              "it-1 add 4.0 manual");
    // A recorded movement keeps its quantity; its note still changes; the refusal is audited once.
    update_a("inventory_transactions", "mv-1", {{"quantity", 9}, {"notes", "second"}});
    ship("inventory_transactions", "mv-1");
    EXPECT_EQ(on_b("SELECT quantity || ' ' || notes FROM inventory_transactions WHERE id = 'mv-1'"), "4.0 second");
    // Only the quantity appears here. The refusal works by column, so the note from the same row
    // was merged and needs no audit.
    EXPECT_EQ(on_b("SELECT group_concat(json_extract(new_values, '$.field') || '=' || json_extract(new_values, "
                   "'$.refusedValue') || ' from ' || json_extract(new_values, '$.fromDevice')) FROM audit_log WHERE "
                   "action = 'sync_history_rewrite_refused'"),
              "quantity=9.0 from dev-a");

    // A lot takes its quantity when inserted, never from a later update.
    insert_a("inventory_lots", "lot-1", {{"item_id", "it-1"}, {"lot_number", "L1"}, {"quantity", 7}});
    ship("inventory_lots", "lot-1");
    update_a("inventory_lots", "lot-1", {{"quantity", 3}, {"note", "checked"}});
    ship("inventory_lots", "lot-1");
    // A's later 3 has the newer stamp and still does not replace the 7, while the note beside it
    // does change.
    EXPECT_EQ(on_b("SELECT quantity || ' ' || note FROM inventory_lots WHERE id = 'lot-1'"), "7.0 checked");

    // A negative count refuses the whole row (A itself could never store one); zero passes.
    auto received_item = [&](const Json& stock) {
        // Starts from A's stored row and replaces the count in memory, because A's own table would
        // not store a negative one.
        Json data = *lan::data::read_local_row(*a_, "inventory_item", "it-1");
        data["quantity_in_stock"] = stock;
        data["name"] = "Gloves M";
        const std::string t = db::hlc_now();
        // Both fields get a fresh stamp, so the stamps alone would let them win and any refusal
        // comes from the value.
        StampMap stamps = {{"quantity_in_stock", {t, "dev-a"}}, {"name", {t, "dev-a"}}};
        try {
            lan::data::apply_received_entity(*b_, {"inventory_item", "it-1", "dev-a", 9, data}, stamps, "dev-b",
                                             nullptr);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("applied");
    };
    EXPECT_EQ(received_item(-1),
              "refusing inventory_items it-1: quantity_in_stock is a count of things and cannot be negative, and "
              "this row from device dev-a carries -1");
    // The new name was valid and newer, yet it is not taken either: the row is refused as a unit
    // and not field by field.
    EXPECT_EQ(on_b("SELECT name FROM inventory_items WHERE id = 'it-1'"), "Gloves");
    EXPECT_EQ(received_item(0), "applied");
    EXPECT_EQ(on_b("SELECT name FROM inventory_items WHERE id = 'it-1'"), "Gloves M");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), 0);
}

TEST_F(TwoComputers, ColumnsTheReceiverLacksAndHostileNamesNeverReachSql) {
    // Only A gets this column, so its rows carry a field that B has nowhere to put. The rest of
    // the row must still land.
    a_->execute("ALTER TABLE patients ADD COLUMN nickname TEXT");
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"nickname", "Anita"}});
    ship("patients", "p-1");
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'p-1'"), "Ana");

    const std::string long_name(65, 'a');
    // A space, a quote followed by SQL, a 65-character name and a well-formed name that B's table
    // lacks. The last shows that a harmless spelling is not enough: the column has to exist on the
    // receiver.
    const std::vector<std::string> hostile = {"a b", R"(x"; DROP TABLE patients;--)", long_name, "nickname"};
    Json data = {{"first_name", "Eva"}};
    StampMap stamps = {{"first_name", {db::hlc_now(), "dev-a"}}};
    for (const auto& h : hostile) {
        data[h] = "bad";
        // A stamp of the present moment would make each of these win a comparison by time, so only
        // the check on the name can keep them out.
        stamps[h] = {db::hlc_now(), "dev-a"};
    }
    lan::data::apply_received_entity(*b_, {"patient", "p-1", "dev-a", 3, data}, stamps, "dev-b", nullptr);
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'p-1'"), "Eva");
    // The same names go through the path for single fields, which also has to pass them over
    // without throwing.
    for (const auto& h : hostile)
        lan::data::apply_field_change(*b_, {"patient", "p-1", h, "bad", db::hlc_now(), "dev-a"}, "dev-b", nullptr);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 1);
    // Stamps have to be dropped together with their fields, or B would keep times for columns that
    // it does not have.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM field_timestamps WHERE field_name NOT IN (SELECT name FROM "
                      "pragma_table_info('patients'))"),
              0);
    // One entry for the first row and one for the change to Eva. The four single-field changes add
    // none.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), 2);
}

TEST_F(TwoComputers, DeviceKeyChangesOnlyWithAVerifyingAssertion) {
    // Assertions are checked against the key in this variable, so the fake cloud's public key is
    // put there to make the signatures produced below verify.
    setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key().c_str(), 1);
    const std::string k1 = crypto::device_public_key_b64(crypto::random_key_32());
    // Signs a claim that binds one device, one member and one public key together, valid for an
    // hour. Each case below changes one of the three.
    auto assertion = [](const std::string& device, const std::string& user, const std::string& key) {
        Json c = {{"device_id", device},
                  {"user_id", user},
                  {"organization_id", "org"},
                  {"iat", 1},
                  {"exp", crypto::unix_now_seconds() + 3600},
                  {"device_public_key", key}};
        return FakeCloud::sign_device_identity(core::dump_compact(c));
    };
    struct Case {
        const char* name;
        std::string device, user;
        bool key_in_assertion;  // false: the assertion names another key
        bool written;
    };
    // The row ids are made from a counter, so a case's place in the list has to match its device:
    // the third row is dk-2. The name dk-x matches no row, which makes it the wrong device.
    const Case cases[] = {
        {"signed for this device, member and key", "dk-0", "u-1", true, true},
        {"signed for another key", "dk-1", "u-1", false, false},
        {"signed for another member", "dk-2", "u-9", true, false},
        {"signed for another device", "dk-x", "u-1", true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "dk-" + std::to_string(n++);
        insert_a("org_device_keys", id, {{"user_id", "u-1"}, {"public_key_b64", k1}});
        ship("org_device_keys", id);
        // Marks the first key as verified on B, so that both results can be seen: a replaced key
        // must lose the mark and a refused one must leave it alone.
        b_->execute("UPDATE org_device_keys SET identity_verified = 1 WHERE id = '" + id + "'");
        const std::string k2 = crypto::device_public_key_b64(crypto::random_key_32());
        const std::string other = crypto::device_public_key_b64(crypto::random_key_32());
        // The new key and its assertion travel in the same update. In the second case the
        // assertion is properly signed but names another key, so a good signature alone does not
        // suffice.
        update_a("org_device_keys", id,
                 {{"public_key_b64", k2},
                  {"identity_assertion", assertion(c.device, c.user, c.key_in_assertion ? k2 : other)}});
        ship("org_device_keys", id);
        EXPECT_EQ(on_b("SELECT public_key_b64 FROM org_device_keys WHERE id = '" + id + "'"), c.written ? k2 : k1);
        // The mark belonged to the old key. After a replacement it is 0 until the new key is
        // verified for itself.
        EXPECT_EQ(on_b("SELECT identity_verified FROM org_device_keys WHERE id = '" + id + "'"), c.written ? "0" : "1");
        // A refused key leaves exactly one audit row and an accepted one leaves none.
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_history_rewrite_refused' AND entity_id "
                          "= '" +
                          id + "'"),
                  c.written ? 0 : 1);
    }
    // The environment is shared by the whole process, so a key left here would reach the tests
    // that run afterwards.
    unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
}

// A computer that joined with no member signed in has a key row naming no
// member; the row takes its first member only with a cloud-signed assertion
// for that device, that member and that key, and a member once named stays.
TEST_F(TwoComputers, ADeviceKeyRowNamesItsFirstMemberOnlyWithAVerifyingAssertion) {
    setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key().c_str(), 1);
    const std::string key = crypto::device_public_key_b64(crypto::random_key_32());
    const std::string other_key = crypto::device_public_key_b64(crypto::random_key_32());
    auto assertion = [](const std::string& device, const std::string& user, const std::string& k) {
        Json c = {{"device_id", device},
                  {"user_id", user},
                  {"organization_id", "org"},
                  {"iat", 1},
                  {"exp", crypto::unix_now_seconds() + 3600},
                  {"device_public_key", k}};
        return FakeCloud::sign_device_identity(core::dump_compact(c));
    };
    struct Case {
        const char* name;
        std::string first_user;                                                      // the row as it travelled first
        std::optional<std::string> assertion_device, assertion_user, assertion_key;  // none: no assertion
        bool written;
    };
    // Ids follow the order of the list, as in fm-2 for the third case, so a new case belongs at
    // the end. In the last one every part of the assertion matches and the change is still
    // refused, because the row already names u-0.
    const Case cases[] = {
        {"signed for this device, member and key", "", "fm-0", "u-1", key, true},
        {"no assertion", "", std::nullopt, std::nullopt, std::nullopt, false},
        {"signed for another member", "", "fm-2", "u-9", key, false},
        {"signed for another key", "", "fm-3", "u-1", other_key, false},
        {"signed for another device", "", "fm-x", "u-1", key, false},
        {"a member named already", "u-0", "fm-5", "u-1", key, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "fm-" + std::to_string(n++);
        insert_a("org_device_keys", id, {{"user_id", c.first_user}, {"public_key_b64", key}});
        ship("org_device_keys", id);
        Json change = {{"user_id", "u-1"}};
        // The three parts are read together once the device is present, so a case gives either all
        // of them or none.
        if (c.assertion_device)
            change["identity_assertion"] = assertion(*c.assertion_device, *c.assertion_user, *c.assertion_key);
        update_a("org_device_keys", id, change);
        ship("org_device_keys", id);
        // After a refusal the row keeps what it first travelled with: no member in the first
        // group, u-0 in the last case.
        EXPECT_EQ(on_b("SELECT user_id FROM org_device_keys WHERE id = '" + id + "'"),
                  c.written ? "u-1" : c.first_user);
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_history_rewrite_refused' AND entity_id "
                          "= '" +
                          id + "'"),
                  c.written ? 0 : 1);
    }
    unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
}

TEST_F(TwoComputers, ReceivedRowsRepairWhatDependsOnThem) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("staff", "s-1", {{"first_name", "Eva"}, {"last_name", "Sol"}});
    insert_a("staff", "s-2", {{"first_name", "Leo"}, {"last_name", "Paz"}});
    insert_a("inventory_items", "it-1", {{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    insert_a("appointments", "ap-1",
             {{"patient_id", "p-1"},
              {"date", "2026-03-07"},
              {"start_time", "09:00"},
              {"end_time", "10:00"},
              {"status", "scheduled"},
              {"staff_id", "s-1"},
              {"assignment_status", "accepted"},
              {"accepted_by_staff_id", "s-1"},
              {"reminded_at", "2026-03-06T09:00:00Z"},
              {"reminded_for", "2026-03-07 09:00"}});
    // An other-expense line never keeps a link to an inventory item.
    insert_a("appointment_materials_used", "u-1",
             {{"appointment_id", "ap-1"}, {"item_id", "it-1"}, {"quantity_used", 1}, {"is_other_expense", 1}});
    // Rows are shipped before the rows that refer to them, with the appointment after its patient
    // and staff member. The choice below maps staff to s-1, so s-2 needs a call of its own.
    for (const char* t : {"patients", "staff", "inventory_items", "appointments"})
        ship(t, t == std::string("patients")          ? "p-1"
                : t == std::string("inventory_items") ? "it-1"
                : t == std::string("appointments")    ? "ap-1"
                                                      : "s-1");
    ship("staff", "s-2");
    ship("appointment_materials_used", "u-1");
    // A sent the line with it-1 as its item. B drops the link while applying, because the line is
    // marked as another expense.
    EXPECT_EQ(on_b("SELECT item_id FROM appointment_materials_used WHERE id = 'u-1'"), "NULL");

    // Moved to another day and given to another staff member: the old
    // reminder and the old answer no longer count.
    update_a("appointments", "ap-1", {{"date", "2026-03-08"}, {"staff_id", "s-2"}});
    ship("appointments", "ap-1");
    // The two changes clear different things: the new date removes both reminder fields, and the
    // new staff member resets the answer to pending with nobody named as accepting.
    EXPECT_EQ(on_b("SELECT date || ' ' || assignment_status || ' ' || COALESCE(accepted_by_staff_id, '-') || ' ' || "
                   "COALESCE(reminded_at, '-') || ' ' || COALESCE(reminded_for, '-') FROM appointments WHERE id = "
                   "'ap-1'"),
              "2026-03-08 pending - - -");
    // A reminder made for the slot the appointment has keeps.
    update_a("appointments", "ap-1",
             {{"reminded_at", "2026-03-07T09:00:00Z"}, {"reminded_for", "2026-03-08 09:00"}, {"notes", "x"}});
    ship("appointments", "ap-1");
    // The slot is the date and start time together, 2026-03-08 09:00. The reminder names exactly
    // that slot, so it survives although other fields changed in the same update.
    EXPECT_EQ(on_b("SELECT reminded_for FROM appointments WHERE id = 'ap-1'"), "2026-03-08 09:00");
}

TEST_F(TwoComputers, AReceivedInvoiceLineRederivesItsInvoice) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("invoices", "inv-1",
             {{"invoice_number", "F-1"}, {"patient_id", "p-1"}, {"issue_date", "2026-03-01"}, {"derivation", 2}});
    ship("patients", "p-1");
    ship("invoices", "inv-1");
    // Taken after the invoice has arrived, so that its own entry is in the baseline and only the
    // one caused by the line is counted.
    const std::int64_t before = count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice'");
    insert_a(
        "invoice_items", "ii-1",
        {{"invoice_id", "inv-1"}, {"description", "Cleaning"}, {"quantity", 2}, {"unit_price", 50}, {"total", 100}});
    ship("invoice_items", "ii-1");
    // The subtotal was derived on B from the one line, whose total is 2 x 50 = 100; A never sent a
    // changed invoice.
    EXPECT_EQ(on_b("SELECT subtotal FROM invoices WHERE id = 'inv-1'"), "100.0");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice'"), before + 1);
    // The derived change is logged with an empty data object, as already synchronized and under
    // the sender's device. An unsynchronized entry would offer the invoice back to the peers
    // although each can derive it from the line.
    EXPECT_EQ(on_b("SELECT operation || ' ' || data || ' ' || is_synced || ' ' || sync_version || ' ' || device_id "
                   "FROM sync_changelog WHERE entity_type = 'invoice' ORDER BY rowid DESC LIMIT 1"),
              "update {} 1 " + on_b("SELECT sync_version FROM invoices WHERE id = 'inv-1'") + " dev-a");
}

TEST_F(TwoComputers, OneNewRowAppliedByEightThreadsIsInsertedOnce) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}});
    // Counts the threads that have started. Each spins until all eight have, so that their applies
    // overlap instead of running one after another.
    std::atomic<int> ready{0};
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            // Each thread writes only its own slot, so the vector needs no lock; it is read after
            // the joins.
            errors[i] = ship_error("patients", "p-1");
        });
    for (auto& t : threads) t.join();
    // A thread that saw no row before another inserted it fails on the key
    // and leaves nothing behind; the entry is offered again later.
    for (const auto& e : errors)
        if (e != "(applied)") {
            // Being refused the insert is the only failure accepted. Any other text would mean
            // that the race broke a different step.
            EXPECT_EQ(e.rfind("Failed to insert entity: ", 0), 0u) << e;
        }
    // However many threads failed, there must be one patient, one create entry and a full set of
    // A's stamps, so no failed attempt leaves a part of its work.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-1'"), 1);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'create'"), 1);
    EXPECT_EQ(stamps_of(*b_, "patient", "p-1"), stamps_of(*a_, "patient", "p-1"));
}

TEST_F(TwoComputers, AReceivedStaffRowRefreshesAccessOnce) {
    runtime::Runtime rt(2, 1);
    std::atomic<int> refreshes{0};
    app::SetupHooks hooks;
    hooks.register_scheme = false;
    // Stands in for the real refresh and counts its calls. The counter is atomic because the call
    // may come from a thread other than the test's.
    hooks.refresh_access_role = [&] { ++refreshes; };
    // The hooks have to be connected before any row is shipped, since a refresh is set off by the
    // arrival of a row.
    auto supervisor = app::setup_app(states_b_, events_b_, rt, hooks);
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("staff", "s-1", {{"first_name", "Eva"}, {"last_name", "Sol"}});
    // The patient goes first and must not cause a refresh of its own; together the two rows may
    // bring the count to 1 and no higher.
    ship("patients", "p-1");
    ship("staff", "s-1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The refresh need not have run by the time the row is applied, so the test polls for up to
    // ten seconds and stops at the first call.
    while (refreshes.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(TwoComputers, AnEchoedRowOnlyRaisesItsIntent) {
    write(*b_, "patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}, true, "dev-b");
    write(*b_, "invoices", "inv-1", {{"invoice_number", "F-1"}, {"patient_id", "p-1"}, {"issue_date", "2026-03-01"}},
          true, "dev-b");
    // An echo must leave all stamps as they are, so their full text is kept here for comparison
    // with the state afterwards.
    const std::string stamps_before = text(*b_, "SELECT group_concat(field_name || updated_at) FROM field_timestamps");
    const std::int64_t logged = count_b("SELECT COUNT(*) FROM sync_changelog");
    // B's own invoice comes back from a peer that withdrew it meanwhile.
    Json data = *lan::data::read_local_row(*b_, "invoice", "inv-1");
    // Loaded from B itself, so the row comes back with the very stamps that B holds. That is what
    // makes it an echo even though another device sends it.
    const lan::data::StampMap stamps = lan::data::load_field_timestamps(*b_, "invoice", "inv-1");
    data["withdrawal"] = 2;
    data["notes"] = "changed elsewhere";  // an echo never merges fields
    lan::data::apply_received_entity(*b_, {"invoice", "inv-1", "dev-a", 7, data}, stamps, "dev-b", &events_b_);
    // The withdrawal is raised to 2 and the invoice is marked deleted along with it, while the
    // changed notes are ignored.
    EXPECT_EQ(on_b("SELECT withdrawal || ' ' || is_deleted || ' ' || COALESCE(notes, '-') FROM invoices WHERE id = "
                   "'inv-1'"),
              "2 1 -");
    // The log records a deletion, since the row ended up deleted, while the event below still
    // reports an update.
    EXPECT_EQ(on_b("SELECT operation || ' ' || is_synced FROM sync_changelog ORDER BY rowid DESC LIMIT 1"), "delete 1");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), logged + 1);
    EXPECT_EQ(text(*b_, "SELECT group_concat(field_name || updated_at) FROM field_timestamps"), stamps_before);
    EXPECT_EQ(
        events(),
        std::vector<std::string>{
            R"(sync://data-updated {"entityType":"invoice","entityId":"inv-1","operation":"update","fromDevice":"dev-a"})"});

    // The same echo again raises nothing and so writes nothing.
    lan::data::apply_received_entity(*b_, {"invoice", "inv-1", "dev-a", 7, data}, stamps, "dev-b", &events_b_);
    // The withdrawal already stands at 2, so the second echo has nothing to raise: no log entry is
    // added and the single event stays the only one.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), logged + 1);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(TwoComputers, AUsedLineMovedToAnotherItemReleasesTheOldReservation) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("inventory_items", "it-1", {{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    insert_a("inventory_items", "it-2", {{"name", "Masks"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    insert_a("appointments", "ap-1",
             {{"patient_id", "p-1"},
              {"date", "2026-03-07"},
              {"start_time", "09:00"},
              {"end_time", "10:00"},
              {"status", "scheduled"}});
    insert_a("appointment_materials_used", "u-1",
             {{"appointment_id", "ap-1"}, {"item_id", "it-1"}, {"quantity_used", 1}});
    for (const auto& [t, id] : std::vector<std::pair<std::string, std::string>>{
             {"patients", "p-1"}, {"inventory_items", "it-1"}, {"inventory_items", "it-2"}, {"appointments", "ap-1"}})
        ship(t, id);
    // The plans are put straight into B's table, before the used line arrives, because the hold is
    // worked out from them when that line is applied.
    b_->execute(
        "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('pl-1', 'ap-1', 'it-1', 3), ('pl-2', 'ap-1', 'it-2', 3)");
    ship("appointment_materials_used", "u-1");
    // The hold on it-1 is 3 planned less 1 used.
    EXPECT_EQ(on_b("SELECT reserved_quantity FROM inventory_items WHERE id = 'it-1'"), "2.0");
    update_a("appointment_materials_used", "u-1", {{"item_id", "it-2"}});
    ship("appointment_materials_used", "u-1");
    // Both items have to be worked out again. The old one gets its full 3 back and the new one
    // falls to 3 - 1 = 2; handling only the item the line now names would leave it-1 at 2.
    EXPECT_EQ(on_b("SELECT group_concat(id || '=' || reserved_quantity) FROM (SELECT * FROM inventory_items WHERE id "
                   "IN ('it-1', 'it-2') ORDER BY id)"),
              "it-1=3.0,it-2=2.0");
}

TEST_F(TwoComputers, AFailureAfterTheWriteLeavesNothingBehind) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}});
    // Makes every insert into the changelog fail. The log entry is written after the row and its
    // stamps, so this shows whether those earlier writes are undone with it.
    b_->execute(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON sync_changelog BEGIN SELECT RAISE(ABORT, 'log refused'); "
        "END");
    EXPECT_EQ(ship_error("patients", "p-1"), "Failed to record applied change in changelog (patient/p-1): log refused");
    // B holds no such patient at this point, since the row before was rolled back. The call has to
    // return without throwing and to leave nothing behind.
    lan::data::apply_field_change(*b_, {"patient", "p-1", "phone", "1", db::hlc_now(), "dev-a"}, "dev-b", &events_b_);
    // Counts cannot be negative, so a sum of zero proves that all three tables are empty.
    EXPECT_EQ(count_b("SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM field_timestamps) + (SELECT "
                      "COUNT(*) FROM sync_field_capture)"),
              0);
    // Nobody may be told of a change that was rolled back, so the event has to wait for the
    // commit.
    EXPECT_TRUE(events().empty());
    b_->execute("DROP TRIGGER refuse_log");

    // Once the entry is offered again it lands; a later password change from
    // the peer ends the user's sessions here in the same transaction.
    ship("patients", "p-1");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 1);
    insert_a("users", "us-1", {{"username", "ana"}, {"password_hash", "h1"}});
    ship("users", "us-1");
    // The expiry lies far ahead, so the session can only disappear because something removes it.
    b_->execute("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('se-1', 'us-1', 't', '2099-01-01')");
    // Another field of the same user changes first. The session survives that, which ties its end
    // to the password and not to the arrival of a user row.
    update_a("users", "us-1", {{"email", "ana@example.invalid"}});
    ship("users", "us-1");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sessions"), 1);
    update_a("users", "us-1", {{"password_hash", "h2"}});
    ship("users", "us-1");
    EXPECT_EQ(on_b("SELECT password_hash FROM users WHERE id = 'us-1'"), "h2");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(TwoComputers, MaterialStepsAfterADeletionOrRestoration) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("inventory_items", "it-1", {{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    insert_a("appointments", "ap-1",
             {{"patient_id", "p-1"},
              {"date", "2026-03-07"},
              {"start_time", "09:00"},
              {"end_time", "10:00"},
              {"status", "scheduled"}});
    for (const auto& [t, id] : std::vector<std::pair<std::string, std::string>>{
             {"patients", "p-1"}, {"inventory_items", "it-1"}, {"appointments", "ap-1"}})
        ship(t, id);
    // One item planned twice on the appointment, reserved wrongly by hand.
    b_->execute(
        "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('pl-1', 'ap-1', 'it-1', 2), ('pl-2', 'ap-1', 'it-1', 1)");
    auto reserved = [&] { return on_b("SELECT reserved_quantity FROM inventory_items WHERE id = 'it-1'"); };
    // Runs the step inside a transaction of its own and commits it, so the reads that follow see
    // the result from any connection.
    auto step = [&](const std::string& type, const std::string& id) {
        auto conn = b_->acquire();
        db::Transaction tx(*conn);
        lan::data::rederive_after_material_change(*conn, type, id);
        tx.commit();
    };
    struct Case {
        const char* name;
        std::string type, id;
        bool recomputes;
    };
    // The first three lead to no item: a patient is not followed to its appointments, and the
    // other two name rows that B lacks. The appointment and the planned line both lead to it-1.
    const Case cases[] = {
        {"a patient", "patient", "p-1", false},
        {"a used line this computer lacks", "appointment_material_used", "u-none", false},
        {"a provenance row without its plan", "appointment_material_source", "src-none", false},
        {"the appointment", "appointment", "ap-1", true},
        {"a planned line", "appointment_material_planned", "pl-2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set wrong again before each case, so that a recomputed hold can be told from one left
        // alone and no case profits from the one before.
        b_->execute("UPDATE inventory_items SET reserved_quantity = 7 WHERE id = 'it-1'");
        step(c.type, c.id);
        // A recompute gives 2 + 1 = 3, because both plans for the item count even when only pl-2
        // was named. The others must leave the 7 as it is.
        EXPECT_EQ(reserved(), c.recomputes ? "3.0" : "7.0");
    }
}

}  // namespace
}  // namespace talvenora::testing
