// The procedure catalogue, a patient's dental treatment items and the
// practice-wide treatment report.
//
// Every write stores its row, reads it back and records it through the write
// path in one transaction: a failing write path leaves nothing behind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

// ---- procedure catalogue ----------------------------------------------------

struct DentalProcedure {
    std::string id;
    std::optional<std::string> code;
    std::string name;
    std::optional<std::string> category;
    std::optional<double> default_cost;
    std::optional<std::int64_t> default_duration_min;
    std::int64_t is_active = 1;
    std::int64_t sort_order = 0;
};
core::Json to_json(const DentalProcedure& p);

struct UpsertProcedureInput {
    std::optional<std::string> id;
    std::optional<std::string> code;
    std::string name;
    std::optional<std::string> category;
    std::optional<double> default_cost;
    std::optional<std::int64_t> default_duration_min;
    std::optional<bool> is_active;
    std::optional<std::int64_t> sort_order;
};
UpsertProcedureInput decode_upsert_procedure_input(const core::Json& v);

// Live procedures, active or not, by sort order then name (byte order).
std::vector<DentalProcedure> list_dental_procedures(db::Pool& pool);
// Creates the procedure or overwrites every field of an existing id (a field
// left out becomes NULL, active 1, sort order 0). A retired procedure stays
// retired.
DentalProcedure upsert_dental_procedure(db::Pool& pool, const UpsertProcedureInput& input);
// Retires the procedure; items naming it keep it.
void delete_dental_procedure(db::Pool& pool, const std::string& id);

// ---- treatment items --------------------------------------------------------

struct TreatmentItem {
    std::string id;
    std::string patient_id;
    std::optional<std::string> procedure_id;
    std::optional<std::int64_t> tooth_fdi;
    std::optional<std::string> surface;
    std::string status;
    std::optional<std::int64_t> sequence;
    std::optional<double> cost;
    std::optional<std::string> appointment_id;
    std::optional<std::string> invoice_item_id;
    std::optional<std::string> note;
    // Only in the listing: the procedure's name (retired ones included) and
    // whether it is retired.
    bool listed = false;
    std::optional<std::string> procedure_name;
    bool procedure_retired = false;
};
// Eleven keys for a stored row, thirteen for a listed one.
core::Json to_json(const TreatmentItem& item);

struct AddTreatmentItemInput {
    std::string patient_id;
    std::optional<std::string> procedure_id;
    std::optional<std::int64_t> tooth_fdi;
    std::optional<std::string> surface;
    std::optional<double> cost;
    std::optional<std::int64_t> sequence;
    std::optional<std::string> note;
};
AddTreatmentItemInput decode_add_treatment_item_input(const core::Json& v);

// A new "planned" item, stored as sent.
TreatmentItem add_treatment_item(db::Pool& pool, const AddTreatmentItemInput& input);
// The patient's live items (every status), items without a sequence first,
// then by sequence and creation; invoice_item_id is the line billing it now.
std::vector<TreatmentItem> get_treatment_items(db::Pool& pool, const std::string& patient_id);
// Any status text replaces any other. Throws the no-row error for an unknown id.
void update_treatment_item_status(db::Pool& pool, const std::string& id, const std::string& status);
void delete_treatment_item(db::Pool& pool, const std::string& id);

// ---- report -----------------------------------------------------------------

struct CurrencyAmount {
    std::optional<std::string> currency;  // none: invoices without a currency
    double amount = 0;
};

struct DentalReport {
    std::int64_t planned_count = 0;
    std::int64_t approved_count = 0;
    std::int64_t completed_count = 0;
    std::int64_t cancelled_count = 0;
    double planned_value = 0;
    double approved_value = 0;
    double completed_value = 0;
    double acceptance_rate = 0;                 // (approved + completed) / (planned + approved + completed)
    std::vector<CurrencyAmount> billed_totals;  // by currency code, the bucket without one last
};
core::Json to_json(const DentalReport& r);

DentalReport get_dental_report(db::Pool& pool);

}  // namespace talvenora::dental
