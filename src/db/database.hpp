// Opening and switching the database file that every command uses.
//
// "personal.db" holds the data used while no organization is chosen; each
// organization has "<organization id>.db"; all live in the application-data
// folder. open_database() is the one routine that opens such a file: it makes
// sure the file is encrypted, builds the pool, refuses a newer schema, runs the
// migrations, seeds what every database holds and publishes the shared states
// ActiveDatabase and DatabasePool (in that order). Opens are serialized, so
// the two states always end up naming the same file.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core
namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::db {

// "<id>.db", or "personal.db" without an id.
std::string organization_db_file_name(const std::optional<std::string>& organization_id);

// An organization id names a file, so it must be a plain file-name stem:
// 1 to 128 ASCII letters, digits, '-' or '_', and not one of the reserved
// stems of the folder ("personal", "attachments").
bool is_safe_organization_id(const std::string& organization_id);

// True when the file's metadata can be read and its length is not zero.
bool database_file_has_content(const std::filesystem::path& path);

// Opens (creating when missing) the organization's database file, or
// "personal.db" without an id, and publishes it. `events` receives the
// migration progress (none: no events). Returns the new pool; throws DbError
// with the text for people, publishing nothing.
//
// `cancelled` lets a caller that stops waiting abandon the open: whoever sets
// it first wins. The caller abandons with `cancelled->exchange(true)`; the
// open sets it itself right before it publishes. So when the caller's
// exchange returns false the open will publish nothing (it stops before its
// next step or before publishing), and when it returns true the open is
// publishing or has published, and the caller waits for its end instead.
std::shared_ptr<Pool> open_database(const std::optional<std::string>& organization_id, core::SharedStates& states,
                                    core::EventBus* events, std::atomic<bool>* cancelled = nullptr);

// The open file as ActiveDatabase records it; none before the first open.
std::optional<CurrentDatabase> current_database(const core::SharedStates& states);
// The application-data folder joined with the open file's name ("personal.db"
// when nothing is open). Throws DbError "Failed to get app data dir: ...".
std::filesystem::path active_database_path(const core::SharedStates& states);

// The command's work: opens the organization's file and refreshes the
// member's access. Returns "Switched to database: <file name>"; throws
// core::CommandError "Failed to switch database: <reason>", leaving the
// previously open database in use.
std::string switch_organization_database(const std::optional<std::string>& organization_id, core::SharedStates& states,
                                         core::EventBus& events);

// INSERT OR IGNORE of the organization's chat room, whose id every computer
// derives alike: sha256_hex("chat:org:<id>").
void ensure_org_chat_room(Pool& pool, const std::string& organization_id);

// Deletes "<stem>.pre-encryption-*.bak" files in the folder and its immediate
// sub-folders whose "<stem>.db" is present beside them.
void remove_pre_encryption_backups(const std::filesystem::path& app_data_dir);

// Lets go of a pool that another open replaced: it closes as soon as nobody
// else holds it (commands that cloned it before the switch finish on it).
// One still held after kSupersededPoolGrace is closed then, once every lease
// of it is back, by a timer of `rt` (none: only its last holder closes it).
inline constexpr std::chrono::seconds kSupersededPoolGrace{30};
void close_superseded_pool(std::shared_ptr<Pool> pool, runtime::Runtime* rt);

}  // namespace talvenora::db
