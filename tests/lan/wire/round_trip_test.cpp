// Every variant written and read back, and the frame's fixed shape.
#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "lan/wire/fields.hpp"
#include "lan/wire/messages.hpp"
#include "samples.hpp"

namespace talvenora::lan::wire {
namespace {

using testing::full_samples;
using testing::sparse_samples;

// The other spelling of "absent" for every optional payload field: a member
// left out becomes null and a null member is left out.
std::string swap_absent_forms(const std::string& text, std::size_t variant) {
    // Edits the parsed JSON rather than the message, because the writer gives each absent field
    // one fixed spelling and could not produce the other.
    core::Json frame = core::parse_strict(text);
    core::Json& payload = frame["payload"];
    // Walks the reader's own field table, so an optional field added to a record is covered
    // without a change here. `variant` must be the index of the frame in `text`, or the wrong
    // names are looked up. Nested records keep the form they were written in.
    for (const auto& f : detail::payload_record(variant).fields) {
        // Fields that are not optional stay untouched. The sparse FieldChange carries a null
        // `field_value`, for instance, and erasing it would make the frame fail with a missing
        // field.
        if (!detail::is_optional(f.presence)) continue;
        const std::string name(f.name);
        if (!payload.contains(name)) {
            // In a sparse Handshake, `auth_timestamp` was left out and becomes null here, while
            // `device_name` was written as null and is erased below.
            payload[name] = nullptr;
        } else if (payload[name].is_null()) {
            payload.erase(name);
        }
    }
    return core::dump_compact(frame);
}

// Runs the filled and the sparse samples through the same checks, so both present and absent
// optionals are covered for each variant.
TEST(WireRoundTrip, EveryVariantReadsBackEqualWithOptionalsGivenOrAbsentEitherWay) {
    for (const auto& samples : {full_samples(), sparse_samples()}) {
        // An ASSERT, because the loop relies on one sample per variant. Adding a variant without a
        // sample for it in both lists stops the test here.
        ASSERT_EQ(samples.size(), kVariantCount);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const SyncMessage& m = samples[i];
            // `i` also selects the expected type name and the field table below, so a sample out
            // of order would be checked against another variant's rules.
            ASSERT_EQ(m.index(), i);
            const std::string text = write_sync_message(m);
            SCOPED_TRACE(text);
            const SyncMessage back = parse_sync_message(text);
            EXPECT_EQ(back, m);
            // Writing the message that was read must give the same bytes, which shows that the
            // written form is stable as well as the value.
            EXPECT_EQ(write_sync_message(back), text);
            EXPECT_EQ(sync_message_to_json(m), text);
            // Absent written the other way (null for left out, left out for null) reads the same.
            EXPECT_EQ(parse_sync_message(swap_absent_forms(text, i)), m);
            // The frame: "type" first, then "payload", nothing else, no blanks.
            const std::string head = "{\"type\":\"" + std::string(variant_name(i)) + "\",\"payload\":{";
            // `rfind` with position 0 can match only at the start, so this is a prefix test. The
            // brace that ends `head` also pins the payload to the object form, although the reader
            // accepts arrays too.
            EXPECT_EQ(text.rfind(head, 0), 0u);
            // Parsing and dumping again must change nothing, so blanks or a second spelling of a
            // string or number in the written text would show up here.
            EXPECT_EQ(core::dump_compact(core::parse_strict(text)), text);
        }
    }
}

TEST(WireRoundTrip, WrittenFormsOfAbsentAndDefaultFields) {
    // `text` is compared byte for byte with what the writer gives and is then read back, so a row
    // fixes member order as well as content.
    struct Case {
        SyncMessage message;
        std::string text;
    };
    // The rows show that absence has several written forms. `device_name` is written as null,
    // `auth_timestamp` is left out, and `supports_encryption` is written with its default. An
    // empty `authority` is a value and stays in the text, unlike one that is absent.
    const std::vector<Case> cases = {
        {HandshakePayload{"d", "o", "1.0"},
         R"({"type":"Handshake","payload":{"device_id":"d","org_hash":"o","protocol_version":"1.0","device_name":null,"last_sync_version":0,"supports_encryption":false}})"},
        {HandshakeAckPayload{"h", true, 0, 1},
         R"({"type":"HandshakeAck","payload":{"device_id":"h","is_leader":true,"current_sync_version":0,"peer_count":1,"supports_encryption":false,"org_key_epoch":0,"acknowledges_changes":false}})"},
        // The proofs of the hosting computer and of a joiner go last, only when present.
        {HandshakeAckPayload{"h", true, 0, 1, false, std::nullopt, 2, "aQ==", "aw==,cA==", "ZA=="},
         R"({"type":"HandshakeAck","payload":{"device_id":"h","is_leader":true,"current_sync_version":0,"peer_count":1,"supports_encryption":false,"org_key_epoch":2,"invite_ack_proof_b64":"aQ==","leader_key_proofs_b64":"aw==,cA==","leader_device_proof_b64":"ZA==","acknowledges_changes":false}})"},
        {[] {
             // Sets one late field by name, which spares listing each field before it. The lambda
             // returns a `SyncMessage` so that it fits the row's first member.
             HandshakePayload h{"d", "o", "1.0"};
             h.invite_proof_b64 = "cA==";
             return SyncMessage(h);
         }(),
         R"({"type":"Handshake","payload":{"device_id":"d","org_hash":"o","protocol_version":"1.0","device_name":null,"last_sync_version":0,"supports_encryption":false,"invite_proof_b64":"cA=="}})"},
        // The challenge's proofs follow its two fields, only when present.
        {HandshakeChallengePayload{"Yw==", std::nullopt, "h", "aw==,aQ==", "ZA=="},
         R"({"type":"HandshakeChallenge","payload":{"challenge_b64":"Yw==","host_device_id":"h","host_proofs_b64":"aw==,aQ==","host_device_proof_b64":"ZA=="}})"},
        {HandshakeChallengePayload{"Yw==", "cA=="},
         R"({"type":"HandshakeChallenge","payload":{"challenge_b64":"Yw==","admission_pubkey_b64":"cA=="}})"},
        {EntityDeletePayload{"patient", "p", "t", "", -1},
         R"({"type":"EntityDelete","payload":{"entity_type":"patient","entity_id":"p","deleted_at":"t","device_id":"","sync_version":-1}})"},
        {EntityDeletePayload{"patient", "p", "t", "", 1, std::nullopt, ""},
         R"({"type":"EntityDelete","payload":{"entity_type":"patient","entity_id":"p","deleted_at":"t","device_id":"","sync_version":1,"authority":""}})"},
        {EntitySyncPayload{"patient", "p", Json::object(), {}, 1, false},
         R"({"type":"EntitySync","payload":{"entity_type":"patient","entity_id":"p","entity_data":{},"field_timestamps":{},"sync_version":1,"is_new":false}})"},
        // A follower's change names its change-log entry last, only when it does.
        {EntityRestorePayload{"patient", "p", "t", "d", 2, "chg-7"},
         R"({"type":"EntityRestore","payload":{"entity_type":"patient","entity_id":"p","restored_at":"t","device_id":"d","sync_version":2,"change_id":"chg-7"}})"},
        {ChangesAppliedPayload{{"chg-7"}}, R"({"type":"ChangesApplied","payload":{"change_ids":["chg-7"]}})"},
        {PeerRosterPayload{{{"d", std::nullopt, std::nullopt, true, false}}},
         R"({"type":"PeerRoster","payload":{"entries":[{"device_id":"d","user_id":null,"user_display_name":null,"is_leader":true,"is_away":false}]}})"},
        {ErrorPayload{"C", "m"}, R"({"type":"Error","payload":{"code":"C","message":"m","details":null}})"},
        {SyncRequestPayload{0},
         R"({"type":"SyncRequest","payload":{"since_version":0,"entity_types":null,"retry_pass":false,"since_change_id":""}})"},
        {UndeliveredReportPayload{{{"patient", 2}}},
         R"({"type":"UndeliveredReport","payload":{"entries":[{"entityType":"patient","records":2}]}})"},
        {AttachmentChunkPayload{"a", "s", std::nullopt, 0, 1, ""},
         R"({"type":"AttachmentChunk","payload":{"attachment_id":"a","sha256":"s","chunk_index":0,"total_chunks":1,"data":""}})"},
        {ChatEnvelopePayload{"m", "r", 1, "direct", std::nullopt, {}, "d", "s", "message"},
         R"({"type":"ChatEnvelope","payload":{"message_id":"m","room_id":"r","key_epoch":1,"room_kind":"direct","room_title":null,"targets":[],"sender_device_id":"d","sealed_row_b64":"s","kind":"message","member_user_ids":[],"mentions":[]}})"},
        // Strings: the two-character escapes, \u00xx for other control bytes, "/" and UTF-8 unchanged.
        {ChatTypingPayload{"a\"b\\c\b\f\n\r\t\x01\x1f/é", "u"},
         R"({"type":"ChatTyping","payload":{"room_id":"a\"b\\c\b\f\n\r\t\u0001\u001f/é","user_id":"u"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_sync_message(c.message), c.text);
        // Reading the same text back shows that members left out return to the values the message
        // started with.
        EXPECT_EQ(parse_sync_message(c.text), c.message) << c.text;
    }
}

TEST(WireRoundTrip, JsonValuesComeBackSortedWithRepeatedNamesCollapsedToTheLast) {
    const std::string text =
        R"({"type":"FieldChange","payload":{"entity_type":"t","entity_id":"i","field_name":"f",)"
        R"("field_value":{"b":1,"a":{"z":[{"y":1,"x":2}],"c":1.50},"b":3,"\u00e9":0,"B":-0,"n":1e2},)"
        R"("updated_at":"u","device_id":"d","sync_version":1}})";
    const auto m = std::get<FieldChangePayload>(parse_sync_message(text));
    // The second "b" replaces the first, so 3 stays. Names sort by their bytes: "B" comes before
    // "a", and "é", once decoded from its escape, comes after "n". Numbers are respelled as well:
    // -0 becomes 0, 1.50 becomes 1.5 and 1e2 becomes 100.0.
    EXPECT_EQ(core::dump_compact(m.field_value), R"({"B":0,"a":{"c":1.5,"z":[{"x":2,"y":1}]},"b":3,"n":100.0,"é":0})");
    // 1e2 stays floating point although its value is whole; the dumped 100.0 depends on that.
    EXPECT_TRUE(m.field_value["n"].is_number_float());

    // A value built in another order is written sorted, and a float that is not finite as null.
    FieldChangePayload built{"t", "i", "f", Json::object(), "u", "d", 1};
    // JSON has no spelling for infinity, so the expected text below has null in its place.
    built.field_value["zeta"] = std::numeric_limits<double>::infinity();
    // `k2` is put in before `k1`, inside an object within an array, to show that sorting reaches
    // nested values and not just the top level.
    built.field_value["alpha"] = Json::array({Json::object({{"k2", 1}, {"k1", 2}})});
    EXPECT_NE(write_sync_message(built).find(R"("field_value":{"alpha":[{"k1":2,"k2":1}],"zeta":null})"),
              std::string::npos);
}

TEST(WireRoundTrip, EntityDataFramesAreExactlyTheElevenThatCarryData) {
    // These are variant indices: 3 to 9 run from FieldChange to RemovalRefused, and the others are
    // SyncResponse, AttachmentChunk, ChatEnvelope and ChatHistoryChunk. Inserting or reordering
    // variants shifts them, so this list has to follow.
    const std::vector<std::size_t> entity = {3, 4, 5, 6, 7, 8, 9, 11, 16, 25, 28};
    // Sparse samples show that the answer follows from the variant alone: a SyncResponse with no
    // changes in it still counts.
    const auto samples = sparse_samples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool expected = std::find(entity.begin(), entity.end(), i) != entity.end();
        EXPECT_EQ(is_entity_data_frame(samples[i]), expected) << variant_name(i);
    }
}

}  // namespace
}  // namespace talvenora::lan::wire
