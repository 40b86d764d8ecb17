// The schedule of this computer's backups of the open database: the one
// `backup_settings` row (whether scheduled backups run, into which folder,
// when, how many files the folder keeps) and the outcome of the last run,
// and when a scheduled backup is due.
//
// The row is this computer's bookkeeping: it is never synchronized, and its
// writes make no change-log, field-stamp or audit rows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace talvenora::backup {

struct BackupSettings {
    bool enabled = false;
    std::string destination_path;  // as typed, not trimmed
    std::string schedule_kind = "daily";
    std::int64_t schedule_hour = 2;
    std::int64_t schedule_minute = 0;
    std::optional<std::int64_t> schedule_day_of_week;   // 0 = Sunday
    std::optional<std::int64_t> schedule_day_of_month;  // 1 to 28
    std::int64_t retention_count = 7;
    std::optional<std::string> last_backup_at;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_backup_path;
    std::optional<std::int64_t> last_backup_size_bytes;
    std::optional<std::string> last_backup_result;
    std::optional<std::string> last_backup_error;
    std::string updated_at;
};

// The record the interface receives, keys in the record's order, every key present.
core::Json to_json(const BackupSettings& s);

struct BackupSettingsInput {
    bool enabled = false;
    std::string destination_path;
    std::string schedule_kind;
    std::int64_t schedule_hour = 0;
    std::int64_t schedule_minute = 0;
    std::optional<std::int64_t> schedule_day_of_week;
    std::optional<std::int64_t> schedule_day_of_month;
    std::int64_t retention_count = 0;
};
// Strict decoding of the `input` object (snake_case keys; the two day keys
// may be absent or null). Throws core::DecodeError with the reason.
BackupSettingsInput decode_backup_settings_input(const core::Json& v);

// The row, each column decoded by itself: a value of the wrong kind takes
// the column's default instead of failing the read, and an outcome text of
// nothing but white space reads as none. Without a row, the defaults with
// `updated_at` now. Throws core::CommandError "Failed to read backup_settings: ...".
BackupSettings load_backup_settings(db::Pool& pool);

// The first validation failure of `input`, in the order kind, hour, minute,
// day, retention, destination; none when it is valid.
std::optional<core::CommandError> backup_settings_refusal(const BackupSettingsInput& input);

// Validates, then writes the eight settings columns (the outcome columns keep
// their values) and answers the row read back. Throws core::CommandError with
// the validation text or "Failed to save backup_settings: ...". The caller
// decides beforehand whether the destination may be used at all.
BackupSettings save_backup_settings(db::Pool& pool, const BackupSettingsInput& input);

// The outcome of a scheduled or run-now backup. A success sets the last
// backup and attempt times to `at` and clears the error; a failure sets only
// the attempt time, the kind and the message. Throws core::CommandError
// "Failed to record backup run: ..." / "Failed to record backup attempt: ...".
struct BackupOutcome {
    bool success = false;
    std::string at;  // RFC 3339
    // success
    std::string path;
    std::uint64_t size_bytes = 0;
    // failure
    std::string result_kind;
    std::string error;
};
void record_backup_outcome(db::Pool& pool, const BackupOutcome& outcome);

// The most recent scheduled moment not later than `now` in `zone`; none for
// an unknown kind, a time or day out of range, or a slot time that falls in
// a daylight-saving gap or overlap.
std::optional<core::TimePoint> latest_slot(const BackupSettings& s, core::TimePoint now, const date::time_zone* zone);

// Whether the last attempt failed less than 1800 s before `now` (an attempt
// stamped later than `now` holds nothing back).
bool in_failure_backoff(const BackupSettings& s, core::TimePoint now);

// Whether the settings call for a scheduled backup at `now`: enabled with a
// destination, and never backed up or not since the latest slot, and not in
// the failure back-off.
bool backup_due(const BackupSettings& s, core::TimePoint now, const date::time_zone* zone);

// Whether `text` holds a character that is not Unicode white space.
bool has_visible_text(const std::string& text);

// The backup folder the person picked in a folder dialog on this computer.
// It is kept in this computer's state folder, never in the database: a
// destination that came back with a restored backup names a folder nobody
// chose here, and it is neither written into nor granted until it is picked
// again. None when nothing was picked or the record cannot be read.
std::optional<std::string> destination_chosen_here();
// Records `folder` as picked here. Throws std::runtime_error when the state
// folder cannot be written.
void remember_destination_chosen_here(const std::string& folder);
// Whether `destination` (as saved) is the folder picked on this computer.
bool destination_chosen_here_is(const std::string& destination);

}  // namespace talvenora::backup
