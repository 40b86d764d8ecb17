// Registration of the database core's own commands: the audit log
// (get_audit_logs, get_audit_logs_by_entity, get_recent_activity,
// get_audit_stats, create_audit_log), health and maintenance
// (optimize_database, run_integrity_check, get_table_statistics,
// get_database_health), record locks (check_record_lock,
// acquire_record_lock, release_record_lock), sample data (has_sample_data,
// create_sample_data, clear_sample_data) and the synchronous
// set_active_actor.
//
// optimize_database takes the BackupRunLock shared state
// (db/backup_run_lock.hpp), which the application registers at start.
// Registering also installs the field-capture hook that the migration run
// calls (install_field_capture_hook, db/field_capture.hpp).
#pragma once
#include "core/command.hpp"

namespace talvenora::db {

void register_write_path_commands(core::CommandRegistry& registry);

}  // namespace talvenora::db
