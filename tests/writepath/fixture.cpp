#include "fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "branding/profile_commands.hpp"
#include "db/backup_run_lock.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/write_path_commands.hpp"

namespace talvenora::writepath_test {

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One database migrated from empty per build of this test program, shared by
// its processes (CTest runs each test in a process of its own) through a
// folder in the build tree named after the program's own size and time. The
// folder holds the test database key beside the file, so that every process
// opens the copies with the same key. The migration run is slow and the same
// each time; every fixture starts from a copy of its result.
fs::path template_file() {
    static const fs::path file = [] {
        const fs::path exe = fs::read_symlink("/proc/self/exe");
        const std::string stamp = std::to_string(fs::file_size(exe)) + "-" +
                                  std::to_string(fs::last_write_time(exe).time_since_epoch().count());
        const fs::path cache = TALVENORA_WRITEPATH_CACHE;
        const fs::path dir = cache / stamp;
        db::install_field_capture_hook();
        if (!fs::exists(dir / "ready")) {
            fs::create_directories(cache);
            for (const auto& e : fs::directory_iterator(cache))  // earlier builds' templates
                if (e.path().filename().string().find(stamp) == std::string::npos) {
                    std::error_code ec;
                    fs::remove_all(e.path(), ec);
                }
            const fs::path work = cache / (stamp + ".tmp-" + std::to_string(::getpid()));
            fs::create_directories(work);
            db::SecretBytes key = db::get_or_create_db_key();
            {
                std::ofstream out(work / "key.bin", std::ios::binary);
                out.write(reinterpret_cast<const char*>(key.bytes().data()), static_cast<std::streamsize>(key.size()));
            }
            auto pool =
                db::Pool::open(db::db_connect_options("sqlite:" + (work / "template.db").string() + "?mode=rwc"));
            db::run_migrations(*pool, nullptr);
            pool->close();
            std::ofstream(work / "ready").put('1');
            std::error_code ec;
            fs::rename(work, dir, ec);  // another process may have won the race
            if (ec) fs::remove_all(work, ec);
        }
        std::string key = read_all(dir / "key.bin");
        db::store_recovered_db_key(db::SecretBytes(core::Bytes(key.begin(), key.end())));
        return dir / "template.db";
    }();
    return file;
}

}  // namespace

MigratedDatabase::MigratedDatabase() {
    const fs::path from = template_file();
    auto path = home.data_dir() / "org-test.db";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(from, path);
    pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
    db::run_migrations(*pool, nullptr);  // at the current version: only the capture triggers are checked
}

MigratedDatabase::~MigratedDatabase() {
    if (pool) pool->close();
}

std::int64_t MigratedDatabase::count(const std::string& sql) {
    return pool->query_int(sql);
}

std::optional<std::string> MigratedDatabase::text(const std::string& sql) {
    auto conn = pool->acquire();
    auto st = conn->prepare(sql);
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
}

AppDatabase::AppDatabase() {
    if (!app.registry.find("get_database_health")) db::register_write_path_commands(app.registry);
    if (!app.registry.find("get_practice_profile")) branding::register_branding_profile_commands(app.registry);
    if (!app.states.try_get<db::BackupRunLock>()) app.states.manage(std::make_shared<db::BackupRunLock>());
    app.states.manage(std::make_shared<db::DatabasePool>(pool));
}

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
