// The copy of an open database together with the integrity check of the copy.
//
// The check reads the copy's own file, the bytes that were written to the
// destination, and it runs while the copy is being written: its reads of a
// part of the file that is not written yet wait for the writer. SQLite's
// check walks each b-tree from its last page to its first, so the copy
// writes the header first and then the file from its end backwards, and
// whenever the check waits for a part not written yet, that part next: the
// check follows close behind the copy, and a backup takes about as long as
// the slower of the two instead of both in turn. The check itself runs on
// two connections side by side, as parts of SQLite's own that together
// check all the whole-file check does. The copy's SHA-256 is then
// read from the destination once it is written, while the check goes on.
//
// The check counts the pages it reads from the file and reports them against
// the file's page count ("pages checked of pages"); the figure only grows,
// stays short of the total while the check runs, and a check that passes
// ends with its total. It is passed on at least twice a second while the
// check runs, also when it has not grown.
#pragma once
#include <filesystem>

#include "backup/copy.hpp"
#include "core/error.hpp"

namespace talvenora::backup {

// The copy was written whole but its integrity check failed: the text is the
// check's ("integrity_check failed: <first row>", "integrity_check query
// failed: ..."). A failure of the copy itself is a plain core::CommandError.
struct IntegrityFailure : core::CommandError {
    explicit IntegrityFailure(core::CommandError refusal) : core::CommandError(std::move(refusal)) {}
};

// export_database_copy() to `destination`, with the integrity check of the
// written file beside it (after it when SQLite had to copy the rows of a
// file it could not hold still: `by_sqlite`). `copy_progress` gets the
// copy's bytes, `check_progress` the check's pages (done, total), from
// another thread than the caller's. The result always has the SHA-256 of the
// destination's bytes. The destination is never deleted here. Throws the
// copy's errors unchanged, and IntegrityFailure.
CopyResult export_checked_copy(db::Pool& pool, const std::filesystem::path& destination,
                               const ByteProgress& copy_progress = {}, const ByteProgress& check_progress = {});

// The integrity check of a finished database file encrypted with this
// computer's key, opened read-only, with its pages reported as above.
// Throws IntegrityFailure.
void check_file_integrity(const std::filesystem::path& file, const ByteProgress& check_progress = {});

}  // namespace talvenora::backup
