// Stock under sync between two computers: received movements move this
// computer's own figures once, visits completed and orders received on both
// computers converge whatever order their rows arrive in, and rows set aside
// by a convergence are told from deleted ones.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "lan/data/follower_frames.hpp"
#include "lan/data/removals.hpp"
#include "lan/data/stock.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"
#include "visits/complete_visit.hpp"

namespace talvenora::testing {
namespace {

// Seeds stock on A, ships single rows to B, and for the apart tests lets both computers do the
// same work before swapping whole tables. stock_on_a() has to run first, because the movements,
// orders and visits name its item. send() carries one row, exchange() calls it for a whole set of
// tables, and converge_apart() compares the two databases through the strings that figures()
// builds.
class StockSync : public TwoComputers {
protected:
    // One row of `from` with its stamps, sent to `to` as an entity frame.
    static void send(db::Pool& from, db::Pool& to, const std::string& table, const std::string& id,
                     const std::string& to_device) {
        lan::wire::EntitySyncPayload frame;
        // The frame carries the entity type while the caller passes the table name. The lookup
        // result is dereferenced unchecked, so the table must be one that sync_table_by_name()
        // knows.
        frame.entity_type = db::sync_table_by_name(table)->entity_type;
        frame.entity_id = id;
        auto row = lan::data::read_local_row(from, frame.entity_type, id);
        // A failed ASSERT returns from send() alone, before the row is dereferenced. The caller
        // goes on with its next row.
        ASSERT_TRUE(row) << table << " " << id;
        frame.entity_data = *row;
        frame.sync_version = (*row)["sync_version"].get<std::int64_t>();
        // Each field travels with its own stamp and the device that wrote it, next to the row's
        // single sync_version.
        for (const auto& [field, stamp] : lan::data::load_field_timestamps(from, frame.entity_type, id))
            frame.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
        lan::data::handle_follower_frame(to, frame, to_device, nullptr, {});
    }
    // Every row of the tables a visit and an order touch, oldest first.
    static void exchange(db::Pool& from, db::Pool& to, const std::string& to_device) {
        // Parents come before the rows that name them: patients before appointments, items before
        // lots, orders and completions before the movements that refer to them. Movements go last,
        // so their item, lot and completion have already been sent when they arrive.
        for (const char* table :
             {"patients", "inventory_items", "inventory_lots", "appointments", "purchase_orders", "visit_completions",
              "visit_completion_lines", "appointment_materials_used", "inventory_transactions"}) {
            // The ids are collected first and the connection's scope is closed before any sending,
            // so no read cursor stays open on this pool while send() reads rows from it.
            std::vector<std::string> ids;
            {
                auto conn = from.acquire();
                auto st = conn->prepare(std::string("SELECT id FROM ") + table + " ORDER BY rowid");
                while (st.step()) ids.push_back(st.text(0));
            }
            for (const auto& id : ids) send(from, to, table, id, to_device);
        }
    }
    // What must agree between the computers.
    static std::string figures(db::Pool& pool) {
        // The result has five parts split by ' | ': items with stock and reserved quantity, lots,
        // movements with their deleted flag and applied quantity, receipt baselines, and
        // appointment statuses. The ordered subqueries keep the text independent of arrival order.
        // Lots and baselines may be empty, but the other three parts have no fallback, and an
        // empty table there would turn the whole concatenation into NULL.
        return text(
            pool,
            "SELECT (SELECT group_concat(id || '=' || quantity_in_stock || '/' || COALESCE(reserved_quantity, "
            "0), ',') FROM (SELECT * FROM inventory_items ORDER BY id)) || ' | ' || (SELECT "
            "COALESCE(group_concat(id || '=' || quantity, ','), '') FROM (SELECT * FROM inventory_lots ORDER "
            "BY id)) || ' | ' || (SELECT group_concat(id || ':' || is_deleted || ':' || COALESCE(applied_quantity, "
            "'-'), ',') FROM (SELECT * FROM inventory_transactions ORDER BY id)) || ' | ' || (SELECT "
            "COALESCE(group_concat(purchase_order_id || '/' || lot_id || '=' || value_before, ','), '') FROM "
            "(SELECT * FROM po_receipt_baselines ORDER BY purchase_order_id, lot_id)) || ' | ' || (SELECT "
            "group_concat(id || '=' || status, ',') FROM appointments)");
    }

    // The item (and its lot, when named) on both computers, its stock from one 'initial' movement.
    void stock_on_a(const std::string& item, double initial, const std::string& lot = "") {
        // A's stock is written straight into the item, and the 'initial' movement below is not
        // meant to add to it again. B must also end at the initial figure once the movement has
        // arrived: 10, not 20.
        insert_a("inventory_items", item, {{"name", item}, {"unit", "box"}, {"quantity_in_stock", initial}});
        ship("inventory_items", item);
        core::Json movement = {{"item_id", item},
                               {"transaction_type", "initial"},
                               {"quantity", initial},
                               {"created_at", "2026-01-01T00:00:00Z"}};
        if (!lot.empty()) {
            // A lot travels with what it held before its movements: here nothing.
            insert_a("inventory_lots", lot, {{"item_id", item}, {"lot_number", "L-" + lot}, {"quantity", 0}});
            ship("inventory_lots", lot);
            // This runs after the lot was shipped with 0, so A's lot holds the full amount while
            // B's copy has to reach it through the movement.
            a_->execute("UPDATE inventory_lots SET quantity = " + std::to_string(initial) + " WHERE id = '" + lot +
                        "'");
            movement["lot_id"] = lot;
        }
        insert_a("inventory_transactions", "init-" + item, movement);
        ship("inventory_transactions", "init-" + item);
    }
    double stock_b(const std::string& item) {
        // Parsed to a number so that tests can compare with 10 or 12. The lot checks compare the
        // database's text instead, such as "10.0".
        return std::stod(on_b("SELECT quantity_in_stock FROM inventory_items WHERE id = '" + item + "'"));
    }

    // The same order and the same visit, received and completed apart on both computers.
    std::string apart() {
        stock_on_a("it-1", 10, "lot-1");
        // B received the lot with 0, so 10.0 here shows that the movement filled the lot as well
        // as the item.
        EXPECT_EQ(on_b("SELECT quantity FROM inventory_lots WHERE id = 'lot-1'"), "10.0");
        insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
        insert_a("appointments", "ap-1",
                 {{"patient_id", "p-1"},
                  {"date", "2026-03-07"},
                  {"start_time", "09:00"},
                  {"end_time", "10:00"},
                  {"status", "scheduled"}});
        purchasing::PurchaseOrderInput order;
        order.lines.push_back(purchasing::POLine{"it-1", std::nullopt, 5, std::nullopt});
        // The order is created once on A and shipped, so both computers later receive the same
        // order id rather than two separate orders.
        const std::string po = purchasing::create_purchase_order(*a_, order).id;
        ship("patients", "p-1");
        ship("appointments", "ap-1");
        ship("purchase_orders", po);
        // Shipping the open order moves no stock; the 5 boxes count only when the order is
        // received.
        EXPECT_EQ(stock_b("it-1"), 10);
        // Nothing is exchanged between the two passes, so each computer records its own receipt
        // and its own completion without knowing of the other's.
        for (auto* pool : {a_.get(), b_.get()}) {
            purchasing::receive_order_into_stock(*pool, po);
            visits::CompleteVisitInput visit;
            visit.appointment_id = "ap-1";
            visit.materials.push_back({"it-1", 3, std::nullopt, std::nullopt});
            visits::complete_visit(*pool, visit);
        }
        EXPECT_EQ(stock_b("it-1"), 12);
        return po;
    }
    void converge_apart(bool a_first) {
        apart();
        // The computer that receives first has to settle both sets of rows. It then sends back
        // everything it holds, including its view of the rows it was just given.
        if (a_first) {
            exchange(*a_, *b_, "dev-b");
            exchange(*b_, *a_, "dev-a");
        } else {
            exchange(*b_, *a_, "dev-a");
            exchange(*a_, *b_, "dev-b");
        }
        // Kept for the check after the second exchange: comparing each computer with its own
        // earlier text also catches both of them drifting by the same amount.
        const std::string fig_a = figures(*a_), fig_b = figures(*b_);
        // Before the exchange each side already stands at 12. Applying the other side's receipt
        // and draw on top would give 12 + 5 - 3 = 14 on both, which this equality alone would
        // accept, so the figure itself is checked as well.
        EXPECT_EQ(fig_a, fig_b);
        // One counting receipt and one completion's draw: 10 + 5 - 3, in the item and in its lot.
        EXPECT_EQ(stock_b("it-1"), 12);
        EXPECT_EQ(on_b("SELECT quantity FROM inventory_lots WHERE id = 'lot-1'"), "12.0");
        // Compares the reported receipt conflicts as text, so both computers must list the same
        // ones in the same order.
        EXPECT_EQ(purchasing::get_po_receipt_conflicts(*a_).dump(), purchasing::get_po_receipt_conflicts(*b_).dump());
        // A second exchange changes nothing.
        exchange(*a_, *b_, "dev-b");
        exchange(*b_, *a_, "dev-a");
        EXPECT_EQ(figures(*a_), fig_a);
        EXPECT_EQ(figures(*b_), fig_b);
    }
};

TEST_F(StockSync, ANewMovementMovesTheStockOnceAndAChangedOneNever) {
    stock_on_a("it-1", 10);
    EXPECT_EQ(stock_b("it-1"), 10);
    insert_a("inventory_transactions", "mv-1", {{"item_id", "it-1"}, {"transaction_type", "use"}, {"quantity", 4}});
    ship("inventory_transactions", "mv-1");
    EXPECT_EQ(stock_b("it-1"), 6);
    // Only the notes change, so the row arrives again under a known id. Applying its quantity a
    // second time would bring 6 down to 2.
    update_a("inventory_transactions", "mv-1", {{"notes", "counted twice?"}});
    ship("inventory_transactions", "mv-1");
    EXPECT_EQ(stock_b("it-1"), 6);
    // A movement naming an appointment but no completion is an ordinary one.
    insert_a("inventory_transactions", "mv-2",
             {{"item_id", "it-1"},
              {"transaction_type", "use"},
              {"quantity", 1},
              {"reference_type", "appointment"},
              {"reference_id", "ap-9"}});
    ship("inventory_transactions", "mv-2");
    EXPECT_EQ(stock_b("it-1"), 5);
    // An infinite quantity from a peer is refused and leaves nothing behind.
    a_->execute("PRAGMA ignore_check_constraints = ON");
    insert_a("inventory_transactions", "mv-inf",
             {{"item_id", "it-1"}, {"transaction_type", "add"}, {"quantity", 1e308}});
    // 1e308 is still a finite double, but ten times that is beyond the largest one, about 1.8e308,
    // so SQLite stores infinity.
    a_->execute("UPDATE inventory_transactions SET quantity = quantity * 10 WHERE id = 'mv-inf'");
    EXPECT_EQ(ship_error("inventory_transactions", "mv-inf"),
              "applying inventory movement mv-inf to the local total failed: refusing a movement of inf for item "
              "it-1: a quantity is a count of things and cannot be negative");
    // The movement row must be gone too, not just its effect: a row left behind without its stock
    // change would make the list of movements disagree with the total.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM inventory_transactions WHERE id = 'mv-inf'"), 0);
    EXPECT_EQ(stock_b("it-1"), 5);
}

TEST_F(StockSync, ALosingCompletionsMovementIsSetAsideAndNeverApplied) {
    stock_on_a("it-1", 10);
    // B holds completion vc-A of the visit; a movement of vc-B (larger) arrives.
    b_->execute("INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-A', 'ap-1')");
    // Both completions belong to appointment ap-1, and the smaller id, vc-A, wins. The row of vc-B
    // itself is never sent, so the decision rests on the completion_id carried by the movement.
    insert_a("inventory_transactions", "mv-b",
             {{"item_id", "it-1"},
              {"transaction_type", "use"},
              {"quantity", 4},
              {"reference_type", "appointment"},
              {"reference_id", "ap-1"},
              {"completion_id", "vc-B"}});
    ship("inventory_transactions", "mv-b");
    // The losing movement is stored with its deleted flag set rather than refused, and the stock
    // stays at 10 instead of dropping to 6.
    EXPECT_EQ(on_b("SELECT is_deleted FROM inventory_transactions WHERE id = 'mv-b'"), "1");
    EXPECT_EQ(stock_b("it-1"), 10);
    // The only completion's movement is applied once, like any other.
    insert_a("inventory_transactions", "mv-only",
             {{"item_id", "it-1"},
              {"transaction_type", "use"},
              {"quantity", 2},
              {"reference_type", "appointment"},
              {"reference_id", "ap-2"},
              {"completion_id", "vc-2"}});
    ship("inventory_transactions", "mv-only");
    EXPECT_EQ(stock_b("it-1"), 8);
    // Set aside, not deleted: it travels as a changed row.
    EXPECT_TRUE(lan::data::is_set_aside_row(*b_, "inventory_transaction", "mv-b"));
    EXPECT_FALSE(lan::data::is_set_aside_row(*b_, "inventory_transactions", "mv-only"));
}

TEST_F(StockSync, SetAsideRowsAreToldFromDeletedOnes) {
    // The cases share one database and run in order: the first setup creates the patient,
    // appointment and item that later rows refer to. A setup may hold several statements.
    struct Case {
        const char* setup;
        const char* type;
        const char* id;
        bool set_aside;
    } cases[] = {
        {"INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'Ana', 'Ruiz'); INSERT INTO appointments (id, "
         "patient_id, date, start_time, end_time) VALUES ('ap', 'p', '2026-03-07', '09:00', '10:00'); INSERT INTO "
         "inventory_items (id, name) VALUES ('it', 'Gloves')",
         "patients", "p", false},
        {"INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-live', 'ap')", "visit_completion", "vc-live",
         false},
        {"INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, is_deleted) VALUES ('u-plain', "
         "'ap', 1, 1)",
         "appointment_material_used", "u-plain", false},
        {"INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, quantity_used, unit_cost, "
         "is_deleted) VALUES ('l-r', 'vc', 'ap', 'u', 1, 0, 1); INSERT INTO sync_changelog (id, entity_type, "
         "entity_id, operation, data, sync_version, device_id, created_at) VALUES ('c1', 'visit_completion_line', "
         "'l-r', 'delete', '{}', 1, 'd', 'now'), ('c2', 'visit_completion_lines', 'l-r', 'restore', '{}', 1, 'd', "
         "'now')",
         "visit_completion_lines", "l-r", true},
        {"INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, quantity_used, unit_cost, "
         "is_deleted) VALUES ('l-d', 'vc', 'ap', 'u', 1, 0, 1); INSERT INTO sync_changelog (id, entity_type, "
         "entity_id, operation, data, sync_version, device_id, created_at) VALUES ('c3', 'visit_completion_line', "
         "'l-d', 'delete', '{}', 1, 'd', 'now')",
         "visit_completion_line", "l-d", false},
        {"INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
         "receipt_id, is_deleted) VALUES ('rc-aside', 'it', 'add', 1, 'purchase_order', 'po', 'rc-1', 1)",
         "inventory_transaction", "rc-aside", true},
    };
    // Lines l-r and l-d are both flagged deleted and both have a 'delete' entry; the later
    // 'restore' entry is what makes l-r set aside. That entry uses the plural type name and the
    // delete the singular, so both spellings have to be matched. Movement rc-aside counts as set
    // aside with a receipt_id and no changelog entry, while the flagged material row u-plain,
    // which has neither, does not.
    for (const auto& c : cases) {
        if (*c.setup) b_->execute(c.setup);
        EXPECT_EQ(lan::data::is_set_aside_row(*b_, c.type, c.id), c.set_aside) << c.type << " " << c.id;
    }
}

TEST_F(StockSync, OrderAndVisitDoneApartConvergeWhenASendsFirst) {
    // B is the first to hold both receipts and both completions here, and A then takes B's
    // outcome.
    converge_apart(true);
}
TEST_F(StockSync, OrderAndVisitDoneApartConvergeWhenBSendsFirst) {
    // The mirror case: A settles the two sets of rows first, so the result cannot depend on which
    // computer does it.
    converge_apart(false);
}

TEST_F(StockSync, EightThreadsSettleOneReceiptRowOnce) {
    stock_on_a("it-1", 10);
    insert_a("inventory_transactions", "rc-row",
             {{"item_id", "it-1"},
              {"transaction_type", "add"},
              {"quantity", 5},
              {"reference_type", "purchase_order"},
              {"reference_id", "po-1"},
              {"receipt_id", "rc-1"}});
    std::atomic<int> ready{0};
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all eight are there, so that the sends
            // overlap as much as possible.
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            errors[i] = ship_error("inventory_transactions", "rc-row");
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors)
        if (e != "(applied)") {
            // A thread that loses the race may fail, but only while inserting the row; rfind()
            // with position 0 tests for that prefix. Any other error fails the test.
            EXPECT_EQ(e.rfind("Failed to insert entity: ", 0), 0u) << e;
        }
    // 10 + 5 once; a second application would show 20.
    EXPECT_EQ(stock_b("it-1"), 15);
    // The baseline is the stock before the receipt. A value of 15.0 would mean that it was taken
    // after the 5 had been added.
    EXPECT_EQ(on_b("SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = 'po-1'"), "10.0");
}

TEST_F(StockSync, EightThreadsApplyingOneMovementDeletionUnwindItOnce) {
    stock_on_a("it-1", 10);
    insert_a("inventory_transactions", "mv-1", {{"item_id", "it-1"}, {"transaction_type", "add"}, {"quantity", 4}});
    ship("inventory_transactions", "mv-1");
    ASSERT_EQ(stock_b("it-1"), 14);
    lan::wire::EntityDeletePayload del;
    del.entity_type = "inventory_transaction";
    del.entity_id = "mv-1";
    del.device_id = "dev-a";
    del.sync_version = 3;
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            // An exception leaving a thread's function would end the whole program, so it is
            // counted here and checked after the join.
            try {
                lan::data::apply_entity_delete(*b_, del, &events_b_);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    // Unlike the receipt race above, no thread may fail: a deletion that was already applied has
    // to be accepted quietly.
    EXPECT_EQ(failures.load(), 0);
    // Unwinding the added 4 once takes 14 back to 10; twice would give 6.
    EXPECT_EQ(stock_b("it-1"), 10);
    // The eight calls must leave a single delete entry, already marked as synced.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'mv-1' AND operation = 'delete' AND "
                      "is_synced = 1"),
              1);
}

}  // namespace
}  // namespace talvenora::testing
