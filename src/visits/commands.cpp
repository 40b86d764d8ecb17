/*
 * Binds command names to the visit functions and lends some of those functions to scheduling. Each
 * command handler reads its arguments first, then takes the current pool from the context, calls
 * one domain function and hands back JSON; handlers keep nothing between calls. Commands whose
 * function has no result answer JSON null. install_appointment_services works in the other
 * direction: it stores callables in the shared object behind scheduling::services(), so it has to
 * run before scheduling calls through those slots.
 */
#include "visits/commands.hpp"

#include "core/json_list.hpp"
#include "db/pool.hpp"
#include "scheduling/slots.hpp"
#include "visits/complete_visit.hpp"
#include "visits/detach.hpp"
#include "visits/planned.hpp"
#include "visits/service_lines.hpp"
#include "visits/treatment_plans.hpp"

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
        // The materials come back as typed values, so list_json turns them into JSON here; the
        // summary below is passed on as its function built it.
        return list_json(planned_materials_with_items(*db::current_pool(cx), appointment_id));
    });
    r.add("get_appointment_materials_summary", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return appointment_materials_summary(*db::current_pool(cx), appointment_id);
    });
    r.add("attach_treatment_plan_to_appointment", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AttachTreatmentPlanInput>("input", decode_attach_treatment_plan_input);
        return attach_treatment_plan_to_appointment(*db::current_pool(cx), input);
    });
    r.add("update_appointment_treatment_plan", [](CommandContext& cx, const Args& args) {
        // The target is addressed by junctionId, apart from the record with the new values, and
        // both are read before the pool is touched.
        auto id = args.required<std::string>("junctionId");
        auto input = args.record<UpdateAppointmentTreatmentPlanInput>("input", decode_update_treatment_plan_input);
        update_appointment_treatment_plan(*db::current_pool(cx), id, input);
        return Json(nullptr);
    });
    r.add("list_appointment_treatment_plans", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return list_appointment_treatment_plans(*db::current_pool(cx), appointment_id);
    });
    r.add("detach_treatment_plan_from_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("junctionId");
        detach_treatment_plan_from_appointment(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("detach_prescription_from_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("junctionId");
        detach_prescription_from_appointment(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_patient_treatment_progress", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return get_patient_treatment_progress(*db::current_pool(cx), patient_id);
    });
    // The completion commands have a registration function of their own but go into the same
    // registry, so one call to this function binds both groups.
    register_completion_commands(r);
}

void install_appointment_services() {
    // Bound by reference, so the assignments below change the object scheduling itself reads; a
    // copy would leave its slots as they were.
    auto& slots = scheduling::services();
    slots.release_appointment_reservations = release_appointment_reservations;
    // The slot answers only a line's order index, so this wrapper reduces the added line to it.
    // When nothing was added the answer is nullopt. Index 0 is still a value, so a caller must
    // test the optional and not the number.
    slots.add_appointment_service = [](db::Pool& pool,
                                       const scheduling::NewServiceLine& line) -> std::optional<std::int32_t> {
        auto added = add_appointment_service(pool, line);
        if (!added) return std::nullopt;
        return added->order_index;
    };
    slots.remove_appointment_service = remove_appointment_service;
    slots.attach_treatment_plan = attach_treatment_plan_on_create;
}

}  // namespace talvenora::visits
