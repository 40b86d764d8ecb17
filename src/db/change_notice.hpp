// Telling LAN sync that a change to send was logged: the change-log writes
// call this, and the database's `change_logged` hook (db/hooks.hpp) runs once
// the write's transaction has committed.
#pragma once
#include "db/sqlite.hpp"

namespace talvenora::db {

// Takes note that the write running on `conn` logged a pending change: the
// hook runs right after the commit that ends its transaction (at once
// outside a transaction); a rollback forgets it.
void note_change_logged(Connection& conn);

}  // namespace talvenora::db
