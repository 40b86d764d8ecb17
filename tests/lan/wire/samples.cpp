/*
 * Builds the messages that the wire tests share and turns a refused read into text they can
 * compare. Both sample lists append one message per variant in the variant's own order, so a
 * sample's position equals its `index()`, and tests pick samples by number. One list fills fields
 * with edge values, while the other leaves as much as it can at its initial value. The error
 * helpers both go through `parse_sync_message` and return an empty string when the text reads.
 */
#include "samples.hpp"

#include <regex>

namespace talvenora::lan::wire::testing {

namespace {

// Two entries, with names already in sorted order, shared by the sync and delete samples.
FieldTimestamps stamps() {
    return {{"name", {"2026-01-02T03:04:05.000Z-0001-aa", "dev-a"}},
            {"phone", {"2026-01-02T03:04:06.000Z-0000-bb", "dev-b"}}};
}

// The data mixes a string, a negative integer, a fraction and a null, so each kind of scalar has
// to survive the trip inside a record. SyncResponse reuses this sample as a list element.
EntitySyncPayload entity_sync() {
    return {"patient", "p-1", Json::parse(R"({"first_name":"Ana","id":"p-1","n":-3,"w":72.5,"x":null})"),
            stamps(),  7,     true};
}

// `authority` is given as an empty string on purpose: it must come back as present and empty, not
// as absent. The body is present too, which covers the nested record.
EntityDeletePayload entity_delete_full() {
    return {"stock_movement",
            "sm-1",
            "2026-01-02T03:04:05+00:00",
            "dev-a",
            -1,
            EntityDeleteBody{Json::parse(R"({"id":"sm-1","qty":3})"), stamps()},
            ""};
}

EntityRestorePayload entity_restore() {
    return {"patient", "p-1", "2026-01-02T03:04:05.123+00:00", "dev-a", 9};
}

}  // namespace

// Append new variants at the position they hold in `SyncMessage`, since callers index this list.
// Not each optional is filled: the challenge carries no host proofs and the restore no
// `change_id`.
std::vector<SyncMessage> full_samples() {
    std::vector<SyncMessage> out;
    out.emplace_back(HandshakeChallengePayload{"Y2hhbGxlbmdl", "cHVia2V5"});
    // The display name contains quotes and a non-ASCII letter, so it tests both escaping and
    // unchanged UTF-8.
    out.emplace_back(HandshakePayload{"dev-a", "0123456789abcdef", "1.0", "Front desk", 0, "c2ln", 1767323045, "INV-1",
                                      true, "cmVrZXk=", "user-1", "Ana \"Dr\" López", "cHJvb2Y=", "eyJhIjoxfQ.c2ln"});
    // Holds the largest i64 and the largest u64, the second of which would not survive a reader
    // that went through a signed integer.
    out.emplace_back(
        HandshakeAckPayload{"dev-h", true, 9223372036854775807LL, 3, true, "c2VhbGVk", 18446744073709551615ULL});
    // The version is the smallest i64. It is written as a subtraction because 9223372036854775808
    // does not fit `long long` before the minus sign is applied.
    out.emplace_back(FieldChangePayload{"patient", "p-1", "notes",
                                        Json::parse(R"({"a":[1,2.5,"x\n",null,true],"b":{}})"),
                                        "2026-01-02T03:04:05.000Z-0001-aa", "dev-a", -9223372036854775807LL - 1});
    out.emplace_back(entity_sync());
    out.emplace_back(entity_delete_full());
    out.emplace_back(entity_restore());
    out.emplace_back(ChangeRejectedPayload{"patient", "p-1"});
    out.emplace_back(UndeliveredReportPayload{{{"invoice", 2}, {"patient", 9223372036854775807LL}}});
    out.emplace_back(RemovalRefusedPayload{"dev-c", "restored_since"});
    out.emplace_back(SyncRequestPayload{5, std::vector<std::string>{"patient", "appointments"}, true, "chg-5"});
    out.emplace_back(SyncResponsePayload{
        {entity_sync()}, {entity_delete_full()}, {entity_restore()}, 2053, true, 5, true, "dev-h", "chg-2053", true});
    // Both chunk numbers are the largest u32, one below the value that the record tests expect to
    // be refused.
    out.emplace_back(SnapshotChunkPayload{"INV-1", 4294967295U, 4294967295U, "AAEC", std::string(64, 'a')});
    out.emplace_back(SnapshotCompletePayload{"INV-1",
                                             65537,
                                             std::string(64, 'b'),
                                             {{"patients", 3}, {"z", 0}},
                                             "cGVlcg==",
                                             "b3Jn",
                                             true,
                                             "c2VhbGVkLWtleXM="});
    out.emplace_back(SnapshotRequestPayload{"INV-1", "dev-n", "Laptop", "cmVjaXBpZW50"});
    out.emplace_back(AttachmentRequestPayload{"att-1"});
    out.emplace_back(AttachmentChunkPayload{"att-1", std::string(64, 'c'), "image/png", 0, 1, ""});
    out.emplace_back(AttachmentNotFoundPayload{{"att-2"}});
    // 255 is the largest value that fits the u8 field `v`.
    out.emplace_back(EncryptedPayload{255, "bm9uY2U=", "Y2lwaGVy"});
    out.emplace_back(PingPayload{"2026-01-02T03:04:05+00:00", true});
    // The second value is free text with a tab in it, so it must be escaped on writing and must
    // not be read as a time.
    out.emplace_back(PongPayload{"2026-01-02T03:04:06+00:00", "not a time \t at all"});
    out.emplace_back(ChatTypingPayload{"room-1", "user-1"});
    out.emplace_back(
        PeerRosterPayload{{{"dev-a", "user-1", "Ana", false, true}, {"dev-h", "user-2", "Luis", true, false}}});
    out.emplace_back(ChatRoomKeyPayload{"room-1", -1, "a2V5", "dev-a", "dev-h"});
    out.emplace_back(ChatRoomKeyRequestPayload{"room-1", "dev-a"});
    out.emplace_back(ChatEnvelopePayload{"msg-1",
                                         "room-1",
                                         2,
                                         "group",
                                         "Front desk",
                                         {"dev-b", "dev-c"},
                                         "dev-a",
                                         "cm93",
                                         "message",
                                         {"user-1", "user-2"},
                                         {"user-2"}});
    out.emplace_back(ChatAckPayload{"msg-1", "dev-b", "dev-a"});
    out.emplace_back(
        ChatHistoryRequestPayload{"dev-a", {"room-1"}, "hlc-1", {{"room-1", "hlc-2"}, {"room-2", "hlc-3"}}});
    ChatHistoryChunkPayload chunk;
    chunk.for_device_id = "dev-a";
    chunk.responding_device_id = "dev-h";
    chunk.room.id = "room-1";
    chunk.room.kind = "group";
    chunk.room.title = "Front desk";
    chunk.room.key_epoch = 3;
    chunk.members = {Json::parse(R"({"id":"m-1","room_id":"room-1","user_id":"u"})")};
    // The second message has an empty id, which has to stay an empty string.
    chunk.messages = {{"msg-1", 2, "cm93"}, {"", 3, "cm93Mg=="}};
    // The null is an element of the list and must be kept; dropping it as absent would shorten the
    // list.
    chunk.read_state = {Json::parse(R"({"last_read_at":"x","user_id":"u"})"), Json(nullptr)};
    chunk.is_last = true;
    out.emplace_back(std::move(chunk));
    out.emplace_back(ErrorPayload{"UNAUTHORIZED", "Not admitted.", Json::parse(R"({"admission":"revoked"})")});
    out.emplace_back(ChangesAppliedPayload{{"chg-1", "chg-2"}});
    return out;
}

// Keeps the same order as `full_samples`, with optionals absent and most other fields at their
// initial values.
std::vector<SyncMessage> sparse_samples() {
    std::vector<SyncMessage> out;
    out.emplace_back(HandshakeChallengePayload{"Y2hhbGxlbmdl", std::nullopt});
    out.emplace_back(HandshakePayload{"dev-a", "0123456789abcdef", "1.0"});
    out.emplace_back(HandshakeAckPayload{"dev-h", true, 0, 1});
    out.emplace_back(FieldChangePayload{"patient", "p-1", "notes", Json(nullptr), "", "", 0});
    // The data is a bare string, since `entity_data` need not be an object.
    out.emplace_back(EntitySyncPayload{"patient", "p-1", Json("a text row"), {}, 0, false});
    out.emplace_back(EntityDeletePayload{"patient", "p-1", "", "", 0});
    // Empty braces leave the fields at their initial values. Required ones are still written, so
    // the frame reads back.
    out.emplace_back(EntityRestorePayload{});
    out.emplace_back(ChangeRejectedPayload{});
    out.emplace_back(UndeliveredReportPayload{});
    out.emplace_back(RemovalRefusedPayload{});
    out.emplace_back(SyncRequestPayload{5});
    out.emplace_back(SyncResponsePayload{});
    out.emplace_back(SnapshotChunkPayload{});
    out.emplace_back(SnapshotCompletePayload{});
    out.emplace_back(SnapshotRequestPayload{"INV-1", "dev-n"});
    out.emplace_back(AttachmentRequestPayload{});
    out.emplace_back(AttachmentChunkPayload{});
    out.emplace_back(AttachmentNotFoundPayload{});
    out.emplace_back(EncryptedPayload{});
    out.emplace_back(PingPayload{});
    out.emplace_back(PongPayload{});
    out.emplace_back(ChatTypingPayload{});
    out.emplace_back(PeerRosterPayload{{{"dev-h", std::nullopt, std::nullopt, true, false}}});
    out.emplace_back(ChatRoomKeyPayload{});
    out.emplace_back(ChatRoomKeyRequestPayload{});
    out.emplace_back(ChatEnvelopePayload{});
    out.emplace_back(ChatAckPayload{});
    out.emplace_back(ChatHistoryRequestPayload{"dev-a"});
    ChatHistoryChunkPayload chunk;
    chunk.for_device_id = "dev-a";
    chunk.responding_device_id = "dev-h";
    chunk.room.id = "room-1";
    chunk.room.kind = "direct";
    chunk.is_last = true;
    out.emplace_back(std::move(chunk));
    out.emplace_back(ErrorPayload{"ORG_MISMATCH", "Wrong practice."});
    out.emplace_back(ChangesAppliedPayload{});
    return out;
}

// Only the outcome matters, so the parsed message is dropped. Just `WireError` is caught; another
// exception escapes and fails the calling test.
std::string read_error_with_position(std::string_view text) {
    try {
        parse_sync_message(text);
    } catch (const WireError& e) {
        return e.what();
    }
    return "";
}

std::string read_error(std::string_view text) {
    static const std::regex position(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(read_error_with_position(text), position, "");
}

}  // namespace talvenora::lan::wire::testing
