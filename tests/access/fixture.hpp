// A migrated, encrypted database in a private home, published to a real
// application whose dispatcher runs behind the access permission filter.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "access/access_cache.hpp"
#include "access/session_state.hpp"
#include "app/application.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "support/temp_home.hpp"

namespace talvenora::access_test {

struct AccessApp {
    testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    app::Application app;
    std::shared_ptr<access::AccessCache> cache;
    std::shared_ptr<access::SessionState> session;
    std::atomic<int> access_changed{0};

    AccessApp();
    ~AccessApp();

    core::Answer call(const std::string& name, const core::Json& args = core::Json::object());
    core::Json ok(const std::string& name, const core::Json& args = core::Json::object());
    std::string error(const std::string& name, const core::Json& args = core::Json::object());

    // Runs a statement text directly on the database.
    void exec(const std::string& sql);
    std::int64_t count(const std::string& sql);
    std::optional<std::string> text(const std::string& sql);

    // Signs `user_id` in (none signs out) and refreshes the access.
    void sign_in(std::optional<std::string> user_id);
    void refresh();
};

}  // namespace talvenora::access_test
