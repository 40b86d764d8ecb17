// Items, their reads and stock status, the catalogue writes and categories,
// through the real dispatcher on a migrated database.
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ItemsTest = InventoryTest;

// Exercises the item and category commands: reads, search, stock status, create, update and
// delete. Items are mostly made through the create command, and SQL then sets what the tests need
// beyond it, such as reservations, services that use an item or a deleted category. After a write
// the tests also look at the version, the changelog, the audit log and the movements, since a
// refused command must leave these untouched.
TEST_F(ItemsTest, StockStatusBoundariesBelongToTheLowerStatus) {
    // Status compares what is available, stock minus reserved, with the alert. For an alert of 10
    // the steps lie at 2.5, 5 and 10, and a value on a step takes the lower status: 5 is LOW, 10
    // is OK, 10.5 is GOOD. Reserving 8 of 5 gives -3 and so OUT.
    struct Case {
        double stock, reserved;
        // Json rather than a number so that it can be null. Without an alert, 12 - 10 = 2 is still
        // CRITICAL; with an alert of 0, 1 available is GOOD and 0 is OUT.
        Json alert;
        const char* status;
    } cases[] = {
        {2.5, 0, 10, "CRITICAL"},      {5, 0, 10, "LOW"}, {10, 0, 10, "OK"}, {10.5, 0, 10, "GOOD"},
        {12, 10, nullptr, "CRITICAL"}, {5, 8, 10, "OUT"}, {1, 0, 0, "GOOD"}, {0, 0, 0, "OUT"},
    };
    for (const auto& c : cases) {
        const std::string id = item({{"name", "Item"}, {"min_stock_alert", c.alert}});
        // SQL sets both quantities directly, which allows more to be reserved than is in stock.
        sql("UPDATE inventory_items SET quantity_in_stock = " + std::to_string(c.stock) +
            ", reserved_quantity = " + std::to_string(c.reserved) + " WHERE id = '" + id + "'");
        EXPECT_EQ(ok("get_inventory_item", {{"id", id}})["stock_status"], c.status)
            << c.stock << " in stock, " << c.reserved << " reserved, alert " << c.alert.dump();
        sql("UPDATE inventory_items SET is_active = 0 WHERE id = '" + id + "'");
    }
}

TEST_F(ItemsTest, ListsShowLiveActiveItemsWithTheirCategory) {
    // cat-tools is not created here; it comes with the migrated database.
    const std::string a = item({{"name", "Alpha"}, {"category_id", "cat-tools"}, {"sku", "S1"}});
    const std::string inactive = item({{"name", "Beta"}, {"sku", "S2"}});
    const std::string deleted = item({{"name", "Gamma"}, {"sku", "S3"}});
    // Inactive and deleted items both leave the lists, but only the inactive one can still be read
    // by id. The read by sku hides it as well.
    ok("update_inventory_item", {{"id", inactive}, {"input", {{"is_active", 0}}}});
    ok("delete_inventory_item", {{"id", deleted}});

    Json list = ok("get_inventory_items");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[0]["category_name"], "Tools");
    EXPECT_EQ(list[0]["category_color"], "#6366F1");
    EXPECT_FALSE(ok("get_inventory_item", {{"id", inactive}}).is_null());
    // Reading a deleted item succeeds with null; it is not an error.
    EXPECT_TRUE(ok("get_inventory_item", {{"id", deleted}}).is_null());
    EXPECT_TRUE(ok("get_inventory_item_by_sku", {{"sku", "S2"}}).is_null());
    EXPECT_EQ(ok("get_inventory_item_by_sku", {{"sku", "S1"}})["id"], a);
    EXPECT_EQ(ok("get_inventory_by_category", {{"categoryId", "cat-tools"}}).size(), 1u);

    // A deleted category: no name in the lists, its name in the read by id.
    sql("UPDATE inventory_categories SET is_deleted = 1 WHERE id = 'cat-tools'");
    EXPECT_TRUE(ok("get_inventory_items")[0]["category_name"].is_null());
    EXPECT_EQ(ok("get_inventory_item", {{"id", a}})["category_name"], "Tools");
    // Keys of the record with category, in order.
    std::vector<std::string> keys;
    // Held in a variable because items() refers to the object it is called on, and a temporary
    // could be gone before the loop reads it.
    const Json read = ok("get_inventory_item", {{"id", a}});
    for (const auto& entry : read.items()) keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "category_id", "category_name", "category_color", "name",
                                              "description", "sku", "unit", "quantity_in_stock", "reserved_quantity",
                                              "min_stock_alert", "cost_per_unit", "supplier", "image_url", "is_active",
                                              "stock_status", "created_at", "updated_at"}));
}

TEST_F(ItemsTest, SearchTakesWildcardsLiterally) {
    // In a LIKE pattern % and _ are wildcards. Unescaped, 50% would also find Gauze 500, and _
    // would find every name that has a character.
    item({{"name", "Gauze 50%"}});
    item({{"name", "Gauze 500"}});
    item({{"name", "snake_case"}});
    item({{"name", "snakeXcase"}, {"description", "plain"}});
    auto names = [&](const std::string& q) {
        std::vector<std::string> out;
        for (const auto& i : ok("search_inventory_items", {{"query", q}})) out.push_back(i["name"]);
        return out;
    };
    EXPECT_EQ(names("50%"), std::vector<std::string>{"Gauze 50%"});
    EXPECT_EQ(names("_"), std::vector<std::string>{"snake_case"});
    // Case is ignored, so both Gauze items match.
    EXPECT_EQ(names("GAUZE").size(), 2u);
    // The word stands only in the description, so the search covers that field too.
    EXPECT_EQ(names("plain"), std::vector<std::string>{"snakeXcase"});
    // An empty query matches all four items rather than none.
    EXPECT_EQ(names("").size(), 4u);
}

TEST_F(ItemsTest, LowStockListsTheLowestAvailableFirst) {
    const std::string over = item({{"name", "Over-reserved"}, {"quantity_in_stock", 5}});
    // Available is 5 - 8 = -3, which must sort ahead of the 10 of the item at the threshold.
    sql("UPDATE inventory_items SET reserved_quantity = 8 WHERE id = '" + over + "'");
    item({{"name", "At threshold"}, {"quantity_in_stock", 10}});
    item({{"name", "Plenty"}, {"quantity_in_stock", 11}});
    // No alert was given for the items above, so 10 applies to them: 10 available is listed and 11
    // is not. Here the alert is 0, so 1 available is not low.
    item({{"name", "Zero alert"}, {"quantity_in_stock", 1}, {"min_stock_alert", 0}});
    Json low = ok("get_low_stock_items");
    ASSERT_EQ(low.size(), 2u);
    EXPECT_EQ(low[0]["name"], "Over-reserved");
    EXPECT_EQ(low[0]["stock_status"], "OUT");
    EXPECT_EQ(low[1]["name"], "At threshold");
}

TEST_F(ItemsTest, CreateWritesTheOpeningStockAsOneInitialMovement) {
    // With no quantity given the item starts at 0 and gets no movement, so the ledger holds no
    // empty opening line.
    Json plain = ok("create_inventory_item", {{"input", {{"name", "Gloves"}}}});
    EXPECT_EQ(plain["unit"], "unit");
    EXPECT_EQ(plain["quantity_in_stock"], 0.0);
    EXPECT_TRUE(plain["min_stock_alert"].is_null());
    EXPECT_EQ(movements(plain["id"]), 0);
    // A new item stands at version 2, and the changelog must hold exactly one entry for that
    // version.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_item' AND entity_id = '" +
                      plain["id"].get<std::string>() + "' AND sync_version = 2"),
              1);
    // The answer's null could hide a stored default, so the column itself is read; COALESCE makes
    // the NULL comparable as text.
    EXPECT_EQ(sql_text("SELECT COALESCE(min_stock_alert, 'null') FROM inventory_items WHERE id = '" +
                       plain["id"].get<std::string>() + "'"),
              "null");
    EXPECT_EQ(version("inventory_items", plain["id"]), 2);

    const std::string id = item({{"name", "Gauze"}, {"quantity_in_stock", 5}});
    EXPECT_EQ(stock(id), 5);
    // The quantity is stored as a real number, so SQLite joins it into the text as 5.0.
    EXPECT_EQ(sql_text("SELECT transaction_type || ' ' || quantity || ' ' || notes FROM inventory_transactions "
                       "WHERE item_id = '" +
                       id + "'"),
              "initial 5.0 Initial stock");
    const std::string movement = sql_text("SELECT id FROM inventory_transactions WHERE item_id = '" + id + "'");
    // The inner ORDER BY rowid gives the order of writing: the item is logged before the movement
    // that refers to it.
    EXPECT_EQ(sql_text("SELECT group_concat(entity_id, ',') FROM (SELECT entity_id FROM sync_changelog WHERE "
                       "entity_id IN ('" +
                       id + "', '" + movement + "') ORDER BY rowid)"),
              id + "," + movement);
}

TEST_F(ItemsTest, WriteRefusalsWriteNothing) {
    struct Case {
        const char* command;
        Json args;
        const char* text;
    } cases[] = {
        {"create_inventory_item",
         {{"input", {{"name", "X"}, {"quantity_in_stock", -1}, {"cost_per_unit", -1}}}},
         "Initial quantity must be zero or positive (got -1)."},
        {"create_inventory_item",
         {{"input", {{"name", "X"}, {"cost_per_unit", -0.5}}}},
         "Cost per unit must be zero or positive (got -0.5)."},
        {"create_inventory_item",
         {{"input", {{"name", "X"}, {"min_stock_alert", -2}}}},
         "Low-stock threshold must be zero or positive (got -2)."},
        {"update_inventory_item", {{"id", "missing"}, {"input", {{"cost_per_unit", -1}}}}, "Item not found"},
        {"update_inventory_category", {{"id", "missing"}, {"input", Json::object()}}, "Category not found"},
    };
    // The first case breaks two rules and expects the message about quantity, so quantity is
    // checked before cost. The case with a missing item and a negative cost shows that the item is
    // looked up before its values are checked.
    for (const auto& c : cases) {
        // Items and audit rows are added into one number, so a new row in either table shows.
        const auto before = sql_int("SELECT COUNT(*) FROM inventory_items") + sql_int("SELECT COUNT(*) FROM audit_log");
        EXPECT_EQ(error(c.command, c.args), c.text);
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_items") + sql_int("SELECT COUNT(*) FROM audit_log"), before)
            << c.command;
    }
}

TEST_F(ItemsTest, UpdateMergesFieldsAndNeverTouchesStock) {
    const std::string id = item({{"name", "Gauze"}, {"sku", "G-1"}, {"quantity_in_stock", 3}});
    // Null means different things by field: it clears the sku but keeps the name. The quantity is
    // ignored without an error, because stock changes only through movements.
    Json updated = ok("update_inventory_item",
                      {{"id", id}, {"input", {{"quantity_in_stock", 99}, {"sku", nullptr}, {"name", nullptr}}}});
    EXPECT_EQ(updated["name"], "Gauze");
    EXPECT_TRUE(updated["sku"].is_null());
    EXPECT_EQ(updated["quantity_in_stock"], 3.0);
    EXPECT_EQ(stock(id), 3);
    const auto v = version("inventory_items", id);
    ok("update_inventory_item", {{"id", id}, {"input", Json::object()}});
    // An update with no fields still raises the version by one.
    EXPECT_EQ(version("inventory_items", id), v + 1);
    EXPECT_EQ(error("update_inventory_item", {{"id", id}, {"input", {{"cost_per_unit", -3}}}}),
              "Cost per unit must be zero or positive (got -3).");
    // The refused cost must leave the version where the empty update put it.
    EXPECT_EQ(version("inventory_items", id), v + 1);

    ok("delete_inventory_item", {{"id", id}});
    // Updating a deleted item succeeds and changes its name, but does not bring the item back.
    EXPECT_EQ(ok("update_inventory_item", {{"id", id}, {"input", {{"name", "Renamed"}}}})["name"], "Renamed");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_items WHERE id = '" + id + "'"), 1);
}

TEST_F(ItemsTest, DeleteIsRefusedWhileReservedOrUsedByServices) {
    const std::string id = item({{"name", "Composite"}});
    sql("UPDATE inventory_items SET reserved_quantity = 2.5 WHERE id = '" + id + "'");
    EXPECT_EQ(error("delete_inventory_item", {{"id", id}}),
              "Cannot delete inventory item with active reservations. 2.5 units are reserved for upcoming "
              "appointments. Please cancel or complete those appointments first.");
    // The reservation has to go first, or its message would hide the one about services.
    sql("UPDATE inventory_items SET reserved_quantity = 0 WHERE id = '" + id + "'");

    // The mixed case tests the sorting of the message: ignoring case gives bridge, Crown, while
    // byte order would put Crown first. The deleted service Gone must not be named.
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Crown'), ('s2', 'bridge'), ('s3', 'Gone')");
    sql("UPDATE services SET is_deleted = 1 WHERE id = 's3'");
    sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('m1', 's1', '" + id +
        "', 1), ('m2', 's2', '" + id + "', 1), ('m3', 's3', '" + id + "', 1)");
    const auto audits = sql_int("SELECT COUNT(*) FROM audit_log");
    EXPECT_EQ(error("delete_inventory_item", {{"id", id}}),
              "Cannot delete inventory item. These services still use it as a material: bridge, Crown. Remove it "
              "from each of them and try again.");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_items WHERE id = '" + id + "'"), 0);
    // A refused deletion leaves no audit row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);

    // m3 stays live, yet it does not block the deletion, because its service is deleted.
    sql("UPDATE service_materials SET is_deleted = 1 WHERE id IN ('m1', 'm2')");
    EXPECT_TRUE(ok("delete_inventory_item", {{"id", id}}).is_null());
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_items WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + id + "'"), 1);
    // Again, and for an unknown id: a success with no audit row.
    EXPECT_TRUE(ok("delete_inventory_item", {{"id", id}}).is_null());
    EXPECT_TRUE(ok("delete_inventory_item", {{"id", "missing"}}).is_null());
    // Still 1 over both ids: the row from the first deletion and nothing from the two repeats.
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id IN ('" + id + "', 'missing')"),
        1);
}

TEST_F(ItemsTest, CategoriesListSortAndRefuseDeletionWhileUsed) {
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& c : ok("get_inventory_categories")) out.push_back(c["name"]);
        return out;
    };
    // These five categories come with the migrated database, so the indexes below start after
    // them.
    EXPECT_EQ(names(), (std::vector<std::string>{"Anesthesia", "Consumables", "Equipment", "Medications", "Tools"}));
    Json zeta = ok("create_inventory_category", {{"input", {{"name", "zeta"}}}});
    ok("create_inventory_category", {{"input", {{"name", "Zeta"}, {"color", "#123456"}}}});
    EXPECT_TRUE(zeta["color"].is_null());
    EXPECT_EQ(zeta["is_active"], 1);
    EXPECT_EQ(version("inventory_categories", zeta["id"]), 2);
    // zeta was created first but sorts after Zeta, so the order of names differing only in case
    // does not depend on when they were created.
    EXPECT_EQ(names().back(), "zeta");
    EXPECT_EQ(names()[5], "Zeta");

    const std::string id = zeta["id"];
    // A null name keeps the old one, as for items, whereas the null color in the next update
    // clears it. A field left out, such as the description there, is kept.
    Json edited = ok("update_inventory_category",
                     {{"id", id}, {"input", {{"name", nullptr}, {"color", "#ff0000"}, {"description", "d"}}}});
    EXPECT_EQ(edited["name"], "zeta");
    EXPECT_EQ(edited["color"], "#ff0000");
    edited = ok("update_inventory_category", {{"id", id}, {"input", {{"color", nullptr}, {"is_active", 0}}}});
    EXPECT_TRUE(edited["color"].is_null());
    EXPECT_EQ(edited["description"], "d");
    // Seven categories less the inactive one. It leaves the list but can still be read by id.
    EXPECT_EQ(names().size(), 6u);
    EXPECT_FALSE(ok("get_inventory_category", {{"id", id}}).is_null());

    const std::string used = item({{"name", "Hidden"}, {"category_id", id}});
    // Hiding the item does not free the category: the refusal below still counts it, and only
    // deleting the item lets the category go.
    ok("update_inventory_item", {{"id", used}, {"input", {{"is_active", 0}}}});
    EXPECT_EQ(error("delete_inventory_category", {{"id", id}}),
              "Cannot delete category with 1 active item(s). Please delete or reassign all items in this category "
              "first.");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_categories WHERE id = '" + id + "'"), 0);
    ok("delete_inventory_item", {{"id", used}});
    EXPECT_TRUE(ok("delete_inventory_category", {{"id", id}}).is_null());
    EXPECT_TRUE(ok("get_inventory_category", {{"id", id}}).is_null());
    // Unlike items, where deleting an unknown id succeeds, an unknown category is an error.
    EXPECT_EQ(error("delete_inventory_category", {{"id", "missing"}}),
              "no rows returned by a query that expected to return at least one row");
}

}  // namespace
