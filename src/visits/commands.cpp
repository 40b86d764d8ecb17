#include "visits/commands.hpp"

#include "core/json_list.hpp"
#include "db/pool.hpp"
#include "scheduling/slots.hpp"
#include "visits/planned.hpp"
#include "visits/service_lines.hpp"

namespace talvenora::visits {

using core::Args;
using core::CommandContext;
using core::Json;
using core::list_json;

void register_visit_commands(core::CommandRegistry& r) {
    r.add("add_planned_material", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddPlannedMaterialInput>("input", decode_add_planned_input);
        return to_json(add_planned_material(*db::current_pool(cx), input));
    });
    r.add("remove_planned_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        remove_planned_material(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("clear_planned_materials", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        clear_planned_materials(*db::current_pool(cx), appointment_id);
        return Json(nullptr);
    });
    r.add("get_planned_materials", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return list_json(planned_materials_with_items(*db::current_pool(cx), appointment_id));
    });
    r.add("get_appointment_materials_summary", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return appointment_materials_summary(*db::current_pool(cx), appointment_id);
    });
}

void install_appointment_services() {
    auto& slots = scheduling::services();
    slots.release_appointment_reservations = release_appointment_reservations;
    slots.add_appointment_service = [](db::Pool& pool,
                                       const scheduling::NewServiceLine& line) -> std::optional<std::int32_t> {
        auto added = add_appointment_service(pool, line);
        if (!added) return std::nullopt;
        return added->order_index;
    };
    slots.remove_appointment_service = remove_appointment_service;
}

}  // namespace talvenora::visits
