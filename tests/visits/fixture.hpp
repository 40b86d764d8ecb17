// A migrated, encrypted database with one patient, and helpers to lay out
// appointments, items, planned and used rows for the visit-planning commands.
#pragma once
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/command_fixture.hpp"

namespace talvenora::testing {

class VisitFixture : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p-1', 'Ana', 'Ruiz')");
    }
    std::string appointment(const std::string& id, const std::string& status = "scheduled") {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('{}', "
                        "'p-1', '2026-03-07', '09:00', '10:00', '{}')",
                        id, status));
        return id;
    }
    // An item with stock and unit cost, nothing reserved.
    std::string item(const std::string& id, double stock, double cost = 10, const std::string& unit = "box") {
        sql(
            fmt::format("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, "
                        "reserved_quantity) VALUES ('{}', 'Item {}', '{}', {}, {}, 0)",
                        id, id, unit, stock, cost));
        return id;
    }
    void used(const std::string& id, const std::string& appt, const std::string& item_id, double qty,
              double unit_cost = 10) {
        sql(
            fmt::format("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, "
                        "unit_cost) VALUES ('{}', '{}', '{}', {}, {})",
                        id, appt, item_id, qty, unit_cost));
    }
    core::Json plan(const std::string& appt, const std::string& item_id, double qty) {
        return ok("add_planned_material",
                  {{"input", {{"appointment_id", appt}, {"item_id", item_id}, {"quantity_planned", qty}}}});
    }
    std::string plan_id(const std::string& appt, const std::string& item_id, double qty) {
        return plan(appt, item_id, qty)["id"].get<std::string>();
    }
    double real(const std::string& text) {
        auto conn = pool().acquire();
        auto st = conn->prepare(text);
        return st.step() ? st.real(0) : -1;
    }
    double reserved(const std::string& item_id) {
        return real("SELECT COALESCE(reserved_quantity, 0) FROM inventory_items WHERE id = '" + item_id + "'");
    }
    // What the item's reservation must be: MAX(0, planned - used) summed over
    // its open appointments' live rows.
    double held_by_plans(const std::string& item_id) {
        return real(
            "SELECT COALESCE(SUM(MAX(0, p.total - COALESCE((SELECT SUM(u.quantity_used) FROM "
            "appointment_materials_used u WHERE u.appointment_id = p.appointment_id AND u.item_id = p.item_id AND "
            "COALESCE(u.is_deleted, 0) = 0), 0))), 0) FROM (SELECT appointment_id, item_id, SUM(quantity_planned) AS "
            "total FROM appointment_materials_planned WHERE COALESCE(is_deleted, 0) = 0 GROUP BY appointment_id, "
            "item_id) p JOIN appointments a ON a.id = p.appointment_id WHERE a.status NOT IN ('completed', "
            "'cancelled', 'no-show') AND COALESCE(a.is_deleted, 0) = 0 AND p.item_id = '" +
            item_id + "'");
    }
    // Rows that a refused write must leave untouched.
    std::int64_t footprint() {
        return sql_int(
            "SELECT (SELECT COUNT(*) FROM appointment_materials_planned) + (SELECT COUNT(*) FROM "
            "appointment_material_sources) + (SELECT COUNT(*) FROM sync_changelog) + (SELECT COUNT(*) FROM audit_log) "
            "+ (SELECT COALESCE(SUM(sync_version), 0) FROM appointment_materials_planned)");
    }

    // Runs the calls at once on their own threads; the error texts of those
    // that failed.
    std::vector<std::string> concurrently(const std::vector<std::pair<std::string, core::Json>>& calls) {
        std::atomic<int> ready{0};
        std::mutex m;
        std::vector<std::string> refusals;
        std::vector<std::thread> threads;
        for (const auto& [name, args] : calls) {
            // Each thread its own copy of the call (captured by initialiser:
            // clang 14 does not capture a structured binding by name).
            threads.emplace_back([&, name = name, args = args] {
                ++ready;
                while (ready < static_cast<int>(calls.size())) std::this_thread::yield();
                core::Answer a = call(name, args);
                if (!a.ok) {
                    std::lock_guard<std::mutex> lock(m);
                    refusals.push_back(a.value.get<std::string>());
                }
            });
        }
        for (auto& t : threads) t.join();
        return refusals;
    }
};

}  // namespace talvenora::testing
