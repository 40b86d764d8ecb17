// A migrated, encrypted organization database in a private temporary home,
// published as the application's DatabasePool so that commands reach it
// through the real dispatcher.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "support/temp_home.hpp"

namespace talvenora::writepath_test {

// A migrated database file under a private home (no application around it).
struct MigratedDatabase {
    testing::TempHome home;
    std::shared_ptr<db::Pool> pool;

    MigratedDatabase();
    ~MigratedDatabase();

    std::int64_t count(const std::string& sql);
    std::optional<std::string> text(const std::string& sql);
};

// The real application (registry, dispatcher, runtime) with the database
// published, the write-path and profile commands registered when the
// application did not register them already, and a BackupRunLock managed.
struct AppDatabase : MigratedDatabase {
    app::Application app;
    AppDatabase();
    core::Answer call(const std::string& name, const core::Json& args = core::Json::object());
    // The result of a command that must succeed (fails the test otherwise).
    core::Json ok(const std::string& name, const core::Json& args = core::Json::object());
    // The error text of a command that must fail.
    std::string error(const std::string& name, const core::Json& args = core::Json::object());
};

}  // namespace talvenora::writepath_test
