// Closing a visit. complete_visit marks a scheduled or confirmed appointment
// completed in one transaction, gives back what its plan still reserved,
// records every material used and every other expense as used rows of one new
// completion (drawing the materials' stock) and journals them; afterwards it
// queues the calendar push and, when asked, bills the appointment.
// complete_appointment is the light form: the completion and the release
// only, no rows, no stock, no billing.
//
// Both judge the appointment, its status, its completions, its plan and its
// used rows on their own BEGIN IMMEDIATE transaction, so a concurrent
// completion, cancellation or material write is either wholly before them or
// wholly after.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "scheduling/appointment.hpp"
#include "visits/used_materials.hpp"

namespace talvenora::visits {

struct CompleteVisitMaterial {
    std::string item_id;
    double quantity_used = 0;
    std::optional<double> unit_cost;
    OptText notes;
};
struct CompleteVisitExpense {
    std::string description;
    double amount = 0;
    OptText notes;
};
struct CompleteVisitInvoiceRequest {
    OptText tax_rounding;
    OptText tax_base;
    std::optional<double> tax_rate;
    OptText currency;
    // The billing interface's language, for the texts the invoice's lines get.
    OptText language;
};
struct CompleteVisitInput {
    std::string appointment_id;
    std::vector<CompleteVisitMaterial> materials;
    std::vector<CompleteVisitExpense> other_expenses;
    std::optional<CompleteVisitInvoiceRequest> invoice;
};
CompleteVisitInput decode_complete_visit_input(const core::Json& value);

struct CompleteVisitResult {
    scheduling::Appointment appointment;
    std::int64_t materials_recorded = 0;
    std::int64_t expenses_recorded = 0;
    std::vector<UnattributedMaterial> unattributed;
    std::optional<core::Json> invoice;
    OptText invoice_error;
};
core::Json to_json(const CompleteVisitResult& r);

CompleteVisitResult complete_visit(db::Pool& pool, const CompleteVisitInput& input);
scheduling::Appointment complete_appointment(db::Pool& pool, const std::string& appointment_id);

// Work a completion hands to domains above this one, set once at start.
struct CompletionServices {
    // Bills the appointment in a transaction of its own and answers the
    // invoice as the interface receives it; throws with billing's refusal.
    // Unset: a completion asked to bill answers kBillingUnavailable.
    std::function<core::Json(db::Pool& pool, const std::string& appointment_id,
                             const CompleteVisitInvoiceRequest& request)>
        bill_appointment;
};
CompletionServices& completion_services();

inline constexpr const char* kBillingUnavailable = "Billing is not available yet.";

void register_completion_commands(core::CommandRegistry& registry);

}  // namespace talvenora::visits
