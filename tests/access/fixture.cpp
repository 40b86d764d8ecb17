/*
 * Builds an application over a migrated SQLite database and gives access tests their calls into
 * it. The constructor hands the pool to the application, settles on one cache and one session,
 * then puts the filter on the dispatcher and starts counting access-changed events. Commands
 * therefore pass the same cache that the tests inspect, while raw SQL goes straight to the pool
 * and needs a refresh before the access follows it.
 */
#include "fixture.hpp"

#include <gtest/gtest.h>

#include "access/commands.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"

namespace talvenora::access_test {

AccessApp::AccessApp() {
    db::install_field_capture_hook();
    auto path = home.data_dir() / "org-access.db";
    // The mode rwc lets SQLite create the file when it does not exist yet.
    pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
    db::run_migrations(*pool, nullptr);
    app.states.manage(std::make_shared<db::DatabasePool>(pool));

    // The application may already hold these; the tests use whichever it has.
    cache = app.states.try_get<access::AccessCache>();
    if (!cache) {
        cache = std::make_shared<access::AccessCache>();
        app.states.manage(cache);
    }
    session = app.states.try_get<access::SessionState>();
    if (!session) {
        session = std::make_shared<access::SessionState>();
        app.states.manage(session);
    }
    // The commands are added only if the application has not registered them already.
    if (!app.registry.find("get_my_permissions")) access::register_access_commands(app.registry);
    // The filter holds its own shared pointer to the cache and asks it on each call, so a refresh
    // takes effect from the next command.
    app.dispatcher.set_permission_filter(
        [c = cache](const std::string& name) { return access::command_permission_filter(*c, name); });
    app.events.subscribe([this](const std::string& name, const core::Json&) {
        if (name == access::kAccessChangedEvent) ++access_changed;
    });
}

AccessApp::~AccessApp() {
    // The runtime stops before the pool closes, so its work does not meet a closed pool.
    app.runtime.stop();
    if (pool) pool->close();
}

core::Answer AccessApp::call(const std::string& name, const core::Json& args) {
    return app.dispatcher.call(name, args);
}

core::Json AccessApp::ok(const std::string& name, const core::Json& args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
}

std::string AccessApp::error(const std::string& name, const core::Json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
    // An error that is not a plain string is returned as its JSON text.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

void AccessApp::exec(const std::string& sql) {
    pool->execute(sql);
}

std::int64_t AccessApp::count(const std::string& sql) {
    return pool->query_int(sql);
}

std::optional<std::string> AccessApp::text(const std::string& sql) {
    auto conn = pool->acquire();
    auto st = conn->prepare(sql);
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
}

void AccessApp::sign_in(std::optional<std::string> user_id) {
    // The id has to be set first, because the refresh reads the user from the session.
    session->set_user_id(std::move(user_id));
    refresh();
}

void AccessApp::refresh() {
    access::refresh_access_role(app.states, app.events);
}

}  // namespace talvenora::access_test
