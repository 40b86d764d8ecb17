// Per-record reading rules: defaults, null, integer widths, optional fields,
// nested records and the array form.
#include <gtest/gtest.h>

#include <functional>

#include "lan/wire/messages.hpp"
#include "samples.hpp"

namespace talvenora::lan::wire {
namespace {

using testing::read_error;

// One row of a table: a payload for a frame of `type`, and the outcome expected of it. `error` is
// the whole message once `read_error` has cut off the position, so rows need not count columns,
// but a changed word in the reader's message fails the row.
struct Case {
    std::string type;
    std::string payload;
    std::string error;                                        // "" when it reads
    // Refusal rows leave this out. `run` tests it for null before the call, since calling an empty
    // `std::function` throws `std::bad_function_call`.
    std::function<bool(const SyncMessage&)> check = nullptr;  // when it reads
};

// Pastes both strings in without escaping or parsing, so repeated members, odd numbers and array
// payloads reach the reader exactly as a row spells them. `type` must therefore need no JSON
// escapes. For example, `frame("SyncRequest", "[5]")` gives
// `{"type":"SyncRequest","payload":[5]}`.
std::string frame(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
}

// Reads each row's payload in both member orders and expects the same outcome from each. The
// checks are EXPECT rather than ASSERT, so one failing row does not hide the rows after it, and
// each failure prints the frame it concerns.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const std::string text = frame(c.type, c.payload);
        const std::string error = read_error(text);
        EXPECT_EQ(error, c.error) << text;
        // The check needs a message, so the text is parsed a second time here. That happens only
        // when the row expects success and `read_error` found no error; otherwise
        // `parse_sync_message` would throw out of the loop and the remaining rows would not run.
        if (c.error.empty() && error.empty() && c.check) {
            EXPECT_TRUE(c.check(parse_sync_message(text))) << text;
        }
        // The same payload held until its type arrives reads the same way.
        EXPECT_EQ(read_error(R"({"payload":)" + c.payload + R"(,"type":")" + c.type + "\"}"), c.error) << text;
    }
}

// Turns a predicate on one payload type into one on the whole variant, so rows can sit in one
// table whatever their payload. `P` has to be named at the call, because it cannot be deduced from
// a lambda through `std::function`. The predicate is captured by value and so outlives the
// expression that built the row.
template <class P>
std::function<bool(const SyncMessage&)> is(std::function<bool(const P&)> f) {
    // The alternative is tested first, so a frame read as the wrong payload type fails the check
    // instead of throwing `std::bad_variant_access` from `std::get`.
    return [f](const SyncMessage& m) { return std::holds_alternative<P>(m) && f(std::get<P>(m)); };
}

// Members without the outer braces, so that a row can append more. `last_sync_version` is already
// among them: a row that adds it again meets the duplicate rule, which is why the row with an
// out-of-range `last_sync_version` spells out its own object.
const std::string kHs = R"("device_id":"d","org_hash":"o","protocol_version":"1.0","last_sync_version":0)";
// Leaves out `peer_count`, so each row that uses this has to add it, and can choose a value at the
// edge of its range.
const std::string kAck = R"("device_id":"h","is_leader":true,"current_sync_version":0)";

// Separates two kinds of field that may be left out. An optional one such as `device_name` also
// takes null, while one with a default such as `supports_encryption` or `org_key_epoch` refuses
// null. When several fields are missing the error names the first: `{"c":"b"}` lacks both `v` and
// `n` and reports `v`.
TEST(WireRecords, HandshakeAndControlRecords) {
    // The wording of an integer error depends on where the number stops fitting.
    // 9223372036854775808 is too big for i64 but still fits 64 unsigned bits, so it is an integer
    // of invalid value. 18446744073709551616 fits neither, is read as floating point, and so is
    // reported as an invalid type. A repeated name is refused before its value is judged, so the
    // out-of-range duplicate is reported as a duplicate.
    run({
        {"Handshake", "{" + kHs + "}", "", is<HandshakePayload>([](const auto& p) {
             // The three fields are absent from `kHs`, so this shows what leaving them out gives:
             // false for the flag, and no value for the two optionals.
             return !p.supports_encryption && !p.device_name && !p.auth_timestamp;
         })},
        {"Handshake", "{" + kHs + R"(,"device_name":null,"auth_timestamp":null,"invite_code":null})", "",
         is<HandshakePayload>([](const auto& p) { return !p.device_name && !p.auth_timestamp && !p.invite_code; })},
        {"Handshake", "{" + kHs + R"(,"auth_timestamp":"1767323045"})",
         "invalid type: string \"1767323045\", expected i64"},
        {"Handshake", "{" + kHs + R"(,"supports_encryption":null})", "invalid type: null, expected a boolean"},
        {"Handshake", "{" + kHs + R"(,"supports_encryption":1})", "invalid type: integer `1`, expected a boolean"},
        {"Handshake", "{" + kHs + R"(,"last_sync_version":9223372036854775808})",
         "duplicate field `last_sync_version`"},
        {"Handshake",
         R"({"device_id":"d","org_hash":"o","protocol_version":"1.0","last_sync_version":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"Handshake", R"({"device_id":"d","org_hash":"o","protocol_version":1.0,"last_sync_version":0})",
         "invalid type: floating point `1.0`, expected a string"},
        {"Handshake", R"({"org_hash":"o","protocol_version":"1.0"})", "missing field `device_id`"},
        {"HandshakeAck", "{" + kAck + R"(,"peer_count":2})", "",
         is<HandshakeAckPayload>([](const auto& p) { return p.org_key_epoch == 0 && !p.supports_encryption; })},
        {"HandshakeAck", "{" + kAck + R"(,"peer_count":2,"org_key_epoch":null})", "invalid type: null, expected u64"},
        {"HandshakeAck", "{" + kAck + R"(,"peer_count":-1})", "invalid value: integer `-1`, expected u64"},
        {"HandshakeAck", "{" + kAck + R"(,"peer_count":18446744073709551615,"unknown":{"a":[1,2]}})", "",
         is<HandshakeAckPayload>([](const auto& p) { return p.peer_count == 18446744073709551615ULL; })},
        {"HandshakeAck", "{" + kAck + R"(,"peer_count":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"Encrypted", R"({"v":2,"n":"a","c":"b"})", "", is<EncryptedPayload>([](const auto& p) { return p.v == 2; })},
        {"Encrypted", R"({"v":256,"n":"a","c":"b"})", "invalid value: integer `256`, expected u8"},
        {"Encrypted", R"({"v":1,"n":"a"})", "missing field `c`"},
        {"Encrypted", R"({"c":"b"})", "missing field `v`"},
        {"Ping", R"({"timestamp":"t"})", "", is<PingPayload>([](const auto& p) { return !p.idle; })},
        {"Ping", R"({"timestamp":"t","idle":null})", "invalid type: null, expected a boolean"},
        {"PeerRoster", R"({"entries":[{"device_id":"d","user_id":null,"is_leader":false}]})", "",
         is<PeerRosterPayload>([](const auto& p) { return !p.entries[0].is_away && !p.entries[0].user_id; })},
        {"PeerRoster", R"({"entries":[{"device_id":"d"}]})", "missing field `is_leader`"},
        {"PeerRoster", R"({"entries":{"device_id":"d","is_leader":true}})", "invalid type: map, expected a sequence"},
        {"PeerRoster", R"({"entries":["d"]})", "invalid type: string \"d\", expected struct PeerRosterEntry"},
        {"Error", R"({"code":"C","message":"m"})", "", is<ErrorPayload>([](const auto& p) { return !p.details; })},
        {"Error", R"({"code":"C","message":"m","details":[1,"x"]})", "", is<ErrorPayload>([](const auto& p) {
             // `details` takes any JSON value, here an array and in the next row a bare number.
             // The optional is tested before it is dereferenced, since reading an empty one is
             // undefined.
             return p.details && *p.details == Json::array({1, "x"});
         })},
        {"Error", R"({"code":"C","message":"m","details":5})", "",
         is<ErrorPayload>([](const auto& p) { return p.details && *p.details == 5; })},
    });
}

// The two members that open the entity records here, without braces so that rows can append to
// them.
const std::string kChange = R"("entity_type":"t","entity_id":"i")";
// A complete object with its braces, unlike `kChange`, because it is used as the value of a
// `field_timestamps` entry.
const std::string kStamp = R"({"updated_at":"u","device_id":"d"})";

// Repeated names are treated in two ways. In a map such as `field_timestamps` the last entry wins,
// but inside a record a repeated member is refused, even when that record is itself a map value.
// The inner stamp with two `device_id` members shows the second case.
TEST(WireRecords, EntityChangeRecords) {
    // Null counts as absent for `body` and `authority`, yet it is a real value for `field_value`,
    // which must be present. An empty `authority` is also a value and must not collapse into
    // absent. Integer fields refuse 5.0 although it is a whole number, because the spelling makes
    // it floating point.
    run({
        {"EntitySync", "{" + kChange + R"(,"entity_data":[1],"field_timestamps":{},"sync_version":1})",
         "missing field `is_new`"},
        {"EntitySync", "{" + kChange + R"(,"entity_data":{},"sync_version":1,"is_new":true})",
         "missing field `field_timestamps`"},
        {"EntitySync", "{" + kChange + R"(,"entity_data":"row","field_timestamps":{},"is_new":true})",
         "missing field `sync_version`"},
        {"EntitySync",
         "{" + kChange + R"(,"entity_data":{},"field_timestamps":{"a":)" + kStamp +
             R"(,"a":{"updated_at":"v","device_id":"e"}},"sync_version":1,"is_new":true})",
         "", is<EntitySyncPayload>([](const auto& p) {
             // "a" is sent twice, first with `updated_at` "u" and then with "v". One entry remains
             // and it holds "v", so the later stamp replaced the earlier one.
             return p.field_timestamps.size() == 1 && p.field_timestamps.at("a").updated_at == "v";
         })},
        {"EntitySync",
         "{" + kChange +
             R"(,"entity_data":{},"field_timestamps":{"a":{"updated_at":"u"}},"sync_version":1,"is_new":true})",
         "missing field `device_id`"},
        {"EntitySync",
         "{" + kChange +
             R"(,"entity_data":{},"field_timestamps":{"a":{"updated_at":"u","device_id":"d","device_id":"e"}},"sync_version":1,"is_new":true})",
         "duplicate field `device_id`"},
        {"EntityDelete",
         "{" + kChange + R"(,"deleted_at":"t","device_id":"","sync_version":1,"body":null,"authority":null})", "",
         is<EntityDeletePayload>([](const auto& p) { return !p.body && !p.authority; })},
        {"EntityDelete", "{" + kChange + R"(,"deleted_at":"t","device_id":"","sync_version":1,"authority":""})", "",
         is<EntityDeletePayload>([](const auto& p) { return p.authority == std::optional<std::string>(""); })},
        {"EntityDelete",
         "{" + kChange + R"(,"deleted_at":"t","device_id":"","sync_version":1,"body":{"entity_data":{}}})",
         "missing field `field_timestamps`"},
        {"FieldChange",
         "{" + kChange + R"(,"field_name":"f","field_value":null,"updated_at":"u","device_id":"d","sync_version":-1})",
         "", is<FieldChangePayload>([](const auto& p) { return p.field_value.is_null() && p.sync_version == -1; })},
        {"FieldChange", "{" + kChange + R"(,"field_name":"f","updated_at":"u","device_id":"d","sync_version":1})",
         "missing field `field_value`"},
        {"FieldChange",
         "{" + kChange + R"(,"field_name":"f","field_value":1,"updated_at":"u","device_id":"d","sync_version":5.0})",
         "invalid type: floating point `5.0`, expected i64"},
        {"FieldChange",
         "{" + kChange +
             R"(,"field_name":"f","field_value":1,"updated_at":"u","device_id":"d","sync_version":9223372036854775807})",
         "", is<FieldChangePayload>([](const auto& p) { return p.sync_version == 9223372036854775807LL; })},
        {"RemovalRefused", R"({"device_id":"d","reason":"anything at all"})", "", nullptr},
        {"ChangeRejected", R"({"entity_type":"t","entity_id":7})", "invalid type: integer `7`, expected a string"},
    });
}

// Covers lists, counts and 32-bit fields. A bad element refuses the whole record: `["patient",3]`
// fails on the 3. Names must match exactly, so `entity_type` in an undelivered entry is passed
// over as unknown and `entityType` is then missing. 4294967296 is one above the largest u32 and is
// refused rather than wrapped to 0.
TEST(WireRecords, CatchUpSnapshotAndAttachmentRecords) {
    run({
        {"SyncRequest", R"({"since_version":5})", "", is<SyncRequestPayload>([](const auto& p) {
             // Only `since_version` was sent. `entity_types` is optional and stays without a
             // value, while `since_change_id` is a plain string that defaults to empty, which is
             // why a later row may not send null for it.
             return p.since_version == 5 && !p.entity_types && !p.retry_pass && p.since_change_id.empty();
         })},
        {"SyncRequest", R"({"retry_pass":true})", "missing field `since_version`"},
        {"SyncRequest", R"({"since_version":"5"})", "invalid type: string \"5\", expected i64"},
        {"SyncRequest", R"({"since_version":1,"since_change_id":null})", "invalid type: null, expected a string"},
        {"SyncRequest", R"({"since_version":1,"entity_types":["patient",3]})",
         "invalid type: integer `3`, expected a string"},
        {"SyncResponse", R"({"changes":[],"deletions":[],"current_version":3,"has_more":false})", "",
         is<SyncResponsePayload>([](const auto& p) {
             // These four may be left out, unlike `deletions`, which the next row omits and is
             // refused for even though an empty list would do.
             return p.restorations.empty() && p.since_version == 0 && p.sender_device_id.empty() && !p.restarted;
         })},
        {"SyncResponse", R"({"changes":[],"current_version":3,"has_more":false})", "missing field `deletions`"},
        {"SyncResponse",
         R"({"changes":[],"deletions":[],"current_version":3,"has_more":false,"sender_device_id":null})",
         "invalid type: null, expected a string"},
        {"SyncResponse", R"({"changes":[{"entity_type":"t"}],"deletions":[],"current_version":3,"has_more":false})",
         "missing field `entity_id`"},
        {"UndeliveredReport", R"({"entries":[{"entity_type":"patient","records":2}]})", "missing field `entityType`"},
        {"UndeliveredReport", R"({"entries":[]})", "",
         is<UndeliveredReportPayload>([](const auto& p) { return p.entries.empty(); })},
        {"SnapshotChunk", R"({"invite_code":"i","chunk_index":4294967296,"total_chunks":1,"data":"","checksum":""})",
         "invalid value: integer `4294967296`, expected u32"},
        {"SnapshotChunk", R"({"invite_code":"i","chunk_index":-1,"total_chunks":1,"data":"","checksum":""})",
         "invalid value: integer `-1`, expected u32"},
        {"SnapshotComplete", R"({"invite_code":"i","total_size":1,"final_checksum":"c","entity_counts":{}})", "",
         is<SnapshotCompletePayload>([](const auto& p) {
             // `entity_counts` is required but may be empty, as here. The rows after this one
             // leave it out, repeat a key so that 5 replaces 3, send a list instead of a map, and
             // send a negative count.
             return !p.snapshot_encrypted && p.entity_counts.empty() && !p.sealed_keys_b64 && !p.org_channel_key_b64;
         })},
        {"SnapshotComplete", R"({"invite_code":"i","total_size":1,"final_checksum":"c"})",
         "missing field `entity_counts`"},
        {"SnapshotComplete",
         R"({"invite_code":"i","total_size":1,"final_checksum":"c","entity_counts":{"patients":3,"patients":5}})", "",
         is<SnapshotCompletePayload>([](const auto& p) { return p.entity_counts.at("patients") == 5; })},
        {"SnapshotComplete", R"({"invite_code":"i","total_size":1,"final_checksum":"c","entity_counts":[]})",
         "invalid type: sequence, expected a map"},
        {"SnapshotComplete", R"({"invite_code":"i","total_size":1,"final_checksum":"c","entity_counts":{"p":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {"SnapshotRequest", R"({"invite_code":"i","device_id":"d"})", "",
         is<SnapshotRequestPayload>([](const auto& p) { return !p.device_name && !p.recipient_pubkey_b64; })},
        {"AttachmentChunk",
         R"({"attachment_id":"a","sha256":"s","mime_type":null,"chunk_index":0,"total_chunks":1,"data":""})", "",
         is<AttachmentChunkPayload>([](const auto& p) { return !p.mime_type; })},
    });
}

// List fields in chat records may be absent or empty but not null, whereas the optional
// `room_title` accepts null. `epoch` is signed, so -1 reads, and 2e0 is refused because an
// exponent makes it floating point.
TEST(WireRecords, ChatRecords) {
    // An envelope's members without braces and without `targets`, which each row supplies for
    // itself.
    const std::string env =
        R"("message_id":"m","room_id":"r","key_epoch":1,"room_kind":"group","sender_device_id":"s","sealed_row_b64":"x","kind":"message")";
    run({
        {"ChatRoomKey", R"({"room_id":"r","epoch":-1,"sealed_key_b64":"k","for_device_id":"f"})", "",
         is<ChatRoomKeyPayload>([](const auto& p) { return p.sender_device_id.empty() && p.epoch == -1; })},
        {"ChatRoomKey", R"({"room_id":"r","epoch":2e0,"sealed_key_b64":"k","for_device_id":"f"})",
         "invalid type: floating point `2.0`, expected i64"},
        {"ChatRoomKey", R"({"room_id":"r","epoch":"2","sealed_key_b64":"k","for_device_id":"f"})",
         "invalid type: string \"2\", expected i64"},
        {"ChatEnvelope", "{" + env + R"(,"room_title":null,"targets":["a"]})", "",
         is<ChatEnvelopePayload>([](const auto& p) {
             // The null title reads as absent, and the lists that were not sent come back empty,
             // so code using them needs no separate test for absence.
             return !p.room_title && p.member_user_ids.empty() && p.mentions.empty() && p.targets.size() == 1;
         })},
        {"ChatEnvelope", "{" + env + R"(,"targets":null})", "invalid type: null, expected a sequence"},
        {"ChatEnvelope", "{" + env + R"(,"targets":[],"mentions":null})", "invalid type: null, expected a sequence"},
        {"ChatHistoryRequest", R"({"requesting_device_id":"d"})", "", is<ChatHistoryRequestPayload>([](const auto& p) {
             // Shows three fields left out at once: an empty list, an optional without a value and
             // an empty map. The next row fills the map with "r" twice and expects the second
             // value.
             return p.room_ids.empty() && !p.since_hlc && p.since_hlc_by_room.empty();
         })},
        {"ChatHistoryRequest", R"({"requesting_device_id":"d","since_hlc_by_room":{"r":"1","r":"2"}})", "",
         is<ChatHistoryRequestPayload>([](const auto& p) { return p.since_hlc_by_room.at("r") == "2"; })},
        {"ChatHistoryChunk",
         R"({"for_device_id":"f","responding_device_id":"r","room":{"id":"i","kind":"k","key_epoch":1},"members":[],"messages":[],"read_state":[]})",
         "missing field `is_last`"},
        {"ChatHistoryChunk",
         R"({"for_device_id":"f","responding_device_id":"r","room":{"id":"i","kind":"k"},"members":[],"messages":[],"read_state":[],"is_last":true})",
         "missing field `key_epoch`"},
    });
}

// A record may also be an array with its fields in order. Trailing elements can be dropped only as
// far as the last one that must be given, and the length error quotes the full count rather than
// that minimum. More elements than fields is refused too.
TEST(WireRecords, ArrayForm) {
    // `entity_types` may be left out of an object, but its place in the array must be filled, if
    // only with null. So `[5,null]` reads and `[5]` does not. `retry_pass` and `since_change_id`
    // have defaults and may be dropped from the end, but a null given for `retry_pass` is still
    // refused.
    run({
        {"SyncRequest", "[5,null]", "", is<SyncRequestPayload>([](const auto& p) {
             // The same result as the object `{"since_version":5}` gives, with the last two fields
             // taking their defaults.
             return p.since_version == 5 && !p.entity_types && !p.retry_pass && p.since_change_id.empty();
         })},
        {"SyncRequest", "[5]", "invalid length 1, expected struct SyncRequestPayload with 4 elements"},
        {"SyncRequest", R"([5,null,false,"c",1])",
         "invalid length 5, expected struct SyncRequestPayload with 4 elements"},
        {"SyncRequest", "[5,null,null]", "invalid type: null, expected a boolean"},
        {"Handshake", R"(["d","o","1.0",null,0])", "", is<HandshakePayload>([](const auto& p) {
             // Five of sixteen elements are given, and the fifth, `last_sync_version`, is the last
             // that must be there. The next row stops at four and is refused.
             return p.device_id == "d" && !p.device_name && !p.supports_encryption && !p.user_id;
         })},
        {"Handshake", R"(["d","o","1.0",null])", "invalid length 4, expected struct HandshakePayload with 16 elements"},
        {"EntityDelete", R"(["t","i","at","d",1])", "",
         is<EntityDeletePayload>([](const auto& p) { return !p.body && !p.authority; })},
        {"EntityDelete", R"(["t","i","at","d"])",
         "invalid length 4, expected struct EntityDeletePayload with 8 elements"},
        {"EntityDelete", R"(["t","i","at","d",1,[{"a":1},{"c":["u","d"]}],"tok"])", "",
         is<EntityDeletePayload>([](const auto& p) {
             // The form nests. The sixth element is the body as `[entity_data, field_timestamps]`,
             // and the stamp under "c" is `["u","d"]`, so "d" lands in `device_id`. "tok" is the
             // seventh element, and the eighth is left off.
             return p.body && p.body->field_timestamps.at("c").device_id == "d" && p.authority == "tok";
         })},
        {"UndeliveredReport", "[]", "invalid length 0, expected struct UndeliveredReportPayload with 1 element"},
        {"PeerRoster", R"([[["d",null,null,true]]])", "",
         is<PeerRosterPayload>([](const auto& p) { return p.entries.size() == 1 && p.entries[0].is_leader; })},
        {"PeerRoster", R"([[["d",null,null]]])", "invalid length 3, expected struct PeerRosterEntry with 5 elements"},
    });
}

}  // namespace
}  // namespace talvenora::lan::wire
