/*
 * Binds command names to the inventory functions. Each handler reads its arguments first, then
 * asks for the current pool and passes it on with them, so a bad argument is refused before the
 * database is involved. The handlers capture nothing and look the pool up on every call, so none
 * holds on to a pool from the time of registration. Results leave in three ways: as the called
 * function returns them, through to_json for a created or changed record, or as null after a
 * delete.
 */
#include "inventory/commands.hpp"

#include "db/pool.hpp"
#include "inventory/ledger.hpp"
#include "inventory/locations.hpp"
#include "inventory/lot_store.hpp"
#include "inventory/lots.hpp"
#include "inventory/store.hpp"

namespace talvenora::inventory {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

// Argument names are part of the contract with callers: the keys beside "input" are in camel case,
// such as categoryId, while the item and category keys inside "input" are in snake case, such as
// category_id.
void add_item_commands(core::CommandRegistry& r) {
    r.add("get_inventory_items",
          [](CommandContext& cx, const Args&) { return get_inventory_items(*db::current_pool(cx)); });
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
    // The top search's items: only as many as it shows.
    r.add("search_inventory_names", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        // The limit is required here, unlike in get_item_transactions, so a caller that leaves it
        // out gets an error and not a default.
        auto limit = args.required<std::int64_t>("limit");
        return search_inventory_names(*db::current_pool(cx), query, limit);
    });
    r.add("get_low_stock_items",
          [](CommandContext& cx, const Args&) { return get_low_stock_items(*db::current_pool(cx)); });
    // The decoder insists only on a name; every other field may reach create_inventory_item empty.
    r.add("create_inventory_item", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateItemInput>("input", decode_create_item);
        return to_json(create_inventory_item(*db::current_pool(cx), input));
    });
    // The id stands beside "input", not inside it. A quantity_in_stock in the input is dropped by
    // decode_update_item, so a caller that wants to change stock has to use a movement such as
    // adjust_stock.
    r.add("update_inventory_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateItemInput>("input", decode_update_item);
        return to_json(update_inventory_item(*db::current_pool(cx), id, input));
    });
    r.add("delete_inventory_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_inventory_item(*db::current_pool(cx), id);
        // There is no record left to return; null tells the caller that the delete came back
        // without throwing.
        return Json(nullptr);
    });
}

// Movements are listed by item but voided by their own id, so the two commands take differently
// named keys, itemId and movementId.
void add_movement_commands(core::CommandRegistry& r) {
    r.add("get_item_transactions", [](CommandContext& cx, const Args& args) {
        auto item_id = args.required<std::string>("itemId");
        // 50 stands in only for an absent limit. A limit that is given, even 0 or a negative one,
        // goes on unchanged, so its range is for get_item_transactions to deal with.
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
    // decode_update_category keeps an absent description, color or image_url apart from one that
    // is present but empty, so the input must reach the decoder as the caller sent it, without
    // missing keys being filled in.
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

// Lots are created, changed and deleted by record, but listed by the item they belong to.
void add_lot_commands(core::CommandRegistry& r) {
    r.add("create_inventory_lot", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateLotInput>("input", decode_create_lot);
        return to_json(create_inventory_lot(*db::current_pool(cx), input));
    });
    r.add("get_item_lots", [](CommandContext& cx, const Args& args) {
        auto item_id = args.required<std::string>("itemId");
        return get_item_lots(*db::current_pool(cx), item_id);
    });
    r.add("update_inventory_lot", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateLotInput>("input", decode_update_lot);
        return to_json(update_inventory_lot(*db::current_pool(cx), id, input));
    });
    r.add("delete_inventory_lot", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_inventory_lot(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_expiring_lots", [](CommandContext& cx, const Args& args) {
        // Without daysAhead the window is 30 days; a given value is passed on without a range
        // check here.
        auto days = args.optional<std::int64_t>("daysAhead").value_or(30);
        return lots_expiring_within(*db::current_pool(cx), days);
    });
    // Takes the lot number, not the lot's id that the update and delete commands take, so the two
    // must not be swapped by a caller.
    r.add("get_lot_exposures", [](CommandContext& cx, const Args& args) {
        auto lot_number = args.required<std::string>("lotNumber");
        return get_lot_exposures(*db::current_pool(cx), lot_number);
    });
}

// Besides the locations themselves, this group holds the stock kept at them: one command sets it
// from a decoded record, the other reads it back by item.
void add_location_commands(core::CommandRegistry& r) {
    r.add("get_inventory_locations",
          [](CommandContext& cx, const Args&) { return get_inventory_locations(*db::current_pool(cx)); });
    r.add("create_inventory_location", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateLocationInput>("input", decode_create_location);
        return to_json(create_inventory_location(*db::current_pool(cx), input));
    });
    r.add("update_inventory_location", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateLocationInput>("input", decode_update_location);
        return to_json(update_inventory_location(*db::current_pool(cx), id, input));
    });
    r.add("delete_inventory_location", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_inventory_location(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    // The result is returned without to_json, unlike that of the create and update commands, so
    // set_item_stock_at_location itself decides the shape of the reply.
    r.add("set_item_stock_at_location", [](CommandContext& cx, const Args& args) {
        auto input = args.record<SetStockInput>("input", decode_set_stock);
        return set_item_stock_at_location(*db::current_pool(cx), input);
    });
    r.add("get_item_stock_by_location", [](CommandContext& cx, const Args& args) {
        auto item_id = args.required<std::string>("itemId");
        return load_stock_assignment(*db::current_pool(cx), item_id);
    });
}

}  // namespace

// A new group has to be called here, or its commands are never registered. Names are distinct
// across the five groups, so no group replaces or relies on another's command.
void register_inventory_commands(core::CommandRegistry& registry) {
    add_item_commands(registry);
    add_movement_commands(registry);
    add_category_commands(registry);
    add_lot_commands(registry);
    add_location_commands(registry);
}

}  // namespace talvenora::inventory
