// Writing messages: the record tables walked straight into one JsonWriter.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "lan/wire/fields.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {
namespace {

using detail::Field;
using detail::Kind;
using detail::Presence;
using detail::RecordDesc;

// Entry i is the `type` text for a message whose variant index is i, so this order has to match
// the order of SyncMessage's alternatives. The array would refuse an extra name at compile time,
// but a missing one would leave an empty name at the end. The literals in is_entity_data_frame
// count the same positions: AttachmentChunk is 16 here and there.
constexpr std::array<std::string_view, kVariantCount> kVariantNames = {
    "HandshakeChallenge",
    "Handshake",
    "HandshakeAck",
    "FieldChange",
    "EntitySync",
    "EntityDelete",
    "EntityRestore",
    "ChangeRejected",
    "UndeliveredReport",
    "RemovalRefused",
    "SyncRequest",
    "SyncResponse",
    "SnapshotChunk",
    "SnapshotComplete",
    "SnapshotRequest",
    "AttachmentRequest",
    "AttachmentChunk",
    "AttachmentNotFound",
    "Encrypted",
    "Ping",
    "Pong",
    "ChatTyping",
    "PeerRoster",
    "ChatRoomKey",
    "ChatRoomKeyRequest",
    "ChatEnvelope",
    "ChatAck",
    "ChatHistoryRequest",
    "ChatHistoryChunk",
    "Error",
    "ChangesApplied",
};

// A JSON value as held, except that object members come out in ascending
// byte order of their names. Values read by this codec already are in that
// order; others are sorted on the way out.
void write_json(core::JsonWriter& w, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            const auto& members = v.get_ref<const Json::object_t&>();
            // One pass over the names decides whether the members can be written as they stand,
            // which spares sorted objects the extra vector and the sort.
            const bool sorted = std::is_sorted(members.begin(), members.end(),
                                               [](const auto& a, const auto& b) { return a.first < b.first; });
            w.begin_object();
            if (sorted) {
                for (const auto& [name, value] : members) {
                    w.key(name);
                    write_json(w, value);
                }
            } else {
                // Only pointers are sorted, so no member is copied and the value stays untouched.
                // {"b":1,"a":2} comes out as {"a":2,"b":1}.
                std::vector<const Json::object_t::value_type*> order;
                order.reserve(members.size());
                for (const auto& m : members) order.push_back(&m);
                std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
                for (const auto* m : order) {
                    w.key(m->first);
                    write_json(w, m->second);
                }
            }
            w.end_object();
            return;
        }
        case Json::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_json(w, e);
            w.end_array();
            return;
        case Json::value_t::discarded:
            // By now the writer may already hold half a document. The throw passes up through the
            // whole walk, and sync_message_to_json turns it into its fallback text.
            throw WireError("a JSON value in the message holds no value");
        default:
            w.value(v);
            return;  // scalars; a non-finite float is written as null
    }
}

// Declared ahead because records nest: write_value and write_field_stamps call it, and it calls
// write_value for each field it writes.
void write_record(core::JsonWriter& w, const RecordDesc& rec, const void* record);

void write_field_stamps(core::JsonWriter& w, const FieldTimestamps& stamps) {
    w.begin_object();
    for (const auto& [column, stamp] : stamps) {
        w.key(column);
        write_record(w, detail::field_timestamp_record(), &stamp);
    }
    w.end_object();
}

// One present value of a field.
void write_value(core::JsonWriter& w, const Field& f, const void* v) {
    // `v` carries no type, so the casts below rely on the table: the kind has to name exactly the
    // C++ type stored at that address, not one merely convertible to it. There is no default case;
    // a new Kind without a case here would leave its key with no value after it.
    switch (f.kind) {
        case Kind::Text:
            w.string(*static_cast<const std::string*>(v));
            return;
        case Kind::I64:
            w.integer(*static_cast<const std::int64_t*>(v));
            return;
        case Kind::U64:
            w.unsigned_integer(*static_cast<const std::uint64_t*>(v));
            return;
        case Kind::U32:
            w.unsigned_integer(*static_cast<const std::uint32_t*>(v));
            return;
        case Kind::U8:
            w.unsigned_integer(*static_cast<const std::uint8_t*>(v));
            return;
        case Kind::Bool:
            w.boolean(*static_cast<const bool*>(v));
            return;
        case Kind::Value:
            write_json(w, *static_cast<const Json*>(v));
            return;
        case Kind::TextList:
            w.begin_array();
            for (const auto& s : *static_cast<const std::vector<std::string>*>(v)) w.string(s);
            w.end_array();
            return;
        case Kind::ValueList:
            w.begin_array();
            for (const auto& j : *static_cast<const std::vector<Json>*>(v)) write_json(w, j);
            w.end_array();
            return;
        case Kind::Record:
            write_record(w, *f.record, v);
            return;
        case Kind::RecordList: {
            w.begin_array();
            // The list's element type is unknown here, so the record description supplies both the
            // count and the address of each element.
            const std::size_t n = f.record->size(v);
            for (std::size_t i = 0; i < n; ++i) write_record(w, *f.record, f.record->element(v, i));
            w.end_array();
            return;
        }
        case Kind::StampMap:
            write_field_stamps(w, *static_cast<const FieldTimestamps*>(v));
            return;
        case Kind::CountMap:
            w.begin_object();
            for (const auto& [name, count] : *static_cast<const EntityCounts*>(v)) w.key(name).unsigned_integer(count);
            w.end_object();
            return;
        case Kind::TextMap:
            w.begin_object();
            for (const auto& [name, text] : *static_cast<const std::map<std::string, std::string>*>(v)) {
                w.key(name).string(text);
            }
            w.end_object();
            return;
    }
}

// The value inside an optional field's storage, or null when absent.
const void* present(const Field& f, const void* storage) {
    // Each case casts to the exact std::optional type, because an optional cannot be read through
    // a pointer to its value type. The pointer returned points into the record itself and lasts
    // only as long as that does. A kind with no case throws, so making such a field optional in a
    // table also needs a case here; the estimate reaches the same throw, as it calls this too.
    switch (f.kind) {
        case Kind::Text: {
            const auto& o = *static_cast<const std::optional<std::string>*>(storage);
            return o ? &*o : nullptr;
        }
        case Kind::I64: {
            const auto& o = *static_cast<const std::optional<std::int64_t>*>(storage);
            return o ? &*o : nullptr;
        }
        case Kind::Value: {
            const auto& o = *static_cast<const std::optional<Json>*>(storage);
            return o ? &*o : nullptr;
        }
        case Kind::TextList: {
            const auto& o = *static_cast<const std::optional<std::vector<std::string>>*>(storage);
            return o ? &*o : nullptr;
        }
        case Kind::Record:
            // The optional's type is known only to the record description, which therefore does
            // the unwrapping.
            return f.record->optional_value(storage);
        default:
            throw WireError(fmt::format("field `{}` cannot be optional", f.name));
    }
}

// Walks the table in order, so the order of the table's fields is the order of the members in the
// text.
void write_record(core::JsonWriter& w, const RecordDesc& rec, const void* record) {
    w.begin_object();
    for (const Field& f : rec.fields) {
        const void* storage = f.at_const(record);
        if (detail::is_optional(f.presence)) {
            const void* v = present(f, storage);
            if (!v) {
                // An absent optional either appears as `"name":null` or is left out entirely,
                // depending on its presence. The key is written only once that is settled, since a
                // key without a value would break the JSON.
                if (f.presence == Presence::NullWhenAbsent) w.key(f.name).null();
                continue;
            }
            w.key(f.name);
            write_value(w, f, v);
        } else {
            w.key(f.name);
            // A field that is not optional has the value itself at its storage, with no
            // std::optional around it.
            write_value(w, f, storage);
        }
    }
    w.end_object();
}

// About the length of the text a value is written as: texts without their
// escapes, numbers at their longest. Used to size the buffer once. With
// `text_factor` 6 it is a bound instead: no byte of a text or a name is ever
// written as more than six ("\u00XX"), and no number as more than 24
// characters; a value it cannot bound counts as kUnbounded.
constexpr std::size_t kUnbounded = std::size_t{1} << 48;

// Declared ahead for the same nesting as in the writing half: estimate_value and estimate_record
// call each other. A change to how a kind is written has to be matched in its estimate, or the
// bound no longer holds.
std::size_t estimate_record(const RecordDesc& rec, const void* record, std::size_t text_factor);

// Counts 2 for the brackets of each container and 24 for a number, boolean or null. With a factor
// of 1, {"a":[1,true]} gives 2 + (1 + 4 + 52) = 59, where 52 is the array's 2 + 25 + 25; the text
// itself takes 14 characters. The 4 beside each name stands for its two quotes, the colon and a
// comma.
std::size_t estimate_json(const Json& v, std::size_t text_factor) {
    switch (v.type()) {
        case Json::value_t::object: {
            std::size_t n = 2;
            for (const auto& [name, value] : v.get_ref<const Json::object_t&>())
                n += name.size() * text_factor + 4 + estimate_json(value, text_factor);
            return n;
        }
        case Json::value_t::array: {
            std::size_t n = 2;
            for (const auto& e : v) n += 1 + estimate_json(e, text_factor);
            return n;
        }
        case Json::value_t::string:
            return v.get_ref<const std::string&>().size() * text_factor + 2;
        case Json::value_t::binary:
            // Any factor above 1 asks for a bound, and the answer is then 2^48. That is far larger
            // than a real message, yet small enough that other sizes can be added without wrapping
            // a 64-bit sum.
            return text_factor > 1 ? kUnbounded : v.get_binary().size() * 4 + 2;
        default:
            return 24;
    }
}

std::size_t estimate_value(const Field& f, const void* v, std::size_t text_factor) {
    switch (f.kind) {
        case Kind::Text:
            return static_cast<const std::string*>(v)->size() * text_factor + 2;
        case Kind::Value:
            return estimate_json(*static_cast<const Json*>(v), text_factor);
        case Kind::TextList: {
            std::size_t n = 2;
            // The 3 covers two quotes and a comma.
            for (const auto& s : *static_cast<const std::vector<std::string>*>(v)) n += s.size() * text_factor + 3;
            return n;
        }
        case Kind::ValueList: {
            std::size_t n = 2;
            for (const auto& j : *static_cast<const std::vector<Json>*>(v)) n += 1 + estimate_json(j, text_factor);
            return n;
        }
        case Kind::Record:
            return estimate_record(*f.record, v, text_factor);
        case Kind::RecordList: {
            std::size_t n = 2;
            const std::size_t count = f.record->size(v);
            for (std::size_t i = 0; i < count; ++i)
                n += 1 + estimate_record(*f.record, f.record->element(v, i), text_factor);
            return n;
        }
        case Kind::StampMap: {
            std::size_t n = 2;
            for (const auto& [column, stamp] : *static_cast<const FieldTimestamps*>(v)) {
                n += column.size() * text_factor + 4 +
                     estimate_record(detail::field_timestamp_record(), &stamp, text_factor);
            }
            return n;
        }
        case Kind::CountMap: {
            std::size_t n = 2;
            // The 24 covers two quotes, a colon and a comma, leaving 20 for the digits, which is
            // the length of the largest 64-bit unsigned number.
            for (const auto& entry : *static_cast<const EntityCounts*>(v)) n += entry.first.size() * text_factor + 24;
            return n;
        }
        case Kind::TextMap: {
            std::size_t n = 2;
            for (const auto& [name, text] : *static_cast<const std::map<std::string, std::string>*>(v)) {
                // The 6 covers four quotes, a colon and a comma.
                n += (name.size() + text.size()) * text_factor + 6;
            }
            return n;
        }
        default:
            return 24;
    }
}

std::size_t estimate_record(const RecordDesc& rec, const void* record, std::size_t text_factor) {
    std::size_t n = 2;
    for (const Field& f : rec.fields) {
        const void* storage = f.at_const(record);
        const void* v = detail::is_optional(f.presence) ? present(f, storage) : storage;
        // An absent field counts its name and 4 for `null`, even when its presence means it will
        // be left out. That can only make the result larger, so the bound still holds.
        n += f.name.size() * text_factor + 4 + (v ? estimate_value(f, v, text_factor) : 4);
    }
    return n;
}

}  // namespace

std::string_view variant_name(std::size_t index) {
    // The checked access matters for a variant left without a value: its index is variant_npos,
    // which throws std::out_of_range here instead of reading past the table.
    return kVariantNames.at(index);
}

void write_sync_message(core::JsonWriter& out, const SyncMessage& message) {
    out.begin_object();
    // The one index picks the name, the record table and the payload address, so the three agree
    // as long as each follows the variant's order.
    out.key("type").string(variant_name(message.index()));
    out.key("payload");
    write_record(out, detail::payload_record(message.index()), detail::payload_of(message));
    out.end_object();
}

// The 64 leaves room for the wrapper, `{"type":"","payload":}`, which is 22 characters without the
// name. The sum is a starting size and not a limit, as texts that need escapes come out longer
// than estimated.
std::string write_sync_message(const SyncMessage& message) {
    // One buffer of about the final size: growing a buffer of many megabytes
    // by doubling costs more in copies and fresh pages than this walk.
    core::JsonWriter w(64 + variant_name(message.index()).size() +
                       estimate_record(detail::payload_record(message.index()), detail::payload_of(message), 1));
    write_sync_message(w, message);
    return w.take().text;
}

// A std::exception raised while writing does not reach the caller: it gets the text of an error
// message with the code SERIALIZE_FAILED, and the log line is the only other sign. Code that must
// know whether its message was written has to call write_sync_message instead.
std::string sync_message_to_json(const SyncMessage& message) {
    // Prepared once, so that the fallback itself cannot fail.
    static const std::string fallback =
        write_sync_message(sync_error_message("SERIALIZE_FAILED", "sender failed to serialize a sync message"));
    try {
        // The writer is local to this call, so a throw part way discards the unfinished text with
        // it.
        return write_sync_message(message);
    } catch (const std::exception& e) {
        core::log_error("[local_sync] SyncMessage serialize failed: {}", e.what());
        return fallback;
    }
}

SyncMessage sync_error_message(std::string_view code, std::string_view message) {
    return ErrorPayload{std::string(code), std::string(message), std::nullopt};
}

SyncMessage pong_for(const PingPayload& ping) {
    // Filled by position: the current time as RFC 3339 text first, then the ping's own timestamp
    // unchanged, by which the other side can match the answer to its ping.
    return PongPayload{core::rfc3339(core::Clock::now()), ping.timestamp};
}

// Goes by the kind of message and its entity type, without looking for an actual attachment, so
// true means only that one is possible. The type names are compared exactly, in singular and
// plural spelling. A chat envelope is true without any look inside, and a sync response is true as
// soon as one change or restoration matches.
bool may_name_attachment(const SyncMessage& message) {
    auto names = [](const std::string& type) {
        return type == "document" || type == "documents" || type == "dental_image" || type == "dental_images" ||
               type == "chat_message" || type == "chat_messages";
    };
    if (std::holds_alternative<ChatEnvelopePayload>(message)) return true;
    if (const auto* f = std::get_if<FieldChangePayload>(&message)) return names(f->entity_type);
    if (const auto* e = std::get_if<EntitySyncPayload>(&message)) return names(e->entity_type);
    if (const auto* r = std::get_if<EntityRestorePayload>(&message)) return names(r->entity_type);
    if (const auto* page = std::get_if<SyncResponsePayload>(&message)) {
        for (const auto& e : page->changes)
            if (names(e.entity_type)) return true;
        for (const auto& r : page->restorations)
            if (names(r.entity_type)) return true;
    }
    return false;
}

bool is_entity_data_frame(const SyncMessage& message) {
    // These numbers are positions in the variant. Inserting or moving an alternative shifts them
    // without a compile error, so this list has to be revised together with kVariantNames.
    switch (message.index()) {
        case 3:   // FieldChange
        case 4:   // EntitySync
        case 5:   // EntityDelete
        case 6:   // EntityRestore
        case 7:   // ChangeRejected
        case 8:   // UndeliveredReport
        case 9:   // RemovalRefused
        case 11:  // SyncResponse
        case 16:  // AttachmentChunk
        case 25:  // ChatEnvelope
        case 28:  // ChatHistoryChunk
            return true;
        default:
            return false;
    }
}

// Writes the bare payload object, without the `type` and `payload` wrapper that write_sync_message
// puts around it.
void serialize_sync_response(core::JsonWriter& out, const SyncResponsePayload& page) {
    write_record(out, detail::sync_response_record(), &page);
}

std::size_t sync_response_length_bound(const SyncResponsePayload& page) {
    return estimate_record(detail::sync_response_record(), &page, 6);
}

std::string serialize_sync_response(const SyncResponsePayload& page) {
    core::JsonWriter w;
    serialize_sync_response(w, page);
    return w.take().text;
}

// Writes a whole member, key included, so the caller must have an object open in `out`. An empty
// list still gives the name with an empty array.
void serialize_stuck_counts(core::JsonWriter& out, std::string_view name, const std::vector<StuckCount>& counts) {
    out.key(name);
    out.begin_array();
    for (const auto& c : counts) write_record(out, detail::stuck_count_record(), &c);
    out.end_array();
}

// Also writes its own key into an object the caller has open; no counts give an empty object.
void serialize_entity_counts(core::JsonWriter& out, const EntityCounts& counts) {
    out.key("entity_counts");
    out.begin_object();
    for (const auto& [name, count] : counts) out.key(name).unsigned_integer(count);
    out.end_object();
}

void serialize_field_timestamps(core::JsonWriter& out, const FieldTimestamps& stamps) {
    // Writes the value alone, unlike the two functions above, so inside an object the caller has
    // to write the key first.
    write_field_stamps(out, stamps);
}

namespace {
// Shared by the builder and the parser below, which have to stay exact inverses for ids to survive
// the round trip.
constexpr std::string_view kRoomKeyAckPrefix = "room-key:";
}

// The epoch stands before the room id so that the id may itself contain colons: epoch 7 and room
// `a:b` give `room-key:7:a:b`, which the parser splits at the first colon after the number. A
// negative epoch would be written too, but the parser refuses it.
std::string room_key_ack_message_id(std::string_view room_id, std::int64_t epoch) {
    return fmt::format("{}{}:{}", kRoomKeyAckPrefix, epoch, room_id);
}

std::optional<RoomKeyAckId> parse_room_key_ack_message_id(std::string_view message_id) {
    if (!message_id.starts_with(kRoomKeyAckPrefix)) return std::nullopt;
    const std::string_view rest = message_id.substr(kRoomKeyAckPrefix.size());
    RoomKeyAckId out;
    // Reads digits up to the first character that is not one and leaves `end` there. Leading
    // spaces or a plus sign are not accepted, and a number too large for the epoch's type is
    // reported through `error`.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), out.epoch);
    if (error != std::errc{} || end == rest.data() || out.epoch < 0) return std::nullopt;
    // What follows the number, still with its colon: `:a:b` for `room-key:7:a:b`.
    const std::string_view tail(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    // At least two characters means a colon and a room id that is not empty, so `room-key:7:` is
    // refused, as is `room-key:7x`.
    if (tail.size() < 2 || tail.front() != ':') return std::nullopt;
    // Copied into a string of its own, so the result does not depend on the text behind
    // `message_id`.
    out.room_id = std::string(tail.substr(1));
    return out;
}

}  // namespace talvenora::lan::wire
