/*
 * Stores, edits, lists and soft-deletes the lots of stock items, and traces a lot number through
 * the movements and appointments that refer to it. Incoming JSON is decoded into an input struct,
 * and stored rows pass through read_lot and to_json on their way out. Each write runs in one
 * begin_write transaction that ends with commit_write, so a refusal on the way leaves the work
 * uncommitted. An edited quantity also reaches the item's total and its movement table, and those
 * writes share the transaction with the lot row.
 */
#include "inventory/lot_store.hpp"

#include <algorithm>
#include <cmath>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "inventory/scope.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::inventory {

using core::CommandError;
using core::Json;

// read_lot picks these columns by position, so adding, dropping or moving one here means changing
// its indexes too.
const char* const kLotColumns =
    "id, item_id, location_id, lot_number, expiry_date, quantity, note, created_at, updated_at";

namespace {

Json lot_opt(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Keeps three cases apart for a field that can be cleared. An absent key gives an empty outer
// optional, a null gives a set outer optional with nothing inside, and a value fills both. The
// update then tests the outer one to decide whether to write and copies the inner one as it is.
template <class T>
Patch<T> lot_patch(const core::Fields& f, const std::string& name) {
    if (!f.has(name)) return std::nullopt;
    return std::optional<T>(f.optional<T>(name));
}

// Finds the row whether or not it is soft-deleted, since the query doesn't look at is_deleted.
std::optional<InventoryLot> find_lot(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string("SELECT ") + kLotColumns + " FROM inventory_lots WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_lot(st);
}

}  // namespace

InventoryLot read_lot(const db::Statement& r) {
    InventoryLot l;
    l.id = r.text(0);
    l.item_id = r.text(1);
    l.location_id = r.optional_text(2);
    l.lot_number = r.text(3);
    l.expiry_date = r.optional_text(4);
    l.quantity = r.real(5);
    l.note = r.optional_text(6);
    l.created_at = r.text(7);
    l.updated_at = r.text(8);
    return l;
}

Json to_json(const InventoryLot& l) {
    Json j = Json::object();
    j["id"] = l.id;
    j["item_id"] = l.item_id;
    j["location_id"] = lot_opt(l.location_id);
    j["lot_number"] = l.lot_number;
    j["expiry_date"] = lot_opt(l.expiry_date);
    j["quantity"] = l.quantity;
    j["note"] = lot_opt(l.note);
    j["created_at"] = l.created_at;
    j["updated_at"] = l.updated_at;
    return j;
}

CreateLotInput decode_create_lot(const Json& value) {
    core::Fields f(value);
    CreateLotInput in;
    in.item_id = f.required<std::string>("item_id");
    in.location_id = f.optional<std::string>("location_id");
    in.lot_number = f.required<std::string>("lot_number");
    in.expiry_date = f.optional<std::string>("expiry_date");
    in.quantity = f.optional<double>("quantity");
    in.note = f.optional<std::string>("note");
    return in;
}

// Location, expiry and note go through lot_patch because a null has to clear them. Lot number and
// quantity are plain optionals, where a null reads the same as an absent key, so neither can be
// cleared by accident.
UpdateLotInput decode_update_lot(const Json& value) {
    core::Fields f(value);
    UpdateLotInput in;
    in.location_id = lot_patch<std::string>(f, "location_id");
    in.lot_number = f.optional<std::string>("lot_number");
    in.expiry_date = lot_patch<std::string>(f, "expiry_date");
    in.quantity = f.optional<double>("quantity");
    in.note = lot_patch<std::string>(f, "note");
    in.expected_quantity = f.optional<double>("expected_quantity");
    return in;
}

InventoryLot create_inventory_lot(db::Pool& pool, const CreateLotInput& in) {
    InventoryLot lot;
    lot.lot_number = platform::trim_unicode_space(in.lot_number);
    // Tested after trimming, so a number made up of blanks is refused too, and before any
    // transaction is opened.
    if (lot.lot_number.empty()) throw core::refusal("LOT_NUMBER_REQUIRED");
    lot.id = core::new_uuid();
    lot.created_at = lot.updated_at = core::rfc3339_now();
    lot.item_id = in.item_id;
    lot.location_id = in.location_id;
    lot.expiry_date = in.expiry_date;
    // A lot created without a quantity starts at 0; the range check below sees that default as
    // well.
    lot.quantity = in.quantity.value_or(0.0);
    core::check_quantity("Lot quantity", lot.quantity);
    lot.note = in.note;

    // The row and its sync version, stamps and audit row stand or fall together.
    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    w->conn()
        .prepare(
            "INSERT INTO inventory_lots (id, item_id, location_id, lot_number, expiry_date, quantity, note, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, lot.id)
        .bind(2, lot.item_id)
        .bind(3, lot.location_id)
        .bind(4, lot.lot_number)
        .bind(5, lot.expiry_date)
        .bind(6, lot.quantity)
        .bind(7, lot.note)
        .bind(8, lot.created_at)
        .bind(9, lot.updated_at)
        .run();
    w->record_update("inventory_lots", lot.id, to_json(lot));
    commit_write(*w, "FAILED_COMMIT_CREATE_INVENTORY_LOT");
    return lot;
}

Json get_item_lots(db::Pool& pool, const std::string& item_id) {
    auto conn = pool.acquire();
    // The test expiry_date IS NULL yields 0 for dated lots and 1 for undated ones, which puts the
    // undated last. Dates written as year-month-day text sort in calendar order.
    auto st = conn->prepare(std::string("SELECT ") + kLotColumns +
                            " FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0 "
                            "ORDER BY expiry_date IS NULL, expiry_date, lot_number");
    st.bind(1, item_id);
    Json out = Json::array();
    while (st.step()) out.push_back(to_json(read_lot(st)));
    return out;
}

// Overlays the set fields on a copy of the stored row, then compares the two quantities to see
// whether stock moved. Example: an editor opens at 10, a movement lowers the lot to 7, and the
// editor sends 10 with expected 10. The lot stays at 7, the difference is 0 and no movement is
// written.
InventoryLot update_inventory_lot(db::Pool& pool, const std::string& id, const UpdateLotInput& in) {
    if (in.quantity) core::check_quantity("Lot quantity", *in.quantity);
    auto w = begin_write(pool, "FAILED_START_BATCH_UPDATE");
    auto& conn = w->conn();
    // Read inside the transaction, because the difference computed below must be taken against the
    // quantity this write replaces.
    std::optional<InventoryLot> stored = find_lot(conn, id);
    if (!stored) throw core::refusal("LOT_NOT_FOUND");

    InventoryLot lot = *stored;
    if (in.location_id) lot.location_id = *in.location_id;
    if (in.lot_number) lot.lot_number = platform::trim_unicode_space(*in.lot_number);
    if (in.expiry_date) lot.expiry_date = *in.expiry_date;
    if (in.note) lot.note = *in.note;
    // An editor that sends back the quantity it started from leaves the stored
    // one, which stock movements may have changed since.
    if (in.quantity && !(in.expected_quantity && std::fabs(*in.quantity - *in.expected_quantity) <= kLotRestEpsilon))
        lot.quantity = *in.quantity;

    const std::string now = core::rfc3339_now();
    lot.updated_at = now;
    // Signed change of the lot: from 10 to 7 gives -3, written as a 'remove' of 3. A difference
    // within kLotRestEpsilon counts as rounding and moves no stock.
    const double delta = lot.quantity - stored->quantity;
    std::optional<std::string> movement_id;
    if (std::fabs(delta) > kLotRestEpsilon) {
        movement_id = core::new_uuid();
        const bool adding = delta > 0;
        const double moved = std::fabs(delta);
        // Stays null unless a removal exceeds what the item's total holds. Example: removing 5
        // from a total of 2 records quantity 5 and applied_quantity 2, matching the 2 units the
        // total really loses.
        std::optional<double> applied;
        if (adding) {
            // The total after the addition must pass the same quantity check as a lot, and it is
            // tested before the movement or the total is written. If the item has no row, there is
            // nothing to test.
            auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
            st.bind(1, lot.item_id);
            if (st.step()) core::check_quantity("Resulting stock", st.real(0) + moved);
        }
        if (!adding) {
            auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
            st.bind(1, lot.item_id);
            // A stored total below zero gives an applied amount of 0, not a negative one.
            if (st.step() && moved > st.real(0)) applied = std::max(0.0, st.real(0));
        }
        // The movement holds the size of the change as a positive number; its direction is in
        // transaction_type.
        conn.prepare(
                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at, lot_id, "
                "applied_quantity) VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, *movement_id)
            .bind(2, lot.item_id)
            .bind(3, adding ? "add" : "remove")
            .bind(4, moved)
            .bind(5, db::hlc_now())
            .bind(6, lot.id)
            .bind(7, applied)
            .run();
        // Adds the signed difference, so one statement serves both directions. The floor of 0
        // agrees with applied_quantity above: a total of 2 with a difference of -5 ends at 0.
        conn.prepare(
                "UPDATE inventory_items SET quantity_in_stock = MAX(0, quantity_in_stock + ?), updated_at = ? "
                "WHERE id = ?")
            .bind(1, delta)
            .bind(2, now)
            .bind(3, lot.item_id)
            .run();
    }
    // Writes all editable columns, changed or not; untouched ones carry the stored value from the
    // copy. is_deleted isn't in the list, so an edit can't revive a lot.
    conn.prepare(
            "UPDATE inventory_lots SET location_id = ?, lot_number = ?, expiry_date = ?, quantity = ?, note = ?, "
            "updated_at = ? WHERE id = ?")
        .bind(1, lot.location_id)
        .bind(2, lot.lot_number)
        .bind(3, lot.expiry_date)
        .bind(4, lot.quantity)
        .bind(5, lot.note)
        .bind(6, now)
        .bind(7, lot.id)
        .run();
    w->record_update("inventory_lots", lot.id, to_json(lot));
    // movement_id is set only when a movement row was inserted, so an edit of text fields alone
    // logs no movement.
    if (movement_id) w->log_change("inventory_transactions", *movement_id, "create");
    commit_write(*w, "FAILED_COMMIT_BATCH_UPDATE");
    return lot;
}

void delete_inventory_lot(db::Pool& pool, const std::string& id) {
    auto w = begin_write(pool, "FAILED_START_BATCH_DELETE");
    bool exists = false;
    {
        // COALESCE makes a null deletion flag count as live. Quantity is read along with it so
        // that one row answers both whether the lot exists and whether it is empty.
        auto st = w->conn().prepare("SELECT COALESCE(is_deleted, 0), quantity FROM inventory_lots WHERE id = ?");
        st.bind(1, id);
        if (st.step()) {
            exists = true;
            // A live lot with any positive quantity is refused. One that is already deleted skips
            // this test and goes on to soft_delete whatever it holds.
            if (st.int64(0) == 0 && st.real(1) > 0)
                throw core::refusal("BATCH_STILL_HOLDS_UNITS", {number_text(st.real(1))});
        }
    }
    if (!exists) throw core::refusal("LOT_NOT_FOUND");
    // Sets is_deleted, raises the version and writes the "delete" audit row in
    // this transaction.
    w->soft_delete("inventory_lots", id);
    commit_write(*w, "FAILED_COMMIT_BATCH_DELETE");
}

// Starts from the matching lots and returns one object per movement, so two lots sharing a number
// both contribute. A search for " ab12 " finds a lot stored as "AB12". The left joins keep
// movements that have no appointment or patient, with nulls in those keys, while the join to items
// needs an item row.
Json get_lot_exposures(db::Pool& pool, const std::string& lot_number) {
    auto conn = pool.acquire();
    // The lots are matched first (no index serves the trimmed, case-blind
    // match, so every lot is read once) and their movements found through the
    // movements' lot index; CROSS JOIN keeps the planner from walking every
    // movement in date order instead.
    auto st = conn->prepare(
        "SELECT t.id, l.id, l.lot_number, l.expiry_date, i.id, i.name, t.quantity, t.created_at, a.id, a.date, p.id, "
        "p.first_name, p.last_name FROM inventory_lots l CROSS JOIN inventory_transactions t ON t.lot_id = l.id "
        "JOIN inventory_items i ON i.id = t.item_id "
        "LEFT JOIN appointments a ON t.reference_type = 'appointment' AND a.id = t.reference_id "
        "LEFT JOIN patients p ON p.id = a.patient_id "
        "WHERE TRIM(l.lot_number) = TRIM(?) COLLATE NOCASE AND COALESCE(t.is_deleted, 0) = 0 "
        "ORDER BY t.created_at DESC");
    st.bind(1, lot_number);
    // Used for columns that can be null: the expiry date, and whatever comes from the left-joined
    // appointment and patient.
    const auto text_or_null = [&st](int i) { return st.is_null(i) ? Json(nullptr) : Json(st.text(i)); };
    Json out = Json::array();
    while (st.step()) {
        Json r = Json::object();
        r["transaction_id"] = st.text(0);
        r["lot_id"] = st.text(1);
        r["lot_number"] = st.text(2);
        r["expiry_date"] = text_or_null(3);
        r["item_id"] = st.text(4);
        r["item_name"] = st.text(5);
        // The amount of this movement, not what the lot holds now.
        r["quantity"] = st.real(6);
        r["used_at"] = st.text(7);
        r["appointment_id"] = text_or_null(8);
        r["appointment_date"] = text_or_null(9);
        r["patient_id"] = text_or_null(10);
        r["patient_first_name"] = text_or_null(11);
        r["patient_last_name"] = text_or_null(12);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace talvenora::inventory
