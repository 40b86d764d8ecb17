// The appointment book: booking, series, queries, the conflict check, edits,
// cancelling and deleting.
//
// Every function works on the open database's pool and throws on failure:
// core::CommandError with a text for people, or db::DbError with the database
// layer's text. Every write is one "BEGIN IMMEDIATE" transaction that reads
// what it judges (the row, its status, the series) on its own connection
// after the transaction began, so a change another writer committed just
// before is seen and never overwritten or undone. Calendar work runs after
// the commit through the slots of scheduling/slots.hpp; its failures are
// logged and never fail the write.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "scheduling/appointment.hpp"

namespace talvenora::scheduling {

struct RecurringAppointmentsResult {
    std::string parent_id;
    std::vector<Appointment> appointments;  // created_count is their number
};
core::Json to_json(const RecurringAppointmentsResult& r);

// The live appointment with the 18 columns of the by-id read (null
// recurrence fields), on the caller's connection.
std::optional<Appointment> find_live_appointment(db::Connection& conn, const std::string& id);

Appointment create_appointment(db::Pool& pool, const CreateAppointmentInput& input);
RecurringAppointmentsResult create_recurring_appointments(db::Pool& pool, const CreateAppointmentInput& input);

std::optional<Appointment> get_appointment(db::Pool& pool, const std::string& id);
// Every live appointment, latest day and start first, as the JSON array the
// interface receives (the calendar loads the whole book at once).
core::Json get_appointments(db::Pool& pool);
// The same list as JSON text, byte for byte dump_compact(get_appointments()),
// without the tree of the whole calendar.
core::JsonText get_appointments_json(db::Pool& pool);
// The live appointments dated from `from` to `to` (date keys, both days
// included), in the order of get_appointments: what a calendar's day, week or
// month shows, without the rest of the book. An inverted range is empty.
std::vector<Appointment> get_appointments_between(db::Pool& pool, const std::string& from, const std::string& to);
// What a month's cells draw: for each day of [from, to] (both included) its
// first `per_day` live appointments by start time (the id breaking ties), in
// that order, and how many the day holds; with `staff_id`, that member's only.
struct DayCells {
    std::vector<Appointment> appointments;
    std::vector<std::pair<std::string, std::int64_t>> day_counts;  // date, count; days with none left out
};
DayCells get_day_cells(db::Pool& pool, const std::string& from, const std::string& to, std::int64_t per_day,
                       const std::optional<std::string>& staff_id);
// How many live appointments there are, all of them or those dated from
// `from` to `to` (both included). With `at_most`, counting stops there (a
// negative bound counts them all), so that "any at all?" reads one row.
std::int64_t count_appointments(db::Pool& pool, const std::optional<std::string>& from = std::nullopt,
                                const std::optional<std::string>& to = std::nullopt,
                                std::optional<std::int64_t> at_most = std::nullopt);
std::vector<Appointment> get_appointments_by_date(db::Pool& pool, const std::string& date);
std::vector<Appointment> get_appointments_by_patient(db::Pool& pool, const std::string& patient_id);
std::vector<Appointment> get_appointments_by_staff(db::Pool& pool, const std::string& staff_id);
std::vector<Appointment> get_appointments_by_status(db::Pool& pool, const std::string& status);
std::vector<Appointment> get_pending_assignments(db::Pool& pool, const std::string& staff_id);

struct ConflictQuery {
    OptText staff_id;
    std::string date;
    std::string start_time;
    std::string end_time;
    OptText exclude_id;
};
// The staff member's live, not cancelled or no-show appointments of the day
// that start before the proposed end and end after the proposed start.
// Empty without a staff member or for an empty or inverted range.
std::vector<Appointment> check_appointment_conflicts(db::Pool& pool, const ConflictQuery& q);

Appointment update_appointment(db::Pool& pool, const std::string& id, const UpdateAppointmentInput& input);
RecurringAppointmentsResult update_appointment_series(db::Pool& pool, const std::string& id,
                                                      const UpdateAppointmentInput& input);
Appointment cancel_appointment(db::Pool& pool, const std::string& id, const OptText& reason);
void delete_appointment(db::Pool& pool, const std::string& id);

// After a write's commit: queues the appointment's calendar push when sync is
// on. A failure is only written to standard error as `failure_line`, with {0}
// the appointment id and {1} the error.
void queue_calendar_upsert(db::Pool& pool, const std::string& id, const char* failure_line);

}  // namespace talvenora::scheduling
