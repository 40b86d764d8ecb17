/*
 * Writes, removes and lists an appointment's planned materials while keeping the item's
 * reservation and the row's cause shares in step with them. Adding and removing each run in one
 * write transaction: check, change the planned row, the shares and the reservation, record the
 * changes, then commit. The listings read live rows joined with their items, and the summary is
 * built from those two lists. release_appointment_reservations works on the caller's transaction
 * instead and leaves both the planned rows and their shares as they are, giving back only what was
 * planned but not used.
 */
#include "visits/planned.hpp"

#include <algorithm>
#include <map>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/natural_key.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "visits/planned_quantity.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

using core::CommandError;
using core::Json;

namespace {

// A NULL is_deleted counts as live. The column carries no table alias, so this text suits
// statements on a single table; the joined queries below spell the test out with their own alias.
constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";
constexpr const char* kRemovedAppointment = "This appointment was removed. Refresh and try again.";

// Soft-deletes the live planned row, zeroes the shares it holds (except those
// of creation-key service lines, which belong to their line) and gives back
// what it reserved while the appointment is open. Refuses a row that is no
// longer live, with nothing written.
void remove_planned_row(db::Pool& pool, const std::string& id) {
    const std::string now = core::rfc3339_now();
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        // Read before the soft delete, since the item and quantity are needed for the release and
        // the item's change record further down.
        auto row = read_planned_row(conn, id, true);
        if (!row) throw core::refusal("PLANNED_MATERIAL_NOT_FOUND");
        // What the row holds, judged while it still counts.
        const double release =
            appointment_closed(conn, row->appointment_id)
                ? 0.0
                : reservation_release_amount(conn, row->appointment_id, row->item_id, row->quantity_planned);
        auto del = conn.prepare(
            std::string("UPDATE appointment_materials_planned SET is_deleted = 1, sync_version = "
                        "COALESCE(sync_version, 0) + 1, last_modified_device = ?, updated_at = ? WHERE id = ? AND ") +
            kLive);
        del.bind(1, w->device_id()).bind(2, now).bind(3, id);
        // The UPDATE repeats the live test, so a count of 0 gets the same refusal as a row that
        // was not found above.
        if (del.run() == 0) throw core::refusal("PLANNED_MATERIAL_NOT_FOUND");

        // The ids are collected first because they are needed twice: to zero the shares and to
        // record their changes. With a manual share of 2, a template share of 3 and a creation-key
        // share of 1, the first two go to 0 and the last keeps its 1.
        std::vector<std::string> zeroed;
        {
            auto st = conn.prepare(
                "SELECT s.id FROM appointment_material_sources s WHERE s.planned_id = ? AND (s.is_deleted = 0 OR "
                "s.is_deleted IS NULL) AND s.quantity > ? AND NOT " +
                db::material_source_natural_key_clause());
            st.bind(1, id).bind(2, kQuantityEpsilon);
            while (st.step()) zeroed.push_back(st.text(0));
        }
        // The shares are set to 0 but not soft-deleted, so a later upsert_material_source for the
        // same cause would find the row live and add to it.
        auto zero = conn.prepare(
            "UPDATE appointment_material_sources SET quantity = 0, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ?, updated_at = ? WHERE id = ?");
        for (const auto& s : zeroed) {
            zero.reset();
            zero.bind(1, w->device_id()).bind(2, core::rfc3339_now()).bind(3, s);
            zero.run();
        }

        // The amount is 0 for a closed appointment, and then the item's reserved quantity is left
        // alone.
        if (release > 0) inventory::release_reservation(conn, row->item_id, release);
        // The log entries are written on the transaction's own connection before the commit, after
        // all the data changes they describe.
        db::log_child_row_delete(conn, "appointment_material_planned", id, w->device_id());
        record_material_source_change(conn, zeroed, w->device_id());
        inventory::record_item_change(conn, row->item_id);
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // Reached only after a successful commit, as every refusal above throws past it. The audit
    // entry therefore never reports a removal that did not happen, and it uses a connection taken
    // from the pool once the write scope has ended.
    auto conn = pool.acquire();
    db::audit_row_delete(*conn, "appointment_material_planned", id);
}

}  // namespace

AddPlannedMaterialInput decode_add_planned_input(const Json& value) {
    static const char* const kNames[] = {"appointment_id", "item_id", "quantity_planned", "notes"};
    Json object = value;
    // The array form is turned into the object form by position, so kNames must keep the order of
    // the struct's fields. All four places have to be there, notes included; an array of three is
    // refused with its length in the message.
    if (value.is_array()) {
        if (value.size() != 4) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) +
                                    ", expected struct AddPlannedMaterialInput with 4 elements");
        }
        object = Json::object();
        for (std::size_t i = 0; i < 4; ++i) object[kNames[i]] = value[i];
    }
    core::Fields f(object);
    // Braced initialisation evaluates from left to right and fills the struct by position, so this
    // order must match the declaration.
    return {f.required<std::string>("appointment_id"), f.required<std::string>("item_id"),
            f.required<double>("quantity_planned"), f.optional<std::string>("notes")};
}

PlannedMaterial add_planned_material(db::Pool& pool, const AddPlannedMaterialInput& input) {
    // Checked before the transaction is opened, so a bad quantity costs no write lock.
    require_finite_positive("Quantity planned", "QUANTITY_PLANNED_MUST_FINITE_POSITIVE", input.quantity_planned);
    // The id and time are fixed here, and this same value is inserted, recorded and returned
    // without being read back.
    PlannedMaterial row{core::new_uuid(),       input.appointment_id, input.item_id,
                        input.quantity_planned, input.notes,          core::rfc3339_now()};
    std::optional<db::WriteScope> w;
    open_write(w, pool, "TRANSACTION_START_FAILED");
    db::Connection& conn = w->conn();
    bool closed = false;
    {
        // The status is read inside the write transaction, so the decision to reserve rests on the
        // same state that the insert is made against.
        auto st = conn.prepare(std::string("SELECT status FROM appointments WHERE id = ? AND ") + kLive);
        st.bind(1, input.appointment_id);
        if (!st.step()) throw core::refusal("APPOINTMENT_REMOVED_REFRESH_TRY_AGAIN");
        closed = is_closed_status(st.text(0));
    }
    {
        auto st = conn.prepare("SELECT quantity_in_stock, reserved_quantity, unit FROM inventory_items WHERE id = ?");
        st.bind(1, input.item_id);
        if (!st.step()) throw core::refusal("ITEM_NOT_FOUND");
        const double stock = st.real(0);
        const double reserved = st.real(1);
        const double available = stock - reserved;
        // With 10 in stock and 7 reserved, 3 are available: a plan for 3 passes and one for 4 is
        // refused. The test applies to closed appointments too, although they reserve nothing.
        if (available < input.quantity_planned) {
            // The parameters are positional: available, unit, stock, reserved, requested. Their
            // order has to stay in line with the refusal's text.
            throw core::refusal("INSUFFICIENT_AVAILABLE_STOCK_AVAILABLE_TOTAL",
                                {plain_decimal(available), st.text(2), plain_decimal(stock), plain_decimal(reserved),
                                 plain_decimal(input.quantity_planned)});
        }
    }
    auto ins = conn.prepare(
        "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, notes, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind(1, row.id).bind(2, row.appointment_id).bind(3, row.item_id).bind(4, row.quantity_planned);
    ins.bind(5, row.notes).bind(6, row.created_at);
    ins.run();
    // A closed appointment's plans hold no reservation: the row is written
    // but nothing is set aside that no later step would give back.
    if (!closed) {
        try {
            // Without COALESCE a NULL reserved quantity would stay NULL after the addition and the
            // reservation would be lost.
            auto st = conn.prepare(
                "UPDATE inventory_items SET reserved_quantity = COALESCE(reserved_quantity, 0) + ? WHERE id = ?");
            st.bind(1, row.quantity_planned).bind(2, row.item_id);
            st.run();
        } catch (const db::DbError& e) {
            // Only a database error in this one statement gets this refusal code; errors from the
            // other statements pass through unchanged.
            throw db::refusal_behind_code("FAILED_RESERVE_MATERIAL", e);
        }
    }
    // A hand entry is its own cause, so the planned row's id also serves as the source id: row p1
    // gets the share "ams-manual-p1-p1". The share is written for a closed appointment as well.
    auto sources = upsert_material_source(conn, row.appointment_id, row.id, row.item_id, "manual", row.id,
                                          w->device_id(), row.quantity_planned);
    w->record_update("appointment_material_planned", row.id, to_json(row));
    record_material_source_change(conn, sources, w->device_id());
    inventory::record_item_change(conn, row.item_id);
    commit_write(*w, "TRANSACTION_COMMIT_FAILED");
    return row;
}

void remove_planned_material(db::Pool& pool, const std::string& id) {
    remove_planned_row(pool, id);
}

void clear_planned_materials(db::Pool& pool, const std::string& appointment_id) {
    std::vector<std::string> ids;
    {
        // The inner block ends the read and lets go of its connection before the removals open
        // their own transactions.
        auto conn = pool.acquire();
        auto st = conn->prepare(
            std::string("SELECT id FROM appointment_materials_planned WHERE appointment_id = ? AND ") + kLive);
        st.bind(1, appointment_id);
        while (st.step()) ids.push_back(st.text(0));
    }
    for (const auto& id : ids) {
        try {
            // Each row commits by itself. If the second of three rows fails with another error,
            // the first stays removed, the third is untouched and the error goes to the caller;
            // calling again picks up the rows still live.
            remove_planned_row(pool, id);
        } catch (const CommandError& e) {
            // Removed meanwhile by another command: already given back.
            if (e.code() != "PLANNED_MATERIAL_NOT_FOUND") throw;
        }
    }
}

Json to_json(const PlannedMaterialWithItem& p) {
    Json j = Json::object();
    j["id"] = p.row.id;
    j["appointment_id"] = p.row.appointment_id;
    j["item_id"] = p.row.item_id;
    j["item_name"] = p.item_name;
    j["item_unit"] = p.item_unit;
    j["item_cost_per_unit"] = p.item_cost_per_unit;
    j["item_quantity_in_stock"] = p.item_quantity_in_stock;
    j["quantity_planned"] = p.row.quantity_planned;
    j["line_cost"] = p.line_cost;
    j["notes"] = p.row.notes ? Json(*p.row.notes) : Json(nullptr);
    return j;
}

std::vector<PlannedMaterialWithItem> planned_materials_with_items(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    // The inner join drops rows whose item row is missing, but a soft-deleted item is still
    // listed. Rows whose quantity has been taken down to epsilon or less stay live in the table
    // and are merely hidden here.
    auto st = conn->prepare(
        "SELECT p.id, p.appointment_id, p.item_id, p.quantity_planned, p.notes, p.created_at, i.name, i.unit, "
        "i.cost_per_unit, i.quantity_in_stock FROM appointment_materials_planned p JOIN inventory_items i ON i.id = "
        "p.item_id WHERE p.appointment_id = ? AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND p.quantity_planned "
        "> ? ORDER BY p.created_at, p.id");
    st.bind(1, appointment_id).bind(2, kQuantityEpsilon);
    std::vector<PlannedMaterialWithItem> out;
    while (st.step()) {
        PlannedMaterialWithItem p;
        p.row = {st.text(0), st.text(1), st.text(2), st.real(3), st.optional_text(4), st.text(5)};
        p.item_name = st.text(6);
        p.item_unit = st.text(7);
        p.item_cost_per_unit = st.real(8);
        p.item_quantity_in_stock = st.real(9);
        // Planned cost follows the item's present unit cost, so it shifts when that cost is
        // edited. Used lines carry a stored unit cost instead.
        p.line_cost = p.item_cost_per_unit * p.row.quantity_planned;
        out.push_back(std::move(p));
    }
    return out;
}

Json to_json(const UsedMaterialWithItem& u) {
    // Absent values are written as explicit nulls, so the object has the same keys for materials
    // and other expenses.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["id"] = u.id;
    j["appointment_id"] = u.appointment_id;
    j["item_id"] = opt(u.item_id);
    j["item_name"] = opt(u.item_name);
    j["item_unit"] = opt(u.item_unit);
    j["quantity_used"] = u.quantity_used;
    j["unit_cost"] = u.unit_cost;
    j["total_cost"] = u.total_cost;
    j["is_other_expense"] = u.is_other_expense;
    j["other_expense_description"] = opt(u.other_expense_description);
    j["notes"] = opt(u.notes);
    return j;
}

std::vector<UsedMaterialWithItem> list_used_with_items(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    // A soft-deleted item still lends its name and unit.
    auto st = conn->prepare(
        "SELECT u.id, u.appointment_id, u.item_id, u.quantity_used, u.unit_cost, u.is_other_expense, "
        "u.other_expense_description, u.notes, i.id, i.name, i.unit FROM appointment_materials_used u LEFT JOIN "
        "inventory_items i ON i.id = u.item_id WHERE u.appointment_id = ? AND (u.is_deleted = 0 OR u.is_deleted IS "
        "NULL) ORDER BY u.created_at, u.id");
    st.bind(1, appointment_id);
    std::vector<UsedMaterialWithItem> out;
    while (st.step()) {
        UsedMaterialWithItem u;
        u.id = st.text(0);
        u.appointment_id = st.text(1);
        u.item_id = st.optional_text(2);
        u.quantity_used = st.real(3);
        u.unit_cost = st.real(4);
        // A NULL flag reads as an ordinary material; only a stored 1 marks an other expense.
        u.is_other_expense = !st.is_null(5) && st.int64(5) == 1;
        u.other_expense_description = st.optional_text(6);
        u.notes = st.optional_text(7);
        // An other expense shows its description as the name and "expense" as the unit, even if
        // the row also names an item.
        if (u.is_other_expense) {
            u.item_name = u.other_expense_description;
            u.item_unit = "expense";
        } else if (!st.is_null(8)) {
            u.item_name = st.optional_text(9);
            u.item_unit = st.optional_text(10);
        }
        u.total_cost = u.quantity_used * u.unit_cost;
        out.push_back(std::move(u));
    }
    return out;
}

Json appointment_materials_summary(db::Pool& pool, const std::string& appointment_id) {
    auto planned = planned_materials_with_items(pool, appointment_id);
    auto used = list_used_with_items(pool, appointment_id);
    double planned_cost = 0;
    double used_cost = 0;
    Json planned_json = Json::array();
    Json used_json = Json::array();
    // The totals add up exactly the rows that are listed, so planned rows hidden by the epsilon
    // test do not count.
    for (const auto& p : planned) {
        planned_cost += p.line_cost;
        planned_json.push_back(to_json(p));
    }
    for (const auto& u : used) {
        used_cost += u.total_cost;
        used_json.push_back(to_json(u));
    }
    Json j = Json::object();
    j["appointment_id"] = appointment_id;
    j["planned_materials"] = std::move(planned_json);
    j["used_materials"] = std::move(used_json);
    j["total_planned_cost"] = planned_cost;
    j["total_used_cost"] = used_cost;
    // Positive when more was spent than planned: 100 planned and 120 used give 20, while 80 used
    // gives -20.
    j["variance"] = used_cost - planned_cost;
    return j;
}

std::vector<std::pair<std::string, double>> quantity_shortfalls_by_item(
    const std::vector<std::pair<std::string, double>>& used_lines,
    const std::vector<std::pair<std::string, double>>& planned_totals) {
    std::vector<std::pair<std::string, double>> used_totals;
    // Used lines are summed per item first, in a vector rather than a map, to keep the order of
    // first use. Lines A 2, B 5, A 1 become A 3, B 5.
    for (const auto& [item, qty] : used_lines) {
        // `item` is named in the capture: clang-tidy's clang (14) cannot
        // capture a structured binding implicitly.
        auto it = std::find_if(used_totals.begin(), used_totals.end(),
                               [&item = item](const auto& e) { return e.first == item; });
        if (it == used_totals.end()) {
            used_totals.emplace_back(item, qty);
        } else {
            it->second += qty;
        }
    }
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [item, used] : used_totals) {
        double planned = 0;
        for (const auto& [p_item, p_total] : planned_totals) {
            // The last match wins and nothing is added up, so the caller must pass one total per
            // item, as release_appointment_reservations does.
            if (p_item == item) planned = p_total;
        }
        // With A 3 and B 5 used against A 5, B 4 and C 3 planned, the result is A 2 alone. B went
        // over its plan, and C has no used line, so it is left to the caller.
        if (used < planned) out.emplace_back(item, planned - used);
    }
    return out;
}

std::vector<std::string> release_appointment_reservations(db::Connection& conn, const std::string& appointment_id) {
    std::vector<std::pair<std::string, double>> planned;
    {
        auto st = conn.prepare(
            std::string("SELECT item_id, quantity_planned FROM appointment_materials_planned WHERE appointment_id = ? "
                        "AND ") +
            kLive);
        st.bind(1, appointment_id);
        while (st.step()) {
            const std::string item = st.text(0);
            // Several live planned rows of one item are merged into one total, which
            // quantity_shortfalls_by_item relies on.
            auto it = std::find_if(planned.begin(), planned.end(), [&](const auto& e) { return e.first == item; });
            if (it == planned.end()) {
                planned.emplace_back(item, st.real(1));
            } else {
                it->second += st.real(1);
            }
        }
    }
    std::vector<std::pair<std::string, double>> used;
    {
        auto st = conn.prepare(
            std::string("SELECT item_id, quantity_used FROM appointment_materials_used WHERE appointment_id = ? AND ") +
            kLive);
        st.bind(1, appointment_id);
        while (st.step()) {
            // Used rows without an item have no reservation to settle and are left out.
            if (!st.is_null(0)) used.emplace_back(st.text(0), st.real(1));
        }
    }
    std::vector<std::string> released;
    std::vector<std::string> skip;
    // Items with used lines get back only the unused part. Planned A 5, B 4, C 3 with A 3 and B 4
    // used gives back A 2 here and nothing for B.
    for (const auto& [item, amount] : quantity_shortfalls_by_item(used, planned)) {
        inventory::release_reservation(conn, item, amount);
        released.push_back(item);
    }
    // An item with any used line is settled by the loop above, even if it had no shortfall.
    // Without this list, B in that example would wrongly get its full 4 back.
    for (const auto& [item, qty] : used) skip.push_back(item);
    for (const auto& [item, total] : planned) {
        if (std::find(skip.begin(), skip.end(), item) != skip.end()) continue;
        if (std::find(released.begin(), released.end(), item) != released.end()) continue;
        // Planned but never used, so the whole total is given back: C 3 in the example, and the
        // result is A, C.
        inventory::release_reservation(conn, item, total);
        released.push_back(item);
    }
    return released;
}

}  // namespace talvenora::visits
