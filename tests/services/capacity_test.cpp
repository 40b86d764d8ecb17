// Capacity and material cost of services from their lines and the items' free stock.
#include <climits>

#include "services/store.hpp"
#include "services_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using CapacityTest = ServicesTest;

// Checks how often a service can be performed from stock, first through the bare counting function
// and then through the commands on stored rows. A line's count is its free stock (in stock less
// reserved) divided by the quantity needed, rounded down. The smallest count is the service's
// capacity, and that line's item is the limiting factor. The material cost adds up the lines
// whether or not they limit. Stock figures are written by SQL after the items are created, so the
// expectations rest on known numbers.
TEST(CapacityCount, FloorsWithARelativeToleranceAndSaturates) {
    struct Case {
        double free_stock, needed;
        // The count is a 32-bit integer, so larger quotients stop at INT32_MAX: 4294967296 / 1 is
        // 2^32, and 1e300 / 1e-300 overflows even a double.
        std::int32_t count;
    } cases[] = {
        {6, 2, 3},
        {7, 2, 3},
        {0, 2, 0},
        {0.3, 0.1, 3},  // 2.9999999999999996 in doubles: three uses are there
        {0.29, 0.1, 2},
        {2.9999999, 1, 2},  // a real shortfall is not rounded up
        {1e300, 1e-300, INT32_MAX},
        {4294967296.0, 1, INT32_MAX},
        {1000000.5, 1, 1000000},  // half a use is not rounded up
    };
    for (const auto& c : cases)
        EXPECT_EQ(services::capacity_count(c.free_stock, c.needed), c.count) << c.free_stock << " / " << c.needed;
}

TEST_F(CapacityTest, CapacityCostAndLimitingFactor) {
    struct Line {
        double in_stock;
        Json reserved;
        double cost, needed;
    };
    struct Case {
        // With one line of 10 in stock and 4 reserved, 6 are free and 6 / 2 gives 3. Reserving 7
        // of 5 gives a capacity of 0, not a negative one.
        std::vector<Line> lines;
        Json capacity;  // [capacity, limiting line index or null]
        // Cost per unit times quantity needed, summed: 1 * 5 + 2 * 2 = 9 in both two-line cases.
        // The comparison is exact, which is why 0.1 * 0.1 is written as 0.010000000000000002.
        double total;
    } cases[] = {
        {{}, {nullptr, nullptr}, 0},
        {{{10, 4, 1.5, 2}}, {3, 0}, 3},
        {{{5, 7, 1, 1}}, {0, 0}, 1},
        {{{10, 0, 1, 5}, {4, 0, 2, 2}}, {2, 0}, 9},  // equal counts: the first line names the limit
        {{{10, 0, 1, 5}, {3, 0, 2, 2}}, {1, 1}, 9},
        {{{10, 0, 1, 10}}, {1, 0}, 10},
        {{{0.3, 0, 0.1, 0.1}}, {3, 0}, 0.010000000000000002},
        {{{1e300, 0, 0, 1e-300}}, {2147483647, 0}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The cases share one database, so the counter keeps their names apart. Distinct item
        // names also let the limiting factor point to one line.
        const std::string s = service({{"name", "S" + std::to_string(++n)}});
        std::vector<std::string> item_names;
        int k = 0;
        for (const auto& l : c.lines) {
            const std::string name = "I" + std::to_string(n) + "-" + std::to_string(k++);
            item_names.push_back(name);
            const std::string id = item({{"name", name}, {"cost_per_unit", l.cost}});
            sql("UPDATE inventory_items SET quantity_in_stock = " + core::shortest_decimal(l.in_stock) +
                ", reserved_quantity = " + (l.reserved.is_null() ? std::string("NULL") : l.reserved.dump()) +
                " WHERE id = '" + id + "'");
            material(s, id, l.needed);
        }
        Json expect = {c.capacity[0], c.capacity[1].is_null() ? Json(nullptr) : Json(item_names[c.capacity[1]])};
        EXPECT_EQ(ok("calculate_service_capacity", {{"serviceId", s}}), expect) << n;
        Json full = ok("get_service", {{"id", s}});
        EXPECT_EQ(full["capacity"], expect[0]) << n;
        EXPECT_EQ(full["limiting_factor"], expect[1]) << n;
        EXPECT_EQ(full["total_material_cost"].get<double>(), c.total) << n;
        EXPECT_EQ(full["materials"].size(), c.lines.size()) << n;
    }
    // An unknown service gets the same pair of nulls as a service without lines, not an error.
    EXPECT_EQ(ok("calculate_service_capacity", {{"serviceId", "no-such"}}), Json::array({nullptr, nullptr}));
}

TEST_F(CapacityTest, ServiceWithMaterialsRecordAndList) {
    const std::string s = service({{"name", "Crown"}, {"category", "B"}, {"base_price", 120.5}});
    service({{"name", "Exam"}, {"category", "A"}});
    const std::string off = service({{"name", "Off"}});
    ok("update_service", {{"id", off}, {"input", {{"is_active", 0}}}});
    const std::string zirconia = item({{"name", "Zirconia"}, {"unit", "block"}, {"cost_per_unit", 40}});
    sql("UPDATE inventory_items SET quantity_in_stock = 5 WHERE id = '" + zirconia + "'");
    material(s, zirconia, 1);
    // A line whose quantity breaks the rule (written elsewhere) is listed and costed, not counted.
    const std::string gone = item({{"name", "Gone"}, {"cost_per_unit", 3}});
    // This line costs 3 * 0 = 0, so the total stays at 40; counting it would mean dividing by
    // zero.
    line_row("legacy-zero", s, gone, 0);

    Json full = ok("get_service", {{"id", s}});
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the comparison fixes the order of the fields as
    // well as their names.
    for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "default_duration", "base_price",
                                              "is_active", "materials", "total_material_cost", "capacity",
                                              "limiting_factor", "created_at", "updated_at"}));
    ASSERT_EQ(full["materials"].size(), 2u);
    EXPECT_EQ(full["materials"][0]["id"], "legacy-zero") << "older created_at first";
    keys.clear();
    for (auto it = full["materials"][1].begin(); it != full["materials"][1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "service_id", "item_id", "item_name", "item_unit",
                                              "item_cost_per_unit", "item_quantity_in_stock", "item_reserved_quantity",
                                              "quantity_needed", "line_cost", "notes"}));
    EXPECT_EQ(full["materials"][1]["item_unit"], "block");
    EXPECT_EQ(full["total_material_cost"], 40.0);
    EXPECT_EQ(full["capacity"], 5);
    EXPECT_EQ(full["limiting_factor"], "Zirconia");

    Json list = ok("get_services_with_materials");
    // Exam comes first because its category A sorts before Crown's B; the category outranks the
    // name.
    EXPECT_EQ(names(list), (std::vector<std::string>{"Exam", "Crown"})) << "inactive services left out";
    EXPECT_EQ(list[1], full);
    // The only line of the capacity is dropped with its item.
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = '" + zirconia + "'");
    // The zero-quantity line is still there but gives no count, so the capacity is null, not 0.
    full = ok("get_service", {{"id", s}});
    EXPECT_EQ(full["capacity"], nullptr);
    EXPECT_EQ(full["total_material_cost"], 0.0);
}

}  // namespace
