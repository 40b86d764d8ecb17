/*
 * Turns each wire record into a compile-time table of its fields, so that code holding only a void
 * pointer can walk, read and fill a message without knowing its C++ type. The macros list the
 * fields, field() checks each member's type against its declared kind and presence, and
 * make_desc() gathers a table into one constant descriptor that nested records point to. Two
 * arrays indexed like the SyncMessage variant then tie a variant index to its payload's descriptor
 * and to a function that creates that payload. To fill a message by index, emplace the variant
 * first, then take its payload address and use the descriptor of the same index. Everything shared
 * here is constant, so the lookups need no lock.
 */
#include "lan/wire/fields.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace talvenora::lan::wire::detail {
namespace {

// Table<R>::name and Table<R>::fields: one per record, in write order.
template <class R>
struct Table;

// True once Table<T> has been specialized: the primary template is only declared, so naming its
// fields fails quietly here and the answer is false. That is why the order of the tables matters.
// A Record or RecordList field whose nested record gets its table further down sees false, and the
// static_assert in field() stops the build.
template <class T>
concept WireRecord = requires {
    Table<T>::fields;
};

// Strips one level of std::optional and leaves any other type as it is: optional<string> gives
// string, and string gives string. A type that comes back unchanged is therefore not an optional,
// which is the test storage_matches() makes.
template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

// Builds the descriptor from the table alone. The function pointers in it have forgotten R, so the
// address given to each must really be that of a std::optional<R> or std::vector<R>, as its cast
// says; nothing can check this at run time, and another type is undefined behaviour.
template <class R>
constexpr RecordDesc make_desc() {
    // The array is a static member of the table, so the span stays valid in the descriptor after
    // this function returns, and no field is copied.
    constexpr std::span<const Field> fields(Table<R>::fields);
    // The position just past the last field that is Required or NullWhenAbsent, not a count of
    // such fields. For SyncResponsePayload it goes 1, 2, stays 2 at restorations (Default), then 4
    // and 5 at has_more, and the Default fields after that leave it at 5.
    std::size_t min = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // NullWhenAbsent counts here like Required, while OmitWhenAbsent and Default do not. A
        // field added at the end of a table with one of the latter two leaves the minimum as it
        // was; a Required one there raises it to the whole length of the table.
        if (fields[i].presence == Presence::Required || fields[i].presence == Presence::NullWhenAbsent) min = i + 1;
    }
    // The two creating functions hand back the address of a fresh R. For the optional, a value
    // already held is destroyed first; for the vector, the address holds only until the next
    // append, which may move the elements. The element accessor does no bounds check, so its index
    // must be below what the size function returns.
    return RecordDesc{
        Table<R>::name,
        fields,
        min,
        +[](void* o) -> void* { return &static_cast<std::optional<R>*>(o)->emplace(); },
        +[](void* v) -> void* { return &static_cast<std::vector<R>*>(v)->emplace_back(); },
        +[](const void* v) -> std::size_t { return static_cast<const std::vector<R>*>(v)->size(); },
        +[](const void* v, std::size_t i) -> const void* { return &(*static_cast<const std::vector<R>*>(v))[i]; },
        +[](const void* o) -> const void* {
            const auto& opt = *static_cast<const std::optional<R>*>(o);
            // An absent value comes back as a null pointer, which the caller must test before
            // reading any field through it.
            return opt ? &*opt : nullptr;
        },
        +[](void* o) { static_cast<std::optional<R>*>(o)->reset(); },
    };
}

// One constant object per record, with an address that lasts as long as the program. Nested
// fields, the variant array and the functions at the end hand out pointers or references to it, so
// nobody owns or frees a descriptor.
template <class R>
inline constexpr RecordDesc kDesc = make_desc<R>();

// The false case has no element member, so element may be named only inside a branch already
// guarded by value, as nested_desc() and holds() do.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using element = T;
};

// The nested record of a Record or RecordList field, when it has one.
template <class S>
constexpr const RecordDesc* nested_desc() {
    using U = typename Unwrapped<S>::type;
    // Decided by the member's storage type alone, after any optional is removed. The optional body
    // of EntityDeletePayload leads to the descriptor of its record, while a plain string leads to
    // null.
    if constexpr (WireRecord<U>) {
        return &kDesc<U>;
    } else if constexpr (IsVector<U>::value) {
        // A vector of something other than a record, such as the strings of a TextList, also has
        // no nested descriptor.
        if constexpr (WireRecord<typename IsVector<U>::element>) return &kDesc<typename IsVector<U>::element>;
        return nullptr;
    } else {
        return nullptr;
    }
}

// Whether a member's type is what its kind and presence say it holds.
template <Kind K, class T>
constexpr bool holds() {
    // The types must be exactly the same, not merely convertible, because a field is later reached
    // through a void pointer and a 32-bit member read as a 64-bit one would run past its end. Only
    // the line for K is compiled in, so a kind added to the enum without a line here ends at the
    // final false and fails the build where it is first used.
    if constexpr (K == Kind::Text) return std::is_same_v<T, std::string>;
    if constexpr (K == Kind::I64) return std::is_same_v<T, std::int64_t>;
    if constexpr (K == Kind::U64) return std::is_same_v<T, std::uint64_t>;
    if constexpr (K == Kind::U32) return std::is_same_v<T, std::uint32_t>;
    if constexpr (K == Kind::U8) return std::is_same_v<T, std::uint8_t>;
    if constexpr (K == Kind::Bool) return std::is_same_v<T, bool>;
    if constexpr (K == Kind::Value) return std::is_same_v<T, Json>;
    if constexpr (K == Kind::TextList) return std::is_same_v<T, std::vector<std::string>>;
    if constexpr (K == Kind::ValueList) return std::is_same_v<T, std::vector<Json>>;
    if constexpr (K == Kind::Record) return WireRecord<T>;
    if constexpr (K == Kind::RecordList) {
        // Only a std::vector qualifies, since the append, size and element functions of the
        // descriptor cast to std::vector; a list or deque of records is turned down here.
        if constexpr (IsVector<T>::value) return WireRecord<typename IsVector<T>::element>;
        return false;
    }
    if constexpr (K == Kind::StampMap) return std::is_same_v<T, FieldTimestamps>;
    if constexpr (K == Kind::CountMap) return std::is_same_v<T, EntityCounts>;
    if constexpr (K == Kind::TextMap) return std::is_same_v<T, std::map<std::string, std::string>>;
    return false;
}

template <Kind K, Presence P, class S>
constexpr bool storage_matches() {
    // These two presences need a way to say that there is no value, so the member must be an
    // optional of the kind's type. Required and Default need the bare type: an optional<string>
    // marked Required fails, because holds() compares it with string itself.
    if constexpr (P == Presence::OmitWhenAbsent || P == Presence::NullWhenAbsent) {
        // Without this test a plain string marked OmitWhenAbsent would pass, since unwrapping
        // leaves it a string and the kind then matches.
        if constexpr (std::is_same_v<S, typename Unwrapped<S>::type>) return false;
        return holds<K, typename Unwrapped<S>::type>();
    } else {
        return holds<K, S>();
    }
}

// K and P are template parameters rather than arguments so that the static_assert can use them;
// function arguments are not constants even in a constexpr function. The two accessors take the
// address of a whole record and return that of one member, so they must be given the record type
// the table was written for.
template <class S, Kind K, Presence P>
constexpr Field field(std::string_view name, void* (*at)(void*), const void* (*at_const)(const void*)) {
    static_assert(storage_matches<K, P, S>(), "a field's storage does not match its kind and presence");
    return Field{name, K, P, at, at_const, nested_desc<S>()};
}

// R names a type and member a member: neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define WIRE_FIELD_AS(R, member, json_name, K, P)                                 \
    field<decltype(R::member), Kind::K, Presence::P>(                             \
        json_name, +[](void* r) -> void* { return &static_cast<R*>(r)->member; }, \
        +[](const void* r) -> const void* { return &static_cast<const R*>(r)->member; })
// NOLINTEND(bugprone-macro-parentheses)
#define WIRE_FIELD(R, member, K, P) WIRE_FIELD_AS(R, member, #member, K, P)

// The fields keep the order in which they are listed, and that order also settles the minimum that
// make_desc() computes. HandshakePayload has 16 fields and a minimum of 5, set by
// last_sync_version; moving that one to the end would make it 16. A table needs at least one
// field, as an array of unknown size cannot be empty.
#define WIRE_TABLE(R, record_name, ...)                       \
    template <>                                               \
    struct Table<R> {                                         \
        static constexpr std::string_view name = record_name; \
        static constexpr Field fields[] = {__VA_ARGS__};      \
    };

// Nested records first: a table names only records already defined.

WIRE_TABLE(FieldTimestamp, "FieldTimestamp", WIRE_FIELD(FieldTimestamp, updated_at, Text, Required),
           WIRE_FIELD(FieldTimestamp, device_id, Text, Required))

WIRE_TABLE(HandshakeChallengePayload, "HandshakeChallengePayload",
           WIRE_FIELD(HandshakeChallengePayload, challenge_b64, Text, Required),
           WIRE_FIELD(HandshakeChallengePayload, admission_pubkey_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeChallengePayload, host_device_id, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeChallengePayload, host_proofs_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeChallengePayload, host_device_proof_b64, Text, OmitWhenAbsent))

WIRE_TABLE(HandshakePayload, "HandshakePayload", WIRE_FIELD(HandshakePayload, device_id, Text, Required),
           WIRE_FIELD(HandshakePayload, org_hash, Text, Required),
           WIRE_FIELD(HandshakePayload, protocol_version, Text, Required),
           WIRE_FIELD(HandshakePayload, device_name, Text, NullWhenAbsent),
           WIRE_FIELD(HandshakePayload, last_sync_version, I64, Required),
           WIRE_FIELD(HandshakePayload, auth_signature_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, auth_timestamp, I64, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, invite_code, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, supports_encryption, Bool, Default),
           WIRE_FIELD(HandshakePayload, rekey_pubkey_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, user_id, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, user_display_name, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, device_key_proof_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, identity_assertion, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, invite_proof_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakePayload, org_key_proof_b64, Text, OmitWhenAbsent))

WIRE_TABLE(HandshakeAckPayload, "HandshakeAckPayload", WIRE_FIELD(HandshakeAckPayload, device_id, Text, Required),
           WIRE_FIELD(HandshakeAckPayload, is_leader, Bool, Required),
           WIRE_FIELD(HandshakeAckPayload, current_sync_version, I64, Required),
           WIRE_FIELD(HandshakeAckPayload, peer_count, U64, Required),
           WIRE_FIELD(HandshakeAckPayload, supports_encryption, Bool, Default),
           WIRE_FIELD(HandshakeAckPayload, sealed_org_key_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeAckPayload, org_key_epoch, U64, Default),
           WIRE_FIELD(HandshakeAckPayload, invite_ack_proof_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeAckPayload, leader_key_proofs_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeAckPayload, leader_device_proof_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(HandshakeAckPayload, acknowledges_changes, Bool, Default))

WIRE_TABLE(FieldChangePayload, "FieldChangePayload", WIRE_FIELD(FieldChangePayload, entity_type, Text, Required),
           WIRE_FIELD(FieldChangePayload, entity_id, Text, Required),
           WIRE_FIELD(FieldChangePayload, field_name, Text, Required),
           WIRE_FIELD(FieldChangePayload, field_value, Value, Required),
           WIRE_FIELD(FieldChangePayload, updated_at, Text, Required),
           WIRE_FIELD(FieldChangePayload, device_id, Text, Required),
           WIRE_FIELD(FieldChangePayload, sync_version, I64, Required))

WIRE_TABLE(EntitySyncPayload, "EntitySyncPayload", WIRE_FIELD(EntitySyncPayload, entity_type, Text, Required),
           WIRE_FIELD(EntitySyncPayload, entity_id, Text, Required),
           WIRE_FIELD(EntitySyncPayload, entity_data, Value, Required),
           WIRE_FIELD(EntitySyncPayload, field_timestamps, StampMap, Required),
           WIRE_FIELD(EntitySyncPayload, sync_version, I64, Required),
           WIRE_FIELD(EntitySyncPayload, is_new, Bool, Required),
           WIRE_FIELD(EntitySyncPayload, change_id, Text, OmitWhenAbsent))

WIRE_TABLE(EntityDeleteBody, "EntityDeleteBody", WIRE_FIELD(EntityDeleteBody, entity_data, Value, Required),
           WIRE_FIELD(EntityDeleteBody, field_timestamps, StampMap, Required))

WIRE_TABLE(EntityDeletePayload, "EntityDeletePayload", WIRE_FIELD(EntityDeletePayload, entity_type, Text, Required),
           WIRE_FIELD(EntityDeletePayload, entity_id, Text, Required),
           WIRE_FIELD(EntityDeletePayload, deleted_at, Text, Required),
           WIRE_FIELD(EntityDeletePayload, device_id, Text, Required),
           WIRE_FIELD(EntityDeletePayload, sync_version, I64, Required),
           WIRE_FIELD(EntityDeletePayload, body, Record, OmitWhenAbsent),
           WIRE_FIELD(EntityDeletePayload, authority, Text, OmitWhenAbsent),
           WIRE_FIELD(EntityDeletePayload, change_id, Text, OmitWhenAbsent))

WIRE_TABLE(EntityRestorePayload, "EntityRestorePayload", WIRE_FIELD(EntityRestorePayload, entity_type, Text, Required),
           WIRE_FIELD(EntityRestorePayload, entity_id, Text, Required),
           WIRE_FIELD(EntityRestorePayload, restored_at, Text, Required),
           WIRE_FIELD(EntityRestorePayload, device_id, Text, Required),
           WIRE_FIELD(EntityRestorePayload, sync_version, I64, Required),
           WIRE_FIELD(EntityRestorePayload, change_id, Text, OmitWhenAbsent))

WIRE_TABLE(ChangesAppliedPayload, "ChangesAppliedPayload",
           WIRE_FIELD(ChangesAppliedPayload, change_ids, TextList, Required))

WIRE_TABLE(ChangeRejectedPayload, "ChangeRejectedPayload",
           WIRE_FIELD(ChangeRejectedPayload, entity_type, Text, Required),
           WIRE_FIELD(ChangeRejectedPayload, entity_id, Text, Required))

WIRE_TABLE(StuckCount, "StuckCount", WIRE_FIELD_AS(StuckCount, entity_type, "entityType", Text, Required),
           WIRE_FIELD(StuckCount, records, I64, Required))

WIRE_TABLE(UndeliveredReportPayload, "UndeliveredReportPayload",
           WIRE_FIELD(UndeliveredReportPayload, entries, RecordList, Required))

WIRE_TABLE(RemovalRefusedPayload, "RemovalRefusedPayload", WIRE_FIELD(RemovalRefusedPayload, device_id, Text, Required),
           WIRE_FIELD(RemovalRefusedPayload, reason, Text, Required))

WIRE_TABLE(SyncRequestPayload, "SyncRequestPayload", WIRE_FIELD(SyncRequestPayload, since_version, I64, Required),
           WIRE_FIELD(SyncRequestPayload, entity_types, TextList, NullWhenAbsent),
           WIRE_FIELD(SyncRequestPayload, retry_pass, Bool, Default),
           WIRE_FIELD(SyncRequestPayload, since_change_id, Text, Default))

WIRE_TABLE(SyncResponsePayload, "SyncResponsePayload", WIRE_FIELD(SyncResponsePayload, changes, RecordList, Required),
           WIRE_FIELD(SyncResponsePayload, deletions, RecordList, Required),
           WIRE_FIELD(SyncResponsePayload, restorations, RecordList, Default),
           WIRE_FIELD(SyncResponsePayload, current_version, I64, Required),
           WIRE_FIELD(SyncResponsePayload, has_more, Bool, Required),
           WIRE_FIELD(SyncResponsePayload, since_version, I64, Default),
           WIRE_FIELD(SyncResponsePayload, retry_pass, Bool, Default),
           WIRE_FIELD(SyncResponsePayload, sender_device_id, Text, Default),
           WIRE_FIELD(SyncResponsePayload, current_change_id, Text, Default),
           WIRE_FIELD(SyncResponsePayload, restarted, Bool, Default))

WIRE_TABLE(SnapshotChunkPayload, "SnapshotChunkPayload", WIRE_FIELD(SnapshotChunkPayload, invite_code, Text, Required),
           WIRE_FIELD(SnapshotChunkPayload, chunk_index, U32, Required),
           WIRE_FIELD(SnapshotChunkPayload, total_chunks, U32, Required),
           WIRE_FIELD(SnapshotChunkPayload, data, Text, Required),
           WIRE_FIELD(SnapshotChunkPayload, checksum, Text, Required))

WIRE_TABLE(SnapshotCompletePayload, "SnapshotCompletePayload",
           WIRE_FIELD(SnapshotCompletePayload, invite_code, Text, Required),
           WIRE_FIELD(SnapshotCompletePayload, total_size, U64, Required),
           WIRE_FIELD(SnapshotCompletePayload, final_checksum, Text, Required),
           WIRE_FIELD(SnapshotCompletePayload, entity_counts, CountMap, Required),
           WIRE_FIELD(SnapshotCompletePayload, peer_auth_secret_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(SnapshotCompletePayload, org_channel_key_b64, Text, OmitWhenAbsent),
           WIRE_FIELD(SnapshotCompletePayload, snapshot_encrypted, Bool, Default),
           WIRE_FIELD(SnapshotCompletePayload, sealed_keys_b64, Text, OmitWhenAbsent))

WIRE_TABLE(SnapshotRequestPayload, "SnapshotRequestPayload",
           WIRE_FIELD(SnapshotRequestPayload, invite_code, Text, Required),
           WIRE_FIELD(SnapshotRequestPayload, device_id, Text, Required),
           WIRE_FIELD(SnapshotRequestPayload, device_name, Text, NullWhenAbsent),
           WIRE_FIELD(SnapshotRequestPayload, recipient_pubkey_b64, Text, OmitWhenAbsent))

WIRE_TABLE(AttachmentRequestPayload, "AttachmentRequestPayload",
           WIRE_FIELD(AttachmentRequestPayload, attachment_id, Text, Required))

// The same record under the other variant.
WIRE_TABLE(AttachmentNotFoundPayload, "AttachmentRequestPayload",
           WIRE_FIELD(AttachmentNotFoundPayload, attachment_id, Text, Required))

WIRE_TABLE(AttachmentChunkPayload, "AttachmentChunkPayload",
           WIRE_FIELD(AttachmentChunkPayload, attachment_id, Text, Required),
           WIRE_FIELD(AttachmentChunkPayload, sha256, Text, Required),
           WIRE_FIELD(AttachmentChunkPayload, mime_type, Text, OmitWhenAbsent),
           WIRE_FIELD(AttachmentChunkPayload, chunk_index, U32, Required),
           WIRE_FIELD(AttachmentChunkPayload, total_chunks, U32, Required),
           WIRE_FIELD(AttachmentChunkPayload, data, Text, Required))

WIRE_TABLE(EncryptedPayload, "EncryptedPayload", WIRE_FIELD(EncryptedPayload, v, U8, Required),
           WIRE_FIELD(EncryptedPayload, n, Text, Required), WIRE_FIELD(EncryptedPayload, c, Text, Required))

WIRE_TABLE(PingPayload, "PingPayload", WIRE_FIELD(PingPayload, timestamp, Text, Required),
           WIRE_FIELD(PingPayload, idle, Bool, Default))

WIRE_TABLE(PongPayload, "PongPayload", WIRE_FIELD(PongPayload, timestamp, Text, Required),
           WIRE_FIELD(PongPayload, original_timestamp, Text, Required))

WIRE_TABLE(ChatTypingPayload, "ChatTypingPayload", WIRE_FIELD(ChatTypingPayload, room_id, Text, Required),
           WIRE_FIELD(ChatTypingPayload, user_id, Text, Required))

WIRE_TABLE(PeerRosterEntry, "PeerRosterEntry", WIRE_FIELD(PeerRosterEntry, device_id, Text, Required),
           WIRE_FIELD(PeerRosterEntry, user_id, Text, NullWhenAbsent),
           WIRE_FIELD(PeerRosterEntry, user_display_name, Text, NullWhenAbsent),
           WIRE_FIELD(PeerRosterEntry, is_leader, Bool, Required), WIRE_FIELD(PeerRosterEntry, is_away, Bool, Default))

WIRE_TABLE(PeerRosterPayload, "PeerRosterPayload", WIRE_FIELD(PeerRosterPayload, entries, RecordList, Required))

WIRE_TABLE(ChatRoomKeyPayload, "ChatRoomKeyPayload", WIRE_FIELD(ChatRoomKeyPayload, room_id, Text, Required),
           WIRE_FIELD(ChatRoomKeyPayload, epoch, I64, Required),
           WIRE_FIELD(ChatRoomKeyPayload, sealed_key_b64, Text, Required),
           WIRE_FIELD(ChatRoomKeyPayload, for_device_id, Text, Required),
           WIRE_FIELD(ChatRoomKeyPayload, sender_device_id, Text, Default))

WIRE_TABLE(ChatRoomKeyRequestPayload, "ChatRoomKeyRequestPayload",
           WIRE_FIELD(ChatRoomKeyRequestPayload, room_id, Text, Required),
           WIRE_FIELD(ChatRoomKeyRequestPayload, requesting_device_id, Text, Required))

WIRE_TABLE(ChatEnvelopePayload, "ChatEnvelopePayload", WIRE_FIELD(ChatEnvelopePayload, message_id, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, room_id, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, key_epoch, I64, Required),
           WIRE_FIELD(ChatEnvelopePayload, room_kind, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, room_title, Text, NullWhenAbsent),
           WIRE_FIELD(ChatEnvelopePayload, targets, TextList, Required),
           WIRE_FIELD(ChatEnvelopePayload, sender_device_id, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, sealed_row_b64, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, kind, Text, Required),
           WIRE_FIELD(ChatEnvelopePayload, member_user_ids, TextList, Default),
           WIRE_FIELD(ChatEnvelopePayload, mentions, TextList, Default),
           WIRE_FIELD(ChatEnvelopePayload, author_assertion, Text, OmitWhenAbsent))

WIRE_TABLE(ChatAckPayload, "ChatAckPayload", WIRE_FIELD(ChatAckPayload, message_id, Text, Required),
           WIRE_FIELD(ChatAckPayload, by_device_id, Text, Required),
           WIRE_FIELD(ChatAckPayload, for_device_id, Text, Required))

WIRE_TABLE(ChatHistoryRequestPayload, "ChatHistoryRequestPayload",
           WIRE_FIELD(ChatHistoryRequestPayload, requesting_device_id, Text, Required),
           WIRE_FIELD(ChatHistoryRequestPayload, room_ids, TextList, Default),
           WIRE_FIELD(ChatHistoryRequestPayload, since_hlc, Text, NullWhenAbsent),
           WIRE_FIELD(ChatHistoryRequestPayload, since_hlc_by_room, TextMap, Default))

WIRE_TABLE(ChatHistoryRoom, "ChatHistoryRoom", WIRE_FIELD(ChatHistoryRoom, id, Text, Required),
           WIRE_FIELD(ChatHistoryRoom, kind, Text, Required), WIRE_FIELD(ChatHistoryRoom, title, Text, NullWhenAbsent),
           WIRE_FIELD(ChatHistoryRoom, key_epoch, I64, Required))

WIRE_TABLE(ChatHistoryMessage, "ChatHistoryMessage", WIRE_FIELD(ChatHistoryMessage, id, Text, Required),
           WIRE_FIELD(ChatHistoryMessage, key_epoch, I64, Required),
           WIRE_FIELD(ChatHistoryMessage, sealed_row_b64, Text, Required))

WIRE_TABLE(ChatHistoryChunkPayload, "ChatHistoryChunkPayload",
           WIRE_FIELD(ChatHistoryChunkPayload, for_device_id, Text, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, responding_device_id, Text, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, room, Record, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, members, ValueList, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, messages, RecordList, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, read_state, ValueList, Required),
           WIRE_FIELD(ChatHistoryChunkPayload, is_last, Bool, Required))

WIRE_TABLE(ErrorPayload, "ErrorPayload", WIRE_FIELD(ErrorPayload, code, Text, Required),
           WIRE_FIELD(ErrorPayload, message, Text, Required), WIRE_FIELD(ErrorPayload, details, Value, NullWhenAbsent))

#undef WIRE_TABLE
#undef WIRE_FIELD
#undef WIRE_FIELD_AS

template <std::size_t... I>
constexpr std::array<const RecordDesc*, sizeof...(I)> variant_descs(std::index_sequence<I...>) {
    return {&kDesc<std::variant_alternative_t<I, SyncMessage>>...};
}
constexpr auto kVariantDescs = variant_descs(std::make_index_sequence<kVariantCount>());

template <std::size_t... I>
constexpr std::array<void (*)(SyncMessage&), sizeof...(I)> variant_makers(std::index_sequence<I...>) {
    // Chosen by index, not by type, so the choice stays clear even if two alternatives had the
    // same type. The new payload is value-initialized: its optionals are empty and its lists have
    // no elements.
    return {+[](SyncMessage& m) { m.emplace<I>(); }...};
}
constexpr auto kVariantMakers = variant_makers(std::make_index_sequence<kVariantCount>());

}  // namespace

// An index past the last alternative throws std::out_of_range. So does the index of a variant left
// valueless by an exception, which is the largest std::size_t.
const RecordDesc& payload_record(std::size_t variant_index) {
    return *kVariantDescs.at(variant_index);
}

// The address is that of the payload now held, and is good until the message is destroyed or given
// another payload. Its type is lost here, so use it only with payload_record() for the message's
// current index. A valueless message throws std::bad_variant_access.
void* payload_of(SyncMessage& m) {
    // The lambda states its return type because std::visit needs the same one for every
    // alternative, and each would otherwise give its own pointer type.
    return std::visit([](auto& p) -> void* { return &p; }, m);
}

const void* payload_of(const SyncMessage& m) {
    return std::visit([](const auto& p) -> const void* { return &p; }, m);
}

// Replaces whatever the message held, even when the index is the same, so addresses taken earlier
// with payload_of() are no longer valid.
void emplace_variant(SyncMessage& m, std::size_t index) {
    // The bounds check comes before the call, so an index out of range throws and leaves the
    // message untouched.
    kVariantMakers.at(index)(m);
}

// The descriptors have internal linkage, so other source files reach this one by type through here
// instead of by a variant index. Its first field is the one place where the JSON name, entityType,
// differs from the member's, entity_type.
const RecordDesc& stuck_count_record() {
    return kDesc<StuckCount>;
}
const RecordDesc& field_timestamp_record() {
    return kDesc<FieldTimestamp>;
}
// The same object that a variant index would lead to for this payload type, so pointers to the two
// compare equal.
const RecordDesc& sync_response_record() {
    return kDesc<SyncResponsePayload>;
}

}  // namespace talvenora::lan::wire::detail
