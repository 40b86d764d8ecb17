// The full record list and the trend search over 100,000 clinical records of
// 2,000 patients, two thirds of them carrying vitals field values, as the
// commands run them (store call plus the JSON the interface receives; the
// record list also the way it was written before, through a tree).
// Targets: get_records under 1.5 s, the trend search under 0.5 s.
#include "records/records.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/json_list.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kRecords = 100'000;
constexpr int kPatients = 2'000;

// One migrated, encrypted database with the records, shared by every benchmark.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto patient = conn->prepare(
            "INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES (?, ?, 'Bench', "
            "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
        for (int p = 0; p < kPatients; ++p) {
            patient.reset();
            patient.bind(1, fmt::format("patient-{:05d}", p)).bind(2, fmt::format("P{}", p)).run();
        }
        auto record = conn->prepare(
            "INSERT INTO records (id, patient_id, appointment_id, record_type, title, content, template_id, "
            "field_values, created_at, updated_at) VALUES (?, ?, NULL, 'consultation', ?, ?, ?, ?, ?, ?)");
        for (int i = 0; i < kRecords; ++i) {
            const bool vitals = i % 3 != 0;
            std::string at =
                fmt::format("2025-{:02d}-{:02d}T{:02d}:{:02d}:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
            record.reset();
            record.bind(1, fmt::format("record-{:06d}", i))
                .bind(2, fmt::format("patient-{:05d}", i % kPatients))
                .bind(3, vitals ? "Vital signs" : "Consultation")
                .bind(4, fmt::format("Patient seen for follow-up number {}. Plan unchanged; review in two weeks.", i));
            if (vitals) {
                record.bind(5, "sys-vitals")
                    .bind(6, fmt::format(R"({{"temp":36.{},"hr":{},"rr":16,"bp":"120/80","spo2":"9{}",)"
                                         R"("weight":{}.5,"height":170}})",
                                         i % 10, 60 + i % 40, i % 10, 50 + i % 50));
            } else {
                record.bind(5, nullptr).bind(6, nullptr);
            }
            record.bind(7, at).bind(8, at).run();
        }
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    static Data d;
    return d;
}

}  // namespace

// The list as get_records answers it: the records written as text.
static void BM_GetRecords(benchmark::State& state) {
    auto& pool = *data().pool;
    std::size_t n = 0;
    for (auto _ : state) {
        auto records = records::get_records(pool);
        n = records.size();
        core::JsonText out = core::list_text(records);
        benchmark::DoNotOptimize(out);
    }
    state.counters["records"] = static_cast<double>(n);
}

// The same answer by the tree road it took before: a tree of the whole list,
// then its text.
static void BM_GetRecordsThroughATree(benchmark::State& state) {
    auto& pool = *data().pool;
    for (auto _ : state) {
        std::string out = core::dump_compact(core::list_json(records::get_records(pool)));
        benchmark::DoNotOptimize(out);
    }
}

static void BM_TrendablePatientsVitals(benchmark::State& state) {
    auto& pool = *data().pool;
    const std::vector<std::string> keys = {"temp", "hr", "rr", "bp", "spo2", "weight", "height"};
    std::size_t n = 0;
    for (auto _ : state) {
        auto ids = records::get_patients_with_trendable_values(pool, keys);
        core::Json out = core::Json::array();
        for (auto& id : ids) out.push_back(id);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["patients"] = static_cast<double>(n);
}

BENCHMARK(BM_GetRecords)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GetRecordsThroughATree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TrendablePatientsVitals)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
