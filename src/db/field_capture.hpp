// Field capture and field stamping.
//
// Capture triggers on every synchronized table record, per written row, which
// tracked columns the row's last statements changed (table
// sync_field_capture). stamp_field_changes() consumes that record together
// with the values the command reports and writes one field stamp (clock time,
// device id, value fingerprint) per field that really changed.
//
// The migration run drops the triggers before its steps and rebuilds them
// afterwards; code that applies changes received from another computer (or
// writes sample rows) takes read_capture_mark() first and calls
// discard_captures_after() so that its writes never stamp local times.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

// Creates sync_field_capture when missing and brings the "sync_capture_*"
// triggers in line with the registry and the tables' current columns. Writes
// nothing when nothing differs and no capture is pending; otherwise one
// BEGIN IMMEDIATE transaction that also clears every pending capture.
// The migration runner reaches it through db::rebuild_capture_triggers()
// (db/migrations/runner.hpp), which calls the hook that
// install_field_capture_hook() fills.
void refresh_capture_triggers(Pool& pool);
// Sets hooks().rebuild_capture_triggers to refresh_capture_triggers. Called by
// register_write_path_commands(), so every assembled application has it.
void install_field_capture_hook();

// The highest capture sequence (0 when none or the table is missing).
std::int64_t read_capture_mark(Connection& conn);
// Removes the captures made after `mark`.
void discard_captures_after(Connection& conn, std::int64_t mark);

// Whether a write's capture of the row is still waiting to be stamped (false
// before the capture table exists).
bool has_pending_capture(Connection& conn, std::string_view entity_type, std::string_view entity_id);

// Stamps the members of `values` (an object of column name to new value) for
// one row, consuming the row's capture. `entity_type` is the registry's
// singular entity type. Must run on the connection of the transaction that
// wrote the row.
void stamp_field_changes(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                         const core::Json& values, std::string_view device_id);

// The (name, CREATE TRIGGER statement) pairs the registry asks for, given the
// tables' current columns on `conn`, in registry order (update, then insert).
std::vector<std::pair<std::string, std::string>> desired_capture_triggers(Connection& conn);

}  // namespace talvenora::db
