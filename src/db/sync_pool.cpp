/*
 * Opens an extra connection pool on the active database file: the start-up check comes first, then
 * the path lookup, then the open, and `SyncPoolScope` closes its pool on destruction.
 */
#include "db/sync_pool.hpp"

#include "core/error.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/startup.hpp"

namespace talvenora::db {

std::shared_ptr<Pool> open_sync_pool(const core::SharedStates& states, std::size_t connections,
                                     std::chrono::milliseconds acquire) {
    refuse_if_started_without_database(states);
    std::filesystem::path path;
    try {
        path = active_database_path(states);
    } catch (const DbError& e) {
        throw_refusal_or_fault(e);
    }
    // Mode `rwc` lets the open create a missing file, so the start-up check above must already
    // have passed, or a failed start-up could end with a new file here.
    ConnectOptions options = db_connect_options("sqlite:" + path.string() + "?mode=rwc");
    PoolOptions pool_options;
    pool_options.max_connections = connections;
    pool_options.acquire_timeout = acquire;
    try {
        return Pool::open(std::move(options), pool_options);
    } catch (const DbError& e) {
        throw DbError(std::string("Failed to connect to database: ") + e.what());
    }
}

SyncPoolScope::SyncPoolScope(const core::SharedStates& states) : pool(open_sync_pool(states)) {}

SyncPoolScope::~SyncPoolScope() {
    pool->close();
}

}  // namespace talvenora::db
