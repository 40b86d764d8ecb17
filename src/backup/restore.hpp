// Restoring a backup, in two halves.
//
// The commands "restore_backup" (a backup in the backup directory) and
// "restore_backup_from_path" (a database file the person chose, first staged
// into the backup directory as "imported_backup_<stamp>.db") check the
// backup, write a safety copy of the open database ("pre_restore_<stamp>.db"
// with its manifest) and leave the marker "pending_restore.txt" in the
// application-data folder. They never write the live database, and from the
// marker on nothing else of this process does either: every writer of it is
// refused with kRestoreWaiting, so nothing entered before the restart is lost
// in silence. The backup passes SQLite's integrity check before the marker.
//
// At the next start, before any database is opened, apply_pending_restore()
// checks the backup again, stages it beside the target as "<stem>.restoring",
// encrypts it with this device's key, moves it over the target and merges the
// backup's attachments companion into the live attachment store. Problems
// become the start-up warning (db::StartupWarningState); a restore applied is
// recorded as AppliedRestore, with the safety copy the marker names.
//
// A backup the checks refuse is never prepared; a copy the restore staged
// itself ("imported_backup_<stamp>.db") that they refuse is removed with its
// manifest and companion.
//
// A backup is adopted only with the triggers and views this program writes
// itself: any other would run inside our own statements once restored.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace talvenora::core {
class CommandRegistry;
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::db {
class Connection;
}

namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::backup {

inline constexpr const char* kUnverifiedProvenance =
    "RESTORE_UNVERIFIED_PROVENANCE: This backup was made by an older version and carries no provenance record, so "
    "Talvenora cannot confirm it belongs to the current organization. Restoring it would overwrite the current "
    "organization's data.";

// Every write into the database a prepared restore will replace is refused
// with this text until the program restarts.
inline constexpr const char* kRestoreWaiting =
    "RESTORE_PENDING: A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to "
    "complete the restore.";
// kRestoreWaiting as the refusal it is, with its code.
core::CommandError restore_waiting_refusal();

// The refusal of a backup that failed SQLite's integrity check with
// `problems` problems; the full report goes to the trace log.
std::string damaged_backup_text(std::size_t problems);
// The same text as the refusal it is, with its code.
core::CommandError damaged_backup_refusal(std::size_t problems);

struct RestoreResult {
    bool success = true;
    std::string message;
    bool requires_restart = true;
    // Set when the chosen file's manifest was there but could not be read.
    std::optional<std::string> manifest_warning;
};
core::Json to_json(const RestoreResult& result);

// True when a backup without a manifest may be restored only once the person
// acknowledged it: false when acknowledged, or when the active file name
// (trimmed) is empty or exactly "personal.db".
bool needs_provenance_ack(const std::string& active_file_name, bool acknowledged);

// Checks the backup "<backup dir>/<file_name>", writes the safety copy and the
// marker. Throws core::CommandError with the refusal text.
RestoreResult prepare_restore(core::SharedStates& states, core::EventBus* events, const std::string& file_name,
                              bool acknowledged);
// Checks the file at `path`, stages it into the backup directory without
// replacing any file there, then prepares the staged copy.
RestoreResult restore_backup_from_path(core::SharedStates& states, core::EventBus* events, const std::string& path,
                                       bool acknowledged);

void register_restore_commands(core::CommandRegistry& registry);

// The names of the backup's triggers and views that this program neither
// writes nor rebuilds itself, sorted; empty when the backup may be adopted.
// "sync_capture_*" and the patient search index's triggers pass whatever
// their SQL (they are dropped from the restored file and rebuilt at open);
// any other must equal, by name and SQL, one the schema steps write.
std::vector<std::string> foreign_triggers_and_views(db::Connection& backup);

// The restore the start-up database task applied at this start: the backup's
// file name and the safety copy the preparation took of the database it
// replaced (a file name of the backup directory; none when there was no
// database to copy). A shared state, present only after a restore was
// applied; should the restored database not open, the start-up screen offers
// to put the safety copy back.
struct AppliedRestore {
    std::string backup;
    std::optional<std::string> safety_copy;
};
core::Json to_json(const AppliedRestore& restored);  // {backup, safety_copy (null when none)}

inline constexpr const char* kNoSafetyCopy = "There is no safety copy from before a restore at this start to put back.";

// Prepares the restore of the safety copy of AppliedRestore, as
// prepare_restore does (command "put_back_safety_copy"). Throws
// core::CommandError NO_SAFETY_COPY_PUT_BACK when this start applied no
// restore with a safety copy.
RestoreResult put_back_safety_copy(core::SharedStates& states, core::EventBus* events);

// The pending restore of the start-up database task. Reports through
// StartupWarningState and the console; never throws.
void apply_pending_restore(core::SharedStates& states);
// Points db::pending_restore_hook() at apply_pending_restore.
void install_pending_restore_hook();

// Merges the companion's attachments into the live store: rows the live
// store lacks are added, live rows always win, nothing is deleted. Only rows
// of `scope` (the restored database's organization) and shared rows are
// merged. Returns false when there is no companion file; throws
// std::runtime_error with the reason otherwise.
bool apply_attachments_companion(runtime::Runtime& rt, const std::filesystem::path& companion,
                                 const std::filesystem::path& live_store,
                                 const std::optional<std::string>& expected_sha256,
                                 const std::optional<std::string>& scope);

// Rows merged per transaction.
inline constexpr std::size_t kCompanionMergeBatch = 500;

namespace restore_testing {
// Called at the start of each blocking job of a restore with its name
// ("sha256", "stage", "rename", "safety-copy", "companion-sha256",
// "companion-stage"), after the rename has happened ("renamed") and before
// the consistent snapshot ("snapshot"); an exception it throws ends that job
// abnormally. Tests only.
std::function<void(std::string_view)>& fault_hook();
}  // namespace restore_testing

}  // namespace talvenora::backup
