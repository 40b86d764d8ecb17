// Placements and lot edits under concurrent writers: each decides and writes
// inside one transaction, so no two decide against the same figures.
#include <atomic>
#include <thread>

#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using PlacementConcurrencyTest = InventoryTest;

// Calls body(0) to body(n-1), each on its own thread, and returns only after joining them all, so
// a caller can then read the results without a lock. The threads share one body by reference, so
// whatever it captures must be atomic or split by i.
template <class F>
void run_in_threads(int n, F&& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
    for (auto& t : threads) t.join();
}

TEST_F(PlacementConcurrencyTest, OnlyWhatTheTotalHoldsIsPlaced) {
    const std::string id = item({{"name", "Masks"}, {"quantity_in_stock", 10}});
    std::vector<std::string> locations;
    for (int i = 0; i < 8; ++i)
        locations.push_back(
            ok("create_inventory_location", {{"input", {{"name", "Room " + std::to_string(i)}}}})["id"]);
    std::atomic<int> placed{0};
    // One slot per thread, sized before the threads start, so no two write the same string and the
    // vector does not reallocate under them.
    std::vector<std::string> refusals(8);
    run_in_threads(8, [&](int i) {
        auto a = call("set_item_stock_at_location",
                      {{"input", {{"item_id", id}, {"location_id", locations[i]}, {"quantity", 3}}}});
        if (a.ok)
            ++placed;
        else
            refusals[i] = a.value.get<std::string>();
    });
    // Three placements of 3 use 9 of the 10 and a fourth would need 12. Which threads win is open,
    // but every loser must meet the same 1 unassigned, so the refusal text is fixed.
    EXPECT_EQ(placed.load(), 3);
    for (const auto& r : refusals) {
        if (r.empty()) continue;
        EXPECT_EQ(r, "Cannot place 3 here: only 1 unassigned (total 10, 9 already placed elsewhere).");
    }
    Json s = ok("get_item_stock_by_location", {{"itemId", id}});
    EXPECT_EQ(s["assigned"], 9.0);
    EXPECT_EQ(s["over_assigned"], false);
}

TEST_F(PlacementConcurrencyTest, LotEditsAndTheItemTotalAgreeWithTheMovements) {
    const std::string id = item({{"name", "Cement"}, {"quantity_in_stock", 20}});
    const std::string lot =
        ok("create_inventory_lot", {{"input", {{"item_id", id}, {"lot_number", "C-1"}, {"quantity", 10}}}})["id"];
    std::vector<std::string> failures(8);
    run_in_threads(8, [&](int i) {
        // Each editor saw the lot at its stored quantity when it began and types a new one.
        const double typed = 4 + i;
        auto a = call("update_inventory_lot",
                      {{"id", lot}, {"input", {{"quantity", typed}, {"expected_quantity", lot_quantity(lot)}}}});
        if (!a.ok) failures[i] = a.value.dump();
    });
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // Net of the lot's movements, with every type but add counted as taken out. If the last commit
    // typed 7, the signed steps sum to -3, the lot holds 7 and the item 17.
    const double net = real(
        "SELECT COALESCE(SUM(CASE transaction_type WHEN 'add' THEN quantity ELSE -quantity END), "
        "0) FROM inventory_transactions WHERE item_id = '" +
        id + "' AND lot_id IS NOT NULL");
    EXPECT_EQ(stock(id), 20 + net);
    EXPECT_EQ(lot_quantity(lot), 10 + net);
}

}  // namespace
