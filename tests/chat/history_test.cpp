// The history exchange between computers of the hub: what an answer holds,
// how it is cut, and what a receiving computer takes from it.
#include "chat/history.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "chat/hub.hpp"
#include "chat/outbox.hpp"
#include "crypto/cipher.hpp"
#include "db/hlc.hpp"

namespace talvenora::testing {
namespace {

using chat::ChatHistoryChunkPayload;
using chat::ChatHistoryRequestPayload;
using chat::HistoryApplyResult;

// Plays the history exchange between several computers, each with its own database, keys and
// signed-in user. A request says from what time the asker wants each room; the answering side
// builds sealed chunks from its own tables, and the receiving side applies them one by one. The
// helpers pass request and chunks through their JSON text, so a field lost on the way shows up as
// a difference. Many tests write rows with SQL, which puts them in one computer's database without
// sending them, so that only history can carry them.
class ChatHistory : public ChatHubTest {
protected:
    // What `answerer` sends for a request, each frame through its JSON text.
    std::vector<ChatHistoryChunkPayload> answer(Computer& answerer, const ChatHistoryRequestPayload& request,
                                                std::size_t budget = chat::kHistoryChunkBudget) {
        // The request is written out and parsed strictly, and the builder works on the parsed
        // copy, as it would on a frame from the network.
        const Json sent = core::parse_strict(core::dump_compact(chat::chat_history_request_frame(request)));
        EXPECT_EQ(sent["type"], "ChatHistoryRequest");
        std::vector<ChatHistoryChunkPayload> out;
        chat::build_chat_history_chunks(
            *answerer.pool, *answerer.keys, answerer.user, chat::parse_chat_history_request(sent["payload"]),
            [&](ChatHistoryChunkPayload&& c) {
                // Built before the chunk is moved into the text writer, which may take its
                // contents. Both ways of writing a chunk must give the same JSON.
                const Json whole = chat::chat_history_chunk_frame(c);
                const Json frame = core::parse_strict(chat::chat_history_chunk_text(std::move(c)));
                EXPECT_EQ(frame, whole);
                out.push_back(chat::parse_chat_history_chunk(frame["payload"]));
            },
            budget);
        return out;
    }
    ChatHistoryRequestPayload request_of(Computer& asker) {
        return chat::chat_history_request(*asker.pool, asker.user, asker.device);
    }
    // Applies the chunks in order and returns one result for each, so result i belongs to chunk i.
    std::vector<HistoryApplyResult> apply(Computer& c, const std::vector<ChatHistoryChunkPayload>& chunks) {
        std::vector<HistoryApplyResult> out;
        for (const auto& chunk : chunks) out.push_back(chat::apply_chat_history_chunk(*c.pool, *c.keys, c.user, chunk));
        return out;
    }
    std::string direct_room(Computer& a, Computer& b) {
        chat::ChatRoom room = chat::get_or_create_direct_room(a.env(), a.user, b.user);
        // The order counts: the room must exist on the first computer and the hub be pumped before
        // the second learns of the room and asks for its key.
        hub_->pump();
        hub_->learn_room(a.name, b.name, room.id);
        hub_->request_key(b.name, room.id);
        return room.id;
    }
    // A bare message row written straight into a computer's file.
    void put_message(Computer& c, const std::string& room, const std::string& id, const std::string& sent_at,
                     const std::string& key_epoch_sql = "0") {
        // The epoch is pasted in as raw SQL, so tests can store odd values such as '3a' as well as
        // numbers. Id, room and time are put between quotes, so they must not contain one.
        c.exec(
            fmt::format("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) "
                        "VALUES ('{}', '{}', 'u-a', 'text', NULL, '{}', {})",
                        id, room, sent_at, key_epoch_sql));
    }
    std::vector<std::string> ids_in(const ChatHistoryChunkPayload& c) {
        std::vector<std::string> out;
        for (const auto& m : c.messages) out.push_back(m.id);
        return out;
    }
    // Adds up the room row, members, messages and read marks. Zero means that the computer holds
    // no trace of the room in these four tables.
    std::int64_t rows_of_room(Computer& c, const std::string& room) {
        std::int64_t n = c.count("SELECT COUNT(*) FROM chat_rooms WHERE id = '" + room + "'");
        for (const char* t : {"chat_room_members", "chat_messages", "chat_read_state"})
            n += c.count(fmt::format("SELECT COUNT(*) FROM {} WHERE room_id = '{}'", t, room));
        return n;
    }
    // Gives the time in the same text form that messages carry, so it can be stored as sent_at and
    // compared as text.
    static std::string clock_time_from_now(std::int64_t millis) {
        return db::format_hlc({db::wall_clock_millis() + millis, 0});
    }
};

TEST_F(ChatHistory, AComputerThatWasAwayFillsItsRoomsFromTheAnswer) {
    const std::string group = shared_group("a", {"u-b", "u-c"});
    const std::string direct = direct_room(A(), B());
    say(A(), group, "before b left the network");
    hub_->go_offline("b");
    say(A(), direct, "one");
    const std::string edited = say(A(), group, "two");
    say(A(), direct, "three");
    const std::string deleted = say(C(), group, "four");
    chat::edit_message(A().env(), "u-a", group, edited, "two, edited");
    chat::delete_message(C().env(), "u-c", group, deleted);
    chat::mark_read(A().env(), "u-a", group, A().text("SELECT MAX(sent_at) FROM chat_messages").value());
    hub_->pump();
    // Confirms the starting point: b missed the later messages, so whatever appears afterwards
    // came from the history answer.
    ASSERT_EQ(bodies(B(), group), (std::vector<std::string>{"before b left the network"}));

    const ChatHistoryRequestPayload request = request_of(B());
    ASSERT_TRUE(request.since_hlc);
    // The direct room reached b empty, so it has no newest time of its own and falls back to the
    // request's general one.
    EXPECT_EQ(request.since_hlc_by_room.count(direct), 0u) << "a room without messages has no since of its own";
    const auto chunks = answer(A(), request);
    ASSERT_EQ(chunks.size(), 2u) << "one chunk per shared room";
    for (const auto& c : chunks) {
        EXPECT_TRUE(c.is_last);
        EXPECT_EQ(c.for_device_id, "dev-b");
        // The builder leaves the answering device empty, even after the trip through JSON.
        EXPECT_EQ(c.responding_device_id, "");
    }

    const auto results = apply(B(), chunks);
    for (const auto& r : results) {
        EXPECT_EQ(r.dropped, "");
        EXPECT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].name, "sync://data-updated");
    }
    EXPECT_EQ(bodies(B(), group), bodies(A(), group));
    // The three are the message from before, the edited one and the deleted one: a deletion
    // travels as a row and is not left out.
    EXPECT_EQ(bodies(B(), group).size(), 3u) << "the message sent before b left is not sent again";
    EXPECT_EQ(bodies(B(), direct), (std::vector<std::string>{"one", "three"}));
    // The read mark a set while b was away comes with the same answer.
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_read_state WHERE user_id = 'u-a'"), 1);

    // The same answer again changes nothing and announces nothing.
    for (const auto& r : apply(B(), answer(A(), request))) {
        // The old request is used again on purpose, so the same rows are sent and each is found
        // already held. No insert means no event, which spares the screens a needless reload.
        EXPECT_EQ(r.messages_inserted, 0);
        EXPECT_TRUE(r.events.empty());
    }
    // Nothing newer: the rooms still answer, with no messages.
    for (const auto& c : answer(A(), request_of(B()))) EXPECT_TRUE(c.messages.empty()) << c.room.id;
}

// The start time is chosen per room: a room's own entry wins, and the general time serves the
// rest. The comparison is strict, so the message at that exact time is not repeated.
TEST_F(ChatHistory, EachRoomTakesItsOwnSinceAndAnEqualTimeIsNotSentAgain) {
    const std::string g1 = shared_group("a", {"u-b"});
    const std::string g2 = shared_group("a", {"u-b"});
    const std::string t1 = "2026-01-01T10:00:00.000000000Z", t2 = "2026-01-01T11:00:00.000000000Z",
                      t3 = "2026-01-01T12:00:00.000000000Z";
    for (const auto& room : {g1, g2}) {
        // The ids start with the first six characters of the room id, which keeps the two rooms'
        // rows apart in the one message table.
        put_message(A(), room, room.substr(0, 6) + "-1", t1);
        put_message(A(), room, room.substr(0, 6) + "-2", t2);
        put_message(A(), room, room.substr(0, 6) + "-3", t3);
    }
    // Only g2 has its own time. g1 falls back to t1 and sends rows 2 and 3; g2 starts from t2 and
    // sends row 3 alone.
    ChatHistoryRequestPayload request{"dev-b", {}, t1, {{g2, t2}}};
    std::map<std::string, std::vector<std::string>> sent;
    for (const auto& c : answer(A(), request)) sent[c.room.id] = ids_in(c);
    EXPECT_EQ(sent[g1], (std::vector<std::string>{g1.substr(0, 6) + "-2", g1.substr(0, 6) + "-3"}));
    EXPECT_EQ(sent[g2], (std::vector<std::string>{g2.substr(0, 6) + "-3"}));
    // Looking up a missing key would add it to the map, so this count is there to catch a third
    // room in the answer.
    EXPECT_EQ(sent.size(), 2u);
    // A list of rooms filters the answer.
    request.room_ids = {g2};
    const auto only = answer(A(), request);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].room.id, g2);
}

// The entry names the epoch of the key that sealed it. A message whose own
// epoch's key the answering computer lacks is sealed with the current key
// and labelled so; the row inside keeps its own key_epoch.
TEST_F(ChatHistory, EachEntryNamesTheEpochOfTheKeyThatSealedIt) {
    const std::string room = shared_group("a", {"u-b"});
    // The room moves to epoch 1 while keys up to 3 are stored, so the current key is neither the
    // oldest nor the newest held. Picking the highest key would therefore show up as a wrong
    // label.
    A().exec("UPDATE chat_rooms SET key_epoch = 1 WHERE id = '" + room + "'");
    for (std::int64_t e : {1, 2, 3}) {
        const chat::Key32 key = chat::new_room_key();
        chat::store_room_key(*A().keys, room, e, key);
        chat::store_room_key(*B().keys, room, e, key);
    }
    // With its copy removed, b must create the room from the chunk, so the epoch of 1 checked
    // below can only come from there.
    B().exec("DELETE FROM chat_room_members WHERE room_id = '" + room + "'");
    B().exec("DELETE FROM chat_rooms WHERE id = '" + room + "'");
    struct Case {
        const char* stored;  // SQL for the row's key_epoch
        std::int64_t entry_epoch;
        const char* kept;  // the row's key_epoch on the receiver, as text
    };
    // A stored epoch with a held key is used as it is. The others, 4 and 9 without a key and the
    // texts that are no number, fall back to the current epoch 1 for sealing, while the row keeps
    // its odd value on the receiver.
    const std::vector<Case> cases = {
        {"'+3'", 3, "3"},                 // the column's affinity reads "+3" as 3
        {"2", 2, "2"},    {"4", 1, "4"},  // epoch 4's key is not held there
        {"9", 1, "9"},    {"'3a'", 1, "3a"}, {"'-'", 1, "-"}, {"''", 1, ""},
    };
    // The time has room for one digit of the index, so this form holds for at most ten cases.
    for (std::size_t i = 0; i < cases.size(); ++i)
        put_message(A(), room, fmt::format("m{}", i), fmt::format("2026-02-01T10:00:0{}.000000000Z", i),
                    cases[i].stored);

    const auto chunks = answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}});
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].messages.size(), cases.size());
    const auto result = apply(B(), chunks).at(0);
    EXPECT_EQ(result.messages_inserted, static_cast<int>(cases.size())) << "every entry opens on the receiver";
    EXPECT_EQ(B().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(chunks[0].messages[i].key_epoch, cases[i].entry_epoch) << cases[i].stored;
        // The cast lets whole numbers and text values be compared in the same way.
        EXPECT_EQ(B().text(fmt::format("SELECT CAST(key_epoch AS TEXT) FROM chat_messages WHERE id = 'm{}'", i)),
                  cases[i].kept)
            << cases[i].stored;
    }
}

// The current key is what a row falls back to when its own is missing. Without it the whole room
// is dropped, even though the key of this one message is held.
TEST_F(ChatHistory, ARoomWithoutItsCurrentKeyIsLeftOut) {
    const std::string room = shared_group("a", {"u-b"});
    put_message(A(), room, "m1", "2026-02-01T10:00:00.000000000Z");
    A().exec("UPDATE chat_rooms SET key_epoch = 4 WHERE id = '" + room + "'");
    EXPECT_TRUE(answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}}).empty())
        << "epoch 0's key is held but not epoch 4's";
}

TEST_F(ChatHistory, ALongRoomIsCutIntoChunksUnderTheBudget) {
    const std::string room = shared_group("a", {"u-b"});
    // Runs of four equal times, so that cuts fall between rows of one
    // instant; more rows than are sealed in one batch.
    constexpr int kRows = 150;
    // Row i falls in second i / 4, so m000 to m003 share one time and the 150 rows cover seconds 0
    // to 37. The zero-padded ids sort as text in the same order as their numbers, which settles
    // the order within one instant.
    A().exec(
        fmt::format("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at) "
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "SELECT printf('m%03d', i), '{}', 'u-a', 'text', "
                    "printf('2026-02-01T10:%02d:%02d.000000000Z', i / 4 / 60, (i / 4) % 60) FROM n",
                    kRows - 1, room));
    std::vector<std::string> ids;
    for (int i = 0; i < kRows; ++i) ids.push_back(fmt::format("m{:03}", i));
    const auto whole = answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}});
    ASSERT_EQ(whole.size(), 1u);
    // Measures the largest sealed row in an uncut answer, so that the budgets below can be given
    // in rows and not in guessed bytes.
    std::size_t largest = 0;
    for (const auto& m : whole[0].messages) largest = std::max(largest, m.sealed_row_b64.size());

    // With budgets of 1, 3 and 5 rows, at least 150, 50 and 30 chunks are expected. None of the
    // three is a multiple of four, so cuts fall inside runs of equal times.
    for (std::size_t rows_per_chunk : {1u, 3u, 5u}) {
        const std::size_t budget = largest * rows_per_chunk;
        const auto chunks = answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}}, budget);
        EXPECT_GE(chunks.size(), (ids.size() + rows_per_chunk - 1) / rows_per_chunk) << rows_per_chunk;
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // Only the sealed rows count towards the budget here; the room and member data
            // repeated in each chunk do not.
            std::size_t bytes = 0;
            for (const auto& m : chunks[i].messages) bytes += m.sealed_row_b64.size();
            EXPECT_LE(bytes, budget);
            EXPECT_FALSE(chunks[i].messages.empty());
            // Only the final chunk of the room may be marked last, as that mark tells the receiver
            // that the room is complete.
            EXPECT_EQ(chunks[i].is_last, i + 1 == chunks.size()) << "chunk " << i;
            EXPECT_EQ(chunks[i].members.size(), 2u) << "every chunk stands on its own";
            for (const auto& id : ids_in(chunks[i])) seen.push_back(id);
        }
        // A cut that remembered only the time would lose or repeat rows of the same instant.
        // Comparing the full list of ids catches both.
        EXPECT_EQ(seen, ids) << "every row once, in order, at " << rows_per_chunk << " rows a chunk";
    }
    // A budget below one row still moves: one row a chunk.
    const auto tiny = answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}}, 1);
    EXPECT_EQ(tiny.size(), ids.size());
    // Empties b's table, so that the final count of 150 comes only from these one-row chunks.
    B().exec("DELETE FROM chat_messages");
    for (const auto& r : apply(B(), tiny)) EXPECT_EQ(r.messages_inserted, 1);
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages WHERE room_id = '" + room + "'"), kRows);
}

// Membership is checked on both sides: the builder picks rooms by the user behind the asking
// device, and the receiver checks its own signed-in user whatever the chunk says.
TEST_F(ChatHistory, AnotherUsersRoomsAreNeitherAnsweredNorTaken) {
    const std::string group = shared_group("a", {"u-b", "u-c"});
    const std::string ab = direct_room(A(), B());
    say(A(), group, "for everyone");
    say(A(), ab, "between a and b");

    // A device of c asks a's computer: only the room c is in.
    const auto for_c = answer(A(), ChatHistoryRequestPayload{"dev-c", {}, std::nullopt, {}});
    ASSERT_EQ(for_c.size(), 1u);
    EXPECT_EQ(for_c[0].room.id, group);
    // Naming the room does not help, and an unknown device gets nothing.
    EXPECT_TRUE(answer(A(), ChatHistoryRequestPayload{"dev-c", {ab}, std::nullopt, {}}).empty());
    EXPECT_TRUE(answer(A(), ChatHistoryRequestPayload{"dev-nobody", {}, std::nullopt, {}}).empty());

    // A chunk of a and b's room reaching c's computer writes nothing there.
    auto for_b = answer(A(), ChatHistoryRequestPayload{"dev-b", {ab}, std::nullopt, {}});
    ASSERT_EQ(for_b.size(), 1u);
    // c must start with nothing of this room, or the same check after the call would prove
    // nothing.
    ASSERT_EQ(rows_of_room(C(), ab), 0);
    // The chunk is genuine and was built for b; only the user it is applied for is different.
    const auto r = chat::apply_chat_history_chunk(*C().pool, *C().keys, "u-c", for_b[0]);
    EXPECT_EQ(r.dropped, "the signed-in user is not an active member of this room");
    EXPECT_EQ(rows_of_room(C(), ab), 0);

    // Nor does a chunk of a room the user has left, not even the room row.
    chat::leave_room(C().env(), "u-c", group);
    hub_->pump();
    const std::int64_t before = rows_of_room(C(), group);
    // This chunk was built before c left, so it still describes a room that c was in. The new
    // title and epoch would show if the room row were written before the membership check.
    ChatHistoryChunkPayload renamed = for_c[0];
    renamed.room.title = "Renamed";
    renamed.room.key_epoch = 7;
    EXPECT_EQ(chat::apply_chat_history_chunk(*C().pool, *C().keys, "u-c", renamed).dropped,
              "the signed-in user has left this room");
    EXPECT_EQ(rows_of_room(C(), group), before);
    // The row count alone would miss an overwritten title, so the title is checked as well.
    EXPECT_EQ(C().text("SELECT title FROM chat_rooms WHERE id = '" + group + "'"), "Front desk");
}

// The keys that open an answer go only to a verified device of the
// answering user (a second computer of that user may never have held them),
// and only those held here.
TEST_F(ChatHistory, AnAnswersKeysGoOnlyToAVerifiedDeviceOfTheSameUser) {
    const std::string room = shared_group("a", {"u-b"});
    const chat::Key32 second = crypto::random_key_32();
    // Both devices belong to u-a and share the same public key, so the verified flag is the only
    // thing that can explain a different result.
    for (const auto& [device, verified] : {std::pair<const char*, int>{"dev-a2", 1}, {"dev-a3", 0}})
        A().exec(
            fmt::format("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) "
                        "VALUES ('{}', 'u-a', '{}', {})",
                        device, crypto::device_public_key_b64(second), verified));
    // Asks for one epoch that is held and one that is not. The missing one is left out quietly
    // instead of failing the whole call.
    const std::set<std::pair<std::string, std::int64_t>> epochs = {{room, 0}, {room, 5}};

    const auto keys = chat::history_room_keys(*A().pool, *A().keys, "u-a", "dev-a", "dev-a2", epochs);
    ASSERT_EQ(keys.size(), 1u) << "epoch 5's key is not held here";
    EXPECT_EQ(keys[0].room_id, room);
    EXPECT_EQ(keys[0].epoch, 0);
    EXPECT_EQ(keys[0].for_device_id, "dev-a2");
    EXPECT_EQ(keys[0].sender_device_id, "dev-a");
    // Opening with the device's private key and comparing the bytes shows that the right key was
    // sealed, and for the right device.
    EXPECT_EQ(chat::open_sealed_room_key(second, keys[0].sealed_key_b64).bytes, key_of(A(), room, 0)->bytes);

    // Each is refused for a reason of its own: not verified, another user's device, and a device
    // the directory does not know.
    for (const char* asker : {"dev-a3", "dev-b", "dev-nobody"})
        EXPECT_TRUE(chat::history_room_keys(*A().pool, *A().keys, "u-a", "dev-a", asker, epochs).empty()) << asker;
}

// The receiver judges each time by itself. One hour ahead is taken and two days ahead is not, so
// some clock difference is allowed. A time without a fraction, or with a blank in place of the T,
// is skipped as not being in the clock's form.
TEST_F(ChatHistory, ARowDatedAheadOrNotAClockTimeIsNotTaken) {
    const std::string room = shared_group("a", {"u-b"});
    const std::string in_an_hour = clock_time_from_now(3'600'000);
    put_message(A(), room, "ok-past", "2026-02-01T10:00:00.000000000Z");
    put_message(A(), room, "ok-soon", in_an_hour);
    put_message(A(), room, "ahead", clock_time_from_now(2 * 86'400'000));
    put_message(A(), room, "no-fraction", "2026-02-01T10:00:00Z");
    put_message(A(), room, "plain-date", "2026-02-01 10:00:00");
    // Of the five rows two are taken and three skipped. A refused row does not stop the ones
    // around it.
    const auto r = apply(B(), answer(A(), ChatHistoryRequestPayload{"dev-b", {}, std::nullopt, {}})).at(0);
    EXPECT_EQ(r.messages_inserted, 2);
    EXPECT_EQ(r.messages_skipped, 3);
    EXPECT_EQ(B().text("SELECT group_concat(id, ',') FROM (SELECT id FROM chat_messages ORDER BY id)"),
              "ok-past,ok-soon");
    // Without this step a message written now would sort before the accepted one, which lies an
    // hour ahead.
    EXPECT_GT(db::hlc_now(), in_an_hour) << "an accepted time advances this computer's clock";

    // The same rows as envelopes: refused, and nothing is written.
    const chat::Key32 key = *key_of(A(), room, 0);
    for (const std::string& sent_at : {clock_time_from_now(2 * 86'400'000), std::string("yesterday")}) {
        auto conn = A().pool->acquire();
        // Starts from a row that was accepted above and changes only id and time, so nothing but
        // the time can cause the refusal.
        Json row = chat::read_row_as_text(*conn, "chat_messages", "ok-past");
        row["id"] = "env-" + sent_at;
        row["sent_at"] = sent_at;
        chat::ChatEnvelopePayload e;
        e.message_id = "env-" + sent_at;
        e.room_id = room;
        e.room_kind = "group";
        e.kind = "message";
        e.sender_device_id = "dev-a";
        e.targets = {"dev-b"};
        e.sealed_row_b64 = chat::seal_chat_row(key, room, row);
        const auto receipt = chat::receive_chat_envelope(B().node(), e);
        EXPECT_FALSE(receipt.result.applied) << sent_at;
        EXPECT_NE(receipt.result.refused.find("sent_at"), std::string::npos) << receipt.result.refused;
        // No acknowledgement is produced for a refused envelope.
        EXPECT_FALSE(receipt.ack);
        EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_messages WHERE id = 'env-" + sent_at + "'"), 0);
    }
}

// A hand-made chunk against the receiving table: held rows stay as they are,
// foreign columns are dropped, missing ones take the defaults.
TEST_F(ChatHistory, ApplyKeepsHeldRowsAndFitsRowsToTheLocalTable) {
    const std::string room = shared_group("a", {"u-b"});
    // Sent the normal way, so b already holds this message before the chunk arrives.
    const std::string held = say(A(), room, "as b holds it");
    // b is now ahead of the chunk, which says epoch 1. Taking that over would set b back to an
    // older key.
    B().exec("UPDATE chat_rooms SET key_epoch = 2 WHERE id = '" + room + "'");
    const chat::Key32 key = *key_of(B(), room, 0);

    ChatHistoryChunkPayload c;
    c.for_device_id = "dev-b";
    // The chunk carries no title, and b's own must not be cleared by that.
    c.room = {room, "group", std::nullopt, 1};
    // Only the first entry may be stored. The second names another room and the third is not an
    // object; both are passed over without ending the chunk.
    c.members = Json::array({Json{{"id", "mem-new"},
                                  {"room_id", room},
                                  {"user_id", "u-new"},
                                  {"nickname", "not a column here"},
                                  {"is_deleted", "0"}},
                             Json{{"id", "mem-other-room"}, {"room_id", "elsewhere"}, {"user_id", "u-b"}},
                             Json("not an object")});
    c.read_state = Json::array({Json{
        {"id", chat::read_state_row_id(room, "u-b")}, {"room_id", room}, {"user_id", "u-b"}, {"last_read_at", "0"}}});
    // The id is set both in the sealed row and on the entry, and both name epoch 0, the key the
    // row is sealed with, so that the receiver can open it.
    auto entry = [&](const std::string& id, Json row) {
        row["id"] = id;
        return chat::ChatHistoryMessage{id, 0, chat::seal_chat_row(key, room, row)};
    };
    // Has the id of the held message but says it is deleted and has no body. Applying it would
    // wipe b's copy.
    Json changed = Json{{"room_id", room},
                        {"sender_user_id", "u-a"},
                        {"kind", "text"},
                        {"body", nullptr},
                        {"sent_at", "2026-02-01T10:00:00.000000000Z"},
                        {"is_deleted", "1"}};
    c.messages.push_back(entry(held, changed));
    // Leaves out the deleted flag, gives the size as text and adds a column the table does not
    // have, to test defaults, conversion and dropping in one row.
    Json fresh = Json{{"room_id", room},   {"sender_user_id", "u-a"},
                      {"kind", "text"},    {"sent_at", "2026-02-01T10:00:01.000000000Z"},
                      {"byte_size", "42"}, {"mood", "x"}};
    c.messages.push_back(entry("fresh", fresh));

    const auto r = chat::apply_chat_history_chunk(*B().pool, *B().keys, "u-b", c);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.members_inserted, 1);
    EXPECT_EQ(r.messages_inserted, 1);
    EXPECT_EQ(B().text("SELECT title FROM chat_rooms WHERE id = '" + room + "'"), "Front desk");
    EXPECT_EQ(B().count("SELECT key_epoch FROM chat_rooms WHERE id = '" + room + "'"), 2);
    // The missing role takes the table's default "member", and the flag sent as the text "0" is
    // stored as an integer.
    EXPECT_EQ(B().text("SELECT role || typeof(is_deleted) FROM chat_room_members WHERE id = 'mem-new'"),
              "memberinteger");
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_room_members WHERE room_id = 'elsewhere'"), 0);
    // "01" reads as not deleted, then body present.
    EXPECT_EQ(B().text("SELECT is_deleted || (body IS NOT NULL) FROM chat_messages WHERE id = '" + held + "'"), "01")
        << "a held message is never changed by history";
    EXPECT_EQ(bodies(B(), room).back(), "as b holds it");
    // The text "42" became the integer 42, followed by the default 0 for the deleted flag:
    // "integer", "42", "0".
    EXPECT_EQ(B().text("SELECT typeof(byte_size) || byte_size || is_deleted FROM chat_messages WHERE id = 'fresh'"),
              "integer420");
    EXPECT_NE(
        B().text("SELECT last_read_at FROM chat_read_state WHERE id = '" + chat::read_state_row_id(room, "u-b") + "'"),
        std::nullopt);

    // A member row without an id ends the chunk; the rows before it stay.
    ChatHistoryChunkPayload broken = c;
    broken.members = Json::array({Json{{"id", "mem-second"}, {"room_id", room}, {"user_id", "u-x"}},
                                  Json{{"room_id", room}, {"user_id", "u-y"}}});
    broken.messages.clear();
    const auto failed = chat::apply_chat_history_chunk(*B().pool, *B().keys, "u-b", broken);
    EXPECT_EQ(failed.error, "chat_room_members history row is missing the id column");
    // Rows are not undone when a later one fails, so a chunk can be applied in part. Applying it
    // again is harmless for these, since held rows are left alone.
    EXPECT_EQ(B().count("SELECT COUNT(*) FROM chat_room_members WHERE id = 'mem-second'"), 1);
    // No event is raised for a failed chunk, even though one member row was written.
    EXPECT_TRUE(failed.events.empty());

    // A sealed row that names another room ends the chunk too.
    ChatHistoryChunkPayload stray = c;
    stray.members = Json::array();
    Json elsewhere = fresh;
    elsewhere["id"] = "stray";
    elsewhere["room_id"] = "elsewhere";
    // The seal is valid for this room and the entry looks right; only the room inside the opened
    // row differs. The check must therefore look at the opened row, not just at the chunk around
    // it.
    stray.messages = {chat::ChatHistoryMessage{"stray", 0, chat::seal_chat_row(key, room, elsewhere)}};
    EXPECT_EQ(chat::apply_chat_history_chunk(*B().pool, *B().keys, "u-b", stray).error,
              "history row names a different room");
}

}  // namespace
}  // namespace talvenora::testing
