// The invoice ledger as "get_invoices" answers it (the text sent) and the
// billing page's page of it, over
// 10,000 invoices with 30,000 lines and 10,000 payments (every third invoice
// has an appointment whose materials are compared with its material lines).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "billing/ledger.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// The loop hands invoice i to patient i % kPatients, so these two sizes give ten invoices to each
// patient: patient p7 gets invoices 7, 1,007, 2,007 and so on.
constexpr int kInvoices = 10'000;
constexpr int kPatients = 1'000;

// Members are destroyed in reverse order, so the pool handle goes before the states and the home
// directory it was opened with. Keep home first: it has to exist before the constructor opens the
// database.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // One transaction holds the whole seed. Without it SQLite would commit after each of the
        // more than 50,000 inserts, and the setup would take far longer.
        db::Transaction tx(*conn);
        auto patient = conn->prepare("INSERT INTO patients (id, first_name, last_name) VALUES (?, ?, 'Ruiz')");
        for (int i = 0; i < kPatients; ++i) {
            patient.reset();
            patient.bind(1, fmt::format("p{}", i)).bind(2, fmt::format("Ana{}", i)).run();
        }
        auto appt = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES (?, ?, '2025-03-14', "
            "'09:00', '09:30', 'completed')");
        // Two units at 1.25 make 2.50, the same amount as the invoice's material line below, so
        // the two sides of the comparison agree.
        auto used = conn->prepare(
            "INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost) VALUES (?, ?, 2, "
            "1.25)");
        auto inv = conn->prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, subtotal, "
            "tax_rate, tax_amount, total, amount_paid, created_at, updated_at, derivation, tax_rounding) VALUES (?, ?, "
            "?, ?, 'partial', '2025-03-14', 62.5, 16, 10, 72.5, 20, ?, ?, 2, 'nearest')");
        auto line = conn->prepare(
            "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
            "reference_id, created_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, '2025-03-14T10:00:00Z')");
        auto pay = conn->prepare(
            "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, created_at) VALUES (?, ?, 20, "
            "'cash', '2025-03-14', '2025-03-14T11:00:00Z')");
        for (int i = 0; i < kInvoices; ++i) {
            const std::string id = fmt::format("inv{:05d}", i);
            const std::string patient_id = fmt::format("p{}", i % kPatients);
            std::optional<std::string> appointment;
            // True for i = 0, 3, ... 9,999, which makes 3,334 appointments. They are inserted
            // before the invoice that refers to them; for the other invoices the optional stays
            // empty.
            if (i % 3 == 0) {
                appointment = fmt::format("a{}", i);
                appt.reset();
                appt.bind(1, *appointment).bind(2, patient_id).run();
                used.reset();
                used.bind(1, fmt::format("u{}", i)).bind(2, *appointment).run();
            }
            // Minutes and seconds come from i and wrap after an hour: invoices 61 and 3,661 both
            // get 10:01:01, so creation times are not unique.
            const std::string created = fmt::format("2025-03-14T10:{:02d}:{:02d}Z", (i / 60) % 60, i % 60);
            inv.reset();
            inv.bind(1, id)
                .bind(2, fmt::format("INV-202503-BNCH-{:04d}", i + 1))
                .bind(3, patient_id)
                .bind(4, appointment)
                .bind(5, created)
                .bind(6, created)
                .run();
            // These must add up to the subtotal in the invoice insert. The last one, at k == 2, is
            // the material line.
            const double prices[] = {40, 20, 2.5};
            for (int k = 0; k < 3; ++k) {
                line.reset();
                line.bind(1, fmt::format("{}-l{}", id, k))
                    .bind(2, id)
                    .bind(3, fmt::format("Line {}", k))
                    .bind(4, prices[k])
                    .bind(5, prices[k])
                    .bind(6, k == 2 ? "material" : "service")
                    .bind(7, appointment)
                    .run();
            }
            pay.reset();
            // The payment's fixed 20 equals the invoice's amount_paid.
            pay.bind(1, id + "-p").bind(2, id).run();
        }
        tx.commit();
        // Run after the commit, so the planner's statistics describe the full tables.
        pool->execute("ANALYZE");
    }
};

// Built on the first call and then shared, so the seed runs once however often the library enters
// a benchmark.
Data& data() {
    static Data d;
    return d;
}

void BM_GetInvoices(benchmark::State& state) {
    Data& d = data();
    // Checked once before the loop, so parsing the answer is not part of the measured time.
    if (core::parse_strict(billing::list_invoices(*d.pool, billing::InvoiceList::All).text).size() != kInvoices)
        state.SkipWithError("wrong number of invoices");
    for (auto _ : state) {
        core::JsonText answer = billing::list_invoices(*d.pool, billing::InvoiceList::All);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GetInvoices)->Unit(benchmark::kMillisecond)->Iterations(3);

// The billing page's ledger: its first page of 50 with the counts, totals and
// warnings of every row, as get_invoice_ledger answers it.
void BM_LedgerPage(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        core::JsonText answer = billing::ledger_page(*d.pool, billing::LedgerFilters{}, state.range(0), 0);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_LedgerPage)->Unit(benchmark::kMillisecond)->Arg(50)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
