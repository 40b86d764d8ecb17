// The dental lists and the treatment report over a large practice, as the
// commands run them (store call plus the JSON the interface receives):
//   get_treatment_items for a patient with 50 items among 10^5 invoice lines
//   (target under 20 ms), get_dental_report over 10^5 items and lines (under
//   300 ms), get_patients_with_odontograms over 10^5 findings (under 100 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "dental/odontogram.hpp"
#include "dental/treatment.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// With 50 items and 50 findings each, this makes 100,000 of both.
constexpr int kPatients = 2'000;
constexpr int kItemsPerPatient = 50;     // 10^5 items, each billed on one line
constexpr int kFindingsPerPatient = 50;  // 10^5 findings
// Must divide kItemsPerPatient: 50 / 10 gives five whole invoices for each patient. Otherwise an
// invoice opened for one patient would also take lines of the next.
constexpr int kLinesPerInvoice = 10;

const char* const kStatuses[] = {"planned", "approved", "completed", "cancelled"};
const char* const kCurrencies[] = {"MXN", "USD", "eur", ""};
const char* const kCodes[] = {"caries", "filling", "crown", "missing", "rct"};

struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // All rows go in under one transaction; with a commit for each insert the setup would take
        // far longer.
        db::Transaction tx(*conn);
        auto patient = conn->prepare("INSERT INTO patients (id, first_name, last_name) VALUES (?, 'Ana', ?)");
        auto item = conn->prepare(
            "INSERT INTO dental_treatment_items (id, patient_id, tooth_fdi, status, sequence, cost, invoice_item_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        auto invoice = conn->prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, currency) VALUES (?, ?, ?, ?, "
            "'2030-01-01', ?)");
        auto line = conn->prepare(
            "INSERT INTO invoice_items (id, invoice_id, description, total, item_type, reference_id, created_at) "
            "VALUES (?, ?, 'Treatment', ?, 'dental_treatment', ?, '2030-01-01 10:00:00')");
        auto finding = conn->prepare(
            "INSERT INTO dental_conditions (id, patient_id, tooth_fdi, condition_code, detected_at) VALUES (?, ?, ?, "
            "?, "
            "?)");
        // Counts items across all patients, while i restarts for each. Ids, invoices and amounts
        // follow n; tooth and sequence follow i.
        int n = 0;
        for (int p = 0; p < kPatients; ++p) {
            const std::string pid = fmt::format("patient-{:05d}", p);
            patient.reset();
            patient.bind(1, pid).bind(2, fmt::format("Ruiz{}", p)).run();
            for (int i = 0; i < kItemsPerPatient; ++i, ++n) {
                const std::string item_id = fmt::format("item-{:06d}", n);
                // Integer division groups ten items: items 20 to 29 all go to inv-000002.
                const std::string invoice_id = fmt::format("inv-{:06d}", n / kLinesPerInvoice);
                const std::string line_id = fmt::format("line-{:06d}", n);
                // Opens an invoice at its first item, before any line refers to it. Within this
                // branch n is a multiple of 10, so n % 70 == 0 picks every seventh invoice: 1,429
                // of the 10,000 are cancelled.
                if (n % kLinesPerInvoice == 0) {
                    invoice.reset();
                    invoice.bind(1, invoice_id)
                        .bind(2, invoice_id)
                        .bind(3, pid)
                        .bind(4, n % 70 == 0 ? "cancelled" : "sent")
                        .bind(5, kCurrencies[(n / kLinesPerInvoice) % 4])
                        .run();
                }
                line.reset();
                // The line's total uses the same formula as the item's cost below, so billed and
                // planned amounts agree: item 125 costs 10 + 35 = 45 on both sides. Change them
                // together.
                line.bind(1, line_id).bind(2, invoice_id).bind(3, 10.0 + n % 90).bind(4, item_id).run();
                item.reset();
                // Line and item name each other, the line by reference_id and the item by
                // invoice_item_id. Teeth run from 11 to 18. The sequence is left empty where i is
                // a multiple of 7, which is 8 of each patient's 50 items.
                item.bind(1, item_id)
                    .bind(2, pid)
                    .bind(3, 11 + i % 8)
                    .bind(4, kStatuses[n % 4])
                    .bind(5, i % 7 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i))
                    .bind(6, 10.0 + n % 90)
                    .bind(7, line_id)
                    .run();
            }
            for (int f = 0; f < kFindingsPerPatient; ++f) {
                finding.reset();
                // Tooth and code repeat together after 40 findings, so the last ten have the same
                // pairs as the first ten, with later times. Finding 12 is dated 10:00:12.012.
                finding.bind(1, fmt::format("finding-{}-{}", p, f))
                    .bind(2, pid)
                    .bind(3, 11 + f % 8)
                    .bind(4, kCodes[f % 5])
                    .bind(5, fmt::format("2030-01-01 10:00:{:02d}.{:03d}", f % 60, f))
                    .run();
            }
        }
        tx.commit();
        // Gives the query planner statistics for the full tables, since the commit comes first.
        pool->execute("ANALYZE");
    }
};

// The rows are seeded on the first call and shared by all three benchmarks, which only read them.
Data& data() {
    static Data d;
    return d;
}

// Converts a list element by element through the dental::to_json overload for its type, so that
// the timing includes building the JSON.
template <class T>
core::Json as_json(const std::vector<T>& list) {
    core::Json out = core::Json::array();
    for (const auto& x : list) out.push_back(dental::to_json(x));
    return out;
}

void BM_GetTreatmentItems(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        // A patient from the middle of the table, owning items 50,000 to 50,049. The id exists
        // only while kPatients is above 1,000.
        core::Json out = as_json(dental::get_treatment_items(*d.pool, "patient-01000"));
        if (out.size() != kItemsPerPatient) state.SkipWithError("wrong item count");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetTreatmentItems)->Unit(benchmark::kMillisecond);

void BM_GetDentalReport(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        // Takes no patient, so it works over all items and lines; the conversion to JSON is timed
        // with it.
        core::Json out = dental::to_json(dental::get_dental_report(*d.pool));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetDentalReport)->Unit(benchmark::kMillisecond);

void BM_GetPatientsWithOdontograms(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        core::Json out(dental::get_patients_with_odontograms(*d.pool));
        // Every patient has findings, so the answer must hold each patient once: 2,000 entries,
        // not one for each of the 100,000 findings.
        if (out.size() != kPatients) state.SkipWithError("wrong patient count");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetPatientsWithOdontograms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
