// Creating invoices: numbering, the practice's defaults, hand-made invoices,
// billing an appointment and billing dental treatment items, and the shared
// operations on an invoice's lines.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "billing/records.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::billing {

struct CreateInvoiceItemInput {
    std::string description;
    double quantity = 1;
    double unit_price = 0;
    std::optional<std::string> item_type;
    std::optional<std::string> reference_id;
};

struct CreateInvoiceInput {
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::optional<std::string> issue_date;
    std::optional<std::string> due_date;
    std::optional<double> tax_rate;
    std::optional<double> discount_amount;
    std::optional<std::string> tax_base;
    std::optional<std::string> currency;
    std::optional<std::string> tax_rounding;
    std::optional<std::string> notes;
    std::vector<CreateInvoiceItemInput> items;
};

CreateInvoiceItemInput decode_invoice_item_input(const core::Json& v);
CreateInvoiceInput decode_create_invoice_input(const core::Json& v);

// Today's local date "%Y-%m-%d".
std::string local_date_today();

// "INV-YYYYMM-XXXX-NNNN" on the connection of the open write transaction;
// `attempt` counts the number collisions met so far.
std::string next_invoice_number(db::Connection& conn, int attempt);

// Practice defaults of the open database's branding row.
double read_default_tax_rate(db::Pool& pool);
std::optional<std::string> read_default_tax_base(db::Pool& pool);
std::optional<std::string> read_default_currency(db::Pool& pool);
// "up", "down" or "nearest"; refuses "Failed to read the clinic's tax rounding: ..."
std::string read_default_tax_rounding(db::Pool& pool, const std::optional<std::string>& explicit_text);

// Creates a draft invoice with its lines in one write transaction.
// `inside_tx` runs on the transaction's connection before the number is
// drawn; it refuses by throwing. Throws core::CommandError or db::DbError.
Invoice create_invoice_tx(db::Pool& pool, const CreateInvoiceInput& input,
                          const std::function<void(db::Connection&)>& inside_tx = {});

// Optional tax settings of a billing request.
struct BillingSettings {
    std::optional<std::string> tax_base;
    std::optional<double> tax_rate;
    std::optional<std::string> currency;
    std::optional<std::string> tax_rounding;
    // The language of the interface that bills ("es" or "en"): a line billed
    // by the appointment's own fee names its type in it. Absent: English.
    std::optional<std::string> language;
};

// A used-material row that names neither an item nor a description is billed
// under this line text. It is stored as written here whoever bills: the
// interface shows it in its reader's language when it draws the line.
inline constexpr const char* kOtherExpenseLine = "Other expense";

inline constexpr const char* kAppointmentAlreadyBilled =
    "This appointment already has an invoice. Cancel the existing invoice before billing it again.";

// Bills an appointment's services and used materials as a new draft invoice.
// Visit completion calls this too and relies on kAppointmentAlreadyBilled.
Invoice bill_appointment(db::Pool& pool, const std::string& appointment_id, const BillingSettings& settings);

struct BillTreatmentItemsInput {
    std::string patient_id;
    std::vector<std::string> item_ids;
    std::optional<double> tax_rate;
    std::optional<std::string> tax_base;
    std::optional<std::string> tax_rounding;
    std::optional<std::string> currency;
    std::optional<std::string> due_date;
    std::optional<std::string> notes;
};
BillTreatmentItemsInput decode_bill_treatment_items_input(const core::Json& v);
Invoice bill_treatment_items(db::Pool& pool, const BillTreatmentItemsInput& input);

// ---- shared line operations ---------------------------------------------
std::vector<CreateInvoiceItemInput> used_material_lines(db::Connection& conn, const std::string& appointment_id);
// (recorded material total of the visit, invoiced material total of the invoice).
std::pair<double, double> invoice_material_totals(db::Connection& conn, const std::string& invoice_id,
                                                  const std::string& appointment_id);
// The same with its two statements prepared once, for a list of invoices.
class MaterialTotalsReader {
public:
    explicit MaterialTotalsReader(db::Connection& conn);
    std::pair<double, double> read(const std::string& invoice_id, const std::string& appointment_id);

private:
    db::Statement recorded_;
    db::Statement invoiced_;
};
// Refuses "Invoice not found" or the recorded-payments text.
void ensure_no_recorded_payments(db::Connection& conn, const std::string& invoice_id);

// ---- line corrections -----------------------------------------------------
InvoiceItem add_invoice_item(db::Pool& pool, const std::string& invoice_id, const CreateInvoiceItemInput& input);
void remove_invoice_item(db::Pool& pool, const std::string& line_id, const std::string& invoice_id);
core::Json reconcile_invoice_materials(db::Pool& pool, const std::string& invoice_id);

}  // namespace talvenora::billing
