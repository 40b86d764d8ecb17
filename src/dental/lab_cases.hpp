// Dental lab cases: work the practice orders from a laboratory for a patient.
//
// The store keeps what it is given: the status and the three dates are free
// text and no field is checked beyond its JSON type. A case stays with the
// patient it was created for and is never brought back once deleted.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

struct LabCase {
    std::string id;
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::string case_type;
    std::optional<std::string> lab_vendor;
    std::optional<std::string> sent_at;
    std::optional<std::string> due_at;
    std::optional<std::string> received_at;
    std::string status;
    std::optional<double> cost;
    std::optional<std::string> note;
};
core::Json to_json(const LabCase& c);

struct UpsertLabCaseInput {
    std::optional<std::string> id;
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::string case_type;
    std::optional<std::string> lab_vendor;
    std::optional<std::string> sent_at;
    std::optional<std::string> due_at;
    std::optional<std::string> received_at;
    std::optional<std::string> status;
    std::optional<double> cost;
    std::optional<std::string> note;
};
UpsertLabCaseInput decode_upsert_lab_case_input(const core::Json& v);

// Creates the case (a fresh id when none is given, status "draft" when none
// is given) or replaces every field of the patient's existing case of that id
// (a field left out becomes NULL). An id held by another patient's case or by
// a deleted case is refused and nothing is written.
LabCase upsert_lab_case(db::Pool& pool, const UpsertLabCaseInput& input);
// The patient's live cases, most recently created first.
std::vector<LabCase> get_lab_cases(db::Pool& pool, const std::string& patient_id);
// Soft-deletes the case; an id that names no row fails with the no-row text.
void delete_lab_case(db::Pool& pool, const std::string& id);

}  // namespace talvenora::dental
