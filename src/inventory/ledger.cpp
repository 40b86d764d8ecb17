/*
 * Keeps three things in step: an item's stock total, the quantities of its lots and its rows in
 * inventory_transactions. Local changes enter through adjust_stock, which moves the total, draws
 * on or refills lots and then stores one row per part. void_inventory_movement marks such a row
 * deleted and hands it to unwind_inventory_movement, while rows already stored reach the total
 * through apply_inventory_movement. Unwinding and applying both start from the newest live
 * adjustment: it fixes a level, and the movements stamped after it are summed on top. Neither
 * opens a transaction, so the caller's must cover them.
 */
#include "inventory/ledger.hpp"

#include <algorithm>
#include <cmath>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/write_path.hpp"
#include "inventory/lots.hpp"
#include "inventory/scope.hpp"

namespace talvenora::inventory {

using core::CommandError;
using core::Json;

// The match is exact and case-sensitive, so "Add" is Unknown. The sums below count Unknown as
// nothing, while applying, unwinding and adjusting stop at it, so a new movement type has to be
// listed here before it can change a total or a lot.
MovementDirection movement_direction(std::string_view t) {
    if (t == "add" || t == "return" || t == "restock" || t == "initial") return MovementDirection::In;
    if (t == "use" || t == "waste" || t == "remove" || t == "expired") return MovementDirection::Out;
    if (t == "adjustment") return MovementDirection::Set;
    return MovementDirection::Unknown;
}

// The rows are compared in code rather than by ORDER BY, so that "newest" follows
// db::stamp_is_newer, the same rule that decides which movements come after the adjustment. The
// query needs no order, since each row competes with the best one so far.
std::optional<std::pair<std::string, std::string>> newest_live_adjustment(db::Connection& conn,
                                                                          const std::string& item_id) {
    auto st = conn.prepare(
        "SELECT id, created_at FROM inventory_transactions\n         WHERE item_id = ? AND transaction_type = "
        "'adjustment' AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, item_id);
    std::optional<std::pair<std::string, std::string>> newest;
    while (st.step()) {
        std::string id = st.text(0), at = st.text(1);
        if (!newest || db::stamp_is_newer(at, id, newest->second, newest->first)) newest.emplace(id, at);
    }
    return newest;
}

// Counts the recorded quantity, not applied_quantity. After an adjustment, an add of 5 and a use
// of 3 give +2. Adjustments fall to the default case and add nothing, so the result is meaningful
// only for the newest live one.
double net_after_adjustment(db::Connection& conn, const std::string& item_id, const std::string& adjustment_id,
                            const std::string& adjustment_created_at) {
    auto st = conn.prepare(
        "SELECT id, transaction_type, quantity, created_at FROM inventory_transactions\n         WHERE item_id = ? "
        "AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, item_id);
    double net = 0;
    while (st.step()) {
        if (!db::stamp_is_newer(st.text(3), st.text(0), adjustment_created_at, adjustment_id)) continue;
        switch (movement_direction(st.text(1))) {
            case MovementDirection::In:
                net += st.real(2);
                break;
            case MovementDirection::Out:
                net -= st.real(2);
                break;
            default:
                break;
        }
    }
    return net;
}

// While a live adjustment remains, the total is rebuilt from it instead of reversing the movement,
// so voiding something older than that adjustment does not shift the level it set. Only without
// one is the movement's own quantity reversed. The lot is corrected in either case.
bool unwind_inventory_movement(db::Connection& conn, const std::string& movement_id) {
    std::string item_id, kind;
    double quantity = 0;
    std::optional<std::string> lot_id;
    std::optional<double> applied;
    {
        auto st = conn.prepare(
            "SELECT item_id, transaction_type, quantity, lot_id, COALESCE(is_deleted, 0), applied_quantity\n         "
            "FROM inventory_transactions WHERE id = ?");
        st.bind(1, movement_id);
        if (!st.step()) return false;
        // The queries below pick live rows. Were this one still live, newest_live_adjustment and
        // net_after_adjustment would count the very movement being taken out.
        if (st.int64(4) == 0) throw core::refusal("UNWIND_MOVEMENT_NOT_TOMBSTONED", {movement_id});
        item_id = st.text(0);
        kind = st.text(1);
        quantity = st.real(2);
        lot_id = st.optional_text(3);
        applied = st.optional_real(5);
    }
    const MovementDirection dir = movement_direction(kind);
    // An unknown kind leaves before any write, so the lot stays untouched as well, and no recount
    // is asked for.
    if (dir == MovementDirection::Unknown) {
        core::log_warn("[sync] unknown inventory transaction type {}; totals left untouched", kind);
        return false;
    }
    const std::string now = core::rfc3339_now();
    bool requires_recount = false;
    // With an adjustment to 20 followed by uses of 5 and 3, voiding the 3 leaves a net of -5 and a
    // total of 15, whatever the item row held before.
    if (auto adj = newest_live_adjustment(conn, item_id)) {
        auto q = conn.prepare("SELECT quantity FROM inventory_transactions WHERE id = ?");
        q.bind(1, adj->first);
        const double level = q.step() ? q.real(0) : 0.0;
        const double net = net_after_adjustment(conn, item_id, adj->first, adj->second);
        conn.prepare("UPDATE inventory_items SET quantity_in_stock = MAX(0, ?), updated_at = ? WHERE id = ?")
            .bind(1, level + net)
            .bind(2, now)
            .bind(3, item_id)
            .run();
    } else if (dir == MovementDirection::In) {
        conn.prepare(
                "UPDATE inventory_items SET quantity_in_stock = MAX(0, quantity_in_stock - ?), updated_at = ? "
                "WHERE id = ?")
            .bind(1, quantity)
            .bind(2, now)
            .bind(3, item_id)
            .run();
    } else if (dir == MovementDirection::Out) {
        // applied_quantity is present when the movement found too little stock. A removal of 10
        // that met only 4 gives back 4; without that value the full quantity is returned.
        conn.prepare(
                "UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ?, updated_at = ? WHERE id = ?")
            .bind(1, applied.value_or(quantity))
            .bind(2, now)
            .bind(3, item_id)
            .run();
    } else {
        // The voided movement was itself an adjustment and no other live one is left, so there is
        // no level to rebuild from. The total stays and the caller is told.
        requires_recount = true;
    }
    if (lot_id && dir == MovementDirection::In) {
        conn.prepare("UPDATE inventory_lots SET quantity = MAX(0, quantity - ?), updated_at = ? WHERE id = ?")
            .bind(1, quantity)
            .bind(2, now)
            .bind(3, *lot_id)
            .run();
    } else if (lot_id && dir == MovementDirection::Out) {
        // SQLite evaluates both expressions against the row before the update, so the CASE tests
        // the new quantity, which is why the amount is bound twice. A lot marked deleted comes
        // back once it holds more than 1e-9; otherwise its flag stays as it was.
        conn.prepare(
                "UPDATE inventory_lots SET quantity = quantity + ?, is_deleted = CASE WHEN quantity + ? > "
                "0.000000001 THEN 0 ELSE is_deleted END, updated_at = ? WHERE id = ?")
            .bind(1, quantity)
            .bind(2, quantity)
            .bind(3, now)
            .bind(4, *lot_id)
            .run();
    }
    return requires_recount;
}

// Nothing marks a row as applied, so this must run once per stored movement: a second call would
// move the lot again, and the total too when an in or out movement is not shadowed.
void apply_inventory_movement(db::Connection& conn, const std::string& movement_id) {
    std::string item_id, kind, created_at;
    double quantity = 0;
    std::optional<std::string> lot_id;
    {
        auto st = conn.prepare(
            "SELECT item_id, transaction_type, quantity, lot_id, created_at, COALESCE(is_deleted, 0)\n         "
            "FROM inventory_transactions WHERE id = ?");
        st.bind(1, movement_id);
        if (!st.step() || st.int64(5) != 0) return;
        item_id = st.text(0);
        kind = st.text(1);
        quantity = st.real(2);
        lot_id = st.optional_text(3);
        created_at = st.text(4);
    }
    const MovementDirection dir = movement_direction(kind);
    if (dir == MovementDirection::Unknown) {
        core::log_warn("[sync] unknown inventory transaction type {}; total left untouched", kind);
        return;
    }
    // An infinite quantity (a peer's 1e400) would poison the total as surely as a negative one.
    if (!(quantity >= 0) || !std::isfinite(quantity))
        throw core::refusal("MOVEMENT_QUANTITY_NEGATIVE", {number_text(quantity), item_id});
    const std::string now = core::rfc3339_now();
    const auto adjustment = newest_live_adjustment(conn, item_id);
    // A newer adjustment has already fixed the level that includes this movement, so adding it to
    // the total would count it twice. When the movement is itself the newest adjustment, it is
    // compared with its own stamp and is not shadowed.
    const bool shadowed =
        adjustment && db::stamp_is_newer(adjustment->second, adjustment->first, created_at, movement_id);
    if (!shadowed) {
        if (dir == MovementDirection::In) {
            conn.prepare(
                    "UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ?, updated_at = ? WHERE id = ?")
                .bind(1, quantity)
                .bind(2, now)
                .bind(3, item_id)
                .run();
        } else if (dir == MovementDirection::Out) {
            // Read ahead of the UPDATE, which stops at 0 and so loses how much was really there.
            std::optional<double> before;
            {
                auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
                st.bind(1, item_id);
                if (st.step()) before = st.real(0);
            }
            conn.prepare(
                    "UPDATE inventory_items SET quantity_in_stock = MAX(0, quantity_in_stock - ?), updated_at = ? "
                    "WHERE id = ?")
                .bind(1, quantity)
                .bind(2, now)
                .bind(3, item_id)
                .run();
            // With 4 in stock and a removal of 10, the total becomes 0 and applied_quantity 4, the
            // amount unwind_inventory_movement later gives back. The max keeps a negative stock
            // from being recorded as a negative removal. If the item row is missing, nothing is
            // recorded.
            if (before && quantity > *before)
                conn.prepare("UPDATE inventory_transactions SET applied_quantity = ? WHERE id = ?")
                    .bind(1, std::max(*before, 0.0))
                    .bind(2, movement_id)
                    .run();
        } else {
            // Not shadowed, so this is the item's newest live adjustment.
            const double net = net_after_adjustment(conn, item_id, movement_id, created_at);
            // Movements newer than this adjustment may have been stored before it. A level of 20
            // with a later use of 3 already here gives 17, and a sum below zero is stored as 0.
            conn.prepare("UPDATE inventory_items SET quantity_in_stock = MAX(0, ?), updated_at = ? WHERE id = ?")
                .bind(1, quantity + net)
                .bind(2, now)
                .bind(3, item_id)
                .run();
        }
    }
    // This stands outside the shadow test because an adjustment sets the item's total and says
    // nothing about a lot, so a lot still needs every in and out movement that names it.
    if (lot_id && dir == MovementDirection::In) {
        conn.prepare(
                "UPDATE inventory_lots SET quantity = quantity + ?, is_deleted = CASE WHEN quantity + ? > 0.000000001 "
                "THEN 0 ELSE is_deleted END, updated_at = ? WHERE id = ?")
            .bind(1, quantity)
            .bind(2, quantity)
            .bind(3, now)
            .bind(4, *lot_id)
            .run();
    } else if (lot_id && dir == MovementDirection::Out) {
        conn.prepare("UPDATE inventory_lots SET quantity = MAX(0, quantity - ?), updated_at = ? WHERE id = ?")
            .bind(1, quantity)
            .bind(2, now)
            .bind(3, *lot_id)
            .run();
    }
}

// Works backwards from the present quantity: a lot holding 7 with 5 moved in and 8 moved out has a
// net of -3, so it opened with 10. If it holds 3 after 5 moved in, the result would be -2 and 0 is
// returned.
double lot_opening_quantity(db::Connection& conn, const std::string& lot_id, double quantity) {
    double net = 0;
    try {
        auto st = conn.prepare(
            "SELECT transaction_type, quantity FROM inventory_transactions\n         WHERE lot_id = ? AND "
            "COALESCE(is_deleted, 0) = 0");
        st.bind(1, lot_id);
        while (st.step()) {
            switch (movement_direction(st.text_view(0))) {
                case MovementDirection::In:
                    net += st.real(1);
                    break;
                case MovementDirection::Out:
                    net -= st.real(1);
                    break;
                default:
                    break;
            }
        }
    } catch (const db::DbError& e) {
        throw core::refusal("FAILED_READ_BATCH_MOVEMENTS", {lot_id, e.what()});
    }
    const double opening = quantity - net;
    return opening > 0 ? opening : 0.0;
}

// Checks only that the fields are there and of the right type. The range of the quantity and the
// name of the transaction type are judged in adjust_stock.
AdjustStockInput decode_adjust_stock(const Json& value) {
    core::Fields f(value);
    AdjustStockInput in;
    in.item_id = f.required<std::string>("item_id");
    in.quantity = f.required<double>("quantity");
    in.transaction_type = f.required<std::string>("transaction_type");
    in.notes = f.optional<std::string>("notes");
    return in;
}

// The LEFT JOIN keeps movements that name no lot, with a null lot_number. Rows written by one
// adjust_stock call share a created_at, so rowid settles their order, the last inserted first.
// SQLite reads a negative LIMIT as no limit.
Json get_item_transactions(db::Pool& pool, const std::string& item_id, std::int64_t limit) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT t.id, t.item_id, t.transaction_type, t.quantity, t.notes, t.created_at, l.lot_number AS lot_number, "
        "t.reference_type AS reference_type FROM inventory_transactions t LEFT JOIN inventory_lots l ON l.id = "
        "t.lot_id WHERE t.item_id = ? AND COALESCE(t.is_deleted, 0) = 0 ORDER BY t.created_at DESC, t.rowid DESC "
        "LIMIT ?");
    st.bind(1, item_id).bind(2, limit);
    Json out = Json::array();
    while (st.step()) {
        Json m = Json::object();
        m["id"] = st.text(0);
        m["item_id"] = st.text(1);
        m["transaction_type"] = st.text(2);
        m["quantity"] = st.real(3);
        m["notes"] = st.is_null(4) ? Json(nullptr) : Json(st.text(4));
        m["created_at"] = st.text(5);
        m["lot_number"] = st.is_null(6) ? Json(nullptr) : Json(st.text(6));
        m["reference_type"] = st.is_null(7) ? Json(nullptr) : Json(st.text(7));
        out.push_back(std::move(m));
    }
    return out;
}

namespace {

// Selects by id alone, without looking at whether the item is active or deleted.
std::optional<InventoryItem> read_item_any(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string("SELECT ") + kItemColumns + " FROM inventory_items WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_item(st);
}

// For use where a missing row is a failed query rather than a wrong request, hence a DbError and
// not the ITEM_NOT_FOUND refusal.
InventoryItem require_item(db::Connection& conn, const std::string& id) {
    auto item = read_item_any(conn, id);
    if (!item) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return *item;
}

// The parameters of a removal or move of `quantity` refused for the stock
// reserved: what was asked, of which item, then the total, the reserved and
// what is available to remove.
std::vector<std::string> availability(double quantity, const InventoryItem& item, double total, double reserved) {
    return {number_text(quantity),
            item.unit,
            item.name,
            number_text(total),
            number_text(reserved),
            number_text(std::max(0.0, total - reserved))};
}

}  // namespace

// Both uses of ?1 take the single bound id. The item's own flag is enough; without it, one live
// lot is, even if that lot's quantity is 0.
bool item_keeps_lots(db::Connection& conn, const std::string& item_id) {
    auto st = conn.prepare(
        "SELECT CASE WHEN COALESCE((SELECT tracks_lots FROM inventory_items WHERE id = ?1), 0) != 0 THEN 1 "
        "WHEN EXISTS (SELECT 1 FROM inventory_lots WHERE item_id = ?1 AND COALESCE(is_deleted, 0) = 0) THEN 1 "
        "ELSE 0 END");
    st.bind(1, item_id);
    return st.step() && st.int64(0) != 0;
}

// Checks first against a plain read, so that a bad request is refused without opening a write
// transaction, then checks the reservation again inside the UPDATE itself, since stock can change
// between the two. The total, lots, movement rows and change records all precede the one commit.
InventoryItem adjust_stock(db::Pool& pool, const AdjustStockInput& in) {
    const std::string now = core::rfc3339_now();
    std::optional<InventoryItem> before;
    {
        auto conn = pool.acquire();
        before = read_item_any(*conn, in.item_id);
    }
    if (!before) throw core::refusal("ITEM_NOT_FOUND");
    // Written as a negation so that NaN is refused too; zero passes.
    if (!(in.quantity >= 0)) throw core::refusal("QUANTITY_MUST_ZERO_POSITIVE_GOT", {number_text(in.quantity)});
    core::check_quantity("Quantity", in.quantity);
    // "initial" counts as stock coming in elsewhere in the ledger, but is turned into Unknown here
    // and so refused as a transaction type for this call.
    const MovementDirection dir =
        in.transaction_type == "initial" ? MovementDirection::Unknown : movement_direction(in.transaction_type);
    const double total = before->quantity_in_stock;
    if (dir == MovementDirection::In) core::check_quantity("Resulting stock", total + in.quantity);
    const double reserved = before->reserved_quantity.value_or(0.0);
    // With 10 in stock and 4 reserved, removing 6 is allowed and leaves exactly the reserved 4,
    // while removing 7 is refused.
    if (dir == MovementDirection::Out && total - in.quantity < reserved)
        throw core::refusal("CANNOT_REMOVE_TOTAL_RESERVED_UPCOMING",
                            availability(in.quantity, *before, total, reserved));
    if (dir == MovementDirection::Set && reserved > in.quantity)
        throw core::refusal("CANNOT_SET_STOCK_CURRENTLY_RESERVED",
                            {before->name, number_text(in.quantity), before->unit, number_text(reserved)});
    if (dir == MovementDirection::Unknown) throw core::refusal("INVALID_TRANSACTION_TYPE");

    // Fetched before the write begins, because it works from the pool and not from the
    // transaction's connection.
    const std::string reference = expiry_reference_date(pool);
    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    db::Connection& conn = w->conn();
    // bind returns a reference to the temporary statement, so each branch moves it out before that
    // temporary ends. The out and set statements repeat the reservation test in their WHERE clause
    // and bind the quantity a second time for it; an in movement needs no such guard.
    db::Statement move = [&] {
        switch (dir) {
            case MovementDirection::In:
                return std::move(conn.prepare("UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ?, "
                                              "updated_at = ? WHERE id = ?")
                                     .bind(1, in.quantity)
                                     .bind(2, now)
                                     .bind(3, in.item_id));
            case MovementDirection::Out:
                return std::move(conn.prepare("UPDATE inventory_items SET quantity_in_stock = MAX(0, quantity_in_stock "
                                              "- ?), updated_at = ? WHERE id = ? AND quantity_in_stock - ? >= "
                                              "COALESCE(reserved_quantity, 0)")
                                     .bind(1, in.quantity)
                                     .bind(2, now)
                                     .bind(3, in.item_id)
                                     .bind(4, in.quantity));
            default:
                return std::move(conn.prepare("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE "
                                              "id = ? AND ? >= COALESCE(reserved_quantity, 0)")
                                     .bind(1, in.quantity)
                                     .bind(2, now)
                                     .bind(3, in.item_id)
                                     .bind(4, in.quantity));
        }
    }();
    // No row changed means that the item is gone or that the reservation guard failed on figures
    // newer than the first read. The row is read again to tell these apart, and the refusal then
    // quotes the current stock and reservation.
    if (move.run() == 0) {
        auto st = conn.prepare("SELECT quantity_in_stock, reserved_quantity FROM inventory_items WHERE id = ?");
        st.bind(1, in.item_id);
        if (!st.step()) throw core::refusal("ITEM_NOT_FOUND");
        throw core::refusal("CANNOT_MOVE_TOTAL_RESERVED_UPCOMING",
                            availability(in.quantity, *before, st.real(0), st.real(1)));
    }

    // An adjustment draws on no lot, so drawn stays empty and the whole quantity goes into one row
    // without a lot. A rest that finds no lot is only logged for removals: the total has already
    // moved, and the rest still gets its own movement.
    LotAllocation drawn;
    if (dir != MovementDirection::Set && item_keeps_lots(conn, in.item_id)) {
        const std::string& kind = in.transaction_type;
        if (kind == "expired") {
            drawn = consume_expired_lots(conn, in.item_id, reference, in.quantity);
            if (drawn.rest > 0)
                core::log_warn("[inventory] {} of {} was recorded as expired with no expired batch to draw on",
                               number_text(drawn.rest), in.item_id);
        } else if (dir == MovementDirection::Out) {
            drawn = consume_lots_fifo(conn, in.item_id, reference, in.quantity);
            if (drawn.rest > 0)
                core::log_warn("[inventory] {} of {} came from stock with no unexpired lot to draw on",
                               number_text(drawn.rest), in.item_id);
        } else {
            drawn = restock_into_lot(conn, in.item_id, reference, in.quantity);
        }
    }

    // Removing 10 with 4 and 3 drawn from two lots gives taken 7 and rest 3, hence three rows, the
    // last without a lot. The quantities of the rows must add up to the request, because later
    // sums rebuild the total from them.
    std::vector<std::pair<std::optional<std::string>, double>> entries;
    double taken = 0;
    for (const auto& [lot, q] : drawn.lots) {
        entries.emplace_back(lot, q);
        taken += q;
    }
    const double rest = in.quantity - taken;
    // The threshold keeps a rounding remainder of the subtraction from becoming a movement of its
    // own. When no lot was touched a row is written regardless, so a request of 0 is recorded too.
    if (entries.empty() || rest > kLotRestEpsilon)
        entries.emplace_back(std::nullopt, entries.empty() ? in.quantity : rest);

    // All rows of one request share this stamp. It is stored as created_at, which the adjustment
    // comparisons read, so it comes from the db clock, whereas updated_at uses the plain time in
    // now.
    const std::string clock = db::hlc_now();
    std::vector<std::string> movement_ids;
    for (const auto& [lot, q] : entries) {
        movement_ids.push_back(core::new_uuid());
        conn.prepare(
                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, "
                "lot_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, movement_ids.back())
            .bind(2, in.item_id)
            .bind(3, in.transaction_type)
            .bind(4, q)
            .bind(5, in.notes)
            .bind(6, clock)
            .bind(7, lot)
            .run();
    }

    // The stock figures are read back rather than worked out from before, since another write may
    // have landed between the first read and this transaction.
    InventoryItem after = *before;
    {
        auto st = conn.prepare("SELECT quantity_in_stock, reserved_quantity FROM inventory_items WHERE id = ?");
        st.bind(1, in.item_id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        after.quantity_in_stock = st.real(0);
        after.reserved_quantity = st.optional_real(1);
    }
    after.updated_at = now;
    w->record_update("inventory_items", in.item_id, inventory_item_change_json(after));
    for (const auto& id : movement_ids) w->log_change("inventory_transactions", id, "create");
    commit_write(*w, "FAILED_COMMIT_ADJUST_STOCK");
    return after;
}

// Marks the movement deleted, reverses its effect and records both changes under one commit; the
// audit entry follows afterwards.
Json void_inventory_movement(db::Pool& pool, const std::string& movement_id) {
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_VOID_INVENTORY_MOVEMENT");
    db::Connection& conn = w->conn();
    std::string item_id;
    {
        auto st = conn.prepare(
            "SELECT item_id, reference_type FROM inventory_transactions WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, movement_id);
        if (!st.step()) throw core::refusal("MOVEMENT_NOT_FOUND_ALREADY_VOIDED");
        // A movement that carries a reference type belongs to another record and is refused here,
        // so this call corrects only movements without one.
        if (!st.is_null(1)) throw core::refusal("MOVEMENT_RECORDED_ANOTHER_RECORD_CORRECTED", {st.text(1)});
        item_id = st.text(0);
    }
    // Has to come before the unwind, which throws for a live row and relies on its queries no
    // longer seeing this one.
    conn.prepare(
            "UPDATE inventory_transactions SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ?, updated_at = ? WHERE id = ?")
        .bind(1, w->device_id())
        .bind(2, now)
        .bind(3, movement_id)
        .run();
    const bool requires_recount = unwind_inventory_movement(conn, movement_id);
    // Read after the unwind and inside the same transaction, so the change record and the answer
    // carry the corrected total.
    const InventoryItem item = require_item(conn, item_id);
    w->log_change("inventory_transactions", movement_id, "delete");
    w->record_update("inventory_items", item_id, inventory_item_change_json(item));
    commit_write(*w, "FAILED_COMMIT_VOID_INVENTORY_MOVEMENT");
    // Lets go of the write scope before the pool is asked for another connection. The audit call
    // thus runs once the void is committed.
    w.reset();
    {
        auto conn2 = pool.acquire();
        db::audit_row_delete(*conn2, "inventory_transactions", movement_id);
    }
    Json out = Json::object();
    out["item"] = to_json(item);
    out["requires_recount"] = requires_recount;
    return out;
}

}  // namespace talvenora::inventory
