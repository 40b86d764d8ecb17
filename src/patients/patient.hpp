// The patient record, its row and JSON forms, and the two command inputs that
// create and edit it.
//
// A Patient serializes with all 29 keys in record order (absent values as
// null); patient_change_json() is the same content with keys in byte order,
// the values handed to the write path whenever a patient row is written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace talvenora::core {
class JsonWriter;
}
namespace talvenora::db {
class Statement;
}

namespace talvenora::patients {

using OptText = std::optional<std::string>;

// The 22 optional texts shared by the record and both inputs (record fields 4
// to 25, email to insurance_number), in record order.
struct PatientDetails {
    OptText email, phone, date_of_birth, gender, address, city, postal_code, country, id_type, id_number, identifiers,
        fiscal_rfc, fiscal_name, fiscal_postal_code, fiscal_regimen, fiscal_uso_cfdi, blood_type, allergies,
        emergency_contact_name, emergency_contact_phone, insurance_provider, insurance_number;
};

struct DetailField {
    const char* name;
    OptText PatientDetails::*member;
};
// The 22 detail fields with their names, in record order.
extern const DetailField kDetailFields[22];

struct Patient {
    std::string id;
    std::string first_name;
    std::string last_name;
    PatientDetails details;
    std::optional<std::int32_t> is_active;
    OptText notes;
    std::string created_at;
    std::string updated_at;
};

// Input of create_patient: first_name and last_name required, 23 optional texts.
struct CreatePatientInput {
    std::string first_name;
    std::string last_name;
    PatientDetails details;
    OptText notes;
};

// Input of update_patient: every field optional; a missing field keeps the
// stored value.
struct UpdatePatientInput {
    OptText first_name;
    OptText last_name;
    PatientDetails details;
    std::optional<std::int32_t> is_active;
    OptText notes;
};

// Strict readers of the inputs (object by key, or array by position with
// exactly 25 / 26 elements). Throw core::DecodeError with the reason.
CreatePatientInput decode_create_input(const core::Json& value);
UpdatePatientInput decode_update_input(const core::Json& value);

// The 29 record columns in record order, for SELECT lists: "id, first_name, ...".
extern const char* const kPatientColumns;

// Reads a Patient from a row whose first 29 columns are kPatientColumns.
// Throws db::DbError when a column holds a value of another type.
Patient read_patient(const db::Statement& row);

core::Json to_json(const Patient& p);
// to_json(read_patient(row)) written straight from the row, without the record.
void write_patient_row(core::JsonWriter& w, const db::Statement& row);
core::Json patient_change_json(const Patient& p);

}  // namespace talvenora::patients
