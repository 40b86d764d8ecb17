// The two template lists as the commands run them, over 500 templates of
// each kind, every template with 10 lines:
//   list_treatment_plan_templates: 10 milestones and 10 planned materials per
//   template (1 + 3N queries), target under 250 ms;
//   list_prescription_templates: 10 medication lines per template, 7 of them
//   linked to stock (1 + 2N queries), target under 250 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "dental/prescriptions.hpp"
#include "dental/treatment_plans.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kTemplates = 500;
constexpr int kLines = 10;
// Item numbers below are taken modulo this count. At 200 the ten offsets of one template, 0 to 117
// in steps of 13, stay distinct; at 13 they would all fall on one item.
constexpr int kItems = 200;

struct Data {
    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the constructor opens the database and goes away after this struct's hold on the pool
    // has ended.
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // One transaction holds all 16,200 rows (200 items, and 32 rows for each of the 500
        // templates), so seeding pays for one commit instead of one per row.
        db::Transaction tx(*conn);
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity) VALUES (?, ?, 'ml', ?, "
            "?)");
        for (int i = 0; i < kItems; ++i) {
            item.reset();
            item.bind(1, fmt::format("item-{:03d}", i))
                .bind(2, fmt::format("Item {}", i))
                .bind(3, 100.0 + i)
                .bind(4, double(i % 7))
                .run();
        }
        auto plan = conn->prepare(
            "INSERT INTO treatment_plan_templates (id, name, description, expected_sessions) VALUES (?, ?, 'Plan', 3)");
        auto milestone = conn->prepare(
            "INSERT INTO treatment_template_milestones (id, template_id, title, day_offset, order_index) VALUES (?, ?, "
            "'Step', ?, ?)");
        auto material = conn->prepare(
            "INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) VALUES "
            "(?, ?, ?, ?)");
        auto rx = conn->prepare("INSERT INTO prescription_templates (id, name, diagnosis) VALUES (?, ?, 'Pain')");
        auto line = conn->prepare(
            "INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
            "frequency, quantity_per_dispense, order_index) VALUES (?, ?, ?, 'Ibuprofen', '400mg', 'every 8 hours', "
            "?, ?)");
        for (int t = 0; t < kTemplates; ++t) {
            const std::string plan_id = fmt::format("plan-{:03d}", t);
            const std::string rx_id = fmt::format("rx-{:03d}", t);
            plan.reset();
            plan.bind(1, plan_id).bind(2, fmt::format("Plan {}", t)).run();
            rx.reset();
            rx.bind(1, rx_id).bind(2, fmt::format("Prescription {}", t)).run();
            for (int k = 0; k < kLines; ++k) {
                const std::string item_id = fmt::format("item-{:03d}", (t * 7 + k * 13) % kItems);
                milestone.reset();
                milestone.bind(1, fmt::format("ms-{}-{}", t, k)).bind(2, plan_id).bind(3, k * 7).bind(4, k).run();
                material.reset();
                material.bind(1, fmt::format("mat-{}-{}", t, k))
                    .bind(2, plan_id)
                    .bind(3, item_id)
                    .bind(4, 0.5 + k)
                    .run();
                line.reset();
                line.bind(1, fmt::format("line-{}-{}", t, k)).bind(2, rx_id);
                if (k < 7)
                    line.bind(3, item_id);
                else
                    line.bind(3, nullptr);
                line.bind(4, 1.0 + k % 3).bind(5, kLines - k).run();
            }
        }
        tx.commit();
        // Runs after the commit, so the planner statistics cover the seeded rows whichever
        // connection gathers them.
        pool->execute("ANALYZE");
    }
};

Data& data() {
    // Seeded once, on the first call. Both benchmarks call this before their loops, which keeps
    // the seeding out of the measured time.
    static Data d;
    return d;
}

void BM_ListTreatmentPlanTemplates(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        core::Json out = dental::list_treatment_plan_templates(*d.pool, false);
        // The size is tested first, so an empty list is reported and never indexed.
        if (out.size() != kTemplates || out[0]["materials"].size() != kLines) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ListTreatmentPlanTemplates)->Unit(benchmark::kMillisecond);

void BM_ListPrescriptionTemplates(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        core::Json out = dental::list_prescription_templates(*d.pool, false);
        // Expects all 10 lines although 7 are linked: a query that dropped the unlinked ones would
        // return 7 and fail here.
        if (out.size() != kTemplates || out[0]["items"].size() != kLines) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ListPrescriptionTemplates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
