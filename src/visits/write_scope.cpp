#include "visits/write_scope.hpp"

#include "core/command.hpp"

namespace talvenora::visits {

void open_write(std::optional<db::WriteScope>& w, db::Pool& pool, const char* failure_prefix) {
    try {
        w.emplace(pool);
    } catch (const db::DbError& e) {
        throw core::CommandError(failure_prefix + std::string(e.what()));
    }
}

void commit_write(db::WriteScope& w, const char* failure_prefix) {
    try {
        w.commit();
    } catch (const db::DbError& e) {
        throw core::CommandError(failure_prefix + std::string(e.what()));
    }
}

bool is_closed_status(const std::string& status) {
    return status == "completed" || status == "cancelled" || status == "no-show";
}

bool appointment_closed(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare("SELECT status FROM appointments WHERE id = ?");
    st.bind(1, appointment_id);
    return st.step() && is_closed_status(st.text(0));
}

}  // namespace talvenora::visits
