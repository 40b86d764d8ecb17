// Another computer's deletions, restorations and removed rows applied on B,
// and the judgement of whether a follower's chat row may be shared.
#include "lan/data/removals.hpp"

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using lan::data::ShareScope;

// Fixture for applying payloads straight to B's database, with no queue or link between. Each test
// seeds rows with raw SQL, hands a payload from "dev-a" to the function under test through run(),
// then reads back four things: the row's state, the change log, the published events, and the
// error text or standard error. Seeding comes before the baseline from log_rows() so that a later
// difference belongs to the call alone.
class Removals : public TwoComputers {
protected:
    // The base SetUp has to run first because it provides b_. The rows added here are parents the
    // tests lean on: patient p-1, the completed appointment ap-1, and item it-1 with 10 in stock,
    // the figure later checks compare against to show that stock did not move.
    void SetUp() override {
        TwoComputers::SetUp();
        b_->execute(
            "INSERT INTO patients (id, first_name, last_name) VALUES ('p-1', 'Ana', 'Ruiz');"
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('ap-1', 'p-1', "
            "'2026-03-07', '09:00', '10:00', 'completed');"
            "INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('it-1', 'Gloves', 10)");
    }
    // The restore time is deliberately old: as text, "2020-..." sorts below "2026", so a row
    // stamped with the sender's time would fail the updated_at check. The payload is filled by
    // position, so the values must keep the order of its fields.
    static lan::wire::EntityRestorePayload restore(const std::string& type, const std::string& id,
                                                   std::int64_t version = 2) {
        return {type, id, "2020-01-01T00:00:00Z", "dev-a", version};
    }
    // Builds a deletion with no body, which apply_entity_delete accepts but from which
    // apply_removed_row can take nothing in; tests of the latter set `body` afterwards. The
    // deleted_at given here turns up again as the updated_at of a row taken in as a tombstone.
    static lan::wire::EntityDeletePayload deletion(const std::string& type, const std::string& id,
                                                   std::int64_t version = 2) {
        lan::wire::EntityDeletePayload d;
        d.entity_type = type;
        d.entity_id = id;
        d.deleted_at = "2026-03-01T08:00:00Z";
        d.device_id = "dev-a";
        d.sync_version = version;
        return d;
    }
    // Runs `apply`, answering its error text, or "" with the captured standard error.
    template <class F>
    std::string run(F&& apply, std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        // Stays empty when `apply` returns normally, so comparing the result with "" is the check
        // that nothing was thrown.
        std::string failure;
        try {
            apply();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Ends the capture after the catch, so a call that throws still releases standard error.
        // GoogleTest allows one such capture at a time, so `apply` must not itself call run().
        const std::string captured = ::testing::internal::GetCapturedStderr();
        if (err) *err = captured;
        return failure;
    }
    // Counts the whole log rather than one entity's rows, so an entry written under an unexpected
    // type or id also breaks a "nothing was logged" comparison.
    std::int64_t log_rows() { return count_b("SELECT COUNT(*) FROM sync_changelog"); }
    // The highest rowid is the entry inserted last. Joining the columns into one string lets a
    // single comparison cover them all, as in "patient p-2 restore {} 3 dev-a 1"; a NULL in one of
    // them would turn the whole string NULL, since || passes NULL on.
    std::string last_log() {
        return on_b(
            "SELECT entity_type || ' ' || entity_id || ' ' || operation || ' ' || data || ' ' || sync_version "
            "|| ' ' || device_id || ' ' || is_synced FROM sync_changelog ORDER BY rowid DESC LIMIT 1");
    }
};

// Follows one deleted row through a restore that works, then repeats that must be harmless, then a
// type that is not known. Both the singular and the plural type name are used, and both must reach
// the same table.
TEST_F(Removals, RestoreBringsBackWhatMayComeBack) {
    b_->execute(
        "INSERT INTO patients (id, first_name, last_name, is_deleted, sync_version, updated_at) VALUES ('p-2', 'Leo', "
        "'Paz', 1, 9, 'before')");
    // Newer version here: it stays; the time is this computer's, not the sender's.
    EXPECT_EQ(run([&] { lan::data::apply_entity_restore(*b_, restore("patient", "p-2", 3), &events_b_); }), "");
    // The row is at version 9 and the restore carries 3, so the larger 9 is kept, while
    // last_modified_device still changes to the sender.
    EXPECT_EQ(on_b("SELECT is_deleted || ' ' || sync_version || ' ' || last_modified_device FROM patients WHERE id = "
                   "'p-2'"),
              "0 9 dev-a");
    EXPECT_EQ(on_b("SELECT updated_at > '2026' FROM patients WHERE id = 'p-2'"), "1");
    // The log entry carries the incoming version 3, not the 9 kept on the row, and its final 1 is
    // is_synced.
    EXPECT_EQ(last_log(), "patient p-2 restore {} 3 dev-a 1");
    ASSERT_EQ(events().size(), 1u);
    // The comparison is on the exact text, so the order of the JSON keys matters too. The entity
    // type is the singular name.
    EXPECT_EQ(events()[0],
              "sync://data-updated {\"entityType\":\"patient\",\"entityId\":\"p-2\",\"operation\":\"restore\","
              "\"fromDevice\":\"dev-a\"}");
    // Again, or for a row never held: nothing more.
    const auto rows = log_rows();
    // By now p-2 is no longer deleted and p-none has no row, so the two ids cover both ways a
    // restore can find nothing to do. Neither may raise an error, add a log entry or publish an
    // event.
    for (const char* id : {"p-2", "p-none"})
        EXPECT_EQ(run([&] { lan::data::apply_entity_restore(*b_, restore("patients", id), &events_b_); }), "");
    EXPECT_EQ(log_rows(), rows);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(run([&] { lan::data::apply_entity_restore(*b_, restore("ghosts", "g"), nullptr); }),
              "Unknown entity type: ghosts");
}

// Each refused restore is a quiet outcome for the caller: no exception, no log entry, no event, at
// most a line on standard error.
TEST_F(Removals, RestoresThatMustNotComeBackLeaveEverythingAsItIs) {
    // ap-1 gets two completions, each with its own deleted material line, so that one line belongs
    // to the completion that counts and the other to the one set aside. No row is added for sv-1:
    // that refusal follows from the entity type alone.
    b_->execute(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, is_deleted) VALUES ('mv-1', "
        "'it-1', 'add', 4, 1);"
        "INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'ap-1'), ('vc-2', 'ap-1');"
        "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, completion_id, "
        "is_deleted) VALUES ('u-win', 'ap-1', 'it-1', 1, 'vc-1', 1), ('u-lose', 'ap-1', 'it-1', 1, 'vc-2', 1);"
        "INSERT INTO invoices (id, invoice_number, patient_id, issue_date, withdrawal, is_deleted) VALUES ('inv-1', "
        "'F-1', 'p-1', '2026-03-01', 2, 1)");
    const auto rows = log_rows();
    struct Case {
        const char* type;
        const char* id;
        const char* line;  // standard error
    } cases[] = {
        {"inventory_transaction", "mv-1", "[sync] ignoring a restore of stock movement mv-1\n"},
        {"appointment_services", "sv-1",
         "[sync] ignoring a restore of appointment_services sv-1: a removed service line or material entry stays "
         "removed\n"},
        {"appointment_material_used", "u-lose", "[sync] ignoring a restore of set-aside line u-lose\n"},
        {"invoice", "inv-1", ""},
    };
    for (const auto& c : cases) {
        std::string err;
        // The error line is compared whole, newline included, so the withdrawn invoice, whose
        // expected line is "", must be refused without printing anything.
        EXPECT_EQ(run([&] { lan::data::apply_entity_restore(*b_, restore(c.type, c.id), &events_b_); }, &err), "");
        EXPECT_EQ(err, c.line) << c.id;
    }
    // UNION ALL keeps equal values, giving one flag each for mv-1, u-lose and inv-1. The
    // used-materials part is narrowed to u-lose because u-win is in the same table and is restored
    // further down.
    EXPECT_EQ(on_b("SELECT group_concat(is_deleted) FROM (SELECT is_deleted FROM inventory_transactions UNION ALL "
                   "SELECT is_deleted FROM appointment_materials_used WHERE id = 'u-lose' UNION ALL SELECT is_deleted "
                   "FROM invoices)"),
              "1,1,1");
    EXPECT_EQ(log_rows(), rows);
    EXPECT_TRUE(events().empty());
    // The surviving completion's line comes back.
    EXPECT_EQ(
        run([&] { lan::data::apply_entity_restore(*b_, restore("appointment_material_used", "u-win"), nullptr); }), "");
    EXPECT_EQ(on_b("SELECT is_deleted FROM appointment_materials_used WHERE id = 'u-win'"), "0");
}

// What a deletion does depends on the row it meets: a payment on an invoice, the quantity left in
// a source or a lot, or no row at all. The table pairs each such state with its opposite where
// there is one.
TEST_F(Removals, DeletionsBecomeWithdrawalsEmptyingsOrTombstones) {
    // The payment is all that sets inv-paid apart in kind from inv-open; their versions, 7 and 1,
    // lie on either side of the deletion's 2, so the kept version must come out as 7 for one and 2
    // for the other. src-0 starts at quantity 0, so emptying it changes nothing and its version
    // stays 1.
    b_->execute(
        "INSERT INTO invoices (id, invoice_number, patient_id, issue_date, sync_version) VALUES ('inv-paid', 'F-1', "
        "'p-1', '2026-03-01', 7), ('inv-open', 'F-2', 'p-1', '2026-03-01', 1);"
        "INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay-1', 'inv-paid', 10, "
        "'2026-03-01');"
        "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl-1', "
        "'ap-1', 'it-1', 2);"
        "INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity) VALUES ('src-1', 'ap-1', 'pl-1', 'it-1', 'manual', 'm', 2), ('src-0', 'ap-1', 'pl-1', 'it-1', "
        "'manual', 'n', 0);"
        "INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('lot-full', 'it-1', 'A', 3), "
        "('lot-empty', 'it-1', 'B', 0)");
    // state_sql is run after the deletion and must give `state`. An empty `logged` also means that
    // no event is expected.
    struct Case {
        const char* type;
        const char* id;
        const char* state_sql;
        const char* state;
        const char* logged;  // the change-log operation, or "" for none
    } cases[] = {
        // A paid invoice stays visible: logged as an update, its version kept at the larger one.
        {"invoice", "inv-paid",
         "SELECT withdrawal || ' ' || is_deleted || ' ' || sync_version FROM invoices WHERE id = 'inv-paid'", "2 0 7",
         "update"},
        {"invoices", "inv-open",
         "SELECT withdrawal || ' ' || is_deleted || ' ' || sync_version FROM invoices WHERE id = 'inv-open'", "2 1 2",
         "delete"},
        {"appointment_material_source", "src-1",
         "SELECT quantity || ' ' || is_deleted FROM appointment_material_sources WHERE id = 'src-1'", "0.0 0",
         "delete"},
        {"appointment_material_source", "src-0",
         "SELECT quantity || ' ' || sync_version FROM appointment_material_sources WHERE id = 'src-0'", "0.0 1", ""},
        {"inventory_lot", "lot-full", "SELECT is_deleted FROM inventory_lots WHERE id = 'lot-full'", "0", ""},
        {"inventory_lots", "lot-empty", "SELECT is_deleted FROM inventory_lots WHERE id = 'lot-empty'", "1", "delete"},
        {"patient", "p-none", "SELECT COUNT(*) FROM patients WHERE id = 'p-none'", "0", ""},
    };
    for (const auto& c : cases) {
        // Taken afresh for each case, because earlier cases in the table add log entries and
        // events of their own.
        const auto rows = log_rows();
        const auto events_before = events().size();
        EXPECT_EQ(run([&] { lan::data::apply_entity_delete(*b_, deletion(c.type, c.id), &events_b_); }), "") << c.id;
        EXPECT_EQ(on_b(c.state_sql), c.state) << c.id;
        // Looks at the first character, which is the terminating zero for "".
        if (*c.logged) {
            // Filtering by entity id keeps the check on this case's row even if the same deletion
            // logged a change to another one, such as the plan fed by a source.
            EXPECT_EQ(on_b("SELECT operation || ' ' || is_synced FROM sync_changelog WHERE entity_id = '" +
                           std::string(c.id) + "' ORDER BY rowid DESC LIMIT 1"),
                      std::string(c.logged) + " 1")
                << c.id;
            ASSERT_EQ(events().size(), events_before + 1) << c.id;
            // The event says "delete" even for inv-paid, whose log entry says "update".
            EXPECT_NE(events().back().find("\"operation\":\"delete\""), std::string::npos) << c.id;
        } else {
            EXPECT_EQ(log_rows(), rows) << c.id;
            EXPECT_EQ(events().size(), events_before) << c.id;
        }
    }
    // The emptied source no longer feeds its plan.
    EXPECT_EQ(on_b("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl-1'"), "0.0");
}

// Covers rows that a deletion from another computer must leave in place: a purchase order receipt
// movement, a movement tied to a completion, the completion itself and its line. The refusal is
// printed, not thrown.
TEST_F(Removals, APeersRemovalOfProtectedRowsIsIgnored) {
    // The two movements differ in what protects them: rc-mv has a purchase order reference and a
    // receipt_id, vc-mv has a completion_id. That is why their messages differ. The general
    // message repeats the type name in the spelling the payload used.
    b_->execute(
        "INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'ap-1');"
        "INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, quantity_used, unit_cost) "
        "VALUES ('vl-1', 'vc-1', 'ap-1', 'u-1', 1, 0);"
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "receipt_id, completion_id) VALUES ('rc-mv', 'it-1', 'add', 5, 'purchase_order', 'po-1', 'rc-1', NULL), "
        "('vc-mv', 'it-1', 'use', 1, 'appointment', 'ap-1', NULL, 'vc-1')");
    const auto rows = log_rows();
    struct Case {
        const char* type;
        const char* id;
        const char* line;
    } cases[] = {
        {"inventory_transaction", "rc-mv", "[sync] ignoring a peer's removal of purchase order receipt row rc-mv\n"},
        {"inventory_transactions", "vc-mv", "[sync] ignoring a peer's removal of inventory_transactions vc-mv\n"},
        {"visit_completion", "vc-1", "[sync] ignoring a peer's removal of visit_completion vc-1\n"},
        {"visit_completion_lines", "vl-1", "[sync] ignoring a peer's removal of visit_completion_lines vl-1\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(run([&] { lan::data::apply_entity_delete(*b_, deletion(c.type, c.id), &events_b_); }, &err), "");
        EXPECT_EQ(err, c.line);
    }
    // Counts cannot be negative, so a sum of 0 means that none of the three tables holds a deleted
    // row.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM inventory_transactions WHERE is_deleted = 1") +
                  count_b("SELECT COUNT(*) FROM visit_completions WHERE is_deleted = 1") +
                  count_b("SELECT COUNT(*) FROM visit_completion_lines WHERE is_deleted = 1"),
              0);
    EXPECT_EQ(log_rows(), rows);
    EXPECT_EQ(on_b("SELECT quantity_in_stock FROM inventory_items"), "10.0");
}

// The body mixes fields that must be stored with ones that must not, and the row has to land
// already deleted, without its movement being applied to stock.
TEST_F(Removals, ARemovedRowNeverHeldIsTakenInAsATombstone) {
    auto d = deletion("inventory_transaction", "mv-9", 4);
    d.body = lan::wire::EntityDeleteBody{core::Json{{"item_id", "it-1"},
                                                    {"transaction_type", "use"},
                                                    {"Quantity", 2},  // spelled otherwise by the peer
                                                    {"applied_quantity", 1},
                                                    {"a_newer_column", "x"},
                                                    {"notes\" , is_deleted) --", "y"},
                                                    {"created_at", "2026-02-01T10:00:00Z"}},
                                         {{"Quantity", {"2026-02-01T10:00:00.000000000Z", "dev-a"}},
                                          {"item_id", {"2026-02-01T10:00:00.000000000Z", "dev-a"}},
                                          {"a_newer_column", {"2026-02-01T10:00:00.000000000Z", "dev-a"}}}};
    bool taken = false;
    EXPECT_EQ(run([&] { taken = lan::data::apply_removed_row(*b_, d, &events_b_); }), "");
    EXPECT_TRUE(taken);
    // "Quantity" lands in the quantity column as 2.0, while the applied_quantity of 1 that was
    // sent is not stored. COALESCE shows that NULL as "-", since it would otherwise make the whole
    // string NULL. created_at comes from the body and updated_at from deleted_at.
    EXPECT_EQ(on_b("SELECT item_id || ' ' || transaction_type || ' ' || quantity || ' ' || COALESCE(applied_quantity, "
                   "'-') || ' ' || is_deleted || ' ' || sync_version || ' ' || last_modified_device || ' ' || "
                   "created_at || ' ' || updated_at FROM inventory_transactions WHERE id = 'mv-9'"),
              "it-1 use 2.0 - 1 4 dev-a 2026-02-01T10:00:00Z 2026-03-01T08:00:00Z");
    // Stamps are stored under the local column name, so "Quantity" becomes "quantity", and the
    // stamp for a_newer_column is dropped along with its value.
    EXPECT_EQ(on_b("SELECT group_concat(field_name) FROM (SELECT field_name FROM field_timestamps WHERE entity_id = "
                   "'mv-9' ORDER BY field_name)"),
              "item_id,quantity");
    EXPECT_EQ(last_log(), "inventory_transaction mv-9 delete {} 4 dev-a 1");
    // The movement is a "use" of 2, yet stock stays at 10.
    EXPECT_EQ(on_b("SELECT quantity_in_stock FROM inventory_items"), "10.0");
    // The deletion that follows finds it deleted; a second removal takes nothing in.
    EXPECT_EQ(run([&] { lan::data::apply_entity_delete(*b_, d, &events_b_); }), "");
    // `taken` is still true from the first call, so the false checked next must come from this
    // one. The single event counted at the end covers all three calls.
    EXPECT_EQ(run([&] { taken = lan::data::apply_removed_row(*b_, d, &events_b_); }), "");
    EXPECT_FALSE(taken);
    EXPECT_EQ(events().size(), 1u);
}

// Separates two ways of not taking a row: a malformed or oversized body raises an error, while a
// missing body, a row already held or a protected kind just answers false.
TEST_F(Removals, RemovedRowsOutsideTheRulesAreRefusedOrPassedOver) {
    // Takes both arguments by value, so `wide` can be passed without being changed. The field
    // stamps are left empty.
    auto with_body = [](lan::wire::EntityDeletePayload d, core::Json data) {
        d.body = lan::wire::EntityDeleteBody{std::move(data), {}};
        return d;
    };
    core::Json wide = core::Json::object();
    wide["first_name"] = "Ana";
    wide["last_name"] = "Ruiz";
    // Two names plus extra_0 to extra_509 make exactly 512 fields, the largest size accepted;
    // `wider` adds one for 513. The limit counts the fields sent, whether or not the table has
    // such columns, and the 512-field row is still taken in.
    for (int i = 0; wide.size() < 512; ++i) wide["extra_" + std::to_string(i)] = i;
    core::Json wider = wide;
    wider["one_more"] = 1;
    b_->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p-held', 'Old', 'Name')");
    struct Case {
        lan::wire::EntityDeletePayload payload;
        const char* error;
        bool taken;
    } cases[] = {
        {deletion("patient", "p-none"), "", false},  // no body
        {with_body(deletion("patient", "p-held"), {{"first_name", "New"}, {"last_name", "Name"}}), "", false},
        {with_body(deletion("patient", "p-512"), wide), "", true},
        {with_body(deletion("patient", "p-513"), wider),
         "refusing oversized removed row for patient/p-513 (limit 512 fields)", false},
        {with_body(deletion("patient", "p-arr"), core::Json::array({1})), "removed row for patient/p-arr is not a row",
         false},
        {with_body(deletion("appointment_material_used", "u-neg"),
                   {{"appointment_id", "ap-1"}, {"item_id", "it-1"}, {"quantity_used", -1}}),
         "refusing removed appointment_materials_used u-neg: quantity_used is a count of things and cannot be "
         "negative",
         false},
        {with_body(deletion("visit_completion", "vc-9"), {{"appointment_id", "ap-1"}}), "", false},
        {with_body(deletion("inventory_transaction", "rc-9"), {{"item_id", "it-1"},
                                                               {"transaction_type", "add"},
                                                               {"quantity", 1},
                                                               {"reference_type", "purchase_order"},
                                                               {"reference_id", "po"},
                                                               {"receipt_id", "rc-1"}}),
         "", false},
    };
    for (const auto& c : cases) {
        // Reset for every case: when the call throws, the assignment never happens and the false
        // set here is what gets compared.
        bool taken = false;
        EXPECT_EQ(run([&] { taken = lan::data::apply_removed_row(*b_, c.payload, nullptr); }), c.error)
            << c.payload.entity_id;
        EXPECT_EQ(taken, c.taken) << c.payload.entity_id;
    }
    // p-held is not deleted, so its mere presence is enough to keep the incoming body from
    // overwriting it or marking it removed.
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'p-held'"), "Old");
    // The one deleted patient is p-512, the only case in the table that is taken in.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE is_deleted = 1"), 1);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM appointment_materials_used") +
                  count_b("SELECT COUNT(*) FROM visit_completions") +
                  count_b("SELECT COUNT(*) FROM inventory_transactions"),
              0);
}

// The answer combines the stored copy, if there is one, with the copy being sent. A private room
// on either side makes the row private, and with no room known from either the answer is
// NoRoomContext.
TEST_F(Removals, ChatRowsAreSharedOnlyWhenBothCopiesBelongToTheOrganizationRoom) {
    b_->execute(
        "INSERT INTO chat_rooms (id, kind) VALUES ('r-org', 'org'), ('r-dm', 'direct');"
        "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at) VALUES ('m-org', 'r-org', 'u', "
        "'text', 'now'), ('m-dm', 'r-dm', 'u', 'text', 'now')");
    // The cases keep pointers to these objects, so they must outlive the loop. A message is judged
    // by the kind of the room that its room_id names, a room by its own kind; no_room carries
    // neither field.
    const core::Json to_org = {{"room_id", "r-org"}}, to_dm = {{"room_id", "r-dm"}}, no_room = {{"body", "hi"}};
    const core::Json org_kind = {{"kind", "org"}};
    struct Case {
        const char* type;
        const char* id;
        const core::Json* sent;
        ShareScope scope;
    } cases[] = {
        {"chat_message", "m-org", &to_org, ShareScope::Shareable},
        {"chat_messages", "m-new", &to_org, ShareScope::Shareable},
        {"chat_message", "m-org", &to_dm, ShareScope::Private},      // moved out of the organization room
        {"chat_message", "m-dm", &to_org, ShareScope::Private},      // held private stays private
        {"chat_message", "m-org", &no_room, ShareScope::Shareable},  // the stored copy decides
        {"chat_message", "m-new", &no_room, ShareScope::NoRoomContext},
        {"chat_room", "r-new", &no_room, ShareScope::NoRoomContext},
        {"chat_rooms", "r-new", &org_kind, ShareScope::Shareable},
        {"chat_room", "r-dm", &org_kind, ShareScope::Private},
        {"patient", "p-1", nullptr, ShareScope::Shareable},
        {"no_such_table", "x", nullptr, ShareScope::Shareable},
    };
    // Types that are not chat rows are Shareable even with no sent copy, and an unknown table name
    // gets the same answer instead of an error.
    for (const auto& c : cases)
        EXPECT_EQ(lan::data::check_row_share_scope(*b_, c.type, c.id, c.sent), c.scope) << c.type << " " << c.id;
}

}  // namespace
}  // namespace talvenora::testing
