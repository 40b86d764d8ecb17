// Write-ahead-log mode and the database file on disk.
//
// Every database file is kept in write-ahead-log mode (ConnectOptions::wal):
// a commit appends to "<file>-wal", and a checkpoint later moves those pages
// into the file itself. Three rules follow for code that handles the files:
//
//  - A byte copy of a live file is taken only inside a FileCopyHold: the file
//    alone may otherwise lack committed rows (they are still in the -wal), or
//    be torn by a checkpoint writing it during the copy.
//
//      db::FileCopyHold hold(db::db_connect_options("sqlite:" + live.string() + "?mode=rw"));
//      std::filesystem::copy_file(live, copy);   // every committed row, no sidecar needed
//      // writers of the file go on when `hold` goes
//
//  - A database file is moved or set aside with move_database_file(), which
//    takes its -wal (and -journal) along.
//  - Before another file is put in a database's place, no sidecar of the old
//    one may stay there (remove_sqlite_sidecars() in db/db_key.hpp): SQLite
//    would apply an old -wal to pages it was never written for.
#pragma once
#include <filesystem>

#include "db/sqlite.hpp"

namespace talvenora::db {

// Moves every page of the write-ahead log into the file and empties the log
// (PRAGMA wal_checkpoint(TRUNCATE)), waiting up to the connection's busy
// timeout for other connections' readers and writers. Throws DbError when
// they kept it from finishing. A file in another journal mode passes.
void checkpoint_wal(Connection& conn);

// Holds a database file still for a byte copy. It opens the file with the
// given options, takes this process's writer turn of the file, folds the log
// into the file and then holds the file's write lock, so that other
// processes' writers wait too. Readers go on. While it lives the file alone
// holds every committed row and does not change. Throws DbError when the file
// cannot be opened or the log folded (after a few tries).
class FileCopyHold {
public:
    explicit FileCopyHold(ConnectOptions options);
    ~FileCopyHold();
    FileCopyHold(const FileCopyHold&) = delete;
    FileCopyHold& operator=(const FileCopyHold&) = delete;

    Connection& connection() { return conn_; }

private:
    Connection conn_;
    WriteTurn turn_;
};

// Renames `from` to `to` with its "-wal" and "-journal" (so that the moved
// file keeps every committed row), deletes its "-shm" and any sidecar left at
// `to`. No connection may have `from` open. Throws std::filesystem_error when
// the main file cannot be moved; a sidecar that cannot be moved is then
// moved back with it.
void move_database_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace talvenora::db
