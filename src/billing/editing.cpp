/*
 * Edits, finalizes and deletes invoices that already exist. An edit loads the invoice on a pooled
 * connection, merges the request over it and works out discount, rate, totals and status before
 * opening a write transaction. Inside it, payments and withdrawal are read again, the row is
 * written, intents are raised and rederive_invoice settles the result. Finalizing is one
 * conditional UPDATE, and deleting raises a withdrawal intent instead of removing the row itself.
 * A refusal thrown before commit_write leaves nothing committed.
 */
#include <cmath>

#include "billing/derivation.hpp"
#include "billing/ledger.hpp"
#include "billing/money.hpp"
#include "billing/tx.hpp"
#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/intent.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// Matching is exact and case-sensitive. The refusal in update_invoice spells the same six words,
// so a status added here has to be added there too.
const char* const kStatuses[] = {"draft", "sent", "partial", "paid", "overdue", "cancelled"};

bool known_status(const std::string& s) {
    for (const char* k : kStatuses)
        if (s == k) return true;
    return false;
}

}  // namespace

// A field left out stays empty, and update_invoice reads empty as "keep the stored value", not as
// "clear it".
UpdateInvoiceInput decode_update_invoice_input(const Json& v) {
    core::Fields f(v);
    UpdateInvoiceInput in;
    in.status = f.optional<std::string>("status");
    in.due_date = f.optional<std::string>("due_date");
    in.tax_rate = f.optional<double>("tax_rate");
    in.discount_amount = f.optional<double>("discount_amount");
    in.notes = f.optional<std::string>("notes");
    in.tax_base = f.optional<std::string>("tax_base");
    return in;
}

Invoice update_invoice(db::Pool& pool, const std::string& id, const UpdateInvoiceInput& input) {
    Invoice stored;
    {
        auto conn = pool.acquire();
        auto inv = find_live_invoice(*conn, id);
        if (!inv) throw core::refusal("INVOICE_NOT_FOUND");
        stored = *inv;
    }
    const std::string now = core::rfc3339_now();
    const std::string status = input.status ? *input.status : stored.status;
    if (!known_status(status))
        throw core::refusal("UNKNOWN_INVOICE_STATUS_EXPECTED",
                            {status, "draft, sent, partial, paid, overdue, cancelled"});
    double discount = stored.discount_amount.value_or(0.0);
    if (input.discount_amount) {
        core::check_amount("Discount", *input.discount_amount);
        discount = cut_discount(*input.discount_amount);
        if (discount < 0) throw core::refusal("DISCOUNT_MUST_ZERO_POSITIVE_GOT", {decimal_text(discount)});
        if (discount > stored.subtotal)
            throw core::refusal("DISCOUNT_CANNOT_EXCEED_SUBTOTAL",
                                {two_decimals(discount), two_decimals(stored.subtotal)});
    }
    // A newly sent discount above the subtotal was refused already, so the clamp matters for a
    // stored one: 80.00 against a subtotal of 50.00 counts as 50.00, and a negative one as 0.
    const double clamped = std::max(0.0, std::min(discount, stored.subtotal));
    const auto due_date = input.due_date ? input.due_date : stored.due_date;
    const auto notes = input.notes ? input.notes : stored.notes;
    const auto tax_base = input.tax_base ? input.tax_base : stored.tax_base;
    const double rate =
        input.tax_rate ? *input.tax_rate
                       : effective_tax_rate(stored.tax_rate, stored.tax_amount, stored.subtotal, clamped, tax_base);
    // NaN fails both comparisons, so it needs its own test to be refused.
    if (std::isnan(rate) || rate < 0 || rate > 100)
        throw core::refusal("TAX_RATE_MUST_BETWEEN_0", {decimal_text(rate)});
    const auto [tax, total] = compute_invoice_totals(stored.subtotal, rate, clamped, tax_base, stored.tax_rounding);
    const double paid = stored.amount_paid.value_or(0.0);
    std::string new_status = status;
    // Payments override the requested status. With a total of 100.00, 100.00 paid gives paid and
    // 40.00 paid gives partial even if sent was asked for; with nothing paid the status stays as
    // requested.
    if (status != "cancelled") {
        if (total > 0 && paid >= total)
            new_status = "paid";
        else if (paid > 0)
            new_status = "partial";
    }

    auto w = begin_write(pool, "FAILED_START_UPDATE_INVOICE");
    db::Connection& conn = w->conn();
    // Reads the paid amount inside the write transaction, because a payment may have been recorded
    // since the invoice was loaded.
    auto live_paid = [&]() {
        auto st = conn.prepare(
            "SELECT CAST(COALESCE(amount_paid, 0) AS REAL) FROM invoices WHERE id = ? AND (is_deleted = 0 OR "
            "is_deleted IS NULL)");
        st.bind(1, id);
        if (!st.step()) throw core::refusal("INVOICE_NOT_FOUND");
        return st.real(0);
    };
    if (new_status == "cancelled" && stored.status != "cancelled" && live_paid() > 0)
        throw core::refusal("INVOICE_RECORDED_PAYMENTS_VOID_PAYMENTS_2");
    // 'paid' and 'partial' follow from payments; asked for on an invoice with
    // nothing paid they would put an unpaid invoice into the paid ledger.
    if (input.status && (*input.status == "paid" || *input.status == "partial") && !(live_paid() > 0))
        throw core::refusal("INVOICE_BECOMES_PAID_ONLY_THROUGH");
    std::int64_t withdrawal = 0;
    std::optional<double> stored_rate;
    double stored_discount = 0;
    std::optional<std::string> stored_base;
    {
        auto st = conn.prepare(
            "SELECT COALESCE(withdrawal, 0), tax_rate, discount_amount, tax_base FROM invoices WHERE id = ? AND "
            "(is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        if (!st.step()) throw core::refusal("INVOICE_NOT_FOUND");
        withdrawal = st.int64(0);
        stored_rate = st.optional_real(1);
        stored_discount = st.optional_real(2).value_or(0.0);
        stored_base = st.optional_text(3);
    }
    // An edit of a cancelled invoice passes as long as it stays cancelled, for example a change of
    // notes with no status given.
    if ((withdrawal >= 1 || stored.status == "cancelled") && new_status != "cancelled")
        throw core::refusal("CANCELLED_INVOICE_CANNOT_REOPENED_ISSUE");
    // Read before the UPDATE overwrites the columns, so that rederive_invoice gets the state from
    // before the edit.
    const LegacyGaps gaps = read_legacy_gaps(conn, id);
    conn.prepare(
            "UPDATE invoices SET status = ?, due_date = ?, tax_rate = ?, tax_amount = ?, discount_amount = ?, total = "
            "?, notes = ?, tax_base = ?, updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)")
        .bind(1, new_status)
        .bind(2, due_date)
        .bind(3, rate)
        .bind(4, tax)
        .bind(5, discount)
        .bind(6, total)
        .bind(7, notes)
        .bind(8, tax_base)
        .bind(9, now)
        .bind(10, id)
        .run();
    if (new_status == "cancelled") db::raise_intent(conn, "invoice", id, "withdrawal", 1);
    // Compares with the values read before the UPDATE, so resending the stored rate, say 21 over
    // 21, raises no derivation intent, while a rate sent over a NULL one does.
    const bool tax_changed = (input.tax_rate && (!stored_rate || *stored_rate != *input.tax_rate)) ||
                             (input.discount_amount && *input.discount_amount != stored_discount) ||
                             (input.tax_base && (!stored_base || *stored_base != *input.tax_base));
    if (tax_changed) db::raise_intent(conn, "invoice", id, "derivation", 1);
    rederive_invoice(conn, id, gaps);
    // Loaded again after the derivation, which may have changed what was just written, so the
    // recorded change and the returned invoice match the row.
    const Invoice after = load_invoice_row(conn, id);
    w->record_update("invoices", id, invoice_change_json(after));
    commit_write(*w, "FAILED_COMMIT_UPDATE_INVOICE");
    return after;
}

// Moves a draft to sent. The conditions sit in the UPDATE itself, so test and change are one step;
// the second query runs on a miss, to choose which refusal to give.
Invoice finalize_invoice(db::Pool& pool, const std::string& id) {
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_FINALIZE_INVOICE");
    db::Connection& conn = w->conn();
    const std::int64_t changed =
        conn.prepare(
                "UPDATE invoices SET status = 'sent', updated_at = ? WHERE id = ? AND status = 'draft' AND "
                "COALESCE(withdrawal, 0) = 0 AND (is_deleted = 0 OR is_deleted IS NULL)")
            .bind(1, now)
            .bind(2, id)
            .run();
    if (changed == 0) {
        auto st = conn.prepare("SELECT status FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        if (!st.step()) throw core::refusal("INVOICE_NOT_FOUND");
        throw core::refusal("ONLY_DRAFT_INVOICES_CAN_FINALIZED", {st.text(0)});
    }
    const Invoice after = load_invoice_row(conn, id);
    w->record_update("invoices", id, invoice_change_json(after));
    commit_write(*w, "FAILED_COMMIT_FINALIZE_INVOICE");
    return after;
}

// Refuses while live payment rows point at the invoice, then raises withdrawal at level 2, where a
// cancellation raises 1, and leaves the effect on the row to rederive_invoice.
void delete_invoice(db::Pool& pool, const std::string& id) {
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_DELETE_INVOICE");
    db::Connection& conn = w->conn();
    {
        auto st = conn.prepare(
            "SELECT COUNT(*) FROM payments WHERE invoice_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        st.step();
        if (st.int64(0) > 0) throw core::refusal("INVOICE_PAYMENTS_RECORDED_AGAINST_VOID");
    }
    {
        auto st = conn.prepare("SELECT COUNT(*) FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        st.step();
        if (st.int64(0) == 0) throw core::refusal("INVOICE_NOT_FOUND");
    }
    db::raise_intent(conn, "invoice", id, "withdrawal", 2);
    rederive_invoice(conn, id, std::nullopt);
    // Names the id alone, so the time is still written if the derivation has marked the row
    // deleted.
    conn.prepare("UPDATE invoices SET updated_at = ? WHERE id = ?").bind(1, now).bind(2, id).run();
    w->record_update("invoices", id, Json{{"status", "cancelled"}});
    w->audit("delete", "invoice", id);
    commit_write(*w, "FAILED_COMMIT_DELETE_INVOICE");
}

}  // namespace talvenora::billing
