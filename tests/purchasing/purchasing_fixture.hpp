// The inventory fixture with purchase-order helpers: orders through the
// commands, and a fingerprint of everything a refused write must leave alone.
#pragma once
#include <string>

#include "inventory/inventory_fixture.hpp"

namespace talvenora::testing {

class PurchasingTest : public InventoryTest {
protected:
    static core::Json line(const std::string& item_id, double quantity, const core::Json& name = nullptr) {
        core::Json l = {{"item_id", item_id}, {"quantity", quantity}};
        if (!name.is_null()) l["name"] = name;
        return l;
    }
    // A new order through the command; the whole answer.
    core::Json order(const core::Json& lines, core::Json input = core::Json::object()) {
        input["lines"] = lines;
        return ok("create_purchase_order", {{"input", input}});
    }
    std::string order_id(const core::Json& lines, core::Json input = core::Json::object()) {
        return order(lines, std::move(input))["id"].get<std::string>();
    }
    // "<status> <withdrawal> <is_deleted>" of the stored row.
    std::string state(const std::string& id) {
        return sql_text("SELECT status || ' ' || withdrawal || ' ' || is_deleted FROM purchase_orders WHERE id = '" +
                        id + "'");
    }
    core::Json receive(const std::string& id) { return ok("receive_purchase_order", {{"id", id}}); }
    // A delivery movement of the order written straight into the ledger.
    void delivery(const std::string& order, const std::string& item_id, double quantity, bool deleted = false,
                  const std::string& receipt_id = "", const std::string& lot_id = "") {
        sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, created_at, is_deleted, receipt_id, lot_id) VALUES ('" +
            core::new_uuid() + "', '" + item_id + "', 'add', " + core::shortest_decimal(quantity) +
            ", 'purchase_order', '" + order + "', '2026-01-01T00:00:00Z', " + (deleted ? "1" : "0") + ", " +
            (receipt_id.empty() ? "NULL" : "'" + receipt_id + "'") + ", " +
            (lot_id.empty() ? "NULL" : "'" + lot_id + "'") + ")");
    }
    // Rows and versions a refused write must not change.
    std::string fingerprint() {
        return sql_text(
            "SELECT (SELECT COUNT(*) FROM purchase_orders) || '/' || (SELECT group_concat(id || status || withdrawal "
            "|| "
            "is_deleted || sync_version || lines || COALESCE(vendor, '-') || updated_at, ',') FROM purchase_orders) || "
            "'/' || (SELECT COUNT(*) FROM inventory_transactions) || '/' || (SELECT COUNT(*) FROM sync_changelog) || "
            "'/' || (SELECT COUNT(*) FROM audit_log) || '/' || (SELECT COUNT(*) FROM po_receipt_baselines) || '/' || "
            "(SELECT group_concat(id || quantity_in_stock || sync_version, ',') FROM inventory_items) || '/' || "
            "(SELECT COALESCE(group_concat(id || quantity, ','), '') FROM inventory_lots)");
    }
};

}  // namespace talvenora::testing
