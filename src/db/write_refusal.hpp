// Refusing every further write into one database file of this process.
#pragma once
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace talvenora::db {

// From now on every writer of `file` in this process that asks for its turn,
// or reaches the front of the line, is refused with `why` (as a DbError); a writer
// holding the turn finishes. For a file that is about to be replaced: what
// would be written into it from now on would be lost without trace.
//
// The refusal belongs to the file (its canonical path), not to a queue,
// connection or pool: a pool opened on the file afterwards, or a switch to
// another database and back, meets it too. It lasts until the process ends
// or allow_writers(file) lifts it.
void refuse_writers(const std::filesystem::path& file, core::CommandError why);
// Lifts the refusal of `file` (a preparation that failed before anything
// depended on it). A file without one passes.
void allow_writers(const std::filesystem::path& file);
// Lifts every refusal: a start of the database layer (which applies a
// prepared restore before it opens anything) begins with none.
void allow_all_writers();

}  // namespace talvenora::db
