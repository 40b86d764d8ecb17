#include "inventory/commands.hpp"

#include "db/pool.hpp"
#include "inventory/ledger.hpp"
#include "inventory/store.hpp"

namespace talvenora::inventory {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

void add_item_commands(core::CommandRegistry& r) {
    r.add("get_inventory_items", [](CommandContext& cx, const Args&) { return get_inventory_items(*db::current_pool(cx)); });
    r.add("get_inventory_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return get_inventory_item(*db::current_pool(cx), id);
    });
    r.add("get_inventory_by_category", [](CommandContext& cx, const Args& args) {
        auto category_id = args.required<std::string>("categoryId");
        return get_inventory_by_category(*db::current_pool(cx), category_id);
    });
    r.add("get_inventory_item_by_sku", [](CommandContext& cx, const Args& args) {
        auto sku = args.required<std::string>("sku");
        return get_inventory_item_by_sku(*db::current_pool(cx), sku);
    });
    r.add("search_inventory_items", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        return search_inventory_items(*db::current_pool(cx), query);
    });
    r.add("get_low_stock_items", [](CommandContext& cx, const Args&) { return get_low_stock_items(*db::current_pool(cx)); });
    r.add("create_inventory_item", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateItemInput>("input", decode_create_item);
        return to_json(create_inventory_item(*db::current_pool(cx), input));
    });
    r.add("update_inventory_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateItemInput>("input", decode_update_item);
        return to_json(update_inventory_item(*db::current_pool(cx), id, input));
    });
    r.add("delete_inventory_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_inventory_item(*db::current_pool(cx), id);
        return Json(nullptr);
    });
}

void add_movement_commands(core::CommandRegistry& r) {
    r.add("get_item_transactions", [](CommandContext& cx, const Args& args) {
        auto item_id = args.required<std::string>("itemId");
        auto limit = args.optional<std::int64_t>("limit").value_or(50);
        return get_item_transactions(*db::current_pool(cx), item_id, limit);
    });
    r.add("adjust_stock", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AdjustStockInput>("input", decode_adjust_stock);
        return to_json(adjust_stock(*db::current_pool(cx), input));
    });
    r.add("void_inventory_movement", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("movementId");
        return void_inventory_movement(*db::current_pool(cx), id);
    });
}

void add_category_commands(core::CommandRegistry& r) {
    r.add("get_inventory_categories",
          [](CommandContext& cx, const Args&) { return get_inventory_categories(*db::current_pool(cx)); });
    r.add("get_inventory_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return get_inventory_category(*db::current_pool(cx), id);
    });
    r.add("create_inventory_category", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateCategoryInput>("input", decode_create_category);
        return to_json(create_inventory_category(*db::current_pool(cx), input));
    });
    r.add("update_inventory_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateCategoryInput>("input", decode_update_category);
        return to_json(update_inventory_category(*db::current_pool(cx), id, input));
    });
    r.add("delete_inventory_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_inventory_category(*db::current_pool(cx), id);
        return Json(nullptr);
    });
}

}  // namespace

void register_inventory_commands(core::CommandRegistry& registry) {
    add_item_commands(registry);
    add_movement_commands(registry);
    add_category_commands(registry);
}

}  // namespace talvenora::inventory
