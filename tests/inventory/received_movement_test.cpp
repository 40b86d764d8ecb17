// Movements another computer recorded, applied to the stock figures this
// computer derives for itself, and the opening quantity of a received lot.
#include <cmath>
#include <limits>

#include "db/sqlite.hpp"
#include "inventory/ledger.hpp"
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;

namespace {

class ReceivedMovementTest : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        sql("INSERT INTO inventory_items (id, name, quantity_in_stock, updated_at) VALUES ('it', 'Gloves', 0, 'old')");
    }
    void set_stock(double q) { sql("UPDATE inventory_items SET quantity_in_stock = " + core::shortest_decimal(q)); }
    void movement(const std::string& id, const std::string& kind, double quantity,
                  const std::string& created_at = "2026-02-01T10:00:00Z", const std::string& lot = "",
                  bool deleted = false) {
        auto conn = pool().acquire();
        // Rows as an older schema, or a peer's bug, could have left them: no CHECK constraints.
        conn->execute("PRAGMA ignore_check_constraints = ON");
        conn->prepare(
                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, lot_id, created_at, "
                "is_deleted) VALUES (?, 'it', ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, kind)
            .bind(3, quantity)
            .bind(4, lot.empty() ? std::optional<std::string>() : std::optional<std::string>(lot))
            .bind(5, created_at)
            .bind(6, std::int64_t{deleted ? 1 : 0})
            .run();
        conn->execute("PRAGMA ignore_check_constraints = OFF");
    }
    // Applies on one write transaction; the refusal text, or "" when applied.
    std::string apply(const std::string& id) {
        auto conn = pool().acquire();
        db::Transaction tx(*conn);
        try {
            inventory::apply_inventory_movement(*conn, id);
        } catch (const std::exception& e) {
            return e.what();
        }
        tx.commit();
        return "";
    }
    std::string applied(const std::string& id) {
        return sql_text("SELECT COALESCE(applied_quantity, 'null') FROM inventory_transactions WHERE id = '" + id +
                        "'");
    }
    std::string item_state() { return sql_text("SELECT quantity_in_stock || '@' || updated_at FROM inventory_items"); }
};

TEST_F(ReceivedMovementTest, OutMovementTakesWhatTheStockHolds) {
    struct Case {
        double stock;
        double after;
        const char* applied;
    } cases[] = {{3, 0, "3.0"}, {7, 2, "null"}, {5, 0, "null"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "out-" + std::to_string(n++);
        set_stock(c.stock);
        movement(id, "use", 5);
        EXPECT_EQ(apply(id), "");
        EXPECT_EQ(stock("it"), c.after) << c.stock;
        EXPECT_EQ(applied(id), c.applied) << c.stock;
    }
}

TEST_F(ReceivedMovementTest, NegativeOrInfiniteQuantityIsRefusedAndWritesNothing) {
    set_stock(10);
    movement("neg", "use", -500);
    movement("inf", "add", std::numeric_limits<double>::infinity());
    const std::string before = item_state();
    EXPECT_EQ(apply("neg"),
              "refusing a movement of -500 for item it: a quantity is a count of things and cannot be negative");
    EXPECT_EQ(apply("inf"),
              "refusing a movement of inf for item it: a quantity is a count of things and cannot be negative");
    EXPECT_EQ(item_state(), before);
    // A zero movement is applied: the figures stay, the row is touched.
    movement("zero", "use", 0);
    EXPECT_EQ(apply("zero"), "");
    EXPECT_EQ(stock("it"), 10);
    EXPECT_NE(item_state(), before);
}

TEST_F(ReceivedMovementTest, MissingDeletedAndUnknownMovementsChangeNothing) {
    set_stock(4);
    lot("L", "it", 4, "");
    movement("gone", "add", 3, "2026-02-01T10:00:00Z", "L", true);
    movement("transfer", "transfer", 3, "2026-02-01T10:00:00Z", "L");
    movement("upper", "ADD", 3, "2026-02-01T10:00:00Z", "L");
    const std::string before = item_state();
    ::testing::internal::CaptureStderr();
    for (const char* id : {"missing", "gone", "transfer", "upper"}) EXPECT_EQ(apply(id), "") << id;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(item_state(), before);
    EXPECT_EQ(lot_quantity("L"), 4);
    EXPECT_EQ(err,
              "[sync] unknown inventory transaction type transfer; total left untouched\n"
              "[sync] unknown inventory transaction type ADD; total left untouched\n");
}

TEST_F(ReceivedMovementTest, AdjustmentsFixTheTotalAsOfTheirOwnTime) {
    // An adjustment of 10 with newer live movements add 4 and use 6 sets 8.
    set_stock(99);
    movement("add4", "add", 4, "2026-02-01T11:00:00Z");
    movement("use6", "use", 6, "2026-02-01T12:00:00Z");
    movement("adj", "adjustment", 10, "2026-02-01T10:00:00Z");
    EXPECT_EQ(apply("adj"), "");
    EXPECT_EQ(stock("it"), 8);
    // A use dated before it leaves the total alone but still lowers its lot.
    lot("L", "it", 5, "");
    movement("old-use", "use", 2, "2026-02-01T09:00:00Z", "L");
    EXPECT_EQ(apply("old-use"), "");
    EXPECT_EQ(stock("it"), 8);
    EXPECT_EQ(lot_quantity("L"), 3);
    // An older adjustment arriving after the newer one changes no total.
    movement("adj-old", "adjustment", 50, "2026-02-01T08:00:00Z");
    EXPECT_EQ(apply("adj-old"), "");
    EXPECT_EQ(stock("it"), 8);
    // Same time: the bytewise larger id is the newer one and takes effect.
    movement("adj-z", "adjustment", 20, "2026-02-01T10:00:00Z");
    EXPECT_EQ(apply("adj-z"), "");
    EXPECT_EQ(stock("it"), 18);
    // A newer use larger than the level sets 0, never below.
    movement("use15", "use", 15, "2026-02-01T13:00:00Z");
    movement("adj-late", "adjustment", 10, "2026-02-01T12:30:00Z");
    EXPECT_EQ(apply("adj-late"), "");
    EXPECT_EQ(stock("it"), 0);
}

TEST_F(ReceivedMovementTest, IncomingStockRevivesATombstonedLotOnlyAboveTheThreshold) {
    lot("L", "it", 0, "");
    sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id = 'L'");
    movement("tiny", "add", 0.0000000005, "2026-02-01T10:00:00Z", "L");
    EXPECT_EQ(apply("tiny"), "");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_lots WHERE id = 'L'"), 1);
    movement("one", "add", 1, "2026-02-01T10:00:00Z", "L");
    EXPECT_EQ(apply("one"), "");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_lots WHERE id = 'L'"), 0);
    EXPECT_EQ(stock("it"), 1.0000000005);
}

TEST_F(ReceivedMovementTest, LotOpeningQuantityIsWhatPrecedesTheLiveMovements) {
    lot("L", "it", 7, "");
    movement("a", "add", 10, "2026-02-01T10:00:00Z", "L");
    movement("u", "use", 4, "2026-02-01T10:00:00Z", "L");
    movement("x", "add", 100, "2026-02-01T10:00:00Z", "L", true);   // tombstoned: not counted
    movement("s", "adjustment", 100, "2026-02-01T10:00:00Z", "L");  // a set never moves a lot
    auto conn = pool().acquire();
    EXPECT_EQ(inventory::lot_opening_quantity(*conn, "L", 7), 1);
    EXPECT_EQ(inventory::lot_opening_quantity(*conn, "L", 3), 0);
    EXPECT_EQ(inventory::lot_opening_quantity(*conn, "none", 2.5), 2.5);
}

}  // namespace
