// Health and maintenance of the open database: which of the tables and
// indexes of the current schema are present, row counts, integrity check and
// compaction. None of these writes a row.
#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::db {

// DatabaseHealth {is_healthy, total_tables, missing_tables, total_indexes,
// missing_indexes, database_size_kb, error_message}; never throws for a failed
// check (a failed table check becomes error_message).
core::Json get_database_health(Pool& pool);
// [{name, row_count}] of the expected tables that exist (row_count -1 when
// counting failed). Throws DbError when an existence check fails.
core::Json get_table_statistics(Pool& pool);
// The first row of PRAGMA integrity_check ("ok" for a sound file). Throws DbError.
std::string run_integrity_check(Pool& pool);
// VACUUM. Throws DbError. The caller holds the BackupRunLock.
void vacuum_database(Pool& pool);

}  // namespace talvenora::db
