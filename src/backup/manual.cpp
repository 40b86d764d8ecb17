/*
 * Writes the parts of a backup: a checked copy of the database, a companion store with the
 * attachments that belong to it, and the manifest that ties them together by name and hash. The
 * first two are built under a temporary name and then renamed without replacing anything; a
 * failure on the way removes the temporary file. The companion starts from the attachment ids
 * named in the clinical database, gets the live store's layout, and is filled through an attached
 * connection. Its name and hash go into the manifest, so it has to be finished first. The manifest
 * can also take its size and hash from a file other than the final path.
 */
#include "backup/manual.hpp"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "backup/checked_copy.hpp"
#include "backup/files.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "crypto/recovery.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/ids.hpp"
#include "db/sqlite.hpp"
#include "documents/attachments.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

// Meant for failure paths: the error code form keeps a failed removal from replacing the error
// that is being reported. A file that is already gone is no error.
void manual_remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Ids the backed-up database names in the attachment store, deleted rows
// included.
std::vector<std::string> referenced_attachment_ids(db::Pool& clinical) {
    std::vector<std::string> ids;
    auto conn = clinical.acquire();
    for (const char* table : {"documents", "dental_images", "chat_messages"}) {
        // A table that does not exist has no columns listed, so a count of 0 covers a missing
        // table as well as a missing column, and a database without either is simply passed over.
        auto has = conn->prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'attachment_id'");
        has.bind(1, table);
        if (!has.step() || has.int64(0) == 0) continue;
        // A table name cannot be bound as a parameter; it comes from the fixed list above.
        auto st = conn->prepare(std::string("SELECT DISTINCT attachment_id FROM ") + table +
                                " WHERE attachment_id IS NOT NULL AND attachment_id <> ''");
        while (st.step()) ids.push_back(st.text(0));
    }
    // DISTINCT works within one table only. An id used by both a document and a chat message
    // arrives twice, and sorting puts the two side by side for unique to drop one.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A new store file with the live store's tables, indexes and user_version.
void create_companion_layout(db::Connection& store, const fs::path& path, const db::SecretBytes& key) {
    std::vector<std::string> ddl;
    {
        // Rows without sql are indexes SQLite makes by itself, and names starting with "sqlite_"
        // are reserved for it, so neither can be created by a statement. Tables come first because
        // an index needs its table to exist.
        auto st = store.prepare(
            "SELECT sql FROM main.sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "ORDER BY CASE type WHEN 'table' THEN 0 ELSE 1 END, name");
        while (st.step()) ddl.push_back(st.text(0));
    }
    // This number lives in the database header, not in sqlite_master, so the statements above do
    // not carry it.
    std::int64_t version = store.query_int("PRAGMA main.user_version");
    db::ConnectOptions options;
    options.path = path;
    options.key = key;
    options.create = true;
    options.foreign_keys = false;
    db::Connection companion = db::Connection::open(options);
    // Tables, indexes and version are committed together. The companion connection closes at the
    // end of this function, before fill_companion attaches the same file.
    db::Transaction tx(companion);
    for (const auto& sql : ddl) companion.execute(sql);
    companion.execute("PRAGMA user_version = " + std::to_string(version));
    tx.commit();
}

// Expects the file at path to have its layout already. Rows of the organization in scope are all
// copied; from the shared table only the ids in shared_ids are, since that table is not divided by
// organization here.
void fill_companion(db::Connection& store, const fs::path& path, const db::SecretBytes& key, const std::string& scope,
                    const std::vector<std::string>& shared_ids, const ByteProgress& progress) {
    {
        // The companion has a salt of its own, so it is attached with the key
        // itself (bound, never written into the statement).
        std::string literal = db::key_blob_literal(key);
        // The literal is the key in text form, so it is overwritten on both ways out, after a
        // failed attach as well as after a good one.
        try {
            store.prepare("ATTACH DATABASE ? AS companion KEY ?")
                .bind(1, fs::absolute(path).string())
                .bind(2, literal)
                .run();
        } catch (...) {
            std::fill(literal.begin(), literal.end(), '\0');
            throw;
        }
        std::fill(literal.begin(), literal.end(), '\0');
    }
    // Declared before the transaction and the statements below, so it is destroyed after them.
    // SQLite will not detach a database that is still in use by either.
    struct Detach {
        db::Connection& c;
        ~Detach() {
            try {
                c.execute("DETACH DATABASE companion");
            } catch (const std::exception&) {
                // A destructor must not throw; the attachment ends with the connection.
            }
        }
    } detach{store};
    // One transaction spans the listing and the copying, so the sizes added up and the rows
    // inserted come from the same state of the live store.
    db::Transaction tx(store);
    // Ids and sizes are gathered first so that the total is known before the first progress call;
    // the contents are not loaded here.
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    {
        auto st = store.prepare("SELECT id, byte_size FROM main.attachments WHERE org_id = ? ORDER BY id");
        st.bind(1, scope);
        while (st.step())
            rows.emplace_back(st.text(0), static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64(1))));
    }
    std::vector<std::pair<std::string, std::uint64_t>> shared;
    {
        auto st = store.prepare("SELECT byte_size FROM main.attachments_shared WHERE id = ?");
        for (const auto& id : shared_ids) {
            st.reset();
            st.bind(1, id);
            // An id without a shared row is passed over in silence; the clinical database also
            // names files that are not in this table.
            if (st.step()) shared.emplace_back(id, static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64(0))));
        }
    }
    std::uint64_t total = 0, done = 0;
    for (const auto& r : rows) total += r.second;
    for (const auto& r : shared) total += r.second;
    // SELECT * matches columns by position. That holds because create_companion_layout made these
    // tables from the live store's own statements.
    auto scoped =
        store.prepare("INSERT INTO companion.attachments SELECT * FROM main.attachments WHERE org_id = ? AND id = ?");
    // A file stored in pieces goes with all of them.
    auto pieces = store.prepare(
        "INSERT INTO companion.attachment_pieces SELECT * FROM main.attachment_pieces WHERE org_id = ? AND id = ?");
    // Copying one file per statement lets progress move with each: sizes 300 and 100 report 300 of
    // 400, then 400 of 400.
    for (const auto& [id, size] : rows) {
        scoped.reset();
        scoped.bind(1, scope).bind(2, id);
        scoped.run();
        pieces.reset();
        pieces.bind(1, scope).bind(2, id);
        pieces.run();
        done += size;
        if (progress) progress(done, total);
    }
    auto copy_shared = store.prepare(
        "INSERT OR IGNORE INTO companion.attachments_shared SELECT * FROM main.attachments_shared WHERE id = ?");
    for (const auto& [id, size] : shared) {
        copy_shared.reset();
        copy_shared.bind(1, id);
        copy_shared.run();
        done += size;
        if (progress) progress(done, total);
    }
    tx.commit();
}

}  // namespace

// Makes the copy under a temporary name, lets the caller act on it, then gives it its final name.
// Either target appears complete or an exception leaves.
CopyResult write_backup_file(db::Pool& pool, const fs::path& target, const ByteProgress& progress,
                             const BeforePublish& before_publish, const ByteProgress& check_progress) {
    // An early answer that spares a long copy. The name can still be taken while the copy runs, so
    // the rename below has the final say.
    if (entry_exists(target)) throw core::refusal("BACKUP_NAME_ALREADY_EXISTS", {target.string()});
    if (!file_name_text(target) && !target.has_filename()) throw core::refusal("INVALID_BACKUP_DESTINATION_PATH");
    const fs::path temporary = temporary_path_for(target);
    CopyResult copy;
    try {
        copy = export_checked_copy(pool, temporary, progress, check_progress);
        // Runs while the finished copy still has its temporary name. If it throws, the copy is
        // removed and target never appears.
        if (before_publish) before_publish(temporary, copy);
    } catch (...) {
        manual_remove_quietly(temporary);
        throw;
    }
    try {
        if (!rename_no_replace(temporary, target)) {
            manual_remove_quietly(temporary);
            throw core::refusal("BACKUP_NAME_ALREADY_EXISTS", {target.string()});
        }
    } catch (const std::system_error& e) {
        manual_remove_quietly(temporary);
        throw core::refusal("FAILED_FINALIZE_BACKUP", {e.code().message()});
    }
    return copy;
}

// Returns none only when there is no live attachment store; other trouble throws, so a caller can
// tell "nothing to save" from "not saved".
std::optional<AttachmentsCompanion> write_attachments_companion(runtime::Runtime& rt, db::Pool& clinical,
                                                                const fs::path& app_data, const fs::path& backup_path,
                                                                const ByteProgress& progress) {
    const fs::path live = app_data / "attachments.db";
    if (!platform::entry_status(live)) return std::nullopt;
    // The organization comes from the clinical database's file name. Without it the store's rows
    // cannot be chosen, so the work stops here.
    const auto scope = db::org_id_from_db_file_name(clinical.path().filename().string());
    if (!scope) throw core::refusal("BACKUP_ORGANIZATION_UNKNOWN");
    std::vector<std::string> shared_ids;
    try {
        shared_ids = referenced_attachment_ids(clinical);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_OPEN_ATTACHMENTS_FOR_COMPANION", e);
    }

    std::shared_ptr<db::Pool> store;
    try {
        store = documents::open_attachment_db(live);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_OPEN_ATTACHMENTS_FOR_COMPANION", e);
    }
    // Closes the pool on every way out, exceptions included. The connection taken below lives
    // inside its try block and is gone by then.
    struct CloseStore {
        std::shared_ptr<db::Pool>& p;
        ~CloseStore() { p->close(); }
    } close_store{store};

    const fs::path companion = companion_path_for(backup_path);
    // The fallback is the same name companion_path_for uses, so the manifest and the file agree.
    const std::string name = file_name_text(companion).value_or("backup.db.attachments");
    if (entry_exists(companion)) throw core::refusal("ATTACHMENTS_COMPANION_ALREADY_EXISTS", {companion.string()});
    const fs::path temporary = temporary_path_for(companion);
    try {
        // Layout and filling must use the same key, or the attach could not open the file just
        // created.
        db::SecretBytes key = db::get_or_create_db_key();
        auto conn = store->acquire();
        create_companion_layout(*conn, temporary, key);
        fill_companion(*conn, temporary, key, *scope, shared_ids, progress);
    } catch (const std::exception& e) {
        manual_remove_quietly(temporary);
        // SQLite can leave journal files beside a database whose writing was broken off; removing
        // the main file does not take them along.
        db::remove_sqlite_sidecars(temporary);
        throw db::refusal_behind_code("ATTACHMENTS_COMPANION_COPY_FAILED", e);
    }
    std::string sha;
    try {
        // Hashed only after fill_companion has committed and detached, and before the rename, so
        // the companion does not get its final name without a hash.
        sha = sha256_file_blocking(rt, temporary);
    } catch (...) {
        manual_remove_quietly(temporary);
        throw;
    }
    try {
        if (!rename_no_replace(temporary, companion)) {
            manual_remove_quietly(temporary);
            throw core::refusal("ATTACHMENTS_COMPANION_ALREADY_EXISTS", {companion.string()});
        }
    } catch (const std::system_error& e) {
        manual_remove_quietly(temporary);
        throw core::refusal("FAILED_FINALIZE_ATTACHMENTS_COMPANION", {e.code().message()});
    }
    return AttachmentsCompanion{companion, name, sha};
}

std::optional<core::Json> carried_key_recovery() {
    // A backup whose key cannot be wrapped is still a backup for this computer.
    try {
        return crypto::backup_key_recovery(db::get_or_create_db_key());
    } catch (const std::exception& e) {
        core::log_warn("[backup] the database key could not be wrapped for the owner in the manifest: {}", e.what());
        return std::nullopt;
    }
}

void write_backup_manifest(runtime::Runtime& rt, const fs::path& backup_path, const std::string& file_name,
                           const std::string& source_db, const std::string& created_at,
                           const std::optional<AttachmentsCompanion>& companion,
                           const std::optional<std::string>& known_sha256, const ByteProgress& progress,
                           const std::optional<fs::path>& bytes_at) {
    // The contents are measured at bytes_at when it is given, while the manifest's own path still
    // follows backup_path. This allows a manifest for a file that has not yet reached its final
    // name.
    const fs::path bytes = bytes_at ? *bytes_at : backup_path;
    BackupManifest m;
    // A hash the caller already has saves reading the whole file again; it must belong to the same
    // bytes, as it is not compared with them here.
    m.sha256 = known_sha256 ? *known_sha256 : sha256_file_blocking(rt, bytes, progress);
    std::error_code ec;
    auto size = fs::file_size(bytes, ec);
    if (ec) throw core::refusal("FAILED_STAT_BACKUP_FOR_MANIFEST", {ec.message()});
    m.filename = file_name;
    m.created_at = created_at;
    m.size_bytes = size;
    m.source_db = source_db;
    m.app_version = kAppVersion;
    m.schema_version = kSchemaVersion;
    // Name and hash are set together, so a manifest written here has both or neither.
    if (companion) {
        m.attachments_filename = companion->filename;
        m.attachments_sha256 = companion->sha256;
    }
    m.key_recovery = carried_key_recovery();
    std::string text = serialize_backup_manifest(m);
    // Written whole beside it, synced, moved into place and its folder synced:
    // a manifest is never seen half written, and never goes over another
    // backup's manifest.
    try {
        // Uses the writer for new files, where carry_over_manifest uses the replacing one.
        platform::write_file_new(manifest_path_for(backup_path), text, 0644);
    } catch (const platform::FileError& e) {
        throw db::refusal_behind_code("FAILED_WRITE_MANIFEST", e);
    }
}

}  // namespace talvenora::backup
