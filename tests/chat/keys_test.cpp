// Room keys, sealed rows, envelopes, the outbox and the search index.
#include <thread>

#include "chat/chat_fixture.hpp"
#include "chat/outbox.hpp"
#include "chat/search.hpp"
#include "core/json.hpp"
#include "platform/keyring.hpp"

namespace talvenora::testing {
namespace {

// The suite reuses one fixture for keys, database and link, so tests here refer to keys_, pool_
// and link_ directly. Within a test the room, the signed-in user and the sent messages build on
// each other, so statement order matters.
class ChatKeys : public ChatFixture {};

// Fills the whole key with one repeated byte, so keys with different fill values are sure to
// differ and a failed comparison is easy to trace: key_of(1) and key_of(2) share no byte.
chat::Key32 key_of(std::uint8_t fill) {
    chat::Key32 k;
    k.bytes.fill(fill);
    return k;
}

// A key that exists but cannot be read right now is never replaced: the
// messages of its epoch open again once the store answers.
TEST_F(ChatKeys, AnUnreadableStoredKeyIsNeverOverwritten) {
    std::string room = group({"u-b"});
    send(room, "sealed before the outage");
    const std::string account = chat::room_key_account(room, 0);
    auto original = chat::load_room_key(*keys_, room, 0);
    ASSERT_TRUE(original);

    // The failure covers this one account, that is, this room at epoch 0, and lasts until the
    // matching call with false. The final checks need it lifted, because a load during the outage
    // comes back empty.
    platform::keyring_inject_failure(keys_->service(), account, true);
    EXPECT_FALSE(chat::load_room_key(*keys_, room, 0));
    try {
        // The refusal has to be an exception. If the call returned normally, ADD_FAILURE would
        // fail the test.
        chat::store_room_key_once(*keys_, room, 0, key_of(7));
        ADD_FAILURE() << "an unreadable key was replaced";
    } catch (const chat::ChatError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to replace the unreadable key for " + room + " epoch 0");
    }
    // This runs while the entry is still unreadable and must neither throw nor make a fresh key. A
    // new key here would show up below as bytes that differ from the original and a message that
    // no longer opens.
    chat::ensure_initial_room_key(env(), room, "u-a");
    EXPECT_EQ(page(room)[0]["body_unavailable"], true);
    platform::keyring_inject_failure(keys_->service(), account, false);

    auto after = chat::load_room_key(*keys_, room, 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes, original->bytes);
    EXPECT_EQ(page(room)[0]["body"], "sealed before the outage");
}

TEST_F(ChatKeys, StoreOnceKeepsTheFirstKeyAndRefusesADifferentOne) {
    chat::store_room_key_once(*keys_, "room-1", 3, key_of(1));
    // Storing the same bytes again is accepted, so a repeated store is harmless. Only different
    // bytes for the same room and epoch are refused.
    chat::store_room_key_once(*keys_, "room-1", 3, key_of(1));
    EXPECT_THROW(chat::store_room_key_once(*keys_, "room-1", 3, key_of(2)), chat::ChatError);
    EXPECT_EQ(chat::load_room_key(*keys_, "room-1", 3)->bytes, key_of(1).bytes);
    // An entry whose inner text is 31 bytes reads as no key, and as unreadable to a writer.
    std::string short_b64 = core::base64_encode(std::string(31, 'k'));
    // Writes the entry through the keyring directly, as base64 text of 31 bytes, one short of a
    // key. The writer must refuse it instead of treating the failed load as a free slot.
    keys_->write(chat::room_key_account("room-1", 4), core::Bytes(short_b64.begin(), short_b64.end()));
    EXPECT_FALSE(chat::load_room_key(*keys_, "room-1", 4));
    EXPECT_THROW(chat::store_room_key_once(*keys_, "room-1", 4, key_of(3)), chat::ChatError);
}

TEST_F(ChatKeys, ThreadsMakingARoomsFirstKeyStoreOne) {
    constexpr int kThreads = 8;
    std::atomic<int> stored{0};
    std::vector<chat::Key32> keys;
    // Fills run from 1 to 8, so no two threads offer the same key. With equal keys the second
    // store would be accepted as a repeat and the count of one would no longer prove anything.
    for (int i = 0; i < kThreads; ++i) keys.push_back(key_of(static_cast<std::uint8_t>(i + 1)));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference, which holds because every thread is joined before those locals
        // go away.
        threads.emplace_back([&, i] {
            try {
                chat::store_room_key_once(*keys_, "raced-room", 0, keys[static_cast<std::size_t>(i)]);
                // Reached only when the store did not throw, so it counts winners. The other seven
                // threads see a different key already held and end in the catch.
                ++stored;
            } catch (const chat::ChatError&) {
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    auto held = chat::load_room_key(*keys_, "raced-room", 0);
    ASSERT_TRUE(held);
    // The held key must equal exactly one of the eight offered, which shows that the race left one
    // thread's key whole and not a mix.
    int matching = 0;
    for (const auto& k : keys) matching += k.bytes == held->bytes;
    EXPECT_EQ(matching, 1);
}

TEST_F(ChatKeys, AuthorityAndDeviceSealing) {
    // A group without the optional user id has no authority, even though it has a member; with "c"
    // given, the answer is "c".
    EXPECT_EQ(chat::room_key_authority("group", std::nullopt, {"a"}), std::nullopt);
    EXPECT_EQ(chat::room_key_authority("group", std::string("c"), {"a", "c"}), "c");
    EXPECT_EQ(chat::room_key_authority("org", std::nullopt, {"a"}), std::nullopt);
    // A direct room takes the smaller id in string order whatever the list order: "a" sorts before
    // "ab" although it is listed second.
    EXPECT_EQ(chat::room_key_authority("direct", std::nullopt, {"ab", "a"}), "a");
    EXPECT_EQ(chat::room_key_authority("direct", std::nullopt, {}), std::nullopt);

    chat::Key32 secret = crypto::random_key_32();
    chat::Key32 other = crypto::random_key_32();
    std::string sealed = chat::seal_room_key_for_device(crypto::device_public_key_b64(secret), key_of(9));
    EXPECT_EQ(chat::open_sealed_room_key(secret, sealed).bytes, key_of(9).bytes);
    EXPECT_THROW(chat::open_sealed_room_key(other, sealed), chat::ChatError);
    try {
        chat::seal_room_key_for_device(core::base64_encode(std::string(33, 'p')), key_of(9));
        ADD_FAILURE();
    } catch (const chat::ChatError& e) {
        EXPECT_STREQ(e.what(), "recipient public key is 33 bytes, expected 32");
    }
}

TEST_F(ChatKeys, SealedRowsOpenOnlyForTheirRoomAndNeverQuoteWhatTheyHold) {
    chat::Key32 key = key_of(5);
    Json row = {{"id", "m1"}, {"body", "x"}};
    std::string a = chat::seal_chat_row(key, "room-a", row);
    // Sealing the same row twice gives different text, so sealed rows can't be compared to find
    // out whether their contents match.
    EXPECT_NE(a, chat::seal_chat_row(key, "room-a", row));
    EXPECT_EQ(chat::open_sealed_chat_row(key, "room-a", "  " + a + "\n"), row);
    // Returns the error text, or "opened" when nothing was thrown, so a row that opens when it
    // should not fails the comparison.
    auto failure = [&](const std::string& room, const std::string& text) {
        try {
            chat::open_sealed_chat_row(key, room, text);
        } catch (const chat::ChatError& e) {
            return std::string(e.what());
        }
        return std::string("opened");
    };
    // The key is right and only the room differs, so the room id is bound into the seal. The error
    // is the general decryption one and does not say which input was wrong.
    EXPECT_EQ(failure("room-b", a), "open row: decryption failed (bad key, tampered ciphertext, or corrupted data)");
    // A "-" is outside the standard base64 alphabet, so this stops at decoding. The next case
    // decodes but holds no ciphertext, so it gets one step further. Comparing rfind(prefix, 0)
    // with 0 tests only how the message starts.
    EXPECT_EQ(failure("room-a", "-" + a.substr(1)).rfind("sealed row is not base64: ", 0), 0u);
    EXPECT_EQ(failure("room-a", core::base64_encode(std::string("not json"))).rfind("parse ciphertext: ", 0), 0u);

    // Opened bytes that are not JSON: the position is given, never the content.
    crypto::Ciphertext ct = crypto::encrypt_ciphertext(key, "{\"patient-secret\":1,\"patient-secret\":2}", "room-a");
    // Sealed with the right key and room, so decryption succeeds and only the row parse can fail,
    // here on the repeated key.
    std::string text = failure("room-a", core::base64_encode(crypto::serialize_ciphertext(ct)));
    EXPECT_EQ(text.rfind("parse row json: ", 0), 0u) << text;
    EXPECT_EQ(text.find("patient-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("line 1 column"), std::string::npos) << text;
}

TEST_F(ChatKeys, EnvelopesRoundTripAndAreReadStrictly) {
    chat::ChatEnvelopePayload e{"m1", "r1",       3,      "group", std::nullopt, {"d1", "d2"},
                                "d0", "c2VhbGVk", "edit", {"u-a"}, {"u-b"},      std::nullopt};
    // Both optional fields are unset here, yet they serialize differently: room_title is written
    // as null, while the last field is left out of the text.
    std::string text = chat::serialize_chat_envelope(e);
    EXPECT_EQ(text,
              "{\"message_id\":\"m1\",\"room_id\":\"r1\",\"key_epoch\":3,\"room_kind\":\"group\",\"room_title\":null,"
              "\"targets\":[\"d1\",\"d2\"],\"sender_device_id\":\"d0\",\"sealed_row_b64\":\"c2VhbGVk\","
              "\"kind\":\"edit\",\"member_user_ids\":[\"u-a\"],\"mentions\":[\"u-b\"]}");
    chat::ChatEnvelopePayload back = chat::parse_chat_envelope(text);
    EXPECT_EQ(chat::serialize_chat_envelope(back), text);

    Json minimal = Json::parse(text);
    minimal.erase("member_user_ids");
    minimal.erase("mentions");
    minimal.erase("room_title");
    // An unknown field is ignored, and the three erased above are optional. Strictness applies to
    // the required fields, as the loop below shows for three of them.
    minimal["extra"] = 1;
    back = chat::parse_chat_envelope(minimal.dump());
    EXPECT_TRUE(back.member_user_ids.empty());
    EXPECT_TRUE(back.mentions.empty());
    for (const char* bad : {"kind", "targets", "key_epoch"}) {
        Json j = Json::parse(text);
        j.erase(bad);
        EXPECT_THROW(chat::parse_chat_envelope(j.dump()), chat::ChatError) << bad;
    }
    // A repeated key is the JSON reader's refusal: a fault of whoever wrote the
    // envelope, never a person's to act on.
    EXPECT_THROW(chat::parse_chat_envelope("{\"kind\":\"a\",\"kind\":\"b\"}"), core::JsonError);
}

TEST_F(ChatKeys, TheOutboxResendsPerEnvelopeAndDropsStaleEntries) {
    device("dev-b", "u-b");
    device("dev-c", "u-c");
    std::string room = group({"u-b", "u-c"});
    std::string id = send(room, "are you there")["id"];
    // One message makes one outbox row per recipient device, hence two rows, and the devices have
    // to be registered before the send.
    ASSERT_EQ(sql_int("SELECT COUNT(*) FROM chat_outbox"), 2);
    sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts) VALUES "
        "('broken', 'mx', 'r', 'dev-b', 'not json', 0), ('stale', 'my', 'r', 'dev-b', '{}', 51)");

    // Drops what the send itself put on the link, so that the count below covers the flush alone.
    link_->envelopes.clear();
    {
        auto conn = pool_->acquire();
        chat::flush_chat_outbox(*conn, *link_);
    }
    // The two rows of one message go out as a single envelope that names both devices, not as one
    // envelope per row.
    ASSERT_EQ(link_->envelopes.size(), 1u);
    std::vector<std::string> targets = link_->envelopes[0].targets;
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"dev-b", "dev-c"}));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_outbox WHERE id = 'stale'"), 0);
    // Text that does not parse is neither sent nor counted as an attempt, and the row stays. The
    // stale row was therefore removed for its 51 attempts, not for its unusable envelope.
    EXPECT_EQ(sql_value("SELECT attempts FROM chat_outbox WHERE id = 'broken'"), "0");
    EXPECT_EQ(sql_int("SELECT SUM(attempts) FROM chat_outbox WHERE message_id = '" + id + "'"), 2);

    {
        auto conn = pool_->acquire();
        chat::clear_outbox_entry(*conn, id, "dev-b");
        // An entry is cleared by message and device together, so an unknown message id leaves the
        // dev-c row waiting.
        chat::clear_outbox_entry(*conn, "someone-else", "dev-c");
    }
    EXPECT_EQ(sql_value("SELECT group_concat(target_device_id) FROM chat_outbox WHERE message_id = '" + id + "'"),
              "dev-c");
}

TEST(ChatSearchExpression, TermsBecomeQuotedPrefixesJoinedWithAnd) {
    struct Case {
        const char* query;
        const char* expression;
    } cases[] = {
        {"Ñandú-rojo 2024", "\"Ñandú\"* AND \"rojo\"* AND \"2024\"*"},
        {"\"x\" OR (y*)", "\"x\"* AND \"OR\"* AND \"y\"*"},
        {"  ,.;!? ", ""},
        {"हिंदी·½", "\"हिंदी\"* AND \"½\"*"},  // vowel signs are part of a word
        {"", ""},
    };
    // Punctuation separates words and is dropped, so "Ñandú-rojo" becomes two terms. Quoting turns
    // operators such as OR into plain words, and a query without any word yields an empty
    // expression.
    for (const Case& c : cases) EXPECT_EQ(chat::chat_match_expression(c.query), c.expression) << c.query;
}

TEST_F(ChatKeys, SearchFindsWhatTheUserMayReadAndPagesLeaveUnchangedRowsAlone) {
    std::string room = group({"u-b"});
    send(room, "La señora Núñez llamó");
    send(org_room(), "Nunez again in the org room");
    std::string gone = send(org_room(), "nunez deleted")["id"];
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", gone}});

    // The prefix "nun" finds both "Núñez" and "Nunez", so accents and case don't matter. The
    // deleted message would have been a third hit.
    EXPECT_EQ(ok("chat_search", Json{{"query", "nun"}}).size(), 2u);
    Json hit = ok("chat_search", Json{{"query", "senora nunez"}});
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0]["room_title"], "Front desk");
    EXPECT_NE(hit[0]["snippet"].get<std::string>().find("[MATCH]"), std::string::npos);
    EXPECT_EQ(ok("chat_search", Json{{"query", "u-a"}}).size(), 2u);  // the sender column is indexed
    // Quotes, brackets and OR cannot break the expression: OR is a prefix term.
    EXPECT_EQ(ok("chat_search", Json{{"query", "\"(nunez*\" OR"}}).size(), 1u);

    sign_in("u-c");
    // u-c is not in the group and sees only the org room message. Naming the group's id gives an
    // empty list, not an error.
    EXPECT_EQ(ok("chat_search", Json{{"query", "nunez"}}).size(), 1u);
    EXPECT_EQ(ok("chat_search", Json{{"query", "nunez"}, {"roomId", room}}).size(), 0u);

    // Listing pages again and again rewrites no index row.
    sign_in("u-a");
    // A row that is deleted and inserted again can take a new rowid, so an unchanged list is the
    // sign that listing left the index alone.
    const std::string rows = *sql_value("SELECT group_concat(rowid) FROM chat_messages_fts");
    page(room);
    page(org_room());
    ok("chat_list_rooms");
    EXPECT_EQ(sql_value("SELECT group_concat(rowid) FROM chat_messages_fts"), rows);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_search_rowids"), 2);
}

TEST_F(ChatKeys, IndexRowsFromBeforeTheMapAreTakenOver) {
    std::string id = send(org_room(), "old wording")["id"];
    // As a database written before the map existed: index rows only, one duplicated.
    sql("DROP TABLE chat_search_rowids;"
        "INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) "
        "SELECT message_id, room_id, sent_at, sender_user_id, body FROM chat_messages_fts");
    // The edit has to work without the map table and find the old index rows by message. Both
    // copies must go: a remaining one would make the count 2 and still answer a search for "old".
    ok("chat_edit_message", Json{{"roomId", org_room()}, {"messageId", id}, {"body", "new wording"}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts"), 1);
    EXPECT_EQ(ok("chat_search", Json{{"query", "old"}}).size(), 0u);
    EXPECT_EQ(ok("chat_search", Json{{"query", "new"}}).size(), 1u);
}

}  // namespace
}  // namespace talvenora::testing
