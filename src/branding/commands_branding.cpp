#include "branding/commands_branding.hpp"

#include "branding/branding_store.hpp"
#include "core/command.hpp"
#include "db/startup.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::branding {

using core::Args;
using core::CommandContext;
using core::Json;

void register_branding_commands(core::CommandRegistry& registry) {
    // The branding lives in "personal.db", opened here on its own: not while
    // start-up could not open the database.
    registry.add("get_branding", [](CommandContext& cx, const Args&) {
        db::refuse_if_started_without_database(cx.states());
        auto record = load_or_import_branding();
        return record ? branding_to_json_value(*record) : Json(nullptr);
    });
    registry.add("save_branding", [](CommandContext& cx, const Args& args) {
        db::refuse_if_started_without_database(cx.states());
        // Any JSON value is taken, null included; the store refuses what is
        // not an object. Only a missing key is refused here.
        const Json& payload = args.payload().value;
        if (args.payload().is_raw || !payload.is_object() || !payload.contains("branding")) {
            args.required_json("branding");  // throws the missing-argument refusal
        }
        Json changes = payload.at("branding");
        check_acquisition_folder_change(changes);
        auto pool = open_personal_db_pool();
        save_branding_record(*pool, platform::get_device_id(), changes);
        remember_chosen_acquisition_folder(changes);
        return Json(nullptr);
    });
    registry.add("is_setup_complete", [](CommandContext& cx, const Args&) {
        db::refuse_if_started_without_database(cx.states());
        return Json(load_or_import_branding().has_value());
    });
}

}  // namespace talvenora::branding
