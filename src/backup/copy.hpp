// The copy of an open database and its integrity check.
//
// export_database_copy() writes a self-contained copy of one consistent
// moment of the database: every row committed before the copy began and no
// part of a later one, in rollback-journal and write-ahead-log mode alike.
// The copy is encrypted with the same key (it needs the key to open), keeps
// the source's user_version, and is left in rollback-journal mode so it opens
// read-only without companion files. Other connections go on reading; in
// write-ahead-log mode they also go on writing.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/files.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"

namespace talvenora::backup {

struct CopyResult {
    // SHA-256 of the copy's bytes, when they were hashed as they were written
    // and not changed afterwards; none when the caller must hash the file.
    std::optional<std::string> sha256;
    std::uint64_t size_bytes = 0;
    // True when the file could not be held still and SQLite copied the rows
    // of one moment instead (export_with_sqlcipher).
    bool by_sqlite = false;
};

// `destination` must not exist and must end in ".db", or in ".tmp" with
// ".db." in it (any letter case); it is never deleted here, also not on
// failure. Throws core::CommandError: "Invalid path: must end with .db
// extension", the key's refusal, "acquire connection for encrypted backup:
// ...", "attach encrypted backup target: ..." (the file cannot be created) or
// "export encrypted backup: ...".
//
// `follower` serves a reader of the destination that keeps up with the copy
// (export_checked_copy): `wrote` hears of each range once it is written.
// With `out_of_order` the first chunk (the header) is written first, then
// the rest from the end of the file backwards (the order in which SQLite's
// integrity check walks a file laid out as it grew), except that the chunk
// holding the offset `wanted` answers (where the reader waits) comes next
// whenever it is not written yet; the bytes are then not hashed in the same
// pass (`sha256` is none). With `leaves_wal_header` the copy of a file in
// write-ahead-log mode keeps the header as copied: the follower puts it in
// rollback-journal mode itself (it must, or the copy does not open alone).
// All of this applies only while the file is copied byte for byte, not when
// SQLite copies the rows (`by_sqlite`).
struct CopyFollower {
    bool out_of_order = false;
    bool leaves_wal_header = false;
    std::function<void(std::uint64_t offset, std::uint64_t length, std::uint64_t total)> wrote;
    std::function<std::optional<std::uint64_t>()> wanted;
};
CopyResult export_database_copy(db::Pool& pool, const std::filesystem::path& destination,
                                const ByteProgress& progress = {}, const CopyFollower& follower = {});

// The copy made by SQLite itself (sqlcipher_export into the destination
// attached by its bound file name). Slower than export_database_copy, which
// falls back to it when it cannot hold a moment of the file still. Same
// refusals.
void export_with_sqlcipher(db::Connection& source, const std::filesystem::path& destination);

// A whole-file check that found problems. SQLite can report a hundred of
// them in several kilobytes; what() holds the first ("integrity_check
// failed: <problem>"), `problems` how many there were, and the whole report
// has gone to the trace log and standard error.
struct DamagedDatabase : core::CommandError {
    DamagedDatabase(core::CommandError refusal, std::size_t count)
        : core::CommandError(std::move(refusal)), problems(count) {}
    std::size_t problems;
};

// "PRAGMA integrity_check": success when its first row is "ok" (trimmed, any
// case). Throws core::CommandError "integrity_check query failed: ..." or
// "integrity_check returned no row: ...", and DamagedDatabase.
void check_integrity(db::Pool& pool);
void check_integrity(db::Connection& conn);
// The same for another check that answers as integrity_check does, such as
// "PRAGMA quick_check" or "PRAGMA integrity_check(table)".
void check_integrity(db::Connection& conn, const std::string& pragma);

}  // namespace talvenora::backup
