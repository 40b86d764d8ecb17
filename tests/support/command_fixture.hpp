// The real application on a freshly migrated database in a private home, and
// what a domain's tests do with it: call commands through the real
// dispatcher, and read or write the database directly.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override { open_app(); }
    void TearDown() override { close_app(); }

    // Starts the application and opens a fresh database as its open one:
    // "personal.db" without an organization, else that organization's.
    void open_app(const std::optional<std::string>& organization = std::nullopt) {
        start_app();
        pool_ = open_fresh_database(organization, app_->states);
    }
    // Starts the application with no database open, as a computer is before
    // anyone has opened one; pool() must not be used then.
    void start_app() { app_ = std::make_unique<app::Application>(); }
    void close_app() {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
    }

    virtual core::Answer call(const std::string& name, const core::Json& args = core::Json::object()) {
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
    // Runs statements on the open database.
    void sql(const std::string& text) { pool_->execute(text); }
    std::int64_t sql_int(const std::string& text) { return pool_->query_int(text); }
    // The first row's first column: "(no row)" without a row, `null_text_`
    // for NULL.
    std::string sql_text(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        if (!st.step()) return "(no row)";
        return st.is_null(0) ? null_text_ : st.text(0);
    }
    // The first row's first column; none without a row or for NULL.
    std::optional<std::string> sql_optional(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    }
    // Every row's first column joined with "|", NULL as `null_text_`.
    std::string sql_list(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        std::string out;
        while (st.step()) out += (out.empty() ? "" : "|") + (st.is_null(0) ? null_text_ : st.text(0));
        return out;
    }

    // How sql_text and sql_list show NULL: empty, like an empty text, unless
    // a fixture's tests tell the two apart.
    std::string null_text_;
    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace talvenora::testing
