/*
 * Ties the names of the purchase-order commands to the functions that carry them out. Each handler
 * reads its arguments, if it has any, in statements of their own, so input that fails to decode is
 * turned away before the database function is called. The two listings already answer JSON, while
 * single records pass through to_json on the way out.
 */
#include "purchasing/commands.hpp"

#include "db/pool.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"

namespace talvenora::purchasing {

using core::Args;
using core::CommandContext;
using core::Json;

void register_purchasing_commands(core::CommandRegistry& r) {
    r.add("get_purchase_orders",
          [](CommandContext& cx, const Args&) { return get_purchase_orders(*db::current_pool(cx)); });
    r.add("create_purchase_order", [](CommandContext& cx, const Args& args) {
        auto input = args.record<PurchaseOrderInput>("input", decode_purchase_order_input);
        return to_json(create_purchase_order(*db::current_pool(cx), input));
    });
    r.add("update_purchase_order", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<PurchaseOrderInput>("input", decode_purchase_order_input);
        return to_json(update_purchase_order(*db::current_pool(cx), id, input));
    });
    r.add("delete_purchase_order", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_purchase_order(*db::current_pool(cx), id);
        // Success answers null, as no order is left to show; a refusal leaves the call above as an
        // exception.
        return Json(nullptr);
    });
    r.add("receive_purchase_order", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return to_json(receive_order_into_stock(*db::current_pool(cx), id));
    });
    r.add("get_po_receipt_conflicts",
          [](CommandContext& cx, const Args&) { return get_po_receipt_conflicts(*db::current_pool(cx)); });
}

}  // namespace talvenora::purchasing
