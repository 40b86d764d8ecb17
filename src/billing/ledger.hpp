// Payments, the invoice lists and details, pending billing, and editing,
// finalizing and deleting an invoice.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "billing/records.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/pool.hpp"

namespace talvenora::billing {

struct AddPaymentInput {
    std::string invoice_id;
    double amount = 0;
    std::string payment_method;
    std::optional<std::string> payment_date;
    std::optional<std::string> reference_number;
    std::optional<std::string> notes;
    std::optional<std::string> idempotency_key;
};
AddPaymentInput decode_add_payment_input(const core::Json& v);

// add_payment's refusal of an idempotency key that a payment of another
// invoice holds (the same invoice's payment is answered again instead).
inline constexpr const char* kPaymentKeyUsedElsewhere = "This payment key was already used for another invoice.";
// ... and of a key a voided payment of the same invoice holds (a key stays taken).
inline constexpr const char* kPaymentKeyOfVoidedPayment =
    "This payment key was already used for a payment of this invoice that was voided.";

Payment add_payment(db::Pool& pool, const AddPaymentInput& input);
// {"invoice_removed": bool}
core::Json void_payment(db::Pool& pool, const std::string& payment_id);
std::vector<Payment> get_payments_by_invoice(db::Pool& pool, const std::string& invoice_id);

// One invoice with its patient's name, live lines and payments, balance,
// material divergence and the two payment totals, written as text straight
// from the rows (the lists are arrays of the same details).
core::JsonText get_invoice(db::Pool& pool, const std::string& id);
enum class InvoiceList { All, ByStatus, ByPatient, DeletedPatients };
core::JsonText list_invoices(db::Pool& pool, InvoiceList which, const std::string& key = {});
// The first `limit` invoices of get_invoices' list (newest first) whose number
// or status holds `query` (letters without case, the query's characters
// literal), or whose status is one of `statuses` (those whose label on screen
// holds it), each as get_invoice gives it.
core::JsonText search_invoices(db::Pool& pool, const std::string& query, const std::vector<std::string>& statuses,
                               std::int64_t limit);

core::Json get_pending_billing_for_patient(db::Pool& pool, const std::string& patient_id);

struct UpdateInvoiceInput {
    std::optional<std::string> status;
    std::optional<std::string> due_date;
    std::optional<double> tax_rate;
    std::optional<double> discount_amount;
    std::optional<std::string> notes;
    std::optional<std::string> tax_base;
};
UpdateInvoiceInput decode_update_invoice_input(const core::Json& v);

Invoice update_invoice(db::Pool& pool, const std::string& id, const UpdateInvoiceInput& input);
Invoice finalize_invoice(db::Pool& pool, const std::string& id);
void delete_invoice(db::Pool& pool, const std::string& id);

}  // namespace talvenora::billing
