// The invoice, invoice line and payment records: their JSON forms, their
// change objects for the write path, and their decoding from SELECT * rows.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/sqlite.hpp"

namespace talvenora::billing {

struct Invoice {
    std::string id;
    std::string invoice_number;
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::string status;
    std::string issue_date;
    std::optional<std::string> due_date;
    double subtotal = 0;
    std::optional<double> tax_rate;
    std::optional<double> tax_amount;
    std::optional<double> discount_amount;
    double total = 0;
    std::optional<double> amount_paid;
    std::optional<std::string> notes;
    std::optional<std::string> tax_base;
    std::optional<std::string> currency;
    std::optional<std::string> tax_rounding;
    std::string created_at;
    std::string updated_at;
};

struct InvoiceItem {
    std::string id;
    std::string invoice_id;
    std::string description;
    double quantity = 1;
    double unit_price = 0;
    double total = 0;
    std::optional<std::string> item_type;
    std::optional<std::string> reference_id;
    std::string created_at;
};

struct Payment {
    std::string id;
    std::string invoice_id;
    double amount = 0;
    std::string payment_method;
    std::string payment_date;
    std::optional<std::string> reference_number;
    std::optional<std::string> notes;
    std::string created_at;
    std::optional<std::string> idempotency_key;
};

// JSON forms: keys in record order, absent optionals and non-finite numbers null.
core::Json serialize_invoice(const Invoice& invoice);
core::Json serialize_invoice_item(const InvoiceItem& item);
core::Json serialize_payment(const Payment& payment);
// The same forms written as text, byte for byte dump_compact of the trees.
void write_json(core::JsonWriter& w, const Invoice& invoice);
void write_json(core::JsonWriter& w, const InvoiceItem& item);
void write_json(core::JsonWriter& w, const Payment& payment);

// The same members in ascending byte order of their keys.
core::Json invoice_change_json(const Invoice& invoice);
core::Json invoice_item_change_json(const InvoiceItem& item);
core::Json payment_change_json(const Payment& payment);

// Decoders of a row of "SELECT * FROM <table>" by column name. A NULL in a
// required column throws db::DbError "<table>.<column> is NULL"; a missing
// column throws "<table> has no column <column>" (only tax_rounding of an
// invoice may be missing).
Invoice read_invoice(const db::Statement& row);
InvoiceItem read_invoice_item(const db::Statement& row);
Payment read_payment(const db::Statement& row);

// The live invoice with this id, or none. Throws db::DbError.
std::optional<Invoice> find_live_invoice(db::Connection& conn, const std::string& id);
// The invoice row whatever its state; throws db::DbError with the row-not-found
// text when there is none.
Invoice load_invoice_row(db::Connection& conn, const std::string& id);

}  // namespace talvenora::billing
