// Rooms and membership through the dispatcher.
#include "chat/chat_fixture.hpp"
#include "core/text.hpp"

namespace talvenora::testing {
namespace {

// Tests start signed in as u-a, and sign_in switches the user while the database stays. ok() runs
// a command that must succeed and returns its result, while error() returns the text of a refusal,
// so both sides of a chat are played in turn on one computer.
class ChatRooms : public ChatFixture {};

TEST_F(ChatRooms, DirectRoomIdIsTheSameFromEitherSideAndKeepsItsCreator) {
    Json first = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}});
    // The id hashes both user ids in sorted order, so u-b opening a chat with u-a hashes the same
    // string and lands on the same room.
    EXPECT_EQ(first["id"], core::sha256_hex("chat:direct:u-a:u-b"));
    EXPECT_EQ(first["kind"], "direct");
    EXPECT_EQ(first["title"], nullptr);
    EXPECT_EQ(first["member_ids"], Json({"u-a", "u-b"}));

    sign_in("u-b");
    // Leaving first makes the second open prove more than a lookup: it has to bring u-b back into
    // member_ids while the room row and its creator stay as they were.
    ok("chat_leave_room", Json{{"roomId", first["id"]}});
    Json again = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-a"}});
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["created_by"], "u-a");
    EXPECT_EQ(again["member_ids"], Json({"u-a", "u-b"}));
    // A count of 2 after leaving and reopening shows that the old membership row was reused. Both
    // sides hold the plain member role, the creator included.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_room_members WHERE role = 'member'"), 2);

    // u-b is still signed in here, so this id names the caller.
    EXPECT_EQ(error("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}}),
              "Cannot open a direct chat with yourself.");
}

TEST_F(ChatRooms, OnlyTheKeyAuthorityMakesAndSendsARoomsFirstKey) {
    // The device has to exist before the room is opened, since the key is sealed to the devices
    // known at that moment.
    device("dev-b", "u-b");
    // u-a is the smaller id: the key is made here and sealed to u-b's device.
    std::string room = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}})["id"];
    // The last argument is the key epoch, and a room's first key has epoch 0.
    EXPECT_TRUE(chat::load_room_key(*keys_, room, 0));
    ASSERT_EQ(link_->key_frames.size(), 1u);
    EXPECT_EQ(link_->key_frames[0].for_device_id, "dev-b");
    EXPECT_EQ(link_->key_frames[0].sender_device_id, "dev-self");

    // u-z opening a room with u-b is not the authority: no key, sending refused.
    sign_in("u-z");
    std::string other = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}})["id"];
    // u-b sorts before u-z, so the first key is u-b's to make. The frame count staying at 1 shows
    // that nothing was sealed for this room either.
    EXPECT_FALSE(chat::load_room_key(*keys_, other, 0));
    EXPECT_EQ(link_->key_frames.size(), 1u);
    EXPECT_EQ(error("chat_send_message", Json{{"roomId", other}, {"kind", "text"}, {"body", "hi"}}), chat::kKeyNotHere);
}

// One computer shared by both users: the room's row made first by the user
// who is not its key authority gets its key as soon as the authority opens
// it or signs in, and from then on both can send.
TEST_F(ChatRooms, ADirectRoomOpenedFirstByTheLargerIdGetsItsKeyFromTheAuthorityHere) {
    device("dev-b", "u-b");
    sign_in("u-z");
    const std::string room = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}})["id"];
    EXPECT_EQ(error("chat_send_message", Json{{"roomId", room}, {"kind", "text"}, {"body", "hi"}}), chat::kKeyNotHere);

    // The authority signs in here (the sign-in slot) ...
    sign_in("u-b");
    chat::ensure_direct_room_keys(env(), "u-b");
    // Kept so its bytes can be compared after the room is opened again. A second key for the same
    // epoch would no longer match the one already sent to dev-b.
    std::optional<chat::Key32> made = chat::load_room_key(*keys_, room, 0);
    ASSERT_TRUE(made);
    // Sealed to the members' other devices.
    ASSERT_EQ(link_->key_frames.size(), 1u);
    EXPECT_EQ(link_->key_frames[0].for_device_id, "dev-b");
    // ... and opening it again keeps that key.
    Json opened = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-z"}});
    // Creator and key authority are separate: u-z made the row and stays its creator, although u-b
    // made the key.
    EXPECT_EQ(opened["created_by"], "u-z");
    EXPECT_TRUE(chat::load_room_key(*keys_, room, 0)->bytes == made->bytes);
    send(room, "from the authority");
    sign_in("u-z");
    send(room, "from the other");
    Json bodies = Json::array();
    for (const auto& m : page(room)) bodies.push_back(m["body"]);
    // Messages come back newest first, so u-z's later message leads.
    EXPECT_EQ(bodies, Json({"from the other", "from the authority"}));
}

// The authority opening a keyless room it holds makes the key only while
// nothing says the key was made elsewhere.
TEST_F(ChatRooms, TheAuthorityMakesAMissingFirstKeyOnlyForARoomWithoutHistory) {
    // Each case names its own authority, which gives it a fresh direct room with u-z. An empty
    // prepare leaves that room untouched, and {room} stands for its id, known only at run time.
    struct Case {
        const char* name;
        const char* authority;
        const char* prepare;
        bool key_made;
    };
    const Case cases[] = {
        {"opened first by the other user", "u-c1", "", true},
        {"a message already received", "u-c2",
         "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at) "
         "VALUES ('m1', '{room}', 'u-z', 'text', '2026-01-01T00:00:00Z')",
         false},
        {"past its first epoch", "u-c3", "UPDATE chat_rooms SET key_epoch = 1 WHERE id = '{room}'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in("u-z");
        // u-z sorts after all three authorities, so opening the room from this side leaves it
        // without a key.
        const std::string room = ok("chat_get_or_create_direct_room", Json{{"otherUserId", c.authority}})["id"];
        std::string prepare = c.prepare;
        // Replaces one occurrence, which is enough because each statement holds the placeholder
        // once. 6 is the length of "{room}".
        if (auto at = prepare.find("{room}"); at != std::string::npos) prepare.replace(at, 6, room);
        if (!prepare.empty()) sql(prepare);
        sign_in(c.authority);
        ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-z"}});
        // A received message or a later epoch means a first key may already be in use elsewhere. A
        // new one made here would differ from it, so the room stays keyless.
        EXPECT_EQ(chat::load_room_key(*keys_, room, 0).has_value(), c.key_made);
        // Holds for every case: the room moved to epoch 1 does not get a key for its current epoch
        // either.
        EXPECT_EQ(chat::load_room_key(*keys_, room, 1).has_value(), false);
    }
}

TEST_F(ChatRooms, GroupsTrimTheirTitleAndReaddedMembersKeepTheirRole) {
    // The title is trimmed before it is checked, so one made only of spaces and tabs counts as
    // empty.
    EXPECT_EQ(error("chat_create_group_room", Json{{"title", " \t "}, {"memberUserIds", Json::array()}}),
              "A group chat needs a name.");
    // The list names u-b twice and also the creator, yet each appears once in member_ids.
    Json room =
        ok("chat_create_group_room", Json{{"title", "  Front desk  "}, {"memberUserIds", {"u-b", "u-a", "u-b"}}});
    std::string id = room["id"];
    EXPECT_EQ(room["title"], "Front desk");
    EXPECT_EQ(room["created_by"], "u-a");
    EXPECT_EQ(room["member_ids"], Json({"u-a", "u-b"}));

    sign_in("u-b");
    EXPECT_EQ(error("chat_add_room_members", Json{{"roomId", id}, {"newUserIds", {"u-c"}}}),
              "Only a group admin can add members.");
    ok("chat_leave_room", Json{{"roomId", id}});
    // Leaving twice succeeds, so a repeated request does no harm.
    ok("chat_leave_room", Json{{"roomId", id}});
    EXPECT_EQ(error("chat_list_messages", Json{{"roomId", id}, {"limit", 5}}), chat::kNotMember);

    sign_in("u-a");
    // One id has left and the other is still the admin. Re-adding must reopen u-b's old row and
    // must not lower u-a to a plain member.
    ok("chat_add_room_members", Json{{"roomId", id}, {"newUserIds", {"u-b", "u-a"}}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_room_members WHERE room_id = '" + id + "'"), 2);
    EXPECT_EQ(sql_value("SELECT role FROM chat_room_members WHERE user_id = 'u-a'"), "admin");
    // Joining left_at to the role checks both at once: a leftover leave time would be appended and
    // break the match with "member".
    EXPECT_EQ(sql_value("SELECT role || COALESCE(left_at, '') FROM chat_room_members WHERE user_id = 'u-b'"), "member");
    // Private rooms never reach the change log.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type LIKE 'chat%'"), 0);
}

TEST_F(ChatRooms, RoomRefusals) {
    std::string direct = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-b"}})["id"];
    struct Case {
        const char* command;
        Json args;
        std::string text;
    } cases[] = {
        {"chat_add_room_members",
         {{"roomId", direct}, {"newUserIds", {"u-c"}}},
         "Members can only be added to a group chat."},
        {"chat_add_room_members",
         {{"roomId", org_room()}, {"newUserIds", {"u-c"}}},
         "Members can only be added to a group chat."},
        {"chat_add_room_members", {{"roomId", "nope"}, {"newUserIds", {"u-c"}}}, "Chat room not found."},
        {"chat_leave_room", {{"roomId", org_room()}}, "You cannot leave the organization channel."},
        {"chat_leave_room", {{"roomId", "nope"}}, "Chat room not found."},
    };
    // Taken after the direct and organization rooms exist, so any difference later comes from a
    // refused command that still wrote rows.
    const std::string before = table_counts();
    for (const Case& c : cases) EXPECT_EQ(error(c.command, c.args), c.text) << c.command;
    EXPECT_EQ(table_counts(), before);

    sign_in(std::nullopt);
    // The arguments are empty, yet the answer is AUTH_REQUIRED, so a missing sign-in is reported
    // ahead of a missing roomId.
    for (const char* name : {"chat_list_rooms", "chat_create_group_room", "chat_get_draft", "chat_search"}) {
        EXPECT_EQ(error(name, Json::object()), "AUTH_REQUIRED") << name;
    }
}

TEST_F(ChatRooms, LeavingAnnouncesTheExitToRemainingAndOwnDevices) {
    device("dev-b", "u-b");
    device("dev-a2", "u-a");
    device("dev-b-unverified", "u-b", false);
    std::string id = group({"u-b"});
    // Drops whatever creating the group sent, so the count below covers leaving alone.
    link_->envelopes.clear();
    ok("chat_leave_room", Json{{"roomId", id}});
    ASSERT_EQ(link_->envelopes.size(), 1u);
    const chat::ChatEnvelopePayload& e = link_->envelopes[0];
    EXPECT_EQ(e.kind, "member_left");
    // The envelope carries the id of the membership row, built from room and user, as no chat
    // message exists for an exit.
    EXPECT_EQ(e.message_id, chat::member_row_id(id, "u-a"));
    std::vector<std::string> targets = e.targets;
    // Target order is not part of the contract, hence the sort. u-b's unverified device is missing
    // from the result although u-b remains a member.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"dev-a2", "dev-b"}));
    // Outbox entries only for the remaining members' devices.
    EXPECT_EQ(sql_value("SELECT group_concat(target_device_id) FROM chat_outbox"), "dev-b");
}

TEST_F(ChatRooms, RoomListShowsReadableRoomsWithLastMessageAndUnreadCounts) {
    std::string id = group({"u-b"});
    // Sent by u-a, so it adds nothing to u-a's unread count but is unread for u-c at the end.
    send(org_room(), "org hello");
    sign_in("u-b");
    Json first = send(id, "from b");
    send(id, "from b again");
    sign_in("u-a");
    send(id, "mine");

    Json rooms = ok("chat_list_rooms");
    ASSERT_EQ(rooms.size(), 2u);
    // Captures rooms by reference, so after the list is fetched again it searches the new one. An
    // absent room gives a null value, which makes the comparisons fail.
    auto find = [&](const std::string& room) {
        for (const Json& r : rooms)
            if (r["room"]["id"] == room) return r;
        return Json();
    };
    // u-b's two messages count and u-a's own does not, though it is still the last message shown.
    EXPECT_EQ(find(id)["unread"], 2);
    EXPECT_EQ(find(id)["last_message"]["body"], "mine");
    EXPECT_EQ(find(org_room())["unread"], 0);

    ok("chat_mark_read", Json{{"roomId", id}, {"upToSentAt", first["sent_at"]}});
    // The first mark covers one of the two messages, leaving 1 unread. This older time must not
    // move the mark back, which would make it 2 again.
    ok("chat_mark_read", Json{{"roomId", id}, {"upToSentAt", "1970-01-01T00:00:00.000000000Z"}});
    rooms = ok("chat_list_rooms");
    EXPECT_EQ(find(id)["unread"], 1);

    sign_in("u-c");
    rooms = ok("chat_list_rooms");
    // u-c is not in the group, so only the organization room is listed.
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0]["room"]["id"], org_room());
    EXPECT_EQ(rooms[0]["unread"], 1);
    EXPECT_EQ(rooms[0]["last_message"]["body"], "org hello");
}

TEST_F(ChatRooms, DraftsAreKeptPerUserAndRoom) {
    ok("chat_set_draft", Json{{"roomId", "r1"}, {"body", "half a thought"}});
    // Blank text is stored as typed. Only an empty body removes a draft, as shown further down.
    ok("chat_set_draft", Json{{"roomId", "r2"}, {"body", "  "}});
    sign_in("u-b");
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r1"}}), nullptr);
    ok("chat_set_draft", Json{{"roomId", "r1"}, {"body", "b's words"}});
    sign_in("u-a");
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r1"}}), "half a thought");
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r2"}}), "  ");
    ok("chat_set_draft", Json{{"roomId", "r1"}, {"body", ""}});
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r1"}}), nullptr);
    ok("chat_clear_draft", Json{{"roomId", "r2"}});
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r2"}}), nullptr);
    sign_in("u-b");
    EXPECT_EQ(ok("chat_get_draft", Json{{"roomId", "r1"}}), "b's words");
    // Drafts live in the settings table under a key made of user id and room id, which keeps u-a's
    // and u-b's text for r1 apart. The stamp has to spell out its UTC offset.
    std::string stamp = *sql_value("SELECT updated_at FROM settings WHERE key = 'chat.draft.u-b.r1'");
    EXPECT_NE(stamp.find("+00:00"), std::string::npos) << stamp;
}

TEST_F(ChatRooms, TypingGoesOutAsAFrameAndNeverFails) {
    // No room called "any" was created, and the command still succeeds and sends its frame.
    EXPECT_EQ(ok("chat_typing", Json{{"roomId", "any"}}), nullptr);
    ASSERT_EQ(link_->frames.size(), 1u);
    EXPECT_EQ(link_->frames[0], Json({{"type", "ChatTyping"}, {"payload", {{"room_id", "any"}, {"user_id", "u-a"}}}}));
    // Swaps the recording link for one that does nothing; the command must answer the same way.
    app_->states.manage<chat::ChatLink>(std::make_shared<chat::NullChatLink>());
    EXPECT_EQ(ok("chat_typing", Json{{"roomId", "any"}}), nullptr);
}

}  // namespace
}  // namespace talvenora::testing
