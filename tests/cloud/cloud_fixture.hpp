// The cloud commands' test bed: the command fixture's private home and real
// application, the fake cloud service on 127.0.0.1 as the configured cloud
// API base, and the trace log in the private temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "core/trace.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The cloud commands need no database: the application starts with none open
// (a fixture that needs one opens it in its own SetUp).
struct CloudTest : CommandFixture {
    FakeCloud cloud;
    std::unique_ptr<ScopedEnv> base{std::make_unique<ScopedEnv>("TALVENORA_API_BASE_URL", cloud.url())};
    std::shared_ptr<access::SessionState> session;

    CloudTest() { core::set_trace_folder(home_.tmp_dir()); }
    ~CloudTest() override { core::set_trace_folder({}); }

    void SetUp() override {
        start_app();
        take_session();
    }

    // The application's signed-in session, which the cloud commands set.
    void take_session() {
        session = app_->states.try_get<access::SessionState>();
        ASSERT_TRUE(session);
    }

    std::string trace() const { return read_file(home_.tmp_dir() / "talvenora-trace.log"); }

    static std::string user_reply(const std::string& id, const std::string& email) {
        return R"({"success":true,"data":{"user":{"id":")" + id + R"(","email":")" + email + R"("}}})";
    }
};

}  // namespace talvenora::testing
