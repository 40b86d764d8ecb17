// The practice's one branding record, kept as the row "singleton" of table
// `branding` in this computer's "personal.db", whichever organization
// database is open. Operations share one pool (one connection) on that file,
// kept while the path names the same file; a file put in its place (a
// restore, another folder) is opened afresh, with its encryption check.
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

// The one-connection pool on "<app data>/personal.db" (created when missing):
// the one opened last while the path still names that file, else a new one.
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

// The imaging acquisition folder may be set only to a folder the person chose
// in a folder dialog of this session, or kept as it is stored; a blank value
// or null clears it.
inline constexpr const char* kAcquisitionFolderNotChosen =
    "Choose the acquisition folder with the folder picker on this computer; a folder typed in or set elsewhere is "
    "not opened.";

// Refuses (core::CommandError, kAcquisitionFolderNotChosen) a branding change
// that sets `acquisition_folder` to any other folder. Call before saving.
void check_acquisition_folder_change(const core::Json& changes);

// After a save: when the change set the acquisition folder to one chosen in a
// folder dialog, this computer remembers it as its own choice (outside the
// synced record).
void remember_chosen_acquisition_folder(const core::Json& changes);

// The imaging acquisition folder of this computer's branding, trimmed, when it
// is also the folder this computer's person chose; none otherwise (unset,
// blank, set on another computer, or unreadable). The image commands list and
// read this folder without a dialog; nothing else is granted by it.
std::optional<std::string> acquisition_folder_of_this_computer();

}  // namespace talvenora::branding
