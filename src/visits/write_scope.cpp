/*
 * Wraps the opening and commit of a write so that database errors become refusals, and answers
 * from the caller's connection whether an appointment is closed, live or still holding a
 * reservation.
 */
#include "visits/write_scope.hpp"

#include <algorithm>

#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"

namespace talvenora::visits {

// Only a DbError is translated; other exceptions pass through. After a failure the optional is
// left empty.
void open_write(std::optional<db::WriteScope>& w, db::Pool& pool, core::RefusalCodeName failure_code) {
    try {
        w.emplace(pool);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(failure_code, e);
    }
}

void commit_write(db::WriteScope& w, core::RefusalCodeName failure_code) {
    try {
        w.commit();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(failure_code, e);
    }
}

// The match is exact, and any other text counts as open.
bool is_closed_status(const std::string& status) {
    return status == "completed" || status == "cancelled" || status == "no-show";
}

// Ignores is_deleted, so a removed appointment may still count as open; require_live_appointment
// checks removal.
bool appointment_closed(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare("SELECT status FROM appointments WHERE id = ?");
    st.bind(1, appointment_id);
    return st.step() && is_closed_status(st.text(0));
}

void require_live_appointment(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare("SELECT 1 FROM appointments WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, appointment_id);
    if (!st.step()) throw core::refusal("APPOINTMENT_REMOVED_REFRESH_TRY_AGAIN");
}

namespace {

// Table and column names cannot be bound, so they are spliced in and must stay fixed literals; the
// ids are bound.
double live_sum(db::Connection& conn, const char* table, const char* column, const std::string& appointment_id,
                const std::string& item_id) {
    auto st = conn.prepare(std::string("SELECT COALESCE(SUM(") + column + "), 0.0) FROM " + table +
                           " WHERE appointment_id = ? AND item_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, appointment_id).bind(2, item_id);
    return st.step() ? st.real(0) : 0.0;
}

}  // namespace

double reservation_release_amount(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                                  double amount) {
    const double p = live_sum(conn, "appointment_materials_planned", "quantity_planned", appointment_id, item_id);
    const double u = live_sum(conn, "appointment_materials_used", "quantity_used", appointment_id, item_id);
    const double before = std::max(0.0, p - u);
    // The cut is held between 0 and the plan. With 10 planned, 4 used and an amount of 8, before
    // is 6 and after 0, so 6 is released, not 8.
    const double after = std::max(0.0, p - std::min(std::max(p, 0.0), std::max(amount, 0.0)) - u);
    return std::max(0.0, before - after);
}

}  // namespace talvenora::visits
