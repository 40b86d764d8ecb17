// Call sites that opening a database leaves to the domains that own the work.
//
// Each hook is set once at process start (before the first open) by the
// domain named beside it; an unset hook is skipped. They are plain function
// objects so that the database core does not depend on the domains above it.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::db {

struct DatabaseHooks {
    // Write path (field capture): create the capture table when missing and
    // bring the "sync_capture_*" triggers of every synchronized table in line
    // with its current columns. Run at the end of every migration run.
    std::function<void(Pool& pool)> rebuild_capture_triggers;

    // Clinical records: insert the built-in record templates with INSERT OR
    // IGNORE. A failure is logged by the opener and never fails the open.
    std::function<void(Pool& pool)> ensure_default_templates;

    // Documents: move the legacy plaintext documents of
    // <app data>/documents into the attachment store of the open database.
    // A failure is logged by the opener and never fails the open.
    std::function<void(const std::filesystem::path& app_data_dir, const std::shared_ptr<Pool>& pool)>
        sweep_legacy_documents;

    // Accounts and access: recompute the signed-in member's access for the
    // database just published (awaited by switch_organization_database).
    std::function<void(core::SharedStates& states, core::EventBus& events)> refresh_access_role;

    // Key recovery: the owner's recovery key this computer holds (none when
    // absent or empty), writing "db-key-recovery.json" (with keep_existing a
    // readable file is left alone), and whether that file can be read and
    // parsed.
    std::function<std::optional<SecretBytes>()> held_owner_recovery_key;
    std::function<void(const std::filesystem::path& app_data_dir, const SecretBytes& db_key,
                       const SecretBytes& recovery_key, bool keep_existing)>
        write_recovery_blob;
    std::function<bool(const std::filesystem::path& recovery_file)> recovery_blob_readable;
};

// The process-wide hooks.
DatabaseHooks& hooks();

}  // namespace talvenora::db
