// Single field changes received on B for rows that A wrote and B holds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

// Computer A writes one row of each kind the tests need and ships it to B. The tests then hand
// single field changes to B's applier and look at what B's row, stamps, change log and events
// show.
class FieldChanges : public TwoComputers {
protected:
    void SetUp() override {
        TwoComputers::SetUp();
        insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}});
        insert_a("inventory_items", "it-1", {{"name", "Gloves"}, {"unit", "box"}, {"cost_per_unit", 2}});
        insert_a("inventory_transactions", "mv-1", {{"item_id", "it-1"}, {"transaction_type", "add"}, {"quantity", 4}});
        insert_a("appointments", "ap-1",
                 {{"patient_id", "p-1"},
                  {"date", "2026-03-07"},
                  {"start_time", "09:00"},
                  {"end_time", "10:00"},
                  {"status", "scheduled"}});
        insert_a("appointment_materials_used", "u-1", {{"appointment_id", "ap-1"}, {"quantity_used", 1}});
        insert_a("invoices", "inv-1", {{"invoice_number", "F-1"}, {"patient_id", "p-1"}, {"issue_date", "2026-03-01"}});
        insert_a("users", "us-1", {{"username", "ana"}, {"password_hash", "h1"}});
        // Rows are shipped after the rows they refer to: the item before its movement, the patient
        // before the appointment, and the appointment before the material used.
        for (const auto& [t, id] :
             std::vector<std::pair<std::string, std::string>>{{"patients", "p-1"},
                                                              {"inventory_items", "it-1"},
                                                              {"inventory_transactions", "mv-1"},
                                                              {"appointments", "ap-1"},
                                                              {"appointment_materials_used", "u-1"},
                                                              {"invoices", "inv-1"},
                                                              {"users", "us-1"}})
            ship(t, id);
        // Written straight into B, so that the password test has a session to see ended.
        b_->execute("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('se-1', 'us-1', 't', '2099-01-01')");
        // Shipping leaves events and log rows behind on B. Clearing the events and noting the
        // log's size as the last step lets the tests count just their own.
        events_.clear();
        logged_ = count_b("SELECT COUNT(*) FROM sync_changelog");
    }
    // "ok" or the error text.
    std::string change(const std::string& type, const std::string& id, const std::string& field, const Json& value,
                       const std::string& stamp, const std::string& device = "dev-a") {
        try {
            // B is dev-b throughout. An exception becomes its text, so one table can hold refusals
            // that pass quietly next to those that raise an error.
            lan::data::apply_field_change(*b_, {type, id, field, value, stamp, device}, "dev-b", &events_b_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "ok";
    }
    // The lookup goes by row id and field without the entity type, which works because the ids in
    // this fixture differ between tables.
    std::string stored_stamp(const std::string& id, const std::string& field) {
        return on_b("SELECT updated_at FROM field_timestamps WHERE entity_id = '" + id + "' AND field_name = '" +
                    field + "'");
    }
    std::int64_t logged_since() { return count_b("SELECT COUNT(*) FROM sync_changelog") - logged_; }
    std::int64_t logged_ = 0;
};

TEST_F(FieldChanges, TheNewestStampWins) {
    // Kept for the whole test, since the cases below are judged against this exact stamp.
    const std::string t = db::hlc_now();
    EXPECT_EQ(change("patient", "p-1", "phone", "111", t), "ok");
    EXPECT_EQ(on_b("SELECT phone || ' ' || last_modified_device FROM patients WHERE id = 'p-1'"), "111 dev-a");
    EXPECT_EQ(stored_stamp("p-1", "phone"), t);
    // The received change is logged as already synchronized and with empty data, so it does not
    // count as a pending change of B's own.
    EXPECT_EQ(on_b("SELECT operation || ' ' || sync_version || ' ' || is_synced || ' ' || data FROM sync_changelog "
                   "ORDER BY rowid DESC LIMIT 1"),
              "update 0 1 {}");
    EXPECT_EQ(
        events(),
        std::vector<std::string>{
            R"(sync://field-updated {"entityType":"patient","entityId":"p-1","field":"phone","fromDevice":"dev-a"})"});

    struct Case {
        const char* name;
        std::string stamp, device, value;
        bool applied;
    };
    // The cases run in turn against the same field. At equal times the greater device id wins by
    // text order: dev-0 loses to dev-a, and dev-z beats it. After that the stored pair is t with
    // dev-z, so the last two lose to that: one has an older time despite its equal device, the
    // other a smaller device at the same time.
    const Case cases[] = {
        {"identical stamp and device", t, "dev-a", "222", false},
        {"same time, smaller device", t, "dev-0", "333", false},
        {"same time, greater device", t, "dev-z", "444", true},
        {"older", db::kHlcZeroTime, "dev-z", "555", false},
        {"own device, no newer than its stamp", t, "dev-b", "666", false},
    };
    std::string expected = "111";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(change("patient", "p-1", "phone", c.value, c.stamp, c.device), "ok");
        // The expected value moves on only when a change wins: it is 111 for the first two cases
        // and 444 from the third to the end.
        if (c.applied) expected = c.value;
        EXPECT_EQ(on_b("SELECT phone FROM patients WHERE id = 'p-1'"), expected);
    }
    // The first change and the one from dev-z are logged. Changes that lose leave no row.
    EXPECT_EQ(logged_since(), 2);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), 0);
}

TEST_F(FieldChanges, QuietRefusalsAndErrors) {
    // Joins the values the refused changes aim at, from three tables, into one string, so a single
    // comparison afterwards shows whether any of them moved.
    const std::string before = on_b(
        "SELECT group_concat(x, '|') FROM (SELECT phone || sync_version || is_deleted AS "
        "x FROM patients UNION ALL SELECT withdrawal FROM invoices UNION ALL SELECT "
        "quantity FROM inventory_transactions)");
    struct Case {
        const char* name;
        std::string type, id, field;
        Json value;
        std::string result;
    };
    // "ok" here means that the change was dropped without an error. A negative count and an
    // unknown type raise one instead, with the text given in the last column.
    const Case cases[] = {
        {"bookkeeping column", "patient", "p-1", "sync_version", 99, "ok"},
        {"deletion flag", "patient", "p-1", "is_deleted", 1, "ok"},
        {"updated_at", "patient", "p-1", "updated_at", "2030-01-01", "ok"},
        {"intent column", "invoice", "inv-1", "withdrawal", 2, "ok"},
        {"ledger column", "inventory_transaction", "mv-1", "quantity", 40, "ok"},
        {"column this database lacks", "patient", "p-1", "nickname", "Anita", "ok"},
        {"row this computer lacks", "patient", "p-none", "phone", "1", "ok"},
        {"negative count", "appointment_material_used", "u-1", "quantity_used", -1,
         "refusing appointment_materials_used u-1: quantity_used is a count of things and cannot be negative, and "
         "device dev-a sent -1"},
        {"negative float count", "appointment_material_used", "u-1", "quantity_used", -0.5,
         "refusing appointment_materials_used u-1: quantity_used is a count of things and cannot be negative, and "
         "device dev-a sent -0.5"},
        {"unknown type", "planet", "x", "name", "Mars", "Unknown entity type: planet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every change gets a fresh stamp, so none of them can be turned away merely for being
        // old.
        EXPECT_EQ(change(c.type, c.id, c.field, c.value, db::hlc_now()), c.result);
    }
    EXPECT_EQ(on_b("SELECT group_concat(x, '|') FROM (SELECT phone || sync_version || is_deleted AS x FROM patients "
                   "UNION ALL SELECT withdrawal FROM invoices UNION ALL SELECT quantity FROM inventory_transactions)"),
              before);
    // The change for p-none must not create the missing patient.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 1);
    // The change to the movement's quantity also answers "ok", but it leaves a trace in the audit
    // log, exactly one entry for this row.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM audit_log WHERE action = 'sync_history_rewrite_refused' AND entity_id = "
                      "'mv-1'"),
              1);
    EXPECT_EQ(logged_since(), 0);
    EXPECT_TRUE(events().empty());

    // Zero and -0.0 are counts like any other.
    EXPECT_EQ(change("appointment_material_used", "u-1", "quantity_used", -0.0, db::hlc_now()), "ok");
    EXPECT_EQ(on_b("SELECT quantity_used FROM appointment_materials_used WHERE id = 'u-1'"), "0.0");
}

TEST_F(FieldChanges, ValuesPasswordsAndFarFutureStamps) {
    // The largest unsigned 64-bit number does not fit SQLite's signed 64-bit integers, which end
    // at 9223372036854775807. It has to arrive as a real number, and the 1 in "real 1" is the
    // result of the comparison in the query.
    EXPECT_EQ(change("inventory_item", "it-1", "cost_per_unit", Json(18446744073709551615ull), db::hlc_now()), "ok");
    EXPECT_EQ(on_b("SELECT typeof(cost_per_unit) || ' ' || (cost_per_unit = 18446744073709551615.0) FROM "
                   "inventory_items WHERE id = 'it-1'"),
              "real 1");
    // A relayed password change ends the user's sessions with it.
    EXPECT_EQ(change("user", "us-1", "password_hash", "h2", db::hlc_now()), "ok");
    EXPECT_EQ(on_b("SELECT password_hash FROM users WHERE id = 'us-1'"), "h2");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sessions"), 0);

    // A minute past the 24-hour limit, so the time that passes before the check cannot bring the
    // stamp back inside it.
    const std::string far = db::format_hlc({db::wall_clock_millis() + 86'400'000 + 60'000, 0});
    EXPECT_EQ(change("patient", "p-1", "phone", "999", far),
              "Field stamp more than 24 hours ahead of this computer's clock: phone");
    // Still the 555 from the setup, so the refused stamp left the value alone.
    EXPECT_EQ(on_b("SELECT phone FROM patients WHERE id = 'p-1'"), "555");

    // Without an event bus the change still lands.
    lan::data::apply_field_change(*b_, {"patient", "p-1", "phone", "123", db::hlc_now(), "dev-a"}, "dev-b", nullptr);
    EXPECT_EQ(on_b("SELECT phone FROM patients WHERE id = 'p-1'"), "123");
    // The cost and the password each sent an event. The refused phone change sent none, and the
    // last change had no bus to send on.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(FieldChanges, ConcurrentLocalAndRemoteWritesEndWithTheNewestStamp) {
    // A starting gate: each thread counts itself in and yields until all 16 are there, so the
    // writers really overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // One slot per thread, so no lock is needed, and the slots are read after the joins. An
    // exception must be caught inside the thread, because one that escaped would end the process.
    std::vector<std::string> errors(16);
    std::mutex offered_mutex;
    std::map<std::string, std::string> offered;  // "stamp|device" -> value
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 16) std::this_thread::yield();
            try {
                for (int k = 0; k < 5; ++k) {
                    // Thread number and round make every value unique: thread 9 in round 3 offers
                    // "remote-93". A stored value can therefore be traced to a single write.
                    const std::string value = (i < 8 ? "local-" : "remote-") + std::to_string(i * 10 + k);
                    if (i < 8) {
                        write(*b_, "patients", "p-1", {{"phone", value}}, false, "dev-b");
                    } else {
                        // Peers' clocks run up to a few seconds ahead or behind.
                        const std::int64_t skew = (i - 12) * 1000 + k;
                        // The lead runs from 4,000 milliseconds behind for thread 8 to 3,004 ahead
                        // for thread 15 in its last round. Adding the round keeps a thread's
                        // stamps apart even when two rounds fall in the same millisecond.
                        const std::string stamp = db::format_hlc({db::wall_clock_millis() + skew, 0});
                        {
                            // The lock covers just the map. The change is applied outside it,
                            // since holding it there would make the remote writers take turns.
                            std::lock_guard lock(offered_mutex);
                            offered[stamp + "|dev-" + std::to_string(i)] = value;
                        }
                        lan::data::apply_field_change(
                            *b_, {"patient", "p-1", "phone", value, stamp, "dev-" + std::to_string(i)}, "dev-b",
                            nullptr);
                    }
                }
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // The stored value is the one whose stamp is stored, and no stamp written
    // by any writer is newer than the stored one.
    EXPECT_EQ(on_b("SELECT value_hash FROM field_timestamps WHERE entity_id = 'p-1' AND field_name = 'phone'"),
              db::field_value_hash(Json(on_b("SELECT phone FROM patients WHERE id = 'p-1'"))));
    const std::string stored = stored_stamp("p-1", "phone");
    const std::string device = on_b(
        "SELECT device_id FROM field_timestamps WHERE entity_id = 'p-1' AND field_name = "
        "'phone'");
    const std::string phone = on_b("SELECT phone FROM patients WHERE id = 'p-1'");
    std::lock_guard lock(offered_mutex);
    // The map holds the remote offers. None may be newer than the stored stamp, while the winner
    // itself is equal to it and passes.
    for (const auto& [key, value] : offered) {
        const std::string stamp = key.substr(0, key.find('|'));
        EXPECT_FALSE(db::hlc_is_newer(stamp, stored)) << stamp << " " << stored;
    }
    // Local writes get their stamps inside the write and are not in the map, so a local winner is
    // recognised by its prefix. A remote winner must match the exact value offered under its stamp
    // and device.
    if (device == "dev-b") {
        EXPECT_EQ(phone.rfind("local-", 0), 0u) << phone;
    } else {
        EXPECT_EQ(offered.at(stored + "|" + device), phone);
    }
}

}  // namespace
}  // namespace talvenora::testing
