// A private home with a freshly migrated "personal.db" as the open database,
// the real application's dispatcher, a signed-in user "u1", and a pinned clock
// and time zone.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

// 2026-03-05T16:00:00Z, a Thursday: 10:00 in America/Chicago (CST, -06:00).
inline core::TimePoint pinned_now() {
    return core::TimePoint{std::chrono::seconds{1'772'726'400}};
}

class NotificationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        set_zone("America/Chicago");
        set_now(pinned_now());
        app_ = std::make_unique<app::Application>();
        pool_ = ::talvenora::testing::open_fresh_database(std::nullopt, app_->states);
        sign_in("u1");
    }
    void TearDown() override {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
        core::Clock::set_source({});
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static void set_zone(const std::string& zone) {
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    static void set_now(core::TimePoint t) {
        core::Clock::set_source([t] { return t; });
    }
    void sign_in(std::optional<std::string> user) {
        app_->states.try_get<access::SessionState>()->set_user_id(std::move(user));
    }

    core::Answer call(const std::string& name, const core::Json& args = core::Json::object()) {
        return app_->dispatcher.call(name, args);
    }
    // The result of a command that must succeed.
    core::Json ok(const std::string& name, const core::Json& args = core::Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // The error text of a command that must fail.
    std::string error(const std::string& name, const core::Json& args = core::Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    db::Pool& pool() { return *pool_; }
    void sql(const std::string& text) { pool_->execute(text); }
    std::int64_t sql_int(const std::string& text) { return pool_->query_int(text); }
    // The first row's first column; "(no row)" without a row, "(null)" for NULL.
    std::string sql_text(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        if (!st.step()) return "(no row)";
        return st.is_null(0) ? std::string("(null)") : st.text(0);
    }
    // Every row's first column joined with "|".
    std::string sql_list(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        std::string out;
        while (st.step()) out += (out.empty() ? "" : "|") + (st.is_null(0) ? std::string("(null)") : st.text(0));
        return out;
    }

    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;

private:
    std::optional<std::string> saved_tz_;
};

}  // namespace talvenora::testing
