// The odontogram: a patient's dental chart kept as a history of findings.
//
// A finding is never edited. Charting a new one on a tooth and surface
// resolves the open findings it supersedes there, so the chart at any moment
// is the set of open findings (resolved_at NULL, not deleted) and the whole
// history stays readable. Detection times of one patient's tooth strictly
// increase, even within one millisecond or under a clock that went back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

struct DentalCondition {
    std::string id;
    std::string patient_id;
    std::int64_t tooth_fdi = 0;
    std::optional<std::string> surface;  // none: the whole tooth
    std::string condition_code;
    std::string status;
    std::optional<std::string> appointment_id;
    std::string detected_at;
    std::optional<std::string> resolved_at;  // none while open
    std::optional<std::string> note;
    std::optional<std::string> indication;  // reason for tooth loss
    std::optional<std::string> treatment_item_id;
};
// The twelve keys in record order; also the values object of the write path.
core::Json to_json(const DentalCondition& c);

struct SetDentalConditionInput {
    std::string patient_id;
    std::int64_t tooth_fdi = 0;
    std::optional<std::string> surface;
    std::string condition_code;
    std::optional<std::string> status;
    std::optional<std::string> indication;
    std::optional<std::string> appointment_id;
    std::optional<std::string> note;
};
SetDentalConditionInput decode_set_condition_input(const core::Json& v);

// Charts a finding and resolves the open ones it supersedes (the same surface
// value, or every open finding of the tooth for "missing" and "extract"), all
// in one transaction. Refuses a tooth outside FDI notation, an unknown code,
// status, surface or loss reason, and an "other" finding without a note.
DentalCondition set_dental_condition(db::Pool& pool, const SetDentalConditionInput& input);
// Open and resolved findings of the patient, by tooth, newest first.
std::vector<DentalCondition> get_dental_conditions(db::Pool& pool, const std::string& patient_id);
// Ids of the patients with at least one live finding, each once.
std::vector<std::string> get_patients_with_odontograms(db::Pool& pool);
// Soft-deletes a finding; an open one takes the other open findings of its
// tooth and surface with it (they are resolved).
void delete_dental_condition(db::Pool& pool, const std::string& id);
// Links a live finding to a live treatment item of the same patient, or
// removes the link when `treatment_item_id` is none.
DentalCondition link_dental_condition_treatment(db::Pool& pool, const std::string& condition_id,
                                                const std::optional<std::string>& treatment_item_id);

// ---- routines on the caller's connection (inside its transaction) ----------

// The finding by id, deleted or not; throws the no-row error.
DentalCondition load_dental_condition(db::Connection& conn, const std::string& id);
// Open findings of the tooth on exactly this surface value (none: the whole
// tooth), other than `excluded_id`.
std::vector<std::string> open_findings_on_surface(db::Connection& conn, const std::string& patient_id,
                                                  std::int64_t tooth_fdi, const std::optional<std::string>& surface,
                                                  const std::string& excluded_id);
// Marks each still-open finding resolved now and records the change.
void resolve_open_findings(db::Connection& conn, const std::vector<std::string>& ids, std::string_view device_id);

}  // namespace talvenora::dental
