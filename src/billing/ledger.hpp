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
// The invoices of `ids` that are not deleted, in the order of `ids`, each as
// get_invoice gives it.
core::JsonText list_invoices_by_ids(db::Pool& pool, const std::vector<std::string>& ids);

// What the billing page shows of the ledger (get_invoices' rows), without
// sending every row: one page of the rows the filters keep (newest first),
// the cards' counts, the per-currency totals of all rows and of the kept ones
// (the invoices of removed patients count only in what was collected), the
// duplicate and cancelled-with-money warnings and the payment methods used.
struct LedgerFilters {
    std::string search;              // in the invoice number or the patient's name, without case
    std::string status;              // "" or "all": any
    std::string date_from, date_to;  // issue date, both days included; "": open
    std::string patient_id;
    std::string method;  // a live payment with this method
};
core::JsonText ledger_page(db::Pool& pool, const LedgerFilters& filters, std::int64_t limit, std::int64_t offset);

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
