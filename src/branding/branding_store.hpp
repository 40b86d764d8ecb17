// The practice's one branding record, kept as the row "singleton" of table
// `branding` in this computer's "personal.db", whichever organization
// database is open. Every operation opens personal.db afresh through a pool
// of its own (one connection) and drops it at the end; nothing is cached.
//
// Failures throw core::CommandError with the text the interface receives.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branding/branding_record.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::branding {

// A new one-connection pool on "<app data>/personal.db" (created when missing).
std::shared_ptr<db::Pool> open_personal_db_pool();

// The live singleton row, or none. Throws db::DbError; callers add their prefix.
std::optional<Branding> load_branding(db::Connection& conn);

// The stored record; when none is stored, the record of a legacy
// "branding.json" beside personal.db, which is written to the table once and
// renamed "branding.json.migrated"; none when neither exists.
std::optional<Branding> load_or_import_branding();

// Merges the given fields (an object keyed by field name; null clears an
// optional field) over the stored record, or over the default record when
// none is stored, checks the result and writes it with its sync record, all
// in one transaction. {} writes nothing.
void save_branding_record(db::Pool& pool, const std::string& device_id, const core::Json& changes);

// The imaging acquisition folder of this computer's branding, trimmed: one
// path, or none when it is unset, blank or the record cannot be read. The
// file commands read this folder without a folder dialog.
std::vector<std::string> configured_acquisition_folders();

}  // namespace talvenora::branding
