// The field tables of the payload records, shared by the writer and the
// reader. Internal to lan/wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire::detail {

// What a field holds, and so its JSON form both ways.
enum class Kind : std::uint8_t {
    Text,        // std::string                         JSON string
    I64,         // std::int64_t                        integer, signed 64-bit
    U64,         // std::uint64_t                       integer 0 .. 2^64-1
    U32,         // std::uint32_t
    U8,          // std::uint8_t
    Bool,        // bool                                true / false
    Value,       // core::Json                          any JSON value
    TextList,    // std::vector<std::string>            array of strings
    ValueList,   // std::vector<core::Json>             array of any values
    Record,      // a record                            object (or array form)
    RecordList,  // std::vector<record>                 array of records
    StampMap,    // FieldTimestamps                     object of FieldTimestamp
    CountMap,    // EntityCounts                        object of unsigned integers
    TextMap,     // std::map<std::string, std::string>  object of strings
};

// What a reader takes when the member is missing, and how a writer treats an
// absent value. Optional fields are held in std::optional.
enum class Presence : std::uint8_t {
    Required,        // missing: "missing field `x`"
    Default,         // missing: the record's default; null refused
    OmitWhenAbsent,  // optional; absent: no member; null read as absent
    NullWhenAbsent,  // optional; absent: the member with null; null read as absent
};

struct RecordDesc;

struct Field {
    std::string_view name;
    Kind kind;
    Presence presence;
    // The field's storage inside a record (std::optional<T> for optional fields).
    void* (*at)(void* record);
    const void* (*at_const)(const void* record);
    // The record of Record / RecordList fields.
    const RecordDesc* record = nullptr;
};

// One payload record: its name for error texts, its fields in order, and the
// operations on containers of it that the type-erased reader and writer need.
struct RecordDesc {
    std::string_view name;
    std::span<const Field> fields;
    // Fewest elements of the array form: up to the last field that is required
    // or written as null when absent.
    std::size_t min_elements;
    void* (*emplace_optional)(void* optional_record);  // resets and returns the record
    void* (*push_back)(void* vector_of_records);       // appends a default record
    std::size_t (*size)(const void* vector_of_records);
    const void* (*element)(const void* vector_of_records, std::size_t i);
    const void* (*optional_value)(const void* optional_record);  // null when absent
    void (*reset_optional)(void* optional_record);
};

// The payload record of each variant, by variant index.
const RecordDesc& payload_record(std::size_t variant_index);
// Address of the payload inside a message of that variant.
void* payload_of(SyncMessage& m);
const void* payload_of(const SyncMessage& m);
// Makes `m` hold a default payload of the variant at `index`.
void emplace_variant(SyncMessage& m, std::size_t index);

const RecordDesc& stuck_count_record();
const RecordDesc& field_timestamp_record();
const RecordDesc& sync_response_record();

inline bool is_optional(Presence p) {
    return p == Presence::OmitWhenAbsent || p == Presence::NullWhenAbsent;
}

}  // namespace talvenora::lan::wire::detail
