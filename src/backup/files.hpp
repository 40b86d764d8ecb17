// The files of a backup and the small operations every backup command shares:
// names and paths, the manifest, sizes for people, the file-name check, the
// list order, streaming hashes, progress events and the no-replace move.
//
// A backup is "talvenora_backup_<stamp>.db" (or "imported_backup_<stamp>.db",
// "pre_restore_<stamp>.db") with "<name>.manifest.json" and
// "<name>.attachments" beside it. Writers work under "<final>.<uuid>.tmp" and
// move the file into place only when it is complete.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/file_calls.hpp"

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::backup {

inline constexpr const char* kAppVersion = "1.0.22";
inline constexpr std::uint32_t kSchemaVersion = 99;

struct BackupManifest {
    std::string filename;
    std::string created_at;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string source_db;
    std::string app_version;
    std::uint32_t schema_version = 0;
    std::optional<std::string> attachments_filename;
    std::optional<std::string> attachments_sha256;
    // The backup's database key, wrapped for the practice's owner so that the
    // backup opens on another computer (crypto::backup_key_recovery).
    std::optional<core::Json> key_recovery;
};

// The pretty-printed written form, byte for byte: two-space indent, no line
// feed after the closing brace, absent companion keys left out.
std::string serialize_backup_manifest(const BackupManifest& manifest);
// Strict reading: one object, a repeated key refused, unknown keys ignored,
// the seven keys from `filename` to `schema_version` required with their
// types, companion keys optional or null, `key_recovery` an optional object. Throws std::runtime_error with the
// reader's reason.
BackupManifest parse_backup_manifest(const std::string& text);

// "0 bytes", "1.50 KB", "1024.00 KB", "1.00 MB", ..., "1024.00 GB".
std::string format_size(std::uint64_t bytes);

// Refuses empty names, separators, ".." and NUL, and names not ending in
// ".db" (any letter case). Throws core::CommandError with the refusal text.
void validate_backup_filename(const std::string& name);

struct BackupFileEntry {
    std::string filename;
    std::string created_at;  // "%Y-%m-%d %H:%M:%S" or "Unknown"
    std::uint64_t size_bytes = 0;
};
// True when `a` is listed before `b`: known times newest first, then every
// "Unknown"; equal times by file name, greatest first.
bool compare_backup_entries(const BackupFileEntry& a, const BackupFileEntry& b);

// "<name>.manifest.json" / "<name>.attachments" beside the backup, with the
// fallbacks "backup.manifest.json" / "backup.db.attachments" when the path
// has no file name or it is not valid text.
std::filesystem::path manifest_path_for(const std::filesystem::path& backup);
std::filesystem::path companion_path_for(const std::filesystem::path& backup);
// "<final file name>.<32 hex digits>.tmp" beside the final file.
std::filesystem::path temporary_path_for(const std::filesystem::path& final_path);

// The application-data folder joined with "backups", created when missing.
// Throws core::CommandError "Failed to get app data dir: ..." or
// "Failed to create backup directory: ...".
std::filesystem::path backup_dir();

// The UTC stamp "%Y%m%d_%H%M%S" of a moment, and its local / UTC listing form
// "%Y-%m-%d %H:%M:%S".
std::string file_stamp(core::TimePoint t);
std::string listing_time_utc(core::TimePoint t);

// The path as text, every part that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& p);
// The path's file name as valid text; none when it has none or it is not.
std::optional<std::string> file_name_text(const std::filesystem::path& p);

// Progress of one byte-counting phase ("<done> of <total>"). Called with the
// running totals; implementations decide how often to pass them on.
using ByteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Sends "backup://progress" {op, phase[, message][, check]}; never fails the
// caller. phase() goes at once. report() records "<done> of <total>" bytes
// of the phase, check() the integrity check's pages {done, total}; the two
// figures go together in one event, at most four a second between them,
// except that each one's first and last figure (done equal to total) within
// a phase go at once, the last once: however fast a phase runs, it shows its
// figures. phase_keeping_check() starts a phase that the running check goes
// on into, with the check's latest figure in the phase's event. Either may
// be called from another thread than the phases. When it goes, after any
// phase was sent, it sends "backup://finished" {op}: the operation ended,
// however it ended.
class ProgressSender {
public:
    ProgressSender(core::EventBus* events, std::string op) : events_(events), op_(std::move(op)) {}
    ~ProgressSender();
    ProgressSender(const ProgressSender&) = delete;
    ProgressSender& operator=(const ProgressSender&) = delete;
    void phase(const std::string& phase);
    void phase_keeping_check(const std::string& phase);
    void report(std::uint64_t done, std::uint64_t total);
    void check(std::uint64_t done, std::uint64_t total);
    ByteProgress meter() {
        return [this](std::uint64_t d, std::uint64_t t) { report(d, t); };
    }
    ByteProgress check_meter() {
        return [this](std::uint64_t d, std::uint64_t t) { check(d, t); };
    }

private:
    void begin_phase(const std::string& phase, bool keep_check);
    core::Json figures_locked(std::chrono::steady_clock::time_point now);
    core::Json check_json_locked() const;
    bool due_locked(std::chrono::steady_clock::time_point now) const;

    core::EventBus* events_;
    std::string op_;
    // Guards the progress fields below; events are sent with it released.
    std::mutex mutex_;
    std::string phase_;
    std::optional<std::string> message_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> check_;
    bool started_ = false;
    // Of the current phase.
    bool bytes_first_sent_ = false, bytes_last_sent_ = false;
    bool check_first_sent_ = false, check_last_sent_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// SHA-256 of a file read in 64 KiB chunks, 64 lower-case hex digits. Throws
// core::CommandError "Failed to open file for hashing: ..." or "Read error: ...".
std::string sha256_file(const std::filesystem::path& path, const ByteProgress& progress = {});
// The same as one job on the blocking-work pool; a job that ends abnormally is
// "SHA-256 task join error: <error>".
std::string sha256_file_blocking(runtime::Runtime& rt, const std::filesystem::path& path,
                                 const ByteProgress& progress = {});
// Same for a descriptor the caller owns (read from its current offset).
std::string sha256_fd(int fd, const ByteProgress& progress = {});

// Renames `from` to `to` unless `to` already exists: false when the name is
// taken, and nothing is replaced. Throws std::system_error for any other failure.
using platform::rename_no_replace;

// Moves a finished temporary file to `wanted` without ever replacing a file:
// when the name is taken, "<stem>_2<ext>", "<stem>_3<ext>", ... are tried in
// turn. Returns the final path. Throws std::system_error when the move fails
// for another reason (the temporary file is then left for the caller).
std::filesystem::path move_into_place_no_replace(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& wanted);

// Copies the source backup's manifest beside a copy, with `filename` set to
// the copy's name, written durably. A missing source manifest is passed
// over; one that is there but does not read is logged and its text
// returned, for the caller's answer (the copy then carries none). A manifest
// that cannot be written throws core::CommandError "Failed to write
// manifest: ...".
std::optional<std::string> carry_over_manifest(const std::filesystem::path& source, const std::filesystem::path& copy,
                                               const std::string& copy_file_name);

// The whole of a small file (a manifest, the restore marker) as text; none,
// with the reason in `why`, when it cannot be read. Only a regular file is
// opened for reading, so a pipe or a device in its place is passed over at
// once ("not a regular file"), never waited on.
std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string& why);

// Whether the path can be read as a file-system entry (a link counts as
// itself, not as what it points to).
bool entry_exists(const std::filesystem::path& p);

// The runtime whose blocking-work pool takes file work off the workers.
runtime::Runtime& blocking_runtime(core::SharedStates& states);

}  // namespace talvenora::backup
