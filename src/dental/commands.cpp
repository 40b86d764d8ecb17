/*
 * Connects the dental command names to the store functions that do the work. A handler reads and
 * decodes its arguments, then looks up the pool for its context, calls the store and turns the
 * result into the reply. Because arguments come first, a malformed call is refused before the pool
 * is looked up. The handlers capture nothing, so they keep no state from one call to the next.
 * Results leave as Json, except for the image list and the image originals, which go out as a
 * Reply.
 */
#include "dental/commands.hpp"

#include <string>

#include "core/byte_road.hpp"
#include "core/command.hpp"
#include "core/json_list.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "dental/images.hpp"
#include "dental/lab_cases.hpp"
#include "dental/odontogram.hpp"
#include "dental/perio.hpp"
#include "dental/prescriptions.hpp"
#include "dental/treatment.hpp"
#include "dental/treatment_plans.hpp"

namespace talvenora::dental {

using core::Args;
using core::CommandContext;
using core::Json;
using core::list_json;

namespace {

// Database failures are answered by the dispatcher: a broken constraint as
// the refusal it amounts to, anything else as a fault.
void add(core::CommandRegistry& r, const std::string& name, core::CommandHandler handler) {
    r.add(name, std::move(handler));
}

// The pool is looked up inside the handlers and not once at registration, so a command works on
// the database that is current when it is called. The decoder given to args.record builds the
// typed input, and what it rejects by throwing does not reach the store.
void add_odontogram_commands(core::CommandRegistry& r) {
    add(r, "set_dental_condition", [](CommandContext& cx, const Args& args) {
        auto input = args.record<SetDentalConditionInput>("input", decode_set_condition_input);
        return to_json(set_dental_condition(*db::current_pool(cx), input));
    });
    add(r, "get_dental_conditions", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_dental_conditions(*db::current_pool(cx), patient_id));
    });
    add(r, "get_patients_with_odontograms",
        [](CommandContext& cx, const Args&) { return Json(get_patients_with_odontograms(*db::current_pool(cx))); });
    // A store call without a result is answered with JSON null. Failure is told by the exception
    // that leaves the handler, not by the value, so null here means the call went through.
    add(r, "delete_dental_condition", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_dental_condition(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "link_dental_condition_treatment", [](CommandContext& cx, const Args& args) {
        auto condition_id = args.required<std::string>("conditionId");
        // A call without treatmentItemId is accepted: the store gets an empty optional and decides
        // what that means for the link.
        auto item_id = args.optional<std::string>("treatmentItemId");
        return to_json(link_dental_condition_treatment(*db::current_pool(cx), condition_id, item_id));
    });
}

void add_treatment_commands(core::CommandRegistry& r) {
    add(r, "list_dental_procedures",
        [](CommandContext& cx, const Args&) { return list_json(list_dental_procedures(*db::current_pool(cx))); });
    add(r, "upsert_dental_procedure", [](CommandContext& cx, const Args& args) {
        auto input = args.record<UpsertProcedureInput>("input", decode_upsert_procedure_input);
        return to_json(upsert_dental_procedure(*db::current_pool(cx), input));
    });
    add(r, "delete_dental_procedure", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_dental_procedure(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "add_treatment_item", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddTreatmentItemInput>("input", decode_add_treatment_item_input);
        return to_json(add_treatment_item(*db::current_pool(cx), input));
    });
    add(r, "get_treatment_items", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_treatment_items(*db::current_pool(cx), patient_id));
    });
    add(r, "update_treatment_item_status", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        // The status passes through as plain text with no check here, so a rule on its values, or
        // on which change is allowed, belongs in update_treatment_item_status.
        auto status = args.required<std::string>("status");
        update_treatment_item_status(*db::current_pool(cx), id, status);
        return Json(nullptr);
    });
    add(r, "delete_treatment_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_treatment_item(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "get_dental_report",
        [](CommandContext& cx, const Args&) { return to_json(get_dental_report(*db::current_pool(cx))); });
}

void add_perio_commands(core::CommandRegistry& r) {
    add(r, "create_perio_exam", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        auto appointment_id = args.optional<std::string>("appointmentId");
        auto examiner = args.optional<std::string>("examinerStaffId");
        auto note = args.optional<std::string>("note");
        // The three optionals have one type, so the compiler would not notice if two were swapped.
        // The order is appointment, examiner, note, and the examiner comes from the key
        // examinerStaffId.
        return to_json(create_perio_exam(*db::current_pool(cx), patient_id, appointment_id, examiner, note));
    });
    add(r, "get_perio_exams", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_perio_exams(*db::current_pool(cx), patient_id));
    });
    add(r, "delete_perio_exam", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_perio_exam(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "set_perio_measurement", [](CommandContext& cx, const Args& args) {
        auto input = args.record<SetPerioMeasurementInput>("input", decode_set_perio_measurement_input);
        return to_json(set_perio_measurement(*db::current_pool(cx), input));
    });
    add(r, "get_perio_measurements", [](CommandContext& cx, const Args& args) {
        auto exam_id = args.required<std::string>("examId");
        return list_json(get_perio_measurements(*db::current_pool(cx), exam_id));
    });
}

void add_lab_case_commands(core::CommandRegistry& r) {
    add(r, "upsert_lab_case", [](CommandContext& cx, const Args& args) {
        auto input = args.record<UpsertLabCaseInput>("input", decode_upsert_lab_case_input);
        return to_json(upsert_lab_case(*db::current_pool(cx), input));
    });
    add(r, "get_lab_cases", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_lab_cases(*db::current_pool(cx), patient_id));
    });
    add(r, "delete_lab_case", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_lab_case(*db::current_pool(cx), id);
        return Json(nullptr);
    });
}

// Storing, reading an original and deleting pass the shared pointer to the pool, because those
// functions open the attachment store, which takes it in that form. The list reads only the table
// and gets the plain reference.
void add_image_commands(core::CommandRegistry& r) {
    // Accepts the original in two forms and ends both in the same store function. With a raw body
    // the original's bytes come from the request itself; otherwise they are base64 text inside
    // `input`. The thumbnail is base64 text in both forms.
    add(r, "store_dental_image", [](CommandContext& cx, const Args& args) {
        if (core::has_raw_body(args.payload())) {
            // The original is the request's body; the rest of the input came
            // beside it and is read in place (the input keeps views into it).
            const Json& value = args.payload().value;
            auto found = value.find("input");
            // Called for the refusal it raises, with its result dropped: `found` is dereferenced
            // below, so control must not get past this line when the key is absent.
            if (found == value.end()) (void)args.required_json("input");
            StoreDentalImageInput input;
            // Only the decoding stands inside the try block. Its errors become an argument error
            // on `input`, while a refusal from store_dental_image further down keeps its own code.
            try {
                input = decode_store_dental_image_fields(*found, core::take_raw_body(args));
            } catch (const std::exception& e) {
                throw args.invalid_args("input", e.what());
            }
            return Json(store_dental_image(db::current_pool(cx), input));
        }
        // The input is read in place: its base64 texts, up to 140 MB, are
        // decoded straight from the argument object.
        const Json& payload = args.payload().value;
        auto found = payload.is_object() ? payload.find("input") : payload.end();
        if (!payload.is_object() || found == payload.end()) (void)args.required_json("input");
        StoreDentalImageInput input;
        try {
            // Owned arguments give their original's text up once it is decoded.
            Json* owned = args.takeable();
            // The mutable path leaves a pointer to the original's text in the input, through which
            // store_dental_image empties it after decoding, so nothing may read original_b64 from
            // the arguments after that. When the arguments are not owned, the base64 text stays in
            // memory beside the decoded bytes. The key was found above, so operator[] has nothing
            // to insert.
            input = owned ? take_store_dental_image_input((*owned)["input"]) : decode_store_dental_image_input(*found);
        } catch (const std::exception& e) {
            throw args.invalid_args("input", e.what());
        }
        // `input` holds views into the arguments, so it must not be kept beyond this call.
        return Json(store_dental_image(db::current_pool(cx), input));
    });
    add(r, "get_dental_images", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        auto images = get_dental_images(*db::current_pool(cx), patient_id);
        // Estimates the reply's length: 2 for the brackets, then 512 per image for its keys and
        // short fields, plus the thumbnail's text. Three images with thumbnails of 20000
        // characters give 2 + 3 * 20512 = 61538. A long note can exceed the 512, so this is no
        // upper bound.
        std::size_t room = 2;
        for (const auto& i : images) room += 512 + (i.thumbnail_b64 ? i.thumbnail_b64->size() : 0);
        core::JsonWriter w(room);
        w.begin_array();
        // Written straight into the buffer, since a Json tree of the list would hold the
        // thumbnails a second time.
        for (const auto& i : images) write_json(w, i);
        w.end_array();
        return core::Reply(w.take());
    });
    add(r, "get_dental_image_original", [](CommandContext& cx, const Args& args) {
        auto attachment_id = args.required<std::string>("attachmentId");
        auto bytes = get_dental_image_original(db::current_pool(cx), attachment_id);
        // A missing original is an ordinary answer, null, and not an error. It is wrapped in a
        // Reply because both returns of the lambda must have the same type.
        if (!bytes) return core::Reply(Json(nullptr));
        // Moved, so that an original of many megabytes is not copied on its way into the reply.
        return core::Reply(core::byte_value(std::move(*bytes), core::BytesForm::Base64Text));
    });
    add(r, "delete_dental_image", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_dental_image(db::current_pool(cx), id);
        return Json(nullptr);
    });
}

// Templates, milestones and materials go back as the store returns them, with no to_json or
// list_json in between. An existing milestone or material is addressed by its own id alone,
// without the template's.
void add_treatment_plan_commands(core::CommandRegistry& r) {
    add(r, "create_treatment_plan_template", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateTreatmentPlanTemplateInput>("input", decode_create_tpt_input);
        return create_treatment_plan_template(*db::current_pool(cx), input);
    });
    add(r, "update_treatment_plan_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        auto input = args.record<UpdateTreatmentPlanTemplateInput>("input", decode_update_tpt_input);
        return update_treatment_plan_template(*db::current_pool(cx), id, input);
    });
    add(r, "delete_treatment_plan_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        delete_treatment_plan_template(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "get_active_treatment_plan_templates_count", [](CommandContext& cx, const Args&) {
        return Json(get_active_treatment_plan_templates_count(*db::current_pool(cx)));
    });
    add(r, "get_treatment_plan_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        return get_treatment_plan_template(*db::current_pool(cx), id);
    });
    add(r, "list_treatment_plan_templates", [](CommandContext& cx, const Args& args) {
        // An absent flag counts as false, so inactive templates are asked for only when the caller
        // says so.
        auto include = args.optional<bool>("includeInactive").value_or(false);
        return list_treatment_plan_templates(*db::current_pool(cx), include);
    });
    add(r, "add_template_milestone", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateTemplateMilestoneInput>("input", decode_create_milestone_input);
        return add_template_milestone(*db::current_pool(cx), input);
    });
    add(r, "update_template_milestone", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("milestoneId");
        auto input = args.record<UpdateTemplateMilestoneInput>("input", decode_update_milestone_input);
        return update_template_milestone(*db::current_pool(cx), id, input);
    });
    add(r, "delete_template_milestone", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("milestoneId");
        delete_template_milestone(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "add_template_material", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddTemplateMaterialInput>("input", decode_add_material_input);
        return add_template_material(*db::current_pool(cx), input);
    });
    add(r, "update_template_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("materialId");
        auto input = args.record<UpdateTemplateMaterialInput>("input", decode_update_material_input);
        // Answers null, unlike the milestone update, which returns what the store gives back; a
        // caller that needs the changed material has to ask for it separately.
        update_template_material(*db::current_pool(cx), id, input);
        return Json(nullptr);
    });
    add(r, "delete_template_material", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("materialId");
        delete_template_material(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "get_template_capacity", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        // The capacity function works on a connection and not on a pool, so the handler borrows
        // one itself. `conn` lives until the handler returns and so covers the whole calculation.
        auto conn = db::current_pool(cx)->acquire();
        return Json(treatment_template_capacity(*conn, id));
    });
}

// Built like the treatment plan group, but the answers differ in places: deleting a template
// returns an object, while updating or deleting one of its items returns null.
void add_prescription_commands(core::CommandRegistry& r) {
    add(r, "create_prescription_template", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreatePrescriptionTemplateInput>("input", decode_create_pt_input);
        return create_prescription_template(*db::current_pool(cx), input);
    });
    add(r, "update_prescription_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        auto input = args.record<UpdatePrescriptionTemplateInput>("input", decode_update_pt_input);
        return update_prescription_template(*db::current_pool(cx), id, input);
    });
    add(r, "delete_prescription_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        // What the store reports is passed on under a key, for instance {"deactivated":true} for a
        // result of true. The inner braces form a pair that starts with a text, which makes the
        // outer braces an object and not an array.
        return Json{{"deactivated", delete_prescription_template(*db::current_pool(cx), id)}};
    });
    add(r, "get_prescription_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        return get_prescription_template(*db::current_pool(cx), id);
    });
    add(r, "list_prescription_templates", [](CommandContext& cx, const Args& args) {
        auto include = args.optional<bool>("includeInactive").value_or(false);
        return list_prescription_templates(*db::current_pool(cx), include);
    });
    add(r, "add_prescription_template_item", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreatePrescriptionTemplateItemInput>("input", decode_create_pti_input);
        return add_prescription_template_item(*db::current_pool(cx), input);
    });
    add(r, "update_prescription_template_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("itemId");
        auto input = args.record<UpdatePrescriptionTemplateItemInput>("input", decode_update_pti_input);
        update_prescription_template_item(*db::current_pool(cx), id, input);
        return Json(nullptr);
    });
    add(r, "delete_prescription_template_item", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("itemId");
        delete_prescription_template_item(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    add(r, "get_prescription_template_capacity", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("templateId");
        auto conn = db::current_pool(cx)->acquire();
        return Json(prescription_capacity(*conn, id));
    });
}

}  // namespace

// A group's commands exist only once its function is called here, since those functions are
// private to this file. No command name occurs in two groups, so none of these calls replaces a
// command of another.
void register_dental_commands(core::CommandRegistry& registry) {
    add_odontogram_commands(registry);
    add_treatment_commands(registry);
    add_perio_commands(registry);
    add_lab_case_commands(registry);
    add_image_commands(registry);
    add_treatment_plan_commands(registry);
    add_prescription_commands(registry);
}

}  // namespace talvenora::dental
