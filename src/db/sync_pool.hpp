// A pool of its own on the open organization's database, for work that must
// not queue behind the commands' pool (LAN sync, device identity).
#pragma once
#include <memory>

#include "db/pool.hpp"

namespace talvenora::core {
class SharedStates;
}

namespace talvenora::db {

// One connection on the active database file, keyed with the database key,
// acquired within 5 seconds (or `connections`, acquired within `acquire`).
// Refuses with core::CommandError NO_DATABASE_OPEN when start-up opened no
// database and with the application-data folder's refusal when it cannot be
// found; a connection that does not open is a fault (DbError "Failed to
// connect to database: <e>"), so callers just call it.
std::shared_ptr<Pool> open_sync_pool(const core::SharedStates& states, std::size_t connections = 1,
                                     std::chrono::milliseconds acquire = std::chrono::milliseconds(5'000));

// open_sync_pool for one piece of work (a command, one send), closed when the
// work ends, once every lease is back. It refuses and fails as open_sync_pool
// does.
struct SyncPoolScope {
    std::shared_ptr<Pool> pool;
    explicit SyncPoolScope(const core::SharedStates& states);
    ~SyncPoolScope();
    SyncPoolScope(const SyncPoolScope&) = delete;
    SyncPoolScope& operator=(const SyncPoolScope&) = delete;
};

}  // namespace talvenora::db
