/*
 * Keeps an appointment's list of used materials in step with the stock it draws on. Adding a stock
 * line draws the quantity, removing one returns it, and other expenses touch no stock. Each write
 * path opens a write scope, performs its stock moves and row changes, records them together with
 * the visit completion lines, and commits last. Replacing the whole list compares the sent lines
 * with the live rows by id, then removes, keeps, rewrites, restores or inserts rows within a
 * single transaction.
 */
#include "visits/used_materials.hpp"

#include <cmath>
#include <set>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "inventory/lots.hpp"
#include "inventory/reservations.hpp"
#include "visits/completion_records.hpp"
#include "visits/ledger.hpp"
#include "visits/planned_quantity.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

using core::CommandError;
using core::Json;

namespace {

constexpr const char* kAlreadyRemoved = "This material was already removed. Refresh and try again.";
// read_used takes these columns by position 0 to 9 and insert_used_material_row binds them as 1 to
// 10, so a change in order or number has to be made in all three places.
constexpr const char* kUsedColumns =
    "id, appointment_id, item_id, quantity_used, unit_cost, is_other_expense, other_expense_description, notes, "
    "created_at, completion_id";

Json opt(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Fills the struct by position; the order has to match both kUsedColumns and the members of
// UsedMaterial.
UsedMaterial read_used(const db::Statement& st) {
    return {st.text(0),           st.text(1),          st.optional_text(2), st.real(3), st.real(4),
            st.optional_int64(5), st.optional_text(6), st.optional_text(7), st.text(8), st.optional_text(9)};
}

// Decides whether a row has stock to give back. A NULL is_other_expense counts as a stock row,
// provided an item is set; callers dereference item_id on the strength of this test.
bool is_stock_row(const UsedMaterial& u) {
    return u.is_other_expense.value_or(0) != 1 && u.item_id.has_value();
}

// Equal within the machine epsilon.
bool same_quantity(double a, double b) {
    // The tolerance is absolute, not scaled to the size of the values, and a difference exactly
    // equal to it still counts as the same.
    return std::fabs(a - b) <= kQuantityEpsilon;
}

}  // namespace

// Serves both the command's answer and the recorded row change. Empty optionals are written as
// null, so the keys are present in every case.
Json to_json(const UsedMaterial& u) {
    Json j = Json::object();
    j["id"] = u.id;
    j["appointment_id"] = u.appointment_id;
    j["item_id"] = opt(u.item_id);
    j["quantity_used"] = u.quantity_used;
    j["unit_cost"] = u.unit_cost;
    j["is_other_expense"] = u.is_other_expense ? Json(*u.is_other_expense) : Json(nullptr);
    j["other_expense_description"] = opt(u.other_expense_description);
    j["notes"] = opt(u.notes);
    j["created_at"] = u.created_at;
    j["completion_id"] = opt(u.completion_id);
    return j;
}

Json to_json(const UnattributedMaterial& u) {
    Json j = Json::object();
    j["item_id"] = u.item_id;
    j["item_name"] = u.item_name;
    j["quantity"] = u.quantity;
    return j;
}

Json to_json(const ReplaceUsedMaterialsResult& r) {
    Json used = Json::array();
    for (const auto& u : r.used_materials) used.push_back(to_json(u));
    Json unattributed = Json::array();
    for (const auto& u : r.unattributed) unattributed.push_back(to_json(u));
    Json j = Json::object();
    j["used_materials"] = std::move(used);
    j["unattributed"] = std::move(unattributed);
    return j;
}

// An unknown id and a row marked deleted both come back as nullopt; the caller cannot tell them
// apart.
std::optional<UsedMaterial> read_live_used_row(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string("SELECT ") + kUsedColumns +
                           " FROM appointment_materials_used WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_used(st);
}

// Includes other expenses as well as stock rows. The query sets no order, so callers should not
// rely on one.
std::vector<UsedMaterial> read_live_used_rows(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare(
        std::string("SELECT ") + kUsedColumns +
        " FROM appointment_materials_used WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, appointment_id);
    std::vector<UsedMaterial> rows;
    while (st.step()) rows.push_back(read_used(st));
    return rows;
}

// Leaves is_deleted and sync_version to the table's defaults; the reads above take 0 and NULL
// alike as live.
void insert_used_material_row(db::Connection& conn, const UsedMaterial& row) {
    conn.prepare(std::string("INSERT INTO appointment_materials_used (") + kUsedColumns +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, row.id)
        .bind(2, row.appointment_id)
        .bind(3, row.item_id)
        .bind(4, row.quantity_used)
        .bind(5, row.unit_cost)
        .bind(6, row.is_other_expense)
        .bind(7, row.other_expense_description)
        .bind(8, row.notes)
        .bind(9, row.created_at)
        .bind(10, row.completion_id)
        .run();
}

// Passes the row's state on to the visit completion it belongs to. A row without a completion id
// has no such line and is skipped.
void record_used_completion_line(db::Connection& conn, const std::string& device_id, const UsedMaterial& row,
                                 bool removed) {
    if (!row.completion_id) return;
    CompletionLineSnapshot snapshot{row.item_id, row.quantity_used, row.unit_cost,
                                    row.is_other_expense.value_or(0) != 0, row.other_expense_description};
    record_visit_completion_line(conn, *row.completion_id, row.appointment_id, row.id, snapshot, removed, device_id,
                                 core::rfc3339_now());
}

// Zero is a valid cost. NaN and infinity are caught by the finite test before the comparison, and
// check_amount then sees only finite, non-negative values.
void require_unit_cost(double value) {
    if (!std::isfinite(value) || value < 0) {
        throw core::refusal("UNIT_COST_MUST_FINITE_NON", {plain_decimal(value)});
    }
    core::check_amount("Unit cost", value);
}

AddUsedMaterialInput decode_add_used_material_input(const Json& value) {
    core::Fields f(value);
    return {f.required<std::string>("appointment_id"), f.optional<std::string>("item_id"),
            f.required<double>("quantity_used"),       f.optional<double>("unit_cost"),
            f.optional<bool>("is_other_expense"),      f.optional<std::string>("other_expense_description"),
            f.optional<std::string>("notes")};
}

// The draw comes before the insert because it may supply the unit cost, and the inserted row is
// what gets recorded and returned.
UsedMaterial add_used_material(db::Pool& pool, const AddUsedMaterialInput& input) {
    require_finite_positive("Quantity used", "QUANTITY_USED_MUST_FINITE_POSITIVE", input.quantity_used);
    if (input.unit_cost) require_unit_cost(*input.unit_cost);
    const bool other = input.is_other_expense.value_or(false);
    UsedMaterial row;
    row.id = core::new_uuid();
    row.appointment_id = input.appointment_id;
    // An item id sent along with an other expense is dropped, so a later removal finds no stock to
    // return.
    row.item_id = other ? std::nullopt : input.item_id;
    row.quantity_used = input.quantity_used;
    row.is_other_expense = other ? 1 : 0;
    row.other_expense_description = input.other_expense_description;
    row.notes = input.notes;
    row.created_at = core::rfc3339_now();
    // Read through the pool before the write scope opens, not on the transaction's own connection.
    const std::string reference_date = inventory::expiry_reference_date(pool);

    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    require_live_appointment(conn, input.appointment_id);
    // Ties the new row to the visit's current completion, if there is one. Draw, return and
    // completion line later go by this id.
    row.completion_id = current_visit_completion_id(conn, input.appointment_id);
    std::vector<std::string> movements;
    if (!other) {
        if (!input.item_id) throw core::refusal("ITEM_ID_REQUIRED_NON_OTHER");
        auto draw = draw_used_stock(conn, row.appointment_id, *input.item_id, row.quantity_used, row.notes,
                                    row.completion_id, row.created_at, reference_date);
        // A cost given by the caller wins, even an explicit 0; only a missing one is taken from
        // the draw.
        row.unit_cost = input.unit_cost.value_or(draw.unit_cost);
        movements = std::move(draw.movement_ids);
    } else {
        row.unit_cost = input.unit_cost.value_or(0.0);
    }
    insert_used_material_row(conn, row);
    if (row.item_id) inventory::record_item_change(conn, *row.item_id);
    log_created_movements(conn, movements, w->device_id());
    // The entity name here is singular while the table name is plural; log_child_row_delete is
    // given the plural one.
    db::record_row_update(conn, "appointment_material_used", row.id, w->device_id(), to_json(row));
    record_used_completion_line(conn, w->device_id(), row, false);
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    return row;
}

// The quantity, item and completion to return come from the row as read inside this transaction,
// not from the caller.
void remove_used_material(db::Pool& pool, const std::string& id) {
    const std::string now = core::rfc3339_now();
    const std::string reference_date = inventory::expiry_reference_date(pool);
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    auto row = read_live_used_row(conn, id);
    if (!row) throw core::refusal("MATERIAL_ALREADY_REMOVED_REFRESH_TRY");
    std::vector<std::string> movements;
    // For an other expense movements stays empty, and the recording below depends on that.
    if (is_stock_row(*row)) {
        movements = return_used_stock(conn, row->appointment_id, *row->item_id, row->quantity_used, row->completion_id,
                                      now, reference_date);
    }
    // The is_deleted condition makes the update count rows: if the row is no longer live, zero are
    // changed and the removal is refused before the commit.
    auto del = conn.prepare(
        "UPDATE appointment_materials_used SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
        "last_modified_device = ?, updated_at = ? WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
    del.bind(1, w->device_id()).bind(2, now).bind(3, id);
    if (del.run() == 0) throw core::refusal("MATERIAL_ALREADY_REMOVED_REFRESH_TRY");
    // Only database errors are swallowed here; anything else still ends the removal.
    try {
        conn.prepare(
                "INSERT INTO audit_log (id, action, entity_type, entity_id, created_at) VALUES (?, 'delete', "
                "'appointment_material_used', ?, ?)")
            .bind(1, core::new_uuid())
            .bind(2, id)
            .bind(3, now)
            .run();
    } catch (const db::DbError&) {
        // The audit trail never fails the removal.
    }
    db::log_child_row_delete(conn, "appointment_materials_used", id, w->device_id());
    // Non-empty movements imply the stock branch ran, so item_id is set and can be dereferenced.
    if (!movements.empty()) inventory::record_item_change(conn, *row->item_id);
    log_created_movements(conn, movements, w->device_id());
    // The row was read before it was marked deleted, so the completion line receives its last live
    // values with the removed flag.
    record_used_completion_line(conn, w->device_id(), *row, true);
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
}

// ---- replacing the whole list ----------------------------------------------

ReplaceUsedMaterialLine decode_replace_line(const Json& value) {
    // The order of these names gives the meaning of the positions when a line arrives as an array.
    static const char* const kNames[] = {
        "id", "item_id", "quantity_used", "unit_cost", "is_other_expense", "other_expense_description", "notes"};
    Json object = value;
    // A line may be an object or an array of exactly seven elements. Optional values cannot be
    // left off the end of an array; six elements are rejected.
    if (value.is_array()) {
        if (value.size() != 7) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) +
                                    ", expected struct ReplaceUsedMaterialLine with 7 elements");
        }
        object = Json::object();
        // Turning the array into an object lets both forms go through the same field reads and
        // checks below.
        for (std::size_t i = 0; i < 7; ++i) object[kNames[i]] = value[i];
    }
    core::Fields f(object);
    return {f.required<std::string>("id"),        f.optional<std::string>("item_id"),
            f.required<double>("quantity_used"),  f.optional<double>("unit_cost"),
            f.optional<bool>("is_other_expense"), f.optional<std::string>("other_expense_description"),
            f.optional<std::string>("notes")};
}

namespace {

// Runs before a transaction is opened, so one bad line rejects the whole list with nothing
// written.
void validate_replace_lines(const std::vector<ReplaceUsedMaterialLine>& lines) {
    std::set<std::string> seen;
    for (const auto& line : lines) {
        // Trimming serves only the blank test. Ids are compared and stored as sent, so "a" and "a
        // " are two different lines.
        if (core::trim(line.id).empty()) {
            throw core::refusal("EVERY_USED_MATERIAL_LINE_NEEDS");
        }
        if (!seen.insert(line.id).second) {
            throw core::refusal("USED_MATERIAL_LINE_APPEARS_TWICE", {line.id});
        }
        require_finite_positive("Quantity used", "QUANTITY_USED_MUST_FINITE_POSITIVE", line.quantity_used);
        if (line.unit_cost) require_unit_cost(*line.unit_cost);
        if (!line.is_other_expense.value_or(false) && !line.item_id) throw core::refusal("ITEM_ID_REQUIRED_NON_OTHER");
    }
}

// Decides whether a live row can stay untouched. A line without a unit cost matches whatever cost
// is stored, while texts compare exactly, so a missing note and an empty one differ. An other
// expense sent with an item id does not match a stored row that has none, and is rewritten.
bool line_matches(const ReplaceUsedMaterialLine& line, const UsedMaterial& row) {
    const bool other = line.is_other_expense.value_or(false);
    return line.item_id == row.item_id && same_quantity(line.quantity_used, row.quantity_used) &&
           (!line.unit_cost || same_quantity(*line.unit_cost, row.unit_cost)) &&
           (row.is_other_expense.value_or(0) == 1) == other &&
           line.other_expense_description == row.other_expense_description && line.notes == row.notes;
}

// Every statement of one replace, in order; commit and after-commit audits
// are the caller's.
class Replacement {
public:
    // Holds the connection by reference, so the write scope has to outlive it. One timestamp and
    // one reference date serve the whole replace.
    Replacement(db::Connection& conn, std::string device_id, std::string appointment_id, std::string time,
                std::string reference_date)
        : conn_(conn),
          device_(std::move(device_id)),
          appointment_(std::move(appointment_id)),
          time_(std::move(time)),
          reference_date_(std::move(reference_date)) {}

    // Good for one call per object, since the lists accumulate and the result is moved out. Live
    // rows that no line names are removed first, so their stock is returned before any line draws.
    // An empty list therefore removes every live row.
    ReplaceUsedMaterialsResult run(const std::vector<ReplaceUsedMaterialLine>& lines) {
        require_live_appointment(conn_, appointment_);
        const auto live = read_live_used_rows(conn_, appointment_);
        current_ = current_visit_completion_id(conn_, appointment_);
        std::set<std::string> named;
        for (const auto& line : lines) named.insert(line.id);
        for (const auto& row : live) {
            if (!named.count(row.id)) remove(row);
        }
        // live is the snapshot taken before the removals. The rows found here are named by a line,
        // so none of them was removed above.
        for (const auto& line : lines) write_line(line, find(live, line.id));
        record();
        return std::move(result_);
    }

    const std::vector<std::string>& removed() const { return removed_; }

private:
    // The pointer refers into rows and is valid only as long as that vector is.
    static const UsedMaterial* find(const std::vector<UsedMaterial>& rows, const std::string& id) {
        for (const auto& r : rows) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }

    // Returns stock under the row's own completion id, which need not be the current one.
    void give_back(const UsedMaterial& row) {
        if (!is_stock_row(row)) return;
        moved(*row.item_id, return_used_stock(conn_, row.appointment_id, *row.item_id, row.quantity_used,
                                              row.completion_id, time_, reference_date_));
    }

    // Items are kept once, in order of first touch, while movement ids are all appended. A line
    // going from 2 to 3 of one item arrives here twice and leaves one item and both batches of
    // ids.
    void moved(const std::string& item_id, std::vector<std::string> ids) {
        if (std::find(items_.begin(), items_.end(), item_id) == items_.end()) items_.push_back(item_id);
        for (auto& id : ids) movements_.push_back(std::move(id));
    }

    // Only rows from the live read of this transaction come here, so the update needs no
    // is_deleted condition. The id is kept for the delete log and for the caller's audits after
    // the commit.
    void remove(const UsedMaterial& row) {
        give_back(row);
        conn_
            .prepare(
                "UPDATE appointment_materials_used SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                "last_modified_device = ?, updated_at = ? WHERE id = ?")
            .bind(1, device_)
            .bind(2, time_)
            .bind(3, row.id)
            .run();
        record_used_completion_line(conn_, device_, row, true);
        removed_.push_back(row.id);
    }

    // Handles four cases: a live row that is unchanged, a live row that changed, an id not yet in
    // the table, and a removed row that is brought back.
    void write_line(const ReplaceUsedMaterialLine& line, const UsedMaterial* found) {
        // An unchanged line moves no stock and does not raise sync_version, yet it keeps its place
        // in the result, which follows the order of the lines.
        if (found && line_matches(line, *found)) {
            result_.used_materials.push_back(*found);
            return;
        }
        bool insert = false;
        bool restore = false;
        OptText completion;
        if (found) {
            completion = found->completion_id;
            // The whole old quantity goes back and the whole new one is drawn below, not the
            // difference: 2 changed to 5 returns 2 and draws 5. This also covers a change of item.
            give_back(*found);
        } else {
            // Has no is_deleted filter on purpose of the cases below: it must see removed rows and
            // rows of other appointments, which the live read left out.
            auto st =
                conn_.prepare("SELECT appointment_id, completion_id FROM appointment_materials_used WHERE id = ?");
            st.bind(1, line.id);
            if (!st.step()) {
                insert = true;
                completion = current_;
            } else if (st.text(0) != appointment_) {
                throw core::refusal("USED_MATERIAL_LINE_BELONGS_ANOTHER", {line.id});
            } else {
                const OptText stored = st.optional_text(1);
                // A removed row tied to a completion comes back only while that completion is
                // current: stored "c1" against current "c2", or against none, is refused. A row
                // stored without a completion can be restored and stays without one.
                if (stored && stored != current_) {
                    throw core::refusal("MATERIAL_SET_ASIDE_BECAUSE_VISIT");
                }
                restore = true;
                completion = stored;
            }
        }
        const bool other = line.is_other_expense.value_or(false);
        UsedMaterial row;
        row.id = line.id;
        row.appointment_id = appointment_;
        row.item_id = other ? std::nullopt : line.item_id;
        row.quantity_used = line.quantity_used;
        row.is_other_expense = other ? 1 : 0;
        row.other_expense_description = line.other_expense_description;
        row.notes = line.notes;
        row.created_at = found ? found->created_at : time_;
        row.completion_id = completion;
        std::optional<double> unit_cost = line.unit_cost;
        // The cost is settled in this order: the line's own, the live row's earlier one, the
        // draw's, and 0 at the end. A restored row has no live predecessor, so its old cost is not
        // carried over.
        if (!unit_cost && found) unit_cost = found->unit_cost;
        if (row.item_id) {
            auto draw = draw_used_stock(conn_, appointment_, *row.item_id, row.quantity_used, row.notes, completion,
                                        time_, reference_date_);
            if (!unit_cost) unit_cost = draw.unit_cost;
            // A shortfall does not stop the replace; the uncovered part is reported to the caller
            // beside the saved rows.
            if (draw.uncovered > 0) result_.unattributed.push_back({*row.item_id, draw.item_name, draw.uncovered});
            moved(*row.item_id, std::move(draw.movement_ids));
        }
        row.unit_cost = unit_cost.value_or(0.0);
        if (insert) {
            insert_used_material_row(conn_, row);
        } else {
            // Setting is_deleted to 0 lets one statement serve both changed and restored rows. The
            // appointment and completion ids are not written, as both cases keep the stored ones.
            conn_
                .prepare(
                    "UPDATE appointment_materials_used SET item_id = ?, quantity_used = ?, unit_cost = ?, "
                    "is_other_expense = ?, other_expense_description = ?, notes = ?, is_deleted = 0, sync_version = "
                    "COALESCE(sync_version, 0) + 1, last_modified_device = ?, updated_at = ? WHERE id = ?")
                .bind(1, row.item_id)
                .bind(2, row.quantity_used)
                .bind(3, row.unit_cost)
                .bind(4, row.is_other_expense)
                .bind(5, row.other_expense_description)
                .bind(6, row.notes)
                .bind(7, device_)
                .bind(8, time_)
                .bind(9, row.id)
                .run();
        }
        if (restore) restored_.push_back(row.id);
        written_.push_back(row);
        result_.used_materials.push_back(std::move(row));
    }

    // Runs after the last line is written, so the recorded rows hold their final values. Unchanged
    // rows are not in written_ and leave no record, and a restored row gets its restore entry
    // after its row update.
    void record() {
        for (const auto& id : removed_) db::log_child_row_delete(conn_, "appointment_materials_used", id, device_);
        for (const auto& item : items_) inventory::record_item_change(conn_, item);
        log_created_movements(conn_, movements_, device_);
        for (const auto& row : written_) {
            db::record_row_update(conn_, "appointment_material_used", row.id, device_, to_json(row));
            record_used_completion_line(conn_, device_, row, false);
        }
        for (const auto& id : restored_) db::log_row_change(conn_, "appointment_material_used", id, "restore", device_);
    }

    db::Connection& conn_;
    std::string device_, appointment_, time_, reference_date_;
    // Empty when the visit has no current completion; new rows then carry none either.
    OptText current_;
    // removed_ and restored_ hold row ids, items_ holds distinct item ids, and movements_ holds
    // the ids of both returns and draws.
    std::vector<std::string> movements_, items_, removed_, restored_;
    std::vector<UsedMaterial> written_;
    ReplaceUsedMaterialsResult result_;
};

}  // namespace

ReplaceUsedMaterialsResult replace_used_materials(db::Pool& pool, const std::string& appointment_id,
                                                  const std::vector<ReplaceUsedMaterialLine>& lines) {
    validate_replace_lines(lines);
    const std::string time = core::rfc3339_now();
    const std::string reference_date = inventory::expiry_reference_date(pool);
    ReplaceUsedMaterialsResult result;
    std::vector<std::string> removed;
    {
        // The block ends the write scope before the pool is asked for another connection below.
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        Replacement replacement(w->conn(), w->device_id(), appointment_id, time, reference_date);
        result = replacement.run(lines);
        removed = replacement.removed();
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // These audits are written after the commit and on another connection, so a replace that fails
    // before committing leaves no audit entries for rows that are still live.
    if (!removed.empty()) {
        auto conn = pool.acquire();
        for (const auto& id : removed) db::audit_row_delete(*conn, "appointment_material_used", id);
    }
    return result;
}

}  // namespace talvenora::visits
