#include "billing/records.hpp"

#include <sqlcipher/sqlite3.h>

#include <cmath>
#include <cstring>
#include <map>

namespace talvenora::billing {

using core::Json;

namespace {

Json num(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json num(const std::optional<double>& v) { return v ? num(*v) : Json(nullptr); }
Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json sorted(const Json& object) {
    std::map<std::string, const Json*> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, v] : keys) out[k] = *v;
    return out;
}

// Column positions of one SELECT * row, looked up by name.
class Columns {
public:
    Columns(const db::Statement& row, const char* table) : row_(row), table_(table) {}

    // Compares SQLite's own name texts: no copy per field of every row.
    std::optional<int> find(const char* name) const {
        const int n = sqlite3_column_count(row_.handle());
        for (int i = 0; i < n; ++i) {
            const char* column = sqlite3_column_name(row_.handle(), i);
            if (column && std::strcmp(column, name) == 0) return i;
        }
        return std::nullopt;
    }
    int index(const char* name) const {
        auto i = find(name);
        if (!i) throw db::DbError(std::string(table_) + " has no column " + name);
        return *i;
    }
    std::string req_text(const char* name) const {
        int i = index(name);
        if (row_.is_null(i)) throw null_error(name);
        return row_.text(i);
    }
    double req_real(const char* name) const {
        int i = index(name);
        if (row_.is_null(i)) throw null_error(name);
        return row_.real(i);
    }
    std::optional<std::string> opt_text(const char* name) const { return row_.optional_text(index(name)); }
    std::optional<double> opt_real(const char* name) const { return row_.optional_real(index(name)); }

private:
    db::DbError null_error(const char* name) const {
        return db::DbError(std::string(table_) + "." + name + " is NULL");
    }
    const db::Statement& row_;
    const char* table_;
};

}  // namespace

Json serialize_invoice(const Invoice& i) {
    Json j = Json::object();
    j["id"] = i.id;
    j["invoice_number"] = i.invoice_number;
    j["patient_id"] = i.patient_id;
    j["appointment_id"] = text(i.appointment_id);
    j["status"] = i.status;
    j["issue_date"] = i.issue_date;
    j["due_date"] = text(i.due_date);
    j["subtotal"] = num(i.subtotal);
    j["tax_rate"] = num(i.tax_rate);
    j["tax_amount"] = num(i.tax_amount);
    j["discount_amount"] = num(i.discount_amount);
    j["total"] = num(i.total);
    j["amount_paid"] = num(i.amount_paid);
    j["notes"] = text(i.notes);
    j["tax_base"] = text(i.tax_base);
    j["currency"] = text(i.currency);
    j["tax_rounding"] = text(i.tax_rounding);
    j["created_at"] = i.created_at;
    j["updated_at"] = i.updated_at;
    return j;
}

Json serialize_invoice_item(const InvoiceItem& i) {
    Json j = Json::object();
    j["id"] = i.id;
    j["invoice_id"] = i.invoice_id;
    j["description"] = i.description;
    j["quantity"] = num(i.quantity);
    j["unit_price"] = num(i.unit_price);
    j["total"] = num(i.total);
    j["item_type"] = text(i.item_type);
    j["reference_id"] = text(i.reference_id);
    j["created_at"] = i.created_at;
    return j;
}

Json serialize_payment(const Payment& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["invoice_id"] = p.invoice_id;
    j["amount"] = num(p.amount);
    j["payment_method"] = p.payment_method;
    j["payment_date"] = p.payment_date;
    j["reference_number"] = text(p.reference_number);
    j["notes"] = text(p.notes);
    j["created_at"] = p.created_at;
    j["idempotency_key"] = text(p.idempotency_key);
    return j;
}

Json invoice_change_json(const Invoice& invoice) { return sorted(serialize_invoice(invoice)); }
Json invoice_item_change_json(const InvoiceItem& item) { return sorted(serialize_invoice_item(item)); }
Json payment_change_json(const Payment& payment) { return sorted(serialize_payment(payment)); }

Invoice read_invoice(const db::Statement& row) {
    Columns c(row, "invoices");
    Invoice i;
    i.id = c.req_text("id");
    i.invoice_number = c.req_text("invoice_number");
    i.patient_id = c.req_text("patient_id");
    i.appointment_id = c.opt_text("appointment_id");
    i.status = c.req_text("status");
    i.issue_date = c.req_text("issue_date");
    i.due_date = c.opt_text("due_date");
    i.subtotal = c.req_real("subtotal");
    i.tax_rate = c.opt_real("tax_rate");
    i.tax_amount = c.opt_real("tax_amount");
    i.discount_amount = c.opt_real("discount_amount");
    i.total = c.req_real("total");
    i.amount_paid = c.opt_real("amount_paid");
    i.notes = c.opt_text("notes");
    i.tax_base = c.opt_text("tax_base");
    i.currency = c.opt_text("currency");
    if (auto r = c.find("tax_rounding")) i.tax_rounding = row.optional_text(*r);
    i.created_at = c.req_text("created_at");
    i.updated_at = c.req_text("updated_at");
    return i;
}

InvoiceItem read_invoice_item(const db::Statement& row) {
    Columns c(row, "invoice_items");
    InvoiceItem i;
    i.id = c.req_text("id");
    i.invoice_id = c.req_text("invoice_id");
    i.description = c.req_text("description");
    i.quantity = c.req_real("quantity");
    i.unit_price = c.req_real("unit_price");
    i.total = c.req_real("total");
    i.item_type = c.opt_text("item_type");
    i.reference_id = c.opt_text("reference_id");
    i.created_at = c.req_text("created_at");
    return i;
}

Payment read_payment(const db::Statement& row) {
    Columns c(row, "payments");
    Payment p;
    p.id = c.req_text("id");
    p.invoice_id = c.req_text("invoice_id");
    p.amount = c.req_real("amount");
    p.payment_method = c.req_text("payment_method");
    p.payment_date = c.req_text("payment_date");
    p.reference_number = c.opt_text("reference_number");
    p.notes = c.opt_text("notes");
    p.created_at = c.req_text("created_at");
    p.idempotency_key = c.opt_text("idempotency_key");
    return p;
}

std::optional<Invoice> find_live_invoice(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT * FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_invoice(st);
}

Invoice load_invoice_row(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT * FROM invoices WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError("no rows returned by a query that expected to return at least one row");
    return read_invoice(st);
}

}  // namespace talvenora::billing
