// Catch-up between two computers, the answering side: computer A holds
// 10,000 patients, each changed in 10 fields, one field per write through the
// write path (100,000 stamped changes in A's log). The case builds every page
// a peer asking from position 0 receives, each written as SyncMessage text as
// it would go on the link.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"
#include "lan/data/catch_up_page.hpp"
#include "lan/net/data_port.hpp"
#include "lan/wire/messages.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kPatients = 10'000;
const char* const kFields[] = {"first_name", "last_name", "phone",  "email", "address",
                               "city",       "country",   "gender", "notes", "postal_code"};

struct ComputerA {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    ComputerA() {
        db::install_field_capture_hook();
        auto path = home.data_dir() / "a.db";
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
        pool->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO patients "
            "(id, first_name, last_name) SELECT printf('p%05d', i), 'Ana', 'Ruiz' FROM n");
        pool->execute("DELETE FROM sync_changelog; DELETE FROM sync_field_capture");
        // Each patient's ten fields, one write each, in one transaction per patient.
        for (int i = 1; i <= kPatients; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p%05d", i);
            db::WriteScope w(*pool);
            for (const char* f : kFields) w.update_row("patients", id, core::Json{{f, std::string(f) + "-" + id}});
            w.commit();
        }
    }
    ~ComputerA() { pool->close(); }
};

ComputerA& computer_a() {
    static ComputerA a;
    return a;
}

}  // namespace

static void BM_BuildAllCatchUpPages(benchmark::State& state) {
    auto& a = computer_a();
    const std::int64_t changes = a.pool->query_int("SELECT COUNT(*) FROM sync_changelog");
    std::int64_t pages = 0, entries = 0, bytes = 0;
    for (auto _ : state) {
        pages = entries = bytes = 0;
        lan::wire::SyncRequestPayload request;
        for (;;) {
            auto page = lan::data::build_catch_up_page(*a.pool, request, "dev-a", lan::kCatchUpPageBudget);
            const std::string text = lan::wire::write_sync_message(lan::wire::SyncMessage{page});
            ++pages;
            entries += static_cast<std::int64_t>(page.changes.size());
            bytes += static_cast<std::int64_t>(text.size());
            if (!page.has_more) break;
            request.since_version = page.current_version;
            request.since_change_id = page.current_change_id;
        }
    }
    state.counters["changes"] = static_cast<double>(changes);
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAllCatchUpPages)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
