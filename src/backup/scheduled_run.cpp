#include "backup/scheduled_run.hpp"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "backup/checked_copy.hpp"
#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/manual.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/sqlite.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/readable_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

constexpr const char* kPrefix = "talvenora_backup_";
constexpr const char* kProbe = ".talvenora_backup_probe";
constexpr chr::hours kStaleTemporary{1};

std::string scheduled_errno_text(int err) {
    return std::generic_category().message(err);
}

void scheduled_remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

[[noreturn]] void fail(const core::CommandError& refusal, const char* kind) {
    throw BackupRunFailure(refusal, kind);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string scheduled_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

core::CommandError not_writable(int err) {
    return core::refusal("DESTINATION_NOT_WRITABLE", {scheduled_errno_text(err)});
}

// Step 1: the folder exists, is a folder, and takes a small file.
void validate_destination(const fs::path& dir, const std::string& shown) {
    const auto st = platform::entry_status(dir);
    if (!st) fail(core::refusal("DESTINATION_FOLDER_DOES_NOT_EXIST", {shown}), kDestinationUnavailable);
    if (!st->folder) fail(core::refusal("DESTINATION_NOT_FOLDER", {shown}), kDestinationUnavailable);
    if (const int err = platform::probe_small_write(dir / kProbe)) fail(not_writable(err), kDestinationUnavailable);
}

// The blocking-work pool the run was given; a run without one is a caller's
// fault, reported like any other failure of the run.
runtime::Runtime& workers(const RunEnvironment& env) {
    if (!env.runtime) throw std::logic_error("a backup run needs the blocking-work pool");
    return *env.runtime;
}

}  // namespace

core::Json to_json(const ScheduledBackupResult& r) {
    core::Json j = core::Json::object();
    j["success"] = true;
    j["filename"] = r.filename;
    j["path"] = r.path;
    j["size_bytes"] = r.size_bytes;
    j["sha256"] = r.sha256;
    j["manifest_path"] = r.manifest_path;
    j["pruned"] = r.pruned;
    j["ran_at"] = r.ran_at;
    return j;
}

namespace {

// Whether `name` is one of the temporary files a backup or a restore makes,
// or a companion of one: "<final>.<uuid>.tmp", SQLite's "-journal", "-wal"
// and "-shm" beside it (or beside a ".db" that is gone), and the durable
// writer's ".<final>.tmp-<hex>".
bool temporary_name(int dfd, const std::string& name) {
    std::string base = name;
    bool sidecar = false;
    for (const std::string tail : {"-journal", "-wal", "-shm"}) {
        if (ends_with(base, tail)) {
            base.resize(base.size() - tail.size());
            sidecar = true;
            break;
        }
    }
    if (ends_with(base, ".tmp")) return true;
    if (base.starts_with(".") && base.find(".tmp-") != std::string::npos) return true;
    if (!sidecar || !ends_with(scheduled_lower(base), ".db")) return false;
    return !platform::entry_status_at(dfd, base.c_str(), false) && errno == ENOENT;
}

bool our_name(std::string_view name) {
    if (name.starts_with(".")) name.remove_prefix(1);
    return name.starts_with(kPrefix) || name.starts_with("imported_backup_") || name.starts_with("pre_restore_");
}

}  // namespace

void sweep_temporaries_written_before(const fs::path& folder, core::TimePoint cutoff) {
    platform::FolderEntries d(folder);
    if (!d.ok()) return;
    const int dfd = d.fd();
    std::vector<std::string> names;
    while (auto name = d.next()) names.push_back(std::move(*name));
    for (const std::string& name : names) {
        if (!core::valid_utf8(name) || !our_name(name)) continue;
        bool stray = temporary_name(dfd, name);
        if (!stray) {
            // A manifest or companion whose backup never arrived.
            for (const std::string tail : {".manifest.json", ".attachments"}) {
                if (!ends_with(name, tail)) continue;
                const std::string backup = name.substr(0, name.size() - tail.size());
                stray = ends_with(scheduled_lower(backup), ".db") &&
                        !platform::entry_status_at(dfd, backup.c_str(), false) && errno == ENOENT;
            }
        }
        if (!stray) continue;
        const auto st = platform::entry_status_at(dfd, name.c_str(), false);
        if (!st || !st->regular) continue;
        const core::TimePoint written{chr::duration_cast<core::TimePoint::duration>(
            chr::seconds(st->modified_seconds) + chr::nanoseconds(st->modified_nanoseconds))};
        if (written <= cutoff) platform::remove_file_at(dfd, name.c_str());
    }
}

void sweep_stale_temporaries(const fs::path& folder, core::TimePoint now) {
    sweep_temporaries_written_before(folder, now - kStaleTemporary);
}

namespace {

// The record of made backups is read, changed and written back one change at
// a time, so two runs never each drop the other's record.
runtime::Serialiser& record_turns() {
    static runtime::Serialiser s("the record of made backups");
    return s;
}

fs::path made_backups_file() {
    return platform::local_app_data_dir() / "backup-records.json";
}

std::vector<MadeBackup> load_made_backups_locked() {
    std::vector<MadeBackup> out;
    try {
        std::ifstream in(made_backups_file(), std::ios::binary);
        if (!in) return out;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        core::Json all = core::parse_strict(text);
        if (!all.is_array()) return out;
        for (const auto& r : all) {
            if (!r.is_object()) continue;
            MadeBackup m;
            m.folder = r.value("folder", std::string());
            m.filename = r.value("filename", std::string());
            m.size_bytes = r.value("size_bytes", std::uint64_t{0});
            m.sha256 = r.value("sha256", std::string());
            m.source_db = r.value("source_db", std::string());
            if (m.folder.empty() || m.filename.empty() || m.sha256.size() != 64) continue;
            out.push_back(std::move(m));
        }
    } catch (const std::exception&) {
        // An unreadable record lets pruning delete nothing.
    }
    return out;
}

void save_made_backups_locked(const std::vector<MadeBackup>& all) {
    core::Json out = core::Json::array();
    for (const auto& m : all) {
        core::Json r = core::Json::object();
        r["folder"] = m.folder;
        r["filename"] = m.filename;
        r["size_bytes"] = m.size_bytes;
        r["sha256"] = m.sha256;
        r["source_db"] = m.source_db;
        out.push_back(std::move(r));
    }
    platform::write_file_replace(made_backups_file(), out.dump(), 0600);
}

enum class Match { Same, Gone, Different };

// Whether `name` in the folder behind `dfd` is still the recorded file: a
// regular file (not a link) of the recorded size and SHA-256. With `hash`
// false only the kind and size are compared.
Match matches_record(int dfd, const MadeBackup& m, bool hash) {
    // A pipe or a device under the recorded name is not opened for reading
    // (that could wait for ever): it is simply not the recorded file.
    platform::ReadableFile file = platform::open_regular_file(m.filename, dfd, O_NOFOLLOW);
    if (file.error == ENOENT) return Match::Gone;
    const platform::UniqueFd& fd = file.fd;
    if (fd.get() < 0) return Match::Different;
    const auto st = platform::entry_status_of(fd.get());
    if (!st) return Match::Different;
    if (st->size != m.size_bytes) return Match::Different;
    if (!hash) return Match::Same;
    std::string actual;
    try {
        actual = sha256_fd(fd.get());
    } catch (const std::exception&) {
        return Match::Different;
    }
    if (scheduled_lower(actual) != scheduled_lower(m.sha256)) return Match::Different;
    // The name must still lead to the very file that was hashed.
    const auto now = platform::entry_status_at(dfd, m.filename.c_str(), false);
    if (!now || now->inode != st->inode || now->device != st->device) return Match::Different;
    return Match::Same;
}

}  // namespace

std::vector<MadeBackup> load_made_backups() {
    auto turn = record_turns().enter();
    return load_made_backups_locked();
}

void record_made_backup(const MadeBackup& made) {
    auto turn = record_turns().enter();
    auto all = load_made_backups_locked();
    std::erase_if(all, [&](const MadeBackup& m) { return m.folder == made.folder && m.filename == made.filename; });
    all.push_back(made);
    save_made_backups_locked(all);
}

std::uint64_t prune_old_backups(const fs::path& folder, std::int64_t retention, const std::string& source_db,
                                const std::string& just_made) {
    if (retention < 1) throw core::refusal("RETENTION_MUST_1");
    platform::FolderEntries d(folder);
    if (!d.ok()) throw core::refusal("FAILED_READ_DESTINATION", {scheduled_errno_text(errno)});
    const int dfd = d.fd();
    const std::string key = lossy_path_text(folder);

    auto turn = record_turns().enter();
    auto all = load_made_backups_locked();
    std::vector<std::size_t> forget;
    std::uint64_t deleted = 0;
    std::int64_t kept = 0;
    // Newest first: the first `retention` that are still there stay.
    for (std::size_t i = all.size(); i-- > 0;) {
        const MadeBackup& m = all[i];
        if (m.folder != key || m.source_db != source_db) continue;
        if (m.filename == just_made) {
            ++kept;
            continue;
        }
        const bool beyond = kept >= retention;
        const Match match = matches_record(dfd, m, beyond);
        if (match != Match::Same) {
            forget.push_back(i);  // not ours any more: left as it is
            continue;
        }
        if (!beyond) {
            ++kept;
            continue;
        }
        if (!platform::remove_file_at(dfd, m.filename.c_str())) continue;
        scheduled_remove_quietly(manifest_path_for(folder / m.filename));
        scheduled_remove_quietly(companion_path_for(folder / m.filename));
        forget.push_back(i);
        ++deleted;
    }
    if (!forget.empty()) {
        std::sort(forget.begin(), forget.end());
        for (auto it = forget.rbegin(); it != forget.rend(); ++it)
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(*it));
        try {
            save_made_backups_locked(all);
        } catch (const std::exception& e) {
            core::log_warn("[backup] could not update the record of backups made: {}", e.what());
        }
    }
    return deleted;
}

ScheduledBackupResult run_backup_to_destination(db::Pool& pool, const std::string& destination,
                                                const std::string& source_db, std::int64_t retention,
                                                const RunEnvironment& env, std::uint32_t schema_version) {
    db::UnboundedReads unbounded;  // a backup must finish however long it takes
    ProgressSender progress(env.events, "backup");
    const fs::path dir(destination);

    // 1. The folder exists, is a folder and can be written.
    progress.phase("Validating destination");
    validate_destination(dir, destination);

    // 2. Leftovers of runs that ended abruptly.
    sweep_stale_temporaries(dir, core::Clock::now());

    // 3. Only a sound database is backed up: the integrity check of the
    // copy's bytes runs beside the copy (step 5) and a copy that fails it is
    // never kept.
    progress.phase("Verifying source integrity");

    // 4. Names.
    const core::TimePoint moment = core::Clock::now();
    const std::string filename = kPrefix + file_stamp(moment) + ".db";
    const std::string ran_at = core::rfc3339(moment);
    const fs::path final_path = dir / filename;
    const fs::path manifest_path = manifest_path_for(final_path);
    std::string suffix = core::new_uuid();
    std::erase(suffix, '-');
    const fs::path temp_backup = dir / (filename + "." + suffix + ".tmp");
    const std::string final_text = lossy_path_text(final_path);
    const core::CommandError clash = core::refusal("BACKUP_TIMESTAMP_ALREADY_EXISTS", {final_text});

    // 5. The copy.
    progress.phase("Vacuuming to destination");
    CopyResult copy;
    try {
        copy = export_checked_copy(pool, temp_backup, progress.meter(), progress.check_meter());
    } catch (const IntegrityFailure& e) {
        scheduled_remove_quietly(temp_backup);
        fail(e, kIntegrityFailed);
    } catch (const std::exception& e) {
        scheduled_remove_quietly(temp_backup);
        fail(core::refusal("VACUUM_INTO_FAILED", {e.what()}), kWriteFailed);
    }

    // 6. Its checksum (known already when the copy hashed what it wrote).
    progress.phase("Computing checksum");
    std::string sha256;
    if (copy.sha256) {
        sha256 = *copy.sha256;
    } else {
        try {
            sha256 = sha256_file_blocking(workers(env), temp_backup, progress.meter());
        } catch (const std::exception& e) {
            fail(db::refusal_or_fault("[backup] the backup's checksum", e), kUnknownFailure);
        }
    }

    // 7. Its size.
    std::uint64_t size = 0;
    {
        std::error_code ec;
        const auto n = fs::file_size(temp_backup, ec);
        if (ec) fail(core::refusal("FAILED_STAT_TEMP_BACKUP", {ec.message()}), kUnknownFailure);
        size = static_cast<std::uint64_t>(n);
    }

    // A backup of the same second already there: nothing of it is touched,
    // its companion included.
    if (entry_exists(final_path)) {
        scheduled_remove_quietly(temp_backup);
        fail(clash, kUnknownFailure);
    }

    // 8. The attachments companion, beside the final name.
    progress.phase("Backing up imaging");
    std::optional<AttachmentsCompanion> companion;
    if (env.app_data) {
        try {
            companion = write_attachments_companion(workers(env), pool, *env.app_data, final_path, progress.meter());
        } catch (const std::exception& e) {
            scheduled_remove_quietly(temp_backup);
            fail(core::refusal("ATTACHMENTS_COMPANION_BACKUP_FAILED", {e.what()}), kWriteFailed);
        }
    }
    auto drop_written = [&] {
        scheduled_remove_quietly(temp_backup);
        if (companion) scheduled_remove_quietly(companion->path);
    };

    // 9. The manifest.
    progress.phase("Writing manifest");
    BackupManifest manifest;
    manifest.filename = filename;
    manifest.created_at = ran_at;
    manifest.size_bytes = size;
    manifest.sha256 = sha256;
    manifest.source_db = source_db;
    manifest.app_version = kAppVersion;
    manifest.schema_version = schema_version;
    if (companion) {
        manifest.attachments_filename = companion->filename;
        manifest.attachments_sha256 = companion->sha256;
    }
    manifest.key_recovery = carried_key_recovery();
    std::string manifest_text;
    try {
        manifest_text = serialize_backup_manifest(manifest);
    } catch (const std::exception& e) {
        drop_written();
        fail(core::refusal("FAILED_SERIALIZE_MANIFEST", {e.what()}), kWriteFailed);
    }
    // 10. to 12. Into place, never over another backup: the manifest first
    // (synced, moved in without replacing, its folder synced) and the backup
    // last, so no backup is ever seen without its manifest.
    if (entry_exists(final_path)) {
        drop_written();
        fail(clash, kUnknownFailure);
    }
    progress.phase("Finalizing backup");
    try {
        platform::write_file_new(manifest_path, manifest_text, 0644);
    } catch (const platform::FileError& e) {
        drop_written();
        if (entry_exists(manifest_path)) fail(clash, kUnknownFailure);
        fail(core::refusal("FAILED_WRITE_MANIFEST", {e.what()}), kWriteFailed);
    }
    try {
        if (!rename_no_replace(temp_backup, final_path)) {
            scheduled_remove_quietly(manifest_path);
            drop_written();
            fail(clash, kUnknownFailure);
        }
    } catch (const std::system_error& e) {
        scheduled_remove_quietly(manifest_path);
        drop_written();
        fail(core::refusal("FAILED_FINALIZE_BACKUP", {e.code().message()}), kWriteFailed);
    }

    // 13. The record that lets a later prune delete this backup, then the
    // prune. Neither failing fails the backup.
    try {
        record_made_backup({lossy_path_text(dir), filename, size, sha256, source_db});
    } catch (const std::exception& e) {
        core::log_error("[backup] could not record the backup made: {}", e.what());
    }
    progress.phase("Pruning old backups");
    std::uint64_t pruned = 0;
    try {
        pruned = prune_old_backups(dir, retention, source_db, filename);
    } catch (const std::exception& e) {
        core::log_error("[backup] prune_old_backups failed: {}", e.what());
    }

    ScheduledBackupResult r;
    r.filename = filename;
    r.path = final_text;
    r.size_bytes = size;
    r.sha256 = sha256;
    r.manifest_path = lossy_path_text(manifest_path);
    r.pruned = pruned;
    r.ran_at = ran_at;
    return r;
}

}  // namespace talvenora::backup
