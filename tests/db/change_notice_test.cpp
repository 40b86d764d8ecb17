// The database tells LAN sync about a logged change only once it is
// committed: whatever ends the write's transaction, and never for a write
// that was rolled back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/changelog.hpp"
#include "db/hooks.hpp"
#include "db/sqlite.hpp"
#include "temp_folder.hpp"

using namespace talvenora;
using db::testing::TempFolder;

namespace {

// Both connections of the test are opened with these options, so they share one path and one key;
// with a different key the second could not read what the first wrote.
db::ConnectOptions keyed_at(const std::filesystem::path& path) {
    db::ConnectOptions o;
    o.path = path;
    o.key = db::SecretBytes(core::Bytes(32, 9));
    return o;
}

struct Case {
    const char* name;
    std::function<void(db::Connection&)> write;
    int announced;  // calls of the hook once the write is over
};

void log_one(db::Connection& conn, const std::string& id) {
    db::insert_changelog_row(conn, "patient", id, "create", "{}", 1, "dev-a");
}

TEST(ChangeNotice, TheHookRunsAfterTheCommitOfAWriteThatLoggedAChangeAndNeverAfterARollback) {
    const std::vector<Case> cases = {
        {"a transaction that commits",
         [](db::Connection& c) {
             // Two rows logged in one transaction still make one call: the hook answers the
             // commit, not each row.
             db::Transaction tx(c);
             log_one(c, "p1");
             log_one(c, "p2");
             tx.commit();
         },
         1},
        {"a write outside a transaction", [](db::Connection& c) { log_one(c, "p3"); }, 1},
        {"a plain BEGIN ended by COMMIT",
         [](db::Connection& c) {
             c.execute("BEGIN");
             log_one(c, "p4");
             c.execute("COMMIT");
         },
         1},
        {"an outermost savepoint released",
         [](db::Connection& c) {
             // With no transaction open, SQLite starts one at SAVEPOINT, so releasing this
             // outermost one commits p5 without a COMMIT.
             c.execute("SAVEPOINT outer_write");
             log_one(c, "p5");
             c.execute("RELEASE outer_write");
         },
         1},
        {"a transaction rolled back, then one that logs nothing",
         [](db::Connection& c) {
             {
                 db::Transaction tx(c);
                 log_one(c, "p6");
                 tx.rollback();
             }
             // This transaction commits but logs no row. Expecting 0 calls checks that p6, rolled
             // back just before, leaves no notice behind for a later commit to send.
             db::Transaction tx(c);
             c.execute("UPDATE sync_changelog SET is_synced = 1");
             tx.commit();
         },
         0},
        {"a transaction left without commit",
         [](db::Connection& c) {
             // Leaving the scope ends the transaction without a commit, so p7 must bring no call.
             db::Transaction tx(c);
             log_one(c, "p7");
         },
         0},
    };
    TempFolder dir;
    auto conn = db::Connection::open(keyed_at(dir / "a.db"));
    conn.execute(
        "CREATE TABLE sync_changelog (id TEXT PRIMARY KEY, entity_type TEXT, entity_id TEXT, operation TEXT, "
        "data TEXT, sync_version INTEGER, device_id TEXT, created_at TEXT, synced_at TEXT, is_synced INTEGER)");
    // A second connection sees committed rows only, which lets the hook tell whether it was called
    // too early.
    auto other = db::Connection::open(keyed_at(dir / "a.db"));

    int calls = 0;
    std::vector<std::string> unseen;  // entries another connection could not read yet when told
    db::hooks().change_logged = [&] {
        ++calls;
        auto st = other.prepare("SELECT entity_id FROM sync_changelog WHERE is_synced = 0");
        std::vector<std::string> ids;
        while (st.step()) ids.push_back(st.text(0));
        if (ids.empty()) unseen.push_back("(nothing committed)");
    };
    for (const Case& c : cases) {
        calls = 0;
        unseen.clear();
        // Marks the rows of earlier cases as synced. Otherwise p1 would still match is_synced = 0
        // in later cases and hide a call made before the commit.
        conn.execute("UPDATE sync_changelog SET is_synced = 1");
        // Reset again so that a call set off by the UPDATE above is not counted for the case.
        calls = 0;
        c.write(conn);
        EXPECT_EQ(calls, c.announced) << c.name;
        EXPECT_TRUE(unseen.empty()) << c.name;
    }
    // The hook refers to locals of this test, so it is cleared before they go out of scope.
    db::hooks().change_logged = nullptr;
}

}  // namespace
