// Stock moves under concurrent writers: guarded relative updates inside one
// transaction each, never read-modify-write.
#include <atomic>
#include <thread>

#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ConcurrencyTest = InventoryTest;

// Runs the same stock or reservation write from many threads at once and checks that the final
// quantities equal the sum of the writes that succeeded. The helper passes each thread its index
// and joins them all before it returns, so the checks that follow see finished work and the
// captured locals outlive the threads. Bodies must not let an exception escape, as that would end
// the process.
template <class F>
void in_threads(int n, F&& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
    for (auto& t : threads) t.join();
}

TEST_F(ConcurrencyTest, ConcurrentAddsAllLand) {
    const std::string id = item({{"name", "Gloves"}, {"quantity_in_stock", 7}});
    // One slot per thread, so the threads write without a lock; a slot keeps the last failure of
    // its thread.
    std::vector<std::string> failures(16);
    in_threads(16, [&](int i) {
        for (int k = 0; k < 25; ++k) {
            auto a = call("adjust_stock", {{"input", {{"item_id", id}, {"quantity", 1}, {"transaction_type", "add"}}}});
            if (!a.ok) failures[i] = a.value.dump();
        }
    });
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // 16 threads times 25 adds of 1 make 400, on top of the opening 7.
    EXPECT_EQ(stock(id), 407);
    // An equal count of movements shows that no add changed the stock without its ledger row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = '" + id +
                      "' AND transaction_type = 'add'"),
              400);
}

TEST_F(ConcurrencyTest, ConcurrentRemovalsNeverReachTheReservation) {
    const std::string id = item({{"name", "Gauze"}, {"quantity_in_stock", 10}});
    // 10 in stock with 4 reserved leaves 6 free, so of 16 removals exactly 6 may succeed and the
    // stock must stop at 4.
    sql("UPDATE inventory_items SET reserved_quantity = 4 WHERE id = '" + id + "'");
    std::atomic<int> succeeded{0};
    std::vector<std::string> refusals(16);
    in_threads(16, [&](int i) {
        auto a = call("adjust_stock", {{"input", {{"item_id", id}, {"quantity", 1}, {"transaction_type", "remove"}}}});
        if (a.ok)
            ++succeeded;
        else
            refusals[i] = a.value.get<std::string>();
    });
    EXPECT_EQ(succeeded.load(), 6);
    EXPECT_EQ(stock(id), 4);
    for (const auto& r : refusals) {
        // An empty slot belongs to a thread whose removal succeeded.
        if (r.empty()) continue;
        EXPECT_TRUE(r.starts_with("Cannot remove 1 unit of Gauze.") || r.starts_with("Cannot move 1 unit of Gauze."))
            << r;
    }
}

TEST_F(ConcurrencyTest, OneOfConcurrentVoidsWins) {
    const std::string id = item({{"name", "Swabs"}, {"quantity_in_stock", 2}});
    ok("adjust_stock", {{"input", {{"item_id", id}, {"quantity", 5}, {"transaction_type", "add"}}}});
    // The opening stock is recorded as an initial movement, so the add above is the only row this
    // finds.
    const std::string add = sql_text("SELECT id FROM inventory_transactions WHERE transaction_type = 'add'");
    std::atomic<int> wins{0};
    in_threads(8, [&](int) {
        if (call("void_inventory_movement", {{"movementId", add}}).ok) ++wins;
    });
    EXPECT_EQ(wins.load(), 1);
    // One void takes 7 back to 2; a second one getting through would leave -3.
    EXPECT_EQ(stock(id), 2);
}

TEST_F(ConcurrencyTest, ConcurrentReservationsAllLand) {
    const std::string id = item({{"name", "Resin"}, {"quantity_in_stock", 50}});
    std::atomic<int> failures{0};
    in_threads(16, [&](int) {
        // Caught inside the thread, because an exception leaving a thread function terminates the
        // program.
        try {
            db::WriteScope w(pool());
            inventory::reserve_material(w.conn(), id, 1);
            inventory::record_item_change(w.conn(), id);
            // The reservation and its change record are committed together, in one scope per
            // thread.
            w.commit();
        } catch (const std::exception&) {
            ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = '" + id + "'"), 16);
}

}  // namespace
