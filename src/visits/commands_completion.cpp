// The commands of used materials and of closing a visit.
#include "core/json_list.hpp"
#include "db/pool.hpp"
#include "visits/complete_visit.hpp"
#include "visits/completion_conflict.hpp"
#include "visits/planned.hpp"

namespace talvenora::visits {

using core::Args;
using core::CommandContext;
using core::Json;

// Called at the end of register_visit_commands with the same registry, so the names here must not
// clash with the ones bound there.
void register_completion_commands(core::CommandRegistry& r) {
    r.add("add_used_material", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddUsedMaterialInput>("input", decode_add_used_material_input);
        return to_json(add_used_material(*db::current_pool(cx), input));
    });
    r.add("remove_used_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        remove_used_material(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_used_materials", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return core::list_json(list_used_with_items(*db::current_pool(cx), appointment_id));
    });
    r.add("replace_used_materials", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        // The list is decoded in two steps: first into plain JSON values, then line by line with
        // decode_replace_line, keeping the given order. All lines are decoded before the pool is
        // fetched, so a line that fails to decode stops the command before any write. An empty
        // array gives an empty list, which is still passed on.
        auto lines = args.record<std::vector<ReplaceUsedMaterialLine>>("materials", [](const Json& v) {
            std::vector<ReplaceUsedMaterialLine> out;
            for (const auto& line : core::decode_value<std::vector<Json>>(v)) out.push_back(decode_replace_line(line));
            return out;
        });
        return to_json(replace_used_materials(*db::current_pool(cx), appointment_id, lines));
    });
    // The full form of closing a visit: its answer holds the appointment together with counts,
    // uncovered materials and the billing outcome.
    r.add("complete_visit", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CompleteVisitInput>("input", decode_complete_visit_input);
        return to_json(complete_visit(*db::current_pool(cx), input));
    });
    // The light form takes only the appointment's id and answers the bare appointment, so a caller
    // cannot treat the two answers alike.
    r.add("complete_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return scheduling::serialize_appointment(complete_appointment(*db::current_pool(cx), id));
    });
    r.add("get_visit_completion_conflict", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        // JSON null here is a normal answer and means there is no conflict to show.
        return visit_completion_conflict(*db::current_pool(cx), appointment_id);
    });
}

}  // namespace talvenora::visits
