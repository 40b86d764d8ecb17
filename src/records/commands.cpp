/*
 * Binds the record and template command names to handlers that turn JSON arguments into typed
 * calls and the results back into JSON. A handler reads its arguments, then looks up the current
 * pool through the context it is given and calls the records or templates function that does the
 * work. The lambdas capture nothing, so the pool is found anew on each call and not fixed at
 * registration. Rules such as the limit check or the not-found refusal live in the called
 * functions.
 */
#include "records/commands.hpp"

#include "core/command.hpp"
#include "core/json_list.hpp"
#include "db/pool.hpp"
#include "records/records.hpp"
#include "records/templates.hpp"

namespace talvenora::records {

using core::Args;
using core::CommandContext;
using core::Json;
using core::list_json;

namespace {

void add_record_commands(core::CommandRegistry& r) {
    r.add("create_record", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateRecordInput>("input", decode_create_record);
        return to_json(create_record(*db::current_pool(cx), input));
    });
    // A missing or deleted record is answered as JSON null, not as an error; update_record refuses
    // the same id instead.
    r.add("get_record", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto rec = get_record(*db::current_pool(cx), id);
        return rec ? to_json(*rec) : Json(nullptr);
    });
    r.add("get_records",
          [](CommandContext& cx, const Args&) { return core::list_text(get_records(*db::current_pool(cx))); });
    r.add("get_records_count",
          [](CommandContext& cx, const Args&) { return Json(count_records(*db::current_pool(cx))); });
    // The top search's notes: only as many as it shows.
    r.add("search_records", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        // Without recordTypes the search gets an empty list and matches on the text alone.
        // Argument names here are camelCase, while the fields inside a record are snake_case.
        auto types = args.optional<std::vector<std::string>>("recordTypes").value_or(std::vector<std::string>{});
        auto limit = args.required<std::int64_t>("limit");
        return core::list_text(search_records(*db::current_pool(cx), query, types, limit));
    });
    r.add("get_records_by_patient", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return core::list_text(get_records_by_patient(*db::current_pool(cx), patient_id));
    });
    // The id travels beside the input, so the decoded input holds just the fields to change.
    r.add("update_record", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateRecordInput>("input", decode_update_record);
        return to_json(update_record(*db::current_pool(cx), id, input));
    });
    r.add("delete_record", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_record(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_patients_with_trendable_values", [](CommandContext& cx, const Args& args) {
        auto keys = args.required<std::vector<std::string>>("fieldKeys");
        Json out = Json::array();
        // The ids arrive in a vector of their own, so this loop no longer reads from the database.
        // An empty fieldKeys list gives an empty array.
        for (auto& id : get_patients_with_trendable_values(*db::current_pool(cx), keys)) out.push_back(id);
        return out;
    });
}

void add_template_commands(core::CommandRegistry& r) {
    r.add("list_record_templates", [](CommandContext& cx, const Args& args) {
        auto specialty = args.optional<std::string>("specialty").value_or("");
        return list_json(list_record_templates(*db::current_pool(cx), specialty));
    });
    // The decoder runs while the arguments are read, so input it rejects by throwing never reaches
    // the upsert.
    r.add("upsert_record_template", [](CommandContext& cx, const Args& args) {
        auto input = args.record<UpsertRecordTemplateInput>("input", decode_upsert_template);
        return to_json(upsert_record_template(*db::current_pool(cx), input));
    });
    r.add("delete_record_template", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_record_template(*db::current_pool(cx), id);
        return Json(nullptr);
    });
}

}  // namespace

void register_record_commands(core::CommandRegistry& registry) {
    add_record_commands(registry);
    add_template_commands(registry);
}

}  // namespace talvenora::records
