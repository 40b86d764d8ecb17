// The backup behind the schedule and "Back up now": a verified copy of the
// open database, its manifest and its attachments companion written into the
// destination folder under temporary names and moved into place only when
// all of it succeeded; then the folder is pruned to the retention count.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::backup {

struct ScheduledBackupResult {
    std::string filename;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string manifest_path;
    std::uint64_t pruned = 0;
    std::string ran_at;
};
// {success: true, filename, path, size_bytes, sha256, manifest_path, pruned, ran_at}
core::Json to_json(const ScheduledBackupResult& r);

// The kinds a failed run is recorded as.
inline constexpr const char* kDestinationUnavailable = "destination_unavailable";
inline constexpr const char* kIntegrityFailed = "integrity_failed";
inline constexpr const char* kWriteFailed = "write_failed";
inline constexpr const char* kUnknownFailure = "unknown";

// A failed run: what() is the message people see, `kind` what the settings
// record. The kind comes from the step that failed, never from the words of
// the message (a folder named "/srv/destination" or "studio" changes nothing).
struct BackupRunFailure : core::CommandError {
    // A refusal with its code, failing the run as `failure_kind`.
    BackupRunFailure(const core::CommandError& refusal, std::string failure_kind)
        : core::CommandError(refusal), kind(std::move(failure_kind)) {}
    std::string kind;
};

// What the run may use beyond the database: where progress goes (none: no
// events), the blocking-work pool, and the application-data folder whose
// "attachments.db" is copied into the companion (none: no companion).
struct RunEnvironment {
    core::EventBus* events = nullptr;
    runtime::Runtime* runtime = nullptr;
    std::optional<std::filesystem::path> app_data;
};

// Writes "talvenora_backup_<UTC stamp>.db" with its manifest (naming
// `source_db` and `schema_version`) and companion into `destination`, and
// prunes this computer's recorded backups of the same source to `retention`. Progress
// goes out as "backup://progress" with op "backup". Throws BackupRunFailure;
// a failure leaves no temporary file behind except after the checksum or
// size step, whose leftovers a later run sweeps once they are an hour old.
ScheduledBackupResult run_backup_to_destination(db::Pool& pool, const std::string& destination,
                                                const std::string& source_db, std::int64_t retention,
                                                const RunEnvironment& env, std::uint32_t schema_version);

// A backup this computer wrote into a destination, as recorded at the run
// in this computer's state folder ("backup-records.json"): what pruning may
// ever delete. Names and times in a shared folder prove nothing; the record
// and the file's own bytes do.
struct MadeBackup {
    std::string folder;  // the destination as saved
    std::string filename;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string source_db;
};
// The records in the order the backups were made; none when the file is
// missing or unreadable.
std::vector<MadeBackup> load_made_backups();
// Appends one record. Throws std::runtime_error when it cannot be written.
void record_made_backup(const MadeBackup& made);

// Deletes this computer's recorded backups of `source_db` in `folder` beyond
// the newest `retention`, each with its manifest and companion, and returns
// how many went. A backup is deleted only when its file is still a regular
// file of the recorded size and SHA-256, and never `just_made`. Records whose
// file is gone or no longer matches are forgotten and their files left
// alone; every file nobody recorded here stays, whatever its name or time.
// Throws core::CommandError "retention must be >= 1" or
// "Failed to read destination: ...".
std::uint64_t prune_old_backups(const std::filesystem::path& folder, std::int64_t retention,
                                const std::string& source_db, const std::string& just_made);

// Deletes what backups and restores that ended abruptly left in `folder`,
// last written at or before `cutoff`: this program's temporary files of the
// names "talvenora_backup_*", "imported_backup_*" and "pre_restore_*" (the
// "….tmp" a copy is made under, SQLite's "-journal", "-wal" and "-shm" of it
// or of a ".db" that is gone, and a durable write's ".….tmp-<hex>"), and a
// manifest or companion of those names whose backup file is missing. Never
// fails.
void sweep_temporaries_written_before(const std::filesystem::path& folder, core::TimePoint cutoff);
// The same for files of unknown origin (a folder other computers may write
// into): only those last written at least an hour before `now`.
void sweep_stale_temporaries(const std::filesystem::path& folder, core::TimePoint now);

}  // namespace talvenora::backup
