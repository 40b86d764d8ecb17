// The inventory commands' own transaction texts around the shared write path.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::inventory {

// The database layer's text for a read that requires a row and finds none.
inline constexpr const char* kNoRowsText = "no rows returned by a query that expected to return at least one row";

struct InventoryWriteTurn {
    std::unique_lock<std::mutex> turn;
};

// A write scope that first takes this process's turn among inventory stock
// writers. SQLite's busy wait is not fair: many writers of one item at once
// could otherwise keep one of them from the write lock past its busy timeout.
// The turn is held until the scope ends, so it costs no throughput.
class InventoryWrite : private InventoryWriteTurn, public db::WriteScope {
public:
    explicit InventoryWrite(db::Pool& pool);
};

// An inventory write scope (BEGIN IMMEDIATE); a failure to begin throws
// CommandError "<prefix><database error>".
std::unique_ptr<InventoryWrite> begin_write(db::Pool& pool, const std::string& prefix);
// Commits; a failure throws CommandError "<prefix><database error>".
void commit_write(db::WriteScope& scope, const std::string& prefix);

}  // namespace talvenora::inventory
