// Change positions, the entities of a window of the change log, and the
// catch-up cursors kept toward each peer, on a migrated database file.
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lan/data/cursor.hpp"

namespace talvenora::testing {
namespace {

using lan::data::CatchUpError;
using lan::data::PageCursorFields;
using lan::wire::ChangeKey;
using lan::wire::SyncRequestPayload;

// Fixture for the tests below. They run against a_ alone; peers such as "dev-b" exist just as the
// device id at the end of a settings key. A cursor toward a peer is two rows,
// lan_sync_last_version:<peer> for the position and lan_sync_cursor_change:<peer> for the change
// id.
class CatchUpCursors : public TwoComputers {
protected:
    // The base set-up must run first because it provides a_. Emptying the log afterwards is what
    // lets the tests count positions from 1, and removing the lan_sync rows makes a missing cursor
    // really missing.
    void SetUp() override {
        TwoComputers::SetUp();
        a_->execute("DELETE FROM sync_changelog; DELETE FROM settings WHERE key LIKE 'lan_sync%'");
    }
    // Appends one change-log row "c<n>" for each (type, id, operation).
    void log(const std::vector<std::vector<std::string>>& rows) {
        // The counter is raised before use, so the first row is "c1". As the log starts empty, the
        // number in an id equals the row's position, and expectations such as "c2" at position 2
        // rely on that.
        auto conn = a_->acquire();
        auto st = conn->prepare(
            "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) "
            "VALUES (?, ?, ?, ?, '{}', 1, 'dev-a')");
        for (const auto& r : rows) {
            // One prepared statement serves all rows, so it has to be reset before it is bound and
            // run again.
            st.reset();
            st.bind(1, "c" + std::to_string(++logged_)).bind(2, r[0]).bind(3, r[1]).bind(4, r[2]);
            st.run();
        }
    }
    // Writes the row directly instead of going through store_peer_sync_cursor, so a test can plant
    // malformed numbers, one half of a cursor, or a key with an empty peer.
    void setting(const std::string& key, const std::string& value) {
        auto conn = a_->acquire();
        auto st = conn->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
        st.bind(1, key).bind(2, value);
        st.run();
    }
    // A missing row reads as "(no row)", which keeps it distinct from a stored empty string. The
    // carry-over cases depend on that difference.
    std::string setting_of(const std::string& key) {
        return text(*a_, "SELECT value FROM settings WHERE key = '" + key + "'");
    }
    int logged_ = 0;
};

// Flattens a request into one line so that a mismatch prints readably. "none" means no request at
// all, unlike "since 0 id ''", which asks from the beginning. No expectation contains " filtered",
// so a request that set entity_types would fail its case.
std::string req(const std::optional<SyncRequestPayload>& r) {
    if (!r) return "none";
    return "since " + std::to_string(r->since_version) + " id '" + r->since_change_id + "'" +
           (r->retry_pass ? " retry" : "") + (r->entity_types ? " filtered" : "");
}

TEST_F(CatchUpCursors, PositionsAndTheChangeAtAPosition) {
    // An empty log has position 0 and no change at any position. Position 0 still names nothing
    // once rows exist, because the first row is at 1.
    EXPECT_EQ(lan::data::current_change_position(*a_), 0);
    EXPECT_EQ(lan::data::change_at_position(*a_, 5), std::nullopt);
    log({{"patient", "p1", "create"}, {"patient", "p2", "create"}, {"patient", "p1", "update"}});
    EXPECT_EQ(lan::data::current_change_position(*a_), 3);
    EXPECT_EQ(lan::data::change_at_position(*a_, 0), std::nullopt);
    EXPECT_EQ(lan::data::change_at_position(*a_, 2), "c2");
    // Positions past the end name the newest change; a gap names the one below.
    EXPECT_EQ(lan::data::change_at_position(*a_, 99), "c3");
    // Deleting a row does not renumber the others: c3 keeps position 3, and position 2 falls back
    // to c1.
    a_->execute("DELETE FROM sync_changelog WHERE id = 'c2'");
    EXPECT_EQ(lan::data::change_at_position(*a_, 2), "c1");
}

TEST_F(CatchUpCursors, TheEntitiesOfAWindowEachOnceInOrderOfFirstChange) {
    log({
        {"patient", "p0", "update"},      // 1: below the window
        {"patient", "p1", "create"},      // 2
        {"appointment", "a1", "create"},  // 3
        {"patient", "p2", "update"},      // 4
        {"patient", "p1", "update"},      // 5: p1 stays in the place of 2
        {"patient", "p2", "delete"},      // 6: p2's newest is a deletion
        {"patient", "p3", "delete"},      // 7
        {"patient", "p3", "restore"},     // 8: restored since, so listed
        {"appointment", "a1", "update"},  // 9
        {"patient", "p4", "create"},      // 10: above the window
    });
    // The window leaves out `from` and includes `to`. For 1..9 that is changes 2 to 9: p1 enters
    // at 2, a1 at 3 and p3 at 7, while p2 drops out because its newest change, 6, is a deletion.
    struct Case {
        std::int64_t from, to;
        std::vector<ChangeKey> entities;
    };
    // In 0..4 p2 is listed, since its deletion at 6 lies beyond the window and does not count. An
    // empty window (5..5) and a reversed one (9..3) give an empty list, not an error.
    for (const Case& c : std::vector<Case>{
             {1, 9, {{"patient", "p1"}, {"appointment", "a1"}, {"patient", "p3"}}},
             {0, 4, {{"patient", "p0"}, {"patient", "p1"}, {"appointment", "a1"}, {"patient", "p2"}}},
             {5, 5, {}},
             {9, 3, {}},
         })
        EXPECT_EQ(lan::data::read_changed_entities(*a_, c.from, c.to), c.entities) << c.from << ".." << c.to;
}

TEST_F(CatchUpCursors, AFailedReadIsNamedForWhatItRead) {
    // With the table renamed, every read of the log fails in SQLite, and the message must join
    // what was being read to SQLite's own text.
    a_->execute("ALTER TABLE sync_changelog RENAME TO sync_changelog_gone");
    // Catches CatchUpError alone, so another exception type escapes and fails the test. "(read)"
    // would mean that the call did not throw.
    auto error = [](auto f) {
        try {
            f();
        } catch (const CatchUpError& e) {
            return std::string(e.what());
        }
        return std::string("(read)");
    };
    EXPECT_EQ(error([&] { lan::data::current_change_position(*a_); }),
              "Failed to read sync cursor: no such table: sync_changelog");
    EXPECT_EQ(error([&] { lan::data::read_changed_entities(*a_, 0, 5); }),
              "Failed to read changed entities: no such table: sync_changelog");
    EXPECT_EQ(error([&] { lan::data::change_at_position(*a_, 7); }),
              "Failed to read the change at position 7: no such table: sync_changelog");
}

TEST_F(CatchUpCursors, AStoredVersionIsReadOnlyWhenItIsAWholeNumber) {
    // The whole string must be a number: a sign and leading zeros are accepted, but spaces, a
    // fraction or a hex prefix make it 0. Both ends of the 64-bit range are read exactly, and one
    // past the maximum gives 0 instead of being clamped.
    struct Case {
        std::string stored;
        std::int64_t read;
    };
    for (const Case& c : std::vector<Case>{{"42", 42},
                                           {"+7", 7},
                                           {"-3", -3},
                                           {"0042", 42},
                                           {"9223372036854775807", INT64_MAX},
                                           {"-9223372036854775808", INT64_MIN},
                                           {"9223372036854775808", 0},
                                           {"", 0},
                                           {"+", 0},
                                           {" 5", 0},
                                           {"5 ", 0},
                                           {"1.0", 0},
                                           {"0x10", 0}}) {
        setting("lan_sync_last_version:dev-b", c.stored);
        EXPECT_EQ(lan::data::read_peer_sync_version(*a_, "dev-b"), c.read) << "'" << c.stored << "'";
    }
    // A peer without a row also reads as 0, so callers cannot tell an unreadable version from an
    // absent one.
    EXPECT_EQ(lan::data::read_peer_sync_version(*a_, "dev-c"), 0);
}

TEST_F(CatchUpCursors, BothCursorsAreStoredTogetherAndNeverForAnEmptyPeer) {
    lan::data::store_peer_sync_cursor(*a_, "dev-b", 2048, "c2048");
    lan::data::store_peer_sync_cursor(*a_, "dev-c", 7, "c7");
    // The second store for dev-b replaces both of its rows and must leave dev-c's untouched.
    lan::data::store_peer_sync_cursor(*a_, "dev-b", 4096, "c4096");
    EXPECT_EQ(lan::data::read_peer_sync_version(*a_, "dev-b"), 4096);
    EXPECT_EQ(lan::data::read_peer_change_cursor(*a_, "dev-b"), "c4096");
    EXPECT_EQ(lan::data::read_peer_change_cursor(*a_, "dev-c"), "c7");
    EXPECT_EQ(lan::data::read_peer_change_cursor(*a_, "dev-x"), "");

    lan::data::store_peer_sync_cursor(*a_, "", 9, "c9");
    // Two peers with two rows each make 4. The repeated store added none, and neither did the
    // store for the empty peer.
    EXPECT_EQ(a_->query_int("SELECT COUNT(*) FROM settings WHERE key LIKE 'lan_sync%'"), 4);
    // Rows are planted under the bare prefixes so that the reads below show an empty peer being
    // refused, not merely finding nothing.
    setting("lan_sync_last_version:", "9");
    setting("lan_sync_cursor_change:", "c9");
    EXPECT_EQ(lan::data::read_peer_sync_version(*a_, ""), 0);
    EXPECT_EQ(lan::data::read_peer_change_cursor(*a_, ""), "");
}

TEST_F(CatchUpCursors, TheFirstRequestTowardTheLeader) {
    // An empty optional means that the row is not planted. The two "after" fields are what must
    // remain in settings, where "" is a stored empty value and "(no row)" an absent one.
    struct Case {
        const char* name;
        std::optional<std::string> old_cursor, leader_version, leader_change;
        std::int64_t leader_position;
        std::string request;
        std::string version_after, change_after;
    };
    // A cursor equal to the leader's position is kept (500 of 500), but one past it (501 of 500)
    // is reset, and the reset is written back as "0" and "". The old cursor has no change id, so
    // moving it over creates just the version row.
    const std::vector<Case> cases = {
        {"nothing kept yet", {}, {}, {}, 0, "since 0 id ''", "(no row)", "(no row)"},
        {"the leader's cursors", {}, "300", "c300", 500, "since 300 id 'c300'", "300", "c300"},
        {"at the leader's position", {}, "500", "c500", 500, "since 500 id 'c500'", "500", "c500"},
        // The leader's log is shorter than what this computer saw of it.
        {"past the leader's position", {}, "501", "c501", 500, "since 0 id ''", "0", ""},
        {"the old cursor moves over", "120", {}, {}, 500, "since 120 id ''", "120", "(no row)"},
        {"the leader's cursor wins over the old one", "120", "300", "c300", 500, "since 300 id 'c300'", "300", "c300"},
        {"a moved-over cursor past the leader's position", "900", {}, {}, 500, "since 0 id ''", "0", ""},
    };
    for (const Case& c : cases) {
        // The cases share one database, and a leader row left by the previous case would win over
        // the old cursor of the next.
        a_->execute("DELETE FROM settings WHERE key LIKE 'lan_sync%'");
        if (c.old_cursor) setting("lan_sync_last_version", *c.old_cursor);
        if (c.leader_version) setting("lan_sync_last_version:dev-lead", *c.leader_version);
        if (c.leader_change) setting("lan_sync_cursor_change:dev-lead", *c.leader_change);
        EXPECT_EQ(req(lan::data::carry_over_sync_cursor(*a_, "dev-lead", c.leader_position)), c.request) << c.name;
        EXPECT_EQ(setting_of("lan_sync_last_version:dev-lead"), c.version_after) << c.name;
        EXPECT_EQ(setting_of("lan_sync_cursor_change:dev-lead"), c.change_after) << c.name;
        // The old key is gone after every case, even when the leader's own cursor won and its
        // value was dropped.
        EXPECT_EQ(setting_of("lan_sync_last_version"), "(no row)") << c.name;
    }
}

TEST_F(CatchUpCursors, TheNextRequestAfterAPage) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;  // version cursor toward the sender, with change id "c<stored>"
        std::int64_t since, current;
        bool has_more, retry;
        std::string next;
        // The page alone decides the next request, which may then be sent
        // before the page applies.
        bool early;
    };
    // A current below since (10 < 4096) restarts from 0 whatever the flags say. Otherwise a normal
    // page with more to come continues from its current, and a normal last page compares the
    // stored cursor with current: 5000 or 6000 against 5000 is done, 2048 starts a retry. A retry
    // page goes on while more follows and the stored cursor has reached current (4096 of 4096); at
    // 2048 it stops.
    const std::vector<Case> cases = {
        {"more pages follow", 2048, 2048, 4096, true, false, "since 4096 id 'page-id'", true},
        {"more pages follow an earlier failure", 1000, 2048, 4096, true, false, "since 4096 id 'page-id'", true},
        {"caught up", 5000, 4096, 5000, false, false, "none", false},
        {"caught up beyond the page", 6000, 4096, 5000, false, false, "none", false},
        // Entries failed during this catch-up: go over them from the stored cursor.
        {"last page after a failure", 2048, 4096, 5000, false, false, "since 2048 id 'c2048' retry", false},
        {"last page with nothing ever stored", {}, 4096, 5000, false, false, "since 0 id '' retry", false},
        {"a retry page that landed whole", 4096, 2048, 4096, true, true, "since 4096 id 'page-id' retry", false},
        {"a retry page that left failures", 2048, 2048, 4096, true, true, "none", false},
        {"the last retry page", 5000, 4096, 5000, false, true, "none", false},
        // The answering log is shorter than what was asked (replaced log).
        {"the sender's log shrank", 4096, 4096, 10, false, false, "since 0 id ''", true},
        {"the sender's log shrank on a retry", 4096, 4096, 10, true, true, "since 0 id ''", true},
    };
    for (const Case& c : cases) {
        a_->execute("DELETE FROM settings WHERE key LIKE 'lan_sync%'");
        // The stored change id is built from the version, so the expected text shows where a
        // request came from: "c2048" is the stored cursor, "page-id" the page.
        if (c.stored) lan::data::store_peer_sync_cursor(*a_, "dev-b", *c.stored, "c" + std::to_string(*c.stored));
        // The fields are filled by order: since comes before current, and has_more before retry.
        // Swapping either pair would still compile.
        PageCursorFields page{"page-id", "dev-b", c.since, c.current, c.has_more, c.retry};
        EXPECT_EQ(req(lan::data::read_peer_sync_cursor(*a_, page)), c.next) << c.name;
        // A request sent early is the one the page sends once applied,
        // whatever the apply left in the stored cursor.
        EXPECT_EQ(req(lan::data::request_ahead_of_apply(page)), c.early ? c.next : "none") << c.name;
    }
}

}  // namespace
}  // namespace talvenora::testing
