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
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "members_fixture.hpp"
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

void set_key_entry(const Computer& c, const std::string& room, std::int64_t epoch, const std::string& text) {
    platform::make_file_keyring(c.home / "keys")->set(chat::kRoomKeyService, chat::room_key_account(room, epoch), text);
}

// A key kept as the standard base64 of its own base64 text, as the room and
// channel keys are.
crypto::Key32 stored_key(const std::string& entry) {
    auto inner = core::base64_decode(entry);
    EXPECT_TRUE(inner);
    auto raw = core::base64_decode(inner ? std::string(inner->begin(), inner->end()) : std::string());
    crypto::Key32 key{};
    EXPECT_TRUE(raw && raw->size() == 32);
    if (raw && raw->size() == 32) std::copy(raw->begin(), raw->end(), key.bytes.begin());
    return key;
}

// A stored chat row of the computer's practice file as it travels sealed.
Json row_as_sent(const Computer& c, const std::string& table, const std::string& id) {
    db::Connection conn = open_practice_file(c);
    if (!conn.is_open()) {
        ADD_FAILURE() << c.device_id << " holds no database key";
        return Json();
    }
    return chat::read_row_as_text(conn, table, id);
}

// A count read from the computer's practice file; -1 while it cannot be read.
std::int64_t count_on(const Computer& c, const std::string& sql) {
    try {
        const std::string n = read_practice(c, sql);
        return n.empty() ? -1 : std::stoll(n);
    } catch (const std::exception&) {
        return -1;
    }
}

class ChatComputers : public ::testing::Test {
protected:
    void SetUp() override {
        open_practice({"Ana", "Bea", "Ciro"});
        for (std::size_t i = 0; i < 3; ++i) sign_in(i, computer(i));
        practice_->start();
        // A joiner's copy of the practice replaces its file; its user's
        // computer vouches for its key again once the copy is in, as the
        // window does at each provisioning pass.
        for (std::size_t i = 1; i < 3; ++i) {
            const std::string host_key = "SELECT COUNT(*) FROM org_device_keys WHERE id = '" + A().device_id + "'";
            ASSERT_TRUE(draining_until(computer(i), 60s, [&] { return count_on(computer(i), host_key) == 1; }))
                << computer(i).status().dump() << "\n"
                << every_log();
            sign_in(i, computer(i));
        }
        // The host asks each joiner for its changes once its copy is in, and
        // passes the keys it takes on to the other followers.
        ASSERT_TRUE(holds_every_device_key(A()));
        for (std::size_t i = 1; i < 3; ++i) ASSERT_TRUE(holds_every_device_key(computer(i)));
    }

    // What each computer wrote: a set-up that never settled shows who was
    // waiting on whom.
    std::string every_log() {
        std::string out;
        for (std::size_t i = 0; i < 3; ++i)
            out += "--- " + computer(i).device_id + " errors\n" + computer(i).errors() + "--- its output\n" +
                   computer(i).output_tail();
        return out;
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

    // An account at the stand-in cloud for each name, in order, and a
    // practice of three computers that trusts the cloud's identity key.
    void open_practice(std::initializer_list<const char*> names) {
        members_.emplace(names);
        users_ = members_->users;
        tokens_ = members_->tokens;
        practice_ = std::make_unique<Practice>(2, std::map<std::string, std::string>{}, members_->env());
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
        const std::string room = computer(creator)
                                     .ok("chat_create_group_room", {{"title", "Front desk"}, {"memberUserIds", ids}})
                                     .value("id", "");
        EXPECT_FALSE(room.empty());
        for (std::size_t m : members)
            EXPECT_TRUE(draining_until(computer(m), 30s, [&] { return key_entry(computer(m), room, 0).has_value(); }))
                << computer(m).device_id << " never took the key\n"
                << every_log();
        return room;
    }
    std::int64_t outbox(const Computer& c) { return count_on(c, "SELECT COUNT(*) FROM chat_outbox"); }

    // Uploads `bytes` on `c` and sends them to the room as a file message;
    // the attachment's id.
    static std::string send_file(const Computer& c, const std::string& room, const std::string& bytes) {
        const auto up = http_request(c.port, "POST", "/ipc/chat_attach_upload",
                                     {{"X-Talvenora-Token", c.token},
                                      {"content-type", "application/octet-stream"},
                                      {"x-room-id", room},
                                      {"x-mime", "application/octet-stream"}},
                                     bytes, c.host);
        const Json uploaded = core::parse_strict(up.body).value("ok", Json());
        EXPECT_TRUE(uploaded.is_object()) << up.body;
        if (!uploaded.is_object()) return "";
        const std::string id = uploaded["attachmentId"];
        c.ok("chat_send_message", {{"roomId", room},
                                   {"kind", "file"},
                                   {"body", nullptr},
                                   {"attachment",
                                    {{"attachmentId", id},
                                     {"fileName", "scan.bin"},
                                     {"mime", "application/octet-stream"},
                                     {"byteSize", uploaded["byteSize"]},
                                     {"sha256", uploaded["sha256"]},
                                     {"durationMs", nullptr}}}});
        return id;
    }
    // Bytes no compressor shortens much, different for each seed.
    static std::string file_bytes(std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
        for (std::size_t i = 0; i < size; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            bytes[i] = static_cast<char>(x & 0xff);
        }
        return bytes;
    }

    std::optional<SignedInMembers> members_;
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
    // Everyone was connected: the host keeps nothing back, not even for itself.
    EXPECT_EQ(count_on(A(),
                       "SELECT (SELECT COUNT(*) FROM chat_delivery_queue) + "
                       "(SELECT COUNT(*) FROM chat_room_key_queue)"),
              0)
        << read_practice(A(), "SELECT group_concat(for_device_id, ' ') FROM chat_room_key_queue");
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

TEST_F(ChatComputers, AComputerAwayGetsItsQueuedKeyBeforeTheEnvelopesAndTheLeaverNoNewKey) {
    const std::string room = group_of(0, {1, 2});
    const std::string in_room = "room_id = '" + room + "'";
    say(A(), room, "before the leave");
    for (Computer* c : {&B(), &C()}) ASSERT_TRUE(shows(*c, room, {"before the leave"})) << c->errors();
    practice_->stop(2);
    B().ok("chat_leave_room", {{"roomId", room}});
    // The host applies the leave and moves the room to a new key, which waits for C.
    EXPECT_TRUE(draining_until(A(), 30s, [&] {
        return count_on(A(), "SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'") == 1;
    })) << A().errors();
    const std::string for_c = "'" + C().device_id + "'";
    EXPECT_EQ(count_on(A(), "SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = " + for_c), 1);
    say(A(), room, "after the leave");
    EXPECT_TRUE(draining_until(A(), 30s, [&] {
        return count_on(A(), "SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = " + for_c) == 2;
    })) << "the leave and the new message wait for C";
    EXPECT_FALSE(key_entry(B(), room, 1)) << "the leaver received the new key";

    practice_->restart(2, [&](Computer& c) { sign_in(2, c); });
    EXPECT_TRUE(shows(C(), room, {"before the leave", "after the leave"})) << C().errors() << "\nhost:\n"
                                                                           << A().errors();
    EXPECT_EQ(count_on(C(), "SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 1);
    EXPECT_EQ(count_on(C(), "SELECT COUNT(*) FROM chat_room_members WHERE " + in_room + " AND user_id = '" + users_[1] +
                                "' AND left_at IS NOT NULL"),
              1);
    // The key came first: no envelope was turned away for want of it.
    EXPECT_EQ(C().errors().find("not applied"), std::string::npos) << C().errors();
    EXPECT_TRUE(draining_until(A(), 30s,
                               [&] {
                                   return count_on(A(),
                                                   "SELECT (SELECT COUNT(*) FROM chat_delivery_queue) + "
                                                   "(SELECT COUNT(*) FROM chat_room_key_queue)") == 0;
                               }))
        << read_practice(A(), "SELECT group_concat(target_device_id, ' ') FROM chat_delivery_queue") << " / "
        << read_practice(A(), "SELECT group_concat(for_device_id, ' ') FROM chat_room_key_queue") << "\n"
        << A().errors();
    // The leaver neither holds the new key nor the message sent under it.
    EXPECT_FALSE(key_entry(B(), room, 1));
    EXPECT_EQ(count_on(B(), "SELECT COUNT(*) FROM chat_messages WHERE " + in_room), 1);
}

// One computer shared by two users while the other user's own computer is
// away: the user whose id is the larger opens their direct room first, and
// the room gets its key as soon as the other user signs in there; both send,
// and the away computer has the room and its key when it returns.
TEST_F(ChatComputers, ADirectRoomOpenedFirstByTheLargerIdOnASharedComputerCanBeSentToByBoth) {
    practice_->stop(1);
    const bool bea_first = users_[1] < users_[2];
    const std::size_t small = bea_first ? 1 : 2, large = bea_first ? 2 : 1;
    const std::string room = chat::direct_room_id(users_[1], users_[2]);
    C().ok("auth_me", {{"token", tokens_[large]}});
    ASSERT_EQ(C().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[small]}}).value("id", ""), room);
    EXPECT_EQ(
        C().call("chat_send_message", {{"roomId", room}, {"kind", "text"}, {"body", "too soon"}}).value("error", ""),
        chat::kKeyNotHere);
    EXPECT_FALSE(key_entry(C(), room, 0));

    // Signing in is enough: the key authority need not open the room.
    C().ok("auth_me", {{"token", tokens_[small]}});
    ASSERT_TRUE(draining_until(C(), 30s, [&] { return key_entry(C(), room, 0).has_value(); })) << C().errors();
    say(C(), room, "from the authority");
    C().ok("auth_me", {{"token", tokens_[large]}});
    say(C(), room, "from the other user");
    EXPECT_TRUE(shows(C(), room, {"from the authority", "from the other user"})) << C().errors();

    // Bea's computer returns and takes the key, and the message of the
    // computer's own user, as any member's computer does (a row another user
    // wrote there is not taken from that computer).
    practice_->restart(1, [&](Computer& c) { sign_in(1, c); });
    const std::string by_owner = small == 2 ? "from the authority" : "from the other user";
    EXPECT_TRUE(shows(B(), room, {by_owner})) << B().errors() << "\nhost:\n" << A().errors();
    EXPECT_EQ(key_entry(B(), room, 0).has_value() ? stored_key(*key_entry(B(), room, 0)).bytes : crypto::Key32{}.bytes,
              stored_key(*key_entry(C(), room, 0)).bytes);
}

std::optional<bool> store_holds(const Computer& c, const std::string& attachment_id);

// The text of one message as the computer's user reads it; none when absent.
std::optional<std::string> body_of(const Computer& c, const std::string& room, const std::string& id) {
    Json page = c.call("chat_list_messages", {{"roomId", room}, {"limit", 100}}).value("ok", Json());
    if (!page.is_array()) return std::nullopt;
    for (const auto& m : page)
        if (m["id"] == id) return m["body"].is_string() ? m["body"].get<std::string>() : std::string("?");
    return std::nullopt;
}

// An edit in the practice room carries its field stamps like every
// synchronized write: it wins on the other computers, from the host and from
// a follower alike, and no computer keeps the text it replaced.
TEST_F(ChatComputers, APracticeRoomEditFromTheHostOrAFollowerReachesBothOthers) {
    const std::string room = chat::org_room_id(kPractice);
    struct Case {
        std::size_t editor;
        const char* written;
        const char* edited;
    };
    for (const Case& c : {Case{0, "the host wrote this", "the host corrected this"},
                          Case{1, "a follower wrote this", "a follower corrected this"}}) {
        SCOPED_TRACE(c.written);
        Computer& editor = computer(c.editor);
        const std::string id = say(editor, room, c.written);
        ASSERT_FALSE(id.empty());
        for (std::size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(draining_until(computer(i), 30s, [&] { return body_of(computer(i), room, id) == c.written; }))
                << computer(i).device_id << "\n"
                << computer(i).errors();
        editor.ok("chat_edit_message", {{"roomId", room}, {"messageId", id}, {"body", c.edited}});
        for (std::size_t i = 0; i < 3; ++i) {
            if (i == c.editor) continue;
            EXPECT_TRUE(draining_until(computer(i), 2s, [&] { return body_of(computer(i), room, id) == c.edited; }))
                << computer(i).device_id << " shows " << body_of(computer(i), room, id).value_or("nothing") << "\n"
                << computer(i).errors();
        }
        EXPECT_EQ(body_of(editor, room, id), c.edited);
    }
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(computer(i).errors().find("LWW discarded remote write: chat_message/"), std::string::npos)
            << computer(i).errors();
}

// A shared computer where the direct room's key authority signs in while
// another database is open (the personal one, after a sign-out): the key is
// made once the practice's database opens, without the room being opened,
// and the other user of the computer can send at once.
TEST_F(ChatComputers, ADirectRoomsKeyIsMadeWhenItsAuthoritySignsInBeforeThePracticeOpens) {
    practice_->stop(1);
    const bool bea_first = users_[1] < users_[2];
    const std::size_t small = bea_first ? 1 : 2, large = bea_first ? 2 : 1;
    const std::string room = chat::direct_room_id(users_[1], users_[2]);
    C().ok("auth_me", {{"token", tokens_[large]}});
    ASSERT_EQ(C().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[small]}}).value("id", ""), room);
    ASSERT_FALSE(key_entry(C(), room, 0));

    C().ok("switch_organization_database", {{"organizationId", nullptr}});
    C().ok("auth_me", {{"token", tokens_[small]}});
    C().ok("switch_organization_database", {{"organizationId", kPractice}});
    EXPECT_TRUE(key_entry(C(), room, 0).has_value()) << C().errors();
    C().ok("auth_me", {{"token", tokens_[large]}});
    say(C(), room, "sent by the other user");
    EXPECT_TRUE(shows(C(), room, {"sent by the other user"})) << C().errors();
}

// A computer away while its user's direct room goes on: a hundred envelopes
// of every kind and a large file wait at the host, and on its return all of
// them arrive in the order they were sent, however full its connection gets.
TEST_F(ChatComputers, EverythingQueuedForAnAwayComputerArrivesInOrderOnItsReturn) {
    const std::string room = B().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[2]}}).value("id", "");
    ASSERT_TRUE(draining_until(B(), 30s, [&] { return key_entry(B(), room, 0).has_value(); })) << B().errors();
    say(B(), room, "before the break");
    ASSERT_TRUE(shows(C(), room, {"before the break"})) << C().errors();
    practice_->stop(2);

    // 70 messages, 10 edits, 10 reactions and 10 deletions, then a file.
    std::vector<std::string> ids;
    for (int i = 0; i < 70; ++i) {
        ids.push_back(say(B(), room, "note " + std::to_string(i)));
        if (i % 7 == 6) {
            const std::string& earlier = ids[ids.size() - 3];
            B().ok("chat_edit_message", {{"roomId", room}, {"messageId", earlier}, {"body", "edited " + earlier}});
            B().ok("chat_toggle_reaction", {{"roomId", room}, {"messageId", ids.back()}, {"emoji", "+1"}});
            B().ok("chat_delete_message", {{"roomId", room}, {"messageId", ids[ids.size() - 2]}});
        }
    }
    const std::string file = send_file(B(), room, file_bytes(40u << 20, 1));
    ASSERT_FALSE(file.empty());
    const std::string in_room = " FROM chat_messages WHERE room_id = '" + room + "'";
    const std::string arrival =
        "SELECT group_concat(id || ':' || is_deleted || ':' || COALESCE(edited_at, ''), ' ')"
        " FROM (SELECT id, is_deleted, edited_at" +
        in_room + " ORDER BY rowid)";
    const std::string reactions =
        "SELECT COUNT(*) FROM chat_message_reactions WHERE is_deleted = 0 AND room_id = '" + room + "'";

    practice_->restart(2, [&](Computer& c) { sign_in(2, c); });
    const bool arrived = draining_until(C(), 60s, [&] {
        return read_practice(C(), arrival) == read_practice(B(), arrival) &&
               count_on(C(), reactions) == count_on(B(), reactions) && store_holds(C(), file) == true;
    });
    EXPECT_TRUE(arrived) << "C holds " << count_on(C(), "SELECT COUNT(*)" + in_room) << " of "
                         << count_on(B(), "SELECT COUNT(*)" + in_room) << " messages\n"
                         << C().errors() << "\nhost:\n"
                         << A().errors();
    EXPECT_EQ(bodies(C(), room), bodies(B(), room));
    EXPECT_EQ(count_on(B(), reactions), 10);
}

// A practice-room file that neither the host nor a third computer holds
// leaves its holder once: the host keeps the copy it brings in and passes it
// on. Each receiver asks for it as soon as the message is there.
TEST_F(ChatComputers, APracticeRoomFileTwoComputersLackLeavesItsHolderOnce) {
    const std::string room = chat::org_room_id(kPractice);
    const std::string id = send_file(B(), room, file_bytes(3u << 20, 2));
    ASSERT_FALSE(id.empty());
    // Well within the periodic passes' interval: the message's arrival asks.
    for (Computer* c : {&A(), &C()})
        EXPECT_TRUE(draining_until(*c, 10s, [&] { return store_holds(*c, id) == true; }))
            << c->device_id << "\n"
            << c->errors() << "\nholder:\n"
            << B().output_tail();
    B().drain(500ms);
    std::ifstream out(B().home / "stdout.log");
    const std::string sent_line = "[LocalSync] sending attachment " + id;
    int sends = 0;
    for (std::string line; std::getline(out, line);)
        if (line.find(sent_line) != std::string::npos) ++sends;
    EXPECT_EQ(sends, 1) << B().output_tail();
}

// Whether the computer's attachment store holds the attachment; none while
// the store cannot be read.
std::optional<bool> store_holds(const Computer& c, const std::string& attachment_id) {
    try {
        auto store = platform::make_file_keyring(c.home / "keys");
        auto key = core::base64_decode(store->get(db::kKeyringService, db::kDbKeyAccount));
        if (!key) return std::nullopt;
        db::ConnectOptions o;
        o.path = c.practice_file().parent_path() / "attachments.db";
        o.key = db::SecretBytes(std::move(*key));
        o.create = false;
        o.read_only = true;
        db::Connection conn = db::Connection::open(o);
        auto st = conn.prepare("SELECT COUNT(*) FROM attachments WHERE id = ?");
        st.bind(1, attachment_id);
        return st.step() && st.int64(0) > 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Files between two followers' users, in rooms the hosting computer's user is
// not in: the host, which holds neither the rows nor the bytes, passes the
// request on to the computer that holds the file and its sealed chunks back,
// and keeps nothing.
TEST_F(ChatComputers, AFileInARoomWithoutTheHostsUserReachesTheOtherMembersComputer) {
    const std::string direct = B().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[2]}}).value("id", "");
    ASSERT_TRUE(draining_until(B(), 30s, [&] { return key_entry(B(), direct, 0).has_value(); })) << B().errors();
    const std::string group = group_of(1, {2});
    std::string bytes(200'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919u + i / 251u) & 0xff);

    struct Case {
        const char* name;
        std::string room;
    };
    for (const Case& c : {Case{"direct room", direct}, Case{"group without the host's user", group}}) {
        SCOPED_TRACE(c.name);
        const auto up = http_request(B().port, "POST", "/ipc/chat_attach_upload",
                                     {{"X-Talvenora-Token", B().token},
                                      {"content-type", "application/octet-stream"},
                                      {"x-room-id", c.room},
                                      {"x-mime", "application/octet-stream"}},
                                     bytes, B().host);
        const Json uploaded = core::parse_strict(up.body).value("ok", Json());
        ASSERT_TRUE(uploaded.is_object()) << up.body;
        const std::string id = uploaded["attachmentId"];
        B().ok("chat_send_message", {{"roomId", c.room},
                                     {"kind", "file"},
                                     {"body", nullptr},
                                     {"attachment",
                                      {{"attachmentId", id},
                                       {"fileName", "xray.bin"},
                                       {"mime", "application/octet-stream"},
                                       {"byteSize", uploaded["byteSize"]},
                                       {"sha256", uploaded["sha256"]},
                                       {"durationMs", nullptr}}}});
        Json read;
        const bool arrived = draining_until(C(), 30s, [&] {
            read = C().call("chat_attachment_data", {{"attachmentId", id}});
            return read.contains("ok");
        });
        ASSERT_TRUE(arrived) << read.dump() << "\n" << C().errors() << "\nhost:\n" << A().errors();
        auto got = core::base64_decode(read["ok"].get<std::string>());
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::string(got->begin(), got->end()) == bytes) << "the bytes differ";
        EXPECT_EQ(store_holds(A(), id), false) << "the host kept a copy";
        EXPECT_EQ(store_holds(C(), id), true);
    }
}

// A key this computer holds but cannot read right now is never replaced by
// a received one.
TEST_F(ChatComputers, AnUnreadableStoredKeyIsNeverReplacedByAReceivedOne) {
    const std::string room = group_of(0, {1});
    say(A(), room, "before the new member");
    ASSERT_TRUE(shows(B(), room, {"before the new member"}));
    const std::optional<std::string> held = key_entry(B(), room, 0);
    ASSERT_TRUE(held);
    set_key_entry(B(), room, 0, "not a stored key");
    // A new member: the room's key goes again to every member's computer.
    A().ok("chat_add_room_members", {{"roomId", room}, {"newUserIds", {users_[2]}}});
    EXPECT_TRUE(draining_until(C(), 30s, [&] { return key_entry(C(), room, 0).has_value(); })) << C().errors();
    const std::string refused = "refusing to replace the unreadable key for " + room + " epoch 0";
    EXPECT_TRUE(draining_until(B(), 30s, [&] { return B().errors().find(refused) != std::string::npos; }))
        << B().errors();
    EXPECT_EQ(key_entry(B(), room, 0), "not a stored key");
    // Readable again, the key B held still opens and seals the room's messages.
    set_key_entry(B(), room, 0, *held);
    say(B(), room, "still on the first key");
    EXPECT_TRUE(shows(A(), room, {"before the new member", "still on the first key"})) << A().errors();
}

// B's computer is a shared front desk: Ciro used it (the cloud vouched for
// him there), then Bea signed in again and the device's row names her. What
// Ciro writes there later reaches every member's computer; a row of Ana's,
// whom the cloud never vouched for on that desk, reaches none.
TEST_F(ChatComputers, AnotherUserOfASharedComputerIsHeardWithTheCloudsWordForThatComputer) {
    const std::string room = group_of(0, {1, 2});
    say(A(), room, "the host says hello");
    ASSERT_TRUE(shows(B(), room, {"the host says hello"})) << B().errors();
    sign_in(2, B());
    sign_in(1, B());
    const std::string desk_owner = "SELECT COUNT(*) FROM org_device_keys WHERE id = '" + B().device_id +
                                   "' AND user_id = '" + users_[1] +
                                   "' AND identity_verified = 1 AND identity_assertion IS NOT NULL";
    for (Computer* c : {&A(), &C()})
        ASSERT_TRUE(draining_until(*c, 30s, [&] { return count_on(*c, desk_owner) == 1; })) << c->device_id << "\n"
                                                                                            << c->errors();

    B().ok("auth_me", {{"token", tokens_[2]}});
    say(B(), room, "Ciro at the front desk");
    for (Computer* c : {&A(), &C()})
        EXPECT_TRUE(shows(*c, room, {"the host says hello", "Ciro at the front desk"}))
            << c->device_id << " shows " << core::Json(bodies(*c, room)).dump() << "\n"
            << c->errors();

    B().ok("auth_me", {{"token", tokens_[0]}});
    const std::string unvouched = say(B(), room, "Ana never used this desk");
    ASSERT_FALSE(unvouched.empty());
    const std::string refused = "[LocalSync] chat envelope " + unvouched + " from " + B().device_id +
                                " not applied: the row was not written by the sending device's owner";
    EXPECT_TRUE(draining_until(A(), 30s, [&] { return A().errors().find(refused) != std::string::npos; }))
        << A().errors();
    // A later message of Bea's goes the whole way, so Ana's would have by then.
    B().ok("auth_me", {{"token", tokens_[1]}});
    say(B(), room, "Bea is back");
    EXPECT_TRUE(shows(C(), room, {"the host says hello", "Ciro at the front desk", "Bea is back"})) << C().errors();
    for (Computer* c : {&A(), &C()})
        EXPECT_EQ(count_on(*c, "SELECT COUNT(*) FROM chat_messages WHERE id = '" + unvouched + "'"), 0) << c->device_id;
}

// A device of the practice that seals a message in another device's name:
// the host turns it away, so neither the host nor the named device's
// computer ever holds it.
TEST_F(ChatComputers, TheHostDropsAnEnvelopeWhoseSenderIsNotItsConnection) {
    const std::string room = group_of(0, {1, 2});
    const std::string first = say(A(), room, "a real message");
    ASSERT_TRUE(shows(C(), room, {"a real message"}));

    // The test joins the practice with an invite code of its own ...
    std::uint16_t port = 0;
    for (const auto& p : B().ok("local_sync_get_peers"))
        if (p.value("device_id", "") == A().device_id) port = p["ws_port"].get<std::uint16_t>();
    ASSERT_NE(port, 0);
    const std::string code = A().ok("local_sync_create_invite", {{"deviceId", A().device_id}})["code"];
    const std::string org_hash = core::short_hash(kPractice);
    ScriptedFollower forger(port);
    ASSERT_TRUE(forger.read_as<lan::wire::HandshakeChallengePayload>());
    lan::wire::HandshakePayload h;
    h.device_id = "e5000000000000000000000000000000";
    h.org_hash = org_hash;
    h.protocol_version = "2";
    h.auth_timestamp = crypto::unix_now_seconds();
    h.supports_encryption = true;
    h.device_name = "Forger";
    h.invite_code = code;
    forger.send(h);
    ASSERT_TRUE(forger.read_as<lan::wire::HandshakeAckPayload>());
    std::string registered;
    for (int i = 0; i < 10 && !registered.starts_with(h.device_id); ++i)
        registered = A().line("[LocalSync] Client registered: ", 10s);
    EXPECT_EQ(registered, h.device_id + " (Some(\"Forger\"))");

    // ... and sends, sealed with the practice's keys, a message in C's
    // user's name from C's device: one the host would take from C.
    Json row = row_as_sent(A(), "chat_messages", first);
    row["id"] = "m-forged";
    row["sender_user_id"] = users_[2];
    row["body"] = "forged in another's name";
    const crypto::Key32 room_key = stored_key(*key_entry(B(), room, 0));
    lan::wire::ChatEnvelopePayload forged;
    forged.message_id = "m-forged";
    forged.room_id = room;
    forged.key_epoch = 0;
    forged.room_kind = "group";
    forged.room_title = "Front desk";
    forged.targets = {A().device_id, C().device_id};
    forged.sender_device_id = C().device_id;
    forged.sealed_row_b64 = chat::seal_chat_row(room_key, room, row);
    forged.kind = "message";
    forged.member_user_ids = users_;
    const crypto::Key32 channel =
        stored_key(platform::make_file_keyring(A().home / "keys")->get(lan::kOrgChannelKeyService, org_hash));
    forger.send(lan::seal_frame(channel, org_hash, lan::wire::SyncMessage(forged)));

    const std::string dropped = "[LocalSync] dropping a ChatEnvelope from " + h.device_id + ": sender_device_id " +
                                C().device_id + " does not match";
    EXPECT_TRUE(draining_until(A(), 30s, [&] { return A().errors().find(dropped) != std::string::npos; }))
        << A().errors();
    // A later message goes the whole way, so the forged one would have by then.
    say(A(), room, "a later message");
    EXPECT_TRUE(shows(C(), room, {"a real message", "a later message"})) << C().errors();
    for (Computer* c : {&A(), &C()})
        EXPECT_EQ(count_on(*c, "SELECT COUNT(*) FROM chat_messages WHERE id = 'm-forged'"), 0) << c->device_id;
}

// A verified device of a third user hands B's computer a key for A and B's
// direct room before either of them opened it: the key is not taken, and
// the room's own key and first message arrive after it.
TEST_F(ChatComputers, AThirdUsersKeyForAnotherPairsDirectRoomIsNotTaken) {
    const std::string direct = chat::direct_room_id(users_[0], users_[1]);
    // A's port as B last heard it; a host whose first port was taken moves
    // on, so the port is read again until it takes a connection.
    std::uint16_t port = 0;
    ASSERT_TRUE(draining_until(B(), 30s, [&] {
        port = 0;
        for (const auto& p : B().ok("local_sync_get_peers"))
            if (p.value("device_id", "") == A().device_id) port = p["ws_port"].get<std::uint16_t>();
        if (port == 0) return false;
        try {
            ScriptedFollower probe(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    const std::string b_public =
        read_practice(B(), "SELECT public_key_b64 FROM org_device_keys WHERE id = '" + B().device_id + "'");
    ASSERT_FALSE(b_public.empty());

    // C's computer stops; the test speaks for C's device with C's own
    // handshake secret, as C's computer would.
    practice_->stop(2);
    const std::string org_hash = core::short_hash(kPractice);
    const crypto::Key32 peer_secret =
        stored_key(platform::make_file_keyring(C().home / "keys")
                       ->get("com.quillfen.talvenora.lan-sync-peer-secret", org_hash + ":" + C().device_id));
    ScriptedFollower as_c(port);
    auto challenge = as_c.read_as<lan::wire::HandshakeChallengePayload>();
    ASSERT_TRUE(challenge);
    lan::wire::HandshakePayload h;
    h.device_id = C().device_id;
    h.org_hash = org_hash;
    h.protocol_version = "1.0";
    h.device_name = "Desk 2";
    h.supports_encryption = true;
    h.auth_timestamp = crypto::unix_now_seconds();
    h.auth_signature_b64 =
        lan::handshake_signature(std::string_view(reinterpret_cast<const char*>(peer_secret.bytes.data()), 32),
                                 lan::handshake_transcript(h, challenge->challenge_b64));
    as_c.send(h);
    ASSERT_TRUE(as_c.read_as<lan::wire::HandshakeAckPayload>()) << A().errors();

    const lan::wire::ChatRoomKeyPayload foreign{
        direct, 0, chat::seal_room_key_for_device(b_public, chat::new_room_key()), B().device_id, C().device_id};
    const crypto::Key32 channel =
        stored_key(platform::make_file_keyring(A().home / "keys")->get(lan::kOrgChannelKeyService, org_hash));
    as_c.send(lan::seal_frame(channel, org_hash, lan::wire::SyncMessage(foreign)));
    const std::string refused = "[LocalSync] chat room key for " + direct +
                                " not taken: the room is not held here and the sender may not introduce it";
    EXPECT_TRUE(draining_until(B(), 30s, [&] { return B().errors().find(refused) != std::string::npos; }))
        << B().errors();
    EXPECT_FALSE(key_entry(B(), direct, 0));

    // The room's own key comes with its opening on A's computer.
    ASSERT_EQ(A().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[1]}}).value("id", ""), direct);
    say(A(), direct, "only the two of us");
    EXPECT_TRUE(shows(B(), direct, {"only the two of us"})) << B().errors();
    EXPECT_EQ(key_entry(B(), direct, 0), key_entry(A(), direct, 0));
}

// Two computers of one user: the second joins the practice after the first
// has talked in a room, and fills that room from the first one's history,
// passed on by a host that belongs to another user. Each computer starts its
// sync for its signed-in user, as the window does.
class ChatComputersOfOneUser : public ChatComputers {
protected:
    void SetUp() override {
        open_practice({"Ana", "Bea"});
        sign_in(0, A());
        start_sync(A(), "Front desk", users_[0]);
    }
    // Computer `i`, Bea's, joins with an invite code, takes the practice's
    // copy and has the cloud vouch for its key again.
    void join_as_bea(std::size_t i) {
        Computer& c = computer(i);
        sign_in(1, c);
        const std::string code = A().ok("local_sync_create_invite", {{"deviceId", A().device_id}})["code"];
        c.ok("local_sync_join_with_invite", {{"inviteCode", code}});
        start_sync(c, desk(i), users_[1]);
        const std::string host_key = "SELECT COUNT(*) FROM org_device_keys WHERE id = '" + A().device_id + "'";
        ASSERT_TRUE(draining_until(c, 60s, [&] { return count_on(c, host_key) == 1; })) << c.errors();
        sign_in(1, c);
    }
    static std::string desk(std::size_t i) { return "Desk " + std::to_string(i); }
    void reconnect(std::size_t i) {
        computer(i).ok("local_sync_stop");
        start_sync(computer(i), desk(i), users_[1]);
        EXPECT_EQ(computer(i).line("[LocalSync] Handshake complete with leader: ").rfind(A().device_id + " ", 0), 0u)
            << computer(i).errors();
    }
    // `c` holds and trusts `n` device keys.
    static bool trusts(const Computer& c, std::int64_t n) {
        const std::string verified =
            "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0 AND identity_verified = 1";
        return draining_until(c, 30s, [&] { return count_on(c, verified) == n; });
    }
};

TEST_F(ChatComputersOfOneUser, ASecondComputerOfAUserFillsItsRoomFromTheFirstOnesHistory) {
    join_as_bea(1);
    // The host takes B's key on B's next connection, B the host's on the one after.
    reconnect(1);
    ASSERT_TRUE(trusts(A(), 2)) << A().errors();
    reconnect(1);
    ASSERT_TRUE(trusts(B(), 2)) << B().errors();

    const std::string direct = A().ok("chat_get_or_create_direct_room", {{"otherUserId", users_[1]}}).value("id", "");
    ASSERT_EQ(direct, chat::direct_room_id(users_[0], users_[1]));
    const std::vector<std::string> said = {"the lab called", "results on Monday", "patient informed"};
    say(A(), direct, said[0]);
    ASSERT_TRUE(shows(B(), direct, {said[0]})) << B().errors();
    say(B(), direct, said[1]);
    say(B(), direct, said[2]);
    ASSERT_TRUE(shows(A(), direct, said)) << A().errors();

    // Bea's second computer joins only now: none of the room's messages was
    // ever addressed to it. Its key reaches the host and Bea's first
    // computer on their next connections.
    join_as_bea(2);
    reconnect(2);
    ASSERT_TRUE(trusts(A(), 3)) << A().errors();
    reconnect(1);
    ASSERT_TRUE(trusts(B(), 3)) << B().errors();
    EXPECT_TRUE(draining_until(C(), 60s, [&] { return bodies(C(), direct) == said; }))
        << "C shows " << Json(bodies(C(), direct)).dump() << "\n"
        << every_log();
    // The room came with both its members.
    EXPECT_EQ(count_on(C(), "SELECT COUNT(*) FROM chat_room_members WHERE room_id = '" + direct + "'"), 2);
}

}  // namespace
}  // namespace talvenora::testing
