// Periodic recall ("recare"): a patient is to come back for a kind of visit
// every so many months; entries with a due time at or before now are due.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::patients {

struct PatientRecare {
    std::string id;
    std::string patient_id;
    std::string recare_type;
    std::int64_t interval_months = 6;
    std::optional<std::string> last_visit_at;
    std::optional<std::string> next_due_at;
    std::int64_t is_active = 1;
};
core::Json to_json(const PatientRecare& r);

struct UpsertRecareInput {
    std::optional<std::string> id;
    std::string patient_id;
    std::string recare_type;
    std::optional<std::int64_t> interval_months;
    std::optional<std::string> last_visit_at;
    std::optional<std::string> next_due_at;
    std::optional<bool> is_active;
};
// Strict reader; throws core::DecodeError with the reason.
UpsertRecareInput decode_upsert_recare(const core::Json& v);

// Creates the entry or replaces its type, interval, last visit, due time and
// active flag (never its patient). The reminder marks survive only while the
// due time stays the same instant.
PatientRecare upsert_recare(db::Pool& pool, const UpsertRecareInput& input);
std::vector<PatientRecare> get_patient_recare(db::Pool& pool, const std::string& patient_id);
std::vector<PatientRecare> get_due_recare(db::Pool& pool);
void delete_recare(db::Pool& pool, const std::string& id);

}  // namespace talvenora::patients
