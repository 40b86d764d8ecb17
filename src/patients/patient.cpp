/*
 * Converts patient records between three forms: JSON input, database rows and JSON output. The 22
 * optional detail fields are handled by looping over one table of names and member pointers, which
 * the decoders, the row reader and both writers share. Rows are read by position, so a query
 * feeding read_patient or write_patient_row has to select kPatientColumns in its order. Input that
 * does not fit is reported by throwing DecodeError.
 */
#include "patients/patient.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/json_writer.hpp"
#include "db/sqlite.hpp"
#include "patients/row_read.hpp"

namespace talvenora::patients {

// The order here is part of the format: entry i is column 3 + i of kPatientColumns and element 2 +
// i of an input array. For example, "gender" is entry 3, so it sits in column 6 and in array
// element 5. Moving an entry without moving its column would put values under the wrong field,
// with no error since they are all optional text.
const DetailField kDetailFields[22] = {
    {"email", &PatientDetails::email},
    {"phone", &PatientDetails::phone},
    {"date_of_birth", &PatientDetails::date_of_birth},
    {"gender", &PatientDetails::gender},
    {"address", &PatientDetails::address},
    {"city", &PatientDetails::city},
    {"postal_code", &PatientDetails::postal_code},
    {"country", &PatientDetails::country},
    {"id_type", &PatientDetails::id_type},
    {"id_number", &PatientDetails::id_number},
    {"identifiers", &PatientDetails::identifiers},
    {"fiscal_rfc", &PatientDetails::fiscal_rfc},
    {"fiscal_name", &PatientDetails::fiscal_name},
    {"fiscal_postal_code", &PatientDetails::fiscal_postal_code},
    {"fiscal_regimen", &PatientDetails::fiscal_regimen},
    {"fiscal_uso_cfdi", &PatientDetails::fiscal_uso_cfdi},
    {"blood_type", &PatientDetails::blood_type},
    {"allergies", &PatientDetails::allergies},
    {"emergency_contact_name", &PatientDetails::emergency_contact_name},
    {"emergency_contact_phone", &PatientDetails::emergency_contact_phone},
    {"insurance_provider", &PatientDetails::insurance_provider},
    {"insurance_number", &PatientDetails::insurance_number},
};

// Positions matter to the readers below: 0 to 2 are the id and names, 3 to 24 the details, 25
// is_active, 26 notes, and 27 and 28 the timestamps. A column added in the middle shifts every
// index after it.
const char* const kPatientColumns =
    "id, first_name, last_name, email, phone, date_of_birth, gender, address, city, postal_code, country, "
    "id_type, id_number, identifiers, fiscal_rfc, fiscal_name, fiscal_postal_code, fiscal_regimen, "
    "fiscal_uso_cfdi, blood_type, allergies, emergency_contact_name, emergency_contact_phone, "
    "insurance_provider, insurance_number, is_active, notes, created_at, updated_at";

namespace {

using core::DecodeError;
using core::Json;

OptText read_opt_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return core::decode_value<std::string>(v);
}

std::optional<std::int32_t> read_opt_i32(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return core::decode_value<int>(v);
}

// Value of `name` in an input object; nullptr when absent.
const Json* member(const Json& obj, const char* name) {
    // The pointer returned points into `obj`, so it is good only while that object lives
    // unchanged.
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// An absent key and an explicit null both come back as none, so code that receives a decoded
// update cannot tell them apart.
OptText opt_text_field(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    return v ? read_opt_text(*v) : std::nullopt;
}

std::string required_text_field(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v) throw DecodeError(fmt::format("missing field `{}`", name));
    return core::decode_value<std::string>(*v);
}

void read_details(PatientDetails& d, const Json& obj) {
    // Keys that are not in the table are not looked at, so unknown input fields pass without an
    // error.
    for (const auto& f : kDetailFields) d.*f.member = opt_text_field(obj, f.name);
}

void read_details_array(PatientDetails& d, const Json& arr, std::size_t first) {
    // Elements are indexed without a bounds check; callers must have checked the array's length
    // first.
    for (std::size_t i = 0; i < 22; ++i) d.*kDetailFields[i].member = read_opt_text(arr[first + i]);
}

[[noreturn]] void bad_length(const Json& arr, const char* type, std::size_t expected) {
    throw DecodeError(
        fmt::format("invalid length {}, expected struct {} with {} elements", arr.size(), type, expected));
}

[[noreturn]] void bad_kind(const Json& v, const char* type) {
    throw DecodeError(fmt::format("invalid type: {}, expected struct {}", core::describe_value(v), type));
}

}  // namespace

CreatePatientInput decode_create_input(const Json& value) {
    CreatePatientInput in;
    if (value.is_object()) {
        in.first_name = required_text_field(value, "first_name");
        in.last_name = required_text_field(value, "last_name");
        read_details(in.details, value);
        in.notes = opt_text_field(value, "notes");
    } else if (value.is_array()) {
        // An array has no keys, so its length must match exactly: 2 names, 22 details and notes
        // make 25.
        if (value.size() != 25) bad_length(value, "CreatePatientInput", 25);
        in.first_name = core::decode_value<std::string>(value[0]);
        in.last_name = core::decode_value<std::string>(value[1]);
        read_details_array(in.details, value, 2);
        in.notes = read_opt_text(value[24]);
    } else {
        bad_kind(value, "CreatePatientInput");
    }
    return in;
}

// Unlike creation, both names are optional here, and an object with no known keys decodes to an
// input with nothing set.
UpdatePatientInput decode_update_input(const Json& value) {
    UpdatePatientInput in;
    if (value.is_object()) {
        in.first_name = opt_text_field(value, "first_name");
        in.last_name = opt_text_field(value, "last_name");
        read_details(in.details, value);
        const Json* a = member(value, "is_active");
        in.is_active = a ? read_opt_i32(*a) : std::nullopt;
        in.notes = opt_text_field(value, "notes");
    } else if (value.is_array()) {
        // One element more than for creation, because is_active sits at 24 and pushes notes to 25.
        if (value.size() != 26) bad_length(value, "UpdatePatientInput", 26);
        in.first_name = read_opt_text(value[0]);
        in.last_name = read_opt_text(value[1]);
        read_details_array(in.details, value, 2);
        in.is_active = read_opt_i32(value[24]);
        in.notes = read_opt_text(value[25]);
    } else {
        bad_kind(value, "UpdatePatientInput");
    }
    return in;
}

Patient read_patient(const db::Statement& row) {
    Patient p;
    p.id = row_text(row, 0);
    p.first_name = row_text(row, 1);
    p.last_name = row_text(row, 2);
    // The details fill columns 3 to 24, which is why is_active is read from 25.
    for (int i = 0; i < 22; ++i) p.details.*kDetailFields[i].member = row_opt_text(row, 3 + i);
    p.is_active = row_opt_i32(row, 25);
    p.notes = row_opt_text(row, 26);
    p.created_at = row_text(row, 27);
    p.updated_at = row_text(row, 28);
    return p;
}

namespace {

Json opt_json(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Missing values are written as null rather than left out, so the result has the same 29 keys for
// every patient.
Json to_json(const Patient& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["first_name"] = p.first_name;
    j["last_name"] = p.last_name;
    for (const auto& f : kDetailFields) j[f.name] = opt_json(p.details.*f.member);
    j["is_active"] = p.is_active ? Json(*p.is_active) : Json(nullptr);
    j["notes"] = opt_json(p.notes);
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
    return j;
}

// Writes the same keys in the same order as to_json, but straight from the row without building a
// Patient. A field added to one has to be added to the other, or the two outputs drift apart.
void write_patient_row(core::JsonWriter& w, const db::Statement& row) {
    auto text = [&](const char* key, int column) { write_row_text(w.key(key), row, column); };
    auto opt_text = [&](const char* key, int column) { write_row_opt_text(w.key(key), row, column); };
    w.begin_object();
    text("id", 0);
    text("first_name", 1);
    text("last_name", 2);
    for (int i = 0; i < 22; ++i) opt_text(kDetailFields[i].name, 3 + i);
    write_row_opt_i32(w.key("is_active"), row, 25);
    opt_text("notes", 26);
    text("created_at", 27);
    text("updated_at", 28);
    w.end_object();
}

// Gives the to_json record with its keys inserted in sorted order, so the text does not depend on
// the order in which to_json adds them.
Json patient_change_json(const Patient& p) {
    Json record = to_json(p);
    std::vector<std::pair<std::string, Json>> items;
    items.reserve(record.size());
    for (auto it = record.begin(); it != record.end(); ++it) items.emplace_back(it.key(), it.value());
    // Keys compare byte by byte, so "city" comes before "country" and "country" before
    // "created_at". Keys within an object are unique, so no tie can arise.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // The values are moved out of `items`, which is not read again afterwards.
    for (auto& [k, v] : items) out[k] = std::move(v);
    return out;
}

}  // namespace talvenora::patients
