// The inventory commands' own transaction refusals around the shared write path.
#pragma once
#include <memory>

#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::inventory {

// A stock write: a write scope, which takes its turn among all the file's
// writers in arrival order (db/write_queue.hpp), so many writers of one item
// at once are served one after the other and none is kept from the write
// lock past its busy timeout.
class InventoryWrite : public db::WriteScope {
public:
    explicit InventoryWrite(db::Pool& pool) : db::WriteScope(pool) {}
};

// An inventory write scope (BEGIN IMMEDIATE); a failure to begin is refused
// with the catalogued prefix `code` before the database's text, a refusal
// with a code of its own (a pending restore's) as it is
// (db::refusal_behind_code).
std::unique_ptr<InventoryWrite> begin_write(db::Pool& pool, core::RefusalCodeName code);
// Commits; a failure throws as begin_write does.
void commit_write(db::WriteScope& scope, core::RefusalCodeName code);

}  // namespace talvenora::inventory
