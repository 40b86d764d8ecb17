// Patient search and the active list over 100,000 patients (or the number
// TALVENORA_BENCH_PATIENTS gives: the search's goals are read at 10,000,
// 100,000 and 300,000), each with an identity document in `identifiers`, as
// the commands run them (store call plus the JSON the interface receives).
// Run pinned to two cores (taskset -c 0,1) as the goals are stated.
//
// The answer road: get_patients and search_patients of one letter through
// the real dispatcher with the bridge's answer body, against SQLite writing
// the same rows as JSON itself (json_group_array of json_object) on the same
// encrypted file. Target: the command no slower than SQLite's own writing,
// read from BM_InterleavedGetPatientsToSqliteJson, which takes both in turns.
// The tree road (records, a tree of the list, the tree written) is measured
// alongside as the figure before the answers were written from their rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/application.hpp"
#include "core/json.hpp"
#include "core/json_list.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "patients/patient_store.hpp"
#include "patients/search_index.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

int patient_count() {
    const char* n = std::getenv("TALVENORA_BENCH_PATIENTS");
    return n ? std::atoi(n) : 100'000;
}
const int kPatients = patient_count();

const char* const kLastNames[] = {
    "Garcia",    "Hernandez", "Lopez",     "Martinez", "Gonzalez", "Perez",     "Rodriguez", "Sanchez", "Ramirez",
    "Cruz",      "Flores",    "Gomez",     "Morales",  "Vazquez",  "Reyes",     "Jimenez",   "Torres",  "Diaz",
    "Gutierrez", "Ruiz",      "Mendoza",   "Aguilar",  "Ortiz",    "Moreno",    "Castillo",  "Romero",  "Alvarez",
    "Mendez",    "Chavez",    "Rivera",    "Juarez",   "Ramos",    "Dominguez", "Herrera",   "Medina",  "Castro",
    "Vargas",    "Guzman",    "Velazquez", "Munoz",    "Rojas",    "Contreras", "Salazar",   "Luna",    "Ortega",
    "Santiago",  "Guerrero",  "Estrada",   "Bautista", "Cortes"};
const char* const kFirstNames[] = {"Ana",   "Luis",   "Maria", "Jose",  "Carmen", "Jorge",  "Lucia", "Pedro",
                                   "Sofia", "Miguel", "Elena", "Diego", "Paula",  "Javier", "Laura", "Raul"};

// One migrated database with the patients, shared by every benchmark.
struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, app->states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto st = conn->prepare(
            "INSERT INTO patients (id, first_name, last_name, email, phone, country, id_type, id_number, identifiers, "
            "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'MX', 'CURP', ?, ?, ?, ?, ?)");
        for (int i = 0; i < kPatients; ++i) {
            std::string curp = fmt::format("CURP{:08d}HDF", i);
            st.reset();
            // Every third surname is written with its accent, and every other
            // phone with spaces and a dash, as front desks type them.
            std::string phone = fmt::format("55{:08d}", (i * 7) % 100'000'000);
            if (i % 2) phone = phone.substr(0, 2) + " " + phone.substr(2, 4) + "-" + phone.substr(6);
            std::string last = kLastNames[(i / 16) % 50];
            if (i % 3 == 0 && last.size() > 3 && last.ends_with("ez")) last = last.substr(0, last.size() - 2) + "éz";
            st.bind(1, fmt::format("patient-{:06d}", i))
                .bind(2, fmt::format("{}{}", kFirstNames[i % 16], i))
                .bind(3, last)
                .bind(4, fmt::format("user{}@example.com", i))
                .bind(5, phone)
                .bind(6, curp)
                .bind(7,
                      fmt::format(R"([{{"type":"CURP","value":"{}"}},{{"type":"RFC","value":"RFC{:06d}"}}])", curp, i))
                .bind(8, i % 20 == 0 ? 0 : 1)
                .bind(9, "2025-01-01T00:00:00+00:00")
                .bind(10, "2025-01-01T00:00:00+00:00");
            st.run();
        }
        tx.commit();
        patients::ensure_search_index(*pool);  // built once, outside the measurements
    }
};

Data& data() {
    static Data d;
    return d;
}

core::Json as_json(const std::vector<patients::Patient>& list) {
    core::Json out = core::Json::array();
    for (const auto& p : list) out.push_back(patients::to_json(p));
    return out;
}

void run_search(benchmark::State& state, const char* query) {
    auto& pool = *data().pool;
    std::size_t found = 0;
    for (auto _ : state) {
        core::Json result = as_json(patients::search_patients(pool, query));
        found = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["matches"] = static_cast<double>(found);
}

}  // namespace

// A surname fragment: about 2% of the patients.
static void BM_SearchSurname(benchmark::State& s) {
    run_search(s, "zquez");
}
// One identifier value, found only inside the identifiers JSON (not in id_number).
static void BM_SearchIdentifierValue(benchmark::State& s) {
    run_search(s, "RFC004321");
}
// An id_number fragment matching one patient.
static void BM_SearchIdNumber(benchmark::State& s) {
    run_search(s, "CURP00054321");
}
// Nothing matches: the cost of looking at every row.
static void BM_SearchNoMatch(benchmark::State& s) {
    run_search(s, "qqzz");
}
// A short, common query: most rows match.
static void BM_SearchSingleLetter(benchmark::State& s) {
    run_search(s, "a");
}
// Baseline: the same search as a plain scan of every row, without the index.
static void run_scan(benchmark::State& state, const std::string& query) {
    auto& pool = *data().pool;
    std::size_t found = 0;
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            std::string("SELECT ") + patients::kPatientColumns +
            " FROM patients WHERE (is_active = 1 OR is_active IS NULL) AND (is_deleted = 0 OR is_deleted IS NULL) AND "
            "(first_name LIKE ?1 ESCAPE '\\' OR last_name LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\' OR phone "
            "LIKE ?1 ESCAPE '\\' OR id_number LIKE ?1 ESCAPE '\\' OR id_type LIKE ?1 ESCAPE '\\' OR (identifiers IS "
            "NOT "
            "NULL AND json_valid(identifiers) AND EXISTS (SELECT 1 FROM json_each(identifiers) je WHERE je.type = "
            "'object' AND json_extract(je.value, '$.value') LIKE ?1 ESCAPE '\\'))) ORDER BY last_name, first_name");
        st.bind(1, "%" + query + "%");
        core::Json result = core::Json::array();
        while (st.step()) result.push_back(patients::to_json(patients::read_patient(st)));
        found = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["matches"] = static_cast<double>(found);
}
static void BM_ScanSurname(benchmark::State& s) {
    run_scan(s, "zquez");
}
static void BM_ScanIdentifierValue(benchmark::State& s) {
    run_scan(s, "RFC004321");
}
static void BM_ScanNoMatch(benchmark::State& s) {
    run_scan(s, "qqzz");
}
BENCHMARK(BM_ScanSurname)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanIdentifierValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNoMatch)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SearchSurname)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIdentifierValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIdNumber)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSingleLetter)->Unit(benchmark::kMillisecond);

// The whole active list (the command has no paging): 95,000 patients.
static void BM_GetPatients(benchmark::State& state) {
    auto& pool = *data().pool;
    std::size_t n = 0;
    for (auto _ : state) {
        core::Json result = as_json(patients::get_patients(pool));
        n = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["patients"] = static_cast<double>(n);
}
BENCHMARK(BM_GetPatients)->Unit(benchmark::kMillisecond);

// The same list without building JSON: what the database read alone costs.
static void BM_GetPatientsRowsOnly(benchmark::State& state) {
    auto& pool = *data().pool;
    for (auto _ : state) {
        auto rows = patients::get_patients(pool);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_GetPatientsRowsOnly)->Unit(benchmark::kMillisecond);

// The one-time build of the folded search table in a database that lacks it.
static void BM_BuildSearchIndex(benchmark::State& state) {
    auto& pool = *data().pool;
    for (auto _ : state) {
        state.PauseTiming();
        pool.execute("DROP TRIGGER patients_search_ai; DROP TABLE patients_search;");
        state.ResumeTiming();
        benchmark::DoNotOptimize(patients::ensure_search_index(pool));
    }
}
BENCHMARK(BM_BuildSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- the answer road ---------------------------------------------------------

namespace {

constexpr const char* kActive = "WHERE (is_active = 1 OR is_active IS NULL) AND (is_deleted = 0 OR is_deleted IS NULL)";

// The search for one letter as search_patients ran it before the folded
// table (its trigram index served three characters or more only): every
// patient decrypted and folded on each call.
std::string search_where() {
    return std::string(kActive) +
           " AND (casefold(first_name) LIKE ?1 ESCAPE '\\' OR casefold(last_name) LIKE ?1 ESCAPE '\\' OR "
           "casefold(email) LIKE ?1 ESCAPE '\\' OR casefold(phone) LIKE ?1 ESCAPE '\\' OR "
           "casefold(id_number) LIKE ?1 ESCAPE '\\' OR casefold(id_type) LIKE ?1 ESCAPE '\\' OR "
           "(identifiers IS NOT NULL AND json_valid(identifiers) AND EXISTS (SELECT 1 FROM json_each(identifiers) je "
           "WHERE je.type = 'object' AND casefold(json_extract(je.value, '$.value')) LIKE ?1 ESCAPE '\\')))";
}

// SQLite writing the rows as JSON itself: every record column as a key.
std::string sqlite_json_sql(const std::string& where) {
    std::string object = "json_object(";
    std::string_view cols(patients::kPatientColumns);
    for (std::size_t start = 0; start < cols.size();) {
        std::size_t end = cols.find(',', start);
        if (end == std::string_view::npos) end = cols.size();
        std::string name(cols.substr(start, end - start));
        name.erase(0, name.find_first_not_of(' '));
        if (object.size() > 12) object += ", ";
        object += "'" + name + "', " + name;
        start = end + 1;
    }
    object += ")";
    return "SELECT json_group_array(" + object + ") FROM (SELECT " + patients::kPatientColumns + " FROM patients " +
           where + " ORDER BY last_name, first_name)";
}
void run_sqlite_json(benchmark::State& state, const std::string& where, const char* pattern) {
    auto& pool = *data().pool;
    const std::string sql = sqlite_json_sql(where);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        if (pattern) st.bind(1, pattern);
        st.step();
        std::string text = st.text(0);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The command through the real dispatcher, and the answer as the bridge
// sends it: a result written as text goes out as it stands, between the
// answer object's opening and closing (moved, not copied); any other is
// written into the answer body.
void run_command(benchmark::State& state, const char* name, const core::Json& args) {
    auto& app = *data().app;
    std::size_t bytes = 0;
    for (auto _ : state) {
        core::Answer a = app.dispatcher.call_as_sent(name, args);
        if (!a.ok) state.SkipWithError(core::answer_body(a).c_str());
        if (a.text) {
            bytes = a.text->size() + 7;
            benchmark::DoNotOptimize(*a.text);
        } else {
            std::string body = core::answer_body(a);
            bytes = body.size();
            benchmark::DoNotOptimize(body);
        }
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The tree road: the records, the list's tree, the answer object holding a
// copy of it, written by the tree writer.
template <class F>
void run_tree_road(benchmark::State& state, F&& records) {
    for (auto _ : state) {
        core::Json result = core::list_json(records());
        core::Json body = core::Json::object();
        body["ok"] = result;
        std::string text = body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

// get_patients through the dispatcher and SQLite's own JSON of the same
// rows, taken in turns within each iteration so that both meet the same
// load: "ratio" is the command's total time over SQLite's (goal: at most 1).
static void BM_InterleavedGetPatientsToSqliteJson(benchmark::State& state) {
    auto& app = *data().app;
    auto& pool = *data().pool;
    const std::string sql = sqlite_json_sql(kActive);
    using Clock = std::chrono::steady_clock;
    Clock::duration command{}, sqlite{};
    // One untimed round of each first, so the answer's size is known and
    // the pages are in the cache for both.
    benchmark::DoNotOptimize(app.dispatcher.call_as_sent("get_patients", core::Json::object()));
    benchmark::DoNotOptimize(pool.acquire()->prepare(sql).step());
    for (auto _ : state) {
        const auto t0 = Clock::now();
        core::Answer a = app.dispatcher.call_as_sent("get_patients", core::Json::object());
        if (!a.ok || !a.text) state.SkipWithError("get_patients gave no text answer");
        benchmark::DoNotOptimize(a.text);
        const auto t1 = Clock::now();
        {
            auto conn = pool.acquire();
            auto st = conn->prepare(sql);
            st.step();
            std::string text = st.text(0);
            benchmark::DoNotOptimize(text);
        }
        const auto t2 = Clock::now();
        command += t1 - t0;
        sqlite += t2 - t1;
    }
    const auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["command_ms"] = ms(command);
    state.counters["sqlite_ms"] = ms(sqlite);
    state.counters["ratio"] = ms(command) / ms(sqlite);
}
BENCHMARK(BM_InterleavedGetPatientsToSqliteJson)->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_SqliteJsonGetPatients(benchmark::State& s) {
    run_sqlite_json(s, kActive, nullptr);
}
static void BM_CommandGetPatients(benchmark::State& s) {
    run_command(s, "get_patients", core::Json::object());
}
// The whole list written as get_patients wrote it before its answer was
// sized once: into a buffer grown as it filled.
static void BM_GrownGetPatients(benchmark::State& state) {
    auto& pool = *data().pool;
    const std::string sql = std::string("SELECT ") + patients::kPatientColumns + " FROM patients " + kActive +
                            " ORDER BY last_name, first_name";
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        core::JsonWriter w;
        w.begin_array();
        while (st.step()) patients::write_patient_row(w, st);
        w.end_array();
        core::JsonText text = w.take();
        benchmark::DoNotOptimize(text.text);
    }
}
BENCHMARK(BM_GrownGetPatients)->Unit(benchmark::kMillisecond);
static void BM_TreeRoadGetPatients(benchmark::State& s) {
    run_tree_road(s, [] { return patients::get_patients(*data().pool); });
}
static void BM_SqliteJsonSearchLetter(benchmark::State& s) {
    run_sqlite_json(s, search_where(), "%a%");
}
static void BM_CommandSearchLetter(benchmark::State& s) {
    run_command(s, "search_patients", core::Json{{"query", "a"}});
}
static void BM_TreeRoadSearchLetter(benchmark::State& s) {
    run_tree_road(s, [] { return patients::search_patients(*data().pool, "a"); });
}
// What the interface asks since it asks for what it shows: the patients
// page's first 100 matches, the palette's first 15, and the count of all
// matches that the page asks for after drawing them. Compare with
// BM_CommandSearchLetter, the whole answer it asked for before.
static void BM_CommandSearchLetterFirst100(benchmark::State& s) {
    run_command(s, "search_patients", core::Json{{"query", "a"}, {"limit", 100}});
}
static void BM_CommandSearchLetterFirst15(benchmark::State& s) {
    run_command(s, "search_patients", core::Json{{"query", "a"}, {"limit", 15}});
}
static void BM_CommandSearchLetterCount(benchmark::State& s) {
    run_command(s, "search_patients_count", core::Json{{"query", "a"}});
}
// The one-letter count as it was read before each row kept its set of
// characters: every listed row's folded text, from the list's index.
static void BM_BeforeFoldedLetterCount(benchmark::State& state) {
    auto& pool = *data().pool;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM patients_search s INDEXED BY patients_search_order WHERE s.listed = 1 AND "
            "instr(s.folded, ?) > 0");
        st.bind(1, "a");
        st.step();
        n = st.int64(0);
    }
    state.counters["matches"] = static_cast<double>(n);
}
static void BM_CommandSearchSurname(benchmark::State& s) {
    run_command(s, "search_patients", core::Json{{"query", "zquez"}});
}
static void BM_CommandSearchSurnameFirst100(benchmark::State& s) {
    run_command(s, "search_patients", core::Json{{"query", "zquez"}, {"limit", 100}});
}
// The patients page's one call: its first 100 rows and the count of all.
static void BM_CommandSearchPageLetter(benchmark::State& s) {
    run_command(s, "search_patients_page", core::Json{{"query", "a"}, {"limit", 100}});
}
static void BM_CommandSearchPageSurname(benchmark::State& s) {
    run_command(s, "search_patients_page", core::Json{{"query", "vazquez"}, {"limit", 100}});
}
// A common surname typed without its accent: 2% of the patients, a third of
// them stored with the accent.
static void BM_CommandSearchPageCommonSurname(benchmark::State& s) {
    run_command(s, "search_patients_page", core::Json{{"query", "gonzalez"}, {"limit", 100}});
}
static void BM_CommandSearchPageTwoWords(benchmark::State& s) {
    run_command(s, "search_patients_page", core::Json{{"query", "maria gonzalez"}, {"limit", 100}});
}
static void BM_CommandSearchPagePhoneDigits(benchmark::State& s) {
    run_command(s, "search_patients_page", core::Json{{"query", "5500000007"}, {"limit", 100}});
}
// The same one-letter page as it was asked before: the scan of every
// patient for the first 100, then again for the count.
static void BM_BeforeSearchLetterFirst100AndCount(benchmark::State& state) {
    auto& pool = *data().pool;
    const std::string rows = std::string("SELECT ") + patients::kPatientColumns + " FROM patients " + search_where() +
                             " ORDER BY last_name, first_name, id LIMIT 100";
    const std::string count = "SELECT COUNT(*) FROM patients " + search_where();
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(rows);
        st.bind(1, "%a%");
        core::JsonWriter w;
        w.begin_array();
        while (st.step()) patients::write_patient_row(w, st);
        w.end_array();
        auto c = conn->prepare(count);
        c.bind(1, "%a%");
        c.step();
        benchmark::DoNotOptimize(w.text());
        benchmark::DoNotOptimize(c.int64(0));
    }
}
static void BM_BeforeSearchLetterFirst100(benchmark::State& state) {
    auto& pool = *data().pool;
    const std::string rows = std::string("SELECT ") + patients::kPatientColumns + " FROM patients " + search_where() +
                             " ORDER BY last_name, first_name, id LIMIT 100";
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(rows);
        st.bind(1, "%a%");
        core::JsonWriter w;
        w.begin_array();
        while (st.step()) patients::write_patient_row(w, st);
        w.end_array();
        benchmark::DoNotOptimize(w.text());
    }
}
BENCHMARK(BM_BeforeSearchLetterFirst100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeforeSearchLetterFirst100AndCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchPageLetter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchPageSurname)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchPageCommonSurname)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchPageTwoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchPagePhoneDigits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchLetterFirst100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchLetterFirst15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchLetterCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeforeFoldedLetterCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchSurname)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchSurnameFirst100)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SqliteJsonGetPatients)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandGetPatients)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRoadGetPatients)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJsonSearchLetter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandSearchLetter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeRoadSearchLetter)->Unit(benchmark::kMillisecond);
