// A private home with a freshly migrated "personal.db" opened as the open
// database, and the real application's dispatcher to call commands through.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/application.hpp"
#include "branding/branding_commands.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "patients/commands.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<app::Application>();
        // The application registers every domain's commands; these two are
        // added here only while the assembled list does not hold them yet.
        if (!app_->registry.find("create_patient")) patients::register_patient_commands(app_->registry);
        if (!app_->registry.find("get_branding")) branding::register_branding_commands(app_->registry);
        pool_ = ::talvenora::testing::open_fresh_database(std::nullopt, app_->states);
    }
    void TearDown() override {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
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
    // Runs SQL on the open database.
    void sql(const std::string& text) { pool_->execute(text); }
    std::int64_t sql_int(const std::string& text) { return pool_->query_int(text); }
    std::string sql_text(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        return st.step() ? st.text(0) : std::string("(no row)");
    }

    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace talvenora::testing
