/*
 * Keeps an invoice's derived columns (subtotal, tax, total, amount paid, status, is_deleted) in
 * step with its lines, payments and withdrawal level. Invoices below the current derivation level
 * may carry figures their rows do not explain, so they are judged once, the verdict is stored, and
 * the unexplained part is added as a gap when sums are recomputed. A caller reads the gaps before
 * changing any row, makes its change, then calls rederive_invoice, which runs totals, payments and
 * withdrawal in that order. The work happens on the connection passed in, with no transaction
 * opened here.
 */
#include "billing/derivation.hpp"

#include <vector>

#include "billing/records.hpp"
#include "core/clock.hpp"
#include "db/write_path.hpp"

namespace talvenora::billing {

namespace {

// Runs `body`; a database failure comes back as "<context>: <database text>".
template <class F>
auto with_context(const std::string& context, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const db::DbError& e) {
        // The code of the original error is kept, so callers can still tell failures apart by it
        // although the text has changed; other exception types pass through untouched.
        throw db::DbError(context + ": " + e.what(), e.code());
    }
}

}  // namespace

std::optional<bool> derive_invoice_withdrawal(db::Connection& conn, const std::string& invoice_id) {
    // This step covers levels 1 and 2; the is_deleted update below applies to level 2 alone.
    with_context("deriving the status of withdrawn invoice " + invoice_id, [&] {
        return conn
            .prepare(
                "UPDATE invoices SET status = 'cancelled' WHERE id = ? AND COALESCE(withdrawal, 0) >= 1 AND status <> "
                "'cancelled'")
            .bind(1, invoice_id)
            .run();
    });
    // One fragment serves both the new value and the WHERE test, which must agree: a row whose
    // is_deleted is already right is not matched, so the change count alone says whether the flag
    // flipped. A level 2 invoice with a live payment and is_deleted 1 gets 0; run again, it
    // matches nothing.
    const std::string has_live_payment =
        "EXISTS (SELECT 1 FROM payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0)";
    const std::int64_t changed = with_context("deriving whether deleted invoice " + invoice_id + " stays live", [&] {
        return conn
            .prepare("UPDATE invoices SET is_deleted = CASE WHEN " + has_live_payment +
                     " THEN 0 ELSE 1 END WHERE id = ? AND COALESCE(withdrawal, 0) = 2 AND COALESCE(is_deleted, 0) <> "
                     "CASE WHEN " +
                     has_live_payment + " THEN 0 ELSE 1 END")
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
    // Both sides are rounded to cents before the exact comparison, so that float residue in the
    // sum does not count as a gap. Lines of 60 and 40 against a stored subtotal of 120 compare 100
    // with 120, so the lines are incomplete; a matching subtotal still fails when the tax or total
    // worked out from it differs from the stored one.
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
    // All rows are read and the statement is gone before the first verdict is stored, because the
    // query excludes ids found in legacy_invoice_rows, the table that keep_invoice_coverage
    // inserts into.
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
        keep_invoice_coverage(conn, r.id, c);
    }
}

void keep_invoice_coverage(db::Connection& conn, const std::string& invoice_id, const InvoiceRowCoverage& c) {
    with_context("keeping the row coverage of invoice " + invoice_id, [&] {
        conn.prepare(
                "INSERT OR IGNORE INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) "
                "VALUES (?, ?, ?)")
            .bind(1, invoice_id)
            .bind(2, c.lines_complete)
            .bind(3, c.payments_complete)
            .run();
    });
}

namespace {

// These are the figures as stored, old subtotal included; recompute_invoice_totals passes its new
// subtotal beside them.
InvoiceFigures figures_of(const Invoice& i) {
    InvoiceFigures f;
    f.subtotal = i.subtotal;
    f.tax_rate = i.tax_rate;
    f.tax_amount = i.tax_amount;
    f.discount_amount = i.discount_amount;
    f.tax_base = i.tax_base;
    f.tax_rounding = i.tax_rounding;
    return f;
}

}  // namespace

std::optional<InvoiceRowCoverage> invoice_derivation_state(db::Connection& conn, const std::string& invoice_id) {
    std::optional<Invoice> invoice = with_context("reading invoice " + invoice_id, [&]() -> std::optional<Invoice> {
        auto st = conn.prepare("SELECT * FROM invoices WHERE id = ?");
        st.bind(1, invoice_id);
        if (!st.step()) return std::nullopt;
        return read_invoice(st);
    });
    if (!invoice) return std::nullopt;
    const std::int64_t level = with_context("reading how invoice " + invoice_id + " is derived", [&] {
        auto st = conn.prepare("SELECT COALESCE(derivation, 0) FROM invoices WHERE id = ?");
        st.bind(1, invoice_id);
        return st.step() ? st.int64(0) : std::int64_t{0};
    });
    // Rows at the current level are taken as fully explained without looking at lines or payments,
    // and no verdict is stored for them.
    if (level >= kCurrentDerivationLevel) return InvoiceRowCoverage{true, true};
    auto stored =
        with_context("reading the row coverage of invoice " + invoice_id, [&]() -> std::optional<InvoiceRowCoverage> {
            auto st = conn.prepare(
                "SELECT lines_complete, payments_complete FROM legacy_invoice_rows WHERE "
                "invoice_id = ?");
            st.bind(1, invoice_id);
            if (!st.step()) return std::nullopt;
            return InvoiceRowCoverage{st.int64(0) != 0, st.int64(1) != 0};
        });
    if (stored) return stored;
    // For an old invoice without a verdict this lookup writes, so read_legacy_gaps, which calls
    // it, also needs a writable connection.
    const InvoiceRowCoverage c =
        judge_invoice_rows(conn, invoice_id, figures_of(*invoice), invoice->total, invoice->amount_paid);
    keep_invoice_coverage(conn, invoice_id, c);
    return c;
}

// Both gaps stay empty for a missing invoice or one whose two sides are complete. The moment of
// reading matters: with 120 stored and lines of 100 the gap is 20, and adding a line of 30 then
// gives 100 + 30 + 20 = 150; read after the insert, the gap would be 120 - 130 = -10 and the
// subtotal would stay at 120.
LegacyGaps read_legacy_gaps(db::Connection& conn, const std::string& invoice_id) {
    LegacyGaps gaps;
    auto c = invoice_derivation_state(conn, invoice_id);
    if (!c || (c->lines_complete && c->payments_complete)) return gaps;
    with_context("reading the figures of invoice " + invoice_id, [&] {
        auto st = conn.prepare(
            "SELECT subtotal, COALESCE(amount_paid, 0), (SELECT CAST(COALESCE(SUM(total), 0) AS REAL) FROM "
            "invoice_items WHERE invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0), (SELECT CAST(COALESCE(SUM(amount), "
            "0) AS REAL) FROM payments WHERE invoice_id = ?1 AND COALESCE(is_deleted, 0) = 0) FROM invoices WHERE id = "
            "?1");
        st.bind(1, invoice_id);
        if (!st.step()) return;
        if (!c->lines_complete) gaps.lines = round_cents(st.real(0) - st.real(2));
        if (!c->payments_complete) gaps.payments = round_cents(st.real(1) - st.real(3));
    });
    return gaps;
}

void recompute_invoice_totals(db::Connection& conn, const std::string& invoice_id, double lines_gap) {
    const std::string now = core::rfc3339_now();
    auto sum_st = conn.prepare(
        "SELECT CAST(COALESCE(SUM(total), 0) AS REAL) FROM invoice_items WHERE invoice_id = ? AND (is_deleted = 0 OR "
        "is_deleted IS NULL)");
    sum_st.bind(1, invoice_id);
    sum_st.step();
    const double subtotal = round_cents(sum_st.real(0) + lines_gap);
    const Invoice inv = load_invoice_row(conn, invoice_id);
    const auto [tax, total] = invoice_totals_for_subtotal(figures_of(inv), subtotal);
    const double paid = inv.amount_paid.value_or(0.0);
    std::string status = inv.status;
    // Only the total moves here, so the amount paid is the stored one, not a fresh sum. Cancelled
    // is kept, and with nothing paid the status stays as it was. With 80 paid, raising the total
    // from 80 to 100 turns paid into partial.
    if (status != "cancelled") {
        if (total > 0 && paid >= total)
            status = "paid";
        else if (paid > 0)
            status = "partial";
    }
    conn.prepare("UPDATE invoices SET subtotal = ?, tax_amount = ?, total = ?, status = ?, updated_at = ? WHERE id = ?")
        .bind(1, subtotal)
        .bind(2, tax)
        .bind(3, total)
        .bind(4, status)
        .bind(5, now)
        .bind(6, invoice_id)
        .run();
}

void recompute_invoice_payments(db::Connection& conn, const std::string& invoice_id, double payments_gap) {
    auto inv = [&]() -> std::optional<Invoice> {
        auto st = conn.prepare("SELECT * FROM invoices WHERE id = ?");
        st.bind(1, invoice_id);
        if (!st.step()) return std::nullopt;
        return read_invoice(st);
    }();
    if (!inv) return;
    auto sum_st = conn.prepare(
        "SELECT CAST(COALESCE(SUM(amount), 0) AS REAL) FROM payments WHERE invoice_id = ? AND (is_deleted = 0 OR "
        "is_deleted IS NULL)");
    sum_st.bind(1, invoice_id);
    sum_st.step();
    const double paid = round_cents(sum_st.real(0) + payments_gap);
    std::string status = inv->status;
    // The last branch undoes an earlier paid or partial once no money is left, falling back to
    // sent, while overdue and draft stay. A total of 0 never becomes paid here: a positive amount
    // paid makes it partial.
    if (status != "cancelled") {
        if (inv->total > 0 && paid >= inv->total)
            status = "paid";
        else if (paid > 0)
            status = "partial";
        else if (status != "overdue" && status != "draft")
            status = "sent";
    }
    conn.prepare("UPDATE invoices SET amount_paid = ?, status = ? WHERE id = ?")
        .bind(1, paid)
        .bind(2, status)
        .bind(3, invoice_id)
        .run();
}

std::optional<bool> rederive_invoice(db::Connection& conn, const std::string& invoice_id,
                                     const std::optional<LegacyGaps>& gaps) {
    auto coverage = invoice_derivation_state(conn, invoice_id);
    if (!coverage) return std::nullopt;
    // Soft-deleted rows count as well: when every line has been soft-deleted the totals are still
    // recomputed from a sum of 0, whereas an invoice with no rows at all keeps its stored figures.
    auto has_rows = [&](const char* table, const char* what) {
        return with_context(std::string("reading the ") + what + " of invoice " + invoice_id, [&] {
            auto st = conn.prepare(std::string("SELECT EXISTS(SELECT 1 FROM ") + table + " WHERE invoice_id = ?)");
            st.bind(1, invoice_id);
            return st.step() && st.int64(0) != 0;
        });
    };
    // Totals go first since the payment step compares the amount paid with the stored total. An
    // incomplete side without a gap is left alone, because summing its rows would drop the
    // unexplained part.
    if (coverage->lines_complete) {
        if (has_rows("invoice_items", "lines")) recompute_invoice_totals(conn, invoice_id, 0);
    } else if (gaps && gaps->lines) {
        recompute_invoice_totals(conn, invoice_id, *gaps->lines);
    }
    if (coverage->payments_complete) {
        if (has_rows("payments", "payments")) recompute_invoice_payments(conn, invoice_id, 0);
    } else if (gaps && gaps->payments) {
        recompute_invoice_payments(conn, invoice_id, *gaps->payments);
    }
    // Withdrawal goes last so that cancelled overrides a status set above.
    return derive_invoice_withdrawal(conn, invoice_id);
}

void record_invoice_row_update(db::Connection& conn, const std::string& invoice_id, const std::string& device_id) {
    // The row is read again here, so this call belongs after the last write to the invoice;
    // whatever changes later is not in the recorded JSON.
    const Invoice inv = load_invoice_row(conn, invoice_id);
    db::record_row_update(conn, "invoices", invoice_id, device_id, invoice_change_json(inv));
}

}  // namespace talvenora::billing
