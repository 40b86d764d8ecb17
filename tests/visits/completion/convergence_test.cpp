// Two completions of one visit meeting: rows inserted as a peer would send
// them, then the convergence every computer runs, and the conflict view.
#include "visits/convergence.hpp"

#include "db/hlc.hpp"
#include "db/write_path.hpp"
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// A completion id that sorts before every one made now.
constexpr const char* kPeer = "vc-2000-01-01T00:00:00.000000000Z-00000000-0000-4000-8000-000000000000";

// Local completions are made through the real command, while the peer's rows are written straight
// into the tables, so nothing reacts to them until a test runs the convergence. The smallest
// completion id of a visit is the one that counts.
class Convergence : public CompletionFixture {
protected:
    // Runs the convergence in a write transaction, as LAN sync does; its stderr.
    std::string converge(const std::string& appt) {
        ::testing::internal::CaptureStderr();
        {
            // The scope closes before the capture is read, so output from the commit is included
            // too.
            db::WriteScope w(pool());
            visits::converge_visit_completion(w.conn(), appt);
            w.commit();
        }
        return ::testing::internal::GetCapturedStderr();
    }
    // The peer's completion row, one used row and its journal line.
    void peer_completion(const std::string& appt, const std::string& id, const std::string& used_id,
                         const std::string& item_id, double qty) {
        // No stock movement is inserted with these rows, so a peer's use leaves the local stock
        // figure untouched in the tests below.
        sql(fmt::format("INSERT INTO visit_completions (id, appointment_id) VALUES ('{}', '{}')", id, appt));
        sql(
            fmt::format("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, "
                        "completion_id) VALUES ('{}', '{}', '{}', {}, '{}')",
                        used_id, appt, item_id, qty, id));
    }
    // Relies on the visit having a single completion besides the peer's.
    std::string local_completion(const std::string& appt) {
        return sql_text("SELECT id FROM visit_completions WHERE appointment_id = '" + appt + "' AND id <> '" + kPeer +
                        "'");
    }
    // Adds deletion flags and applied quantities to the general state. The COALESCE matters:
    // joining a NULL makes the whole text NULL, and group_concat would silently skip that
    // movement.
    std::string snapshot() {
        return state() + "/" +
               sql_text(
                   "SELECT group_concat(id || ':' || is_deleted || ':' || COALESCE(applied_quantity, '-'), ',') "
                   "FROM inventory_transactions") +
               "/" + sql_text("SELECT group_concat(id || ':' || is_deleted, ',') FROM appointment_materials_used");
    }
};

// The local completion loses to the peer's smaller id, so its use of 2 must be undone, although a
// later movement has already emptied the stock.
TEST_F(Convergence, TheSmallestCompletionCountsAndTheOthersStockComesBack) {
    item("i-1", 7);
    lot("l-1", "i-1", 7, "2099-01-01");
    appointment("a-1");
    complete({{"appointment_id", "a-1"}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 2}}}}});
    ASSERT_EQ(stock("i-1"), 5);
    const std::string mine = local_completion("a-1");
    // A later use that found only 5 of its 6.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at, applied_quantity) "
        "VALUES ('w-1', 'i-1', 'waste', 6, '2099-01-01T00:00:00.000000000Z', 5)");
    // The waste row was written by hand and moved nothing, so the stock is set to match: 5 on
    // hand, 5 applied, 0 left. The replay starts from such figures, 0 + 5 + 2 = 7, so they have to
    // agree.
    sql("UPDATE inventory_items SET quantity_in_stock = 0 WHERE id = 'i-1'");
    peer_completion("a-1", kPeer, "u-peer", "i-1", 1);

    const std::string err = converge("a-1");
    EXPECT_EQ(err, fmt::format("[sync] visit a-1: completion {} counts; 1 line(s) and 1 movement(s) of a later "
                               "completion set aside\n",
                               kPeer));
    // Replayed from the derived start 7 without the use of 2: the waste takes 6 of 7.
    EXPECT_EQ(stock("i-1"), 1);
    // With 7 available the waste gets its full 6, so the note that just 5 were applied is cleared;
    // a NULL reads as empty text here.
    EXPECT_TRUE(sql_text("SELECT applied_quantity FROM inventory_transactions WHERE id = 'w-1'").empty());
    // The lot gets its 2 back as well, from 5 to 7.
    EXPECT_EQ(lot_qty("l-1"), 7);
    // The losing movement is marked deleted and stamped, not erased, so it can still be found by
    // its completion.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE completion_id = '" + mine +
                      "' AND is_deleted = 1 AND updated_at IS NOT NULL"),
              1);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_materials_used WHERE completion_id = '" + mine + "'"), 1);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_materials_used WHERE id = 'u-peer'"), 0);
    // Both completions and their journals stay.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM visit_completions"), 2);
    EXPECT_EQ(reserved("i-1"), held_by_plans("i-1"));

    // Convergence may run again for the same visit. A second run must find nothing to do: no
    // message, and the same rows, flags and quantities.
    const std::string after = snapshot();
    EXPECT_EQ(converge("a-1"), "");
    EXPECT_EQ(snapshot(), after);
}

// The plain case: 5 + 2 = 7. Nothing follows the use, so no later movement has to be worked out
// again.
TEST_F(Convergence, ASetAsideUseWithoutLaterMovementsIsSimplyGivenBack) {
    item("i-1", 7);
    appointment("a-1");
    complete({{"appointment_id", "a-1"}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 2}}}}});
    ASSERT_EQ(stock("i-1"), 5);
    peer_completion("a-1", kPeer, "u-peer", "i-1", 1);
    converge("a-1");
    EXPECT_EQ(stock("i-1"), 7);
}

TEST_F(Convergence, LaterReceiptBaselinesRiseAndTheLeftOutMovementStays) {
    // The stock of 11 is 10 - 4 + 5. The last use, x, is not in it yet, which is the situation the
    // replay is told about below.
    item("i-1", 11);
    appointment("a-1", "completed");
    sql("INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'a-1'), ('vc-2', 'a-1')");
    // 10 at first, the losing completion's use of 4, then a purchase order's receipt of 5.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "receipt_id, created_at, completion_id) VALUES "
        "('r', 'i-1', 'initial', 10, NULL, NULL, NULL, '2026-01-01T00:00:00.000000000Z', NULL), "
        "('s', 'i-1', 'use', 4, 'appointment', 'a-1', NULL, '2026-01-02T00:00:00.000000000Z', 'vc-2'), "
        "('po', 'i-1', 'add', 5, 'purchase_order', 'po-1', 'rc-1', '2026-01-03T00:00:00.000000000Z', NULL), "
        "('x', 'i-1', 'use', 1, 'appointment', 'a-1', NULL, '2026-01-04T00:00:00.000000000Z', 'vc-2')");
    // The stock just before the receipt: 10 less the use of 4.
    sql("INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES ('po-1', 'i-1', "
        "'', 6)");
    {
        db::WriteScope w(pool());
        // vc-1 is the completion to keep and x the movement to leave out. Although x also belongs
        // to vc-2, the replay must not touch it.
        visits::replay_visit_completion_stock(w.conn(), "a-1", "vc-1", std::string("x"));
        w.commit();
    }
    // Without the use of 4 the stock is 10 + 5 = 15; x is neither taken off nor given back.
    EXPECT_EQ(stock("i-1"), 15);
    // The use now set aside came before the receipt, so the figure recorded before it rises by the
    // same 4, from 6 to 10.
    EXPECT_EQ(real("SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = 'po-1'"), 10);
    EXPECT_EQ(sql_text("SELECT group_concat(id || ':' || is_deleted, ',') FROM (SELECT * FROM inventory_transactions "
                       "ORDER BY rowid)"),
              "r:0,s:1,po:0,x:0");
}

// An open visit takes its status from an arriving completion; a cancelled one does not. Surplus
// completions are set aside in both cases.
TEST_F(Convergence, StatusIsDerivedOnlyForOpenVisits) {
    item("i-1", 10);
    appointment("a-1");
    plan("a-1", "i-1", 4);
    appointment("a-2", "cancelled");
    ASSERT_EQ(reserved("i-1"), 4);
    // One completion arrives for an open visit: completed, its reservation gone, nothing set aside.
    sql(fmt::format("INSERT INTO visit_completions (id, appointment_id) VALUES ('{}', 'a-1')", kPeer));
    EXPECT_EQ(converge("a-1"), "");
    EXPECT_EQ(sql_text("SELECT status FROM appointments WHERE id = 'a-1'"), "completed");
    EXPECT_EQ(reserved("i-1"), 0);
    // The derived status must also be recorded in the field's sync data, with the hash of the new
    // value and not that of the old one.
    EXPECT_EQ(sql_text("SELECT value_hash FROM field_timestamps WHERE entity_type = 'appointment' AND entity_id = "
                       "'a-1' AND field_name = 'status'"),
              db::field_value_hash(Json("completed")));
    // A cancelled visit keeps its status; its surplus completion is still set aside.
    peer_completion("a-2", "vc-1000", "u-1", "i-1", 1);
    peer_completion("a-2", "vc-3000", "u-2", "i-1", 1);
    converge("a-2");
    EXPECT_EQ(sql_text("SELECT status FROM appointments WHERE id = 'a-2'"), "cancelled");
    EXPECT_EQ(sql_text("SELECT group_concat(id || ':' || is_deleted, ',') FROM (SELECT * FROM "
                       "appointment_materials_used WHERE appointment_id = 'a-2' ORDER BY id)"),
              "u-1:0,u-2:1");
    // The sync entry point finds the visit of a completion or used row, and ignores other names.
    sql("UPDATE appointments SET status = 'scheduled' WHERE id = 'a-1'");
    {
        db::WriteScope w(pool());
        // Checked inside the same transaction: had this name led to the visit, the status would
        // already have changed.
        visits::converge_visit_after_sync_write(w.conn(), "appointment_services", "x");
        EXPECT_EQ(sql_text("SELECT status FROM appointments WHERE id = 'a-1'"), "scheduled");
        visits::converge_visit_after_sync_write(w.conn(), "visit_completions", kPeer);
        w.commit();
    }
    EXPECT_EQ(sql_text("SELECT status FROM appointments WHERE id = 'a-1'"), "completed");
    {
        db::WriteScope w(pool());
        // The cancelled a-2 is listed too, since it has completions. The extra parentheses keep
        // the macro from splitting its arguments at the comma in the braces. Nothing is committed,
        // as just the returned list matters.
        EXPECT_EQ(visits::completed_visits_after_import(w.conn()), (std::vector<std::string>{"a-1", "a-2"}));
    }
}

// The conflict view works from the journal lines of the completions that do not count, reduced to
// the latest line of each used row.
TEST_F(Convergence, ConflictListsWhatTheOtherCompletionsStillRecord) {
    appointment("a-1");
    item("i-1", 10);
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = 'i-1'");  // a deleted item still lends its name
    EXPECT_TRUE(ok("get_visit_completion_conflict", {{"appointmentId", "a-1"}}).is_null());
    // item_sql and other go into the statement as SQL text, so callers pass either NULL or a value
    // with its own quotes. Any description other than NULL also marks the line as an other
    // expense.
    auto line = [&](const std::string& id, const std::string& completion, const std::string& used,
                    const std::string& item_sql, double qty, int removed, const std::string& other = "NULL") {
        sql(
            fmt::format("INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, "
                        "quantity_used, unit_cost, is_other_expense, other_expense_description, removed) VALUES "
                        "('{}', '{}', 'a-1', '{}', {}, {}, 2, {}, {}, {})",
                        id, completion, used, item_sql, qty, other == "NULL" ? 0 : 1, other, removed));
    };
    sql("INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'a-1'), ('vc-2', 'a-1'), ('vc-3', 'a-1')");
    line("vcl-1", "vc-1", "k", "'i-1'", 1, 0);  // the kept completion: never shown
    // Written early and with a smaller line id than vcl-6, yet expected last, so completions are
    // ordered before lines.
    line("vcl-5", "vc-3", "t", "'i-1'", 3, 0);  // third completion: after the second's
    line("vcl-2", "vc-2", "s", "'i-1'", 1, 0);
    line("vcl-6", "vc-2", "s", "'i-1'", 4, 0);  // the latest line gives the values
    line("vcl-3", "vc-2", "r", "'i-1'", 1, 0);
    line("vcl-4", "vc-2", "r", "'i-1'", 1, 1);          // removed later: not shown
    line("vcl-7", "vc-2", "e", "NULL", 1, 0, "'Lab'");  // an other expense
    Json c = ok("get_visit_completion_conflict", {{"appointmentId", "a-1"}});
    EXPECT_EQ(c["kept_completion_id"], "vc-1");
    // From vc-2 come s with the values of vcl-6, quantity 4 instead of 1, and then e; r is gone
    // because its last line removes it. The one row of vc-3 follows.
    EXPECT_EQ(c["set_aside"], Json::parse(R"([
        {"used_id":"s","item_id":"i-1","item_name":"Item i-1","item_unit":"box","quantity_used":4.0,"unit_cost":2.0,
         "is_other_expense":false,"other_expense_description":null},
        {"used_id":"e","item_id":null,"item_name":null,"item_unit":null,"quantity_used":1.0,"unit_cost":2.0,
         "is_other_expense":true,"other_expense_description":"Lab"},
        {"used_id":"t","item_id":"i-1","item_name":"Item i-1","item_unit":"box","quantity_used":3.0,"unit_cost":2.0,
         "is_other_expense":false,"other_expense_description":null}])"));
    // A smaller completion id known only from a stock movement takes over as kept.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "created_at, completion_id) VALUES ('m', 'i-1', 'use', 1, 'appointment', 'a-1', '2026', 'vc-0')");
    c = ok("get_visit_completion_conflict", {{"appointmentId", "a-1"}});
    EXPECT_EQ(c["kept_completion_id"], "vc-0");
    // vc-1 now counts as set aside, so its row k joins the three from before, and it comes first
    // because vc-1 sorts before the others.
    EXPECT_EQ(c["set_aside"].size(), 4u);
    EXPECT_EQ(c["set_aside"][0]["used_id"], "k");
}

}  // namespace
}  // namespace talvenora::testing
