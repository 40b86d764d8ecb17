/*
 * Decodes purchase orders from JSON, checks their figures, and lists, creates, changes and deletes
 * their rows. An order's withdrawal column holds how far it was taken back, 1 for cancelled and 2
 * for deleted, and derive_purchase_order_withdrawal works out status and is_deleted from it and
 * from the order's 'add' movements. Each writer therefore changes the row inside a WriteScope,
 * calls that derivation, records the update and commits last. Create and update read their answer
 * back before the commit, so it shows the derived values.
 */
#include "purchasing/purchase_order.hpp"

#include <cmath>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/intent.hpp"
#include "db/write_path.hpp"

namespace talvenora::purchasing {

using core::CommandError;
using core::Json;

namespace {

// The two tests over an order's 'add' movements, written inside a statement
// on purchase_orders. A live delivery decides has_delivery and the refusals
// to cancel or delete; any delivery, live or set aside, makes the order 'received'.
#define PO_ANY_DELIVERY                                                                                            \
    "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id " \
    "= purchase_orders.id AND d.transaction_type = 'add')"
// A movement whose is_deleted is null counts as live.
#define PO_LIVE_DELIVERY                                                                                           \
    "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id " \
    "= purchase_orders.id AND d.transaction_type = 'add' AND COALESCE(d.is_deleted, 0) = 0)"
// read_order takes these columns by position, has_delivery being number 10, so a change of order
// here needs the same change there.
#define PO_COLUMNS                                                                                         \
    "id, vendor, status, order_date, expected_date, received_date, notes, lines, created_at, updated_at, " \
    "CAST(" PO_LIVE_DELIVERY " AS INTEGER) AS has_delivery"
// The order of the cases decides: withdrawal 1 gives 'cancelled' even with a delivery, withdrawal
// 0 with a delivery gives 'received', and with neither the status stays as written.
#define PO_STATUS_EXPR \
    "CASE WHEN COALESCE(withdrawal, 0) >= 1 THEN 'cancelled' WHEN " PO_ANY_DELIVERY " THEN 'received' ELSE status END"
// The value is_deleted should have at withdrawal 2: an order with a live delivery stays visible
// even though its deletion was asked for.
#define PO_DELETION_EXPR "CASE WHEN " PO_LIVE_DELIVERY " THEN 0 ELSE 1 END"

PurchaseOrder read_order(const db::Statement& r) {
    PurchaseOrder o;
    o.id = r.text(0);
    o.vendor = r.optional_text(1);
    o.status = r.text(2);
    o.order_date = r.optional_text(3);
    o.expected_date = r.optional_text(4);
    o.received_date = r.optional_text(5);
    o.notes = r.optional_text(6);
    o.lines = r.text(7);
    o.created_at = r.text(8);
    o.updated_at = r.text(9);
    // A row selected without the eleventh column reads as having no delivery.
    o.has_delivery = r.column_count() > 10 && r.int64(10) != 0;
    return o;
}

Json opt(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

// JSON has no way to write NaN or infinity, so they become null.
Json number_or_null(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

// Two layers of optional: the outer one is empty when the field is absent, the inner one when the
// field is there without a text. merged relies on the difference.
PatchText patch_text(const core::Fields& f, const std::string& name) {
    if (!f.has(name)) return std::nullopt;
    return OptText(f.optional<std::string>(name));
}

// The stored value after an update: absent keeps it, null clears it.
OptText merged(const PatchText& given, const OptText& stored) {
    return given ? *given : stored;
}

std::string now_text() {
    return core::rfc3339_now();
}

}  // namespace

Json to_json(const PurchaseOrder& o) {
    Json j = Json::object();
    j["id"] = o.id;
    j["vendor"] = opt(o.vendor);
    j["status"] = o.status;
    j["order_date"] = opt(o.order_date);
    j["expected_date"] = opt(o.expected_date);
    j["received_date"] = opt(o.received_date);
    j["notes"] = opt(o.notes);
    // Sent as the stored text, so the receiver gets a string holding JSON, not an array.
    j["lines"] = o.lines;
    j["created_at"] = o.created_at;
    j["updated_at"] = o.updated_at;
    j["has_delivery"] = o.has_delivery;
    return j;
}

// Takes the figures as they come; their ranges are checked in encode_po_lines.
POLine decode_po_line(const Json& value) {
    core::Fields f(value);
    POLine line;
    line.item_id = f.required<std::string>("item_id");
    line.name = f.optional<std::string>("name");
    line.quantity = f.required<double>("quantity");
    line.unit_cost = f.optional<double>("unit_cost");
    return line;
}

std::vector<POLine> decode_po_lines(const Json& value) {
    if (!value.is_array())
        throw core::DecodeError("invalid type: " + core::describe_value(value) + ", expected a sequence");
    std::vector<POLine> lines;
    lines.reserve(value.size());
    for (const Json& v : value) lines.push_back(decode_po_line(v));
    return lines;
}

PurchaseOrderInput decode_purchase_order_input(const Json& value) {
    core::Fields f(value);
    PurchaseOrderInput in;
    in.vendor = patch_text(f, "vendor");
    // No cleared state as for the patch fields: without a status create takes "draft" and update
    // keeps the stored one.
    in.status = f.optional<std::string>("status");
    in.order_date = patch_text(f, "order_date");
    in.expected_date = patch_text(f, "expected_date");
    in.notes = patch_text(f, "notes");
    // Required for an update too, although an order with a live delivery keeps its stored lines.
    if (!f.has("lines")) throw core::DecodeError("missing field `lines`");
    in.lines = decode_po_lines(f.object().at("lines"));
    return in;
}

std::string encode_po_lines(const std::vector<POLine>& lines) {
    // Every figure is checked before the order is written: what is ordered
    // and what it costs are never negative, and neither they nor the order's
    // total pass the largest figures kept.
    double order_total = 0;
    for (const POLine& l : lines) {
        // Written as a negated >= so that NaN is refused as well; a plain `< 0` would let it
        // through.
        if (!(l.quantity >= 0))
            throw core::refusal("QUANTITY_ORDERED_MUST_FINITE_NON", {core::plain_number(l.quantity)});
        core::check_quantity("Quantity ordered", l.quantity);
        if (l.unit_cost) {
            if (!(*l.unit_cost >= 0))
                throw core::refusal("UNIT_COST_MUST_FINITE_NON", {core::plain_number(*l.unit_cost)});
            core::check_amount("Unit cost", *l.unit_cost);
            // The product is checked by itself, as two figures within their limits can multiply
            // past the limit. A quantity of 3 at 2.5 adds 7.5 to the total; a line without a unit
            // cost adds nothing.
            core::check_amount("Order line amount", l.quantity * *l.unit_cost);
            order_total += l.quantity * *l.unit_cost;
        }
    }
    // Lines that each pass can still add up to too much.
    core::check_amount("Order total", order_total);
    Json array = Json::array();
    for (const POLine& l : lines) {
        Json o = Json::object();
        o["item_id"] = l.item_id;
        o["name"] = opt(l.name);
        o["quantity"] = number_or_null(l.quantity);
        o["unit_cost"] = l.unit_cost ? number_or_null(*l.unit_cost) : Json(nullptr);
        array.push_back(std::move(o));
    }
    try {
        return array.dump();  // compact; whole doubles keep their ".0"
    } catch (const std::exception& e) {
        throw core::refusal("PURCHASE_ORDER_LINES_NOT_SAVED", {e.what()});
    }
}

// Looks by id alone, so it also finds a deleted order, unlike the listing and the update.
PurchaseOrder fetch_purchase_order(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT " PO_COLUMNS " FROM purchase_orders WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw core::refusal("PURCHASE_ORDER_NOT_FOUND");
    return read_order(st);
}

PurchaseOrder fetch_purchase_order(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    return fetch_purchase_order(*conn, id);
}

// Brings status and is_deleted in line with the withdrawal level and the deliveries, so it has to
// run after either has changed. Both statements skip a row that already holds the right value,
// which makes a repeated call harmless. The answer speaks of is_deleted alone: a change of status
// by itself still gives NoChange.
Derivation derive_purchase_order_withdrawal(db::Connection& conn, const std::string& id) {
    try {
        conn.prepare("UPDATE purchase_orders SET status = " PO_STATUS_EXPR
                     " WHERE id = ? AND status <> " PO_STATUS_EXPR)
            .bind(1, id)
            .run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_DERIVE_PURCHASE_ORDER_STATUS", {id}, e);
    }
    std::int64_t changed = 0;
    try {
        // Only level 2 is touched. Without a live delivery is_deleted goes from 0 to 1 and the
        // answer is NowDeleted; once a live delivery exists it goes from 1 back to 0 and the
        // answer is NowLive.
        changed =
            conn.prepare(
                    "UPDATE purchase_orders SET is_deleted = " PO_DELETION_EXPR
                    " WHERE id = ? AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> " PO_DELETION_EXPR)
                .bind(1, id)
                .run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_DERIVE_DELETED_PURCHASE_ORDER", {id}, e);
    }
    if (changed == 0) return Derivation::NoChange;
    try {
        auto st = conn.prepare("SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?");
        st.bind(1, id);
        // Thrown as a DbError so that the catch below turns it into the same refusal as a failed
        // query.
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        return st.int64(0) != 0 ? Derivation::NowDeleted : Derivation::NowLive;
    } catch (const db::DbError& e) {
        throw core::refusal("PURCHASE_ORDER_REREAD_FAILED", {id, e.what()});
    }
}

// Leaves out deleted orders but keeps cancelled ones, newest first.
Json get_purchase_orders(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare("SELECT " PO_COLUMNS
                            " FROM purchase_orders WHERE COALESCE(is_deleted, 0) = 0 ORDER BY created_at DESC");
    Json out = Json::array();
    while (st.step()) out.push_back(to_json(read_order(st)));
    return out;
}

PurchaseOrder create_purchase_order(db::Pool& pool, const PurchaseOrderInput& in) {
    const std::string status = in.status.value_or("draft");
    // Encoded before the WriteScope opens, so a refused line starts no write.
    const std::string lines = encode_po_lines(in.lines);
    // An order may be created already cancelled; the level has to say so too, because the
    // derivation and later updates go by it.
    const int withdrawal = status == "cancelled" ? 1 : 0;
    const std::string id = core::new_uuid();
    const std::string now = now_text();
    // For a new row an absent vendor and a null one come to the same, so the two layers fold into
    // one.
    const OptText vendor = in.vendor.value_or(std::nullopt);

    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO purchase_orders (id, vendor, status, order_date, expected_date, notes, lines, created_at, "
            "updated_at, withdrawal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, vendor)
        .bind(3, status)
        .bind(4, in.order_date.value_or(std::nullopt))
        .bind(5, in.expected_date.value_or(std::nullopt))
        .bind(6, in.notes.value_or(std::nullopt))
        .bind(7, lines)
        .bind(8, now)
        .bind(9, now)
        .bind(10, withdrawal)
        .run();
    derive_purchase_order_withdrawal(w.conn(), id);
    w.record_update("purchase_orders", id, Json{{"vendor", opt(vendor)}, {"status", status}, {"lines", lines}});
    PurchaseOrder answer = fetch_purchase_order(w.conn(), id);
    w.commit();
    return answer;
}

PurchaseOrder update_purchase_order(db::Pool& pool, const std::string& id, const PurchaseOrderInput& in) {
    const std::string now = now_text();
    // Opened before the reads, so the checks below and the write they guard share one scope.
    db::WriteScope w(pool);
    db::Connection& conn = w.conn();
    PurchaseOrder stored;
    {
        auto st =
            conn.prepare("SELECT " PO_COLUMNS " FROM purchase_orders WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, id);
        if (!st.step()) throw core::refusal("PURCHASE_ORDER_NOT_FOUND");
        stored = read_order(st);
    }
    std::int64_t level = 0;
    {
        // Asked for separately, as the level is not among PO_COLUMNS.
        auto st = conn.prepare("SELECT COALESCE(withdrawal, 0) FROM purchase_orders WHERE id = ?");
        st.bind(1, id);
        if (st.step()) level = st.int64(0);
    }
    const std::string status = in.status.value_or(stored.status);
    // Cancelling is final, but a cancelled order can still be edited: with no status given, the
    // stored 'cancelled' is used and passes.
    if (level >= 1 && status != "cancelled") throw core::refusal("PURCHASE_ORDER_CANCELLED_CANNOT_REOPENED");
    // Refuses only the step into 'cancelled'. An order cancelled before its delivery was recorded
    // can still have its notes changed.
    if (stored.has_delivery && status == "cancelled" && stored.status != "cancelled")
        throw core::refusal("PURCHASE_ORDER_ALREADY_DELIVERY_RECORDED_2");
    const OptText vendor = merged(in.vendor, stored.vendor);
    const OptText order_date = merged(in.order_date, stored.order_date);
    const OptText expected_date = merged(in.expected_date, stored.expected_date);
    const OptText notes = merged(in.notes, stored.notes);
    // Once a delivery is recorded the lines are what was received; they stay.
    const std::string lines = stored.has_delivery ? stored.lines : encode_po_lines(in.lines);

    // MAX keeps the level from falling: an order at 2, visible because of a live delivery, stays
    // at 2 when this update brings 1.
    conn.prepare(
            "UPDATE purchase_orders SET vendor = ?, status = ?, order_date = ?, expected_date = ?, notes = ?, lines = "
            "?, "
            "withdrawal = MAX(COALESCE(withdrawal, 0), ?), updated_at = ? WHERE id = ?")
        .bind(1, vendor)
        .bind(2, status)
        .bind(3, order_date)
        .bind(4, expected_date)
        .bind(5, notes)
        .bind(6, lines)
        .bind(7, status == "cancelled" ? 1 : 0)
        .bind(8, now)
        .bind(9, id)
        .run();
    // May replace the status just written: "draft" given for an order at level 0 with a delivery
    // becomes 'received'. It is therefore read again below, so that the recorded update carries
    // the derived status and not the requested one.
    derive_purchase_order_withdrawal(conn, id);
    std::string derived;
    {
        auto st = conn.prepare("SELECT status FROM purchase_orders WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        derived = st.text(0);
    }
    w.record_update("purchase_orders", id,
                    Json{{"vendor", opt(vendor)},
                         {"status", derived},
                         {"order_date", opt(order_date)},
                         {"expected_date", opt(expected_date)},
                         {"notes", opt(notes)},
                         {"lines", lines}});
    PurchaseOrder answer = fetch_purchase_order(conn, id);
    w.commit();
    return answer;
}

void delete_purchase_order(db::Pool& pool, const std::string& id) {
    const std::string now = now_text();
    db::WriteScope w(pool);
    db::Connection& conn = w.conn();
    {
        // An order already deleted is not found, so a second delete is refused. A delivery that
        // was set aside does not stand in the way, only a live one.
        auto st = conn.prepare("SELECT CAST(" PO_LIVE_DELIVERY
                               " AS INTEGER) FROM purchase_orders WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, id);
        if (!st.step()) throw core::refusal("PURCHASE_ORDER_NOT_FOUND");
        if (st.int64(0) != 0) throw core::refusal("PURCHASE_ORDER_ALREADY_DELIVERY_RECORDED");
    }
    // Raised before the derivation, which sets is_deleted only at level 2. As a live delivery was
    // refused above, the order then becomes 'cancelled' and deleted.
    db::raise_intent(conn, "purchase_order", id, "withdrawal", 2);
    derive_purchase_order_withdrawal(conn, id);
    // The derivation leaves updated_at alone, so it is set here.
    conn.prepare("UPDATE purchase_orders SET updated_at = ? WHERE id = ?").bind(1, now).bind(2, id).run();
    // Written out without a reread: any level from 1 up derives to 'cancelled'.
    w.record_update("purchase_orders", id, Json{{"status", "cancelled"}});
    w.audit("delete", "purchase_order", id);
    w.commit();
}

}  // namespace talvenora::purchasing
