// The parts of the shared write path the patient domain uses, under the
// names its code reads best with.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::patients {

// This computer's device id.
std::string current_device_id();
// Records a write on the caller's transaction: sync version, device, field
// stamps for every key of `values`, audit row "mutate".
void record_update(db::Connection& tx, const char* table, const std::string& id, const std::string& device,
                   const core::Json& values);
// Soft-deletes a row on the caller's transaction (is_deleted, version,
// device, updated_at, audit row "delete").
void soft_delete(db::Connection& tx, const char* table, const std::string& id, const std::string& device);
// A change-log row for the row on the caller's transaction.
void log_change(db::Connection& tx, const char* table, const std::string& id, const char* operation,
                const std::string& device);
// The "delete" audit row, on a connection of the pool; never fails.
void audit_delete(db::Pool& pool, const char* table, const std::string& id);

}  // namespace talvenora::patients
