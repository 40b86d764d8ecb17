// Snapshot export and import of 50,000 patients, 20,000 inventory items and
// 80,000 stock movements, on migrated, encrypted databases. (With the
// current columns, 200,000 movements beside the same patients and items make
// a document of about 146 MB, past the 104,857,600-byte cap that every export
// keeps, so the export refuses that volume; 80,000 stay below it.) The import runs
// into an empty database and is set against a bare copy of the same rows
// (prepared INSERTs of the values in one transaction); the aim is an import
// at most 3x the bare copy. Peak resident memory is reported as peak_rss_mb
// (the process so far) and, for the import and the copy alone, as
// import_peak_rss_mb and copy_peak_rss_mb (the document itself included).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/data/snapshot.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kPatients = 50000;
constexpr int kItems = 20000;
constexpr int kMovements = 80000;

std::shared_ptr<db::Pool> open_db(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    auto pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
    db::run_migrations(*pool, nullptr);
    return pool;
}

void fill(db::Pool& pool) {
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    auto p = conn->prepare(
        "INSERT INTO patients (id, first_name, last_name, email, phone, city, notes) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < kPatients; ++i) {
        const std::string n = std::to_string(i);
        p.reset();
        p.bind(1, "p-" + n).bind(2, "First" + n).bind(3, "Last" + n).bind(4, "p" + n + "@example.com");
        p.bind(5, "+52 55 " + n).bind(6, "Monterrey").bind(7, "Allergic to nothing in particular");
        p.run();
    }
    auto it = conn->prepare(
        "INSERT INTO inventory_items (id, name, sku, unit, quantity_in_stock, cost_per_unit) VALUES (?, ?, ?, 'unit', "
        "?, ?)");
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        it.reset();
        it.bind(1, "it-" + n).bind(2, "Item " + n).bind(3, "SKU" + n).bind(4, 10.0 * (kMovements / kItems));
        it.bind(5, 1.25);
        it.run();
    }
    auto m = conn->prepare(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, notes) VALUES "
        "(?, ?, 'add', 10.0, 'manual', 'restock')");
    for (int i = 0; i < kMovements; ++i) {
        m.reset();
        m.bind(1, "m-" + std::to_string(i)).bind(2, "it-" + std::to_string(i % kItems));
        m.run();
    }
    tx.commit();
}

struct Bench {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> source, target;
    std::string bytes;
    Bench() {
        db::install_field_capture_hook();
        source = open_db(home.data_dir() / "source.db");
        target = open_db(home.data_dir() / "target.db");
        fill(*source);
        try {
            bytes = lan::data::export_snapshot(*source, "dev-a", "org-a").bytes;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            auto conn = source->acquire();
            for (const char* t : {"patients", "inventory_items", "inventory_transactions"}) {
                auto st = conn->prepare(std::string("SELECT COUNT(*) FROM pragma_table_info('") + t + "')");
                st.step();
                std::fprintf(stderr, "%s: %lld columns\n", t, static_cast<long long>(st.int64(0)));
            }
            throw;
        }
    }
    void clear_target() {
        target->execute(
            "DELETE FROM inventory_transactions; DELETE FROM inventory_items; DELETE FROM patients; DELETE FROM "
            "field_timestamps");
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The resident high-water mark since the last reset_peak_rss(), from
// /proc/self/status (0 where the kernel does not offer it). The reset first
// hands freed heap back, so what earlier steps left resident is not counted.
void reset_peak_rss() {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
double peak_rss_since_reset_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    std::fclose(f);
    return kb / 1024.0;
}

}  // namespace

static void BM_Export(benchmark::State& state) {
    auto& b = bench();
    std::size_t size = 0;
    for (auto _ : state) size = lan::data::export_snapshot(*b.source, "dev-a", "org-a").bytes.size();
    state.counters["document_mb"] = static_cast<double>(size) / 1048576.0;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(2);

static void BM_ImportIntoEmpty(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.clear_target();
        reset_peak_rss();
        state.ResumeTiming();
        lan::data::import_snapshot(*b.target, b.bytes, std::nullopt);
    }
    // The import's own high-water mark (the document already in memory), and
    // the process's whole-run peak.
    state.counters["import_peak_rss_mb"] = peak_rss_since_reset_mb();
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ImportIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(2);

// Reading the document alone (no database work).
static void BM_ReadDocument(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) benchmark::DoNotOptimize(lan::data::read_snapshot_document(b.bytes));
}
BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same rows copied by prepared INSERTs from the source, in one transaction.
static void BM_BareCopy(benchmark::State& state) {
    auto& b = bench();
    struct Copy {
        const char* select;
        const char* insert;
        int columns;
    };
    const Copy copies[] = {
        {"SELECT id, first_name, last_name, email, phone, city, notes, created_at, updated_at FROM patients",
         "INSERT INTO patients (id, first_name, last_name, email, phone, city, notes, created_at, updated_at) VALUES "
         "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
         9},
        {"SELECT id, name, sku, unit, quantity_in_stock, cost_per_unit, created_at, updated_at FROM inventory_items",
         "INSERT INTO inventory_items (id, name, sku, unit, quantity_in_stock, cost_per_unit, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         8},
        {"SELECT id, item_id, transaction_type, quantity, reference_type, notes, created_at FROM "
         "inventory_transactions ORDER BY rowid",
         "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, notes, "
         "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
         7},
    };
    for (auto _ : state) {
        state.PauseTiming();
        b.clear_target();
        // The rows are read beforehand, as the import's document is.
        std::vector<std::vector<std::vector<std::string>>> rows(3);
        {
            auto conn = b.source->acquire();
            for (int t = 0; t < 3; ++t) {
                auto st = conn->prepare(copies[t].select);
                while (st.step()) {
                    std::vector<std::string> r;
                    for (int c = 0; c < copies[t].columns; ++c) r.push_back(st.text(c));
                    rows[t].push_back(std::move(r));
                }
            }
        }
        reset_peak_rss();
        state.ResumeTiming();
        auto conn = b.target->acquire();
        db::Transaction tx(*conn);
        for (int t = 0; t < 3; ++t) {
            auto st = conn->prepare(copies[t].insert);
            for (const auto& r : rows[t]) {
                st.reset();
                for (int c = 0; c < copies[t].columns; ++c) st.bind(c + 1, r[c]);
                st.run();
            }
        }
        tx.commit();
    }
    state.counters["copy_peak_rss_mb"] = peak_rss_since_reset_mb();
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
