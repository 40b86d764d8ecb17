// The command fixture with the access state at hand: the application's
// access cache and signed-in session (its dispatcher filters every command
// through that cache), and a count of the access-changed events it sent.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "access/access_cache.hpp"
#include "access/session_state.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

class AccessFixture : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        cache_ = app_->states.try_get<access::AccessCache>();
        session_ = app_->states.try_get<access::SessionState>();
        ASSERT_TRUE(cache_ && session_);
        app_->events.subscribe([this](const std::string& name, const core::Json&) {
            if (name == access::kAccessChangedEvent) ++access_changed_;
        });
    }

    // Signs `user_id` in (none signs out) and refreshes the access.
    void sign_in(std::optional<std::string> user_id) {
        session_->set_user_id(std::move(user_id));
        refresh();
    }
    void refresh() { access::refresh_access_role(app_->states, app_->events); }

    std::shared_ptr<access::AccessCache> cache_;
    std::shared_ptr<access::SessionState> session_;
    std::atomic<int> access_changed_{0};
};

}  // namespace talvenora::testing
