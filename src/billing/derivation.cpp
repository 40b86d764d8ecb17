#include "billing/derivation.hpp"

#include <vector>

namespace talvenora::billing {

namespace {

// Runs `body`; a database failure comes back as "<context>: <database text>".
template <class F>
auto with_context(const std::string& context, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const db::DbError& e) {
        throw db::DbError(context + ": " + e.what(), e.code());
    }
}

}  // namespace

std::optional<bool> derive_invoice_withdrawal(db::Connection& conn, const std::string& invoice_id) {
    with_context("deriving the status of withdrawn invoice " + invoice_id, [&] {
        return conn
            .prepare(
                "UPDATE invoices SET status = 'cancelled' WHERE id = ? AND COALESCE(withdrawal, 0) >= 1 AND status <> "
                "'cancelled'")
            .bind(1, invoice_id)
            .run();
    });
    const std::string has_live_payment =
        "EXISTS (SELECT 1 FROM payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0)";
    const std::int64_t changed = with_context("deriving whether deleted invoice " + invoice_id + " stays live", [&] {
        return conn
            .prepare("UPDATE invoices SET is_deleted = CASE WHEN " + has_live_payment +
                     " THEN 0 ELSE 1 END WHERE id = ? AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> "
                     "CASE WHEN " + has_live_payment + " THEN 0 ELSE 1 END")
            .bind(1, invoice_id)
            .run();
    });
    if (changed == 0) return std::nullopt;
    return with_context("reading invoice " + invoice_id + " after deriving it", [&] {
        auto st = conn.prepare("SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?");
        st.bind(1, invoice_id);
        return st.step() && st.int64(0) != 0;
    });
}

InvoiceRowCoverage judge_invoice_rows(db::Connection& conn, const std::string& invoice_id,
                                      const InvoiceFigures& figures, double stored_total,
                                      std::optional<double> stored_amount_paid) {
    const auto [line_sum, payment_sum] = with_context("reading the rows of invoice " + invoice_id, [&] {
        auto st = conn.prepare(
            "SELECT (SELECT CAST(COALESCE(SUM(total), 0) AS REAL) FROM invoice_items WHERE invoice_id = ?1 AND "
            "COALESCE(is_deleted, 0) = 0), (SELECT CAST(COALESCE(SUM(amount), 0) AS REAL) FROM payments WHERE "
            "invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0)");
        st.bind(1, invoice_id);
        st.step();
        return std::make_pair(st.real(0), st.real(1));
    });
    const double s = round_cents(line_sum);
    const auto [tax, total] = invoice_totals_for_subtotal(figures, s);
    InvoiceRowCoverage c;
    c.lines_complete = s == round_cents(figures.subtotal) && tax == round_cents(figures.tax_amount.value_or(0.0)) &&
                       total == round_cents(stored_total);
    c.payments_complete = round_cents(payment_sum) == round_cents(stored_amount_paid.value_or(0.0));
    return c;
}

void judge_old_invoices(db::Connection& conn) {
    struct Row {
        std::string id;
        InvoiceFigures figures;
        double total;
        std::optional<double> amount_paid;
    };
    std::vector<Row> rows;
    with_context("reading the old invoices to judge", [&] {
        auto st = conn.prepare(
            "SELECT id, subtotal, tax_rate, tax_amount, discount_amount, tax_base, tax_rounding, total, amount_paid "
            "FROM invoices WHERE COALESCE(derivation, 0) < ? AND id NOT IN (SELECT invoice_id FROM "
            "legacy_invoice_rows) ORDER BY rowid");
        st.bind(1, kCurrentDerivationLevel);
        while (st.step()) {
            Row r;
            r.id = st.text(0);
            r.figures.subtotal = st.real(1);
            r.figures.tax_rate = st.optional_real(2);
            r.figures.tax_amount = st.optional_real(3);
            r.figures.discount_amount = st.optional_real(4);
            r.figures.tax_base = st.optional_text(5);
            r.figures.tax_rounding = st.optional_text(6);
            r.total = st.real(7);
            r.amount_paid = st.optional_real(8);
            rows.push_back(std::move(r));
        }
    });
    for (const auto& r : rows) {
        const InvoiceRowCoverage c = judge_invoice_rows(conn, r.id, r.figures, r.total, r.amount_paid);
        with_context("keeping the row coverage of invoice " + r.id, [&] {
            conn.prepare(
                    "INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) "
                    "VALUES (?, ?, ?)")
                .bind(1, r.id)
                .bind(2, c.lines_complete)
                .bind(3, c.payments_complete)
                .run();
        });
    }
}

}  // namespace talvenora::billing
