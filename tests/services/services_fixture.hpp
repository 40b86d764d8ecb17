// The inventory command fixture with helpers for services and their lines.
#pragma once
#include <string>
#include <vector>

#include "inventory/inventory_fixture.hpp"

namespace talvenora::testing {

// Creates the services, categories and material lines that the tests build on and hands back their
// ids. service, category and material go through the commands, so their rows obey the rules and
// leave changelog and audit entries. line_row and column go straight to the database, for rows the
// commands would refuse and for checks past the command layer.
class ServicesTest : public InventoryTest {
protected:
    std::string service(const core::Json& input) {
        return ok("create_service", {{"input", input}})["id"].get<std::string>();
    }
    std::string category(const std::string& name) {
        return ok("create_service_category", {{"input", {{"name", name}}}})["id"].get<std::string>();
    }
    std::string material(const std::string& service_id, const std::string& item_id, double quantity) {
        return ok("add_service_material",
                  {{"input", {{"service_id", service_id}, {"item_id", item_id}, {"quantity_needed", quantity}}}})["id"]
            .get<std::string>();
    }
    // A line written straight into the table with a chosen id (legacy rows,
    // or creation-key rows as another computer would have sent them).
    void line_row(const std::string& id, const std::string& service_id, const std::string& item_id, double quantity,
                  const std::string& notes = "") {
        // Empty notes become NULL, so this cannot store an empty text. Values are pasted in
        // unescaped and must not contain a single quote.
        sql("INSERT INTO service_materials (id, service_id, item_id, quantity_needed, notes, created_at) VALUES ('" +
            id + "', '" + service_id + "', '" + item_id + "', " + core::shortest_decimal(quantity) + ", " +
            (notes.empty() ? std::string("NULL") : "'" + notes + "'") + ", '2026-01-01T00:00:00+00:00')");
    }
    std::vector<std::string> column(const std::string& text) {
        // Uses a pooled connection of its own, so it sees committed rows only.
        auto conn = pool().acquire();
        auto st = conn->prepare(text);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
    std::vector<std::string> names(const core::Json& list, const char* key = "name") {
        std::vector<std::string> out;
        // A null value becomes \"-\", as reading it as a string would throw.
        for (const auto& e : list) out.push_back(e[key].is_null() ? "-" : e[key].get<std::string>());
        return out;
    }
};

}  // namespace talvenora::testing
