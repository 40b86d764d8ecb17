#include "backup/restore.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "backup/carried_key.hpp"
#include "backup/commands.hpp"
#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/manual.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/ids.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/startup.hpp"
#include "db/wal.hpp"
#include "db/write_queue.hpp"
#include "db/write_refusal.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/readable_file.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;
using core::CommandError;
using core::Json;

namespace restore_testing {
std::function<void(std::string_view)>& fault_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
}  // namespace restore_testing

namespace {

constexpr const char* kMarkerName = "pending_restore.txt";
constexpr const char* kPersonalDb = "personal.db";

// A blocking job that ended abnormally (threw instead of reporting).
// The job's name ends its join text: "<job> task join error: <error>".
struct JoinError : std::runtime_error {
    JoinError(const std::string& job, const std::string& error)
        : std::runtime_error(job + " task join error: " + error),
          refusal(core::refusal("TASK_JOIN_ERROR", {job, error})) {}
    core::CommandError refusal;
};

// The value of a blocking job, or the failure it reported.
struct JobResult {
    std::string value;
    std::optional<std::string> error;
    std::optional<core::CommandError> refusal = std::nullopt;  // the failure's refusal, when it was one
};

// Runs `work` as one job on the blocking-work pool and waits for it. Ordinary
// failures come back in the result; an exception leaving the job is its
// abnormal end, thrown as JoinError "<job_name> task join error: <error>".
template <class F>
JobResult blocking_job(runtime::Runtime& rt, const char* name, const std::string& job_name, F work) {
    auto job = rt.spawn_blocking([name, work = std::move(work)]() mutable -> JobResult {
        if (auto& hook = restore_testing::fault_hook()) hook(name);
        return work();
    });
    try {
        return job.get();
    } catch (const std::exception& e) {
        throw JoinError(job_name, e.what());
    }
}

// As blocking_job, run on the calling thread (for work that needs what this
// thread holds).
template <class F>
JobResult job_here(const char* name, const std::string& job_name, F work) {
    try {
        if (auto& hook = restore_testing::fault_hook()) hook(name);
        return work();
    } catch (const std::exception& e) {
        throw JoinError(job_name, e.what());
    }
}

JobResult hash_job(runtime::Runtime& rt, const char* name, const std::string& job_name, const fs::path& path) {
    return blocking_job(rt, name, job_name, [path]() -> JobResult {
        try {
            return {sha256_file(path), std::nullopt};
        } catch (const CommandError& e) {
            return {{}, std::string(e.what()), e};
        }
    });
}

bool hash_matches(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string restore_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void restore_remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Makes a rename or removal in `folder` durable. The step itself is done
// either way, so a folder that cannot be synced is logged, not failed.
void sync_folder_quietly(const fs::path& folder) {
    try {
        platform::sync_folder(folder);
    } catch (const std::exception& e) {
        core::log_warn("[restore] the folder {} could not be synced: {}", folder.string(), e.what());
    }
}

// Copies `from` to `to`, which must not exist; the copy is synced.
std::optional<std::string> copy_new_file(int from_fd, const fs::path& to) {
    if (const int err = platform::copy_to_new_file(from_fd, to)) return std::generic_category().message(err);
    return std::nullopt;
}

std::optional<std::string> copy_path_to_new_file(const fs::path& from, const fs::path& to) {
    platform::ReadableFile in = platform::open_regular_file(from);
    if (!in.regular && in.error == 0) return std::string(platform::kNotRegularFileReason);
    if (in.fd.get() < 0) return std::generic_category().message(in.error);
    return copy_new_file(in.fd.get(), to);
}

// The open file's name ("" when its path has none). Throws CommandError.
struct ActiveFile {
    fs::path path;
    std::string name;
};
ActiveFile active_file(const core::SharedStates& states) {
    ActiveFile a;
    try {
        a.path = db::active_database_path(states);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    a.name = a.path.has_filename() ? lossy_path_text(a.path.filename()) : std::string();
    return a;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The schema version of the open backup (its user_version, 0 when negative).
std::int64_t backup_schema_version(db::Connection& backup) {
    return std::max<std::int64_t>(backup.query_int("PRAGMA user_version"), 0);
}

// A database file from a newer version of this program cannot be opened once
// restored, so it is refused before anything is prepared, in the words the
// manifest's own schema check uses.
void refuse_newer_schema(db::Connection& backup) {
    const std::int64_t version = backup_schema_version(backup);
    if (version <= static_cast<std::int64_t>(kSchemaVersion)) return;
    throw CommandError("CANNOT_RESTORE_BACKUP_MADE_TALVENORA",
                       "Cannot restore: this backup was made with Talvenora schema v" + std::to_string(version) +
                           " (this app supports up to v" + std::to_string(kSchemaVersion) +
                           "). Update Talvenora first, then retry the restore.",
                       {std::to_string(version), std::to_string(kSchemaVersion)});
}

bool rebuilt_at_open(const std::string& type, const std::string& name) {
    if (type != "trigger") return false;
    return name.rfind("sync_capture_", 0) == 0 || name == "patients_search_ai" || name == "patients_search_au" ||
           name == "patients_search_ad" || name == "patients_search_trigrams_ai" ||
           name == "patients_search_trigrams_ad";
}

// The backup opened for checking, and whether it needed a key: this
// device's, or the key its manifest carries for the practice's owner.
struct OpenedBackup {
    db::Connection conn;
    bool keyed = false;
    std::optional<db::SecretBytes> carried;
};
OpenedBackup open_backup(const fs::path& path) {
    OpenedBackup out;
    BackupOpening opening = open_backup_anywhere(path, path);
    out.conn = std::move(opening.conn);
    out.carried = std::move(opening.carried);
    if (out.carried) {
        out.keyed = true;
        return out;
    }
    try {
        out.keyed = db::probe_database("sqlite:" + path.string() + "?mode=ro", db::get_or_create_db_key());
    } catch (const std::exception&) {
        out.keyed = false;
    }
    return out;
}

// The checks a backup with a manifest passes at preparation.
void check_with_manifest(runtime::Runtime& rt, const fs::path& backup, const fs::path& manifest_path,
                         const std::string& active_name) {
    std::string error;
    auto text = read_file_text(manifest_path, error);
    if (!text) throw core::refusal("FAILED_READ_MANIFEST", {error});
    BackupManifest m;
    try {
        m = parse_backup_manifest(*text);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_PARSE_MANIFEST", e);
    }
    if (m.schema_version > kSchemaVersion)
        throw core::refusal("CANNOT_RESTORE_BACKUP_MADE_TALVENORA",
                            {std::to_string(m.schema_version), std::to_string(kSchemaVersion)});
    JobResult hash;
    try {
        hash = hash_job(rt, "sha256", "SHA-256", backup);
    } catch (const JoinError& e) {
        throw e.refusal;
    }
    if (hash.refusal) throw *hash.refusal;
    if (!hash_matches(hash.value, m.sha256))
        throw core::refusal("BACKUP_INTEGRITY_CHECK_FAILED_EXPECTED", {m.sha256, hash.value});
    if (!m.source_db.empty() && !active_name.empty() && m.source_db != active_name)
        throw core::refusal("CANNOT_RESTORE_BACKUP_MADE_ORGANIZATION", {m.source_db, active_name});
}

// What the backup's own file shows: a file that opens without the key
// carries no proof of where it came from, and a schema with foreign triggers
// or views is never adopted. `unreadable_refusal` replaces the reason a file
// cannot be read, when given. `whole_file` adds SQLite's integrity check of
// every page, so a damaged backup is refused before anything is prepared.
// Returns the key the manifest carries when the backup opens only with it
// (the check of every page is then left to the copy re-encrypted for this
// computer, which is the one restored).
std::optional<db::SecretBytes> check_backup_file(const fs::path& backup, bool acknowledged,
                                                 const std::optional<CommandError>& unreadable_refusal,
                                                 bool whole_file) {
    auto unreadable = [&](const std::exception& e) {
        return unreadable_refusal ? *unreadable_refusal
                                  : core::refusal("CANNOT_RESTORE_BACKUP_NOT_READABLE", {e.what()});
    };
    OpenedBackup opened;
    std::vector<std::string> foreign;
    try {
        opened = open_backup(backup);
        refuse_newer_schema(opened.conn);
        foreign = foreign_triggers_and_views(opened.conn);
    } catch (const CommandError&) {
        throw;  // the missing key or the newer schema, said as such
    } catch (const std::exception& e) {
        throw unreadable(e);
    }
    if (!opened.keyed && !acknowledged) throw core::refusal("RESTORE_UNVERIFIED_PROVENANCE");
    if (!foreign.empty()) throw core::refusal("CANNOT_RESTORE_BACKUP_HOLDS_DATABASE", {join_names(foreign)});
    if (!whole_file || opened.carried) return std::move(opened.carried);
    try {
        check_integrity(opened.conn);
    } catch (const DamagedDatabase& e) {
        throw damaged_backup_refusal(e.problems);
    } catch (const std::exception& e) {
        throw core::refusal("CANNOT_RESTORE_BACKUP_DAMAGED", {e.what()});
    }
    return std::nullopt;
}

// The manifest checks when a manifest lies beside the backup, the provenance
// rule otherwise.
void check_provenance(runtime::Runtime& rt, const core::SharedStates& states, const fs::path& backup,
                      bool acknowledged) {
    const fs::path manifest = manifest_path_for(backup);
    const std::string active_name = active_file(states).name;
    if (entry_exists(manifest)) {
        check_with_manifest(rt, backup, manifest, active_name);
    } else if (needs_provenance_ack(active_name, acknowledged)) {
        throw core::refusal("RESTORE_UNVERIFIED_PROVENANCE");
    }
}

// Copies the main file of `conn` byte for byte through SQLite's own handle of
// it, so that no second descriptor of the file is opened and closed (which
// would drop this process's locks on it).
void copy_main_file(db::Connection& conn, const fs::path& to) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        throw std::runtime_error("the database file is not reachable");
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        throw std::runtime_error("the database file size is unknown");
    platform::UniqueFd out = platform::create_new_file(to, 0600);
    if (out.get() < 0) throw std::system_error(errno, std::generic_category());
    std::vector<unsigned char> buf(1 << 20);
    for (sqlite3_int64 done = 0; done < size;) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - done));
        int rc = file->pMethods->xRead(file, buf.data(), n, done);
        if (rc != SQLITE_OK) throw std::runtime_error("read of the database file failed (" + std::to_string(rc) + ")");
        platform::write_all_at(out.get(), buf.data(), static_cast<std::size_t>(n), static_cast<std::uint64_t>(done));
        done += n;
    }
    if (!platform::sync_data(out.get())) throw std::system_error(errno, std::generic_category());
    if (!platform::close_file(out)) throw std::system_error(errno, std::generic_category());
}

// Whether the file opens here, with this computer's key or as plaintext.
bool opens_on_this_computer(const fs::path& file) {
    const std::string url = "sqlite:" + file.string() + "?mode=ro";
    try {
        if (db::probe_database(url, db::get_or_create_db_key())) return true;
    } catch (const std::exception&) {
        // Not with this computer's key: tried as plaintext next.
    }
    return db::probe_database(url, std::nullopt);
}

// The safety copy of the open database, moved into place under `wanted`
// without replacing anything; returns its final path.
fs::path write_safety_copy(runtime::Runtime& rt, const core::SharedStates& states, const fs::path& active,
                           const fs::path& wanted) {
    const fs::path temporary = temporary_path_for(wanted);
    std::optional<std::string> snapshot_error;
    try {
        if (auto& hook = restore_testing::fault_hook()) hook("snapshot");
        auto pool = db::current_pool(states);
        if (!pool) throw std::runtime_error("no database is open");
        export_database_copy(*pool, temporary);
    } catch (const std::exception& e) {
        snapshot_error = e.what();
    }
    const fs::path temporary_log(temporary.string() + "-wal");
    bool with_log = false;
    if (snapshot_error && !opens_on_this_computer(active)) {
        // The open database's key is not here (the credential store lost
        // it): nothing here can write the file, so its bytes are the copy,
        // with its write-ahead log beside it, which may hold its latest rows
        // should the key turn up.
        restore_remove_quietly(temporary);
        const fs::path log(active.string() + "-wal");
        with_log = entry_exists(log);
        JobResult copied;
        try {
            copied = blocking_job(rt, "safety-copy", "Safety-copy",
                                  [active, temporary, log, temporary_log, with_log]() -> JobResult {
                                      auto failure = copy_path_to_new_file(active, temporary);
                                      if (!failure && with_log) failure = copy_path_to_new_file(log, temporary_log);
                                      if (failure) return {{}, *failure};
                                      return {};
                                  });
        } catch (const JoinError& e) {
            restore_remove_quietly(temporary);
            restore_remove_quietly(temporary_log);
            throw e.refusal;
        }
        if (copied.error) {
            restore_remove_quietly(temporary);
            restore_remove_quietly(temporary_log);
            throw core::refusal("FAILED_CREATE_SAFETY_BACKUP", {*copied.error});
        }
        snapshot_error.reset();
    }
    if (snapshot_error) {
        restore_remove_quietly(temporary);
        // A byte copy of a file in use holds every committed row only while
        // the file is held still: its log folded in and its writers waiting.
        JobResult copied;
        try {
            // On this thread: it holds the writers' turn, which the hold
            // takes too; on any other thread the hold would wait behind it.
            copied = job_here("safety-copy", "Safety-copy", [active, temporary]() -> JobResult {
                try {
                    {
                        db::FileCopyHold hold(db::db_connect_options("sqlite:" + active.string() + "?mode=rw"));
                        copy_main_file(hold.connection(), temporary);
                    }
                    // The copied header may name a write-ahead log; the copy
                    // is left in rollback-journal mode so that it opens
                    // read-only by itself, as every backup does.
                    db::ConnectOptions o;
                    o.path = temporary;
                    o.key = db::get_or_create_db_key();
                    o.create = false;
                    o.foreign_keys = false;
                    db::Connection::open(o).execute("PRAGMA journal_mode = DELETE");
                    db::remove_sqlite_sidecars(temporary);
                    return {};
                } catch (const std::exception& e) {
                    return {{}, std::string(e.what())};
                }
            });
        } catch (const JoinError& e) {
            restore_remove_quietly(temporary);
            throw e.refusal;
        }
        if (copied.error) {
            restore_remove_quietly(temporary);
            throw core::refusal("FAILED_CREATE_SAFETY_BACKUP",
                                {*copied.error + " (consistent snapshot also failed: " + *snapshot_error + ")"});
        }
    }
    fs::path placed;
    try {
        placed = move_into_place_no_replace(temporary, wanted);
    } catch (const std::system_error& e) {
        restore_remove_quietly(temporary);
        restore_remove_quietly(temporary_log);
        throw core::refusal("FAILED_CREATE_SAFETY_BACKUP", {e.code().message()});
    }
    if (with_log) {
        std::error_code ec;
        fs::rename(temporary_log, fs::path(placed.string() + "-wal"), ec);
        if (ec) {
            restore_remove_quietly(temporary_log);
            core::log_warn("[restore] the safety copy {} was written without its write-ahead log: {}",
                           lossy_path_text(placed), ec.message());
        }
    }
    return placed;
}

bool copy_companion_beside(runtime::Runtime& rt, const fs::path& source, const fs::path& destination) {
    const fs::path from = companion_path_for(source), to = companion_path_for(destination);
    if (!entry_exists(from)) return false;
    JobResult copied;
    try {
        copied = blocking_job(rt, "companion-copy", "Imaging copy", [from, to]() -> JobResult {
            std::error_code e;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
            if (e) return {{}, e.message()};
            return {};
        });
    } catch (const JoinError& e) {
        throw e.refusal;
    }
    if (copied.error) throw core::refusal("FAILED_COPY_IMAGING_ORIGINALS", {*copied.error});
    return true;
}

// The manifest beside `backup`; none when it is missing or does not read.
std::optional<BackupManifest> manifest_beside(const fs::path& backup) {
    std::string error;
    auto text = read_file_text(manifest_path_for(backup), error);
    if (!text) return std::nullopt;
    try {
        return parse_backup_manifest(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A backup that opens only with the key its manifest carries, re-encrypted
// with this computer's key into the backup directory as
// "imported_backup_<stamp>.db" with its companion, likewise re-encrypted, and
// a manifest of its own; the database key of this computer stays what it is,
// so every file it already encrypts stays readable. `bytes` is the checked
// database file, `original` where its manifest and companion lie. Returns the
// staged file name; nothing is left behind on failure.
std::string stage_for_this_computer(runtime::Runtime& rt, const fs::path& bytes, const fs::path& original,
                                    const db::SecretBytes& key) {
    const fs::path wanted = backup_dir() / ("imported_backup_" + file_stamp(core::Clock::now()) + ".db");
    auto reencrypt = [&](const char* name, const fs::path& from, const fs::path& to) {
        JobResult done;
        try {
            done = blocking_job(rt, name, "Re-encrypt", [from, to, key]() -> JobResult {
                try {
                    reencrypt_for_this_computer(from, key, to);
                    return {};
                } catch (const std::exception& e) {
                    return {{}, std::string(e.what())};
                }
            });
        } catch (const JoinError& e) {
            restore_remove_quietly(to);
            throw e.refusal;
        }
        if (done.error) throw core::refusal("FAILED_STAGE_BACKUP", {*done.error});
    };
    const fs::path temporary = temporary_path_for(wanted);
    reencrypt("reencrypt", bytes, temporary);
    fs::path staged;
    try {
        staged = move_into_place_no_replace(temporary, wanted);
    } catch (const std::system_error& e) {
        restore_remove_quietly(temporary);
        throw core::refusal("FAILED_STAGE_BACKUP", {e.code().message()});
    }
    const std::string staged_name = file_name_text(staged).value_or("imported_backup.db");
    std::optional<AttachmentsCompanion> companion;
    try {
        const fs::path from = companion_path_for(original);
        if (entry_exists(from)) {
            const fs::path to = companion_path_for(staged);
            const fs::path companion_temporary = temporary_path_for(to);
            reencrypt("companion-reencrypt", from, companion_temporary);
            restore_remove_quietly(to);
            std::error_code ec;
            fs::rename(companion_temporary, to, ec);
            if (ec) {
                restore_remove_quietly(companion_temporary);
                throw core::refusal("FAILED_COPY_IMAGING_ORIGINALS", {ec.message()});
            }
            companion = AttachmentsCompanion{to, file_name_text(to).value_or(staged_name + ".attachments"),
                                             sha256_file_blocking(rt, to)};
        }
        const auto source = manifest_beside(original);
        const std::string created_at =
            source ? source->created_at
                   : core::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(core::Clock::now()));
        write_backup_manifest(rt, staged, staged_name, source ? source->source_db : std::string(), created_at,
                              companion);
    } catch (...) {
        restore_remove_quietly(staged);
        restore_remove_quietly(companion_path_for(staged));
        restore_remove_quietly(manifest_path_for(staged));
        throw;
    }
    return staged_name;
}

}  // namespace

Json to_json(const RestoreResult& r) {
    Json j = Json::object();
    j["success"] = r.success;
    j["message"] = r.message;
    j["requires_restart"] = r.requires_restart;
    if (r.manifest_warning) j["manifest_warning"] = *r.manifest_warning;
    return j;
}

std::string damaged_backup_text(std::size_t problems) {
    return "This backup is damaged (" + std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
           " found); it was not restored.";
}

CommandError damaged_backup_refusal(std::size_t problems) {
    if (problems == 1) return core::refusal("BACKUP_DAMAGED_1_PROBLEM_FOUND");
    return core::refusal("BACKUP_DAMAGED_PROBLEMS_FOUND_NOT", {std::to_string(problems)});
}

bool needs_provenance_ack(const std::string& active_file_name, bool acknowledged) {
    if (acknowledged) return false;
    const std::string trimmed = core::trim(active_file_name);
    return !(trimmed.empty() || trimmed == kPersonalDb);
}

std::vector<std::string> foreign_triggers_and_views(db::Connection& backup) {
    std::vector<std::string> out;
    const auto& known = db::schema_step_triggers_and_views();
    auto st = backup.prepare("SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')");
    while (st.step()) {
        const std::string type = st.text(0), name = st.text(1);
        if (rebuilt_at_open(type, name)) continue;
        const std::string sql = core::trim(st.text(2));
        const bool written_by_steps = std::any_of(
            known.begin(), known.end(), [&](const auto& k) { return k.first == name && core::trim(k.second) == sql; });
        if (!written_by_steps) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

core::CommandError restore_waiting_refusal() {
    return CommandError(std::string(core::kRestorePending), kRestoreWaiting);
}

namespace {

// Present in the shared states once this run has prepared a restore: the
// open database then refuses every write until the restart, and another
// preparation could only fail on its safety copy (saying the refusal twice).
struct PreparedRestore {};

void refuse_second_preparation(const core::SharedStates& states) {
    if (states.try_get<PreparedRestore>()) throw restore_waiting_refusal();
}

}  // namespace

namespace {

// A backup file with its manifest and companion, as deleting a backup removes them.
void remove_backup_set(const fs::path& backup) {
    restore_remove_quietly(backup);
    db::remove_sqlite_sidecars(backup);
    restore_remove_quietly(manifest_path_for(backup));
    restore_remove_quietly(companion_path_for(backup));
}

// prepare_restore; `staged_here` when the backup is a copy this restore
// staged into the backup directory itself ("imported_backup_<stamp>.db").
RestoreResult prepare(core::SharedStates& states, core::EventBus* events, const std::string& file_name,
                      bool acknowledged, bool staged_here) {
    refuse_second_preparation(states);
    ProgressSender progress(events, "restore");
    progress.phase("Verifying backup");
    validate_backup_filename(file_name);
    const fs::path dir = backup_dir();
    const fs::path backup = dir / file_name;
    if (!entry_exists(backup)) throw core::refusal("BACKUP_FILE_NOT_FOUND", {file_name});
    runtime::Runtime& rt = blocking_runtime(states);
    std::optional<db::SecretBytes> carried;
    try {
        check_provenance(rt, states, backup, acknowledged);
        carried = check_backup_file(backup, acknowledged, {}, true);
    } catch (const CommandError&) {
        // A copy staged for this restore that its check refused (damaged, of
        // a newer version...) could never be restored: it goes, with its
        // manifest and companion, so the backup list does not offer it.
        if (staged_here) remove_backup_set(backup);
        throw;
    }
    if (carried) {
        // Made with another computer's key: the restore goes on with a copy
        // encrypted for this one, checked page by page as every backup is.
        const std::string staged = stage_for_this_computer(rt, backup, backup, *carried);
        return prepare(states, events, staged, true, true);
    }

    const ActiveFile active = active_file(states);
    const core::TimePoint moment = core::Clock::now();
    const fs::path wanted = dir / ("pre_restore_" + file_stamp(moment) + ".db");
    // Whatever the open database takes after its snapshot would be lost at
    // the restart, so its writers are refused from the snapshot on: the
    // writer holding the turn finishes first (and is in the snapshot), every
    // later one is refused, and a write answered "ok" is in the safety copy.
    // The turn is held until the marker is written; the snapshot runs on
    // this thread, which passes its own turn. A preparation that fails
    // lifts the refusal again.
    db::WriteTurn writers_turn(db::write_queue_for(active.path));
    db::refuse_writers(active.path, restore_waiting_refusal());
    struct LiftUnlessPrepared {
        const fs::path& file;
        bool prepared = false;
        ~LiftUnlessPrepared() {
            if (!prepared) db::allow_writers(file);
        }
    } refusal{active.path};
    std::optional<fs::path> safety_copy;
    if (entry_exists(active.path)) {
        progress.phase("Creating safety backup");
        const fs::path safety = write_safety_copy(rt, states, active.path, wanted);
        safety_copy = safety;
        const std::string created_at = core::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(moment));
        try {
            write_backup_manifest(rt, safety, file_name_text(safety).value_or("pre_restore.db"),
                                  active.name.empty() ? kPersonalDb : active.name, created_at, std::nullopt);
        } catch (const std::exception& e) {
            core::log_warn(
                "[restore] safety copy written to {} but its provenance manifest could not be stamped ({}); undoing "
                "this restore will ask you to confirm where the backup came from.",
                lossy_path_text(safety), e.what());
        }
    }

    fs::path app_data;
    try {
        app_data = platform::app_data_dir();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_GET_APP_DATA_FOLDER", e);
    }
    const std::string target = active.name.empty() ? kPersonalDb : active.name;
    // The marker is what the next start acts on: it must survive a power cut
    // once this command has answered. Its third line names the safety copy,
    // which the next start offers to put back should the restored database
    // not open.
    std::string marker_text = lossy_path_text(backup) + "\n" + target + "\n";
    if (safety_copy) marker_text += lossy_path_text(*safety_copy) + "\n";
    try {
        platform::write_file_replace(app_data / kMarkerName, marker_text, 0600);
    } catch (const platform::FileError& e) {
        throw db::refusal_behind_code("FAILED_CREATE_RESTORE_MARKER", e);
    }
    refusal.prepared = true;
    states.manage(std::make_shared<PreparedRestore>());
    return {true, "Restore prepared from " + file_name + ". Please restart the application to complete the restore.",
            true, std::nullopt};
}

}  // namespace

RestoreResult prepare_restore(core::SharedStates& states, core::EventBus* events, const std::string& file_name,
                              bool acknowledged) {
    return prepare(states, events, file_name, acknowledged, false);
}

RestoreResult restore_backup_from_path(core::SharedStates& states, core::EventBus* events, const std::string& path,
                                       bool acknowledged) {
    refuse_second_preparation(states);
    // Only a file chosen in a dialog of this session (or inside the saved
    // backup destination) is read.
    auto picked = platform::open_picked_file(path);
    if (!picked.granted) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
    if (picked.file.fd.get() < 0) {
        if (picked.file.error == ENOENT) throw core::refusal("BACKUP_NOT_FOUND", {path});
        throw core::refusal("FAILED_STAGE_BACKUP", {std::generic_category().message(picked.file.error)});
    }
    auto source = std::make_shared<platform::UniqueFd>(std::move(picked.file.fd));

    const CommandError not_a_database = core::refusal("SELECTED_FILE_NOT_VALID_SQLITE");
    try {
        BackupOpening probe = open_backup_anywhere(path, path);
        refuse_newer_schema(probe.conn);
    } catch (const CommandError&) {
        throw;  // the missing key or the newer schema, said as such
    } catch (const std::exception&) {
        throw not_a_database;
    }
    runtime::Runtime& rt = blocking_runtime(states);
    check_provenance(rt, states, path, acknowledged);
    // The whole-file check runs once, on the staged copy that is restored.
    const auto carried = check_backup_file(path, acknowledged, not_a_database, false);

    const fs::path dir = backup_dir();
    const fs::path wanted = dir / ("imported_backup_" + file_stamp(core::Clock::now()) + ".db");
    const fs::path temporary = temporary_path_for(wanted);
    JobResult copied;
    try {
        copied = blocking_job(rt, "stage", "Stage copy", [source, temporary]() -> JobResult {
            if (!platform::rewind_file(source->get())) return {{}, std::generic_category().message(errno)};
            auto failure = copy_new_file(source->get(), temporary);
            if (failure) return {{}, *failure};
            return {};
        });
    } catch (const JoinError& e) {
        restore_remove_quietly(temporary);
        throw e.refusal;
    }
    if (copied.error) {
        restore_remove_quietly(temporary);
        throw core::refusal("FAILED_STAGE_BACKUP", {*copied.error});
    }
    if (carried) {
        // The bytes read through the granted descriptor are what is
        // re-encrypted; the byte copy itself is of no use here afterwards.
        std::string staged_name;
        try {
            staged_name = stage_for_this_computer(rt, temporary, path, *carried);
        } catch (...) {
            restore_remove_quietly(temporary);
            throw;
        }
        restore_remove_quietly(temporary);
        return prepare(states, events, staged_name, true, true);
    }
    // Never over another staged copy: a marker may already name it.
    fs::path staged;
    try {
        staged = move_into_place_no_replace(temporary, wanted);
    } catch (const std::system_error& e) {
        restore_remove_quietly(temporary);
        throw core::refusal("FAILED_STAGE_BACKUP", {e.code().message()});
    }
    const std::string staged_name = staged.filename().string();
    bool companion = false;
    std::optional<std::string> manifest_warning;
    try {
        companion = copy_companion_beside(rt, path, staged);
        manifest_warning = carry_over_manifest(path, staged, staged_name);
    } catch (...) {
        restore_remove_quietly(staged);
        restore_remove_quietly(companion_path_for(staged));
        throw;
    }
    if (!companion && entry_exists(manifest_path_for(path)))
        core::log_warn(
            "[restore] no attachments companion beside {}: if this backup recorded imaging, the clinical records will "
            "restore without their full-resolution originals.",
            path);
    RestoreResult result = prepare(states, events, staged_name, true, true);
    result.manifest_warning = std::move(manifest_warning);
    return result;
}

core::Json to_json(const AppliedRestore& restored) {
    Json j = Json::object();
    j["backup"] = restored.backup;
    j["safety_copy"] = restored.safety_copy ? Json(*restored.safety_copy) : Json(nullptr);
    return j;
}

RestoreResult put_back_safety_copy(core::SharedStates& states, core::EventBus* events) {
    auto restored = states.try_get<AppliedRestore>();
    if (!restored || !restored->safety_copy) throw CommandError("NO_SAFETY_COPY_PUT_BACK", kNoSafetyCopy);
    // The copy this program took of its own database before the restore: its
    // provenance is known, so the question for a backup without a manifest
    // is not asked.
    return prepare_restore(states, events, *restored->safety_copy, true);
}

// ---------------------------------------------------------------------------
// The pending restore at start-up.

namespace {

struct RestoreFailure {
    std::string text;
};

struct Applied {
    std::optional<db::StartupWarning> warning;
    AppliedRestore restored;
};

// The file name of the marker's safety copy when it is a file of the backup
// directory, where a restore can take it from.
std::optional<std::string> safety_copy_in_backup_dir(const std::string& line) {
    if (line.empty()) return std::nullopt;
    const fs::path path = line;
    try {
        std::error_code ec;
        if (!fs::equivalent(path.parent_path(), backup_dir(), ec) || ec || !entry_exists(path)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return file_name_text(path);
}

// The marker's lines: the backup path, the target file name and, when one
// was written, the safety copy's path.
struct Marker {
    std::string backup;
    std::string target;
    std::string safety_copy;
};
Marker parse_marker(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        lines.push_back(core::trim(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    Marker m;
    m.backup = lines.empty() ? std::string() : lines[0];
    m.target = lines.size() >= 2 && !lines[1].empty() ? lines[1] : kPersonalDb;
    if (lines.size() >= 3) m.safety_copy = lines[2];
    return m;
}

bool valid_target(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    const std::string l = restore_lower(name);
    return l.size() >= 3 && l.compare(l.size() - 3, 3, ".db") == 0;
}

// Opens the staged file, refuses it when foreign triggers or views appeared
// since the backup was checked, and drops the triggers this program rebuilds
// so that none of the backup's own text for them survives the open.
std::vector<std::string> clean_staged_database(const fs::path& staged) {
    db::ConnectOptions o = db::db_connect_options("sqlite:" + staged.string() + "?mode=rw");
    o.wal = false;
    o.create = false;
    o.foreign_keys = false;
    o.read_deadline.reset();
    {
        db::Connection conn = db::Connection::open(o);
        auto foreign = foreign_triggers_and_views(conn);
        if (!foreign.empty()) return foreign;
        std::vector<std::string> rebuilt;
        {
            auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
            while (st.step()) {
                std::string name = st.text(0);
                if (rebuilt_at_open("trigger", name)) rebuilt.push_back(std::move(name));
            }
        }
        if (!rebuilt.empty()) {
            db::Transaction tx(conn);
            for (const auto& name : rebuilt) {
                std::string quoted;
                for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                conn.execute("DROP TRIGGER IF EXISTS \"" + quoted + "\"");
            }
            tx.commit();
        }
    }
    return {};
}

// The plaintext copies "<stem>.pre-encryption-*.bak" beside `file`.
std::set<fs::path> pre_encryption_copies(const fs::path& file) {
    std::set<fs::path> out;
    const std::string prefix = file.stem().string() + ".pre-encryption-";
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0)
            out.insert(it->path());
    }
    return out;
}

std::variant<std::monostate, Applied, RestoreFailure> run_pending_restore(core::SharedStates& states) {
    fs::path app_data;
    try {
        app_data = platform::app_data_dir();
    } catch (const std::exception& e) {
        return RestoreFailure{std::string("Failed to get app data dir: ") + e.what()};
    }
    const fs::path marker_path = app_data / kMarkerName;
    if (!entry_exists(marker_path)) return std::monostate{};
    std::string error;
    auto text = read_file_text(marker_path, error);
    if (!text) return RestoreFailure{"Failed to read restore marker: " + error};
    // Gone for good once dropped: a crash right after must not find it again.
    auto drop_marker = [&] {
        restore_remove_quietly(marker_path);
        sync_folder_quietly(marker_path.parent_path());
    };
    auto refuse = [&](std::string why) {
        drop_marker();
        return RestoreFailure{std::move(why)};
    };

    const Marker marker = parse_marker(*text);
    if (!valid_target(marker.target)) return refuse("Invalid restore target filename in marker: " + marker.target);
    const fs::path backup = marker.backup;
    if (marker.backup.empty() || !entry_exists(backup))
        return refuse("Pending restore aborted: backup source not found at " + marker.backup);
    runtime::Runtime& rt = blocking_runtime(states);

    std::optional<std::string> expected_companion;
    const fs::path manifest_path = manifest_path_for(backup);
    if (entry_exists(manifest_path)) {
        auto manifest_text = read_file_text(manifest_path, error);
        if (!manifest_text) return refuse("Failed to read manifest at restore time: " + error);
        BackupManifest m;
        try {
            m = parse_backup_manifest(*manifest_text);
        } catch (const std::exception& e) {
            return refuse(std::string("Failed to parse manifest at restore time: ") + e.what());
        }
        expected_companion = m.attachments_sha256;
        if (m.schema_version > kSchemaVersion)
            return refuse("Pending restore aborted: backup schema v" + std::to_string(m.schema_version) +
                          " exceeds app v" + std::to_string(kSchemaVersion) + ". Update Talvenora and retry.");
        JobResult hash;
        try {
            hash = hash_job(rt, "sha256", "SHA-256", backup);
        } catch (const JoinError& e) {
            return refuse(e.what());
        }
        if (hash.error) return refuse(*hash.error);
        if (!hash_matches(hash.value, m.sha256))
            return refuse("Pending restore aborted: backup SHA-256 mismatch. Expected " + m.sha256 + ", got " +
                          hash.value + ". Refusing to apply a modified backup.");
        if (!m.source_db.empty() && m.source_db != marker.target)
            return refuse("Pending restore aborted: backup was made from organization '" + m.source_db +
                          "', target slot is '" + marker.target + "'. Cross-org restore refused.");
    }

    {
        db::Connection check;
        try {
            check = db::open_backup_database(backup);
        } catch (const std::exception& e) {
            return refuse(std::string("Pending restore aborted: cannot open backup for verification: ") + e.what());
        }
        // A marker left by an earlier build may name a file of a newer
        // version, which would leave no database that opens here.
        std::int64_t version = 0;
        try {
            version = backup_schema_version(check);
        } catch (const std::exception& e) {
            return refuse(std::string("Pending restore aborted: cannot open backup for verification: ") + e.what());
        }
        if (version > static_cast<std::int64_t>(kSchemaVersion))
            return refuse("Pending restore aborted: backup schema v" + std::to_string(version) + " exceeds app v" +
                          std::to_string(kSchemaVersion) + ". Update Talvenora and retry.");
        std::vector<std::string> foreign;
        try {
            foreign = foreign_triggers_and_views(check);
            check_integrity(check);
        } catch (const DamagedDatabase& e) {
            return refuse("Pending restore aborted: " + damaged_backup_text(e.problems));
        } catch (const std::exception& e) {
            return refuse(std::string("Pending restore aborted: ") + e.what());
        }
        if (!foreign.empty())
            return refuse(
                "Pending restore aborted: backup holds database triggers or views that Talvenora does not create (" +
                join_names(foreign) + ").");
    }

    const fs::path target = app_data / marker.target;
    fs::path staged = target;
    staged.replace_extension("restoring");
    auto drop_staged = [&] {
        restore_remove_quietly(staged);
        db::remove_sqlite_sidecars(staged);
    };
    drop_staged();
    JobResult copied;
    try {
        copied = blocking_job(rt, "stage", "Restore-copy", [backup, staged]() -> JobResult {
            auto failure = copy_path_to_new_file(backup, staged);
            if (failure) return {{}, *failure};
            return {};
        });
    } catch (const JoinError& e) {
        return RestoreFailure{e.what()};  // marker and staged file stay for the next start
    }
    if (copied.error) {
        drop_staged();
        return refuse("Failed to stage restore: " + *copied.error);
    }
    // Encrypting a plaintext backup leaves a plaintext copy of it beside the
    // staged file; the backup itself is still in its folder, so that copy is
    // of no use and goes at once, whatever the outcome.
    const auto copies_before = pre_encryption_copies(staged);
    struct DropPlaintextCopies {
        const fs::path& staged;
        const std::set<fs::path>& before;
        ~DropPlaintextCopies() {
            for (const auto& p : pre_encryption_copies(staged))
                if (!before.count(p)) restore_remove_quietly(p);
        }
    } drop_plaintext_copies{staged, copies_before};
    try {
        db::ensure_database_encrypted(staged);
    } catch (const std::exception& e) {
        drop_staged();
        return refuse(std::string("Pending restore aborted: could not prepare the backup for this app's encryption (") +
                      e.what() + "). Your existing data was left untouched.");
    }
    try {
        auto foreign = clean_staged_database(staged);
        if (!foreign.empty()) {
            drop_staged();
            return refuse(
                "Pending restore aborted: backup holds database triggers or views that Talvenora does not create (" +
                join_names(foreign) + ").");
        }
    } catch (const std::exception& e) {
        drop_staged();
        return refuse(std::string("Pending restore aborted: could not prepare the restored database (") + e.what() +
                      "). Your existing data was left untouched.");
    }
    db::remove_sqlite_sidecars(staged);

    // The old file is closed and its safety copy exists; a journal or log of
    // it left beside the target would be rolled into the restored file.
    db::remove_sqlite_sidecars(target);
    JobResult moved;
    try {
        moved = blocking_job(rt, "rename", "Restore-rename", [staged, target]() -> JobResult {
            std::error_code ec;
            fs::rename(staged, target, ec);
            if (ec) return {{}, ec.message()};
            sync_folder_quietly(target.parent_path());
            if (auto& hook = restore_testing::fault_hook()) hook("renamed");
            return {};
        });
    } catch (const JoinError& e) {
        return RestoreFailure{e.what()};  // marker and staged file stay for the next start
    }
    if (moved.error) {
        drop_staged();
        return refuse("Failed to finalize restore: " + *moved.error);
    }
    db::remove_sqlite_sidecars(target);

    Applied applied;
    applied.restored.backup = file_name_text(backup).value_or(lossy_path_text(backup));
    applied.restored.safety_copy = safety_copy_in_backup_dir(marker.safety_copy);
    try {
        const bool merged =
            apply_attachments_companion(rt, companion_path_for(backup), app_data / "attachments.db", expected_companion,
                                        db::org_id_from_db_file_name(marker.target));
        if (merged) {
            core::log_info("Attachments (full-resolution imaging) restored from companion");
        } else if (!expected_companion) {
            core::log_warn(
                "[restore] backup carried no attachments companion; clinical data restored, but full-resolution "
                "imaging originals were not (older backup format, or the source device had no imaging).");
        } else {
            core::log_warn(
                "[restore] the backup manifest recorded an attachments companion but no companion file was found "
                "beside the backup; clinical data was restored WITHOUT the full-resolution imaging originals.");
            applied.warning = db::StartupWarning{"restore_imaging_missing", std::nullopt};
        }
    } catch (const std::exception& e) {
        core::log_warn(
            "[restore] clinical restore succeeded but the attachments companion could not be applied ({}); the live "
            "imaging store was left untouched.",
            e.what());
        applied.warning = db::StartupWarning{"restore_imaging_failed", std::string(e.what())};
    }
    drop_marker();
    return applied;
}

}  // namespace

void apply_pending_restore(core::SharedStates& states) {
    db::register_startup_states(states);
    auto warnings = states.try_get<db::StartupWarningState>();
    std::variant<std::monostate, Applied, RestoreFailure> outcome;
    try {
        outcome = run_pending_restore(states);
    } catch (const std::exception& e) {
        outcome = RestoreFailure{e.what()};
    }
    if (auto* failure = std::get_if<RestoreFailure>(&outcome)) {
        core::log_error("Failed to check pending restore: {}", failure->text);
        warnings->set({"restore_failed", failure->text});
    } else if (auto* applied = std::get_if<Applied>(&outcome)) {
        core::log_info("Database restored from backup");
        states.manage(std::make_shared<AppliedRestore>(applied->restored));
        if (applied->warning) {
            core::log_warn("[startup] restore warning: {}", applied->warning->code);
            warnings->set(*applied->warning);
        }
    }
    std::fflush(stdout);
}

void install_pending_restore_hook() {
    db::pending_restore_hook() = [](core::SharedStates& states) { apply_pending_restore(states); };
}

}  // namespace talvenora::backup
