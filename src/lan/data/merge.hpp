// Field-level merge of a row received from another computer.
//
// Each field of a received row carries the stamp (clock time, device id) of
// its last write. The received value of a field replaces the local one only
// when its stamp orders after the local stamp of that field (db/hlc.hpp
// stamp_is_newer); a received field without a stamp counts as written at the
// zero time by the sender and loses to any stamped local field. A received
// write that loses with a value different from the local one is recorded in
// the audit log, and so is a received value refused because it would rewrite
// recorded history.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::lan::data {

struct FieldTimestamp {
    std::string updated_at;
    std::string device_id;
};
using StampMap = std::map<std::string, FieldTimestamp>;

struct DiscardedWrite {
    std::string field;
    std::string discarded_from_device;
    std::string discarded_updated_at;
    std::string kept_from_device;
    std::string kept_updated_at;
};

struct FieldMergeResult {
    core::Json value;
    FieldTimestamp stamp;  // the received stamp, or the zero time with the sender's id
    bool remote_wins = false;
};

struct MergeReport {
    std::vector<DiscardedWrite> discarded;
    std::map<std::string, FieldMergeResult> fields;
};

// A received value held back because it would rewrite recorded history.
struct RefusedRewrite {
    std::string field;
    std::string from_device;
    std::string updated_at;
    core::Json value;
};

MergeReport new_merge_report();

// The stored stamps of one row (a later row of one field replaces an earlier
// one). Throws db::DbError.
StampMap load_field_timestamps(db::Connection& conn, std::string_view entity_type, std::string_view entity_id);
StampMap load_field_timestamps(db::Pool& pool, std::string_view entity_type, std::string_view entity_id);

// Received stamps of an entity frame: {field: {updated_at, device_id}}.
// Members that are not objects with two texts are left out.
StampMap stamps_from_json(const core::Json& stamps);

// Decides every received field but the sync bookkeeping columns, in
// ascending byte order of their names. Pure.
MergeReport merge_remote_row(const core::Json& received, const StampMap& received_stamps, const StampMap& local_stamps,
                             const std::optional<core::Json>& local_row, std::string_view sender_device_id);

// One "[SyncBridge] ..." line and one audit row per entry, on the pool and
// outside any transaction; a failed insert is ignored. `label` is "" for a
// live frame and " (catch-up)" for a row of a catch-up page.
void audit_discarded_writes(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                            const std::vector<DiscardedWrite>& discarded, std::string_view label);
void audit_refused_rewrites(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                            const std::vector<RefusedRewrite>& refused);

// Whether a received change only repeats this computer's own write that it
// still holds: every received stamp names `device_id`; a field with a local
// stamp must not be newer than it; a field without one must hold the same
// value in the local row (numbers by value). False for an empty stamp map.
bool is_own_echo(const StampMap& received_stamps, const core::Json& received, const StampMap& local_stamps,
                 const std::optional<core::Json>& local_row, std::string_view device_id);

// JSON equality with numbers compared as doubles (1 equals 1.0).
bool json_equal_by_value(const core::Json& a, const core::Json& b);

}  // namespace talvenora::lan::data
