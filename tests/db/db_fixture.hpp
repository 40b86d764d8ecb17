// Shared set-up of the database tests: a private application-data folder,
// an event recorder and helpers to read a real database file.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "db/migrations/runner.hpp"
#include "platform/paths.hpp"
#include "schema_dump.hpp"
#include "support/temp_home.hpp"

namespace talvenora::db::testing {

inline std::string data_file(const std::string& name) {
    return std::string(TALVENORA_DB_TEST_DATA) + "/" + name;
}

// Records every event emitted on a bus.
struct EventLog {
    explicit EventLog(core::EventBus& bus) {
        bus.subscribe([this](const std::string& name, const core::Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload);
        });
    }
    std::vector<core::Json> payloads(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<core::Json> out;
        for (const auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, core::Json>> events;
};

class DbTest : public ::testing::Test {
protected:
    ::talvenora::testing::TempHome home;
    core::SharedStates states;
    core::EventBus events;

    std::filesystem::path app_dir() { return platform::app_data_dir(); }

    // A keyed pool on a file of the application-data folder, without the
    // opening routine (for building older schemas).
    std::shared_ptr<Pool> raw_pool(const std::string& file) {
        return Pool::open(db_connect_options("sqlite:" + (app_dir() / file).string() + "?mode=rwc"));
    }

    // Runs steps first..last (1-based) on the pool, as an earlier version
    // of the program would have left the file.
    static void run_steps(Pool& pool, int first, int last) {
        for (const auto& step : migration_steps()) {
            if (step.number >= first && step.number <= last) step.run(pool);
        }
    }
};

// Every row of every table, as text, for comparing two states of a file.
inline std::map<std::string, std::vector<std::string>> dump_rows(Connection& conn) {
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::string> tables;
    {
        auto st = conn.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "AND name NOT LIKE 'chat\\_messages\\_fts\\_%' ESCAPE '\\' "
            "AND name NOT LIKE 'patients\\_search\\_trigrams\\_%' ESCAPE '\\' ORDER BY name");
        while (st.step()) tables.push_back(st.text(0));
    }
    for (const auto& t : tables) {
        auto st = conn.prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid");
        auto& rows = out[t];
        while (st.step()) {
            std::string row;
            for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
            rows.push_back(row);
        }
    }
    return out;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace talvenora::db::testing
