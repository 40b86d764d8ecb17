// How a failure caught around a database step reaches people: a refusal with
// its own code as it stands, anything else as the fault it is.
#include "db/db_error.hpp"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <functional>
#include <stdexcept>

#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "temp_folder.hpp"

using namespace talvenora;
using db::testing::TempFolder;

namespace {

// A refusal of a kind of its own, as a backup's failure is.
struct OwnKindOfRefusal : core::CommandError {
    explicit OwnKindOfRefusal(const core::CommandError& refusal) : core::CommandError(refusal) {}
};

// The failure a real database gives for a second row with the same key.
db::DbError unique_failure(const TempFolder& dir) {
    db::ConnectOptions o;
    o.path = dir / "a.db";
    o.key = db::SecretBytes(core::Bytes(32, 7));
    auto conn = db::Connection::open(o);
    conn.execute("CREATE TABLE t (id TEXT PRIMARY KEY); INSERT INTO t VALUES ('a')");
    try {
        conn.execute("INSERT INTO t VALUES ('a')");
    } catch (const db::DbError& e) {
        return e;
    }
    throw std::logic_error("the second row was accepted");
}

// What throw_refusal_or_fault lets out of a handler that caught `failure`.
std::exception_ptr passed_on(const std::function<void()>& failure) {
    try {
        try {
            failure();
        } catch (const std::exception& e) {
            db::throw_refusal_or_fault(e);
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

TEST(DbErrorPassing, RefusalsKeepTheirCodeAndFaultsStayFaults) {
    TempFolder dir;
    const db::DbError unique = unique_failure(dir);
    struct Case {
        const char* name;
        std::function<void()> failure;
        // Empty: the failure must come out as it went in, not as a refusal.
        std::string code;
    } cases[] = {
        {"a refusal raised inside the database layer",
         [] { throw db::DbError(core::refusal("FAILED_GET_APP_DATA_FOLDER", {"no HOME"})); },
         "FAILED_GET_APP_DATA_FOLDER"},
        {"a broken constraint", [&] { throw unique; }, std::string(core::kConstraintUnique)},
        {"a database failure of our own", [] { throw db::DbError("disk I/O error", SQLITE_IOERR); }, ""},
        {"a failure outside the database", [] { throw std::runtime_error("bad_alloc of sorts"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = passed_on(c.failure);
        ASSERT_TRUE(out);
        try {
            std::rethrow_exception(out);
        } catch (const core::CommandError& e) {
            EXPECT_EQ(e.code(), c.code);
        } catch (const db::DbError& e) {
            EXPECT_EQ(c.code, "") << "came out as a fault: " << e.what();
            EXPECT_EQ(std::string(e.what()), "disk I/O error");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.code, "") << "came out as a fault: " << e.what();
            EXPECT_EQ(std::string(e.what()), "bad_alloc of sorts");
        }
    }
}

TEST(DbErrorPassing, ARefusalOfItsOwnKindGoesOnAsThatKind) {
    auto out = passed_on([] { throw OwnKindOfRefusal(core::refusal("DATABASE_STILL_OPENING")); });
    try {
        std::rethrow_exception(out);
    } catch (const OwnKindOfRefusal& e) {
        EXPECT_EQ(e.code(), "DATABASE_STILL_OPENING");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "lost its kind: " << e.what();
    }
}

TEST(DbErrorPassing, AKeptFailureIsTheRefusalOrTheFaultSentence) {
    const auto fault = db::refusal_or_fault("[test] the step", db::DbError("disk I/O error", SQLITE_IOERR));
    EXPECT_EQ(fault.code(), core::kFaultCode);
    EXPECT_EQ(std::string(fault.what()), core::kFaultText);

    const auto coded =
        db::refusal_or_fault("[test] the step", db::DbError(core::refusal("FAILED_GET_APP_DATA_FOLDER", {"no HOME"})));
    EXPECT_EQ(coded.code(), "FAILED_GET_APP_DATA_FOLDER");
    EXPECT_EQ(std::string(coded.what()), "Failed to get app data dir: no HOME");
    EXPECT_EQ(coded.params(), std::vector<std::string>{"no HOME"});
}
