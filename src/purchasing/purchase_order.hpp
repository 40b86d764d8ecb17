// Purchase orders: what the practice orders from a vendor, with its lines.
//
// Cancelling and deleting are not stored as a plain status or flag: each
// order carries a withdrawal level that only rises (0 active, 1 cancelled,
// 2 deleted), and its status and is_deleted are derived from that level and
// from the deliveries recorded against the order (derive_purchase_order_withdrawal).
//
// Failures throw core::CommandError with a text for people, or db::DbError
// with the database layer's text. Each write is one BEGIN IMMEDIATE
// transaction, and its answer is read inside that transaction, so an error
// answer always means nothing was stored.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::purchasing {

using OptText = std::optional<std::string>;
// An update field: absent (nullopt), JSON null (holds nullopt) or a text.
using PatchText = std::optional<std::optional<std::string>>;

inline constexpr const char* kNotFound = "Purchase order not found";

struct PurchaseOrder {
    std::string id;
    OptText vendor;
    std::string status;
    OptText order_date;
    OptText expected_date;
    OptText received_date;
    OptText notes;
    std::string lines;  // the stored JSON text of the lines
    std::string created_at;
    std::string updated_at;
    bool has_delivery = false;
};
core::Json to_json(const PurchaseOrder& order);

struct POLine {
    std::string item_id;
    OptText name;
    double quantity = 0;
    std::optional<double> unit_cost;
};

struct PurchaseOrderInput {
    PatchText vendor, order_date, expected_date, notes;
    OptText status;  // absent and null alike
    std::vector<POLine> lines;
};

// Strict readers; throw core::DecodeError with the reason. Unknown keys are ignored.
POLine decode_po_line(const core::Json& value);
std::vector<POLine> decode_po_lines(const core::Json& value);
PurchaseOrderInput decode_purchase_order_input(const core::Json& value);

// The stored lines text: a compact JSON array of objects with exactly the
// keys item_id, name, quantity, unit_cost in that order, numbers as doubles
// (2 is written 2.0), a number that is not finite as null. Throws
// core::CommandError "Purchase order line items could not be saved (...)".
std::string encode_po_lines(const std::vector<POLine>& lines);

// The order by id whatever its deletion state; CommandError kNotFound when no row has the id.
PurchaseOrder fetch_purchase_order(db::Connection& conn, const std::string& id);
PurchaseOrder fetch_purchase_order(db::Pool& pool, const std::string& id);

enum class Derivation { NoChange, NowDeleted, NowLive };
// Re-derives the order's status and is_deleted from its withdrawal level and
// its deliveries, on the caller's connection inside its transaction; writes
// nothing else (no version, stamp, change-log or audit row). Throws
// CommandError with the failing step's text.
Derivation derive_purchase_order_withdrawal(db::Connection& conn, const std::string& id);

// Live orders, newest created first.
core::Json get_purchase_orders(db::Pool& pool);
PurchaseOrder create_purchase_order(db::Pool& pool, const PurchaseOrderInput& input);
PurchaseOrder update_purchase_order(db::Pool& pool, const std::string& id, const PurchaseOrderInput& input);
void delete_purchase_order(db::Pool& pool, const std::string& id);

}  // namespace talvenora::purchasing
