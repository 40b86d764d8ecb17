// The small operations around the codec: answers to a ping, error frames, the
// fallback frame, and the writers and readers the sync data layer shares.
#include <gtest/gtest.h>

#include <limits>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "lan/wire/encrypted.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {
namespace {

// Exercises the helpers mostly in pairs, writing a value and reading it back or comparing two
// writers of the same data, and checks exact text wherever peers depend on it. The pong test is
// the only one that needs this fixture: it pins the shared clock before each call to pong_for, and
// TearDown clears the source afterwards. The other tests keep no state between them and can run in
// any order. Readers are tried on text and on parsed trees, and refusals show up as WireError or
// as an empty result, depending on the helper.
class WirePong : public ::testing::Test {
protected:
    // The clock's source is static, so a pinned time would otherwise leak into later tests of the
    // same process. TearDown also runs after a failed assertion.
    void TearDown() override { core::Clock::set_source({}); }
    static void pin(std::chrono::nanoseconds since_epoch) {
        // The time is captured by value because the clock calls this function after pin has
        // returned. The explicit cast lets it compile even if the clock's duration is coarser than
        // nanoseconds.
        core::Clock::set_source([since_epoch] {
            return core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(since_epoch));
        });
    }
};

TEST_F(WirePong, PongCarriesTheCurrentTimeAndThePingsTextUnchanged) {
    using namespace std::chrono;
    const auto base = seconds(1767323045);  // 2026-01-02T03:04:05Z
    struct Case {
        nanoseconds at;
        std::string timestamp;
    };
    // The fraction is left out when it is zero and otherwise has 3, 6 or 9 digits, the shortest of
    // these that loses nothing: 120 milliseconds give .120, not .12.
    for (const auto& c : std::vector<Case>{{base, "2026-01-02T03:04:05+00:00"},
                                           {base + milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
                                           {base + microseconds(123456), "2026-01-02T03:04:05.123456+00:00"},
                                           {base + nanoseconds(123456789), "2026-01-02T03:04:05.123456789+00:00"}}) {
        pin(c.at);
        // The ping's text is deliberately no timestamp and holds a line break, so any attempt to
        // parse or normalise it would show.
        const auto pong = std::get<PongPayload>(pong_for(PingPayload{"not a time\n{}", true}));
        EXPECT_EQ(pong.timestamp, c.timestamp);
        EXPECT_EQ(pong.original_timestamp, "not a time\n{}");
    }
}

TEST(WireHelpers, ErrorFramesAndTheFallbackForAMessageThatCannotBeWritten) {
    // The details are not given here, and the frame still carries the member as null instead of
    // leaving it out.
    const SyncMessage error = sync_error_message("ORG_MISMATCH", "Wrong practice.");
    EXPECT_EQ(write_sync_message(error),
              R"({"type":"Error","payload":{"code":"ORG_MISMATCH","message":"Wrong practice.","details":null}})");

    // A discarded value is what the JSON library uses for a result that holds nothing, so it has
    // no JSON text. The other members are ordinary, which makes it the sole cause of the failure.
    FieldChangePayload broken{"t", "i", "f", Json(Json::value_t::discarded), "u", "d", 1};
    EXPECT_THROW(write_sync_message(broken), WireError);
    ::testing::internal::CaptureStderr();
    // Given the message that made write_sync_message throw, this writer returns an Error frame and
    // logs the cause. The peer gets only a fixed text, while the reason stays in the local log.
    const std::string sent = sync_message_to_json(broken);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        sent,
        R"({"type":"Error","payload":{"code":"SERIALIZE_FAILED","message":"sender failed to serialize a sync message","details":null}})");
    EXPECT_EQ(logged, "[local_sync] SyncMessage serialize failed: a JSON value in the message holds no value\n");
    // The fallback has to be a valid frame itself, since the peer reads it like any other.
    EXPECT_EQ(parse_sync_message(sent),
              sync_error_message("SERIALIZE_FAILED", "sender failed to serialize a sync message"));
}

// A page's length bound holds for the texts that grow most when written:
// control characters, quotes, text that is not UTF-8, numbers at their
// longest, and names that need escapes.
TEST(WireHelpers, APagesLengthBoundIsNeverBelowItsText) {
    const std::string control(40, '\x01');
    // The bytes 0xff and 0xfe never occur in UTF-8, and 0x80 is a continuation byte with nothing
    // to continue.
    const std::string not_utf8 = "a\xff\xfe\x80z";
    // `data` becomes the entity data of a row and of a deletion, while `text` fills every string
    // around them, map keys included. In the numbers case, the lowest 64-bit integer takes 20
    // characters with its sign, and 0.1 + 0.2 needs 17 significant digits to be read back exactly.
    struct Case {
        const char* what;
        Json data;
        std::string text;
    } cases[] = {
        {"plain", Json::object({{"first_name", "Ana"}, {"n", 3}}), "Ana"},
        {"control characters", Json::object({{control, control}}), control},
        {"quotes and backslashes", Json::object({{"q", std::string(30, '"') + std::string(30, '\\')}}), "\"\\\n\t"},
        {"text that is not UTF-8", Json::object({{"x", not_utf8}}), not_utf8},
        {"accents and emoji", Json::object({{"é", "ñandú \xF0\x9F\x98\x80"}}), "\xC3\xA9"},
        {"numbers at their longest",
         Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                      -4.9406564584124654e-324, -1.7976931348623157e308, 0.1 + 0.2, nullptr, false}),
         "0"},
        {"nested", Json::object({{"a", Json::array({Json::object({{control, Json::array({control, 1.5})}})})}}),
         control},
    };
    for (const Case& c : cases) {
        SyncResponsePayload page;
        page.changes.push_back({c.text, c.text, c.data, {{c.text, {c.text, c.text}}}, -1, true});
        // This deletion has its optional body and last member filled in, and the next one has both
        // empty, so the bound is tried on the present and the absent form.
        EntityDeletePayload removed{c.text,
                                    c.text,
                                    c.text,
                                    c.text,
                                    std::numeric_limits<std::int64_t>::min(),
                                    EntityDeleteBody{c.data, {{c.text, {c.text, c.text}}}},
                                    c.text};
        page.deletions.push_back(removed);
        page.deletions.push_back({c.text, c.text, c.text, c.text, 0, std::nullopt, std::nullopt});
        page.restorations.push_back({c.text, c.text, c.text, c.text, std::numeric_limits<std::int64_t>::max()});
        page.current_version = std::numeric_limits<std::int64_t>::min();
        page.sender_device_id = c.text;
        page.current_change_id = c.text;
        // The bound may be too high but never too low, hence a comparison and not an equality.
        EXPECT_GE(sync_response_length_bound(page), serialize_sync_response(page).size()) << c.what;
    }
    // With no rows at all, only the member names, punctuation and default values are left to
    // count.
    EXPECT_GE(sync_response_length_bound(SyncResponsePayload{}), serialize_sync_response(SyncResponsePayload{}).size());
}

TEST(WireHelpers, SharedWritersWriteWhatTheFrameWriterWrites) {
    SyncResponsePayload page;
    // The members are given as b, a but expected as a, b, because the JSON library keeps object
    // keys sorted.
    page.changes.push_back({"patient", "p", Json::object({{"b", 1}, {"a", 2}}), {{"a", {"u", "d"}}}, 3, false});
    page.current_version = 9;
    page.has_more = true;
    const std::string frame = write_sync_message(page);
    const std::string alone = serialize_sync_response(page);
    // The payload inside the frame matches the page written alone byte for byte, so the two ways
    // of writing cannot drift apart unnoticed.
    EXPECT_EQ(frame, R"({"type":"SyncResponse","payload":)" + alone + "}");
    EXPECT_EQ(
        alone,
        R"({"changes":[{"entity_type":"patient","entity_id":"p","entity_data":{"a":2,"b":1},"field_timestamps":{"a":{"updated_at":"u","device_id":"d"}},"sync_version":3,"is_new":false}],)"
        R"("deletions":[],"restorations":[],"current_version":9,"has_more":true,"since_version":0,"retry_pass":false,"sender_device_id":"","current_change_id":"","restarted":false})");

    // The first two helpers write their own key and need an open object, whereas
    // serialize_field_timestamps writes only a value, so the caller has to write the key first.
    // The largest unsigned 64-bit count must come out in full, and stuck counts may be negative.
    core::JsonWriter w;
    w.begin_object();
    serialize_stuck_counts(w, "notSavedHere", {{"invoice", 2}, {"patient", -1}});
    serialize_entity_counts(w, {{"patients", 3}, {"big", 18446744073709551615ULL}});
    w.key("stamps");
    serialize_field_timestamps(w, {});
    w.end_object();
    EXPECT_EQ(w.text(),
              R"({"notSavedHere":[{"entityType":"invoice","records":2},{"entityType":"patient","records":-1}],)"
              R"("entity_counts":{"big":18446744073709551615,"patients":3},"stamps":{}})");
}

TEST(WireHelpers, CountAndStampMapReadersFromTextAndFromTrees) {
    // In a map a repeated key is no error: the last value wins, so patients ends at 5. Repeated
    // members of a frame or payload are refused instead.
    EXPECT_EQ(parse_count_map(std::string_view(R"({"patients":3,"patients":5,"x":0})")),
              (EntityCounts{{"patients", 5}, {"x", 0}}));
    EXPECT_EQ(parse_count_map(Json::parse(R"({"a":18446744073709551615})")),
              (EntityCounts{{"a", 18446744073709551615ULL}}));
    // Counts must be written as non-negative integers, so even 1.0 is refused, as is text after a
    // complete map.
    for (const std::string_view bad :
         {R"({"a":-1})", R"({"a":1.0})", R"({"a":"1"})", "[]", R"({"a":1} x)", R"({"a":null})"}) {
        EXPECT_THROW(parse_count_map(bad), WireError) << bad;
    }
    // The second stamp for `a` replaces the first as a whole, its members may come in either
    // order, and unknown members are skipped.
    const FieldTimestamps stamps = parse_field_timestamp(std::string_view(
        R"({"a":{"updated_at":"1","device_id":"x","extra":[1]},"a":{"device_id":"y","updated_at":"2"}})"));
    EXPECT_EQ(stamps, (FieldTimestamps{{"a", {"2", "y"}}}));
    EXPECT_EQ(parse_field_timestamp(Json::parse(R"({"c":{"updated_at":"u","device_id":"d"}})")),
              (FieldTimestamps{{"c", {"u", "d"}}}));
    // A plain try block is used because the error text matters as well as the type; without the
    // failure line, a read that did not throw would pass.
    try {
        parse_field_timestamp(std::string_view(R"({"a":{"updated_at":"1"}})"));
        ADD_FAILURE() << "an incomplete stamp was read";
    } catch (const WireError& e) {
        // Column 23 is the brace that closes the incomplete stamp, not the end of the map.
        EXPECT_EQ(std::string(e.what()), "missing field `device_id` at line 1 column 23");
    }
}

TEST(WireHelpers, EncryptedPayloadCarriesTheCiphertextFieldForField) {
    const crypto::Ciphertext sealed{1, "bm9uY2U=", "Y2lwaGVy"};
    const EncryptedPayload payload = to_encrypted_payload(sealed);
    EXPECT_EQ(write_sync_message(payload), R"({"type":"Encrypted","payload":{"v":1,"n":"bm9uY2U=","c":"Y2lwaGVy"}})");
    // A version the reader takes but opening refuses reaches the cipher unchanged.
    const auto back = to_ciphertext(std::get<EncryptedPayload>(
        parse_sync_message(R"({"type":"Encrypted","payload":{"v":2,"n":"bm9uY2U=","c":"Y2lwaGVy"}})")));
    EXPECT_EQ(back.v, 2);
    EXPECT_EQ(back.n, sealed.n);
    EXPECT_EQ(back.c, sealed.c);
}

TEST(WireHelpers, ARoomKeyAcknowledgementNamesItsRoomAndEpochAndNoMessage) {
    // Room ids of every kind come back whole, colons included.
    for (const std::string room : {"3f0c2a9e-1111-4222-8333-944455556666", "dm:u-a:u-b", "r"}) {
        // Zero and the largest signed 64-bit value are the two ends of the range an epoch can
        // have, since negative ones are refused below.
        for (const std::int64_t epoch : {std::int64_t{0}, std::int64_t{7}, std::numeric_limits<std::int64_t>::max()}) {
            auto read = parse_room_key_ack_message_id(room_key_ack_message_id(room, epoch));
            // This has to be an ASSERT: the lines after it dereference the result, which is empty
            // on failure.
            ASSERT_TRUE(read) << room << " " << epoch;
            EXPECT_EQ(read->room_id, room);
            EXPECT_EQ(read->epoch, epoch);
        }
    }
    // An ordinary message id must not pass for an acknowledgement. The near misses lack a room, an
    // epoch or the second colon, differ in case, or carry an epoch that is negative, not a number
    // or too large for 64 bits.
    for (const char* other :
         {"3f0c2a9e-1111-4222-8333-944455556666", "m1", "", "room-key:", "room-key:1", "room-key:1:", "room-key::r",
          "room-key:-1:r", "room-key:x:r", "room-key:1r", "room-key:99999999999999999999:r", "Room-key:1:r"})
        EXPECT_FALSE(parse_room_key_ack_message_id(other)) << other;
}

// The frames after which a receiver looks for files it lacks: rows and
// fields of documents, images and chat messages, alone or in a page, and
// chat envelopes; nothing else.
TEST(WireAttachments, FramesThatMayNameAFile) {
    // Only the type is set, so the answers below cannot depend on the content of a row.
    const auto row = [](std::string type) {
        EntitySyncPayload e;
        e.entity_type = std::move(type);
        return e;
    };
    const auto page = [&](std::string type) {
        SyncResponsePayload p;
        p.changes.push_back(row(std::move(type)));
        return p;
    };
    FieldChangePayload field;
    field.entity_type = "dental_image";
    FieldChangePayload patient_field;
    patient_field.entity_type = "patient";
    EntityDeletePayload removed;
    removed.entity_type = "document";
    // A page is judged by its rows, so an empty one gives false, while a chat envelope gives true
    // even with nothing filled in. Deleting a document gives false although a row of that type
    // gives true.
    const std::pair<SyncMessage, bool> cases[] = {
        {row("document"), true},
        {row("dental_image"), true},
        {row("chat_message"), true},
        {row("patient"), false},
        {field, true},
        {patient_field, false},
        {page("document"), true},
        {page("appointment"), false},
        {SyncResponsePayload{}, false},
        {removed, false},
        {ChatEnvelopePayload{}, true},
        {PingPayload{}, false},
    };
    // Several cases share a message kind, so the index is printed with the name to tell them
    // apart.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(may_name_attachment(cases[i].first), cases[i].second) << i << " " << variant_name(cases[i].first);
}

}  // namespace
}  // namespace talvenora::lan::wire
