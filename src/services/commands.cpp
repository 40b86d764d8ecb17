/*
 * Registers the catalogue's commands, each a lambda that turns named arguments into typed values,
 * calls one catalogue function and returns JSON. Arguments are read before the current pool is
 * asked for, so a missing or malformed one ends the command before any database work. The pool is
 * looked up on each call, not at registration, and the lambdas capture nothing, so no state is
 * kept between calls. Rules about values, such as price ranges, are left to the functions they
 * call.
 */
#include "services/commands.hpp"

#include "db/pool.hpp"
#include "services/store.hpp"

namespace talvenora::services {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

// The row type picks the matching to_json overload. No rows give an empty array, not null.
template <class T>
Json list(const std::vector<T>& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(to_json(r));
    return out;
}

// Create and update answer with the full row after the write, so the caller need not read it
// again.
void add_category_commands(core::CommandRegistry& r) {
    r.add("create_service_category", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateServiceCategoryInput>("input", decode_create_category);
        return to_json(create_service_category(*db::current_pool(cx), input));
    });
    r.add("get_service_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto c = get_service_category(*db::current_pool(cx), id);
        // An unknown or deleted id answers null rather than an error; update_service_category
        // refuses an unknown id instead.
        return c ? to_json(*c) : Json(nullptr);
    });
    r.add("get_service_categories",
          [](CommandContext& cx, const Args&) { return list(get_service_categories(*db::current_pool(cx))); });
    r.add("update_service_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateServiceCategoryInput>("input", decode_update_category);
        return to_json(update_service_category(*db::current_pool(cx), id, input));
    });
    r.add("delete_service_category", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_service_category(*db::current_pool(cx), id);
        // Nothing is left to return after a delete, so success is reported as null.
        return Json(nullptr);
    });
}

// Here the id travels beside the input record, not inside it, so the record decoders never see
// which row is meant.
void add_service_commands(core::CommandRegistry& r) {
    r.add("create_service", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateServiceInput>("input", decode_create_service);
        return to_json(create_service(*db::current_pool(cx), input));
    });
    r.add("update_service", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateServiceInput>("input", decode_update_service);
        return to_json(update_service(*db::current_pool(cx), id, input));
    });
    r.add("delete_service", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        // Deleting a service that is already deleted returns quietly, so repeating the command
        // gives the same null answer.
        delete_service(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    // Returns plain services without material lines; get_services_with_materials gives the same
    // services with lines, cost and capacity, at the price of one more query per service.
    r.add("get_services", [](CommandContext& cx, const Args&) { return list(get_services(*db::current_pool(cx))); });
    // The top search's services: only as many as it shows.
    r.add("search_services", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        // Required, so a caller must choose how many rows it wants. The sign is checked in
        // search_services, not here.
        auto limit = args.required<std::int64_t>("limit");
        return list(search_services(*db::current_pool(cx), query, limit));
    });
}

// Top-level arguments use "serviceId", while the fields inside an input record use "service_id".
// Both spellings are part of the call format and cannot be swapped.
void add_material_commands(core::CommandRegistry& r) {
    r.add("add_service_material", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddServiceMaterialInput>("input", decode_add_material);
        return to_json(add_service_material(*db::current_pool(cx), input));
    });
    r.add("update_service_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateServiceMaterialInput>("input", decode_update_material);
        return to_json(update_service_material(*db::current_pool(cx), id, input));
    });
    r.add("remove_service_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        // Takes the id of one line, yet its twins for the same service and item go with it.
        remove_service_material(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_service_materials", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("serviceId");
        // These rows carry the item's name, stock and line cost, whereas add and update answer
        // with the bare material line.
        return list(load_service_materials(*db::current_pool(cx), id));
    });
    r.add("get_service_material_conflicts", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("serviceId");
        // The function already returns a JSON array, so it is not passed through list.
        return get_service_material_conflicts(*db::current_pool(cx), id);
    });
}

// These functions build their JSON themselves, because their results combine a service with
// computed values and have no row type of their own.
void add_capacity_commands(core::CommandRegistry& r) {
    r.add("calculate_service_capacity", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("serviceId");
        return calculate_service_capacity(*db::current_pool(cx), id);
    });
    r.add("get_services_with_materials",
          [](CommandContext& cx, const Args&) { return get_services_with_materials(*db::current_pool(cx)); });
    r.add("get_service", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        // Answers null for an unknown or deleted service, and still finds an inactive one.
        return get_service(*db::current_pool(cx), id);
    });
}

}  // namespace

// Adds the four groups to the caller's registry. The command names are distinct across the groups,
// so their order here does not matter.
void register_service_commands(core::CommandRegistry& registry) {
    add_category_commands(registry);
    add_service_commands(registry);
    add_material_commands(registry);
    add_capacity_commands(registry);
}

}  // namespace talvenora::services
