/*
 * Turns invoice, invoice line and payment rows of the database into structs, and the structs into
 * JSON. A row is decoded through Columns, which finds each field by column name, so the column
 * order of the tables does not matter. On the way out, one field list per record feeds both the
 * JSON tree and the streamed text, and the change forms re-sort that tree by key. The two lookups
 * at the end bind an id, step once and hand the row to the invoice decoder.
 */
#include "billing/records.hpp"

#include <sqlcipher/sqlite3.h>

#include <cmath>
#include <cstring>
#include <map>

#include "core/json_fields.hpp"
#include "core/refusals.hpp"

namespace talvenora::billing {

using core::Json;

namespace {

// Orders the top-level members by the bytes of their keys: the map does the sorting and out is
// then filled in map order, so currency lands before status whatever the record order was. Nested
// values are copied as they are. The map holds pointers into object, which must stay alive until
// the copying is done.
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
    // Keeps a reference to the row and the bare table pointer, so both must outlive this object.
    // The table name is used only in error texts.
    Columns(const db::Statement& row, const char* table) : row_(row), table_(table) {}

    // Compares SQLite's own name texts: no copy per field of every row.
    std::optional<int> find(const char* name) const {
        const int n = sqlite3_column_count(row_.handle());
        // The scan runs again for each field and is case-sensitive; with two columns of one name
        // the first wins.
        for (int i = 0; i < n; ++i) {
            const char* column = sqlite3_column_name(row_.handle(), i);
            if (column && std::strcmp(column, name) == 0) return i;
        }
        return std::nullopt;
    }
    // For columns that must exist: absence is an error here, while find leaves the decision to the
    // caller.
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
        // SQLite converts a NULL to 0.0 when it is read as a real, so without this test a missing
        // total could pass for a total of zero.
        if (row_.is_null(i)) throw null_error(name);
        return row_.real(i);
    }
    // Optional means that the value may be NULL; a column absent from the row still throws through
    // index.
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

namespace {

// Each record's keys in record order, one list for the tree and the text.
template <class Out>
void invoice_fields(Out& o, const Invoice& i) {
    o("id", i.id)("invoice_number", i.invoice_number)("patient_id", i.patient_id)("appointment_id", i.appointment_id);
    o("status", i.status)("issue_date", i.issue_date)("due_date", i.due_date)("subtotal", i.subtotal);
    o("tax_rate", i.tax_rate)("tax_amount", i.tax_amount)("discount_amount", i.discount_amount)("total", i.total);
    o("amount_paid", i.amount_paid)("notes", i.notes)("tax_base", i.tax_base)("currency", i.currency);
    o("tax_rounding", i.tax_rounding)("created_at", i.created_at)("updated_at", i.updated_at);
}

template <class Out>
void invoice_item_fields(Out& o, const InvoiceItem& i) {
    o("id", i.id)("invoice_id", i.invoice_id)("description", i.description)("quantity", i.quantity);
    o("unit_price", i.unit_price)("total", i.total)("item_type", i.item_type)("reference_id", i.reference_id);
    o("created_at", i.created_at);
}

template <class Out>
void payment_fields(Out& o, const Payment& p) {
    o("id", p.id)("invoice_id", p.invoice_id)("amount", p.amount)("payment_method", p.payment_method);
    o("payment_date", p.payment_date)("reference_number", p.reference_number)("notes", p.notes);
    o("created_at", p.created_at)("idempotency_key", p.idempotency_key);
}

}  // namespace

Json serialize_invoice(const Invoice& i) {
    // 19 is the number of pairs invoice_fields emits (4 + 4 + 4 + 4 + 3) and has to change with
    // that list.
    return core::fields_tree([&](auto& o) { invoice_fields(o, i); }, 19);
}
Json serialize_invoice_item(const InvoiceItem& i) {
    // The item list has 9 pairs, 4 + 4 + 1; the payment list also comes to 9, as 4 + 3 + 2.
    return core::fields_tree([&](auto& o) { invoice_item_fields(o, i); }, 9);
}
Json serialize_payment(const Payment& p) {
    return core::fields_tree([&](auto& o) { payment_fields(o, p); }, 9);
}
void write_json(core::JsonWriter& w, const Invoice& i) {
    core::write_fields(w, [&](auto& o) { invoice_fields(o, i); });
}
void write_json(core::JsonWriter& w, const InvoiceItem& i) {
    core::write_fields(w, [&](auto& o) { invoice_item_fields(o, i); });
}
void write_json(core::JsonWriter& w, const Payment& p) {
    core::write_fields(w, [&](auto& o) { payment_fields(o, p); });
}

Json invoice_change_json(const Invoice& invoice) {
    // The temporary tree lives until the end of this statement, which the pointers held inside
    // sorted rely on.
    return sorted(serialize_invoice(invoice));
}
Json invoice_item_change_json(const InvoiceItem& item) {
    return sorted(serialize_invoice_item(item));
}
Json payment_change_json(const Payment& payment) {
    return sorted(serialize_payment(payment));
}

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
    // Uses find instead of index, so a row without this column leaves the field empty rather than
    // throwing; a NULL in the column gives the same result.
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
    // In SQL NULL = 0 is not true, so the IS NULL branch is what keeps rows with a NULL is_deleted
    // among the live ones.
    auto st = conn.prepare("SELECT * FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_invoice(st);
}

// Does not filter on is_deleted, and Invoice has no such field, so the caller cannot tell from the
// result whether the invoice was deleted.
Invoice load_invoice_row(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT * FROM invoices WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read_invoice(st);
}

}  // namespace talvenora::billing
