// The chat port as the program installs it: every chat frame kind a
// following computer receives goes through the sync connections' routing
// into staff chat on a real organization file, and the hosting computer's
// queues hand a returning device its frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/hooks.hpp"
#include "access/session_state.hpp"
#include "app/application.hpp"
#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "chat/send.hpp"
#include "chat/store.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/cipher.hpp"
#include "crypto/state.hpp"
#include "db/database.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/follower_chat.hpp"
#include "lan/net/inbound_queue.hpp"
#include "lan/net/state.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using core::Json;

// This computer is dev-self of u-a; dev-a2 is u-a's other computer and dev-b
// belongs to u-b. All three are verified here.
class LanChatPort : public ::testing::Test {
protected:
    // Builds one computer in dependency order: the database and key store first, then the identity
    // of dev-self, then the device rows, and last a room whose creation needs all of these. No
    // client is connected to the coordinator at this point.
    void SetUp() override {
        static std::atomic<int> serial{0};
        app_ = std::make_unique<app::Application>();
        pool_ = db::open_database(std::string("org-a"), app_->states, nullptr);
        // The counter gives each test in this process its own service name, ending in .port-1,
        // .port-2 and so on, so room keys stored by one test are not found by another.
        keys_ = std::make_shared<chat::CredentialRoomKeyStore>(std::string(chat::kRoomKeyService) + ".port-" +
                                                               std::to_string(++serial));
        // The application's chat code and the tests' own load_room_key calls have to use the same
        // store, or the keys checked here would not be the ones chat works with.
        app_->states.manage<chat::RoomKeyStore>(keys_);
        {
            // This secret has to match the public key registered for dev-self below; otherwise
            // room keys sealed to this computer could not be opened.
            auto crypto_state = app_->states.try_get<crypto::CryptoState>();
            std::unique_lock g(crypto_state->lock);
            crypto_state->device_secret = own_secret_;
        }
        app_->states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        {
            // The coordinator needs an identity even without a connection, because chat takes its
            // own device id from here. The outer slot is only read, while the coordinator inside
            // is locked for writing.
            auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
            auto slot = owner->slot.read();
            lan::CoordinatorConfig config;
            config.states = &app_->states;
            config.device_id = "dev-self";
            config.organization_id = "org-a";
            config.user_id = "u-a";
            slot->coordinator->write()->config = config;
        }
        device("dev-self", "u-a", own_secret_);
        device("dev-a2", "u-a", a2_secret_);
        device("dev-b", "u-b", b_secret_);
        // u-a creates the room and so becomes its key authority, which the rotation and key
        // request tests build on. The new room starts at epoch 0, whose key is copied so that
        // tests can seal rows as another member would.
        room_ = chat::create_group_room(chat::chat_env(app_->states, pool_), "u-a", "Front desk", {"u-b"}).id;
        key0_ = *chat::load_room_key(*keys_, room_, 0);
        // Subscribing after the room was made keeps the events of its creation out of the list.
        app_->events.subscribe([this](const std::string& name, const Json&) {
            std::lock_guard g(mutex_);
            events_.push_back(name);
        });
        follower_.pool = pool_;
        follower_.own_device_id = [] { return std::string("dev-self"); };
        follower_.user_id = [] { return std::optional<std::string>("u-a"); };
        follower_.events = &app_->events;
        // Stands in for the connection to the host: frames are kept in the order they are sent,
        // and the empty result reports that no error occurred.
        follower_.reply = [this](wire::SyncMessage frame) -> std::optional<std::string> {
            std::lock_guard g(mutex_);
            replies_.push_back(std::move(frame));
            return std::nullopt;
        };
    }
    // The application goes first because it may still use the pool. The check covers a SetUp that
    // failed before the database was open.
    void TearDown() override {
        app_.reset();
        if (pool_) pool_->close();
    }

    // Registers the device as verified, replacing a row with the same id. Tests that need an
    // unverified device clear the flag afterwards. The public key comes from the given secret, so
    // a test that keeps the secret can open what is sealed to the device.
    void device(const std::string& id, const std::string& user, const crypto::Key32& secret) {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT OR REPLACE INTO org_device_keys (id, user_id, public_key_b64, identity_verified) "
                "VALUES (?, ?, ?, 1)")
            .bind(1, id)
            .bind(2, user)
            .bind(3, crypto::device_public_key_b64(secret))
            .run();
    }
    // Returns the first integer of any query, so it also reads single values such as a room's
    // key_epoch.
    std::int64_t count(const std::string& sql) { return pool_->query_int(sql); }

    // A message of u-b, sealed as dev-b seals it.
    Json message_row(const std::string& id, const std::string& text) {
        // The body is sealed on its own here, and envelope() then seals the whole row again, so a
        // receiver has two layers to open with the same room key.
        return Json{{"id", id},
                    {"room_id", room_},
                    {"sender_user_id", "u-b"},
                    {"kind", "text"},
                    {"body", chat::seal_body(key0_, room_, text)},
                    {"sent_at", db::hlc_now()},
                    {"key_epoch", "0"}};
    }
    // The epoch is only written on the envelope: the row is sealed with the epoch 0 key whatever
    // is passed. A test can thus name an epoch whose key this computer lacks, such as 7.
    wire::ChatEnvelopePayload envelope(const std::string& id, const std::string& kind, const Json& row,
                                       std::int64_t epoch = 0) {
        wire::ChatEnvelopePayload e;
        e.message_id = id;
        e.room_id = room_;
        e.key_epoch = epoch;
        e.room_kind = "group";
        e.room_title = "Front desk";
        e.targets = {"dev-self"};
        e.sender_device_id = "dev-b";
        e.sealed_row_b64 = chat::seal_chat_row(key0_, room_, row);
        e.kind = kind;
        e.member_user_ids = {"u-a", "u-b"};
        return e;
    }
    // Empties the list as it returns it, so each call gives just the frames sent since the one
    // before. That is what lets a test assign replies to a single step.
    std::vector<wire::SyncMessage> take_replies() {
        std::lock_guard g(mutex_);
        return std::exchange(replies_, {});
    }
    // Looks through all events since SetUp, not only those of the latest frame, because the list
    // is not emptied between steps.
    bool saw_event(const std::string& name) {
        std::lock_guard g(mutex_);
        return std::find(events_.begin(), events_.end(), name) != events_.end();
    }
    // Picks out one frame kind and keeps its order. It works on the caller's copy and so needs no
    // lock.
    template <class T>
    std::vector<T> replies_of(const std::vector<wire::SyncMessage>& replies) {
        std::vector<T> out;
        for (const auto& r : replies)
            if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
        return out;
    }

    // Declared first, so it is built before the application and destroyed after it; the folders
    // exist for as long as something may write to them.
    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<chat::CredentialRoomKeyStore> keys_;
    crypto::Key32 own_secret_ = crypto::random_key_32();
    crypto::Key32 a2_secret_ = crypto::random_key_32();
    crypto::Key32 b_secret_ = crypto::random_key_32();
    std::string room_;
    crypto::Key32 key0_{};
    lan::FollowerChat follower_;
    // Guards replies_ and events_, which the inbound queue's thread can reach while a test is
    // polling.
    std::mutex mutex_;
    std::vector<wire::SyncMessage> replies_;
    std::vector<std::string> events_;
};

// Each frame kind in turn, as the host hands it to this computer; each row
// says what staff chat then holds and what went back to the host.
TEST_F(LanChatPort, EveryChatFrameKindReachesStaffChat) {
    // The cases share one database and build on each other, so their order matters. The room key
    // case moves the room from epoch 0 to 1, the key request case expects that epoch 1 key, and
    // the leave case rotates on to epoch 2. The key stands outside the table because two cases
    // compare against it.
    const crypto::Key32 key1 = crypto::random_key_32();
    const std::string history_id = "m-history";
    // The frame is a function so that it is built when its turn comes. Some of these functions
    // also prepare the database first, which must not happen while earlier cases run.
    struct Case {
        std::string name;
        std::function<wire::SyncMessage()> frame;
        std::function<void(const std::vector<wire::SyncMessage>& replies)> expect;
    };
    const std::vector<Case> cases = {
        {"an envelope is applied and acknowledged",
         [&] { return wire::SyncMessage(envelope("m-1", "message", message_row("m-1", "hello"))); },
         [&](const auto& replies) {
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm-1' AND sender_user_id = 'u-b'"), 1);
             auto acks = replies_of<wire::ChatAckPayload>(replies);
             ASSERT_EQ(acks.size(), 1u);
             // The fields are the message, the device that acknowledges it and the device that
             // sent it, so the host can route the acknowledgement back to dev-b.
             EXPECT_EQ(acks[0], (wire::ChatAckPayload{"m-1", "dev-self", "dev-b"}));
             EXPECT_TRUE(saw_event("sync://data-updated"));
         }},
        {"an envelope of an epoch whose key is not here is left unacknowledged, and the room's key asked for",
         [&] { return wire::SyncMessage(envelope("m-2", "message", message_row("m-2", "later"), 7)); },
         [&](const auto& replies) {
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm-2'"), 0);
             // Comparing the whole list also proves that no acknowledgement went out.
             // Acknowledging would clear the sender's outbox entry for a message this computer
             // could not read.
             EXPECT_TRUE(
                 (replies == std::vector<wire::SyncMessage>{wire::ChatRoomKeyRequestPayload{room_, "dev-self"}}));
         }},
        {"an acknowledgement clears this computer's outbox entry",
         [&] {
             // One message waits for two devices. The acknowledgement names dev-b, so only o-1 may
             // go; o-2 has to stay until dev-a2 answers for itself.
             pool_->execute(
                 "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) VALUES "
                 "('o-1', 'm-out', 'r', 'dev-b', x'7b7d'), ('o-2', 'm-out', 'r', 'dev-a2', x'7b7d')");
             return wire::SyncMessage(wire::ChatAckPayload{"m-out", "dev-b", "dev-self"});
         },
         [&](const auto& replies) {
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox WHERE target_device_id = 'dev-b'"), 0);
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox WHERE target_device_id = 'dev-a2'"), 1);
             EXPECT_TRUE(replies.empty());
         }},
        {"a room key from the key authority's other computer is stored",
         [&] {
             // The sender dev-a2 belongs to u-a, who created the room, so its key is accepted
             // although it comes from another computer.
             return wire::SyncMessage(wire::ChatRoomKeyPayload{
                 room_, 1, chat::seal_room_key_for_device(crypto::device_public_key_b64(own_secret_), key1), "dev-self",
                 "dev-a2"});
         },
         [&](const auto&) {
             auto stored = chat::load_room_key(*keys_, room_, 1);
             ASSERT_TRUE(stored);
             EXPECT_EQ(stored->bytes, key1.bytes);
             // Storing the key is not enough: the room row has to move from 0 to 1 as well, or new
             // messages would still be sealed under the old epoch.
             EXPECT_EQ(count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room_ + "'"), 1);
             EXPECT_TRUE(saw_event("chat://room-key"));
         }},
        {"a member's key request is answered with the current key sealed to it",
         [&] {
             return wire::SyncMessage(wire::ChatRoomKeyRequestPayload{room_, "dev-b"});
         },
         [&](const auto& replies) {
             auto keys = replies_of<wire::ChatRoomKeyPayload>(replies);
             ASSERT_EQ(keys.size(), 1u);
             EXPECT_EQ(keys[0].for_device_id, "dev-b");
             EXPECT_EQ(keys[0].epoch, 1);
             // Opening with dev-b's secret proves which device the key was sealed to, and the
             // bytes prove that it is the epoch 1 key, not the room's first one.
             EXPECT_EQ(chat::open_sealed_room_key(b_secret_, keys[0].sealed_key_b64).bytes, key1.bytes);
         }},
        {"a history request of the user's other computer is answered with the room",
         [&] {
             wire::ChatHistoryRequestPayload request;
             request.requesting_device_id = "dev-a2";
             return wire::SyncMessage(request);
         },
         [&](const auto& replies) {
             // Only the chunks are picked out here; that a room key goes ahead of them is checked
             // in the test on waiting requests.
             auto chunks = replies_of<wire::ChatHistoryChunkPayload>(replies);
             ASSERT_EQ(chunks.size(), 1u);
             EXPECT_EQ(chunks[0].for_device_id, "dev-a2");
             EXPECT_EQ(chunks[0].responding_device_id, "dev-self");
             EXPECT_EQ(chunks[0].room.id, room_);
             // m-1 is the only message at this point: m-2 was not stored for lack of its key, and
             // m-history arrives in the next case.
             ASSERT_EQ(chunks[0].messages.size(), 1u);
             EXPECT_EQ(chunks[0].messages[0].id, "m-1");
             EXPECT_TRUE(chunks[0].is_last);
         }},
        {"a history chunk for this computer stores its messages",
         [&] {
             wire::ChatHistoryChunkPayload chunk;
             chunk.for_device_id = "dev-self";
             chunk.responding_device_id = "dev-a2";
             chunk.room = wire::ChatHistoryRoom{room_, "group", "Front desk", 0};
             // The row is sealed with the epoch 0 key although the room is at epoch 1 by now, so
             // this also shows that a rotation keeps the older keys usable for history.
             chunk.messages.push_back(
                 {history_id, 0, chat::seal_chat_row(key0_, room_, message_row(history_id, "missed"))});
             chunk.is_last = true;
             return wire::SyncMessage(chunk);
         },
         [&](const auto& replies) {
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE id = '" + history_id + "'"), 1);
             // Unlike an envelope, a history chunk is not acknowledged.
             EXPECT_TRUE(replies.empty());
         }},
        {"a member's leave is applied and the room's key rotated for the members left",
         [&] {
             // A leave travels as the member's row with left_at filled in. The envelope carries
             // that row's id as its message id, so it can be acknowledged like a message.
             Json row{{"id", chat::member_row_id(room_, "u-b")},
                      {"room_id", room_},
                      {"user_id", "u-b"},
                      {"role", "member"},
                      {"left_at", "2026-12-16 03:00:00"}};
             auto e = envelope(chat::member_row_id(room_, "u-b"), "member_left", row);
             return wire::SyncMessage(e);
         },
         [&](const auto& replies) {
             EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_members WHERE user_id = 'u-b' AND left_at IS NOT NULL"),
                       1);
             EXPECT_EQ(replies_of<wire::ChatAckPayload>(replies).size(), 1u);
             auto keys = replies_of<wire::ChatRoomKeyPayload>(replies);
             // dev-b has left with its owner and dev-self already holds the key it made, which
             // leaves dev-a2 as the one device to send to.
             ASSERT_EQ(keys.size(), 1u) << "only u-a's other computer is still a member";
             EXPECT_EQ(keys[0].for_device_id, "dev-a2");
             EXPECT_EQ(keys[0].epoch, 2);
             auto rotated = chat::load_room_key(*keys_, room_, 2);
             ASSERT_TRUE(rotated);
             // The rotated key is made inside the code under test, so the test cannot know it
             // beforehand. It compares the copy stored here with the one dev-a2 can open.
             EXPECT_EQ(chat::open_sealed_room_key(a2_secret_, keys[0].sealed_key_b64).bytes, rotated->bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)take_replies();
        // Replies left from the previous case are dropped first. The handler has finished its work
        // when it returns, so the expectations can be checked at once without waiting.
        lan::handle_follower_chat_frame(follower_, c.frame());
        c.expect(take_replies());
    }
}

// This computer joined after a room was made and never held its key: the
// answer's chunk can come before the key (or while the key is refused for
// a moment), and the history is not asked for again on this connection. The
// chunk waits, the room's key is asked for, and the room fills once the key
// is here.
TEST_F(LanChatPort, AHistoryChunkThatCameBeforeItsRoomKeyIsAppliedWhenTheKeyArrives) {
    // This computer has neither a row nor a key for this room, unlike room_ from SetUp. The chunk
    // therefore brings the room and its members along with the message.
    const std::string room = "5f0c3a8e-1b2d-4c6e-9a7b-3d2e1f0a9b8c";
    const crypto::Key32 key = crypto::random_key_32();
    wire::ChatHistoryChunkPayload chunk;
    chunk.for_device_id = "dev-self";
    chunk.responding_device_id = "dev-a2";
    chunk.room = wire::ChatHistoryRoom{room, "group", "Lab results", 0};
    for (const char* user : {"u-a", "u-b"})
        chunk.members.push_back(Json{{"id", chat::member_row_id(room, user)},
                                     {"room_id", room},
                                     {"user_id", user},
                                     {"role", "member"},
                                     {"left_at", nullptr},
                                     {"is_deleted", "0"}});
    const Json row{{"id", "m-early"},
                   {"room_id", room},
                   {"sender_user_id", "u-b"},
                   {"kind", "text"},
                   {"body", chat::seal_body(key, room, "results on Monday")},
                   {"sent_at", db::hlc_now()},
                   {"key_epoch", "0"}};
    chunk.messages.push_back({"m-early", 0, chat::seal_chat_row(key, room, row)});
    const std::string held = "SELECT COUNT(*) FROM chat_messages WHERE id = 'm-early'";

    lan::handle_follower_chat_frame(follower_, wire::SyncMessage(chunk));
    EXPECT_EQ(count(held), 0);
    // The only reply is a request for the missing key, and it names this computer as the device to
    // seal it to.
    EXPECT_TRUE((take_replies() == std::vector<wire::SyncMessage>{wire::ChatRoomKeyRequestPayload{room, "dev-self"}}));
    // The same chunk again while its key is still missing asks no more.
    lan::handle_follower_chat_frame(follower_, wire::SyncMessage(chunk));
    // A repeated chunk must not lead to a second request while the first is still open, or each
    // repetition would send the host another frame.
    EXPECT_TRUE(take_replies().empty());

    // A key of another room leaves the chunk waiting.
    lan::handle_follower_chat_frame(
        follower_, wire::SyncMessage(wire::ChatRoomKeyPayload{
                       room_, 1, chat::seal_room_key_for_device(crypto::device_public_key_b64(own_secret_), key),
                       "dev-self", "dev-a2"}));
    // The key bytes just received would open the chunk, but they came for another room. The room
    // named in the frame decides what is released, not whether the bytes happen to fit.
    EXPECT_EQ(count(held), 0);

    lan::handle_follower_chat_frame(
        follower_, wire::SyncMessage(wire::ChatRoomKeyPayload{
                       room, 0, chat::seal_room_key_for_device(crypto::device_public_key_b64(own_secret_), key),
                       "dev-self", "dev-a2"}));
    // The chunk was not sent again after the key, so the stored message comes from the copy that
    // was held back.
    EXPECT_EQ(count(held), 1);
    EXPECT_TRUE(saw_event("sync://data-updated"));
}

// The user's new computer asks before its key row has reached this one: the
// request waits, is answered once that row is here and verified (once, to
// that device), and one that waited past the age limit is never answered.
TEST_F(LanChatPort, HistoryRequestWaitsForTheAskingDevicesKey) {
    // Sends the request as the host would hand it on. An asking device that is unknown here gets
    // no refusal; its request is held until answer_held_history_requests() can deal with it.
    auto ask = [&](const std::string& device_id) {
        wire::ChatHistoryRequestPayload request;
        request.requesting_device_id = device_id;
        lan::handle_follower_chat_frame(follower_, wire::SyncMessage(request));
    };
    auto set_verified = [&](const std::string& device_id, int verified) {
        auto conn = pool_->acquire();
        conn->prepare("UPDATE org_device_keys SET identity_verified = ? WHERE id = ?")
            .bind(1, verified)
            .bind(2, device_id)
            .run();
    };

    // Written directly to the table, so the room has one message to return without any chat frame
    // being sent for it.
    pool_->execute("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, key_epoch) VALUES ('m1', '" +
                   room_ + "', 'u-a', 'text', '" + db::hlc_now() + "', 0)");
    ask("dev-a3");
    EXPECT_TRUE(take_replies().empty()) << "nothing is known of dev-a3 here yet";
    const crypto::Key32 a3_secret = crypto::random_key_32();
    // device() marks the row as verified, and the next line takes that back. No held request is
    // looked at in between, so the short verified state has no effect.
    device("dev-a3", "u-a", a3_secret);
    set_verified("dev-a3", 0);
    lan::answer_held_history_requests(follower_);
    EXPECT_TRUE(take_replies().empty()) << "its row is here but not verified";

    set_verified("dev-a3", 1);
    lan::answer_held_history_requests(follower_);
    // Exactly two frames are expected, the key and one chunk. In the reverse order, a computer
    // without the key would have to hold the chunk and ask for the key first.
    const auto replies = take_replies();
    // The room's key goes first, sealed to the new computer, which may never have held it.
    ASSERT_FALSE(replies.empty());
    const auto* key = std::get_if<wire::ChatRoomKeyPayload>(&replies.front());
    ASSERT_TRUE(key) << wire::variant_name(replies.front());
    EXPECT_EQ(key->room_id, room_);
    EXPECT_EQ(key->for_device_id, "dev-a3");
    EXPECT_EQ(key->sender_device_id, "dev-self");
    // Only the holder of dev-a3's secret can open this, and what it finds is the room's epoch 0
    // key, the current one since nothing has been rotated here.
    EXPECT_EQ(chat::open_sealed_room_key(a3_secret, key->sealed_key_b64).bytes, key0_.bytes);
    auto chunks = replies_of<wire::ChatHistoryChunkPayload>(replies);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(chunks[0].for_device_id, "dev-a3");
    EXPECT_EQ(chunks[0].responding_device_id, "dev-self");
    EXPECT_EQ(chunks[0].room.id, room_);
    EXPECT_TRUE(chunks[0].is_last);
    // The request leaves the held list once it is answered; otherwise each later check would send
    // the key and the history again.
    lan::answer_held_history_requests(follower_);
    EXPECT_TRUE(take_replies().empty()) << "a held request is answered once";

    ask("dev-a4");
    device("dev-a4", "u-a", crypto::random_key_32());
    // The first call passes a time one minute beyond the age limit, so the test need not wait. The
    // second uses the present time, at which the request would still be young and dev-a4 is
    // verified: silence then shows that the request was removed, not just passed over.
    lan::answer_held_history_requests(
        follower_, std::chrono::steady_clock::now() + lan::kHeldHistoryRequestAge + std::chrono::minutes(1));
    lan::answer_held_history_requests(follower_);
    EXPECT_TRUE(take_replies().empty()) << "a request held past the age limit is dropped";
}

// A key verified by something else than a received key row (the chat
// catch-up of a new connection, a copy of the practice) still has the
// request held for it answered: the inbound queue looks again while idle.
TEST_F(LanChatPort, AHeldRequestIsAnsweredOnceItsKeyIsVerifiedWithoutAFrame) {
    lan::InboundOptions o;
    o.pool = pool_;
    // This callback runs on the queue's own thread, so its replies arrive while the test thread
    // polls. It stands for the check that needs no incoming frame.
    o.device_keys_checked = [this] { lan::answer_held_history_requests(follower_); };
    o.recheck_interval = std::chrono::milliseconds(50);
    auto queue = lan::InboundQueue::start(std::move(o));

    pool_->execute("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, key_epoch) VALUES ('m1', '" +
                   room_ + "', 'u-a', 'text', '" + db::hlc_now() + "', 0)");
    // The device is registered as verified and then reset before its request is sent, so the queue
    // has nothing to answer in between.
    device("dev-a3", "u-a", crypto::random_key_32());
    pool_->execute("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-a3'");
    wire::ChatHistoryRequestPayload request;
    request.requesting_device_id = "dev-a3";
    lan::handle_follower_chat_frame(follower_, wire::SyncMessage(request));
    EXPECT_TRUE(take_replies().empty());

    // Changing the flag by plain SQL tells the follower nothing. Only the queue's repeated check,
    // every 50 ms here, can notice it.
    pool_->execute("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-a3'");
    std::vector<wire::SyncMessage> replies;
    // The limit only bounds a failing run: the loop ends as soon as a chunk is seen. Replies are
    // gathered over several polls because the key and the chunk can fall into different ones.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (replies_of<wire::ChatHistoryChunkPayload>(replies).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto& r : take_replies()) replies.push_back(std::move(r));
    }
    const auto chunks = replies_of<wire::ChatHistoryChunkPayload>(replies);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].for_device_id, "dev-a3");
    // The queue's callback uses this fixture, so its thread has to stop before TearDown releases
    // the application and the database.
    queue->stop();
}

// The hosting computer's side: a device that was away gets its queued room
// key, then its queued envelope, and each leaves its queue once the device
// acknowledges it.
TEST_F(LanChatPort, QueuedFramesReachTheReturningDevice) {
    auto& port = lan::chat_port();
    // The list covers this computer itself as well as the other two, so callers that send to
    // devices have to leave out their own.
    EXPECT_EQ(port.active_device_ids(*pool_), (std::set<std::string>{"dev-a2", "dev-b", "dev-self"}));
    EXPECT_EQ(port.device_owner(*pool_, "dev-b"), std::optional<std::string>("u-b"));

    wire::ChatEnvelopePayload e = envelope("m-q", "message", message_row("m-q", "queued"));
    e.targets = {"dev-b"};
    e.sender_device_id = "dev-a2";
    // The queue takes the envelope's payload as JSON text, without the frame around it. Writing
    // and parsing a full frame yields exactly the form that goes over the wire.
    Json frame = core::parse_strict(wire::write_sync_message(wire::SyncMessage(e)));
    port.queue_chat_envelope(*pool_, "dev-b", core::dump_compact(frame.at("payload")));
    const wire::ChatRoomKeyPayload key{
        room_, 0, chat::seal_room_key_for_device(crypto::device_public_key_b64(b_secret_), key0_), "dev-b", "dev-self"};
    port.queue_chat_room_key(*pool_, key);
    // Queuing the same key for the same device again must not add a second row, or the device
    // would receive it twice on its return.
    port.queue_chat_room_key(*pool_, key);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-b'"), 1);

    std::vector<wire::SyncMessage> sent;
    // Returning true tells the port that the frame was taken by the connection. As the counts
    // below show, that alone does not remove it from its queue.
    port.deliver_chat_queues(*pool_, "dev-b", [&](const wire::SyncMessage& f) {
        sent.push_back(f);
        return true;
    });
    ASSERT_EQ(sent.size(), 2u);
    // The key comes first although the envelope was queued before it, because the device needs the
    // key to open the envelope.
    EXPECT_EQ(std::get<wire::ChatRoomKeyPayload>(sent[0]), key);
    EXPECT_EQ(std::get<wire::ChatEnvelopePayload>(sent[1]), e);
    // The key stays queued until the device says it holds it; another
    // device's word, or one of another epoch, clears nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-b'"), 1);
    // The first call names the wrong device and the second the wrong epoch. Each differs in one
    // part from the queued row, so both device and epoch have to match before it is cleared.
    port.clear_chat_room_key_delivery(*pool_, "dev-a2", room_, 0);
    port.clear_chat_room_key_delivery(*pool_, "dev-b", room_, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-b'"), 1);
    port.clear_chat_room_key_delivery(*pool_, "dev-b", room_, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue"), 0);
    // The envelope stays queued until the device acknowledges its message;
    // another device's acknowledgement, or one of another message, clears nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 1);
    // The same pair of near misses as for the key: first the right message from the wrong device,
    // then the right device with another message.
    port.clear_chat_delivery(*pool_, "dev-a2", "m-q");
    port.clear_chat_delivery(*pool_, "dev-b", "m-other");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 1);
    port.clear_chat_delivery(*pool_, "dev-b", "m-q");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue"), 0);

    // A device that does not take the frame keeps it queued.
    port.queue_chat_envelope(*pool_, "dev-b", core::dump_compact(frame.at("payload")));
    // Returning false stands for a connection that fails during delivery. The envelope stays for
    // the next attempt, so a broken connection loses no message.
    port.deliver_chat_queues(*pool_, "dev-b", [](const wire::SyncMessage&) { return false; });
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 1);
}

// What this computer hands the hosting computer while it follows.
class RecordingClient : public lan::ClientHandle {
public:
    // There is no connection to end; the recorded frames stay readable afterwards.
    void stop() override {}
    // Each message is written as text and parsed again, so the tests see what a host would read,
    // and a frame the wire format cannot express fails here. The empty result reports success to
    // the sender.
    std::optional<std::string> send_sync_message(const Json& message) override {
        std::lock_guard g(mutex);
        sent.push_back(wire::parse_sync_message(core::dump_compact(message)));
        return std::nullopt;
    }
    // Returns copies made under the lock, so a test can go through them while more frames arrive.
    template <class T>
    std::vector<T> of() {
        std::lock_guard g(mutex);
        std::vector<T> out;
        for (const auto& m : sent)
            if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
        return out;
    }
    void clear() {
        std::lock_guard g(mutex);
        sent.clear();
    }
    std::mutex mutex;
    std::vector<wire::SyncMessage> sent;
};

// Chat's own writes leave through the coordinator, here following a host.
class LanChatLink : public LanChatPort {
protected:
    // The base builds its room before the client is attached, so the key frames of that room are
    // not among the recorded ones. The organization's channel key is obtained first because chat
    // treats a follower without it as not joined.
    void SetUp() override {
        LanChatPort::SetUp();
        // A joined follower: it holds the practice's sync key.
        (void)lan::require_org_channel_key(core::short_hash("org-a"));
        auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
        owner->slot.read()->coordinator->write()->client = client_;
    }
    // Builds a new environment on each call, so it reflects the coordinator's state at that
    // moment.
    chat::ChatEnv env() { return chat::chat_env(app_->states, pool_); }
    // Shared with the coordinator, so a test reads the same object that chat's writes are sent to.
    std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
};

TEST_F(LanChatLink, ANewGroupsKeyIsSealedToEveryVerifiedMemberDevice) {
    // The third member's device is known but not verified, so it must not be given a key even
    // though its owner belongs to the new group.
    device("dev-c", "u-c", crypto::random_key_32());
    pool_->execute("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-c'");
    const std::string room = chat::create_group_room(env(), "u-a", "Lab", {"u-b", "u-c"}).id;
    const auto key = chat::load_room_key(*keys_, room, 0);
    ASSERT_TRUE(key);
    // dev-c is left out on purpose, so a key frame addressed to it fails the lookup in the loop
    // below.
    const std::map<std::string, crypto::Key32> secrets = {
        {"dev-self", own_secret_}, {"dev-a2", a2_secret_}, {"dev-b", b_secret_}};
    std::set<std::string> reached;
    for (const auto& frame : client_->of<wire::ChatRoomKeyPayload>()) {
        // Frames for other rooms say nothing about this one, and their keys would not match the
        // one loaded above.
        if (frame.room_id != room) continue;
        EXPECT_EQ(frame.sender_device_id, "dev-self");
        EXPECT_EQ(frame.epoch, 0);
        ASSERT_TRUE(secrets.count(frame.for_device_id)) << frame.for_device_id;
        EXPECT_EQ(chat::open_sealed_room_key(secrets.at(frame.for_device_id), frame.sealed_key_b64).bytes, key->bytes);
        reached.insert(frame.for_device_id);
    }
    // Every other verified device of a member, never this computer's own
    // (a frame to itself would wait in the host's queue for ever).
    EXPECT_EQ(reached, (std::set<std::string>{"dev-a2", "dev-b"}));
    // The private room's rows never travel as plain rows.
    EXPECT_TRUE(client_->of<wire::EntitySyncPayload>().empty());

    // A member who is not the key authority distributes nothing.
    client_->clear();
    // The last argument is the acting user, u-b, while the room was created by u-a. The member
    // list still holds reachable devices, so the empty result comes from the missing authority and
    // not from a lack of targets.
    chat::seal_room_key_for_members(env(), room, "group", std::string("u-a"), {"u-a", "u-b", "u-c"}, "u-b");
    EXPECT_TRUE(client_->of<wire::ChatRoomKeyPayload>().empty());
}

TEST_F(LanChatLink, MessagesTravelAsPlainRowsOnlyInTheOrganizationRoom) {
    chat::send_message(env(), "u-a", {chat::org_room_id("org-a"), "text", std::string("all staff"), std::nullopt});
    auto rows = client_->of<wire::EntitySyncPayload>();
    // Searched for by type because sending to the organization room may also send other rows, such
    // as the room's own.
    auto message =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.entity_type == "chat_message"; });
    ASSERT_NE(message, rows.end());
    EXPECT_TRUE(message->is_new);
    EXPECT_TRUE(client_->of<wire::ChatEnvelopePayload>().empty());

    client_->clear();
    // The same call with a private room takes the other path: one sealed envelope that lists all
    // target devices, instead of one envelope for each device.
    const std::string id = chat::send_message(env(), "u-a", {room_, "text", std::string("just us"), std::nullopt}).id;
    EXPECT_TRUE(client_->of<wire::EntitySyncPayload>().empty());
    auto envelopes = client_->of<wire::ChatEnvelopePayload>();
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].message_id, id);
    EXPECT_EQ(envelopes[0].sender_device_id, "dev-self");
    // Compared as sets because the order of targets carries no meaning. The sender's second
    // computer is among them, and the sending one is not.
    EXPECT_EQ(std::set<std::string>(envelopes[0].targets.begin(), envelopes[0].targets.end()),
              (std::set<std::string>{"dev-a2", "dev-b"}));
}

TEST_F(LanChatLink, ARosterChangeRetiresMissingUsersAndRotatesTheirRooms) {
    // Runs the hook that the access code calls after a roster change, so this also checks that the
    // application has installed it.
    auto rotate = [&] { access::access_hooks().rotate_keys_after_roster_change(app_->states, pool_); };
    // With no roster known nothing is rotated.
    rotate();
    // An empty roster means that nothing is known yet, not that everybody has left. Taking it as
    // the latter would retire every member of every room.
    EXPECT_TRUE(client_->of<wire::ChatRoomKeyPayload>().empty());

    // u-b is still listed but has the status 'removed', so membership follows the status and not
    // the mere presence of a row.
    pool_->execute(
        "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u-a', 'a@x', 'A', 'owner', 'active', '2026-12-16T00:00:00Z'), "
        "('u-b', 'b@x', 'B', 'member', 'removed', '2026-12-16T00:00:00Z')");
    client_->clear();
    rotate();
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_members WHERE user_id = 'u-b' AND left_at IS NOT NULL"), 1);
    auto frames = client_->of<wire::ChatRoomKeyPayload>();
    // The rotation moves room_ from epoch 0 to 1. u-b's device is out and dev-self made the key,
    // so a single frame to dev-a2 remains.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].for_device_id, "dev-a2");
    EXPECT_EQ(frames[0].epoch, 1);
    const auto rotated = chat::load_room_key(*keys_, room_, 1);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(chat::open_sealed_room_key(a2_secret_, frames[0].sealed_key_b64).bytes, rotated->bytes);
}

TEST_F(LanChatLink, SendsAreRefusedWhileSyncIsNotConnected) {
    {
        // Only the client is dropped; the coordinator keeps its configuration. That is why the
        // device id below is still known while sending is refused.
        auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
        owner->slot.read()->coordinator->write()->client.reset();
    }
    auto link = chat::chat_env(app_->states, pool_).link;
    EXPECT_EQ(link->sync_device_id(), "dev-self");
    EXPECT_EQ(link->send_room_key_frame({room_, 0, "k", "dev-b", ""}), std::optional<std::string>(chat::kNotConnected));
    // An empty envelope is enough, because the missing connection decides the answer. The error
    // goes back to the caller, which can then keep the message for later.
    EXPECT_EQ(link->deliver_chat_envelope({}), std::optional<std::string>(chat::kNotConnected));
}

}  // namespace
}  // namespace talvenora::testing
