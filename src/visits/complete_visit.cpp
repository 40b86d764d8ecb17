/*
 * Closes appointments, with or without used materials, and reports what was recorded. A full
 * completion goes through three stages: the input is checked without touching the database, one
 * write transaction closes the appointment and records stock and rows, and only after its commit
 * do the calendar push and the optional billing run. Both forms share close_appointment, which
 * must come first in the transaction because it refuses visits that may not be closed. Failures
 * before the commit reach the caller as exceptions, while a billing failure becomes a field of the
 * result.
 */
#include "visits/complete_visit.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/json_list.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/ids.hpp"
#include "db/write_path.hpp"
#include "inventory/lots.hpp"
#include "inventory/reservations.hpp"
#include "scheduling/appointment_store.hpp"
#include "visits/completion_records.hpp"
#include "visits/ledger.hpp"
#include "visits/planned.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

using core::CommandError;
using core::Json;

// The function-local static is built on the first call, so it is ready whenever startup code wants
// to fill it. Every caller gets the same mutable object, without a lock, so the slot should be set
// before commands run.
CompletionServices& completion_services() {
    static CompletionServices slots;
    return slots;
}

namespace {

// A missing list counts as an empty one, so a visit without materials or expenses can still be
// completed.
std::vector<Json> list_field(const core::Fields& f, const char* name) {
    return f.optional<std::vector<Json>>(name).value_or(std::vector<Json>{});
}

// Stops at the first bad value, materials before expenses. A unit cost is checked only when given,
// because a missing one is filled in later from the stock draw. Ids and descriptions are trimmed
// only for the test: one made of blanks is refused, but an accepted text is stored as it was sent.
void validate(const CompleteVisitInput& input) {
    for (const auto& m : input.materials) {
        require_finite_positive("Quantity used", "QUANTITY_USED_MUST_FINITE_POSITIVE", m.quantity_used);
        if (m.unit_cost) require_unit_cost(*m.unit_cost);
        if (core::trim(m.item_id).empty()) throw core::refusal("ITEM_ID_REQUIRED_NON_OTHER");
    }
    for (const auto& e : input.other_expenses) {
        if (core::trim(e.description).empty()) throw core::refusal("EVERY_OTHER_EXPENSE_NEEDS_DESCRIPTION");
        require_unit_cost(e.amount);
    }
}

// The live appointment, judged on the transaction's connection: it must be
// scheduled or confirmed and never completed anywhere; then marked completed
// behind the status guard.
scheduling::Appointment close_appointment(db::Connection& conn, const std::string& id, const std::string& time) {
    auto found = scheduling::find_live_appointment(conn, id);
    if (!found) throw core::refusal("APPOINTMENT_NOT_FOUND");
    scheduling::Appointment a = std::move(*found);
    if (a.status != "scheduled" && a.status != "confirmed") {
        throw core::refusal("CANNOT_COMPLETE_APPOINTMENT_STATUS_ONLY", {a.status});
    }
    // The status alone is not enough: a completion may already be recorded for a visit whose row
    // still says scheduled or confirmed.
    ensure_visit_not_completed(conn, id);
    auto upd = conn.prepare(
        "UPDATE appointments SET status = 'completed', updated_at = ? WHERE id = ? AND status IN ('scheduled', "
        "'confirmed')");
    upd.bind(1, time).bind(2, id);
    // No changed row means the status guard in the WHERE clause did not match, so the transaction
    // ends here before stock or journals are touched.
    if (upd.run() == 0) {
        throw core::refusal("APPOINTMENT_NO_LONGER_SCHEDULED_STATUS");
    }
    a.status = "completed";
    a.updated_at = time;
    // Cleared only in this copy, which the callers journal and return; the UPDATE above does not
    // touch the recurrence columns.
    a.recurrence_pattern.reset();
    a.recurrence_parent_id.reset();
    return a;
}

// Needs the appointment as close_appointment returned it, with the new status and time, since its
// JSON is what gets recorded. Both writes use the caller's connection and so belong to the same
// transaction as the change itself.
void record_appointment_change(db::Connection& conn, const scheduling::Appointment& a, const std::string& device_id) {
    db::record_row_update(conn, "appointments", a.id, device_id, scheduling::appointment_change_json(a));
    db::log_row_change(conn, "appointments", a.id, "update", device_id);
}

// After the commit: the calendar push, when sync is on. Failures are only logged.
void queue_calendar_push(db::Pool& pool, const std::string& appointment_id) {
    scheduling::queue_calendar_upsert(pool, appointment_id, "[calendar-sync] enqueue failed for appointment: {1}");
}

// What must outlive the transaction: the closed appointment and the quantities that stock could
// not cover.
struct VisitWrite {
    scheduling::Appointment appointment;
    std::vector<UnattributedMaterial> unattributed;
};

// A function of its own so that the write scope ends on return, before complete_visit starts the
// calendar push and billing, which has its own transaction.
VisitWrite complete_visit_tx(db::Pool& pool, const CompleteVisitInput& input, const std::string& time,
                             const std::string& reference_date) {
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    const std::string& device = w->device_id();
    VisitWrite out;
    out.appointment = close_appointment(conn, input.appointment_id, time);
    // Released before the draws below, so they work on stock this visit's plan no longer holds.
    // The list then also collects each used item, and an item both released and used appears in it
    // twice.
    std::vector<std::string> touched = release_appointment_reservations(conn, input.appointment_id);

    // One id ties together the draws, the used rows, the completion record and its lines.
    const std::string completion_id = db::new_prefixed_id("vc");
    std::vector<std::string> movements;
    std::vector<UsedMaterial> rows;
    for (const auto& m : input.materials) {
        auto draw = draw_used_stock(conn, input.appointment_id, m.item_id, m.quantity_used, m.notes, completion_id,
                                    time, reference_date);
        // A shortfall does not stop the completion. With 5 used and 2 uncovered, the used row
        // still says 5 and the caller is told about the 2.
        if (draw.uncovered > 0) out.unattributed.push_back({m.item_id, draw.item_name, draw.uncovered});
        for (auto& id : draw.movement_ids) movements.push_back(std::move(id));
        touched.push_back(m.item_id);
        // Filled by position, so the order must match UsedMaterial's fields. A given unit cost
        // wins over the one from the draw, and the 0 marks the row as a material, not an other
        // expense.
        UsedMaterial row{core::new_uuid(),
                         input.appointment_id,
                         m.item_id,
                         m.quantity_used,
                         m.unit_cost.value_or(draw.unit_cost),
                         0,
                         std::nullopt,
                         m.notes,
                         time,
                         completion_id};
        insert_used_material_row(conn, row);
        rows.push_back(std::move(row));
    }
    for (const auto& e : input.other_expenses) {
        // An expense has no item and draws no stock. It is stored as quantity 1 at the amount as
        // unit cost, so an expense of 40 gives 1 times 40 and totals work as for materials.
        UsedMaterial row{
            core::new_uuid(), input.appointment_id, std::nullopt, 1.0, e.amount, 1, e.description, e.notes, time,
            completion_id};
        insert_used_material_row(conn, row);
        rows.push_back(std::move(row));
    }

    record_appointment_change(conn, out.appointment, device);
    record_visit_completion(conn, completion_id, input.appointment_id, device, time);
    // Runs after the last draw, so no later step of this transaction changes the stock of an item
    // already recorded.
    for (const auto& item : touched) inventory::record_item_change(conn, item);
    log_created_movements(conn, movements, device);
    for (const auto& row : rows) db::record_row_update(conn, "appointment_material_used", row.id, device, to_json(row));
    // Each used row also gets a completion line with a snapshot of its values, linked by the row's
    // id and the completion id.
    for (const auto& row : rows) {
        CompletionLineSnapshot snapshot{row.item_id, row.quantity_used, row.unit_cost, row.is_other_expense == 1,
                                        row.other_expense_description};
        record_visit_completion_line(conn, completion_id, input.appointment_id, row.id, snapshot, false, device, time);
    }
    commit_write(*w, "FAILED_COMMIT_COMPLETE_VISIT");
    return out;
}

}  // namespace

CompleteVisitInput decode_complete_visit_input(const Json& value) {
    core::Fields f(value);
    CompleteVisitInput in;
    in.appointment_id = f.required<std::string>("appointment_id");
    for (const auto& m : list_field(f, "materials")) {
        core::Fields mf(m);
        in.materials.push_back({mf.required<std::string>("item_id"), mf.required<double>("quantity_used"),
                                mf.optional<double>("unit_cost"), mf.optional<std::string>("notes")});
    }
    for (const auto& e : list_field(f, "other_expenses")) {
        core::Fields ef(e);
        in.other_expenses.push_back({ef.required<std::string>("description"), ef.required<double>("amount"),
                                     ef.optional<std::string>("notes")});
    }
    // An invoice object with no fields still asks for billing, with every setting left unset; only
    // leaving the object out skips it.
    if (auto invoice = f.optional<Json>("invoice")) {
        core::Fields vf(*invoice);
        in.invoice =
            CompleteVisitInvoiceRequest{vf.optional<std::string>("tax_rounding"), vf.optional<std::string>("tax_base"),
                                        vf.optional<double>("tax_rate"), vf.optional<std::string>("currency"),
                                        vf.optional<std::string>("language")};
    }
    return in;
}

Json to_json(const CompleteVisitResult& r) {
    Json unattributed = Json::array();
    for (const auto& u : r.unattributed) unattributed.push_back(to_json(u));
    Json j = Json::object();
    j["appointment"] = scheduling::serialize_appointment(r.appointment);
    j["materials_recorded"] = r.materials_recorded;
    j["expenses_recorded"] = r.expenses_recorded;
    j["unattributed"] = std::move(unattributed);
    // Both invoice keys are present in every answer. Both null means billing was not asked for;
    // otherwise one of them tells how it went.
    j["invoice"] = r.invoice ? *r.invoice : Json(nullptr);
    j["invoice_error"] = r.invoice_error ? Json(*r.invoice_error) : Json(nullptr);
    return j;
}

CompleteVisitResult complete_visit(db::Pool& pool, const CompleteVisitInput& input) {
    validate(input);
    // Taken once, so the appointment, its used rows and its completion record carry the same time.
    const std::string time = core::rfc3339_now();
    const std::string reference_date = inventory::expiry_reference_date(pool);
    auto written = complete_visit_tx(pool, input, time, reference_date);
    CompleteVisitResult result;
    result.appointment = std::move(written.appointment);
    result.unattributed = std::move(written.unattributed);
    // Each input entry wrote exactly one row, so the input sizes are the counts: two materials and
    // one expense give 2 and 1.
    result.materials_recorded = static_cast<std::int64_t>(input.materials.size());
    result.expenses_recorded = static_cast<std::int64_t>(input.other_expenses.size());
    queue_calendar_push(pool, input.appointment_id);
    if (input.invoice) {
        const auto& bill = completion_services().bill_appointment;
        if (!bill) {
            result.invoice_error = kBillingUnavailable;
        } else {
            // The visit is already committed, so a billing exception must not escape: the caller
            // would take the whole completion for failed. Its text is returned beside the
            // completed appointment instead.
            try {
                result.invoice = bill(pool, input.appointment_id, *input.invoice);
            } catch (const std::exception& e) {
                result.invoice_error = e.what();
            }
        }
    }
    return result;
}

scheduling::Appointment complete_appointment(db::Pool& pool, const std::string& appointment_id) {
    const std::string time = core::rfc3339_now();
    // Declared outside the block because the write scope must end before the calendar push, while
    // the appointment is still needed after it.
    scheduling::Appointment a;
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_START_TRANSACTION");
        db::Connection& conn = w->conn();
        a = close_appointment(conn, appointment_id, time);
        auto released = release_appointment_reservations(conn, appointment_id);
        record_appointment_change(conn, a, w->device_id());
        // Even without used rows the completion gets a record under a new id, so the visit counts
        // as completed beyond its status.
        record_visit_completion(conn, db::new_prefixed_id("vc"), appointment_id, w->device_id(), time);
        for (const auto& item : released) inventory::record_item_change(conn, item);
        commit_write(*w, "FAILED_COMMIT_COMPLETE_APPOINTMENT");
    }
    queue_calendar_push(pool, appointment_id);
    return a;
}

}  // namespace talvenora::visits
