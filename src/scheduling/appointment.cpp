/*
 * Carries appointments between SQLite rows and JSON. An AppointmentDecoder is built once from a
 * statement, where it finds each field's column by name, and then turns each row of that statement
 * into an Appointment. A record leaves either as a JSON tree or straight through a JsonWriter, and
 * the two full forms list the same 20 members in the same order, so they have to change together.
 * In the other direction, the decode functions at the end turn request JSON into create and update
 * inputs. The last function works on a stored row directly and corrects its acceptance and
 * reminder marks with SQL.
 */
#include "scheduling/appointment.hpp"

#include <sqlite3.h>

#include <cmath>
#include <type_traits>
#include <utility>

#include "core/command.hpp"
#include "db/sqlite.hpp"

namespace talvenora::scheduling {

using core::DecodeError;
using core::Json;

// The match is exact, so an empty or unknown status counts as not final.
bool is_final_status(const std::string& status) {
    return status == kCompleted || status == kCancelled || status == kNoShow;
}

// Leaves out the two recurrence columns; a record decoded from these rows has both of them empty.
const char* const kAppointmentColumns18 =
    "id, patient_id, date, start_time, end_time, status, appointment_type, service_id, service_fee, notes, "
    "cancellation_reason, staff_id, assignment_status, assigned_by, assigned_at, created_at, updated_at, "
    "reminder_minutes_before";
const char* const kAppointmentColumns20 =
    "id, patient_id, date, start_time, end_time, status, appointment_type, service_id, service_fee, notes, "
    "cancellation_reason, staff_id, assignment_status, assigned_by, assigned_at, created_at, updated_at, "
    "recurrence_pattern, recurrence_parent_id, reminder_minutes_before";

namespace {

// Record fields in order; the last three may be left out of a SELECT.
constexpr const char* kFieldNames[20] = {"id",
                                         "patient_id",
                                         "date",
                                         "start_time",
                                         "end_time",
                                         "status",
                                         "appointment_type",
                                         "service_id",
                                         "service_fee",
                                         "notes",
                                         "cancellation_reason",
                                         "staff_id",
                                         "assignment_status",
                                         "assigned_by",
                                         "assigned_at",
                                         "created_at",
                                         "updated_at",
                                         "recurrence_pattern",
                                         "recurrence_parent_id",
                                         "reminder_minutes_before"};
// Index of recurrence_pattern in kFieldNames. The 17 names before it (0 to 16) must be in every
// SELECT given to the decoder; 17 to 19 may be missing, so a new mandatory field has to go before
// this point.
constexpr int kFirstOptionalColumn = 17;

// Names a storage class for the mismatch messages. Both callers have ruled out NULL before they
// ask.
const char* storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// `field` is an index into kFieldNames, not a position in the row; the two differ when a SELECT
// leaves columns out or orders them differently.
[[noreturn]] void decode_failure(int field, const std::string& reason) {
    throw db::DbError(std::string("error occurred while decoding column \"") + kFieldNames[field] + "\": " + reason);
}

// `column` must be a real position. That holds because it is used only for fields below
// kFirstOptionalColumn, for which the constructor throws when the column is missing.
std::string required_text(const db::Statement& row, int column, int field) {
    if (row.is_null(column)) decode_failure(field, "unexpected null; try decoding as an `Option`");
    return row.text(column);
}

// A negative column means the SELECT left the field out, which reads as no value instead of an
// error.
OptText optional_text(const db::Statement& row, int column) {
    if (column < 0) return std::nullopt;
    return row.optional_text(column);
}

}  // namespace

// Resolves names to positions once, so decoding a row needs no name lookups and the order of the
// SELECT does not matter. With the 18-column list, cols_[17] and cols_[18] stay -1 and cols_[19]
// becomes 17, because reminder_minutes_before is the 18th column there. If a name occurs twice,
// the first column wins.
AppointmentDecoder::AppointmentDecoder(const db::Statement& statement) {
    for (int f = 0; f < 20; ++f) {
        cols_[f] = -1;
        for (int c = 0; c < statement.column_count(); ++c) {
            if (statement.column_name(c) == kFieldNames[f]) {
                cols_[f] = c;
                break;
            }
        }
        if (cols_[f] < 0 && f < kFirstOptionalColumn) {
            throw db::DbError(std::string("no column found for name: ") + kFieldNames[f]);
        }
    }
}

// `row` must have the column layout of the statement given to the constructor, since only the
// stored positions are used. The first field that cannot be decoded throws, so no half-filled
// record is returned.
Appointment AppointmentDecoder::decode(const db::Statement& row) const {
    Appointment a;
    a.id = required_text(row, cols_[0], 0);
    a.patient_id = required_text(row, cols_[1], 1);
    a.date = required_text(row, cols_[2], 2);
    a.start_time = required_text(row, cols_[3], 3);
    a.end_time = required_text(row, cols_[4], 4);
    a.status = required_text(row, cols_[5], 5);
    a.appointment_type = required_text(row, cols_[6], 6);
    a.service_id = optional_text(row, cols_[7]);
    // The storage class is checked before the value is read, because SQLite would otherwise
    // convert silently: text such as "abc" would read as 0.0. An integer is accepted, so a stored
    // 50 becomes 50.0; NULL leaves the fee empty; text and blobs throw.
    int fee_type = sqlite3_column_type(row.handle(), cols_[8]);
    if (fee_type == SQLITE_FLOAT || fee_type == SQLITE_INTEGER) {
        a.service_fee = row.real(cols_[8]);
    } else if (fee_type != SQLITE_NULL) {
        decode_failure(8,
                       std::string("mismatched types; f64 is not compatible with SQL type ") + storage_name(fee_type));
    }
    a.notes = optional_text(row, cols_[9]);
    a.cancellation_reason = optional_text(row, cols_[10]);
    a.staff_id = optional_text(row, cols_[11]);
    a.assignment_status = optional_text(row, cols_[12]);
    a.assigned_by = optional_text(row, cols_[13]);
    a.assigned_at = optional_text(row, cols_[14]);
    a.created_at = required_text(row, cols_[15], 15);
    a.updated_at = required_text(row, cols_[16], 16);
    a.recurrence_pattern = optional_text(row, cols_[17]);
    a.recurrence_parent_id = optional_text(row, cols_[18]);
    // The column may be absent (-1), and SQLite must not be asked about a negative position.
    if (cols_[19] >= 0) {
        int type = sqlite3_column_type(row.handle(), cols_[19]);
        // Stricter than the fee: only INTEGER storage passes, so a stored 30.0 is a mismatch and
        // not rounded to 30.
        if (type == SQLITE_INTEGER) {
            a.reminder_minutes_before = row.int64(cols_[19]);
        } else if (type != SQLITE_NULL) {
            decode_failure(19,
                           std::string("mismatched types; i64 is not compatible with SQL type ") + storage_name(type));
        }
    }
    return a;
}

namespace {

// An empty optional becomes a JSON null, so its key still appears in the object.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Builds the object with its 20 members in record order. The keys are
// unique by construction, so they are appended without the map's search;
// the whole calendar goes through here once per appointment.
template <class A>
Json record_object(A&& a) {
    // For an lvalue argument A is deduced as a reference, and for an rvalue as the plain type.
    // Only in the second case may the strings be moved out of the record.
    constexpr bool owned = !std::is_lvalue_reference_v<A>;
    auto text = [](auto& s) -> Json {
        if constexpr (owned) return Json(std::move(s));
        return Json(s);
    };
    Json j(Json::value_t::object);
    auto& o = j.get_ref<Json::object_t&>();
    // One slot per member appended below, so the storage is allocated once; keep the number in
    // step with the list.
    o.reserve(20);
    o.emplace_back("id", text(a.id));
    o.emplace_back("patient_id", text(a.patient_id));
    o.emplace_back("date", text(a.date));
    o.emplace_back("start_time", text(a.start_time));
    o.emplace_back("end_time", text(a.end_time));
    o.emplace_back("status", text(a.status));
    o.emplace_back("appointment_type", text(a.appointment_type));
    o.emplace_back("service_id", opt(a.service_id));
    // JSON has no NaN or infinity, so a fee that is not finite is stored as null, just like a
    // missing one.
    o.emplace_back("service_fee",
                   a.service_fee && std::isfinite(*a.service_fee) ? Json(*a.service_fee) : Json(nullptr));
    o.emplace_back("notes", opt(a.notes));
    o.emplace_back("cancellation_reason", opt(a.cancellation_reason));
    o.emplace_back("staff_id", opt(a.staff_id));
    o.emplace_back("assignment_status", opt(a.assignment_status));
    o.emplace_back("assigned_by", opt(a.assigned_by));
    o.emplace_back("assigned_at", opt(a.assigned_at));
    o.emplace_back("created_at", text(a.created_at));
    o.emplace_back("updated_at", text(a.updated_at));
    o.emplace_back("recurrence_pattern", opt(a.recurrence_pattern));
    o.emplace_back("recurrence_parent_id", opt(a.recurrence_parent_id));
    o.emplace_back("reminder_minutes_before", opt(a.reminder_minutes_before));
    return j;
}

}  // namespace

// Copies the texts and leaves the record as it was.
Json serialize_appointment(const Appointment& a) {
    return record_object(a);
}
// Moves the mandatory texts out, so the caller must not rely on the record afterwards. The
// std::move is needed because a named rvalue reference is itself an lvalue and would pick the
// copying path.
Json serialize_appointment(Appointment&& a) {
    return record_object(std::move(a));
}

// Passing through the sorted type and back changes only the key order: the result begins with
// appointment_type and assigned_at, not with id and patient_id.
Json appointment_change_json(const Appointment& a) {
    // nlohmann::json keeps its keys sorted: the byte order of the values object.
    return Json(nlohmann::json(serialize_appointment(a)));
}

// Consumes the list: each record is moved from in turn, keeping the order, and the emptied records
// are then cleared so that the caller is left with an empty vector.
Json serialize_appointments(std::vector<Appointment>&& list) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(list.size());
    for (auto& a : list) items.push_back(record_object(std::move(a)));
    list.clear();
    return out;
}

namespace {

// The fields the calendar draws, which both forms of an appointment begin with.
void write_calendar_fields(core::JsonWriter& w, const Appointment& a) {
    // The caller has already begun the object and ends it. A key added here appears in all three
    // written forms.
    w.key("id").string(a.id);
    w.key("patient_id").string(a.patient_id);
    w.key("date").string(a.date);
    w.key("start_time").string(a.start_time);
    w.key("end_time").string(a.end_time);
    w.key("status").string(a.status);
    w.key("appointment_type").string(a.appointment_type);
}

}  // namespace

// Writes the full record without building a tree first. Keys and order repeat record_object's, so
// a member added there belongs here too.
void write_json(core::JsonWriter& w, const Appointment& a) {
    w.begin_object();
    write_calendar_fields(w, a);
    w.key("service_id").string(a.service_id);
    w.key("service_fee").number(a.service_fee);  // a non-finite fee is null, as in the tree
    w.key("notes").string(a.notes);
    w.key("cancellation_reason").string(a.cancellation_reason);
    w.key("staff_id").string(a.staff_id);
    w.key("assignment_status").string(a.assignment_status);
    w.key("assigned_by").string(a.assigned_by);
    w.key("assigned_at").string(a.assigned_at);
    w.key("created_at").string(a.created_at);
    w.key("updated_at").string(a.updated_at);
    w.key("recurrence_pattern").string(a.recurrence_pattern);
    w.key("recurrence_parent_id").string(a.recurrence_parent_id);
    w.key("reminder_minutes_before").integer(a.reminder_minutes_before);
    w.end_object();
}

// The smallest form: the shared fields and staff_id, eight members in all.
void write_calendar_json(core::JsonWriter& w, const Appointment& a) {
    w.begin_object();
    write_calendar_fields(w, a);
    w.key("staff_id").string(a.staff_id);
    w.end_object();
}

// Twelve members. Here staff_id comes before service_id, unlike in the full form.
void write_day_list_json(core::JsonWriter& w, const Appointment& a) {
    w.begin_object();
    write_calendar_fields(w, a);
    w.key("staff_id").string(a.staff_id);
    w.key("service_id").string(a.service_id);
    w.key("service_fee").number(a.service_fee);  // the visit's own fee, billed when it has no service lines
    w.key("notes").string(a.notes);
    w.key("assignment_status").string(a.assignment_status);
    w.end_object();
}

// ---- inputs ----------------------------------------------------------------

namespace {

// Keeps three cases apart that a plain optional would merge: with no "notes" key, `present` is not
// set; {"notes": null} sets `present` without a value, which asks for clearing; {"notes": "x"}
// sets both.
template <class T>
Change<T> change_field(const core::Fields& f, const char* name) {
    Change<T> c;
    auto it = f.object().find(name);
    if (it == f.object().end()) return c;
    c.present = true;
    if (!it->is_null()) c.value = core::decode_value<T>(*it);
    return c;
}

}  // namespace

// Only the patient, the date and the two times are mandatory. Dates and times stay text as sent;
// nothing here compares the start with the end.
CreateAppointmentInput decode_create_appointment_input(const Json& value) {
    core::Fields f(value);
    CreateAppointmentInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.date = f.required<std::string>("date");
    in.start_time = f.required<std::string>("start_time");
    in.end_time = f.required<std::string>("end_time");
    in.appointment_type = f.optional<std::string>("appointment_type");
    in.service_id = f.optional<std::string>("service_id");
    in.service_fee = f.optional<double>("service_fee");
    in.notes = f.optional<std::string>("notes");
    in.staff_id = f.optional<std::string>("staff_id");
    in.assigned_by = f.optional<std::string>("assigned_by");
    in.reminder_minutes_before = f.optional<std::int64_t>("reminder_minutes_before");
    in.recurrence_pattern = f.optional<std::string>("recurrence_pattern");
    in.recurrence_end_date = f.optional<std::string>("recurrence_end_date");
    in.recurrence_count = f.optional<int>("recurrence_count");
    in.treatment_plan_template_id = f.optional<std::string>("treatment_plan_template_id");
    return in;
}

// The seven fields read with change_field can be cleared by an explicit null. The others are plain
// optionals with a single empty state, so they cannot express clearing; five of them are columns
// that the decoder refuses as NULL.
UpdateAppointmentInput decode_update_appointment_input(const Json& value) {
    core::Fields f(value);
    UpdateAppointmentInput in;
    in.date = f.optional<std::string>("date");
    in.start_time = f.optional<std::string>("start_time");
    in.end_time = f.optional<std::string>("end_time");
    in.status = f.optional<std::string>("status");
    in.appointment_type = f.optional<std::string>("appointment_type");
    in.service_id = change_field<std::string>(f, "service_id");
    in.service_fee = change_field<double>(f, "service_fee");
    in.notes = change_field<std::string>(f, "notes");
    in.cancellation_reason = change_field<std::string>(f, "cancellation_reason");
    in.staff_id = change_field<std::string>(f, "staff_id");
    in.assignment_status = f.optional<std::string>("assignment_status");
    in.assigned_by = change_field<std::string>(f, "assigned_by");
    in.reminder_minutes_before = change_field<std::int64_t>(f, "reminder_minutes_before");
    return in;
}

void apply_received_appointment_rules(db::Connection& conn, const std::string& appointment_id) {
    // An acceptance counts only for the staff member who gave it. If S1 accepted and staff_id is
    // now S2, the row goes back to pending with no accepter; if staff_id is still S1, it stays.
    // The IS NULL test is needed because comparing NULL with <> is never true in SQL. A second run
    // changes nothing, as pending rows are skipped.
    conn.prepare(
            "UPDATE appointments SET assignment_status = 'pending', accepted_by_staff_id = NULL WHERE id = ? AND "
            "staff_id IS NOT NULL AND assignment_status IS NOT NULL AND assignment_status <> 'pending' AND "
            "(accepted_by_staff_id IS NULL OR accepted_by_staff_id <> staff_id)")
        .bind(1, appointment_id)
        .run();
    // `reminded_for` holds the date and start time the reminder was made for, joined by a space.
    // If it was made for 09:00 and the visit now starts at 10:00, both marks are cleared;
    // otherwise they stay. The comparison is on text, so "9:00" and "09:00" count as different
    // times.
    conn.prepare(
            "UPDATE appointments SET reminded_at = NULL, reminded_for = NULL WHERE id = ? AND reminded_at IS NOT "
            "NULL AND reminded_for IS NOT NULL AND reminded_for <> date || ' ' || start_time")
        .bind(1, appointment_id)
        .run();
}

}  // namespace talvenora::scheduling
