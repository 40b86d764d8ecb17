// Pushing one logged change at once, and the stuck-changes report, through the
// real dispatcher on a migrated database; the coordinator's server is a
// recorder of what would go to the other computers.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "access/hooks.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "db/hlc.hpp"
#include "lan/net/state.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class RecordingServer : public lan::ServerHandle {
public:
    void stop() override {}
    std::size_t request_reconnect() override { return 0; }
    std::vector<lan::AdmissionRefusal> admission_refusals() const override { return {}; }
    std::vector<lan::RemovalRefusal> removal_refusals() const override { return {}; }
    std::optional<std::string> send_sync_message(const Json& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(message);
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<Json> sent;
};

class SendChange : public LanDataFixture {
protected:
    void SetUp() override {
        LanDataFixture::SetUp();
        core::Clock::set_source([] { return core::TimePoint(std::chrono::seconds(1767322800)); });
        // The clock's stamps start from the pinned time, whatever an earlier
        // test of this process stamped.
        db::testing::hlc_set_state(0, 0);
        sql("INSERT INTO patients (id, first_name, last_name, phone, sync_version) VALUES "
            "('p1', 'Ana', 'Ruiz', '555', 3), ('p2', 'Bea', 'Soto', '556', 4);"
            "UPDATE patients SET is_deleted = 1 WHERE id = 'p2';"
            "INSERT INTO chat_rooms (id, kind) VALUES ('r-org', 'org'), ('r-grp', 'group');"
            "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, is_deleted) VALUES "
            "('m-org', 'r-org', 'u', 'text', 'now', 0), ('m-grp', 'r-grp', 'u', 'text', 'now', 0), "
            "('m-grp-del', 'r-grp', 'u', 'text', 'now', 1)");
    }
    void TearDown() override {
        core::Clock::set_source({});
        LanDataFixture::TearDown();
    }
    void connect() {
        auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
        owner->slot.read()->coordinator->write()->server = server_;
    }
    void lead(bool leader) {
        auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
        owner->slot.read()->coordinator->read()->state->write()->is_leader = leader;
    }
    core::Answer send(const std::string& type, const std::string& id, const std::string& op,
                      const std::string& data = "{}", std::int64_t version = 9) {
        return call(
            "local_sync_send_change",
            {{"input",
              {{"entity_type", type}, {"entity_id", id}, {"operation", op}, {"data", data}, {"sync_version", version}}},
             {"deviceId", "dev-a"}});
    }
    std::vector<Json> take() {
        std::lock_guard<std::mutex> lock(server_->mutex);
        return std::exchange(server_->sent, {});
    }
    std::shared_ptr<RecordingServer> server_ = std::make_shared<RecordingServer>();
};

// What one message says, in a line: its type, then the members that decide it.
std::string summary(const Json& m) {
    const Json& p = m["payload"];
    std::string out = m["type"].get<std::string>() + " " + p["entity_type"].get<std::string>() + " " +
                      p["entity_id"].get<std::string>() + " v" + std::to_string(p["sync_version"].get<std::int64_t>());
    if (p.contains("is_new")) out += p["is_new"].get<bool>() ? " new" : " old";
    if (p.contains("entity_data"))
        out += " data=" + (p["entity_data"].is_object() ? p["entity_data"].value("first_name", std::string("?"))
                                                        : p["entity_data"].dump());
    if (p.contains("deleted_at")) {
        out += " at=" + p["deleted_at"].get<std::string>() + " by=" + p["device_id"].get<std::string>();
        out +=
            p.contains("body") ? " body=" + p["body"]["entity_data"].value("first_name", std::string("?")) : " no-body";
    }
    if (p.contains("restored_at"))
        out += " at=" + p["restored_at"].get<std::string>() + " by=" + p["device_id"].get<std::string>();
    return out;
}

TEST_F(SendChange, EachLoggedChangeGoesAsTheRowHereSays) {
    connect();
    struct Case {
        std::string type, id, op, data;
        std::string sent;  // "" when nothing may go
    };
    const std::string now = "2026-01-02T03:00:00";
    const std::vector<Case> cases = {
        // An operation is compared exactly: "Delete" is an update.
        {"patient", "p1", "Delete", "{}", "EntitySync patient p1 v3 old data=Ana"},
        // A creation sends the row as stored, not the interface's data.
        {"patient", "p1", "create", R"({"first_name":"Zoe"})", "EntitySync patient p1 v3 new data=Ana"},
        {"patients", "p1", "update", "{}", "EntitySync patients p1 v3 old data=Ana"},
        // An update of a soft-deleted row goes as its deletion, with its last data.
        {"patient", "p2", "update", "{}", "EntityDelete patient p2 v9 at=" + now + "* by=dev-a body=Bea"},
        {"patient", "p2", "delete", "{}", "EntityDelete patient p2 v9 at=" + now + "* by=dev-a body=Bea"},
        {"patient", "gone", "delete", "{}", "EntityDelete patient gone v9 at=" + now + "* by=dev-a no-body"},
        // An update of a row that is absent, without a body, sends nothing.
        {"patient", "gone", "update", "{}", ""},
        // A deletion of a row live here would delete it on every peer.
        {"patient", "p1", "delete", "{}", ""},
        // A restoration only for a row live here, with the input's version.
        {"patient", "p1", "restore", "{}", "EntityRestore patient p1 v9 at=" + now + "* by=dev-a"},
        {"patient", "p2", "restore", "{}", ""},
        // A group room's message is never announced, not even its id.
        {"chat_message", "m-grp-del", "update", "{}", ""},
        {"chat_message", "m-grp-del", "delete", "{}", ""},
        {"chat_message", "m-grp", "delete", "{}", ""},
        {"chat_message", "m-grp", "update", "{}", ""},
        {"chat_message", "m-org", "update", "{}", "EntitySync chat_message m-org v1 old data=?"},
        // A type outside the registry: the input's data and version.
        {"gadget", "g1", "update", "not json", "EntitySync gadget g1 v9 old data=null"},
        {"gadget", "g1", "create", R"({"first_name":"Kit"})", "EntitySync gadget g1 v9 new data=Kit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.id + " " + c.op);
        core::Answer a = send(c.type, c.id, c.op, c.data);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(a.value.is_null());
        std::vector<Json> sent = take();
        if (c.sent.empty()) {
            EXPECT_TRUE(sent.empty()) << sent.front().dump();
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        std::string line = summary(sent.front());
        // Times are compared to the pinned second.
        const auto star = c.sent.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(line, c.sent);
        } else {
            EXPECT_EQ(line.substr(0, star), c.sent.substr(0, star)) << line;
            EXPECT_NE(line.find(c.sent.substr(star + 1)), std::string::npos) << line;
        }
    }
}

TEST_F(SendChange, RefusalsAreTheCommandsAnswer) {
    // No coordinator connection: the sender's refusal is the answer.
    EXPECT_EQ(error("local_sync_send_change", {{"input",
                                                {{"entity_type", "patient"},
                                                 {"entity_id", "p1"},
                                                 {"operation", "update"},
                                                 {"data", "{}"},
                                                 {"sync_version", 1}}},
                                               {"deviceId", "dev-a"}}),
              "Not connected to any sync network");
    // Nothing to send is no refusal even without a connection.
    EXPECT_TRUE(send("patient", "p1", "delete").ok);
    EXPECT_NE(error("local_sync_send_change", {{"input", {{"entity_type", "patient"}}}, {"deviceId", "d"}})
                  .find("missing field"),
              std::string::npos);
    sql("DROP TABLE field_timestamps");
    connect();
    EXPECT_EQ(error("local_sync_send_change", {{"input",
                                                {{"entity_type", "patient"},
                                                 {"entity_id", "p1"},
                                                 {"operation", "update"},
                                                 {"data", "{}"},
                                                 {"sync_version", 1}}},
                                               {"deviceId", "dev-a"}})
                  .rfind("Failed to read field stamps of patient p1: ", 0),
              0u);
    EXPECT_TRUE(take().empty());
}

TEST_F(SendChange, APasswordResetSendsTheUserRow) {
    connect();
    sql("INSERT INTO users (id, username, role, password_hash) VALUES ('u1', 'alice', 'user', 'x')");
    ASSERT_TRUE(access::access_hooks().push_row_change);
    EXPECT_TRUE(ok("reset_password", {{"userId", "u1"}, {"newPassword", "Abcdefg1"}}).get<bool>());
    std::vector<Json> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "EntitySync");
    EXPECT_EQ(sent[0]["payload"]["entity_type"], "user");
    EXPECT_EQ(sent[0]["payload"]["entity_id"], "u1");
}

class StuckReport : public SendChange {
protected:
    void stuck(const std::string& type, const std::string& id, const std::string& peer, int passes) {
        sql("INSERT INTO sync_stuck_changes VALUES ('" + type + "', '" + id + "', '" + peer + "', " +
            std::to_string(passes) + ", 't', 't')");
    }
};

TEST_F(StuckReport, CountsStuckEntitiesAndStoppedDirections) {
    EXPECT_EQ(ok("local_sync_stuck_changes"),
              Json::parse(R"({"notSavedHere":[],"notDelivered":[],"stampedAhead":[],"catchUpNotBuilt":false,)"
                          R"("changesNotPrepared":false})"));
    stuck("patient", "p1", "dev-b", 4);  // not yet stuck
    stuck("patient", "p2", "dev-b", 5);
    stuck("patient", "p2", "dev-c", 7);  // the same entity toward a second peer counts once
    stuck("invoice", "i1", "dev-b", 5);
    stuck("__catch_up_not_built__", "", "dev-b", 9);  // a marker is never a change
    stuck("__changes_not_prepared__", "", "", 1);
    sql("INSERT INTO sync_undelivered_report VALUES ('visit', 3, 't'), ('appointment', 0, 't'), ('document', 1, 't')");
    // Entities held for a stamp far ahead of the clock: listed with the
    // fields people edit while such a stamp is left, never as not saved here.
    stuck("patient", "p8", "__stamped_ahead__", 1);
    stuck("patient", "p9", "__stamped_ahead__", 1);
    sql("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES "
        "('patient', 'p8', 'city', '2100-01-01T00:00:00.000000000Z', 'dev-a'), "
        "('patient', 'p8', 'updated_at', '2100-01-01T00:00:00.000000000Z', 'dev-a'), "
        "('patient', 'p8', 'phone', '2026-01-01T00:00:00.000000000Z', 'dev-a'), "
        "('patient', 'p9', 'city', '2026-01-01T00:00:00.000000000Z', 'dev-c')");
    EXPECT_EQ(ok("local_sync_stuck_changes").dump(),
              R"({"notSavedHere":[{"entityType":"invoice","records":1},{"entityType":"patient","records":1}],)"
              R"("notDelivered":[{"entityType":"document","records":1},{"entityType":"visit","records":3}],)"
              R"("stampedAhead":[{"entityType":"patient","entityId":"p8","fields":["city"],)"
              R"("stampedAt":"2100-01-01T00:00:00.000000000Z"}],)"
              R"("catchUpNotBuilt":true,"changesNotPrepared":false})");
    // The second failed pass of a marker stops its direction, whatever the peer.
    sql("UPDATE sync_stuck_changes SET failed_passes = 2 WHERE entity_type = '__changes_not_prepared__'");
    sql("UPDATE sync_stuck_changes SET failed_passes = 1 WHERE entity_type = '__catch_up_not_built__'");
    Json report = ok("local_sync_stuck_changes");
    EXPECT_EQ(report["catchUpNotBuilt"], false);
    EXPECT_EQ(report["changesNotPrepared"], true);
    // The leader keeps no report of what it could not take from itself.
    lead(true);
    EXPECT_EQ(ok("local_sync_stuck_changes")["notDelivered"], Json::array());
    sql("DROP TABLE sync_undelivered_report");
    EXPECT_TRUE(ok("local_sync_stuck_changes").is_object());
    lead(false);
    EXPECT_EQ(error("local_sync_stuck_changes").rfind("Failed to read the undelivered report: ", 0), 0u);
    sql("DROP TABLE sync_stuck_changes");
    EXPECT_EQ(error("local_sync_stuck_changes").rfind("Failed to count the stuck changes: ", 0), 0u);
}

}  // namespace
}  // namespace talvenora::testing
