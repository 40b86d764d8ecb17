// The inventory commands' own transaction texts around the shared write path.
#pragma once
#include <memory>
#include <string>

#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::inventory {

// The database layer's text for a read that requires a row and finds none.
inline constexpr const char* kNoRowsText = "no rows returned by a query that expected to return at least one row";

// A write scope (BEGIN IMMEDIATE); a failure to begin throws CommandError
// "<prefix><database error>".
std::unique_ptr<db::WriteScope> begin_write(db::Pool& pool, const std::string& prefix);
// Commits; a failure throws CommandError "<prefix><database error>".
void commit_write(db::WriteScope& scope, const std::string& prefix);

}  // namespace talvenora::inventory
