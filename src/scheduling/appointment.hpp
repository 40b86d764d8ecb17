// The appointment record, its row and JSON forms, and the inputs that create
// and edit appointments.
//
// An Appointment serializes with its 20 keys in record order (absent values
// as null); appointment_change_json() holds the same values with the keys in
// byte order, the values object every appointment write hands to the write
// path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace talvenora::db {
class Connection;
class Statement;
}  // namespace talvenora::db

namespace talvenora::scheduling {

using OptText = std::optional<std::string>;

inline constexpr const char* kScheduled = "scheduled";
inline constexpr const char* kConfirmed = "confirmed";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kNoShow = "no-show";
inline constexpr const char* kPending = "pending";

// 'completed', 'cancelled' or 'no-show' (exact texts): the visit is over and
// the appointment's plan holds no reservation any more.
bool is_final_status(const std::string& status);

struct Appointment {
    std::string id;
    std::string patient_id;
    std::string date;
    std::string start_time;
    std::string end_time;
    std::string status;
    std::string appointment_type;
    OptText service_id;
    std::optional<double> service_fee;
    OptText notes;
    OptText cancellation_reason;
    OptText staff_id;
    OptText assignment_status;
    OptText assigned_by;
    OptText assigned_at;
    std::string created_at;
    std::string updated_at;
    OptText recurrence_pattern;
    OptText recurrence_parent_id;
    std::optional<std::int64_t> reminder_minutes_before;
};

// SELECT lists: the 18 columns of the by-id read (no recurrence columns) and
// the 20 columns of the record.
extern const char* const kAppointmentColumns18;
extern const char* const kAppointmentColumns20;

// Decodes rows by column name. Built once per statement (after prepare);
// recurrence_pattern, recurrence_parent_id and reminder_minutes_before may be
// absent from the SELECT and then read as null. Any other missing column, a
// NULL in a required text column, or a number column holding another storage
// type throws db::DbError, which fails the whole query.
class AppointmentDecoder {
public:
    explicit AppointmentDecoder(const db::Statement& statement);
    Appointment decode(const db::Statement& row) const;

private:
    int cols_[20];
};

core::Json serialize_appointment(const Appointment& a);
core::Json serialize_appointment(Appointment&& a);  // moves the texts into the value
core::Json appointment_change_json(const Appointment& a);
// The list as a JSON array; the records are moved into it.
core::Json serialize_appointments(std::vector<Appointment>&& list);
// serialize_appointment written field by field (core::list_text uses it).
void write_json(core::JsonWriter& w, const Appointment& a);
// Only what a calendar draws of an appointment: id, patient_id, date,
// start_time, end_time, status, appointment_type and staff_id (its member
// filter), in that order. Opening one reads the whole record by id.
void write_calendar_json(core::JsonWriter& w, const Appointment& a);
// What the day list draws of an appointment and its row actions use: the
// calendar's fields, then service_id, service_fee, notes and
// assignment_status. Editing
// one reads the whole record.
void write_day_list_json(core::JsonWriter& w, const Appointment& a);

// Input of create_appointment and create_recurring_appointments.
struct CreateAppointmentInput {
    std::string patient_id;
    std::string date;
    std::string start_time;
    std::string end_time;
    OptText appointment_type;
    OptText service_id;
    std::optional<double> service_fee;
    OptText notes;
    OptText staff_id;
    OptText assigned_by;
    std::optional<std::int64_t> reminder_minutes_before;
    OptText recurrence_pattern;
    OptText recurrence_end_date;
    std::optional<std::int32_t> recurrence_count;
    OptText treatment_plan_template_id;
};

// A field that tells "leave as stored" (absent) from "clear" (null) and "set".
template <class T>
struct Change {
    bool present = false;
    std::optional<T> value;  // none with present: clear
    // The stored value after this change.
    std::optional<T> apply(const std::optional<T>& stored) const { return present ? value : stored; }
};

// Input of update_appointment and update_appointment_series. Two-state
// fields: absent and null both keep the stored value. Three-state (Change):
// absent keeps, null clears.
struct UpdateAppointmentInput {
    OptText date;
    OptText start_time;
    OptText end_time;
    OptText status;
    OptText appointment_type;
    Change<std::string> service_id;
    Change<double> service_fee;
    Change<std::string> notes;
    Change<std::string> cancellation_reason;
    Change<std::string> staff_id;
    OptText assignment_status;
    Change<std::string> assigned_by;
    Change<std::int64_t> reminder_minutes_before;
};

// Strict readers of the object inputs; throw core::DecodeError with the reason.
CreateAppointmentInput decode_create_appointment_input(const core::Json& value);
UpdateAppointmentInput decode_update_appointment_input(const core::Json& value);

// The two rules that keep derived columns true after a row received from
// another computer was written, run on the applying connection for that row
// only: an answer counts only for the staff member who gave it
// (accepted_by_staff_id must name the current staff_id, else the assignment
// is 'pending' again), and a reminder mark only for the slot it was made for.
// Throws db::DbError.
void apply_received_appointment_rules(db::Connection& conn, const std::string& appointment_id);

}  // namespace talvenora::scheduling
