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

    // LAN sync: a transaction that logged a change to send (a pending row of
    // sync_changelog) has committed, or such a row was written outside a
    // transaction. Called on the committing thread right after the commit,
    // so it must only take note and return; it must not throw.
    std::function<void()> change_logged;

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

    // Derivations the schema steps run on rows that older versions left
    // inconsistent, on the migration's connection and transaction. Each is
    // required only when a step finds such rows; a step that needs an unset
    // one fails the migration rather than skip the repair.
    // Inventory: reserved_quantity of an item from the open appointments' plans.
    std::function<void(Connection& conn, const std::string& item_id)> recompute_reserved_quantity;
    // Visit materials: a planned line's quantity from its provenance rows; the
    // line's item id when it changed.
    std::function<std::optional<std::string>(Connection& conn, const std::string& planned_id)>
        rederive_planned_quantity;
    // Billing: an invoice's status and deletion from its withdrawal level; the
    // judgement of invoices written before the current derivation level; and
    // the tax rate implied by stored figures.
    std::function<std::optional<bool>(Connection& conn, const std::string& invoice_id)> derive_invoice_withdrawal;
    std::function<void(Connection& conn)> judge_old_invoices;
    std::function<double(std::optional<double> rate, std::optional<double> amount, double subtotal, double discount,
                         const std::optional<std::string>& tax_base)>
        effective_tax_rate;
};

// The process-wide hooks.
DatabaseHooks& hooks();

}  // namespace talvenora::db
