// A write whose transaction cannot start or commit is refused with the
// catalogued code of its step, the database's text after the step's words,
// so the interface words it in the person's language; a refusal with a code
// of its own (a restore waiting for the restart) comes through as it stands,
// whichever step met it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "billing/fixture.hpp"
#include "billing/tx.hpp"
#include "core/refusals.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "db/write_path.hpp"
#include "db/write_refusal.hpp"
#include "inventory/scope.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class TransactionRefusals : public BillingFixture {};

TEST_F(TransactionRefusals, AStepThatCannotStartOrCommitIsRefusedByItsCode) {
    // A pool that gives no connection: no transaction can start on it.
    auto closed = db::Pool::open(db::db_connect_options("sqlite:" + db::active_database_path(app_->states).string()));
    closed->close();
    const std::string no_connection = "attempted to acquire a connection on a closed pool";
    const std::string committed = "the write was already committed";
    // A scope already committed: committing it again fails with a text of the
    // database layer's own.
    auto commit_twice = [&](const std::function<void(db::WriteScope&)>& commit) {
        db::WriteScope w(pool());
        w.commit();
        commit(w);
    };
    struct Case {
        const char* step;
        std::function<void()> run;
        const char* code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"billing start", [&] { billing::begin_write(*closed, "FAILED_START_VOID_PAYMENT"); },
         "FAILED_START_VOID_PAYMENT", "Failed to start void_payment tx: " + no_connection},
        {"billing commit",
         [&] { commit_twice([](db::WriteScope& w) { billing::commit_write(w, "FAILED_COMMIT_ADD_PAYMENT"); }); },
         "FAILED_COMMIT_ADD_PAYMENT", "Failed to commit add_payment tx: " + committed},
        {"inventory start", [&] { inventory::begin_write(*closed, "FAILED_START_BATCH_UPDATE"); },
         "FAILED_START_BATCH_UPDATE", "Failed to start batch update tx: " + no_connection},
        {"inventory commit",
         [&] { commit_twice([](db::WriteScope& w) { inventory::commit_write(w, "FAILED_COMMIT_STOCK_PLACEMENT"); }); },
         "FAILED_COMMIT_STOCK_PLACEMENT", "Failed to commit stock placement: " + committed},
        {"visits start",
         [&] {
             std::optional<db::WriteScope> w;
             visits::open_write(w, *closed, "TRANSACTION_START_FAILED");
         },
         "TRANSACTION_START_FAILED", "Transaction start failed: " + no_connection},
        {"visits commit",
         [&] { commit_twice([](db::WriteScope& w) { visits::commit_write(w, "FAILED_COMMIT_COMPLETE_VISIT"); }); },
         "FAILED_COMMIT_COMPLETE_VISIT", "Failed to commit complete_visit tx: " + committed},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.step << " did not fail";
        } catch (const core::CommandError& e) {
            EXPECT_EQ(e.code(), c.code) << c.step;
            EXPECT_EQ(std::string(e.what()), c.text) << c.step;
            // The database's words are the one part the interface fills in.
            EXPECT_EQ(e.params(), std::vector<std::string>{c.text.substr(c.text.find(": ") + 2)}) << c.step;
        }
    }
}

TEST_F(TransactionRefusals, ARefusalWithItsOwnCodePassesEveryWritesStart) {
    const std::string invoice_id = invoice({line("Cleaning", 1, 100)});
    const auto file = db::active_database_path(app_->states);
    db::refuse_writers(file, core::CommandError(std::string(core::kRestorePending), "A restore waits."));
    // Lifted however the cases end: the refusal belongs to the file, for the process.
    struct Allow {
        std::filesystem::path file;
        ~Allow() { db::allow_writers(file); }
    } allow{file};
    struct Case {
        const char* command;
        Json args;
    };
    const std::vector<Case> cases = {
        {"add_payment", {{"input", {{"invoice_id", invoice_id}, {"amount", 10}, {"payment_method", "cash"}}}}},
        {"create_inventory_item", {{"input", {{"name", "Gloves"}}}}},
        {"create_appointment",
         {{"input", {{"patient_id", "p1"}, {"date", "2025-03-20"}, {"start_time", "09:00"}, {"end_time", "10:00"}}}}},
    };
    for (const Case& c : cases) {
        core::Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.code, core::kRestorePending) << c.command << ": " << a.value.dump();
        EXPECT_EQ(a.value, Json("A restore waits.")) << c.command;
    }
    db::allow_writers(file);
    EXPECT_TRUE(call("create_inventory_item", {{"input", {{"name", "Gloves"}}}}).ok);
}

}  // namespace
}  // namespace talvenora::testing
