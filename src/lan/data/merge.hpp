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

// Whether a received field stamp replaces the stored one: it orders after it
// (db::stamp_is_newer), or the stored stamp lies more than 24 hours ahead of
// this computer's clock. Such a stamp was made by a clock that ran ahead; the
// host refuses it, so received writes merge as if it had not been made
// instead of losing to it until the world catches up. It stays in
// field_timestamps, listed among the stuck changes, until a person chooses.
bool received_stamp_wins(std::string_view received_at, std::string_view received_device, std::string_view stored_at,
                         std::string_view stored_device);

// Whether a stored stamp travels with the row. A bookkeeping column's stamp
// (id, created_at, ...) that lies too far ahead stays home: no merge reads
// it, and the host would refuse the whole row for it.
bool stamp_goes_out(std::string_view field, std::string_view updated_at);

// JSON equality with numbers compared as doubles (1 equals 1.0).
bool json_equal_by_value(const core::Json& a, const core::Json& b);

}  // namespace talvenora::lan::data
