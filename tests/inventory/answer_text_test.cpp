// The item lists are written as text straight from their rows. Their answers
// must stay byte for byte what the interface has always received; the
// expected texts below were taken from the record road (each item made a tree,
// the list written) on rows chosen to stress the writing: accents and emoji,
// quotes and control characters, text that is not UTF-8, absent values,
// fractions, whole and very large or small quantities, a deleted category and
// a category that does not exist.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "inventory_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class ItemAnswerText : public InventoryTest {
protected:
    void SetUp() override {
        InventoryTest::SetUp();
        sql(R"(INSERT INTO inventory_categories (id, name, color, created_at, updated_at, is_deleted) VALUES
            ('c1', 'Instrumentos "finos"', '#10B981', 't', 't', 0),
            ('c2', 'Borrada', NULL, 't', 't', 1))");
        sql(R"(INSERT INTO inventory_items (id, category_id, name, description, sku, unit, quantity_in_stock,
                reserved_quantity, min_stock_alert, cost_per_unit, supplier, image_url, is_active, created_at,
                updated_at) VALUES
            ('i1', 'c1', 'Agujas 😀', 'line one
line two	"q" \ b', 'S-1', 'box', 0.1, 0.0, NULL, 2.5, 'Dental Núñez', NULL, 1, '2025-01-01T00:00:00Z', 'u1'),
            ('i2', 'c2', 'Brackets', NULL, NULL, 'unit', 3.0, 1.0, 10.0, 1e21, NULL, 'img.png', 1, 'c', 'u'),
            ('i3', 'c1', 'Cemento', char(1, 31, 127), 'S-3', 'unit', 1e-7, 0.0, 0.0, 123456789.125, NULL, NULL,
             1, 'c', 'u'),
            ('i4', NULL, 'Dique', NULL, 'S-4', 'unit', 40.0, 2.0, 10.0, 0.3333333333333333, NULL, NULL, 1, 'c', 'u'),
            ('i5', 'c1', 'Espejo', NULL, 'S-5', 'unit', 1.0, 0.0, 10.0, 1.0, NULL, NULL, 0, 'c', 'u'))");
        // Text that is not UTF-8 (a lone lead byte, a lone continuation byte).
        sql("INSERT INTO inventory_items (id, category_id, name, sku, unit, quantity_in_stock, cost_per_unit, "
            "is_active, created_at, updated_at) VALUES ('i6', 'c1', CAST(X'46C3' AS TEXT), CAST(X'80FF41' AS TEXT), "
            "'unit', 2.5, -0.0, 1, 'c', 'u')");
    }

    // The command's answer as the bridge receives it, written as text.
    std::string sent(const std::string& command, const Json& args = Json::object()) {
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        EXPECT_TRUE(a.text.has_value()) << command << " answered a tree";
        return a.text ? *a.text : core::dump_compact(a.value);
    }
};

// Each item as the lists answer it. The deleted category's name is left out
// of the lists and shown when the category itself is asked for.
const std::string kI1 =
    R"J({"id":"i1","category_id":"c1","category_name":"Instrumentos \"finos\"","category_color":"#10B981","name":"Agujas 😀","description":"line one\nline two\t\"q\" \\ b","sku":"S-1","unit":"box","quantity_in_stock":0.1,"reserved_quantity":0.0,"min_stock_alert":null,"cost_per_unit":2.5,"supplier":"Dental Núñez","image_url":null,"is_active":1,"stock_status":"CRITICAL","created_at":"2025-01-01T00:00:00Z","updated_at":"u1"})J";
const std::string kI2ByCategory =
    R"J({"id":"i2","category_id":"c2","category_name":"Borrada","category_color":null,"name":"Brackets","description":null,"sku":null,"unit":"unit","quantity_in_stock":3.0,"reserved_quantity":1.0,"min_stock_alert":10.0,"cost_per_unit":1e+21,"supplier":null,"image_url":"img.png","is_active":1,"stock_status":"CRITICAL","created_at":"c","updated_at":"u"})J";
const std::string kI2Listed =
    R"J({"id":"i2","category_id":"c2","category_name":null,"category_color":null,"name":"Brackets","description":null,"sku":null,"unit":"unit","quantity_in_stock":3.0,"reserved_quantity":1.0,"min_stock_alert":10.0,"cost_per_unit":1e+21,"supplier":null,"image_url":"img.png","is_active":1,"stock_status":"CRITICAL","created_at":"c","updated_at":"u"})J";
const std::string kI3 =
    R"J({"id":"i3","category_id":"c1","category_name":"Instrumentos \"finos\"","category_color":"#10B981","name":"Cemento","description":"\u0001\u001f)J"
    "\x7f"
    R"J(","sku":"S-3","unit":"unit","quantity_in_stock":1e-07,"reserved_quantity":0.0,"min_stock_alert":0.0,"cost_per_unit":123456789.125,"supplier":null,"image_url":null,"is_active":1,"stock_status":"GOOD","created_at":"c","updated_at":"u"})J";
const std::string kI4 =
    R"J({"id":"i4","category_id":null,"category_name":null,"category_color":null,"name":"Dique","description":null,"sku":"S-4","unit":"unit","quantity_in_stock":40.0,"reserved_quantity":2.0,"min_stock_alert":10.0,"cost_per_unit":0.3333333333333333,"supplier":null,"image_url":null,"is_active":1,"stock_status":"GOOD","created_at":"c","updated_at":"u"})J";
const std::string kI6 =
    R"J({"id":"i6","category_id":"c1","category_name":"Instrumentos \"finos\"","category_color":"#10B981","name":"F�","description":null,"sku":"��A","unit":"unit","quantity_in_stock":2.5,"reserved_quantity":0.0,"min_stock_alert":10.0,"cost_per_unit":0.0,"supplier":null,"image_url":null,"is_active":1,"stock_status":"CRITICAL","created_at":"c","updated_at":"u"})J";

TEST_F(ItemAnswerText, ListsAreTheRecordRoadByteForByte) {
    EXPECT_EQ(sent("get_inventory_items"), "[" + kI1 + "," + kI2Listed + "," + kI3 + "," + kI4 + "," + kI6 + "]");
    EXPECT_EQ(sent("search_inventory_items", {{"query", "S-"}}), "[" + kI1 + "," + kI3 + "," + kI4 + "]");
    EXPECT_EQ(sent("search_inventory_items", {{"query", "nothing-like-this"}}), "[]");
    EXPECT_EQ(sent("get_low_stock_items"), "[" + kI1 + "," + kI2Listed + "," + kI6 + "]");
    EXPECT_EQ(sent("get_inventory_by_category", {{"categoryId", "c1"}}), "[" + kI1 + "," + kI3 + "," + kI6 + "]");
    EXPECT_EQ(sent("get_inventory_by_category", {{"categoryId", "c2"}}), "[" + kI2ByCategory + "]");
}

}  // namespace
}  // namespace talvenora::testing
