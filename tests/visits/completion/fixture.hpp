// Visits with lots, used rows and completions, on the visit-planning fixture.
#pragma once
#include <string>
#include <vector>

#include "../fixture.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"

namespace talvenora::testing {

// Seeds lots with raw SQL, sends visit completions through the command layer, and reads stock,
// lots and movements straight from the tables. A test can therefore compare what a command answers
// with what it stored. complete expects success and complete_error a refusal. state is taken
// before and after a refused call, and the two strings must match.
class CompletionFixture : public VisitFixture {
protected:
    // Inserts the lot row alone and leaves the item's quantity_in_stock as it is, so a test sets
    // that through item(). An empty expiry is stored as NULL, an undated lot.
    void lot(const std::string& id, const std::string& item_id, double qty, const std::string& expiry,
             const std::string& created = "2026-01-01 00:00:00") {
        sql(
            fmt::format("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at) "
                        "VALUES ('{}', '{}', 'L-{}', {}, {}, '{}')",
                        id, item_id, id, expiry.empty() ? "NULL" : "'" + expiry + "'", qty, created));
    }
    double stock(const std::string& item_id) {
        return real("SELECT quantity_in_stock FROM inventory_items WHERE id = '" + item_id + "'");
    }
    // What recompute_reserved_quantity makes of the item's reservation (rolled back).
    double recomputed(const std::string& item_id) {
        db::WriteScope w(pool());
        inventory::recompute_reserved_quantity(w.conn(), item_id);
        auto st = w.conn().prepare("SELECT reserved_quantity FROM inventory_items WHERE id = ?");
        st.bind(1, item_id);
        return st.step() ? st.real(0) : -1;
    }
    double lot_qty(const std::string& lot_id) {
        return real("SELECT quantity FROM inventory_lots WHERE id = '" + lot_id + "'");
    }
    core::Json complete(const core::Json& input) { return ok("complete_visit", {{"input", input}}); }
    std::string complete_error(const core::Json& input) { return error("complete_visit", {{"input", input}}); }
    // "lot|quantity|notes" per movement of the item, in the order written.
    std::vector<std::string> movements(const std::string& item_id, const std::string& type = "use") {
        auto conn = pool().acquire();
        // Sorting by rowid matters because the movements of one draw share their created_at.
        auto st = conn->prepare(
            "SELECT COALESCE(lot_id, '-'), quantity, COALESCE(notes, '') FROM inventory_transactions WHERE item_id = ? "
            "AND transaction_type = ? ORDER BY rowid");
        st.bind(1, item_id).bind(2, type);
        std::vector<std::string> out;
        while (st.step()) out.push_back(fmt::format("{}|{}|{}", st.text(0), st.real(1), st.text(2)));
        return out;
    }
    // Everything a refused write must leave as it was.
    std::string state() {
        // In SQL, joining NULL into a string makes the whole string NULL, and group_concat over no
        // rows is NULL. The lots part is guarded for that; the items and appointments parts need
        // at least one row each.
        return sql_text(
            "SELECT (SELECT group_concat(id || ':' || quantity_in_stock || ':' || COALESCE(reserved_quantity, 0), ',') "
            "FROM inventory_items) || '/' || (SELECT COUNT(*) FROM inventory_transactions) || '/' || (SELECT COUNT(*) "
            "FROM appointment_materials_used) || '/' || (SELECT COUNT(*) FROM visit_completions) || '/' || (SELECT "
            "COUNT(*) FROM sync_changelog) || '/' || (SELECT group_concat(id || ':' || status, ',') FROM appointments) "
            "|| '/' || COALESCE((SELECT group_concat(id || ':' || quantity, ',') FROM inventory_lots), '')");
    }
};

}  // namespace talvenora::testing
