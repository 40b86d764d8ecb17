/*
 * Makes the patient, history, follow-up and recall functions callable by name: each name is tied
 * to a small handler that unpacks the arguments, calls one store function and gives back the
 * reply. The handlers capture nothing and keep no state; they ask the context for the current pool
 * on each call, so they are registered once and still follow the pool in use. Failures are not
 * caught here and pass to whoever runs the command. The names and argument keys are the contract
 * with the caller: renaming one breaks it even though the code still compiles.
 */
#include "patients/commands.hpp"

#include "core/command.hpp"
#include "core/json_list.hpp"
#include "db/pool.hpp"
#include "patients/followups.hpp"
#include "patients/history.hpp"
#include "patients/names.hpp"
#include "patients/patient_store.hpp"
#include "patients/recare.hpp"

namespace talvenora::patients {

using core::Args;
using core::CommandContext;
using core::Json;
using core::list_json;

namespace {

// Handlers that get a record from the store convert it with to_json; those whose store function
// ends in _json hand on what the store built.
void add_patient_commands(core::CommandRegistry& r) {
    r.add("create_patient", [](CommandContext& cx, const Args& args) {
        // Decoded before the pool is fetched, so a bad record is refused with the database
        // untouched.
        auto input = args.record<CreatePatientInput>("input", decode_create_input);
        return to_json(create_patient(*db::current_pool(cx), input));
    });
    r.add("update_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdatePatientInput>("input", decode_update_input);
        return to_json(update_patient(*db::current_pool(cx), id, input));
    });
    r.add("get_patients", [](CommandContext& cx, const Args&) { return get_patients_json(*db::current_pool(cx)); });
    r.add("get_all_patients",
          [](CommandContext& cx, const Args&) { return get_all_patients_json(*db::current_pool(cx)); });
    r.add("get_archived_patients",
          [](CommandContext& cx, const Args&) { return get_archived_patients_json(*db::current_pool(cx)); });
    r.add("get_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto p = get_patient(*db::current_pool(cx), id);
        // When get_patient finds none, that is an answer and not an error: the reply is null, and
        // the caller must test for it.
        return p ? to_json(*p) : Json(nullptr);
    });
    r.add("get_patient_names", [](CommandContext& cx, const Args& args) {
        auto ids = args.required<std::vector<std::string>>("ids");
        // Made as an array from the start: a default Json is null, so an empty result would
        // otherwise go out as null and not as [].
        Json out(Json::value_t::array);
        for (const auto& n : get_patient_names(*db::current_pool(cx), ids)) out.push_back(to_json(n));
        return out;
    });
    r.add("get_patients_count", [](CommandContext& cx, const Args& args) {
        return Json(count_patients(*db::current_pool(cx), args.optional<std::int64_t>("atMost")));
    });
    r.add("search_patients", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        // Optional here, with the meaning of an absent limit left to the store;
        // search_patients_page requires one.
        auto limit = args.optional<std::int64_t>("limit");
        return search_patients_json(*db::current_pool(cx), query, limit);
    });
    r.add("search_patients_count", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        return Json(count_search_patients(*db::current_pool(cx), query));
    });
    // The patients page's first rows and the number of all matches, in one call.
    r.add("search_patients_page", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        auto limit = args.required<std::int64_t>("limit");
        return search_patients_page_json(*db::current_pool(cx), query, limit);
    });
    // The patients page's list one page at a time, with its length.
    r.add("get_patients_page", [](CommandContext& cx, const Args& args) {
        // An absent list falls back to "active" and an absent offset to 0, but limit has no
        // fallback and must be sent. A call with only limit 50 therefore reaches the store as the
        // active list, limit 50, offset 0 and no id to reveal.
        auto list = patient_list_named(args.optional<std::string>("list").value_or("active"));
        auto limit = args.required<std::int64_t>("limit");
        auto offset = args.optional<std::int64_t>("offset").value_or(0);
        auto reveal = args.optional<std::string>("revealId");
        return get_patients_page_json(*db::current_pool(cx), list, limit, offset, reveal);
    });
    r.add("delete_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_patient(*db::current_pool(cx), id);
        // Nothing from the store call is passed on; a null reply means that it did not throw.
        return Json(nullptr);
    });
    r.add("restore_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return Json(restore_patient(*db::current_pool(cx), id));
    });
}

// The filters both history reads take, by the names the interface sends.
HistoryFilter history_filter(const Args& args) {
    // A key that is not sent leaves its field empty, so the store can tell a missing filter from
    // an empty text. A filter added here reaches both list commands at once.
    HistoryFilter f;
    f.patient_id = args.optional<std::string>("patientId");
    f.treatment_template_id = args.optional<std::string>("treatmentTemplateId");
    f.prescription_template_id = args.optional<std::string>("prescriptionTemplateId");
    f.date_from = args.optional<std::string>("dateFrom");
    f.date_to = args.optional<std::string>("dateTo");
    f.limit = args.optional<std::int64_t>("limit");
    return f;
}

void add_history_commands(core::CommandRegistry& r) {
    r.add("get_patient_history", [](CommandContext& cx, const Args& args) {
        // One patient's history takes none of the filters, and the id is required; the two list
        // commands accept it as an optional one.
        auto patient_id = args.required<std::string>("patientId");
        return get_patient_history(*db::current_pool(cx), patient_id);
    });
    r.add("list_appointment_history", [](CommandContext& cx, const Args& args) {
        HistoryFilter f = history_filter(args);
        return list_appointment_history(*db::current_pool(cx), f);
    });
    // The records page's history one page at a time, with its length and counts.
    r.add("list_appointment_history_page", [](CommandContext& cx, const Args& args) {
        HistoryFilter f = history_filter(args);
        // search and offset belong to the paged read alone, so they stay outside HistoryFilter.
        // offset falls back to 0, while limit, read into the filter, gets no fallback here.
        auto search = args.optional<std::string>("search");
        auto offset = args.optional<std::int64_t>("offset").value_or(0);
        return list_appointment_history_page(*db::current_pool(cx), f, search, offset);
    });
}

void add_followup_commands(core::CommandRegistry& r) {
    r.add("create_patient_followup", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreatePatientFollowupInput>("input", decode_create_followup);
        return to_json(create_patient_followup(*db::current_pool(cx), input));
    });
    r.add("update_patient_followup", [](CommandContext& cx, const Args& args) {
        // The key is followupId in the three commands that act on an existing follow-up, not id as
        // for patients and recalls.
        auto id = args.required<std::string>("followupId");
        auto input = args.record<UpdatePatientFollowupInput>("input", decode_update_followup);
        update_patient_followup(*db::current_pool(cx), id, input);
        return Json(nullptr);
    });
    r.add("complete_patient_followup", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("followupId");
        auto input = args.record<CompletePatientFollowupInput>("input", decode_complete_followup);
        return Json(complete_patient_followup(*db::current_pool(cx), id, input));
    });
    r.add("delete_patient_followup", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("followupId");
        delete_patient_followup(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("list_patient_followups", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        // Left out, this is false, so a caller that wants completed follow-ups has to say so.
        bool include_completed = args.optional<bool>("includeCompleted").value_or(false);
        return list_json(list_patient_followups(*db::current_pool(cx), patient_id, include_completed));
    });
    r.add("list_upcoming_followups", [](CommandContext& cx, const Args& args) {
        // Both are handed on as given: an absent date or staff id reaches the store as an empty
        // optional, with no default chosen here.
        auto until = args.optional<std::string>("untilDate");
        auto staff = args.optional<std::string>("assignedToStaffId");
        return list_json(list_upcoming_followups(*db::current_pool(cx), until, staff));
    });
}

void add_recare_commands(core::CommandRegistry& r) {
    r.add("upsert_recare", [](CommandContext& cx, const Args& args) {
        auto input = args.record<UpsertRecareInput>("input", decode_upsert_recare);
        return to_json(upsert_recare(*db::current_pool(cx), input));
    });
    r.add("get_patient_recare", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_patient_recare(*db::current_pool(cx), patient_id));
    });
    r.add("get_due_recare",
          [](CommandContext& cx, const Args&) { return list_json(get_due_recare(*db::current_pool(cx))); });
    r.add("delete_recare", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_recare(*db::current_pool(cx), id);
        return Json(nullptr);
    });
}

}  // namespace

// The one entry point for these commands: until it has run, it has put none of their names in the
// registry. The four groups share no name, so their order is free.
void register_patient_commands(core::CommandRegistry& registry) {
    add_patient_commands(registry);
    add_history_commands(registry);
    add_followup_commands(registry);
    add_recare_commands(registry);
}

}  // namespace talvenora::patients
