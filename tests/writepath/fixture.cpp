#include "fixture.hpp"

#include <gtest/gtest.h>

#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"

namespace talvenora::writepath_test {

MigratedDatabase::MigratedDatabase() {
    db::install_field_capture_hook();
    auto path = home.data_dir() / "org-test.db";
    pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
    db::run_migrations(*pool, nullptr);
}

MigratedDatabase::~MigratedDatabase() {
    if (pool) pool->close();
}

std::int64_t MigratedDatabase::count(const std::string& sql) { return pool->query_int(sql); }

std::optional<std::string> MigratedDatabase::text(const std::string& sql) {
    auto conn = pool->acquire();
    auto st = conn->prepare(sql);
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
}

AppDatabase::AppDatabase() { app.states.manage(std::make_shared<db::DatabasePool>(pool)); }

core::Answer AppDatabase::call(const std::string& name, const core::Json& args) {
    return app.dispatcher.call(name, args);
}

core::Json AppDatabase::ok(const std::string& name, const core::Json& args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
}

std::string AppDatabase::error(const std::string& name, const core::Json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

}  // namespace talvenora::writepath_test
