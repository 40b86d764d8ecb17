// What a database failure means to the person who asked for the write.
#pragma once
#include <optional>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

// A write the database refused by one of its constraints is a refusal, in
// words a person can act on (the database's own text goes to the log); a
// failure of our own (code -1: a missing row, a file of another version) is a
// refusal with its own text; any other failure of the database is a fault and
// has no refusal: nullopt.
std::optional<core::CommandError> refusal_of(const DbError& error);

}  // namespace talvenora::db
