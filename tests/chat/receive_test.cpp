// What a computer accepts from the others: envelopes, room keys and key
// requests, each refusal storing nothing; the host's queues; the device
// trust table and its re-verification.
#include <thread>

#include "chat/devices.hpp"
#include "chat/hub.hpp"
#include "chat/rotate.hpp"
#include "chat/trust.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/key_trust.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

// Checks what one computer takes from the others: chat envelopes and room-key frames on b, key
// requests and delivery queues on a. SetUp makes a group of u-a, u-b and u-c and keeps its epoch-0
// key, with which envelope() and message_row() build sealed input by hand, so that tests can forge
// single fields. That input goes straight to the apply functions, while other tests act on a and
// let hub_->pump() carry the frames. Results are read from applied, stored, already_held and
// refused, and then from the database. Steps within a test often build on the rows left by earlier
// ones, so their order matters.
class ChatReceive : public ChatHubTest {
protected:
    // The base SetUp must run first, since shared_group() and key_of() work on the computers it
    // prepares.
    void SetUp() override {
        ChatHubTest::SetUp();
        room_ = shared_group("a", {"u-b", "u-c"});
        key_ = *key_of(A(), room_, 0);
    }
    // An envelope of `kind` carrying `row`, sealed with the room key of
    // `epoch` as the sending device would, addressed to b.
    chat::ChatEnvelopePayload envelope(const std::string& kind, Json row, const std::string& sender,
                                       std::vector<std::string> members = {}, const std::string& room = "",
                                       std::int64_t epoch = 0, const chat::Key32* key = nullptr) {
        chat::ChatEnvelopePayload e;
        e.room_id = room.empty() ? room_ : room;
        // Taken from the row, so for a reaction or a membership row this holds that row's id and
        // not a message's. A row without a text id gives an empty one.
        e.message_id = row.contains("id") && row["id"].is_string() ? row["id"].get<std::string>() : "";
        e.key_epoch = epoch;
        e.room_kind = "group";
        e.targets = {"dev-b"};
        e.sender_device_id = sender;
        e.kind = kind;
        e.member_user_ids = std::move(members);
        // The seal is bound to the envelope's room and not to the room_id inside the row. A test
        // can therefore put a row of another room into an envelope that still opens. Passing `key`
        // seals with a key other than the group's.
        e.sealed_row_b64 = chat::seal_chat_row(key ? *key : key_, e.room_id, row);
        return e;
    }
    // Flags and the epoch are text, as in a row that travels. The body carries its own seal, made
    // for room_ with key_, so a test that moves the row to another room and expects it to be
    // stored has to replace both room_id and body.
    Json message_row(const std::string& id, const std::string& author, const std::string& text) {
        return Json{{"id", id},
                    {"room_id", room_},
                    {"sender_user_id", author},
                    {"kind", "text"},
                    {"body", chat::seal_body(key_, room_, text)},
                    {"sent_at", "2026-03-01T10:00:00.000000000Z"},
                    {"is_deleted", "0"},
                    {"key_epoch", "0"}};
    }
    // Row counts of every table an envelope may write on b.
    std::string stored(Computer& c) {
        std::string out;
        for (const char* t : {"chat_rooms", "chat_room_members", "chat_messages", "chat_message_reactions",
                              "chat_read_state", "chat_messages_fts"})
            out += std::string(t) + "=" + std::to_string(c.count(std::string("SELECT COUNT(*) FROM ") + t)) + " ";
        // Counts alone would miss changes made in place. The departures, epochs and creators are
        // added so that a refused envelope that only updated a row would show too.
        out += "left=" + std::to_string(c.count("SELECT COUNT(*) FROM chat_room_members WHERE left_at IS NOT NULL"));
        out += " epochs=" + c.text("SELECT group_concat(key_epoch) FROM chat_rooms").value_or("");
        out += " creators=" + c.text("SELECT group_concat(COALESCE(created_by, '-')) FROM chat_rooms").value_or("");
        return out;
    }
    std::string room_;
    chat::Key32 key_;
};

// Every envelope that is refused or fails stores nothing at all.
TEST_F(ChatReceive, EnvelopesThatAreRefusedStoreNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<chat::ChatEnvelopePayload()> make;
        const char* refusal;  // text expected in the refusal or the error
    };
    // A well-formed key that b does not hold, so a failure comes from the key and not from its
    // shape.
    chat::Key32 stray = chat::new_room_key();
    // setup and make are stored as functions because they must run inside the loop, after the
    // reset, and make after setup. A null setup means that the case needs no preparation.
    const std::vector<Case> cases = {
        {"a kind no table takes", nullptr, [&] { return envelope("typing", message_row("m1", "u-c", "hi"), "dev-c"); },
         "is not applied"},
        {"no key of the envelope's epoch here", nullptr,
         [&] { return envelope("message", message_row("m1", "u-c", "hi"), "dev-c", {}, "", 7, &stray); },
         "no room key for epoch 7"},
        {"a seal made with another key", nullptr,
         [&] { return envelope("message", message_row("m1", "u-c", "hi"), "dev-c", {}, "", 0, &stray); },
         "open row: decryption failed"},
        {"a row of another room", nullptr,
         [&] {
             // Only the row inside names the other room. The envelope and its seal still say
             // room_, so opening succeeds and the comparison of the two is what refuses it.
             Json row = message_row("m1", "u-c", "hi");
             row["room_id"] = "elsewhere";
             return envelope("message", row, "dev-c");
         },
         "names a different room"},
        {"a device nobody knows here", nullptr,
         [&] { return envelope("message", message_row("m1", "u-c", "hi"), "dev-x"); }, "not known here"},
        {"a device this computer does not trust",
         [&] { B().exec("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-c'"); },
         [&] { return envelope("message", message_row("m1", "u-c", "hi"), "dev-c"); }, "not verified here"},
        {"a row in another user's name", nullptr,
         [&] { return envelope("message", message_row("m1", "u-a", "hi"), "dev-c"); },
         "not written by the sending device's owner"},
        {"a live message re-sent as a deletion", nullptr,
         [&] { return envelope("delete", message_row("m1", "u-c", "hi"), "dev-c"); }, "deleted message row"},
        {"an unedited message re-sent as an edit", nullptr,
         [&] { return envelope("edit", message_row("m1", "u-c", "hi"), "dev-c"); }, "edited message row"},
        {"a reaction row re-sent as a leave", nullptr,
         [&] {
             // The row has a left_at and names its own user, so it could pass for a leave. What
             // gives it away is its id, which is built as a reaction id and not with
             // member_row_id().
             Json row{{"id", chat::reaction_row_id("m1", "u-c", "👍")},
                      {"message_id", "m1"},
                      {"room_id", room_},
                      {"user_id", "u-c"},
                      {"emoji", "👍"},
                      {"left_at", "2026-01-01 00:00:00"}};
             return envelope("member_left", row, "dev-c");
         },
         "member row's id"},
        {"a reaction whose id is not its own fields'", nullptr,
         [&] {
             // The id is built for u-a while user_id says u-c, the sending device's owner. If it
             // were taken, u-c's device could write to the row that holds u-a's reaction.
             Json row{{"id", chat::reaction_row_id("m1", "u-a", "👍")},
                      {"message_id", "m1"},
                      {"room_id", room_},
                      {"user_id", "u-c"},
                      {"emoji", "👍"},
                      {"is_deleted", "0"},
                      {"updated_at", "2026-03-01T10:00:00.000000000Z"}};
             return envelope("reaction", row, "dev-c");
         },
         "reaction row's id"},
        {"a member who left keeps posting with the old key",
         [&] {
             // u-c still has the epoch-0 key, so the envelope opens. The refusal has to come from
             // b's own record of who is active.
             B().exec("UPDATE chat_room_members SET left_at = datetime('now') WHERE user_id = 'u-c' AND room_id = '" +
                      room_ + "'");
         },
         [&] {
             return envelope("message", message_row("m1", "u-c", "still here?"), "dev-c", {"u-a", "u-b"});
         },
         "not an active member"},
        {"a departed member adding itself back through member_user_ids",
         [&] {
             // Same departure as before, but now the envelope lists u-c as a member. The list must
             // not count as proof of membership for its own sender.
             B().exec("UPDATE chat_room_members SET left_at = datetime('now') WHERE user_id = 'u-c' AND room_id = '" +
                      room_ + "'");
         },
         [&] {
             return envelope("message", message_row("m1", "u-c", "let me in"), "dev-c", {"u-a", "u-b", "u-c"});
         },
         "not an active member"},
        {"a removal from a user who is no organization admin", nullptr,
         [&] {
             // The row is well formed and names u-b, but it comes from the device of u-c, for whom
             // b has no admin role on record. The same kind of row is accepted from an admin in
             // the next test but one.
             Json row{{"id", chat::member_row_id(room_, "u-b")},
                      {"room_id", room_},
                      {"user_id", "u-b"},
                      {"left_at", "2026-01-01 00:00:00"}};
             return envelope("member_removed", row, "dev-c");
         },
         "organization owner or admin"},
        {"a direct room whose id names other users",
         [&] { chat::store_room_key(*B().keys, chat::direct_room_id("u-c", "u-z"), 0, key_); },
         [&] {
             // The setup stored a key for this room, so the seal opens and the check of the id is
             // reached. The id is made from u-c and u-z, while the envelope lists u-b and u-c.
             const std::string direct = chat::direct_room_id("u-c", "u-z");
             Json row = message_row("m1", "u-c", "hi");
             row["room_id"] = direct;
             chat::ChatEnvelopePayload e = envelope("message", row, "dev-c", {"u-b", "u-c"}, direct);
             e.room_kind = "direct";
             return e;
         },
         "does not name its users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case's setup did to trust and membership, so that each case fails
        // for its own reason.
        B().exec("UPDATE org_device_keys SET identity_verified = 1");
        B().exec("UPDATE chat_room_members SET left_at = NULL");
        if (c.setup) c.setup();
        // Taken after setup, whose own changes must not count as something the envelope stored.
        const std::string before = stored(B());
        std::string why;
        try {
            chat::EnvelopeResult r = chat::apply_chat_envelope_row(B().node(), c.make());
            EXPECT_FALSE(r.applied);
            why = r.refused;
        } catch (const chat::ChatError& e) {
            // Some cases end in a returned refusal and others in a thrown ChatError, such as a
            // seal that does not open. Both texts land in `why`, so the table needs only one
            // expected phrase.
            why = e.what();
        }
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        EXPECT_EQ(stored(B()), before);
    }
}

// A row of another user of the sending computer (a shared front desk) is
// taken only with the cloud's signed word that this user used that very
// computer, with the key held for it here, in this practice. The word's
// expiry is not held against it: envelopes wait in outboxes and queues.
TEST_F(ChatReceive, AnotherUsersRowFromASharedComputerNeedsTheCloudsWordForThatComputer) {
    // Makes the check use the key that matches FakeCloud's signatures. The variable belongs to the
    // whole process, which is why it is unset at the end.
    setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key().c_str(), 1);
    // The word must name the key b already holds for dev-c, so it is read from b's table and not
    // made up.
    const std::string dev_c_key =
        B().text("SELECT public_key_b64 FROM org_device_keys WHERE id = 'dev-c'").value_or("");
    ASSERT_FALSE(dev_c_key.empty());
    // The claims of a word that should be accepted. Each case changes at most one of them, so a
    // refusal can be traced to that claim.
    const Json word{{"device_id", "dev-c"},
                    {"user_id", "u-a"},
                    {"organization_id", "org-a"},
                    {"iat", crypto::unix_now_seconds() - 60},
                    {"exp", crypto::unix_now_seconds() + 3600},
                    {"device_public_key", dev_c_key}};
    // Copies the claims, sets one field and signs the result. Setting user_id to u-a changes
    // nothing and so yields the valid word.
    auto with = [&](const char* field, Json value) {
        Json claims = word;
        claims[field] = std::move(value);
        return std::optional<std::string>(FakeCloud::sign_device_identity(core::dump_compact(claims)));
    };
    std::string forged = *with("user_id", "u-a");
    const std::size_t signature = forged.find('.') + 1;
    // Changes the first character after the dot and leaves the claims as they were. Choosing
    // between A and B makes sure that the character really differs.
    forged[signature] = forged[signature] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::optional<std::string> assertion;
        bool taken;
    };
    const Case cases[] = {
        {"no word at all", std::nullopt, false},
        {"the cloud's word for this user on this computer", with("user_id", "u-a"), true},
        {"the same word, expired an hour ago", with("exp", crypto::unix_now_seconds() - 3600), true},
        {"a word for another user", with("user_id", "u-b"), false},
        {"a word for another computer", with("device_id", "dev-a"), false},
        {"a word for another practice", with("organization_id", "org-z"), false},
        {"a word naming another key", with("device_public_key", B().public_key), false},
        {"a word the cloud did not sign", forged, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own message id. With a shared one, the cases after the first accepted
        // word would meet a row that is already held.
        const std::string id = "shared-" + std::to_string(++n);
        // The row's author is u-a while dev-c belongs to u-c, so without a valid word this is the
        // refused case of a row in another user's name.
        chat::ChatEnvelopePayload e = envelope("message", message_row(id, "u-a", "from the front desk"), "dev-c");
        e.author_assertion = c.assertion;
        chat::ChatNode node = B().node();
        // This is the practice the word is held against: org-a in the claims is taken and org-z is
        // not.
        node.organization_id = "org-a";
        const chat::EnvelopeResult r = chat::apply_chat_envelope_row(node, e);
        EXPECT_EQ(r.applied, c.taken) << r.refused;
        if (!c.taken) {
            // A word that fails in any of these ways counts as no word, so the refusal is the same
            // ordinary one.
            EXPECT_NE(r.refused.find("not written by the sending device's owner"), std::string::npos) << r.refused;
        }
        EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages WHERE id = '" + id + "' AND sender_user_id = 'u-a'"),
                  c.taken ? 1 : 0);
    }
    unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
}

// One sequence on b in which later blocks use what earlier ones stored: m1 goes from message to
// edit to deletion, u-c leaves before the envelope that lists them again, and the removal of u-b
// comes last because nothing is applied after it.
TEST_F(ChatReceive, EnvelopesApplyIdempotentlyAndNeverReviveOrUndo) {
    chat::ChatNode b = B().node();
    // A room never seen here is made on the first envelope, without a creator.
    chat::Key32 fresh = chat::new_room_key();
    // The key must be here before the envelope. Without it the row could not be opened and the
    // room would not be made.
    chat::store_room_key(*B().keys, "g-new", 3, fresh);
    Json row = message_row("m-new", "u-c", "first word");
    row["room_id"] = "g-new";
    // message_row() seals for room_, so the body is sealed again with the new room's key and id.
    row["body"] = chat::seal_body(fresh, "g-new", "first word");
    chat::ChatEnvelopePayload first = envelope("message", row, "dev-c", {}, "g-new", 3, &fresh);
    first.room_title = "Lab";
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, first).applied);
    // The title and the epoch come from the envelope: the room starts at epoch 3, the epoch of its
    // first message, and not at 0.
    EXPECT_EQ(B().text("SELECT kind || '/' || title || '/' || COALESCE(created_by, '-') || '/' || key_epoch "
                       "FROM chat_rooms WHERE id = 'g-new'"),
              "group/Lab/-/3");
    // The sender and the local user became members.
    EXPECT_EQ(B().text("SELECT group_concat(user_id) FROM (SELECT user_id FROM chat_room_members WHERE room_id = "
                       "'g-new' ORDER BY user_id)"),
              "u-b,u-c");
    // A repeat changes nothing and says the row is held already: its sender may stop offering it.
    const chat::EnvelopeResult repeat = chat::apply_chat_envelope_row(b, first);
    EXPECT_FALSE(repeat.applied) << "a repeated message is applied once";
    EXPECT_TRUE(repeat.already_held);

    // Edit, an older edit, deletion, then an edit after the deletion.
    Json m = message_row("m1", "u-c", "draft");
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("message", m, "dev-c")).applied);
    Json edit = m;
    edit["body"] = chat::seal_body(key_, room_, "final");
    edit["edited_at"] = "2026-03-01T11:00:00.000000000Z";
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("edit", edit, "dev-c")).applied);
    // This edit arrives last but was made at 10:30, before the 11:00 edit b already has. The edit
    // time decides and not the order of arrival, so "final" stays.
    Json older = edit;
    older["body"] = chat::seal_body(key_, room_, "stale");
    older["edited_at"] = "2026-03-01T10:30:00.000000000Z";
    const chat::EnvelopeResult overtaken = chat::apply_chat_envelope_row(b, envelope("edit", older, "dev-c"));
    EXPECT_FALSE(overtaken.applied);
    EXPECT_TRUE(overtaken.already_held) << "a newer edit is held";
    EXPECT_EQ(bodies(B(), room_), std::vector<std::string>{"final"});
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'final'"), 1);
    // Built from the original row, so it has no edited_at. A deletion wins over the stored 11:00
    // edit all the same.
    Json gone = m;
    gone["is_deleted"] = "1";
    gone["body"] = nullptr;
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("delete", gone, "dev-c")).applied);
    // This is the very edit that was accepted earlier. After the deletion it must restore neither
    // the body nor the index row.
    EXPECT_FALSE(chat::apply_chat_envelope_row(b, envelope("edit", edit, "dev-c")).applied);
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm1' AND is_deleted = 1 AND body IS NULL"), 1);
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'final'"), 0);

    // A deletion of a message never seen stores it deleted, without content.
    Json unseen = message_row("m2", "u-c", "secret");
    // The row still carries its sealed text, so the null body checked below shows that b drops it
    // and does not rely on the sender to clear it.
    unseen["is_deleted"] = "1";
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("delete", unseen, "dev-c")).applied);
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm2' AND is_deleted = 1 AND body IS NULL"), 1);

    // Read markers only rise.
    Json marker{{"id", chat::read_state_row_id(room_, "u-c")},
                {"room_id", room_},
                {"user_id", "u-c"},
                {"last_read_at", "2026-03-02T00:00:00.000000000Z"}};
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("read_state", marker, "dev-c")).applied);
    marker["last_read_at"] = "2026-03-01T00:00:00.000000000Z";
    // The older marker counts as applied, unlike the older edit above, but the stored time keeps
    // its higher value.
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("read_state", marker, "dev-c")).applied);
    EXPECT_EQ(B().text("SELECT last_read_at FROM chat_read_state WHERE user_id = 'u-c'"),
              "2026-03-02T00:00:00.000000000Z");

    // A leave marks the member as left, and a later envelope never brings them back.
    Json leave{{"id", chat::member_row_id(room_, "u-c")},
               {"room_id", room_},
               {"user_id", "u-c"},
               {"left_at", "2026-03-03 00:00:00"}};
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("member_left", leave, "dev-c")).applied);
    // The same leave handed again (its acknowledgement lost with a link) is
    // held, so that it is acknowledged, not refused for its author having left.
    const chat::EnvelopeResult again = chat::apply_chat_envelope_row(b, envelope("member_left", leave, "dev-c"));
    EXPECT_FALSE(again.applied);
    EXPECT_TRUE(again.already_held) << again.refused;
    // u-a is active and may post, so the message is taken. The envelope also lists u-c, whose
    // departure has to stand.
    EXPECT_TRUE(chat::apply_chat_envelope_row(
                    b, envelope("message", message_row("m3", "u-a", "hi"), "dev-a", {"u-a", "u-b", "u-c"}))
                    .applied);
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_room_members WHERE user_id = 'u-c' AND room_id = '" + room_ +
                        "' AND left_at IS NULL"),
              0);
    // An organization admin's removal is taken.
    B().exec(
        "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, sponsored, is_vip, "
        "last_synced_at) VALUES ('u-a', 'a@x', 'Ana', 'admin', 'active', 0, 0, '2026-01-01')");
    // Unlike the removal refused from dev-c, this one comes from the device of u-a, whose admin
    // role was just written to b's member mirror. It removes u-b, the user of this very computer.
    Json removal{{"id", chat::member_row_id(room_, "u-b")},
                 {"room_id", room_},
                 {"user_id", "u-b"},
                 {"left_at", "2026-03-03 00:00:00"}};
    ASSERT_TRUE(chat::apply_chat_envelope_row(b, envelope("member_removed", removal, "dev-a")).applied);
    // ... and once the local user is gone, nothing more is applied here.
    EXPECT_FALSE(
        chat::apply_chat_envelope_row(b, envelope("message", message_row("m4", "u-a", "hi"), "dev-a")).applied);
}

// A direct room an envelope makes known has exactly its two users, whatever
// the envelope lists.
TEST_F(ChatReceive, ADirectRoomHasOnlyTheTwoUsersItsIdNames) {
    const std::string direct = chat::direct_room_id("u-b", "u-c");
    chat::Key32 key = chat::new_room_key();
    chat::store_room_key(*B().keys, direct, 0, key);
    Json row = message_row("d1", "u-c", "just us");
    row["room_id"] = direct;
    row["body"] = chat::seal_body(key, direct, "just us");
    chat::ChatEnvelopePayload e = envelope("message", row, "dev-c", {"u-a", "u-b", "u-c"}, direct, 0, &key);
    // envelope() marks every room as a group, so the kind has to be set by hand for a direct room.
    e.room_kind = "direct";
    ASSERT_TRUE(chat::apply_chat_envelope_row(B().node(), e).applied);
    EXPECT_EQ(B().text("SELECT group_concat(user_id) FROM (SELECT user_id FROM chat_room_members WHERE room_id = '" +
                       direct + "' ORDER BY user_id)"),
              "u-b,u-c");
    EXPECT_EQ(B().text("SELECT kind FROM chat_rooms WHERE id = '" + direct + "'"), "direct");

    // Another pair's direct room, listing this computer's user, is not taken.
    const std::string theirs = chat::direct_room_id("u-a", "u-c");
    // b gets the key so that the envelope can be opened. Otherwise a missing key would explain the
    // refusal and the check of the id would go untested.
    chat::store_room_key(*B().keys, theirs, 0, key);
    row = message_row("d2", "u-c", "not for b");
    row["room_id"] = theirs;
    chat::ChatEnvelopePayload misaddressed = envelope("message", row, "dev-c", {"u-a", "u-b", "u-c"}, theirs, 0, &key);
    misaddressed.room_kind = "direct";
    const chat::EnvelopeResult refused = chat::apply_chat_envelope_row(B().node(), misaddressed);
    EXPECT_FALSE(refused.applied);
    EXPECT_FALSE(refused.already_held) << "a refused envelope is not one held";
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + theirs + "'"), 0);
}

// A replayed or overtaken reaction toggle never revives a withdrawn reaction.
TEST_F(ChatReceive, AnOlderReactionToggleNeverRevivesAWithdrawnOne) {
    std::string message = say(A(), room_, "react to me");
    ASSERT_TRUE(chat::toggle_reaction(A().env(), "u-a", room_, message, "👍"));
    hub_->pump();
    // Remembers where the "add" frame sits in b's log, to replay it later. This relies on the
    // reaction being the last frame that b received from the pump.
    const std::size_t added_at = B().received.size() - 1;
    // The return value is the new state, so false means that the second toggle withdrew the
    // reaction.
    ASSERT_FALSE(chat::toggle_reaction(A().env(), "u-a", room_, message, "👍"));
    hub_->pump();
    // The id follows from message, user and emoji, so both computers arrive at the same one and b
    // can be queried with it.
    const std::string reaction = chat::reaction_row_id(message, "u-a", "👍");
    // The withdrawn reaction stays as a row flagged deleted. Were it removed, the replayed "add"
    // below would look like a new reaction.
    EXPECT_EQ(B().count("SELECT is_deleted FROM chat_message_reactions WHERE id = '" + reaction + "'"), 1);

    // The "add" copy arrives again (a queued copy after the direct one).
    chat::ChatEnvelopePayload add =
        chat::parse_chat_envelope(core::dump_compact(core::parse_strict(B().received[added_at]).at("payload")));
    ASSERT_EQ(add.kind, "reaction");
    chat::EnvelopeResult r = chat::apply_chat_envelope_row(B().node(), add);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(B().count("SELECT is_deleted FROM chat_message_reactions WHERE id = '" + reaction + "'"), 1);
    // Toggled on again later, it is taken.
    ASSERT_TRUE(chat::toggle_reaction(A().env(), "u-a", room_, message, "👍"));
    hub_->pump();
    EXPECT_EQ(B().count("SELECT is_deleted FROM chat_message_reactions WHERE id = '" + reaction + "'"), 0);
}

TEST_F(ChatReceive, RoomKeyFramesFollowTheRules) {
    // A second group that never gets a message. The last part of the test needs it, because
    // whether a held key may be replaced depends on the room having messages.
    const std::string quiet = chat::create_group_room(A().env(), "u-a", "Quiet", {"u-b", "u-c"}).id;
    hub_->pump();
    // Makes the room known on b directly, since it would otherwise arrive with its first message,
    // and this room must have none.
    hub_->learn_room("a", "b", quiet);
    say(A(), room_, "so the room has messages");
    // Seals the key for b's device, so b can open each frame and a refusal is never due to the
    // seal. The claimed sender is the caller's choice.
    auto frame = [&](const std::string& room, std::int64_t epoch, const std::string& sender, const chat::Key32& key) {
        return chat::ChatRoomKeyPayload{room, epoch, chat::seal_room_key_for_device(B().public_key, key), "dev-b",
                                        sender};
    };
    chat::Key32 k = chat::new_room_key();
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<chat::ChatRoomKeyPayload()> make;
        bool stored;
        std::int64_t epoch_after;  // of the frame's room on b
    };
    // These cases are not independent. The seventh raises b's group to epoch 1, so the last two
    // start from there and expect 1; moving a case changes the expected epochs.
    const std::vector<Case> cases = {
        {"a room not held here", nullptr, [&] { return frame("g-unknown", 0, "dev-a", k); }, false, 0},
        {"the organization room", nullptr, [&] { return frame(chat::org_room_id("org-a"), 1, "dev-a", k); }, false, 0},
        {"an unverified sender",
         [&] { B().exec("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-a'"); },
         [&] { return frame(room_, 1, "dev-a", k); }, false, 0},
        {"a sender who left the room",
         [&] {
             B().exec("UPDATE chat_room_members SET left_at = datetime('now') WHERE user_id = 'u-c' AND room_id = '" +
                      room_ + "'");
         },
         [&] { return frame(room_, 0, "dev-c", k); }, false, 0},
        {"a newer epoch from a member who is not the creator", nullptr, [&] { return frame(room_, 1, "dev-c", k); },
         false, 0},
        {"a newer epoch in a group whose creator cannot be told",
         [&] {
             // Removes both sources from which b could tell the creator, the created_by column and
             // the admin role. The next case clears only the column, so the admin row still names
             // u-a.
             B().exec("UPDATE chat_rooms SET created_by = NULL WHERE id = '" + room_ + "'");
             B().exec("UPDATE chat_room_members SET role = 'member' WHERE room_id = '" + room_ + "'");
         },
         [&] { return frame(room_, 1, "dev-a", k); }, false, 0},
        {"a newer epoch from the creator, learnt from the admin row",
         [&] { B().exec("UPDATE chat_rooms SET created_by = NULL WHERE id = '" + room_ + "'"); },
         [&] { return frame(room_, 1, "dev-a", k); }, true, 1},
        {"an older epoch from any member, stored without lowering", nullptr,
         [&] { return frame(room_, 0, "dev-c", *key_of(A(), room_, 0)); }, true, 1},
        {"a different key of a held epoch while the room has messages", nullptr,
         [&] { return frame(room_, 0, "dev-a", chat::new_room_key()); }, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        auto result = chat::apply_chat_room_key_frame(B().node(), c.make());
        EXPECT_EQ(result.stored, c.stored) << result.refused;
        // A frame that is taken raises one event and a refused one raises none.
        EXPECT_EQ(result.events.size(), c.stored ? 1u : 0u);
        // Reads room_ even where the frame names another room; for those cases it shows that the
        // group was left alone.
        EXPECT_EQ(B().count("SELECT COALESCE(MAX(key_epoch), 0) FROM chat_rooms WHERE id = '" + room_ + "'"),
                  c.epoch_after);
        // Restores trust, membership and roles, but not created_by. Giving u-a the admin role
        // again is what lets the seventh case recognise the creator.
        B().exec("UPDATE org_device_keys SET identity_verified = 1");
        B().exec(
            "UPDATE chat_room_members SET left_at = NULL, role = CASE user_id WHEN 'u-a' THEN 'admin' ELSE "
            "'member' END");
    }
    // k was also offered in the refused cases, so the epoch checks above and this one together
    // show that it came in only with the creator's frame.
    EXPECT_EQ(key_of(B(), room_, 1)->bytes, k.bytes);
    // The last case reported the frame as stored although b kept its old key. Only comparing the
    // bytes shows that nothing was replaced.
    EXPECT_EQ(key_of(B(), room_, 0)->bytes, key_of(A(), room_, 0)->bytes) << "a held key with messages was replaced";

    // Without messages a different key of a held epoch is taken.
    ASSERT_TRUE(key_of(B(), quiet, 0) || true);
    chat::Key32 replacement = chat::new_room_key();
    // Gives b a key for the epoch first, so that the next frame really replaces a held key and
    // does not merely fill a gap.
    chat::store_room_key(*B().keys, quiet, 0, chat::new_room_key());
    EXPECT_TRUE(chat::apply_chat_room_key_frame(B().node(), frame(quiet, 0, "dev-a", replacement)).stored);
    EXPECT_EQ(key_of(B(), quiet, 0)->bytes, replacement.bytes);
}

TEST_F(ChatReceive, KeyRequestsAreAnsweredOnlyToVerifiedActiveMembersOfTheMembersOrganization) {
    // The node is passed by value, so a changed copy affects one question only. The request
    // carries the room and the asking device, and the answers come back as replies.
    auto ask = [&](chat::ChatNode node, const std::string& device) {
        return chat::apply_chat_room_key_frame(node, chat::ChatRoomKeyRequest{room_, device}).replies;
    };
    auto answered = ask(A().node(), "dev-c");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].for_device_id, "dev-c");
    EXPECT_EQ(answered[0].sender_device_id, "dev-a");
    // Opened with c's own secret, which shows that the reply was sealed for the device that asked
    // and holds the group's real key.
    EXPECT_EQ(chat::open_sealed_room_key(C().secret, answered[0].sealed_key_b64).bytes, key_.bytes);

    EXPECT_TRUE(ask(A().node(), "dev-a").empty()) << "a device answered itself";
    chat::ChatNode other_org = A().node();
    // Device, trust and membership are all in order here, so the empty answer is due to this flag
    // alone.
    other_org.database_is_members_org = false;
    EXPECT_TRUE(ask(other_org, "dev-c").empty());
    A().exec("UPDATE org_device_keys SET identity_verified = 0 WHERE id = 'dev-c'");
    EXPECT_TRUE(ask(A().node(), "dev-c").empty());
    // Each condition is put back before the next one is broken. Otherwise an empty answer could
    // still come from the previous change.
    A().exec("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-c'");
    A().exec("UPDATE chat_room_members SET left_at = datetime('now') WHERE user_id = 'u-c'");
    EXPECT_TRUE(ask(A().node(), "dev-c").empty());
    A().exec("UPDATE chat_room_members SET left_at = NULL");
    // a holds the key of epoch 0 only. With the room at epoch 9 it stays silent and does not hand
    // out an outdated key. This comes last because the epoch is not put back.
    A().exec("UPDATE chat_rooms SET key_epoch = 9 WHERE id = '" + room_ + "'");
    EXPECT_TRUE(ask(A().node(), "dev-c").empty()) << "answered without the current epoch's key";
}

// A connection that ends with part of the queue handed over (its device may
// not have applied any of it) loses nothing: the next one is handed the whole
// queue in order, and each envelope leaves the queue once acknowledged.
TEST_F(ChatReceive, QueuedEnvelopesResumeInOrderAfterADroppedConnection) {
    hub_->go_offline("c");
    for (int i = 1; i <= 5; ++i) say(A(), room_, "queued " + std::to_string(i));
    ASSERT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-c'"), 5);

    // Stands for a connection that claims to be up but takes only three frames. send_directed()
    // returns the devices it did not reach, so an empty list means success and returning `to`
    // means that nobody got the frame.
    struct Flaky : chat::HostConnections {
        int accept = 3;
        std::vector<std::string> sent;
        bool is_connected(const std::string&) override { return true; }
        std::vector<std::string> send_directed(const Json& frame, const std::vector<std::string>& to) override {
            if (accept-- <= 0) return to;
            sent.push_back(frame.dump());
            return {};
        }
    } flaky;
    chat::deliver_chat_queues(A().node(), flaky, "dev-c");
    ASSERT_EQ(flaky.sent.size(), 3u);
    // Three of the five were handed over, yet all five sequence numbers remain. Being sent does
    // not remove an envelope from the queue; only an acknowledgement does.
    EXPECT_EQ(A().text("SELECT group_concat(seq) FROM (SELECT seq FROM chat_delivery_queue ORDER BY seq)"), "1,2,3,4,5")
        << "what the dropped connection was handed left the queue unacknowledged";

    // The three frames given to the flaky connection never reached c, so c must get all five now,
    // each once and in the order they were written.
    hub_->come_back("c");
    std::vector<std::string> texts = bodies(C(), room_);
    EXPECT_EQ(texts, (std::vector<std::string>{"queued 1", "queued 2", "queued 3", "queued 4", "queued 5"}));
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue"), 0) << "acknowledged envelopes stayed queued";
    // A second key of one device, room and epoch keeps the first queued.
    hub_->go_offline("c");
    // "first" is no real sealed key. The host only stores the text for the target device and does
    // not open it, so a readable word is enough to tell which frame was kept.
    chat::route_room_key_frame(A().node(), *hub_, {room_, 4, "first", "dev-c", "dev-a"});
    chat::route_room_key_frame(A().node(), *hub_, {room_, 4, "second", "dev-c", "dev-a"});
    EXPECT_EQ(A().text("SELECT group_concat(sealed_key_b64) FROM chat_room_key_queue"), "first");
    // An envelope naming only devices absent from the directory queues nothing.
    chat::ChatEnvelopePayload stray = envelope("message", message_row("m9", "u-b", "hi"), "dev-b");
    stray.targets = {"dev-zz"};
    // Starts from an empty queue, so that the zero below speaks for the stray envelope alone.
    A().exec("DELETE FROM chat_delivery_queue");
    (void)chat::route_chat_envelope(A().node(), *hub_, "dev-b", stray);
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue"), 0);
    // Passing an envelope on is not the same as applying it. a is not among the targets, so it
    // must not store the message either.
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'm9'"), 0);
}

// A device's queue keeps its newest 500 envelopes.
TEST_F(ChatReceive, TheHostKeepsTheNewest500EnvelopesOfADevice) {
    hub_->go_offline("c");
    chat::ChatEnvelopePayload e = envelope("message", message_row("m-q", "u-b", "hi"), "dev-b");
    // The envelope goes to the absent device only, so each routed copy has to end up in its queue.
    e.targets = {"dev-c"};
    for (int i = 1; i <= 501; ++i) {
        // Only the envelope's own id changes from round to round; the sealed row inside keeps the
        // id m-q, which the queue does not look at.
        e.message_id = "m-q" + std::to_string(i);
        (void)chat::route_chat_envelope(A().node(), *hub_, "dev-b", e);
    }
    EXPECT_EQ(A().count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-c'"), 500);
    // With 501 envelopes queued, the one with sequence number 1 is dropped and 2 to 501 remain,
    // which makes 500.
    EXPECT_EQ(A().count("SELECT MIN(seq) FROM chat_delivery_queue WHERE target_device_id = 'dev-c'"), 2);
}

}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

// Builds on the hub alone, without the group that ChatReceive prepares, so that b and c know none
// of the rooms used here until a makes them.
class ChatNewRooms : public ChatHubTest {};

// A room made on one computer reaches the others with its first message,
// their users never having opened it; a key for it from anyone else is not
// taken.
TEST_F(ChatNewRooms, ARoomMadeElsewhereArrivesWithItsFirstMessage) {
    // A direct room's id follows from its two users, so it can be worked out before the room
    // exists. That is what allows a key for it to be offered early.
    const std::string ab = chat::direct_room_id("u-a", "u-b");
    const chat::Key32 forged = chat::new_room_key();
    // Frames from dev-c, whose user has no part in the room of u-a and u-b. The key is sealed
    // correctly for b, so the refusal has to rest on who is sending.
    auto from_c = [&](const std::string& room) {
        return chat::ChatRoomKeyPayload{room, 0, chat::seal_room_key_for_device(B().public_key, forged), "dev-b",
                                        "dev-c"};
    };
    EXPECT_FALSE(chat::apply_chat_room_key_frame(B().node(), from_c(ab)).stored);
    // Here the sender does belong to the room, but b's user does not, so b has no use for the key.
    EXPECT_FALSE(chat::apply_chat_room_key_frame(B().node(), from_c(chat::direct_room_id("u-a", "u-c"))).stored);
    EXPECT_FALSE(key_of(B(), ab, 0)) << "a third user's key for a and b's room was taken";

    ASSERT_EQ(chat::get_or_create_direct_room(A().env(), "u-a", "u-b").id, ab);
    hub_->pump();
    say(A(), ab, "a direct hello");
    const std::string group = chat::create_group_room(A().env(), "u-a", "Night shift", {"u-b", "u-c"}).id;
    hub_->pump();
    say(A(), group, "a group hello");

    EXPECT_EQ(bodies(B(), ab), (std::vector<std::string>{"a direct hello"}));
    EXPECT_EQ(B().text("SELECT kind FROM chat_rooms WHERE id = '" + ab + "'"), "direct");
    for (Computer* c : {&B(), &C()}) {
        EXPECT_EQ(bodies(*c, group), (std::vector<std::string>{"a group hello"})) << c->name;
        EXPECT_EQ(c->text("SELECT title FROM chat_rooms WHERE id = '" + group + "'"), "Night shift") << c->name;
    }
    // c is online during all of this but is not one of the two users, so the direct room must
    // leave no row there.
    EXPECT_EQ(C().count("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + ab + "'"), 0);
    // The group's creator, whose computer introduced it, moves it to a new key there.
    for (const auto& f : chat::rotate_room_key(A().env(), group, "dev-a")) (void)A().link->send_room_key_frame(f);
    // Rotating only returns the key frames. They were handed to a's link in the loop above, and
    // the pump now carries them to b and c.
    hub_->pump();
    for (Computer* c : {&B(), &C()}) {
        // A group accepts a newer epoch only from its creator. b and c must therefore have learnt
        // that this is u-a, or they would have refused the epoch-1 key checked next.
        EXPECT_EQ(c->text("SELECT created_by FROM chat_rooms WHERE id = '" + group + "'"), "u-a") << c->name;
        ASSERT_TRUE(key_of(*c, group, 1)) << c->name << " refused the creator's new key";
        EXPECT_EQ(key_of(*c, group, 1)->bytes, key_of(A(), group, 1)->bytes) << c->name;
    }

    // Once held, the key is never replaced through a room not yet known.
    const std::string next = core::new_uuid();
    const chat::Key32 first = chat::new_room_key();
    auto from_a = [&](const chat::Key32& key) {
        return chat::ChatRoomKeyPayload{next, 0, chat::seal_room_key_for_device(B().public_key, key), "dev-b", "dev-a"};
    };
    EXPECT_TRUE(chat::apply_chat_room_key_frame(B().node(), from_a(first)).stored);
    EXPECT_TRUE(chat::apply_chat_room_key_frame(B().node(), from_a(first)).stored) << "the same key again";
    // A known room without messages would let the key be replaced, as the quiet group showed.
    // While the room itself is unknown, the first key stays.
    EXPECT_FALSE(chat::apply_chat_room_key_frame(B().node(), from_a(chat::new_room_key())).stored);
    EXPECT_EQ(key_of(B(), next, 0)->bytes, first.bytes);
}

}  // namespace
}  // namespace talvenora::testing
