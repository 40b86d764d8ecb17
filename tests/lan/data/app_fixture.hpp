// An organization database opened by the real application, with its
// dispatcher to call commands through and the events it sends recorded.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

class LanDataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<app::Application>();
        pool_ = ::talvenora::testing::open_fresh_database(std::string("org-lan"), app_->states);
        app_->events.subscribe([this](const std::string& name, const core::Json& payload) {
            std::lock_guard<std::mutex> lock(events_mutex_);
            events_.emplace_back(name, payload);
        });
    }
    void TearDown() override {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
    }

    core::Answer call(const std::string& name, const core::Json& args = core::Json::object()) {
        return app_->dispatcher.call(name, args);
    }
    core::Json ok(const std::string& name, const core::Json& args = core::Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    std::string error(const std::string& name, const core::Json& args = core::Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    void sql(const std::string& text) { pool_->execute(text); }
    std::int64_t sql_int(const std::string& text) { return pool_->query_int(text); }
    std::string sql_text(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        return st.step() ? st.text(0) : std::string("(no row)");
    }
    std::vector<core::Json> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        std::vector<core::Json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }

    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

}  // namespace talvenora::testing
