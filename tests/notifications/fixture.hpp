// A private home with a freshly migrated "personal.db" as the open database,
// the real application's dispatcher, a signed-in user "u1", and a pinned clock
// and time zone.
#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "core/clock.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

// 2026-03-05T16:00:00Z, a Thursday: 10:00 in America/Chicago (CST, -06:00).
inline core::TimePoint pinned_now() {
    return core::TimePoint{std::chrono::seconds{1'772'726'400}};
}

class NotificationFixture : public CommandFixture {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        set_zone("America/Chicago");
        set_now(pinned_now());
        null_text_ = "(null)";
        CommandFixture::SetUp();
        sign_in("u1");
    }
    void TearDown() override {
        CommandFixture::TearDown();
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

private:
    std::optional<std::string> saved_tz_;
};

}  // namespace talvenora::testing
