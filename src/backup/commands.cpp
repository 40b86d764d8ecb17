/*
 * Carries out the commands with which a user makes, lists, imports, deletes and verifies database
 * backups. register_backup_commands binds each command name to a handler, which reads its
 * arguments and calls a function that answers with JSON or throws a refusal. Both kinds of manual
 * backup go through run_manual_backup, whose publish step writes the companion and the manifest
 * while the backup still has its temporary name. An import goes the other way: copy to a
 * temporary, open it as a database, move it to its final name, then bring over the manifest and
 * the companion. Paths that come from the caller must be granted before they are used, and the
 * saved backup folder is offered as a source of such grants.
 */
#include "backup/commands.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "backup/carried_key.hpp"
#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/manual.hpp"
#include "backup/schedule.hpp"
#include "backup/scheduled_run.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/pool.hpp"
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

namespace {

using Fd = platform::UniqueFd;

// Looks at the path alone. The functions that go on to open something also test `granted` on the
// opened result, since what the path leads to can change between the two steps.
void require_granted(const fs::path& p) {
    if (!platform::path_is_granted(p)) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
}

// The one shape shared by the listing of the backup folder, the database's own info and the answer
// to an import, so a field added here shows up in all three.
Json entry_json(const BackupFileEntry& e) {
    Json j = Json::object();
    j["filename"] = e.filename;
    j["created_at"] = e.created_at;
    j["size_bytes"] = e.size_bytes;
    j["size_formatted"] = format_size(e.size_bytes);
    return j;
}

// The file's creation time in local time, "Unknown" when the file system
// keeps none.
std::string creation_time_text(int dirfd, const char* name) {
    // The name is looked up relative to `dirfd`, so a listing asks about the folder it holds open
    // even if that folder is renamed meanwhile.
    const auto created = platform::creation_seconds_at(dirfd, name);
    if (!created) return "Unknown";
    std::time_t secs = static_cast<std::time_t>(*created);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The error lands in `ec` and is dropped, and a file that is not there is no error either. That
// lets the handlers below clean up and still throw the failure that brought them there.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Gives the name the manifest records as the backup's source: the file name only, without its
// folder.
std::string source_db_name(const core::SharedStates& states) {
    fs::path active;
    try {
        active = db::active_database_path(states);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    if (!active.has_filename()) return "unknown.db";
    return lossy_path_text(active.filename());
}

// A manual backup's own failure while writing its companion or manifest: its
// text is whole already.
struct PublishFailure : CommandError {
    // Being a CommandError itself, it has to be caught ahead of that type. In the other order its
    // text would be wrapped a second time in the operation's own failure words.
    explicit PublishFailure(const CommandError& refusal) : CommandError(refusal) {}
};

// A manual backup's operation and the refusals its failures are told with:
// any failure of the copy, behind the operation's words ("Failed to create
// backup: "), and the companion's or the manifest's ("Backup aborted, ...").
struct ManualRun {
    // Names the operation to ProgressSender: "create" for the backup folder, "export" for a folder
    // the user picked.
    const char* op;
    core::RefusalCodeName failed;
    core::RefusalCodeName companion_failed;
    core::RefusalCodeName manifest_failed;
};

// Makes one backup in `folder`, or in the backup folder when none is given. The copying is left to
// write_backup_file, which calls `publish` with the temporary copy; this function supplies the
// names, the progress phases and the cleanup of what `publish` wrote.
Json run_manual_backup(core::CommandContext& cx, const ManualRun& run, const std::optional<fs::path>& folder) {
    ProgressSender progress(&cx.events(), run.op);
    progress.phase("Preparing");
    auto pool = db::current_pool(cx);
    runtime::Runtime& rt = blocking_runtime(cx.states());
    // One moment serves the file name, the manifest's creation time and the sweep, so the three
    // cannot disagree when the clock ticks over in between.
    const core::TimePoint now = core::Clock::now();
    const std::string name = "talvenora_backup_" + file_stamp(now) + ".db";
    const std::string created_at = core::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(now));
    const fs::path target = (folder ? *folder : backup_dir()) / name;

    // Leftovers of a backup that ended abruptly (a killed process).
    sweep_stale_temporaries(target.parent_path(), now);
    const std::string source = source_db_name(cx.states());

    // The companion and the manifest are written under their final names
    // before the backup itself is moved into place, so a backup is never
    // listed without them; what a failure or a kill leaves of them is swept.
    std::optional<AttachmentsCompanion> companion;
    // Set only after write_backup_manifest has returned, and `companion` likewise only from a
    // finished write. The handlers below use the two to decide what there is to remove.
    bool manifest_written = false;
    // Runs inside write_backup_file, so whatever it throws comes out of that call. It captures by
    // reference, which is fine because the call ends before these locals do.
    auto publish = [&](const fs::path& temporary, const CopyResult& copy) {
        progress.phase("Backing up imaging");
        try {
            fs::path app_data;
            try {
                app_data = platform::app_data_dir();
            } catch (const std::exception& e) {
                // This refusal is caught again by the handler just below and becomes the detail of
                // `companion_failed`, so the user reads both the aborted backup and the reason.
                throw db::refusal_behind_code("FAILED_RESOLVE_APP_DATA_FOLDER", e);
            }
            companion = write_attachments_companion(rt, *pool, app_data, target, progress.meter());
        } catch (const std::exception& e) {
            throw PublishFailure(core::refusal(run.companion_failed, {e.what()}));
        }
        progress.phase("Writing manifest");
        try {
            // The manifest is named after `target`, but the backup's bytes are still at
            // `temporary`, hence both paths. The companion has to be written before this, as the
            // manifest is given its result.
            write_backup_manifest(rt, target, name, source, created_at, companion, copy.sha256, progress.meter(),
                                  temporary);
            manifest_written = true;
        } catch (const std::exception& e) {
            throw PublishFailure(core::refusal(run.manifest_failed, {e.what()}));
        }
    };
    // The phase reads what runs: the copy, and then the check of what it
    // wrote, which goes on after the last byte is written.
    progress.phase("Copying");
    // Makes the change of phase happen once, however often the copy reports its end: exchange()
    // returns false to the first caller only.
    std::atomic<bool> checking{false};
    auto copy_meter = [&](std::uint64_t done, std::uint64_t total) {
        // With a total of 4096, a report of 1024 is passed on as progress and one of 4096 changes
        // the phase instead. A report of 0 of 0 is not taken for the end, so an unknown total does
        // not start the checking phase early.
        if (total > 0 && done >= total) {
            if (!checking.exchange(true)) progress.phase_keeping_check("Checking");
            return;
        }
        progress.report(done, total);
    };
    try {
        write_backup_file(*pool, target, copy_meter, publish, progress.check_meter());
    } catch (const PublishFailure&) {
        // `target` itself is left alone: a failed `publish` means the backup was not yet moved
        // there.
        if (companion) remove_quietly(companion->path);
        if (manifest_written) remove_quietly(manifest_path_for(target));
        throw;
    } catch (const CommandError& e) {
        // The copy or the move can fail too, and the move comes after `publish` has put its files
        // under their final names. They are removed here so that they do not stay behind without a
        // backup.
        if (companion) remove_quietly(companion->path);
        if (manifest_written) remove_quietly(manifest_path_for(target));
        throw core::refusal(run.failed, {e.what()});
    }
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    // The backup is in place by now, so a refusal here concerns only the answer; nothing is
    // removed.
    if (ec) throw core::refusal("FAILED_GET_BACKUP_FILE_INFO", {ec.message()});
    Json out = Json::object();
    out["success"] = true;
    out["filename"] = name;
    out["path"] = lossy_path_text(target);
    out["size_bytes"] = static_cast<std::uint64_t>(size);
    return out;
}

// Describes the database in use with the same fields as a backup entry. A path whose existence
// cannot be determined is refused as not found, because exists() then returns false.
Json get_database_info(core::CommandContext& cx) {
    fs::path path;
    try {
        path = db::active_database_path(cx.states());
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) throw core::refusal("DATABASE_FILE_NOT_FOUND");
    auto size = fs::file_size(path, ec);
    if (ec) throw core::refusal("FAILED_GET_DATABASE_INFO", {ec.message()});
    BackupFileEntry e;
    e.filename = path.has_filename() ? lossy_path_text(path.filename()) : "personal.db";
    // AT_FDCWD has the path resolved like any ordinary path, as no folder is held open here.
    e.created_at = creation_time_text(AT_FDCWD, path.c_str());
    e.size_bytes = size;
    return entry_json(e);
}

// Reads the backup folder entry by entry and sorts at the end. It is strict: an entry whose status
// cannot be read refuses the whole listing, where list_backups_at_path skips it.
Json list_backups() {
    const fs::path dir = backup_dir();
    platform::FolderEntries d(dir);
    if (!d.ok()) throw core::refusal("FAILED_READ_BACKUP_DIRECTORY", {platform::errno_text(errno)});
    std::vector<BackupFileEntry> entries;
    const int dfd = d.fd();
    for (;;) {
        const auto name = d.next();
        if (!name) {
            // An empty result means either the end of the folder or a failed read, and errno tells
            // them apart: zero is the end.
            if (errno != 0) throw core::refusal("FAILED_READ_DIRECTORY_ENTRY", {platform::errno_text(errno)});
            break;
        }
        if (*name == "." || *name == "..") continue;
        const auto st = platform::entry_status_at(dfd, name->c_str(), false);
        if (!st) throw core::refusal("FAILED_GET_FILE_METADATA", {platform::errno_text(errno)});
        if (!st->regular) continue;
        // Only the part from the last dot counts, and its case matters: "a.db" is listed, while
        // "a.DB" and "a.db.manifest.json" are not. A name that is just ".db" has its dot at 0 and
        // is passed over.
        auto dot = name->rfind('.');
        if (dot == std::string::npos || dot == 0 || name->compare(dot, std::string::npos, ".db") != 0) continue;
        BackupFileEntry entry;
        // JSON text must be valid UTF-8, so a name that is not is shown as "unknown". The lookups
        // around this line still use the name's real bytes.
        entry.filename = core::valid_utf8(*name) ? *name : "unknown";
        entry.created_at = creation_time_text(dfd, name->c_str());
        entry.size_bytes = st->size;
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), compare_backup_entries);
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(entry_json(e));
    return out;
}

// Deletes a backup of the backup folder by its name. The name is validated before it is joined to
// the folder, because a name such as "../x.db" would otherwise lead out of it.
Json delete_backup(const std::string& filename) {
    validate_backup_filename(filename);
    const fs::path path = backup_dir() / filename;
    if (!entry_exists(path)) throw core::refusal("BACKUP_FILE_NOT_FOUND", {filename});
    std::error_code ec;
    // remove() returns false without an error when the file has vanished since the test above, so
    // both results are looked at and that case is refused as well.
    if (!fs::remove(path, ec) || ec) throw core::refusal("FAILED_DELETE_BACKUP", {ec.message()});
    // The manifest and the companion go only after the backup itself. If its deletion fails, the
    // backup keeps the files it belongs with; if one of theirs fails, the command still succeeds.
    remove_quietly(manifest_path_for(path));
    remove_quietly(companion_path_for(path));
    return true;
}

// Lists the backups in a folder the user granted. It takes only names this program gives its
// manual backups, since such a folder may hold databases of other programs.
Json list_backups_at_path(const std::string& path) {
    require_granted(path);
    // The folder is opened once and then read through that descriptor, so the entries listed come
    // from the very folder whose grant was tested.
    auto opened = platform::open_granted(path, O_RDONLY | O_DIRECTORY);
    if (!opened.granted) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
    if (opened.fd < 0) {
        // A destination that does not exist holds no backups, so the answer is an empty list and
        // not a refusal.
        if (opened.error == ENOENT) return Json::array();
        if (opened.error == ENOTDIR) throw core::refusal("NOT_FOLDER", {path});
        throw core::refusal("FAILED_READ_DESTINATION", {platform::errno_text(opened.error)});
    }
    platform::FolderEntries d{Fd(opened.fd)};
    if (!d.ok()) throw core::refusal("FAILED_READ_DESTINATION", {platform::errno_text(errno)});
    // Keeps the plain name beside the finished JSON so that the sort needs no lookup in it.
    struct Found {
        std::string name;
        Json json;
    };
    std::vector<Found> found;
    const int dfd = d.fd();
    while (auto entry = d.next()) {
        const std::string& name = *entry;
        const auto st = platform::entry_status_at(dfd, name.c_str(), false);
        if (!st || !st->regular) continue;
        if (!core::valid_utf8(name) || name.rfind("talvenora_backup_", 0) != 0) continue;
        std::string lower = name;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Unlike in list_backups, the case of the ending is ignored, so a copy renamed to ".DB" is
        // found. A manifest shares its backup's prefix but ends in ".json" and is left out here.
        if (lower.size() < 3 || lower.compare(lower.size() - 3, 3, ".db") != 0) continue;
        const std::string manifest_name = name + ".manifest.json";
        Json j = Json::object();
        j["filename"] = name;
        j["path"] = lossy_path_text(fs::path(path) / name);
        j["created_at"] = creation_time_text(dfd, name.c_str());
        j["size_bytes"] = st->size;
        j["size_formatted"] = format_size(st->size);
        // Says only that an entry of that name exists. The manifest is not read, so a damaged one
        // still counts; verify_backup_at_path is what parses it.
        j["has_manifest"] = platform::entry_status_at(dfd, manifest_name.c_str(), true).has_value();
        found.push_back({name, std::move(j)});
    }
    // Descending by name: of two names that differ only in their last digit, the one ending in 2
    // comes before the one ending in 1.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name > b.name; });
    Json out = Json::array();
    for (auto& f : found) out.push_back(std::move(f.json));
    return out;
}

// Copies the file behind `fd` to a new file, syncing it. Throws std::system_error.
void copy_fd_to_new_file(int fd, const fs::path& to) {
    // The call returns 0 or an errno value. Carrying it in a system_error lets import_backup take
    // the system's message from the code.
    if (const int err = platform::copy_to_new_file(fd, to)) throw std::system_error(err, std::generic_category());
}

// The companion beside `source`, copied beside `destination` (replacing what
// is there). False when the source has none.
bool copy_attachments_companion(runtime::Runtime& rt, const fs::path& source, const fs::path& destination) {
    // The paths are copied into the job, which runs on another thread. The caller waits for it in
    // get(), so the work is blocking from its point of view.
    const fs::path from = companion_path_for(source), to = companion_path_for(destination);
    if (!entry_exists(from)) return false;
    auto job = rt.spawn_blocking([from, to]() -> std::string {
        std::error_code e;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
        return e ? e.message() : std::string();
    });
    std::string failure;
    try {
        failure = job.get();
    } catch (const std::exception& e) {
        // The job hands back a copying error as text, so an exception from get() is a failure of
        // the task and gets a refusal of its own.
        throw db::refusal_behind_code("TASK_JOIN_ERROR", {"Imaging copy"}, e);
    }
    if (!failure.empty()) throw core::refusal("FAILED_COPY_IMAGING_ORIGINALS", {failure});
    return true;
}

// Brings a file from outside into the backup folder under a new name. Until the move, everything
// happens to a temporary that each failure removes, so a file that turns out not to be a usable
// database never appears in the list of backups.
Json import_backup(core::CommandContext& cx, const std::string& source_path) {
    ProgressSender progress(&cx.events(), "import");
    progress.phase("Validating source");
    require_granted(source_path);
    auto picked = platform::open_picked_file(source_path);
    if (!picked.granted) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
    if (picked.file.fd.get() < 0) {
        if (picked.file.error == ENOENT) throw core::refusal("SOURCE_FILE_DOES_NOT_EXIST");
        throw core::refusal("FAILED_IMPORT_BACKUP", {platform::errno_text(picked.file.error)});
    }
    // Owns the descriptor until the function returns. The job below gets only its number, which
    // stays valid because get() is waited for first.
    const Fd source = std::move(picked.file.fd);

    const fs::path dir = backup_dir();
    const core::TimePoint moment = core::Clock::now();
    const fs::path wanted = dir / ("imported_backup_" + file_stamp(moment) + ".db");
    const fs::path temporary = temporary_path_for(wanted);
    runtime::Runtime& rt = blocking_runtime(cx.states());
    // The very file that was checked against the grants is copied, then the
    // copy is what gets judged as a database.
    auto job = rt.spawn_blocking([fd = source.get(), temporary]() -> std::string {
        try {
            copy_fd_to_new_file(fd, temporary);
            return {};
        } catch (const std::system_error& e) {
            // Only system errors become text. Another exception travels through get() and is
            // reported as a failure of the task.
            return e.code().message();
        }
    });
    std::string failure;
    try {
        failure = job.get();
    } catch (const std::exception& e) {
        remove_quietly(temporary);
        throw db::refusal_behind_code("TASK_JOIN_ERROR", {"Import-copy"}, e);
    }
    if (!failure.empty()) {
        remove_quietly(temporary);
        throw core::refusal("FAILED_IMPORT_BACKUP", {failure});
    }
    // A backup of another computer of the practice opens with the key its
    // manifest carries; it is kept as it is and re-encrypted when restored.
    try {
        // The temporary has no manifest beside it yet, so the source's path is handed over as
        // well; that is where the manifest with the key can be found.
        BackupOpening check = open_backup_anywhere(temporary, source_path);
        // The connection is closed before the sidecars are removed: SQLite must not lose its
        // journal or shared-memory files while it has the database open. The move that follows
        // then concerns a single file.
        check.conn.close();
        db::remove_sqlite_sidecars(temporary);
    } catch (const CommandError&) {
        // The missing key, or the missing manifest, said as such.
        db::remove_sqlite_sidecars(temporary);
        remove_quietly(temporary);
        throw;
    } catch (const std::exception&) {
        db::remove_sqlite_sidecars(temporary);
        remove_quietly(temporary);
        throw core::refusal("INVALID_SQLITE_DATABASE_FILE");
    }
    fs::path final_path;
    try {
        // An existing file is not replaced, so the name actually used can differ from `wanted`.
        // Everything after this must go by `final_path`.
        final_path = move_into_place_no_replace(temporary, wanted);
    } catch (const std::system_error& e) {
        remove_quietly(temporary);
        throw core::refusal("FAILED_IMPORT_BACKUP", {e.code().message()});
    }
    const std::string final_name = final_path.filename().string();
    std::optional<std::string> manifest_warning;
    try {
        // The manifest is carried over under the backup's new name. A returned warning does not
        // stop the import; it is added to the answer for the user to see.
        manifest_warning = carry_over_manifest(source_path, final_path, final_name);
        // The result is ignored because a backup without a companion is a valid one. Only a
        // companion that exists and cannot be copied ends the import.
        copy_attachments_companion(rt, source_path, final_path);
    } catch (const std::exception&) {
        // The backup already has its final name here and would be listed, so it is taken back
        // together with its manifest before the failure is passed on.
        remove_quietly(final_path);
        remove_quietly(manifest_path_for(final_path));
        throw;
    }
    std::error_code ec;
    auto size = fs::file_size(final_path, ec);
    if (ec) throw core::refusal("FAILED_GET_BACKUP_FILE_INFO", {ec.message()});
    // The time given is that of the import, the same moment the file name is stamped with, not the
    // age of the source file.
    BackupFileEntry entry{final_name, listing_time_utc(moment), size};
    Json answer = entry_json(entry);
    if (manifest_warning) answer["manifest_warning"] = *manifest_warning;
    return answer;
}

// Opens a granted backup, with the key its manifest carries if need be, and runs SQLite's
// integrity check on it. Nothing is written to the backup folder.
Json integrity_check_at_path(const std::string& path) {
    require_granted(path);
    {
        // Only a regular file is handed to the database library, which would
        // wait on a pipe. Closed before the library opens the file: closing a
        // descriptor of it afterwards would drop the library's locks on it.
        auto picked = platform::open_picked_file(path);
        if (!picked.granted) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
        if (picked.file.error == ENOENT) throw core::refusal("BACKUP_NOT_FOUND", {path});
        if (picked.file.fd.get() < 0)
            throw core::refusal("FAILED_OPEN_BACKUP_VERIFICATION", {platform::errno_text(picked.file.error)});
    }
    BackupOpening opened;
    try {
        opened = open_backup_anywhere(path, path);
    } catch (const CommandError&) {
        throw;  // the missing key, said as such
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_OPEN_BACKUP_VERIFICATION", e);
    }
    // A failed check leaves by an exception, so the only answer this command returns is true.
    check_integrity(opened.conn);
    return true;
}

// Hashes a backup and compares the result with the SHA-256 in its manifest. This compares bytes
// only; whether the file is a sound database is for integrity_check_at_path to tell.
Json verify_backup_at_path(core::CommandContext& cx, const std::string& path) {
    require_granted(path);
    auto picked = platform::open_picked_file(path);
    if (!picked.granted) throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
    if (picked.file.fd.get() < 0) {
        if (picked.file.error == ENOENT) throw core::refusal("BACKUP_NOT_FOUND", {path});
        throw core::refusal("FAILED_OPEN_FILE_FOR_HASHING", {platform::errno_text(picked.file.error)});
    }
    // Shared with the job, so the descriptor stays open for as long as either side still needs it.
    auto fd = std::make_shared<Fd>(std::move(picked.file.fd));
    auto job = blocking_runtime(cx.states()).spawn_blocking([fd] { return sha256_fd(fd->get()); });
    std::string actual;
    try {
        actual = job.get();
    } catch (const CommandError&) {
        throw;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("TASK_JOIN_ERROR", {"SHA-256"}, e);
    }
    const fs::path manifest = manifest_path_for(path);
    // Without a manifest these values go out as they are: no expected hash, and `matches` false. A
    // caller has to look at `manifest_found` to tell "nothing to compare with" from "different".
    Json expected = nullptr;
    bool found = false, matches = false;
    if (entry_exists(manifest)) {
        found = true;
        std::string why;
        auto text = read_file_text(manifest, why);
        // A manifest that exists but cannot be read or parsed is a refusal, not a mismatch, since
        // no comparison took place.
        if (!text) throw core::refusal("FAILED_READ_MANIFEST", {why});
        BackupManifest m;
        try {
            m = parse_backup_manifest(*text);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_PARSE_MANIFEST", e);
        }
        expected = m.sha256;
        // The lengths are compared first because std::equal reads as many characters of `actual`
        // as the manifest's text has, and a longer text would run past its end. Case does not
        // matter: "AB12" matches "ab12", but "ab1" does not.
        matches = m.sha256.size() == actual.size() &&
                  std::equal(m.sha256.begin(), m.sha256.end(), actual.begin(), [](char a, char b) {
                      auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                      return fold(a) == fold(b);
                  });
    }
    Json out = Json::object();
    out["filename"] = file_name_text(path).value_or("unknown");
    out["expected_sha256"] = expected;
    out["actual_sha256"] = actual;
    out["matches"] = matches;
    out["manifest_found"] = found;
    return out;
}

}  // namespace

// Gives the saved backup folder as a list of one, or an empty list. Every failure, from a missing
// pool to a failed query, also gives the empty list, so trouble with the database grants nothing.
std::vector<std::string> saved_backup_destinations(const core::SharedStates& states) {
    try {
        auto pool = db::current_pool(states);
        if (!pool) return {};
        auto conn = pool->acquire();
        auto st = conn->prepare("SELECT destination_path FROM backup_settings WHERE id = ?");
        st.bind(1, "singleton");
        if (!st.step() || st.is_null(0)) return {};
        std::string folder = st.text(0);
        // Only the folder picked on this computer: a destination that came
        // back with a restored backup grants nothing.
        if (core::trim(folder).empty() || !destination_chosen_here_is(folder)) return {};
        // Trimming served only to recognise a blank setting. The folder is returned exactly as
        // stored, since spaces may belong to its name.
        return {folder};
    } catch (const std::exception&) {
        return {};
    }
}

namespace {
// Kept among the shared states: it goes when they go.
struct GrantAnchor {
    // Not owned. It may be followed only while the anchor can still be locked, which is what ties
    // its use to the life of the states.
    core::SharedStates* states;
};
}  // namespace

// Returns a function that can be called later, even after the states are gone. The states hold the
// anchor and the function only a weak reference to it, so it keeps nothing alive and answers with
// an empty list once the anchor is released.
std::function<std::vector<std::string>()> destination_grant_source(core::SharedStates& states) {
    auto anchor = std::make_shared<GrantAnchor>(GrantAnchor{&states});
    states.manage(anchor);
    std::weak_ptr<GrantAnchor> weak = anchor;
    return [weak]() -> std::vector<std::string> {
        auto held = weak.lock();
        return held ? saved_backup_destinations(*held->states) : std::vector<std::string>{};
    };
}

// Ties the command names to the functions above. The names and the argument keys are what callers
// send, so changing one here breaks them.
void register_backup_commands(core::CommandRegistry& registry) {
    registry.add("create_backup", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        return run_manual_backup(cx,
                                 {"create", "FAILED_CREATE_BACKUP", "BACKUP_ABORTED_IMAGING_COMPANION_COULD",
                                  "BACKUP_ABORTED_MANIFEST_COULD_NOT"},
                                 std::nullopt);
    });
    registry.add("export_backup", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        auto destination = args.required<std::string>("destinationPath");
        // A folder picked in a folder dialog, or the folder of the file a save
        // dialog returned (the program names the file itself).
        if (!platform::path_is_granted(destination) && !platform::folder_holds_granted_file(destination))
            throw core::refusal("COULD_NOT_USE_LOCATION_NOT");
        return run_manual_backup(cx,
                                 {"export", "FAILED_EXPORT_BACKUP", "EXPORT_ABORTED_IMAGING_COMPANION_COULD",
                                  "EXPORT_ABORTED_MANIFEST_COULD_NOT"},
                                 fs::path(destination));
    });
    registry.add("get_database_info",
                 [](core::CommandContext& cx, const core::Args&) -> core::Reply { return get_database_info(cx); });
    registry.add("get_backup_directory", [](core::CommandContext&, const core::Args&) -> core::Reply {
        return Json(lossy_path_text(backup_dir()));
    });
    registry.add("list_backups",
                 [](core::CommandContext&, const core::Args&) -> core::Reply { return list_backups(); });
    registry.add("delete_backup", [](core::CommandContext&, const core::Args& args) -> core::Reply {
        return delete_backup(args.required<std::string>("filename"));
    });
    registry.add("list_backups_at_path", [](core::CommandContext&, const core::Args& args) -> core::Reply {
        return list_backups_at_path(args.required<std::string>("path"));
    });
    registry.add("import_backup", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        return import_backup(cx, args.required<std::string>("sourcePath"));
    });
    registry.add("integrity_check_at_path", [](core::CommandContext&, const core::Args& args) -> core::Reply {
        return integrity_check_at_path(args.required<std::string>("path"));
    });
    registry.add("integrity_check_active_db", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        // Checks the database in use through its own pool, so no path or grant is involved. As
        // with a backup file, a failure is thrown and only success returns.
        check_integrity(*db::current_pool(cx));
        return Json(true);
    });
    registry.add("verify_backup_at_path", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        return verify_backup_at_path(cx, args.required<std::string>("path"));
    });
}

}  // namespace talvenora::backup
