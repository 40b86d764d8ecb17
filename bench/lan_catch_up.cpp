// Catch-up between two computers: computer A holds 10,000 patients, each
// changed in 10 fields, one field per write through the write path (100,000
// stamped changes in A's log); computer B holds the same patients as they
// were before the writes.
//
// - BuildAllCatchUpPages: every page a peer asking from position 0 receives,
//   each written as SyncMessage text as it would go on the link.
// - BareCopy: the baseline; A's 10,000 final rows and 100,000 stamps put into
//   B by INSERT OR REPLACE in one transaction.
// - InProcessCatchUp: pages built on A, written and read back as SyncMessage
//   text, applied on B until B's cursor asks for no further page.
// - TwoComputers: two `talvenora --headless` processes on 127.0.0.1 finding
//   each other by unicast discovery, each with its own home, credential
//   folder and machine id. B joined A by invitation while A held the 10,000
//   patients (its first copy and catch-up done); A's 100,000 writes are then
//   made on A's file while both are stopped. A starts, then B; the time runs
//   from B's start until B prints "[SyncBridge] Sync response processed"
//   with A's last position.
// The ratio InProcessCatchUp / BareCopy is the cost of catching up.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"
#include "lan/data/catch_up_page.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/page_apply.hpp"
#include "lan/net/data_port.hpp"
#include "lan/wire/messages.hpp"
#include "lan_core.hpp"
#include "platform/keyring_backend.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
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

// B: the same 10,000 patients as A before its writes. Each run starts from a
// copy of that file, made outside the timing.
struct ComputerB {
    talvenora::testing::TempHome home;
    std::filesystem::path file, pristine;
    std::shared_ptr<db::Pool> pool;
    ComputerB() {
        file = home.data_dir() / "b.db";
        pristine = home.data_dir() / "b-before.db";
        std::filesystem::create_directories(file.parent_path());
        {
            auto p = db::Pool::open(db::db_connect_options("sqlite:" + pristine.string() + "?mode=rwc"));
            db::run_migrations(*p, nullptr);
            p->execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO "
                "patients (id, first_name, last_name) SELECT printf('p%05d', i), 'Ana', 'Ruiz' FROM n");
            p->execute("DELETE FROM sync_changelog; DELETE FROM sync_field_capture");
            p->execute("PRAGMA wal_checkpoint(TRUNCATE)");
            p->close();
        }
    }
    // B as it was before A's writes.
    void reset() {
        if (pool) pool->close();
        pool.reset();
        for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + tail);
        std::filesystem::copy_file(pristine, file);
        pool = db::Pool::open(db::db_connect_options("sqlite:" + file.string() + "?mode=rwc"));
    }
    ~ComputerB() {
        if (pool) pool->close();
    }
};

ComputerB& computer_b() {
    static ComputerB b;
    return b;
}

// ---- two processes --------------------------------------------------------

const std::string kPractice = "org-practice";

struct Core : bench::LanCore {
    std::string line(const std::string& prefix, std::chrono::seconds limit) const {
        return process->wait_for_line(prefix, limit);
    }
    // Starts the core on its own data with its practice open and sync on.
    void start(const std::string& targets) {
        launch(targets);
        call("crypto_bootstrap");  // made on the first start, refused on the next
        ok("switch_organization_database", {{"organizationId", kPractice}});
    }
    void start_sync(const std::string& name) const { LanCore::start_sync(kPractice, name); }
    // Its practice file, opened from here with the key in its credential folder.
    std::shared_ptr<db::Pool> open_practice_file() const {
        std::filesystem::path file;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home / "data"))
            if (e.path().filename() == kPractice + ".db") file = e.path();
        auto key = core::base64_decode(
            platform::make_file_keyring(home / "keys")->get(db::kKeyringService, db::kDbKeyAccount));
        if (file.empty() || !key) throw std::runtime_error(device_id + ": no practice file or key");
        db::ConnectOptions o = db::plain_connect_options("sqlite:" + file.string() + "?mode=rw");
        o.key = db::SecretBytes(std::move(*key));
        return db::Pool::open(o);
    }
};

struct TwoCores {
    talvenora::testing::TempHome home;
    Core a, b;
    std::string targets;
    std::int64_t last_position = 0;

    TwoCores() {
        a.device_id = "a1000000000000000000000000000000";
        b.device_id = "b2000000000000000000000000000000";
        for (Core* c : {&a, &b}) {
            c->discovery_port = bench::free_udp_port();
            c->home = home.root() / c->device_id;
            targets += (targets.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(c->discovery_port);
        }
        // A's practice with the 10,000 patients.
        a.start(targets);
        a.stop();
        {
            auto pool = a.open_practice_file();
            pool->execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO "
                "patients (id, first_name, last_name) SELECT printf('p%05d', i), 'Ana', 'Ruiz' FROM n");
            pool->close();
        }
        // B joins and takes its first copy.
        a.start(targets);
        a.start_sync("Front desk");
        const std::string code = a.ok("local_sync_create_invite", {{"deviceId", a.device_id}})["code"];
        b.start(targets);
        b.ok("local_sync_join_with_invite", {{"inviteCode", code}});
        b.start_sync("Desk 1");
        if (b.line("[LocalSync] Snapshot imported: ", std::chrono::seconds(120)).empty())
            throw std::runtime_error("B did not receive its first copy");
        if (b.line("[SyncBridge] Sync response processed: ", std::chrono::seconds(60)).empty())
            throw std::runtime_error("B did not catch up after its first copy");
        b.stop();
        a.stop();
        // A's 100,000 field writes, one field per write through the write path.
        auto pool = a.open_practice_file();
        for (int i = 1; i <= kPatients; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p%05d", i);
            db::WriteScope w(*pool);
            for (const char* f : kFields) w.update_row("patients", id, core::Json{{f, std::string(f) + "-" + id}});
            w.commit();
        }
        last_position = lan::data::current_change_position(*pool);
        pool->close();
    }
};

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

static void BM_BareCopy(benchmark::State& state) {
    auto& a = computer_a();
    auto& b = computer_b();
    // A's final rows and stamps, read once.
    struct Row {
        std::string id;
        std::vector<std::string> values;
    };
    struct Stamp {
        std::string id, field, at, device;
    };
    std::vector<Row> rows;
    std::vector<Stamp> stamps;
    {
        auto conn = a.pool->acquire();
        std::string columns;
        for (const char* f : kFields) columns += std::string(", ") + f;
        auto st = conn->prepare("SELECT id" + columns + " FROM patients ORDER BY id");
        while (st.step()) {
            Row r{st.text(0), {}};
            for (int i = 1; i <= 10; ++i) r.values.push_back(st.text(i));
            rows.push_back(std::move(r));
        }
        auto ts = conn->prepare(
            "SELECT entity_id, field_name, updated_at, device_id FROM field_timestamps WHERE entity_type = "
            "'patient' ORDER BY entity_id, field_name");
        while (ts.step()) stamps.push_back({ts.text(0), ts.text(1), ts.text(2), ts.text(3)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
        auto conn = b.pool->acquire();
        db::Transaction tx(*conn);
        std::string columns, marks;
        for (const char* f : kFields) {
            columns += std::string(", ") + f;
            marks += ", ?";
        }
        auto row = conn->prepare("INSERT OR REPLACE INTO patients (id" + columns + ") VALUES (?" + marks + ")");
        for (const Row& r : rows) {
            row.reset();
            row.bind(1, r.id);
            for (std::size_t i = 0; i < r.values.size(); ++i) row.bind(static_cast<int>(i) + 2, r.values[i]);
            row.run();
        }
        auto stamp = conn->prepare(
            "INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
            "VALUES ('patient', ?, ?, ?, ?)");
        for (const Stamp& t : stamps) {
            stamp.reset();
            stamp.bind(1, t.id).bind(2, t.field).bind(3, t.at).bind(4, t.device);
            stamp.run();
        }
        tx.commit();
    }
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["stamps"] = static_cast<double>(stamps.size());
}
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_InProcessCatchUp(benchmark::State& state) {
    auto& a = computer_a();
    auto& b = computer_b();
    std::int64_t pages = 0, landed = 0;
    // Where the time of the last run went: building pages on A, writing and
    // reading them as text, applying them on B.
    std::chrono::steady_clock::duration build{}, write{}, parse{}, apply{};
    for (auto _ : state) {
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
        pages = 0;
        build = write = parse = apply = {};
        std::optional<lan::wire::SyncRequestPayload> request = lan::wire::SyncRequestPayload{};
        while (request) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto built = lan::data::build_catch_up_page(*a.pool, *request, "dev-a", lan::kCatchUpPageBudget);
            const auto t1 = std::chrono::steady_clock::now();
            const std::string text = lan::wire::write_sync_message(lan::wire::SyncMessage{built});
            const auto t2 = std::chrono::steady_clock::now();
            const auto page = std::get<lan::wire::SyncResponsePayload>(lan::wire::parse_sync_message(text));
            const auto t3 = std::chrono::steady_clock::now();
            lan::data::apply_sync_response(*b.pool, page, {}, "dev-b", nullptr, nullptr);
            request = lan::data::read_peer_sync_cursor(*b.pool, lan::data::page_cursor_fields(page));
            const auto t4 = std::chrono::steady_clock::now();
            build += t1 - t0;
            write += t2 - t1;
            parse += t3 - t2;
            apply += t4 - t3;
            ++pages;
        }
        state.PauseTiming();
        landed = b.pool->query_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'patient'");
        state.ResumeTiming();
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["stamps_landed"] = static_cast<double>(landed);
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    state.counters["build_ms"] = ms(build);
    state.counters["write_ms"] = ms(write);
    state.counters["parse_ms"] = ms(parse);
    state.counters["apply_ms"] = ms(apply);
}
BENCHMARK(BM_InProcessCatchUp)->Unit(benchmark::kMillisecond)->Iterations(3);

// One run: B has caught up afterwards, so a second would find nothing to do.
static void BM_TwoComputers(benchmark::State& state) {
    db::install_field_capture_hook();
    static TwoCores cores;
    std::int64_t reached = 0;
    std::chrono::steady_clock::duration first_page{};
    for (auto _ : state) {
        cores.a.start(cores.targets);
        cores.a.start_sync("Front desk");
        const auto begin = std::chrono::steady_clock::now();
        cores.b.start(cores.targets);
        cores.b.start_sync("Desk 1");
        // Until B holds its first page: starting, finding A, the handshake.
        if (cores.b.line("[SyncBridge] Received sync response: ", std::chrono::seconds(300)).empty()) {
            state.SkipWithError("B received no page");
            break;
        }
        first_page = std::chrono::steady_clock::now() - begin;
        for (;;) {
            const std::string page = cores.b.line("[SyncBridge] Sync response processed: ", std::chrono::seconds(300));
            if (page.empty()) {
                state.SkipWithError("B did not reach A's last position");
                break;
            }
            reached = std::stoll(page.substr(page.find("version=") + 8));
            if (reached >= cores.last_position) break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        cores.b.stop();
        cores.a.stop();
    }
    state.counters["last_position"] = static_cast<double>(cores.last_position);
    state.counters["reached"] = static_cast<double>(reached);
    state.counters["first_page_ms"] = std::chrono::duration<double, std::milli>(first_page).count();
}
BENCHMARK(BM_TwoComputers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
