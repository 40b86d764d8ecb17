// Backups taken by hand: into the backup directory ("create_backup") or a
// folder the person chose ("export_backup"), and the three building blocks
// the scheduled backup and the restore share with them.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "db/pool.hpp"

namespace talvenora::backup {

struct AttachmentsCompanion {
    std::filesystem::path path;
    std::string filename;
    std::string sha256;
};

// Copies the open database to `target` through a temporary file moved into
// place without replacing anything, with the integrity check of the written
// copy beside the copy (export_checked_copy): a damaged database is never
// published. `before_publish` runs with the finished, checked temporary file
// just before that move (the manual backup writes the companion and manifest
// there, so the backup never appears without them); what it throws ends the
// backup. `check_progress` gets the check's pages. Throws core::CommandError:
// the check's text, "A backup with this name already exists: <path>",
// "Invalid backup destination path", the copy's text or "Failed to finalize
// backup: ...". The temporary file is never left behind on failure.
using BeforePublish = std::function<void(const std::filesystem::path& temporary, const CopyResult& copy)>;
CopyResult write_backup_file(db::Pool& pool, const std::filesystem::path& target, const ByteProgress& progress = {},
                             const BeforePublish& before_publish = {}, const ByteProgress& check_progress = {});

// The attachment store's share of one backup, beside it as
// "<backup name>.attachments": the store's layout and user_version with only
// the rows of the backed-up database's scope, and the shared rows of the
// earlier layout that its documents, dental images and chat messages name.
// None when there is no "attachments.db" in `app_data`. Throws
// core::CommandError; nothing is left behind on failure.
std::optional<AttachmentsCompanion> write_attachments_companion(runtime::Runtime& rt, db::Pool& clinical,
                                                                const std::filesystem::path& app_data,
                                                                const std::filesystem::path& backup_path,
                                                                const ByteProgress& progress = {});

// The manifest's `key_recovery`: this computer's database key, with which
// every backup is encrypted, wrapped for the practice's owner, so that the
// loss of this computer does not take every backup with it. None (logged)
// when it cannot be made.
std::optional<core::Json> carried_key_recovery();

// Writes "<backup>.manifest.json" under a temporary name and moves it into
// place whole. `known_sha256` saves hashing the backup file again when its
// bytes were hashed as they were written; `bytes_at` names the file whose
// size and hash are recorded when it is not yet at `backup_path`.
void write_backup_manifest(runtime::Runtime& rt, const std::filesystem::path& backup_path, const std::string& file_name,
                           const std::string& source_db, const std::string& created_at,
                           const std::optional<AttachmentsCompanion>& companion,
                           const std::optional<std::string>& known_sha256 = std::nullopt,
                           const ByteProgress& progress = {},
                           const std::optional<std::filesystem::path>& bytes_at = std::nullopt);

}  // namespace talvenora::backup
