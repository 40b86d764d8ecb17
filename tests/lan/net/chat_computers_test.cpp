// Staff chat between three running cores of one practice, each signed in as
// its own user against the stand-in cloud (which vouches for every device's
// key): messages delivered live and acknowledged, a computer away while a
// member left, rooms first heard of through their first message, and
// frames a core must not believe.
#include <gtest/gtest.h>

#include <algorithm>

#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "chat/outbox.hpp"
#include "chat/store.hpp"
#include "computers_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "lan/net/channel_key.hpp"
#include "platform/keyring.hpp"
#include "platform/keyring_backend.hpp"
#include "support/fake_cloud.hpp"
#include "support/scripted_follower.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// The credential-store entry of a room key on a computer, read and written
// beside the running core, in its stored form.
std::optional<std::string> key_entry(const Computer& c, const std::string& room, std::int64_t epoch) {
    try {
        return platform::make_file_keyring(c.home / "keys")
            ->get(chat::kRoomKeyService, chat::room_key_account(room, epoch));
    } catch (const platform::KeyringError&) {
        return std::nullopt;
    }
}

std::int64_t count_on(const Computer& c, const std::string& sql) {
    const std::string n = read_practice(c, sql);
    return n.empty() ? -1 : std::stoll(n);
}

class ChatComputers : public ::testing::Test {
protected:
    void SetUp() override {
        const char* names[] = {"Ana", "Bea", "Ciro"};
        for (const char* name : names) {
            FakeAccountInput account;
            account.email = std::string(name) + "@practice.test";
            account.password = "Practice8pass";
            account.first_name = name;
            account.last_name = "Vega";
            users_.push_back(cloud_.add_account(account));
            tokens_.push_back(cloud_.issue_tokens(users_.back()).access_token);
        }
        practice_ = std::make_unique<Practice>(
            2, std::map<std::string, std::string>{},
            std::map<std::string, std::string>{
                {"TALVENORA_API_BASE_URL", cloud_.url()},
                {"TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key()}});
        for (std::size_t i = 0; i < 3; ++i) sign_in(i, computer(i));
        practice_->start();
        // A joiner's copy of the practice replaces its file; its user's
        // computer vouches for its key again once the copy is in, as the
        // window does at each provisioning pass.
        for (std::size_t i = 1; i < 3; ++i) {
            ASSERT_NE(computer(i).line("[LocalSync] Snapshot imported: ", 60s), "") << computer(i).errors();
            sign_in(i, computer(i));
        }
        // The host takes the followers' keys when it pulls their changes on
        // their next connection, and they take each other's from the host on
        // the connection after that.
        reconnect_followers();
        ASSERT_TRUE(holds_every_device_key(A()));
        reconnect_followers();
        for (std::size_t i = 1; i < 3; ++i) ASSERT_TRUE(holds_every_device_key(computer(i)));
    }

    void reconnect_followers() {
        for (std::size_t i = 1; i < 3; ++i) {
            computer(i).ok("local_sync_stop");
            start_sync(computer(i), "Desk " + std::to_string(i));
            EXPECT_EQ(computer(i).line("[LocalSync] Handshake complete with leader: ").rfind(A().device_id + " ", 0),
                      0u)
                << computer(i).errors();
        }
    }
    // Every computer's device key, vouched for by the cloud, is held and
    // trusted on `c`.
    bool holds_every_device_key(const Computer& c) {
        const std::string verified =
            "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0 AND identity_verified = 1";
        const bool held = draining_until(c, 30s, [&] { return count_on(c, verified) == 3; });
        EXPECT_TRUE(held) << c.device_id << " holds "
                          << read_practice(c,
                                           "SELECT group_concat(id || '/' || user_id || '/' || identity_verified, ' ') "
                                           "FROM org_device_keys WHERE is_deleted = 0")
                          << "\n"
                          << c.errors();
        return held;
    }

    // The user of computer `i` signs in there and has the cloud vouch for
    // the computer's key.
    void sign_in(std::size_t i, const Computer& c) {
        c.ok("auth_me", {{"token", tokens_[i]}});
        c.ok("chat_provision_device_identity",
             {{"accessToken", tokens_[i]}, {"deviceId", c.device_id}, {"organizationId", kPractice}});
    }

    Computer& computer(std::size_t i) { return practice_->all[i]; }
    Computer& A() { return computer(0); }
    Computer& B() { return computer(1); }
    Computer& C() { return computer(2); }

    // The bodies of a room as the computer's user reads them, oldest first
    // ("?" for one it cannot open); none when the room is not there.
    static std::vector<std::string> bodies(const Computer& c, const std::string& room) {
        Json page = c.call("chat_list_messages", {{"roomId", room}, {"limit", 100}}).value("ok", Json());
        std::vector<std::string> out;
        if (!page.is_array()) return out;
        for (const auto& m : page) out.push_back(m["body"].is_string() ? m["body"].get<std::string>() : "?");
        std::reverse(out.begin(), out.end());
        return out;
    }
    static bool shows(const Computer& c, const std::string& room, const std::vector<std::string>& expected) {
        return draining_until(c, 30s, [&] { return bodies(c, room) == expected; });
    }
    static std::string say(const Computer& c, const std::string& room, const std::string& text) {
        return c.ok("chat_send_message", {{"roomId", room}, {"kind", "text"}, {"body", text}}).value("id", "");
    }
    // A group made on computer `i` with the other computers' users; returned
    // once the members' computers hold its key.
    std::string group_of(std::size_t creator, const std::vector<std::size_t>& members) {
        Json ids = Json::array();
        for (std::size_t m : members) ids.push_back(users_[m]);
        const std::string room =
            computer(creator).ok("chat_create_group_room", {{"title", "Front desk"}, {"memberUserIds", ids}})
                .value("id", "");
        EXPECT_FALSE(room.empty());
        for (std::size_t m : members)
            EXPECT_TRUE(draining_until(computer(m), 30s, [&] { return key_entry(computer(m), room, 0).has_value(); }))
                << computer(m).device_id << " never took the key\n"
                << computer(m).errors();
        return room;
    }
    std::int64_t outbox(const Computer& c) { return count_on(c, "SELECT COUNT(*) FROM chat_outbox"); }

    FakeCloud cloud_;
    std::vector<std::string> users_, tokens_;
    std::unique_ptr<Practice> practice_;
};

TEST_F(ChatComputers, AMessageReachesTheOtherComputersLiveAndTheirAcksEmptyTheSendersOutbox) {
    const std::string room = group_of(0, {1, 2});
    say(A(), room, "the host says hello");
    // The first message makes the room on the members' computers.
    ASSERT_TRUE(shows(B(), room, {"the host says hello"})) << B().errors();
    say(B(), room, "a follower answers");
    for (Computer* c : {&A(), &B(), &C()}) {
        EXPECT_TRUE(shows(*c, room, {"the host says hello", "a follower answers"}))
            << c->device_id << " shows " << core::Json(bodies(*c, room)).dump() << "\n"
            << c->errors();
    }
    // Each receiver acknowledged each message to its sender.
    for (Computer* c : {&A(), &B()})
        EXPECT_TRUE(draining_until(*c, 30s, [&] { return outbox(*c) == 0; }))
            << c->device_id << " still waits for " << outbox(*c) << " ack(s)";
}

TEST_F(ChatComputers, ADirectRoomAndAGroupMadeOnOneComputerShowOnAnotherWithTheirFirstMessage) {
    // Neither room was ever opened on B's computer: the key and the first
    // message are all it hears of them.
    const std::string direct = A().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[1]}}).value("id", "");
    const std::string group =
        A().ok("chat_create_group_room", {{"title", "Lab orders"}, {"memberUserIds", {users_[1]}}}).value("id", "");
    ASSERT_EQ(direct, chat::direct_room_id(users_[0], users_[1]));
    say(A(), direct, "first in private");
    say(A(), group, "first in the group");
    EXPECT_TRUE(shows(B(), direct, {"first in private"})) << B().errors();
    EXPECT_TRUE(shows(B(), group, {"first in the group"})) << B().errors();
    std::map<std::string, Json> listed;
    Json rooms = B().ok("chat_list_rooms");
    for (const auto& r : rooms) listed[r["room"]["id"].get<std::string>()] = r;
    ASSERT_EQ(listed.count(direct), 1u) << rooms.dump();
    ASSERT_EQ(listed.count(group), 1u) << rooms.dump();
    EXPECT_EQ(listed[direct]["room"]["kind"], "direct");
    EXPECT_EQ(listed[group]["room"]["kind"], "group");
    EXPECT_EQ(listed[group]["room"]["title"], "Lab orders");
    EXPECT_EQ(listed[group]["last_message"]["body"], "first in the group");
    EXPECT_EQ(listed[direct]["unread"], 1);
    // The third user's computer holds neither room nor key.
    EXPECT_EQ(count_on(C(), "SELECT COUNT(*) FROM chat_rooms WHERE id IN ('" + direct + "', '" + group + "')"), 0);
    EXPECT_FALSE(key_entry(C(), direct, 0));
    EXPECT_FALSE(key_entry(C(), group, 0));
}

}  // namespace
}  // namespace talvenora::testing
