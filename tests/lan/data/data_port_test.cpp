// The port through which the sync connections reach the data layer: what
// an unset member answers, and the members filled at process start.
#include "lan/net/data_port.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "lan/net/inbound_queue.hpp"

namespace talvenora::testing {
namespace {

using lan::DataPort;
namespace wire = lan::wire;
using namespace std::chrono_literals;

// Runs the call and turns its outcome into text that a table can compare. A DataUnavailable gives
// its message, and a normal return gives "(answered)", which matches none of the expected texts
// and so shows up in the failure output. An exception of another type is not caught here and fails
// the test by itself.
std::string unavailable(const std::function<void()>& call) {
    try {
        call();
    } catch (const lan::DataUnavailable& e) {
        return e.what();
    }
    return "(answered)";
}

class DataPortTest : public LanDataFixture {};

// Each unset member fails the way its callers already handle a failure.
TEST_F(DataPortTest, AnUnsetMemberAnswersNotAvailable) {
    // A port built on the spot has its members unset. The tests below use lan::data_port(), the
    // shared one that process start fills, so this test cannot go through that.
    const DataPort port;
    db::Pool& pool = *pool_;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    // Each text is the start of the expected message, and the loop adds " is not available in this
    // build" to it. The calls capture the port and the pool by reference and run inside
    // unavailable(), so building the table calls nothing.
    const std::vector<Case> throwing = {
        {"position", [&] { port.current_change_position(pool); }, "Reading the change position"},
        {"page", [&] { port.build_catch_up_page(pool, {}, "dev-a", lan::kCatchUpPageBudget); },
         "Building a catch-up page"},
        {"apply", [&] { port.apply_sync_response(pool, {}, {}, "dev-a", nullptr, nullptr); },
         "Applying a catch-up page"},
        {"carry over", [&] { port.carry_over_sync_cursor(pool, "dev-lead", 5); }, "Carrying the catch-up cursor over"},
        {"frame", [&] { port.handle_follower_frame(pool, wire::PingPayload{}, "dev-a", nullptr); },
         "Applying a received change"},
        {"export", [&] { port.export_snapshot(pool, "dev-a", "org"); }, "Exporting a snapshot"},
        {"import", [&] { port.import_snapshot(pool, "hash", "{}"); }, "Importing a snapshot"},
        {"store", [&] { port.open_attachment_store(pool_); }, "The attachment store"},
        {"missing", [&] { port.list_missing_attachments({}); }, "Listing missing attachments"},
        {"serve", [&] { port.read_attachment_for_transfer({}, "att"); }, "Serving an attachment"},
        {"receive", [&] { port.store_received_attachment({}, {}); }, "Storing a received attachment"},
    };
    for (const Case& c : throwing) EXPECT_EQ(unavailable(c.call), c.text + " is not available in this build") << c.name;

    // From here on come members that answer with a value when unset instead of throwing. An unset
    // admission holds the change back rather than letting it in.
    EXPECT_EQ(port.admit_pulled_change(pool, {}, "dev-b"), wire::Admission::HeldBack);
    // The share scope reports its failure inside the result, as the kind Error with a text, so a
    // caller has to look at the kind before using the verdict.
    const wire::ShareScope scope = port.check_row_share_scope(pool, "chat_messages", "m1", std::nullopt);
    EXPECT_EQ(scope.kind, wire::ShareScope::Kind::Error);
    EXPECT_EQ(scope.error, "Judging a row's share scope is not available in this build");
    // False tells the caller that nothing was recorded, although a key was handed in.
    EXPECT_FALSE(port.record_stuck_changes(pool, "dev-b", {}, {{"patient", "p1"}}));
    EXPECT_EQ(port.read_peer_sync_cursor(pool, wire::SyncResponsePayload{{}, {}, {}, 10, true}), std::nullopt);
    // An unset store does nothing and throws nothing. The version read next is still 0, not the 10
    // given here, and the settings count at the end shows that no row was written.
    port.store_peer_sync_cursor(pool, "dev-b", 10, "c10");
    EXPECT_EQ(port.read_peer_sync_version(pool, "dev-b"), 0);
    // Nothing reached the database.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_stuck_changes"), 0);
    // An underscore in LIKE matches any one character, so the pattern is slightly wider than the
    // literal prefix, which can only make the check stricter.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM settings WHERE key LIKE 'lan_sync%'"), 0);
}

TEST_F(DataPortTest, TheApplicationFillsTheCatchUpAndStuckChangeMembers) {
    DataPort& port = lan::data_port();
    db::Pool& pool = *pool_;
    // The log is emptied first so that the position depends on the two rows inserted next, whose
    // highest version is 2.
    sql("DELETE FROM sync_changelog");
    sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES "
        "('c1', 'patient', 'p1', 'create', '{}', 1, 'dev-a'), ('c2', 'patient', 'p1', 'update', '{}', 2, 'dev-a')");
    EXPECT_EQ(port.current_change_position(pool), 2);

    // Version and change id are stored in one call but read back by two separate members, so both
    // are checked.
    port.store_peer_sync_cursor(pool, "dev-lead", 2, "c2");
    EXPECT_EQ(port.read_peer_sync_version(pool, "dev-lead"), 2);
    EXPECT_EQ(port.read_peer_change_cursor(pool, "dev-lead"), "c2");
    // The 9 passed here does not displace what is stored for dev-lead: the answer still names c2.
    EXPECT_EQ(port.carry_over_sync_cursor(pool, "dev-lead", 9).since_change_id, "c2");
    wire::SyncResponsePayload page;
    page.since_version = 2;
    page.current_version = 2048;
    page.has_more = true;
    page.current_change_id = "c2048";
    page.sender_device_id = "dev-lead";
    // With more pages to come, the next request starts where this page ended. The page runs from
    // version 2 to 2048, so the cursor is 2048 with c2048, not the 2 with c2 stored above.
    auto next = port.read_peer_sync_cursor(pool, page);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->since_version, 2048);
    EXPECT_EQ(next->since_change_id, "c2048");

    EXPECT_TRUE(port.record_stuck_changes(pool, "dev-b", {}, {{"patient", "p1"}}));
    // A stopped direction goes into the same table as the stuck rows. The patient key recorded
    // just before and this entry make the two rows counted for dev-b.
    port.record_stopped_direction(pool, "__catch_up_not_built__", "dev-b", true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_stuck_changes WHERE peer_device_id = 'dev-b'"), 2);
}

// The application's page builder names a removed device key's removal token.
TEST_F(DataPortTest, TheApplicationBuildsCatchUpPagesWithRemovalTokens) {
    DataPort& port = lan::data_port();
    sql("DELETE FROM sync_changelog");
    // The key's row stays in its table marked as deleted, which lets the page carry the row's
    // content next to the deletion.
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('dev-x', 'u1', 'a2V5', 1)");
    sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES "
        "('c1', 'org_device_key', 'dev-x', 'delete', '{\"authority\":\"token-1\"}', 1, 'dev-a')");
    // An empty cursor asks for the log from its beginning, so the single change at version 1 is on
    // the page.
    const wire::SyncResponsePayload page = port.build_catch_up_page(*pool_, {}, "dev-a", lan::kCatchUpPageBudget);
    EXPECT_EQ(page.current_version, 1);
    EXPECT_EQ(page.sender_device_id, "dev-a");
    // The size is asserted before the first element is read, because an expectation that merely
    // failed would go on to index an empty list.
    ASSERT_EQ(page.deletions.size(), 1u);
    EXPECT_EQ(page.deletions[0].entity_id, "dev-x");
    // The token comes out of the data of the change-log row. That data holds nothing else, so the
    // public key checked below has to come from the org_device_keys row.
    EXPECT_EQ(page.deletions[0].authority, std::optional<std::string>("token-1"));
    ASSERT_TRUE(page.deletions[0].body);
    EXPECT_EQ(page.deletions[0].body->entity_data["public_key_b64"], "a2V5");
}

TEST_F(DataPortTest, TheApplicationFillsTheFrameAndShareScopeMembers) {
    DataPort& port = lan::data_port();
    db::Pool& pool = *pool_;
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r-org', 'org'), ('r-dm', 'direct')");
    struct Case {
        const char* type;
        const char* id;
        // The row content that travelled with the change, or none. The test inserts no message
        // m-1, so the verdict on it follows from the room named here: r-org is in scope, r-dm is
        // private, and without content there is no room to judge by.
        std::optional<core::Json> sent;
        wire::ShareScope::Kind kind;
    } cases[] = {
        {"patient", "p-1", std::nullopt, wire::ShareScope::Kind::InScope},
        {"chat_message", "m-1", core::Json{{"room_id", "r-org"}}, wire::ShareScope::Kind::InScope},
        {"chat_message", "m-1", core::Json{{"room_id", "r-dm"}}, wire::ShareScope::Kind::PrivateChatRow},
        {"chat_message", "m-1", std::nullopt, wire::ShareScope::Kind::NoRoomContext},
    };
    for (const auto& c : cases) {
        const wire::ShareScope scope = port.check_row_share_scope(pool, c.type, c.id, c.sent);
        EXPECT_EQ(scope.kind, c.kind) << c.type << " " << (c.sent ? c.sent->dump() : "none");
        // A private row and a missing room are verdicts, not failures, so the error text stays
        // empty for them too.
        EXPECT_EQ(scope.error, "");
    }

    // A catch-up page arriving as a frame goes to the port's page applier.
    const auto saved = port.apply_sync_response;
    std::vector<std::string> applied;
    // The applier on the shared port is swapped for one that notes its arguments. It captures
    // locals by reference, so it must be taken out again before the test ends.
    port.apply_sync_response = [&](db::Pool&, const wire::SyncResponsePayload& page,
                                   const std::vector<wire::ChangeKey>& held_back, const std::string& own,
                                   core::EventBus* events, std::mutex*) {
        // Sender, own device id, number of held-back keys and the bus, in that order. The frame
        // below gives "dev-lead dev-a 0 app", which shows that the frame handler passes its own
        // arguments on and adds no held-back keys.
        applied.push_back(page.sender_device_id + " " + own + " " + std::to_string(held_back.size()) + " " +
                          (events == &app_->events ? "app" : "other"));
        return std::vector<wire::ChangeKey>{};
    };
    wire::SyncResponsePayload page;
    page.sender_device_id = "dev-lead";
    port.handle_follower_frame(pool, page, "dev-a", &app_->events);
    // The real applier goes back before the checks that follow, which send the same page through
    // it.
    port.apply_sync_response = saved;
    EXPECT_EQ(applied, std::vector<std::string>{"dev-lead dev-a 0 app"});

    // Entity frames reach the database, and the applier's verdict comes back
    // through the port: only a change applied from another computer counts.
    EXPECT_FALSE(port.handle_follower_frame(pool, page, "dev-a", &app_->events));
    EXPECT_FALSE(port.handle_follower_frame(pool, wire::UndeliveredReportPayload{{{"patient", 2}}}, "dev-a", nullptr));
    EXPECT_EQ(sql_text("SELECT entity_type || '=' || records FROM sync_undelivered_report"), "patient=2");
    // The patient starts out deleted, so a restoration that takes effect can be seen in
    // is_deleted.
    pool.execute("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p-r', 'Ana', 'Ruiz', 1)");
    // This restoration names dev-a, the same id that is passed as the receiving computer's own. It
    // is ignored: the answer is false and the row stays deleted.
    wire::EntityRestorePayload restore{"patient", "p-r", "", "dev-a", 0};
    EXPECT_FALSE(port.handle_follower_frame(pool, restore, "dev-a", nullptr));
    EXPECT_EQ(sql_text("SELECT is_deleted FROM patients WHERE id = 'p-r'"), "1");
    // Nothing but the sender changes, so the different outcome is due to the device id alone.
    restore.device_id = "dev-lead";
    EXPECT_TRUE(port.handle_follower_frame(pool, restore, "dev-a", nullptr));
    EXPECT_EQ(sql_text("SELECT is_deleted FROM patients WHERE id = 'p-r'"), "0");
}

// A deletion and then a restoration of one row, pushed by the session while
// the follower's queue applies with the real applier at its own pace, land in
// that order: every row ends restored.
TEST_F(DataPortTest, ADeletionThenARestorationOfARowAlwaysEndRestored) {
    // The statement below repeats this number as a literal, so the two have to be changed
    // together.
    constexpr int kRows = 1000;
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO patients (id, "
        "first_name, last_name) SELECT 'p-' || i, 'Ana', 'Ruiz' FROM n");
    lan::InboundOptions options;
    options.pool = pool_;
    // The own id must differ from the dev-lead in the frames, because a frame that carries the
    // receiver's own id is not applied.
    options.own_device_id = [] { return std::string("dev-a"); };
    auto queue = lan::InboundQueue::start(options);
    lan::InboundHandler push = queue->handler();
    // The seed differs from run to run, so the pauses, and with them the points where the two
    // sides meet, differ as well.
    std::mt19937 random(std::random_device{}());
    ::testing::internal::CaptureStdout();
    for (int i = 1; i <= kRows; ++i) {
        const std::string id = "p-" + std::to_string(i);
        wire::EntityDeletePayload removal;
        removal.entity_type = "patient";
        removal.entity_id = id;
        removal.device_id = "dev-lead";
        push(removal);
        // The session and the consumer meet at random moments.
        if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        push(wire::EntityRestorePayload{"patient", id, "", "dev-lead", 0});
    }
    // Waits for the queue to drain, looking about once a millisecond and giving up after 60,000
    // looks, so a stuck consumer fails the test instead of hanging it.
    for (int i = 0; i < 60'000 && queue->waiting_bytes() > 0; ++i) std::this_thread::sleep_for(1ms);
    // The capture ends after the wait, because the counts below need the lines printed for the
    // last frames too.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(queue->waiting_bytes(), 0u);
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    };
    // The rows start out not deleted, so the final state alone would also fit a run in which no
    // deletion was applied. One delete line and one restore line per row rule that out.
    EXPECT_EQ(count("[SyncBridge] Applied delete patient from dev-lead"), static_cast<std::size_t>(kRows));
    EXPECT_EQ(count("[SyncBridge] Applied restore patient from dev-lead"), static_cast<std::size_t>(kRows));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients WHERE is_deleted = 0 AND id LIKE 'p-%'"), kRows);
}

}  // namespace
}  // namespace talvenora::testing
