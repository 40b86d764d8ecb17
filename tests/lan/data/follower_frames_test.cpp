// Frames from the other side applied on B through the one frame applier:
// entity rows, deletions with the row they carry, device-key removals
// mirrored into the invitations, refused changes offered again a bounded
// number of times, the undelivered report replaced whole, typing notices and
// catch-up pages.
#include "lan/data/follower_frames.hpp"

#include <vector>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;

// Feeds wire frames to handle_follower_frame on B and checks the returned flag, the rows, the sync
// log, the events and the printed lines. The frames are built from A's real rows by frame_of, from
// fixed values by deletion, or by hand inside a test. Each goes through handle, which supplies B's
// pool, its device id and its event bus. The flag tells whether the frame changed an entity here:
// echoes, refusals, reports, typing notices and pages are expected to give false even when they
// have other effects. Failures surface as exceptions, which handle_error turns into text for
// comparison.
class FollowerFrames : public TwoComputers {
protected:
    // An empty page applier is enough for frames other than catch-up pages. Turning with_events
    // off passes a null bus, which stands for a computer where no application is listening.
    bool handle(const wire::SyncMessage& frame, const lan::data::SyncPageApplier& pages = {}, bool with_events = true) {
        return lan::data::handle_follower_frame(*b_, frame, "dev-b", with_events ? &events_b_ : nullptr, pages);
    }
    // The error text of a frame that must fail, else "(applied)".
    std::string handle_error(const wire::SyncMessage& frame) {
        try {
            handle(frame);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(applied)";
    }
    // A's row as the frame A would send.
    wire::EntitySyncPayload frame_of(const std::string& table, const std::string& id) {
        const std::string type = db::sync_table_by_name(table)->entity_type;
        wire::EntitySyncPayload f;
        f.entity_type = type;
        f.entity_id = id;
        // The row must already exist on A, because the optional is dereferenced without a check.
        // The version is then taken from the row itself, so frame and row cannot disagree.
        f.entity_data = *lan::data::read_local_row(*a_, type, id);
        f.sync_version = f.entity_data["sync_version"].get<std::int64_t>();
        for (const auto& [field, stamp] : lan::data::load_field_timestamps(*a_, type, id))
            f.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
        return f;
    }
    static wire::EntityDeletePayload deletion(const std::string& type, const std::string& id,
                                              const std::string& device = "dev-a") {
        wire::EntityDeletePayload d;
        d.entity_type = type;
        d.entity_id = id;
        d.deleted_at = "2026-03-01T08:00:00Z";
        d.device_id = device;
        // This version ends up on the deleted row; the deletion test reads it back as the 5 in
        // "Eva 5".
        d.sync_version = 5;
        return d;
    }
    // Flattens the stored report to text such as "invoice_item=2,patient=5". The inner ORDER BY
    // keeps the order steady, and COALESCE is needed because group_concat over no rows gives NULL,
    // which text() would show as "NULL" instead of an empty string.
    std::string report() {
        return on_b(
            "SELECT COALESCE(group_concat(entity_type || '=' || records, ','), '') FROM (SELECT * FROM "
            "sync_undelivered_report ORDER BY entity_type)");
    }
};

// Covers three outcomes of an entity frame: a new row that is applied, an echo that is ignored,
// and a payload over the size limit that raises an error.
TEST_F(FollowerFrames, EntityRowsApplyThroughTheMergeAndOversizedOnesAreRefused) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(handle(frame_of("patients", "p-1")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[SyncBridge] Applied patient from dev-a ("), std::string::npos) << out;
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'p-1'"), "Ana");

    // B's own write coming back is an echo: nothing applied.
    b_->execute("UPDATE field_timestamps SET device_id = 'dev-b' WHERE entity_id = 'p-1'");
    // The echo is read back from B after its stamps were rewritten to "dev-b", so values and times
    // match what B holds and the author is B itself.
    wire::EntitySyncPayload echo;
    echo.entity_type = "patient";
    echo.entity_id = "p-1";
    echo.entity_data = *lan::data::read_local_row(*b_, "patient", "p-1");
    for (const auto& [field, stamp] : lan::data::load_field_timestamps(*b_, "patient", "p-1"))
        echo.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
    // Without stamps the frame would no longer show B as the author, and a false result below
    // could have another cause.
    ASSERT_FALSE(echo.field_timestamps.empty());
    const std::size_t events_before = events().size();
    EXPECT_FALSE(handle(echo));
    EXPECT_EQ(events().size(), events_before);

    // Probes both sides of the limit. 512 members must get past the size check, whatever happens
    // to the made-up columns afterwards, so that case only rules out the size message; 513 must be
    // refused with the exact text.
    for (const std::size_t members : {512u, 513u}) {
        wire::EntitySyncPayload big;
        big.entity_type = "patient";
        big.entity_id = "p-big";
        big.entity_data = core::Json::object();
        for (std::size_t i = 0; i < members; ++i) big.entity_data["c" + std::to_string(i)] = 1;
        const std::string err = handle_error(big);
        if (members == 513)
            EXPECT_EQ(err, "refusing oversized entity payload for patient/p-big (limit 512 fields)");
        else
            EXPECT_EQ(err.find("refusing oversized"), std::string::npos) << err;
    }
    // The limit also holds for the stamps on their own: the data is empty here, and 513 stamps are
    // enough for the refusal.
    wire::EntitySyncPayload stamped;
    stamped.entity_type = "patient";
    stamped.entity_id = "p-big";
    stamped.entity_data = core::Json::object();
    for (int i = 0; i < 513; ++i) stamped.field_timestamps["c" + std::to_string(i)] = {"2026-01-01T00:00:00Z", "dev-a"};
    EXPECT_EQ(handle_error(stamped), "refusing oversized entity payload for patient/p-big (limit 512 fields)");
}

// A deletion is a soft one: the row stays with is_deleted set to 1. This is why a row B has never
// seen can first be inserted from the frame's body and then marked, leaving a trace that a later
// restoration can work on.
TEST_F(FollowerFrames, ADeletionTakesInTheRowItCarriesThenDeletes) {
    b_->execute("INSERT INTO patients (id, first_name, last_name, sync_version) VALUES ('p-live', 'Leo', 'Paz', 1)");
    struct Case {
        const char* id;
        const char* device;
        bool with_body;
        bool applied;
        const char* after;  // is_deleted, or "(no row)"
    } cases[] = {
        {"p-live", "dev-a", false, true, "1"},
        {"p-never", "dev-a", true, true, "1"},
        {"p-never-own", "dev-b", true, false, "(no row)"},   // B's own deletion coming back
        {"p-never-bare", "dev-a", false, true, "(no row)"},  // nothing to take in, nothing to delete
    };
    // The returned flag and the row are checked separately because they can differ: "p-never-bare"
    // counts as applied although no row exists afterwards, while "p-never-own" carries a body and
    // still leaves nothing, since the author is B.
    for (const auto& c : cases) {
        auto d = deletion("patient", c.id, c.device);
        if (c.with_body)
            d.body = wire::EntityDeleteBody{core::Json{{"first_name", "Eva"}, {"last_name", "Lund"}},
                                            {{"first_name", {"2026-02-01T10:00:00.000000000Z", "dev-a"}}}};
        EXPECT_EQ(handle(d), c.applied) << c.id;
        EXPECT_EQ(on_b(std::string("SELECT is_deleted FROM patients WHERE id = '") + c.id + "'"), c.after) << c.id;
    }
    // The carried row is kept with its values, and logged once as a synchronized deletion.
    EXPECT_EQ(on_b("SELECT first_name || ' ' || sync_version FROM patients WHERE id = 'p-never'"), "Eva 5");
    // Taking in the carried row and deleting it are two steps, yet the log must hold a single
    // delete entry, already marked as synced so that it is not waiting to be sent.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p-never' AND operation = 'delete' AND "
                      "is_synced = 1"),
              1);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'p-live' AND operation = 'delete'"), 1);
    // A restoration from B itself is ignored; one from A brings the row back.
    const wire::EntityRestorePayload own{"patient", "p-live", "2026-03-02T08:00:00Z", "dev-b", 6};
    // The row was deleted by the "p-live" case above. The two restorations differ only in the
    // device id, so the author alone decides between ignoring and applying.
    EXPECT_FALSE(handle(own));
    EXPECT_EQ(on_b("SELECT is_deleted FROM patients WHERE id = 'p-live'"), "1");
    EXPECT_TRUE(handle(wire::EntityRestorePayload{"patient", "p-live", "2026-03-02T08:00:00Z", "dev-a", 6}));
    EXPECT_EQ(on_b("SELECT is_deleted FROM patients WHERE id = 'p-live'"), "0");
}

// Removing a device key also touches the invitation that admitted the device. The test first makes
// that second step fail to show that both belong to one unit, then lets it succeed, and finally
// undoes it by a restoration.
TEST_F(FollowerFrames, ADeviceKeyRemovalRevokesItsInvitationsAndKeepsItsAuthority) {
    // Run before each half, so both start from the same rows and an empty log. "inv-1" was used by
    // dev-c and must follow its key; "inv-2" is unused and must stay untouched throughout.
    const auto setup = [&] {
        b_->execute(
            "DELETE FROM org_device_keys; DELETE FROM sync_invitations; DELETE FROM sync_changelog;"
            "INSERT INTO org_device_keys (id, user_id, public_key_b64, sync_version) VALUES ('dev-c', 'u-1', 'k', 1);"
            "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_at, used_by_device, is_used) "
            "VALUES ('inv-1', 'c1', 'dev-a', '2030-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'dev-c', 1),"
            "('inv-2', 'c2', 'dev-a', '2030-01-01T00:00:00Z', NULL, NULL, 0)");
    };
    auto d = deletion("org_device_key", "dev-c");
    d.authority = "claims.signature";

    // A failing mirror takes the key's removal back with it.
    setup();
    // The trigger aborts the update of revoked_at and nothing else, so the failure comes from the
    // mirroring step and not from the key's own removal.
    b_->execute(
        "CREATE TRIGGER refuse_revoke BEFORE UPDATE OF revoked_at ON sync_invitations BEGIN SELECT "
        "RAISE(ABORT, 'invitations are read-only'); END");
    EXPECT_NE(handle_error(d).find("mirror a device's admission into the invitations: "), std::string::npos);
    // The key is still live and the log is empty, which shows that the removal and its log entry
    // were rolled back together with the failed mirror.
    EXPECT_EQ(on_b("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-c'"), "0");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), 0);
    b_->execute("DROP TRIGGER refuse_revoke");

    setup();
    EXPECT_TRUE(handle(d));
    EXPECT_EQ(on_b("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-c'"), "1");
    // "revoked_at IS NOT NULL" yields 1 or 0 in SQLite, so "inv-1:1,inv-2:0" reads as the first
    // revoked and the second not.
    EXPECT_EQ(on_b("SELECT group_concat(id || ':' || (revoked_at IS NOT NULL), ',') FROM (SELECT * FROM "
                   "sync_invitations ORDER BY id)"),
              "inv-1:1,inv-2:0");
    // The authority sent with the deletion is kept as JSON in the log entry's data, and the entry
    // is already marked as synced.
    EXPECT_EQ(on_b("SELECT operation || ' ' || data || ' ' || is_synced FROM sync_changelog WHERE entity_id = 'dev-c'"),
              "delete {\"authority\":\"claims.signature\"} 1");

    // Restored by its peer: the invitations are no longer revoked.
    EXPECT_TRUE(handle(wire::EntityRestorePayload{"org_device_keys", "dev-c", "2026-03-02T08:00:00Z", "dev-a", 6}));
    // The restoration named the type "org_device_keys" while the deletion said "org_device_key";
    // both forms have to reach the same row.
    EXPECT_EQ(on_b("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-c'"), "0");
    EXPECT_EQ(on_b("SELECT revoked_at IS NULL FROM sync_invitations WHERE id = 'inv-1'"), "1");
}

// A refused change is queued again as a new log entry copied from the entity's latest one. The log
// starts with versions 3 and 4 for p-1, both synced, so the copies can be recognised by version 4.
TEST_F(FollowerFrames, ARefusedChangeIsOfferedAgainAtMostThreeTimes) {
    b_->execute(
        "DELETE FROM sync_changelog; INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, "
        "sync_version, device_id, created_at, is_synced) VALUES ('c-old', 'patient', 'p-1', 'create', '{}', 3, "
        "'dev-b', '2026-01-01T00:00:00Z', 1), ('c-1', 'patient', 'p-1', 'update', '{\"a\":1}', 4, 'dev-b', "
        "'2026-01-02T00:00:00Z', 1)");
    const wire::ChangeRejectedPayload refused{"patient", "p-1"};
    for (int offer = 1; offer <= 3; ++offer) {
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(handle(refused));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[SyncBridge] the leader refused patient p-1; queued it again\n");
        // The original entry stays and each refusal adds one copy: 2 entries of version 4 after
        // the first, 3 after the second, 4 after the third.
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE sync_version = 4"), offer + 1);
    }
    // The original is synced and so drops out of this count. The three copies wait to be sent with
    // the operation, data and device of the original.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE sync_version = 4 AND is_synced = 0 AND operation = "
                      "'update' AND data = '{\"a\":1}' AND device_id = 'dev-b'"),
              3);
    ::testing::internal::CaptureStderr();
    // The fourth refusal adds nothing and reports on stderr instead of stdout. The log stays at 5
    // entries: the one of version 3, the original of version 4 and its three copies.
    EXPECT_FALSE(handle(refused));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[SyncBridge] the leader refused patient p-1 4 times; not offering it again\n");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), 5);
    // A refusal of an entity with no change here does nothing.
    EXPECT_FALSE(handle(wire::ChangeRejectedPayload{"patient", "p-unknown"}));
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog"), 5);
}

// Each report stands for the whole state, so a type missing from the new one must disappear from
// the table. The cases run in order on one database and each checks that nothing of the previous
// report is left.
TEST_F(FollowerFrames, TheUndeliveredReportIsReplacedWholeOrNotAtAll) {
    using Entries = std::vector<wire::StuckCount>;
    // In "counts", patient is listed with 3 and then 5 and is stored once as 5, while the zero and
    // the negative count are left out. "all zero" therefore empties the table.
    struct Case {
        const char* name;
        Entries entries;
        const char* stored;
    } cases[] = {
        {"counts",
         {{"patient", 3}, {"invoice", 0}, {"appointment", -1}, {"patient", 5}, {"invoice_item", 2}},
         "invoice_item=2,patient=5"},
        {"replaces", {{"appointment", 1}}, "appointment=1"},
        {"all zero", {{"patient", 0}, {"invoice", 0}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(handle(wire::UndeliveredReportPayload{c.entries})) << c.name;
        EXPECT_EQ(report(), c.stored) << c.name;
    }
    // A failure part way leaves the stored report as it was.
    EXPECT_FALSE(handle(wire::UndeliveredReportPayload{{{"patient", 2}}}));
    // Only the type 'broken' is refused, and it comes second, so the old report has been replaced
    // in part when the error strikes.
    b_->execute(
        "CREATE TRIGGER refuse_report BEFORE INSERT ON sync_undelivered_report WHEN NEW.entity_type = 'broken' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(handle_error(wire::UndeliveredReportPayload{{{"invoice", 4}, {"broken", 1}}}),
              "Failed to store the undelivered report: refused");
    // Neither the loss of the patient entry nor the new invoice entry survives the failure.
    EXPECT_EQ(report(), "patient=2");
}

// These frames leave the entity rows alone: a page is handed to the given applier, a typing notice
// becomes an event, and the remaining two have no effect that is checked here.
TEST_F(FollowerFrames, TypingPagesAndOtherFramesGoWhereTheyBelong) {
    std::vector<wire::SyncResponsePayload> pages;
    const auto applier = [&](const wire::SyncResponsePayload& page) { pages.push_back(page); };
    wire::SyncResponsePayload page;
    page.current_version = 7;
    page.sender_device_id = "dev-lead";
    EXPECT_FALSE(handle(page, applier));
    // Stops the test before pages[0] is read from an empty vector.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], page);

    EXPECT_FALSE(handle(wire::ChatTypingPayload{"room-1", "u-1"}));
    EXPECT_FALSE(handle(wire::ChatTypingPayload{"room-2", "u-2"}, {}, false));  // no application: no event
    EXPECT_FALSE(handle(wire::RemovalRefusedPayload{"dev-c", "not_administrator"}));
    EXPECT_FALSE(handle(wire::PingPayload{}));
    // Comparing the whole list also proves that the notice for room-2, handled without a bus, and
    // the later frames published nothing.
    EXPECT_EQ(events(), std::vector<std::string>{"chat://typing {\"roomId\":\"room-1\",\"userId\":\"u-1\"}"});
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 1"), 0);
}

}  // namespace
}  // namespace talvenora::testing
