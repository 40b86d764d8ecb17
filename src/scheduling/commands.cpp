/*
 * Connects command names to the scheduling functions. Each handler reads its arguments, asks the
 * command context for the database pool at the time of the call, runs one store function and turns
 * the result into JSON. The handlers capture nothing and share no state, so the rules about
 * appointments stay in the store functions; what is judged here is mainly which arguments may be
 * combined. Long lists are mostly answered as finished JSON text, single records as JSON values.
 * The handlers are grouped by subject and all groups are added through one registration function.
 */
#include "scheduling/commands.hpp"

#include "core/command.hpp"
#include "core/json_list.hpp"
#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "scheduling/appointment_search.hpp"
#include "scheduling/appointment_store.hpp"
#include "scheduling/assignment.hpp"
#include "scheduling/operatories.hpp"
#include "scheduling/service_lines.hpp"

namespace talvenora::scheduling {

using core::Args;
using core::CommandContext;
using core::Json;
using core::list_json;

namespace {

// An appointment that is not found becomes a JSON null, so the caller gets an ordinary answer and
// not an error.
Json optional_appointment(const std::optional<Appointment>& a) {
    return a ? serialize_appointment(*a) : Json(nullptr);
}

void add_query_commands(core::CommandRegistry& r) {
    r.add("get_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return optional_appointment(get_appointment(*db::current_pool(cx), id));
    });
    // With `from` and `to` (date keys, both included) only that range is read:
    // a calendar's week instead of the whole book. Without them, every
    // appointment, as before. `brief` (with a range only) keeps each row to
    // what the calendar draws, about half the answer of a busy week. `perDay`
    // (with a brief range) answers what a month's cells draw: each day's first
    // rows and each day's count, {"appointments": [...], "day_counts":
    // [{"date", "count"}]}, of one member's rows when `staffId` names one.
    r.add("get_appointments", [](CommandContext& cx, const Args& args) -> core::Reply {
        auto from = args.optional<std::string>("from");
        auto to = args.optional<std::string>("to");
        bool brief = args.optional<bool>("brief").value_or(false);
        auto per_day = args.optional<std::int64_t>("perDay");
        auto staff_id = args.optional<std::string>("staffId");
        // Tested first, so that a perDay without brief or without a full range is refused instead
        // of being quietly ignored. The range is checked before the number: perDay 0 without dates
        // gets the range refusal, and with brief and both dates the one about the number.
        if (per_day) {
            if (!brief || !from || !to) throw core::refusal("DAY_CELLS_READ_NEEDS_RANGE");
            if (*per_day < 1) throw core::refusal("PER_DAY_AT_LEAST_ONE");
            // staffId takes effect only in this branch; the list reads further down do not use it.
            const auto cells = get_day_cells(*db::current_pool(cx), *from, *to, *per_day, staff_id);
            core::JsonWriter w;
            w.begin_object();
            w.key("appointments").begin_array();
            // The rows of all days go into one flat array. The receiver sorts them into days by
            // each row's own date.
            for (const auto& a : cells.appointments) write_calendar_json(w, a);
            w.end_array();
            w.key("day_counts").begin_array();
            // The count is that of the whole day, not of the rows sent: with perDay 3, a day of
            // eight appointments gives three rows and count 8. Days without appointments have no
            // entry, so a missing date means zero.
            for (const auto& [date, count] : cells.day_counts) {
                w.begin_object();
                w.key("date").string(date);
                w.key("count").integer(count);
                w.end_object();
            }
            w.end_array();
            w.end_object();
            return w.take();
        }
        // Only the absence of both dates means the whole book. A brief read is refused here,
        // because the short rows are offered for ranges only.
        if (!from && !to) {
            if (brief) throw core::refusal("BRIEF_APPOINTMENT_READ_NEEDS_RANGE");
            return get_appointments_json(*db::current_pool(cx));
        }
        // Exactly one of the two dates is present at this point. Refusing it keeps a forgotten end
        // from turning into a read of the whole book.
        if (!from || !to) throw core::refusal("APPOINTMENT_RANGE_NEEDS_BOTH_ENDS");
        // Both dates are known to be present here. An inverted range is not refused; it gives an
        // empty array in either form.
        auto list = get_appointments_between(*db::current_pool(cx), *from, *to);
        if (!brief) return core::list_text(list);
        core::JsonWriter w;
        w.begin_array();
        for (const auto& a : list) write_calendar_json(w, a);
        w.end_array();
        return w.take();
    });
    r.add("get_appointments_count", [](CommandContext& cx, const Args& args) {
        auto from = args.optional<std::string>("from");
        auto to = args.optional<std::string>("to");
        // The dates are passed on as they came, without the both-ends check of get_appointments.
        // With atMost 1 and 57 matching appointments the answer is 1, which is enough to tell
        // whether there are any.
        return Json(count_appointments(*db::current_pool(cx), from, to, args.optional<std::int64_t>("atMost")));
    });
    // `brief` keeps each row to what the day list draws and its row actions
    // use (write_day_list_json), well under half the answer of a full day.
    r.add("get_appointments_by_date", [](CommandContext& cx, const Args& args) -> core::Reply {
        auto date = args.required<std::string>("date");
        auto list = get_appointments_by_date(*db::current_pool(cx), date);
        // A missing brief counts as false, so a caller that does not know the option still gets
        // full rows.
        if (!args.optional<bool>("brief").value_or(false)) return core::list_text(list);
        core::JsonWriter w(list.size() * 240);
        w.begin_array();
        for (const auto& a : list) write_day_list_json(w, a);
        w.end_array();
        return w.take();
    });
    r.add("get_appointments_by_patient", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return core::list_text(get_appointments_by_patient(*db::current_pool(cx), patient_id));
    });
    // The top search's appointments: only as many as it shows.
    r.add("search_appointments", [](CommandContext& cx, const Args& args) {
        AppointmentSearch s;
        // The text and the limit are required, while the three lists may be left out. A missing
        // list becomes an empty one, so the search cannot tell the two apart.
        s.query = args.required<std::string>("query");
        using Texts = std::vector<std::string>;
        s.patient_ids = args.optional<Texts>("patientIds").value_or(Texts{});
        s.types = args.optional<Texts>("types").value_or(Texts{});
        s.statuses = args.optional<Texts>("statuses").value_or(Texts{});
        s.limit = args.required<std::int64_t>("limit");
        return core::list_text(search_appointments(*db::current_pool(cx), s));
    });
    r.add("get_appointments_by_staff", [](CommandContext& cx, const Args& args) {
        auto staff_id = args.required<std::string>("staffId");
        return core::list_text(get_appointments_by_staff(*db::current_pool(cx), staff_id));
    });
    r.add("get_appointments_by_status", [](CommandContext& cx, const Args& args) {
        auto status = args.required<std::string>("status");
        return core::list_text(get_appointments_by_status(*db::current_pool(cx), status));
    });
    r.add("get_pending_assignments", [](CommandContext& cx, const Args& args) {
        auto staff_id = args.required<std::string>("staffId");
        return core::list_text(get_pending_assignments(*db::current_pool(cx), staff_id));
    });
    // A proposed 10:00 to 10:30 conflicts with an appointment from 10:15 to 11:00, but not with
    // one that starts at 10:30, because touching ends do not overlap. Without staffId the answer
    // is an empty list, which then says nothing about whether the time is free.
    r.add("check_appointment_conflicts", [](CommandContext& cx, const Args& args) {
        ConflictQuery q;
        q.staff_id = args.optional<std::string>("staffId");
        q.date = args.required<std::string>("date");
        q.start_time = args.required<std::string>("startTime");
        q.end_time = args.required<std::string>("endTime");
        q.exclude_id = args.optional<std::string>("excludeId");
        return core::list_text(check_appointment_conflicts(*db::current_pool(cx), q));
    });
}

// In these handlers the arguments are read and decoded before the store function is called, so an
// input that cannot be decoded fails before any transaction begins.
void add_write_commands(core::CommandRegistry& r) {
    r.add("create_appointment", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateAppointmentInput>("input", decode_create_appointment_input);
        return serialize_appointment(create_appointment(*db::current_pool(cx), input));
    });
    r.add("create_recurring_appointments", [](CommandContext& cx, const Args& args) {
        // Uses the same decoder as a single booking, so both commands take the same input. They
        // differ in the answer: here it is the parent id together with the list of appointments
        // created.
        auto input = args.record<CreateAppointmentInput>("input", decode_create_appointment_input);
        return to_json(create_recurring_appointments(*db::current_pool(cx), input));
    });
    r.add("update_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateAppointmentInput>("input", decode_update_appointment_input);
        return serialize_appointment(update_appointment(*db::current_pool(cx), id, input));
    });
    r.add("update_appointment_series", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        // The input has the shape used for editing one appointment, but the answer is a series
        // result, not a single record.
        auto input = args.record<UpdateAppointmentInput>("input", decode_update_appointment_input);
        return to_json(update_appointment_series(*db::current_pool(cx), id, input));
    });
    r.add("cancel_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto reason = args.optional<std::string>("reason");
        return serialize_appointment(cancel_appointment(*db::current_pool(cx), id, reason));
    });
    r.add("delete_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_appointment(*db::current_pool(cx), id);
        // There is no record left to return, so success is a plain null. A failure leaves the
        // handler as an exception and cannot be mistaken for it.
        return Json(nullptr);
    });
    r.add("assign_appointment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<AssignAppointmentInput>("input", decode_assign_input);
        // The notice to the assigned member has already been tried when this returns. If it could
        // not be sent, the answer is the same, because the assignment itself is committed.
        return serialize_appointment(assign_appointment(*db::current_pool(cx), id, input));
    });
    r.add("respond_to_assignment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<RespondAssignmentInput>("input", decode_respond_input);
        return serialize_appointment(respond_to_assignment(*db::current_pool(cx), id, input));
    });
}

void add_service_line_commands(core::CommandRegistry& r) {
    // Reading the lines does not pass through require_service_line_writes, and neither does the
    // conflict read below; only adding and removing do.
    r.add("get_appointment_services", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return list_json(get_appointment_services(*db::current_pool(cx), appointment_id));
    });
    // Until visit materials fills the slots these answer as an unknown
    // command would, before their arguments are read.
    r.add("add_service_to_appointment", [](CommandContext& cx, const Args& args) {
        require_service_line_writes("add_service_to_appointment");
        auto input = args.record<AddServiceToAppointmentInput>("input", decode_add_service_input);
        return to_json(add_service_to_appointment(*db::current_pool(cx), input));
    });
    r.add("remove_service_from_appointment", [](CommandContext& cx, const Args& args) {
        require_service_line_writes("remove_service_from_appointment");
        // The line is named by its own id, and the appointment is not asked for. Reading it after
        // the check above means a missing id is reported only once writes are available.
        auto line_id = args.required<std::string>("appointmentServiceId");
        return to_json(remove_service_from_appointment(*db::current_pool(cx), line_id));
    });
    r.add("get_service_line_conflicts", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        return to_json(get_service_line_conflicts(*db::current_pool(cx), appointment_id));
    });
}

void add_operatory_commands(core::CommandRegistry& r) {
    r.add("list_operatories",
          [](CommandContext& cx, const Args&) { return list_json(list_operatories(*db::current_pool(cx))); });
    r.add("upsert_operatory", [](CommandContext& cx, const Args& args) {
        auto input = args.record<UpsertOperatoryInput>("input", decode_upsert_operatory_input);
        return to_json(upsert_operatory(*db::current_pool(cx), input));
    });
    r.add("delete_operatory", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_operatory(*db::current_pool(cx), id);
        return Json(nullptr);
    });
    r.add("get_appointment_operatory", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        auto room = get_appointment_operatory(*db::current_pool(cx), appointment_id);
        // An appointment without a room gives null, as a missing record does in get_appointment.
        return room ? Json(*room) : Json(nullptr);
    });
    r.add("set_appointment_operatory", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        // A missing operatoryId is not refused here; it goes on to the store function as an empty
        // optional.
        auto operatory_id = args.optional<std::string>("operatoryId");
        set_appointment_operatory(*db::current_pool(cx), appointment_id, operatory_id);
        return Json(nullptr);
    });
}

}  // namespace

// The helpers above are private to this source, so a new group of commands has to be called here
// or its names stay unknown to the registry. No command name occurs in two groups.
void register_scheduling_commands(core::CommandRegistry& registry) {
    add_query_commands(registry);
    add_write_commands(registry);
    add_service_line_commands(registry);
    add_operatory_commands(registry);
}

}  // namespace talvenora::scheduling
