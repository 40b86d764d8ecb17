// Visit planning over an encrypted database where 10,000 open appointments
// each plan five items, one of them the same busy item (50,000 planned rows
// and 50,000 provenance rows): planning the busy item by hand, and removing
// a service line whose material is the busy item (its plan re-derived and
// the item's reservation recomputed over every appointment that plans it).
//
// Target: each under 50 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"
#include "visits/planned.hpp"
#include "visits/service_lines.hpp"

using namespace talvenora;

namespace {

// Appointment ids are padded to five digits, both when seeded and in the benchmarks, so numbers 0
// to 9,999 give the same text in both places.
constexpr int kAppointments = 10'000;
constexpr int kItemsPerAppointment = 5;

struct Data {
    testing::TempHome home;
    // Declared before the pool because the constructor passes this object's states to
    // open_database; being destroyed in reverse order, the pool member lets go first.
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, app->states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        conn->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p-1', 'Ana', 'Ruiz')");
        conn->execute("INSERT INTO services (id, name, base_price) VALUES ('svc', 'Filling', 80)");
        // Stock is set to 1e9, far above the 10,000 units the busy item has reserved after
        // seeding. Reservations start at 0 and are filled in once the plans exist.
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, reserved_quantity) VALUES "
            "(?, ?, 'box', 1e9, 2, 0)");
        for (int i = 0; i < 50; ++i) {
            item.reset();
            item.bind(1, fmt::format("item-{}", i)).bind(2, fmt::format("Item {}", i)).run();
        }
        // The service's one material is item-0, which ties adding or removing a service line to
        // the busy item.
        conn->execute(
            "INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES ('m-1', 'svc', "
            "'item-0', 1)");
        auto appt = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES (?, 'p-1', "
            "'2026-03-07', '09:00', '10:00', 'scheduled')");
        auto planned = conn->prepare(
            "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, created_at) "
            "VALUES (?, ?, ?, 1, '2026-01-01T00:00:00+00:00')");
        // The source quantity of 1 equals the planned quantity of 1, so a seeded plan is fully
        // accounted for by its single manual source.
        auto source = conn->prepare(
            "INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, "
            "source_id, quantity) VALUES (?, ?, ?, ?, 'manual', ?, 1)");
        for (int a = 0; a < kAppointments; ++a) {
            const std::string appt_id = fmt::format("appt-{:05d}", a);
            appt.reset();
            appt.bind(1, appt_id).run();
            for (int k = 0; k < kItemsPerAppointment; ++k) {
                // Slot 0 is the busy item-0. The other four map to 1 to 49 and so never hit it:
                // appointment 6 has 42 + k, giving item-44 to item-47. Consecutive k keep the five
                // items of an appointment distinct.
                const std::string item_id = fmt::format("item-{}", k == 0 ? 0 : 1 + (a * 7 + k) % 49);
                const std::string planned_id = fmt::format("plan-{:05d}-{}", a, k);
                planned.reset();
                planned.bind(1, planned_id).bind(2, appt_id).bind(3, item_id).run();
                source.reset();
                // A manual source has no outside origin here: the planned row's id appears twice
                // in the key and is bound again as source_id.
                source.bind(1, "ams-manual-" + planned_id + "-" + planned_id).bind(2, appt_id).bind(3, planned_id);
                source.bind(4, item_id).bind(5, planned_id).run();
            }
        }
        // Counting rows equals summing quantities only because each seeded plan is for 1 unit;
        // other quantities would need a sum. It must follow the loop, and leaves item-0 with
        // 10,000 reserved.
        conn->execute(
            "UPDATE inventory_items SET reserved_quantity = (SELECT COUNT(*) FROM appointment_materials_planned p "
            "WHERE p.item_id = inventory_items.id)");
        tx.commit();
    }
};

Data& data() {
    // One database serves both benchmarks, so whatever the first one writes is still there when
    // the second runs.
    static Data d;
    return d;
}

void BM_AddPlannedMaterial(benchmark::State& state) {
    Data& d = data();
    int n = 0;
    for (auto _ : state) {
        // The seed already planned item-0 for these appointments, so the call meets an existing
        // plan for the same item. The counter wraps after 10,000 calls, back to appt-00000.
        visits::AddPlannedMaterialInput input{fmt::format("appt-{:05d}", n++ % kAppointments), "item-0", 1,
                                              std::nullopt};
        benchmark::DoNotOptimize(visits::add_planned_material(*d.pool, input));
    }
}
BENCHMARK(BM_AddPlannedMaterial)->Unit(benchmark::kMillisecond);

void BM_RemoveAppointmentService(benchmark::State& state) {
    Data& d = data();
    int n = 0;
    for (auto _ : state) {
        // The line has to exist before it can be removed, so building and adding it happen with
        // the clock stopped and only the removal is timed.
        state.PauseTiming();
        // A fresh id per iteration keeps lines apart when the counter returns to an appointment,
        // and it is the handle the removal uses. The price repeats the service's base price of 80.
        scheduling::NewServiceLine line{db::new_prefixed_id("sk"),
                                        fmt::format("appt-{:05d}", n++ % kAppointments),
                                        "svc",
                                        80,
                                        core::rfc3339_now(),
                                        std::nullopt};
        visits::add_appointment_service(*d.pool, line);
        state.ResumeTiming();
        benchmark::DoNotOptimize(visits::remove_appointment_service(*d.pool, line.id));
    }
}
BENCHMARK(BM_RemoveAppointmentService)->Unit(benchmark::kMillisecond);

}  // namespace
