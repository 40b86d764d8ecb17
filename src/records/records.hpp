// Clinical records: one entry of a patient's clinical file, optionally tied
// to a visit and written from a record template.
//
// `field_values` is kept as the text the interface sent (a JSON object text
// keyed by template field key) and returned the same way; it is never parsed
// here. Every write runs in one "BEGIN IMMEDIATE" transaction together with
// its recording through the shared write path, so a write either lands with
// its sync version, device id, field stamps and audit row, or not at all.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/pool.hpp"

namespace talvenora::records {

using OptText = std::optional<std::string>;

struct ClinicalRecord {
    std::string id;
    std::string patient_id;
    OptText appointment_id;
    std::string record_type;
    std::string title;
    std::string content;
    OptText template_id;
    OptText field_values;
    std::string created_at;
    std::string updated_at;
};

struct CreateRecordInput {
    std::string patient_id;
    OptText appointment_id;
    std::string record_type;
    std::string title;
    std::string content;
    OptText template_id;
    OptText field_values;
};

// A field that an update may leave alone, clear to NULL or replace.
struct ThreeState {
    bool present = false;  // absent: keep the stored value
    OptText value;         // present and none: clear
};

struct UpdateRecordInput {
    OptText record_type;  // absent or null keeps the stored value
    OptText title;
    OptText content;
    ThreeState template_id;
    ThreeState field_values;
};

// The record's JSON (and the values object handed to the write path): ten
// keys in the record's order, null for an absent value.
core::Json to_json(const ClinicalRecord& r);
// The same record written as text (core::list_text writes lists with it).
void write_json(core::JsonWriter& w, const ClinicalRecord& r);
// Strict decoders of the `input` arguments (throw core::DecodeError).
CreateRecordInput decode_create_record(const core::Json& v);
UpdateRecordInput decode_update_record(const core::Json& v);

ClinicalRecord create_record(db::Pool& pool, const CreateRecordInput& input);
// The live record, or none.
std::optional<ClinicalRecord> get_record(db::Pool& pool, const std::string& id);
// Live records, newest first (by the stored created_at text).
std::vector<ClinicalRecord> get_records(db::Pool& pool);
// How many records get_records would answer, counted without reading them.
std::int64_t count_records(db::Pool& pool);
std::vector<ClinicalRecord> get_records_by_patient(db::Pool& pool, const std::string& patient_id);
// The first `limit` live records of get_records' order whose title or type
// holds `query` (letters without case, the query's own characters literal),
// or whose type is one of `types` (the types whose label on screen holds it).
std::vector<ClinicalRecord> search_records(db::Pool& pool, const std::string& query,
                                           const std::vector<std::string>& types, std::int64_t limit);
// Merges the input into the live record read inside the write transaction;
// CommandError "Record not found" when there is none.
ClinicalRecord update_record(db::Pool& pool, const std::string& id, const UpdateRecordInput& input);
// Soft delete; a removed record is removed again (new version); an unknown id
// fails with the write path's error and writes nothing.
void delete_record(db::Pool& pool, const std::string& id);

// Ids of the patients with at least one live record whose `field_values`
// object holds, at its top level, one of `field_keys` with a trendable value:
// a JSON number, or a non-blank text that casts to a non-zero number or
// holds a digit. Keys are bound as parameters.
std::vector<std::string> get_patients_with_trendable_values(db::Pool& pool, const std::vector<std::string>& field_keys);

}  // namespace talvenora::records
