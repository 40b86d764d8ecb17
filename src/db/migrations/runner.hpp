// The migration runner: brings a database file of any older schema, or a new
// empty file, to schema version 99 through 99 named steps, announcing each on
// "db://migration-progress" {current, total, name}.
//
// The runner records nothing about which steps ran: each step detects its own
// completion (table and column probes, IF NOT EXISTS, the stored CREATE text),
// so every step runs on every database below version 99 and none at 99.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::db {

inline constexpr int kSchemaVersion = 99;
inline constexpr int kMigrationStepCount = 99;

struct MigrationStep {
    int number;
    const char* name;
    void (*run)(Pool& pool);  // throws DbError with the failing statement's text
};

// The 99 steps in their fixed order.
const std::vector<MigrationStep>& migration_steps();

// Runs the steps when "PRAGMA user_version" is below 99, then writes 99; at 99
// or above it only adds the indexes and columns that joined the schema after
// files already stood at its version (step 99's columns among them) and
// brings the capture triggers in line. Without `events` no
// event is emitted. `cancelled`, when given and set, stops the run before its
// next step. Throws DbError: the failing step's error, unchanged.
void run_migrations(Pool& pool, core::EventBus* events, const std::atomic<bool>* cancelled = nullptr);

// What the table rebuild of steps 70, 72 and 74 copies.
struct TableRebuildSpec {
    std::string table;
    std::string create_sql;                         // names the table itself
    std::string insert_columns;                     // comma-separated
    std::string select_list;                        // same count and order
    std::vector<std::string> follow_up_statements;  // index statements
};

// On the one connection given, for each rebuild: DROP TABLE IF EXISTS <t>_new,
// the CREATE with "CREATE TABLE <t>" renamed to "<t>_new" (every occurrence),
// the copy, DROP TABLE <t>, ALTER TABLE <t>_new RENAME TO <t>, the follow-ups.
// Opens no transaction and leaves foreign-key enforcement alone.
void rebuild_tables(Connection& conn, const std::vector<TableRebuildSpec>& rebuilds);

// Adds tax_rounding TEXT to the table when it lacks it.
void ensure_tax_rounding_column(Connection& conn, const std::string& table);

// The triggers and views the schema steps write, as (name, CREATE statement).
// Besides these a database of this program holds only the "sync_capture_*"
// triggers (rebuilt at every open) and the patient search index's triggers.
const std::vector<std::pair<std::string, std::string>>& schema_step_triggers_and_views();

// Field-capture triggers: dropped before the steps, rebuilt after them.
// Removes every trigger whose name starts with "sync_capture_".
void drop_capture_triggers(Pool& pool);
// Creates the capture table when missing and brings the capture triggers in
// line with the synchronized tables' current columns (see db/hooks.hpp).
void rebuild_capture_triggers(Pool& pool);

}  // namespace talvenora::db
