// Chat between computers: messages, acknowledgements, leaves and roster
// changes, computers away and back, forged frames, and concurrent leaves.
#include "chat/hub.hpp"

#include <thread>

#include "access/hooks.hpp"
#include "chat/devices.hpp"
#include "chat/rotate.hpp"
#include "platform/keyring.hpp"

namespace talvenora::testing {
namespace {

class ChatHub : public ChatHubTest {};

std::int64_t frames_of_type(const Computer& c, const std::string& type) {
    std::int64_t n = 0;
    for (const auto& text : c.received)
        if (text.find("\"type\":\"" + type + "\"") != std::string::npos) ++n;
    return n;
}

TEST_F(ChatHub, AMessageReachesOnlineMembersAndTheirAcksClearTheOutbox) {
    std::string room = shared_group("a", {"u-b", "u-c"});
    ASSERT_TRUE(key_of(B(), room, 0));
    ASSERT_TRUE(key_of(C(), room, 0));
    EXPECT_EQ(key_of(B(), room, 0)->bytes, key_of(A(), room, 0)->bytes);

    say(A(), room, "the host says hello");
    say(B(), room, "a follower answers @[u-c]");
    for (Computer* c : hub_->all()) {
        EXPECT_EQ(bodies(*c, room), (std::vector<std::string>{"the host says hello", "a follower answers @[u-c]"}))
            << c->name;
        EXPECT_EQ(c->count("SELECT COUNT(*) FROM chat_outbox"), 0) << c->name << " still waits for an ack";
    }
    // The mention reaches the one it names, on its own computer.
    auto mentioned = [](const Computer& c) {
        return std::count_if(c.events.begin(), c.events.end(),
                             [](const auto& e) { return e.name == "chat://mention"; });
    };
    EXPECT_EQ(mentioned(C()), 1);
    EXPECT_EQ(mentioned(A()), 0);
    // Received rows are searchable on the receiving computer too.
    EXPECT_EQ(C().count("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'answers'"), 1);
}

TEST_F(ChatHub, AnOfflineMemberGetsQueuedKeysFirstThenEnvelopesAndTheLeaverNoNewKey) {
    std::string room = shared_group("a", {"u-b", "u-c"});
    say(A(), room, "before the leave");
    hub_->go_offline("c");
    chat::leave_room(B().env(), "u-b", room);
    hub_->pump();
    // The host applied the leave and rotated; the new key waits for c.
    EXPECT_EQ(A().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 1);
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-c'"), 1);
    say(A(), room, "after the leave");
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-c'"), 2)
        << "the leave and the new message wait for c";
    EXPECT_FALSE(key_of(B(), room, 1)) << "the leaver received the new key";

    hub_->come_back("c");
    EXPECT_EQ(bodies(C(), room), (std::vector<std::string>{"before the leave", "after the leave"}));
    EXPECT_EQ(C().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 1);
    EXPECT_EQ(C().count("SELECT COUNT(*) FROM chat_room_members WHERE room_id = '" + room +
                        "' AND user_id = 'u-b' AND left_at IS NOT NULL"),
              1);
    // Keys came before envelopes, and the queues are empty.
    std::size_t first_key = C().received.size(), first_envelope = C().received.size();
    for (std::size_t i = 0; i < C().received.size(); ++i) {
        if (C().received[i].find("\"ChatRoomKey\"") != std::string::npos) first_key = std::min(first_key, i);
        if (C().received[i].find("\"ChatEnvelope\"") != std::string::npos) first_envelope = std::min(first_envelope, i);
    }
    EXPECT_LT(first_key, first_envelope);
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue"), 0);
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue"), 0)
        << *A().text("SELECT group_concat(for_device_id || '@' || key_epoch, ' ') FROM chat_room_key_queue");
    // The leaver can no longer read or post.
    EXPECT_FALSE(key_of(B(), room, 1));
    EXPECT_EQ(bodies(B(), room).size(), 1u);
}

TEST_F(ChatHub, ARosterChangeRotatesAwayFromTheRemovedUserAndDropsTheirQueuedKey) {
    std::string room = shared_group("a", {"u-b", "u-c"});
    hub_->go_offline("c");
    // A rotation while c is away queues c's key ...
    for (const auto& f : chat::rotate_room_key(A().env(), room, "dev-a")) (void)A().link->send_room_key_frame(f);
    ASSERT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-c'"), 1);
    // ... then u-c leaves the organization: each computer's roster slot
    // retires u-c there, and the key authority's computer rotates.
    chat::install_chat_roster_hook();
    ASSERT_TRUE(access::access_hooks().rotate_keys_after_roster_change);
    for (Computer* c : {&A(), &B()}) {
        c->exec(
            "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, sponsored, is_vip, "
            "last_synced_at) VALUES ('u-a', 'a@x', 'Ana', 'owner', 'active', 0, 0, '2026-01-01'), "
            "('u-b', 'b@x', 'Bea', 'member', 'active', 0, 0, '2026-01-01')");
        access::access_hooks().rotate_keys_after_roster_change(c->states, c->pool);
    }
    hub_->pump();

    EXPECT_EQ(A().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 2);
    ASSERT_TRUE(key_of(B(), room, 2));
    EXPECT_EQ(key_of(B(), room, 2)->bytes, key_of(A(), room, 2)->bytes);

    const std::int64_t keys_before = frames_of_type(C(), "ChatRoomKey");
    hub_->come_back("c");
    EXPECT_EQ(frames_of_type(C(), "ChatRoomKey"), keys_before) << "a queued key reached a user no longer in the room";
    EXPECT_FALSE(key_of(C(), room, 1));
    EXPECT_FALSE(key_of(C(), room, 2));
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue"), 0);
}

TEST_F(ChatHub, ADirectRoomOfTwoFollowersReachesTheOneAwayThroughAHostThatHoldsNoneOfIt) {
    hub_->go_offline("c");
    chat::ChatRoom room = chat::get_or_create_direct_room(B().env(), "u-b", "u-c");
    hub_->pump();
    ASSERT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-c'"), 1);
    say(B(), room.id, "while you were away");
    hub_->come_back("c");
    ASSERT_TRUE(key_of(C(), room.id, 0));
    EXPECT_EQ(key_of(C(), room.id, 0)->bytes, key_of(B(), room.id, 0)->bytes);
    EXPECT_EQ(bodies(C(), room.id), (std::vector<std::string>{"while you were away"}));
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room.id + "'"), 0);
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_room_key_queue"), 0);
}

TEST_F(ChatHub, TheHostDropsAnEnvelopeWhoseSenderIsNotItsConnection) {
    std::string room = shared_group("a", {"u-b", "u-c"});
    // b seals a row in c's name and claims c's device as the sender.
    chat::ChatEnvelopePayload forged;
    {
        auto conn = B().pool->acquire();
        conn->prepare(
                "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) "
                "VALUES ('m-forged', ?, 'u-c', 'text', NULL, '2026-01-01T00:00:00.000000000Z')")
            .bind(1, room)
            .run();
        forged = *chat::queue_chat_envelope(*conn, *B().keys, "chat_messages", "m-forged", room, "dev-c", "message");
    }
    forged.targets = {"dev-a", "dev-c"};
    (void)hub_->send_from(B(), chat::chat_envelope_frame(forged));
    hub_->pump();
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm-forged'"), 0);
    EXPECT_EQ(C().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm-forged'"), 0);
    EXPECT_EQ(frames_of_type(C(), "ChatEnvelope"), 0);
}

// A key this computer holds but cannot read right now is never replaced by
// a received one, and the room's epoch rises only to a key that is held.
TEST_F(ChatHub, AnUnreadableStoredKeyIsNeverReplacedByAReceivedOne) {
    std::string room = shared_group("a", {"u-b", "u-c"});
    auto rotate = [&] {
        for (const auto& f : chat::rotate_room_key(A().env(), room, "dev-a")) (void)A().link->send_room_key_frame(f);
        hub_->pump();
    };
    rotate();
    auto held = key_of(B(), room, 1);
    ASSERT_TRUE(held);

    // A different key of epoch 1 while b's entry cannot be read.
    const std::string account = chat::room_key_account(room, 1);
    platform::keyring_inject_failure(B().keys->service(), account, true);
    chat::ChatRoomKeyPayload other{room, 1, chat::seal_room_key_for_device(B().public_key, chat::new_room_key()),
                                   "dev-b", "dev-a"};
    auto result = chat::apply_chat_room_key_frame(B().node(), other);
    EXPECT_FALSE(result.stored);
    EXPECT_TRUE(result.events.empty());
    platform::keyring_inject_failure(B().keys->service(), account, false);
    EXPECT_EQ(key_of(B(), room, 1)->bytes, held->bytes);

    // Epoch 2 whose store fails: the room stays at 1 and b can still send.
    const std::string account2 = chat::room_key_account(room, 2);
    platform::keyring_inject_failure(B().keys->service(), account2, true);
    rotate();
    platform::keyring_inject_failure(B().keys->service(), account2, false);
    EXPECT_EQ(B().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 1);
    EXPECT_FALSE(key_of(B(), room, 2));
    say(B(), room, "still sending at epoch 1");
    EXPECT_EQ(bodies(A(), room).back(), "still sending at epoch 1");
}

TEST_F(ChatHub, ADirectRoomOpenedFirstByTheOtherUserGetsItsKeyOnRequest) {
    // u-b is the larger id: its computer cannot make the room's key.
    chat::ChatRoom room = chat::get_or_create_direct_room(B().env(), "u-b", "u-a");
    hub_->pump();
    ASSERT_TRUE(key_of(A(), room.id, 0)) << "the authority's computer did not make the key";
    ASSERT_TRUE(key_of(B(), room.id, 0)) << "the key was not sealed back";
    EXPECT_EQ(key_of(A(), room.id, 0)->bytes, key_of(B(), room.id, 0)->bytes);
    EXPECT_EQ(A().text("SELECT created_by FROM chat_rooms WHERE id = '" + room.id + "'"), "u-a");
    EXPECT_FALSE(key_of(C(), room.id, 0));
    say(B(), room.id, "hello from the second computer");
    EXPECT_EQ(bodies(A(), room.id), std::vector<std::string>{"hello from the second computer"});
    EXPECT_EQ(C().count("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room.id + "'"), 0);
}

TEST_F(ChatHub, OnlyTheDirectRoomsSmallerUserRotatesIt) {
    chat::ChatRoom room = chat::get_or_create_direct_room(A().env(), "u-a", "u-b");
    hub_->pump();
    // b's computer holds the room once its user opens it, and asks for the key.
    (void)chat::get_or_create_direct_room(B().env(), "u-b", "u-a");
    hub_->pump();
    ASSERT_TRUE(key_of(B(), room.id, 0));
    EXPECT_TRUE(chat::rotate_room_key(B().env(), room.id, "dev-b").empty());
    EXPECT_EQ(B().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room.id + "'"), 0);
    EXPECT_FALSE(key_of(B(), room.id, 1));
    auto frames = chat::rotate_room_key(A().env(), room.id, "dev-a");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].for_device_id, "dev-b");
    EXPECT_EQ(frames[0].epoch, 1);
    // A key already stored for the next epoch is re-used, not replaced.
    chat::Key32 waiting = chat::new_room_key();
    chat::store_room_key(*A().keys, room.id, 2, waiting);
    frames = chat::rotate_room_key(A().env(), room.id, "dev-a");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(chat::open_sealed_room_key(B().secret, frames[0].sealed_key_b64).bytes, waiting.bytes);
}

// Leaves of one room handled at once: every rotation gets its own epoch and
// none is sealed to a user whose leave was applied before it.
TEST_F(ChatHub, ConcurrentLeavesRotateToDistinctEpochsSealedToNoLeaver) {
    constexpr int kLeavers = 6;
    std::vector<std::string> users;
    for (int i = 0; i < kLeavers; ++i) users.push_back("u-l" + std::to_string(i));
    users.push_back("u-b");
    chat::ChatRoom room = chat::create_group_room(A().env(), "u-a", "Busy", users);
    hub_->pump();
    for (int i = 0; i < kLeavers; ++i) {
        auto conn = A().pool->acquire();
        conn->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES (?, ?, ?, 1)")
            .bind(1, "dev-l" + std::to_string(i))
            .bind(2, users[static_cast<std::size_t>(i)])
            .bind(3, crypto::device_public_key_b64(crypto::random_key_32()))
            .run();
    }
    // Each leaver's member_left envelope, sealed as its computer would.
    std::vector<chat::ChatEnvelopePayload> leaves;
    for (int i = 0; i < kLeavers; ++i) {
        const std::string& user = users[static_cast<std::size_t>(i)];
        auto conn = A().pool->acquire();
        db::Transaction tx(*conn);
        conn->prepare("UPDATE chat_room_members SET left_at = datetime('now') WHERE id = ?")
            .bind(1, chat::member_row_id(room.id, user))
            .run();
        auto e = chat::queue_member_exit_envelope(*conn, *A().keys, room.id, user, "dev-l" + std::to_string(i),
                                                  "member_left");
        tx.rollback();
        ASSERT_TRUE(e);
        e->targets = {"dev-a"};
        leaves.push_back(*e);
    }
    std::vector<chat::EnvelopeReceipt> receipts(kLeavers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLeavers; ++i)
        threads.emplace_back([&, i] {
            receipts[static_cast<std::size_t>(i)] =
                chat::receive_chat_envelope(A().node(), leaves[static_cast<std::size_t>(i)]);
        });
    for (auto& t : threads) t.join();

    std::set<std::int64_t> epochs;
    std::map<std::int64_t, int> leaver_of_epoch;
    for (int i = 0; i < kLeavers; ++i) {
        const auto& r = receipts[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r.result.applied) << r.result.refused;
        ASSERT_FALSE(r.key_frames.empty());
        epochs.insert(r.key_frames[0].epoch);
        leaver_of_epoch[r.key_frames[0].epoch] = i;
    }
    EXPECT_EQ(epochs.size(), static_cast<std::size_t>(kLeavers)) << "two leaves rotated to one epoch";
    EXPECT_EQ(A().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room.id + "'"), kLeavers);
    // The rotation of epoch e follows the leaves of every lower epoch's leaver and its own.
    for (const auto& [epoch, leaver] : leaver_of_epoch) {
        std::set<std::string> gone;
        for (const auto& [e2, l2] : leaver_of_epoch)
            if (e2 <= epoch) gone.insert("dev-l" + std::to_string(l2));
        for (const auto& f : receipts[static_cast<std::size_t>(leaver)].key_frames) {
            EXPECT_EQ(gone.count(f.for_device_id), 0u) << "epoch " << epoch << " sealed to leaver " << f.for_device_id;
        }
    }
}

}  // namespace
}  // namespace talvenora::testing
