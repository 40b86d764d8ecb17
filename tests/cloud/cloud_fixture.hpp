// The cloud commands' test bed: a private home, the fake cloud service on
// 127.0.0.1 as the configured cloud API base, the trace log in the private
// temporary folder, and the real application with its dispatcher.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "cloud/commands.hpp"
#include "core/json.hpp"
#include "core/trace.hpp"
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

struct CloudTest : ::testing::Test {
    TempHome home;
    FakeCloud cloud;
    std::unique_ptr<ScopedEnv> base{std::make_unique<ScopedEnv>("TALVENORA_API_BASE_URL", cloud.url())};
    app::Application application;
    std::shared_ptr<access::SessionState> session;

    CloudTest() {
        core::set_trace_folder(home.tmp_dir());
        session = application.states.try_get<access::SessionState>();
        if (!session) {
            session = std::make_shared<access::SessionState>();
            application.states.manage(session);
        }
        // The application registers the cloud commands itself once they are in its list.
        if (!application.registry.find("qf_api_request")) cloud::register_cloud_commands(application.registry);
    }
    ~CloudTest() override { core::set_trace_folder({}); }

    core::Answer call(const std::string& name, const core::Json& args) {
        return application.dispatcher.call(name, args);
    }

    // The error text of a call that must fail.
    std::string error_of(const std::string& name, const core::Json& args) {
        core::Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
        return a.ok ? std::string() : a.value.get<std::string>();
    }

    core::Json value_of(const std::string& name, const core::Json& args) {
        core::Answer a = call(name, args);
        EXPECT_TRUE(a.ok) << name << " failed: " << a.value.dump();
        return a.value;
    }

    std::string trace() const { return read_file(home.tmp_dir() / "talvenora-trace.log"); }

    static std::string user_reply(const std::string& id, const std::string& email) {
        return R"({"success":true,"data":{"user":{"id":")" + id + R"(","email":")" + email + R"("}}})";
    }
};

}  // namespace talvenora::testing
