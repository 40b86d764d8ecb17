/*
 * Forwards the patient code's device lookup and row writes to the platform and db functions;
 * audit_delete alone adds behaviour of its own.
 */
#include "patients/write_path_use.hpp"

#include "core/log.hpp"
#include "db/ids.hpp"
#include "db/write_path.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::patients {

std::string current_device_id() {
    return platform::get_device_id();
}

void record_update(db::Connection& tx, const char* table, const std::string& id, const std::string& device,
                   const core::Json& values) {
    db::record_row_update(tx, table, id, device, values);
}

void soft_delete(db::Connection& tx, const char* table, const std::string& id, const std::string& device) {
    db::soft_delete_row(tx, table, id, device);
}

void log_change(db::Connection& tx, const char* table, const std::string& id, const char* operation,
                const std::string& device) {
    db::log_row_change(tx, table, id, operation, device);
}

// Takes its own connection from the pool, so the audit row is not part of a caller's transaction.
// The try also covers acquiring that connection: either failure is logged and the caller carries
// on.
void audit_delete(db::Pool& pool, const char* table, const std::string& id) {
    try {
        auto conn = pool.acquire();
        db::audit_row_delete(*conn, table, id);
    } catch (const std::exception& e) {
        core::log_error("[audit_log] Failed to record delete for {}/{}: {}", table, id, e.what());
    }
}

}  // namespace talvenora::patients
