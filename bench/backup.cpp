// Copying a 1 GiB encrypted database shaped as a practice's file grows:
// the program's own schema with every index it has, and many small rows
// (patients, their appointments, records, invoices with items and payments,
// the audit log's before-and-after texts of about 2 KB, the change log's
// rows), keyed by random ids as the program writes them
// (TALVENORA_BENCH_BACKUP_MB changes the size). Targets: a whole backup
// (copy and integrity check) within 3x `dd conv=fsync` of the same file, and
// a progress event at least every second through it.
//
//   Baseline        1 MiB blocks read and written, then fdatasync
//   SqlcipherExport sqlcipher_export into an attached file
//   BackupApi       the online backup API onto a file keyed alike
//   VacuumInto      VACUUM INTO (skipped when its output opens without the key)
//   ReadLockCopy    the program's copy: the file's bytes under a read
//                   transaction, hashed in the same pass (rollback journal;
//                   the WAL variant folds the log in first);
//                   ReadLockCopyBackwards the same in the checked copy's
//                   order (header, then from the end), without the hash
//   CheckedCopy     the program's copy with the integrity check of the
//                   written file beside it (export_checked_copy): compare
//                   with ReadLockCopy + IntegrityCheck, the two in turn
//   CreateBackup    "create_backup" whole (copy and check beside it, imaging,
//                   manifest), while a writer commits a row every 10 ms;
//                   counter writer_max_wait_ms is its longest commit,
//                   longest_progress_gap_ms the longest time without a
//                   progress event, ratio_to_dd its time over dd's,
//                   copied_ms when the copy had written its last byte and
//                   checked_ms when the check (and the copy's hash) had
//                   passed, both from the call
//   IntegrityCheck  the check alone on a finished copy, read through the
//                   file layer the backups use (pages counted);
//                   IntegrityCheckPlain the same check on a pooled
//                   connection of the source, without it
//   CompanionMerge  a restore's merge of an attachments companion of 10,000
//                   rows of 200 KB (TALVENORA_BENCH_MERGE_ROWS changes the
//                   count) into an empty live store, whole: hash, staged copy,
//                   merge in batches. Target: 20 s. CompanionMergeRowByRow is
//                   the merge alone with one commit per row, for comparison.
//
// Every copy is verified once (opens with the key, integrity_check, equal
// row counts); bytes_per_second is the source's size over the copy's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "backup/checked_copy.hpp"
#include "backup/copy.hpp"
#include "backup/keyed_options.hpp"
#include "backup/manual.hpp"
#include "backup/restore.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "documents/attachments.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

struct Source {
    testing::TempHome home;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<db::Pool> pool;
    fs::path path;
    fs::path out;
    // The same database in write-ahead-log mode, with a pool of its own.
    fs::path wal_path;
    std::shared_ptr<db::Pool> wal_pool;
    std::vector<std::pair<std::string, std::int64_t>> rows;  // table, count
    std::uint64_t bytes = 0;
};

// One practice's worth of rows per patient, in the caller's transaction,
// `patients` of them from number `first` on.
void add_practice_rows(db::Connection& c, std::int64_t first, std::int64_t patients) {
    auto patient = c.prepare(
        "INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, gender, address, city, notes) "
        "VALUES (?1, 'Ana María', 'García ' || ?2, 'ana' || ?2 || '@example.com', '+34 6' || (?2 % 100000000), "
        "date('1950-01-01', '+' || (?2 % 25000) || ' days'), 'female', 'Calle Mayor ' || (?2 % 300), 'Madrid', "
        "'Alergia a la penicilina. Revisión anual; prefiere citas por la tarde.')");
    auto appointment = c.prepare(
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
        "service_fee, notes) VALUES (lower(hex(randomblob(16))), ?1, date('2020-01-01', '+' || ((?2 * 7 + ?3 * 61) "
        "% 2500) || ' days'), '09:30', '10:00', CASE ?3 % 4 WHEN 0 THEN 'completed' WHEN 1 THEN 'scheduled' "
        "WHEN 2 THEN 'cancelled' ELSE 'completed' END, 'consultation', 45.0, 'Control y limpieza, sin "
        "incidencias.')");
    auto record = c.prepare(
        "INSERT INTO records (id, patient_id, record_type, title, content) VALUES (lower(hex(randomblob(16))), ?1, "
        "'note', 'Evolución', 'Paciente refiere mejoría. Exploración sin hallazgos relevantes. Se mantiene el "
        "tratamiento y se cita a control en seis meses. ' || hex(randomblob(96)))");
    auto invoice = c.prepare(
        "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, total, amount_paid) "
        "VALUES (?1, ?2, ?3, 'paid', date('2021-01-01', '+' || (?4 % 1800) || ' days'), 90.0, 90.0, 90.0)");
    auto item = c.prepare(
        "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) "
        "VALUES (lower(hex(randomblob(16))), ?1, 'Consulta de control', 1, 45.0, 45.0)");
    auto payment = c.prepare(
        "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, reference_number) "
        "VALUES (lower(hex(randomblob(16))), ?1, 90.0, CASE ?2 % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' ELSE "
        "'transfer' END, date('2021-01-01', '+' || (?2 % 1800) || ' days'), 'REF-' || ?2)");
    // The audit log keeps a row's text before and after each change.
    auto audit = c.prepare(
        "INSERT INTO audit_log (id, action, entity_type, entity_id, old_values, new_values, ip_address, user_agent) "
        "VALUES (lower(hex(randomblob(16))), 'update', 'patient', ?1, "
        "'{\"notes\":\"' || hex(randomblob(360)) || '\"}', '{\"notes\":\"' || hex(randomblob(360)) || '\"}', "
        "'127.0.0.1', 'Talvenora')");
    auto change = c.prepare(
        "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) "
        "VALUES (lower(hex(randomblob(16))), 'appointment', ?1, 'update', '{\"status\":\"completed\",\"notes\":\"' "
        "|| hex(randomblob(120)) || '\"}', ?2, 'device-bench')");
    for (std::int64_t n = first; n < first + patients; ++n) {
        const std::string id = fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull,
                                           static_cast<std::uint64_t>(n));
        patient.reset();
        patient.bind(1, id).bind(2, n).run();
        for (int a = 0; a < 6; ++a) {
            appointment.reset();
            appointment.bind(1, id).bind(2, n).bind(3, a).run();
        }
        for (int r = 0; r < 2; ++r) {
            record.reset();
            record.bind(1, id).run();
        }
        for (int v = 0; v < 2; ++v) {
            const std::string invoice_id = id + "-" + std::to_string(v);
            invoice.reset();
            invoice.bind(1, invoice_id).bind(2, fmt::format("F-{}-{}", n, v)).bind(3, id).bind(4, n * 2 + v).run();
            for (int i = 0; i < 2; ++i) {
                item.reset();
                item.bind(1, invoice_id).run();
            }
            payment.reset();
            payment.bind(1, invoice_id).bind(2, n * 2 + v).run();
        }
        for (int k = 0; k < 5; ++k) {
            audit.reset();
            audit.bind(1, id).run();
        }
        for (int k = 0; k < 10; ++k) {
            change.reset();
            change.bind(1, id).bind(2, n * 10 + k).run();
        }
    }
}

Source& source() {
    static Source* s = [] {
        setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
        auto* src = new Source;
        // The source lives to the end of the run (the benchmarks share it);
        // its folder, gigabytes of it, goes with the run.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(source().home.root(), ec);
        });
        src->app = std::make_unique<app::Application>();
        src->pool = db::open_database(std::nullopt, src->app->states, nullptr);
        src->path = src->pool->path();
        src->out = src->home.root() / "out";
        fs::create_directories(src->out);
        const char* mb = std::getenv("TALVENORA_BENCH_BACKUP_MB");
        const std::uint64_t target = static_cast<std::uint64_t>(mb ? std::atoll(mb) : 1024) * 1024 * 1024;
        auto c = db::Connection::open(testing::keyed_options(src->path, false));
        // Grown in batches until the file reaches its size, as a practice's
        // grows: row by row through every index.
        for (std::int64_t first = 0;; first += 1000) {
            db::Transaction tx(c);
            add_practice_rows(c, first, 1000);
            tx.commit();
            const auto pages = static_cast<std::uint64_t>(c.query_int("PRAGMA page_count"));
            if (pages * static_cast<std::uint64_t>(c.query_int("PRAGMA page_size")) >= target) break;
        }
        for (const char* table : {"patients", "appointments", "records", "invoices", "invoice_items", "payments",
                                  "audit_log", "sync_changelog"})
            src->rows.emplace_back(table, c.query_int(std::string("SELECT COUNT(*) FROM ") + table));
        c.close();
        src->bytes = fs::file_size(src->path);
        src->wal_path = src->home.root() / "wal.db";
        fs::copy_file(src->path, src->wal_path);
        db::Connection::open(testing::keyed_options(src->wal_path, false)).execute("PRAGMA journal_mode = WAL");
        src->wal_pool = db::Pool::open(testing::keyed_options(src->wal_path, false));
        return src;
    }();
    return *s;
}

// Opens with the key, passes integrity_check, row counts equal the source's.
bool verify(const fs::path& copy, std::string& why) {
    try {
        auto options = testing::keyed_options(copy, false);
        options.read_only = true;
        auto c = db::Connection::open(options);
        backup::check_integrity(c);
        for (const auto& [table, count] : source().rows) {
            if (c.query_int("SELECT COUNT(*) FROM " + table) != count) {
                why = "row counts of " + table + " differ";
                return false;
            }
        }
        if (c.query_int("PRAGMA user_version") != source().pool->query_int("PRAGMA user_version")) {
            why = "user_version lost";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

void clear(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    db::remove_sqlite_sidecars(p);
}

template <class F>
void run_copy(benchmark::State& state, const char* name, F&& copy) {
    Source& s = source();
    const fs::path dest = s.out / (std::string(name) + ".db");
    bool verified = false;
    for (auto _ : state) {
        state.PauseTiming();
        clear(dest);
        ::sync();
        state.ResumeTiming();
        try {
            copy(dest);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        if (!verified) {
            state.PauseTiming();
            std::string why;
            if (!verify(dest, why)) {
                state.SkipWithError(("copy failed verification: " + why).c_str());
                break;
            }
            verified = true;
            state.ResumeTiming();
        }
    }
    clear(dest);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
    state.counters["source_mib"] = static_cast<double>(s.bytes) / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------------------
// The attachments companion merge of a restore.

struct Companion {
    fs::path dir;
    fs::path file;
    std::string sha256;
    std::int64_t rows = 0;
    std::uint64_t bytes = 0;
};

Companion& companion() {
    static Companion* c = [] {
        setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
        auto* out = new Companion;
        std::string pattern = (fs::temp_directory_path() / "talvenora-merge-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        out->dir = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(companion().dir, ec);
        });
        out->file = out->dir / "backup.db.attachments";
        const char* n = std::getenv("TALVENORA_BENCH_MERGE_ROWS");
        out->rows = n ? std::atoll(n) : 10'000;
        auto store = documents::open_attachment_db(out->file);
        {
            auto conn = store->acquire();
            for (std::int64_t done = 0; done < out->rows; done += 250) {
                db::Transaction tx(*conn);
                auto st = conn->prepare(
                    "INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data) "
                    "VALUES ('org', printf('img-%06d', ?), hex(randomblob(32)), 'image/jpeg', 204800, "
                    "randomblob(204800))");
                for (std::int64_t i = done; i < std::min(out->rows, done + 250); ++i) {
                    st.reset();
                    st.bind(1, i);
                    st.run();
                }
                tx.commit();
            }
        }
        store->close();
        db::remove_sqlite_sidecars(out->file);
        out->sha256 = backup::sha256_file(out->file);
        out->bytes = fs::file_size(out->file);
        return out;
    }();
    return *c;
}

void fresh_live_store(const fs::path& live) {
    fs::remove(live);
    db::remove_sqlite_sidecars(live);
    documents::open_attachment_db(live)->close();
}

std::int64_t live_rows(const fs::path& live) {
    auto store = documents::open_attachment_db(live);
    auto n = store->query_int("SELECT COUNT(*) FROM attachments");
    store->close();
    return n;
}

static void BM_CompanionMerge(benchmark::State& state) {
    Companion& c = companion();
    const fs::path live = c.dir / "attachments.db";
    runtime::Runtime workers(1, 2);
    for (auto _ : state) {
        state.PauseTiming();
        fresh_live_store(live);
        state.ResumeTiming();
        backup::apply_attachments_companion(workers, c.file, live, c.sha256, "org");
    }
    if (live_rows(live) != c.rows) state.SkipWithError("not every row was merged");
    state.counters["rows"] = static_cast<double>(c.rows);
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes) * state.iterations());
}

// The merge step alone as one commit per row, the other way of doing it.
static void BM_CompanionMergeRowByRow(benchmark::State& state) {
    Companion& c = companion();
    const fs::path live = c.dir / "attachments.db";
    for (auto _ : state) {
        state.PauseTiming();
        fresh_live_store(live);
        state.ResumeTiming();
        auto from = documents::open_attachment_db(c.file);
        auto into = documents::open_attachment_db(live);
        {
            auto src = from->acquire();
            auto dst = into->acquire();
            std::vector<std::string> ids;
            {
                auto st = src->prepare("SELECT id FROM attachments WHERE org_id = 'org'");
                while (st.step()) ids.push_back(st.text(0));
            }
            auto read = src->prepare(
                "SELECT org_id, id, sha256, mime_type, byte_size, data FROM attachments WHERE org_id = ? AND id = ?");
            auto insert = dst->prepare(
                "INSERT OR IGNORE INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES (?, ?, ?, "
                "?, "
                "?, ?)");
            for (const auto& id : ids) {
                read.reset();
                read.bind(1, "org").bind(2, id);
                if (!read.step()) continue;
                auto data = read.blob(5);
                insert.reset();
                insert.bind(1, read.text(0)).bind(2, read.text(1)).bind(3, read.text(2)).bind(4, read.optional_text(3));
                insert.bind(5, read.int64(4)).bind_blob(6, data.data(), data.size());
                insert.run();
            }
        }
        into->close();
        from->close();
    }
    if (live_rows(live) != c.rows) state.SkipWithError("not every row was merged");
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes) * state.iterations());
}

}  // namespace

namespace {

// The plain sequential copy every backup is measured against.
void plain_copy(const fs::path& dest) {
    int in = ::open(source().path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) done += ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
    }
    ::fdatasync(out);
    ::close(out);
    ::close(in);
}

// Milliseconds of one run of `work`, after the page cache was written back.
template <class F>
double timed_ms(F&& work) {
    ::sync();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The same file copied by `dd conv=fsync`, as a person would measure the
// disk; -1 when dd did not run.
double dd_ms(const fs::path& dest) {
    const std::string command =
        "dd if='" + source().path.string() + "' of='" + dest.string() + "' bs=1M conv=fsync status=none";
    int rc = 0;
    const double ms = timed_ms([&] { rc = std::system(command.c_str()); });
    clear(dest);
    return rc == 0 ? ms : -1;
}

}  // namespace

static void BM_Baseline(benchmark::State& state) {
    run_copy(state, "baseline", plain_copy);
}

static void BM_SqlcipherExport(benchmark::State& state) {
    run_copy(state, "export", [](const fs::path& dest) {
        auto conn = source().pool->acquire();
        backup::export_with_sqlcipher(*conn, dest);
    });
}

static void BM_BackupApi(benchmark::State& state) {
    run_copy(state, "backup_api", [](const fs::path& dest) {
        auto conn = source().pool->acquire();
        auto to = db::Connection::open(testing::keyed_options(dest, true));
        sqlite3_backup* b = sqlite3_backup_init(to.handle(), "main", conn->handle(), "main");
        if (!b) throw std::runtime_error(sqlite3_errmsg(to.handle()));
        sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
    });
}

static void BM_VacuumInto(benchmark::State& state) {
    const fs::path probe = source().out / "vacuum_probe.db";
    clear(probe);
    {
        auto conn = source().pool->acquire();
        conn->prepare("VACUUM INTO ?").bind(1, probe.string()).run();
    }
    const bool plaintext = [&] {
        try {
            db::ConnectOptions o;
            o.path = probe;
            o.create = false;
            o.read_only = true;
            db::Connection::open(o);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    clear(probe);
    if (plaintext) {
        state.SkipWithError("VACUUM INTO writes a copy that opens without the key");
        return;
    }
    run_copy(state, "vacuum_into", [](const fs::path& dest) {
        auto conn = source().pool->acquire();
        conn->prepare("VACUUM INTO ?").bind(1, dest.string()).run();
    });
}

static void BM_ReadLockCopy(benchmark::State& state) {
    run_copy(state, "read_lock_copy", [](const fs::path& dest) {
        benchmark::DoNotOptimize(backup::export_database_copy(*source().pool, dest));
    });
}

// The same copy in the order the checked copy writes it: the header, then
// from the end of the file backwards (no hash in the same pass).
static void BM_ReadLockCopyBackwards(benchmark::State& state) {
    run_copy(state, "read_lock_copy_backwards", [](const fs::path& dest) {
        backup::CopyFollower follower;
        follower.out_of_order = true;
        benchmark::DoNotOptimize(backup::export_database_copy(*source().pool, dest, {}, follower));
    });
}

static void BM_ReadLockCopyWal(benchmark::State& state) {
    run_copy(state, "read_lock_copy_wal", [](const fs::path& dest) {
        benchmark::DoNotOptimize(backup::export_database_copy(*source().wal_pool, dest));
    });
}

// Counters: checked_at_copy_end, the share of its pages the check had read
// when the copy wrote its last chunk (0: none of the check overlapped);
// copy_written_ms, when that was (of the last run).
static void BM_CheckedCopy(benchmark::State& state) {
    std::atomic<std::uint64_t> pages{0}, checked{0};
    double overlap = 0, copy_ms = 0;
    run_copy(state, "checked_copy", [&](const fs::path& dest) {
        const auto t0 = std::chrono::steady_clock::now();
        pages = checked = 0;
        auto on_copy = [&](std::uint64_t done, std::uint64_t total) {
            if (done != total) return;
            copy_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (pages.load() > 0) overlap = static_cast<double>(checked.load()) / static_cast<double>(pages.load());
        };
        auto on_check = [&](std::uint64_t done, std::uint64_t total) {
            checked = done;
            pages = total;
        };
        benchmark::DoNotOptimize(backup::export_checked_copy(*source().pool, dest, on_copy, on_check));
    });
    state.counters["pages"] = static_cast<double>(pages.load());
    state.counters["checked_at_copy_end"] = overlap;
    state.counters["copy_written_ms"] = copy_ms;
}

// The integrity check of one finished copy, made once outside the timing.
static void BM_IntegrityCheck(benchmark::State& state) {
    Source& s = source();
    const fs::path copy = s.out / "check.db";
    clear(copy);
    backup::export_database_copy(*s.pool, copy);
    std::uint64_t pages = 0, reports = 0;
    for (auto _ : state) {
        try {
            backup::check_file_integrity(copy, [&](std::uint64_t, std::uint64_t t) {
                pages = t;
                ++reports;
            });
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    clear(copy);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["reports"] =
        static_cast<double>(reports) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

static void BM_IntegrityCheckPlain(benchmark::State& state) {
    Source& s = source();
    for (auto _ : state) {
        try {
            backup::check_integrity(*s.pool);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
}

// A whole manual backup with a writer committing beside it: "create_backup"
// as the interface calls it on the open (rollback-journal) database, and the
// same steps (checked copy, then manifest) on the write-ahead-log copy.
static void BM_CreateBackup(benchmark::State& state) {
    const bool wal = state.range(0) != 0;
    Source& s = source();
    const fs::path db_path = wal ? s.wal_path : s.path;
    const fs::path backups = s.path.parent_path() / "backups";
    double worst_ms = 0;
    int failures = 0;
    for (const auto& p : {s.path, s.wal_path}) {
        db::Connection::open(testing::keyed_options(p, false))
            .execute("CREATE TABLE IF NOT EXISTS bench_writes (t INTEGER)");
    }
    // The two yardsticks, measured in this same run and state of the disk.
    const fs::path yardstick = s.out / "yardstick.db";
    clear(yardstick);
    const double dd = dd_ms(yardstick);
    const double plain = timed_ms([&] { plain_copy(yardstick); });
    clear(yardstick);
    double backup_ms = 0, longest_gap_ms = 0, copy_ms = 0, check_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(backups, ec);
        fs::create_directories(backups, ec);
        ::sync();
        std::atomic<bool> stop{false};
        std::atomic<double> longest{0};
        std::atomic<int> failed{0};
        std::thread writer([&] {
            auto c = db::Connection::open(testing::keyed_options(db_path, false));
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                try {
                    c.execute("INSERT INTO bench_writes VALUES (1)");
                } catch (const std::exception&) {
                    ++failed;  // busy beyond the 5 s time-out
                }
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                if (ms > longest) longest = ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        double copied_at = -1, checked_at = -1;
        std::string failure;
        if (!wal) {
            // The longest the overlay waits for news: between the call and
            // its first event, between events, and from the last to the end.
            std::mutex m;
            auto previous = started;
            double gap = 0;
            const int id = s.app->events.subscribe([&](const std::string& name, const core::Json& payload) {
                if (name != "backup://progress") return;
                std::lock_guard lock(m);
                const auto now = std::chrono::steady_clock::now();
                gap = std::max(gap, std::chrono::duration<double, std::milli>(now - previous).count());
                previous = now;
                // The copy has written its last byte when the phase turns to
                // the check, and the check has passed when it turns to imaging.
                const double at = std::chrono::duration<double, std::milli>(now - started).count();
                const std::string phase = payload.value("phase", std::string());
                if (phase == "Checking" && copied_at < 0) copied_at = at;
                if (phase == "Backing up imaging" && checked_at < 0) checked_at = at;
            });
            core::Answer a = s.app->dispatcher.call("create_backup", core::Json::object());
            s.app->events.unsubscribe(id);
            if (!a.ok) failure = a.value.dump();
            const auto ended = std::chrono::steady_clock::now();
            std::lock_guard lock(m);
            gap = std::max(gap, std::chrono::duration<double, std::milli>(ended - previous).count());
            longest_gap_ms = std::max(longest_gap_ms, gap);
            copy_ms += copied_at;
            check_ms += checked_at;
        } else {
            try {
                const fs::path target = backups / "talvenora_backup_wal.db";
                backup::CopyResult copy = backup::write_backup_file(*s.wal_pool, target);
                backup::write_backup_manifest(s.app->runtime, target, target.filename().string(), "wal.db",
                                              "2026-01-01T00:00:00+00:00", std::nullopt, copy.sha256);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        backup_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        stop = true;
        writer.join();
        worst_ms = std::max(worst_ms, longest.load());
        failures += failed.load();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
    state.counters["writer_max_wait_ms"] = worst_ms;
    if (!wal) {
        state.counters["longest_progress_gap_ms"] = longest_gap_ms;
        const double runs = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
        state.counters["copied_ms"] = copy_ms / runs;
        state.counters["checked_ms"] = check_ms / runs;
    }
    state.counters["writer_failed_commits"] = failures;
    const double per_backup = backup_ms / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["dd_fsync_ms"] = dd;
    state.counters["baseline_ms"] = plain;
    if (dd > 0) state.counters["ratio_to_dd"] = per_backup / dd;
    if (plain > 0) state.counters["ratio_to_baseline"] = per_backup / plain;
}

BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SqlcipherExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BackupApi)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VacuumInto)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadLockCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadLockCopyBackwards)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadLockCopyWal)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CheckedCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IntegrityCheckPlain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CreateBackup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_CompanionMerge)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CompanionMergeRowByRow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
