/*
 * Records, voids and lists the payments of invoices. Both writing functions follow one course:
 * open a write transaction, check, read the legacy gaps, change the payment row, re-derive the
 * invoice from its payments, record the changes for the device, commit. A refusal thrown on the
 * way leaves before the commit. An idempotency key lets a caller repeat an add and receive the
 * payment already stored. Voiding marks the row as deleted and keeps it, and the reads here pass
 * over such rows.
 */
#include <cmath>

#include "billing/derivation.hpp"
#include "billing/invoices.hpp"
#include "billing/ledger.hpp"
#include "billing/money.hpp"
#include "billing/tx.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/intent.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// Finds a payment by key within one invoice, voided ones excluded. A key held by another invoice
// or by a voided payment is thus not found here, and surfaces as a unique violation in
// add_payment.
std::optional<Payment> find_by_key(db::Connection& conn, const std::string& invoice_id, const std::string& key) {
    auto st = conn.prepare(
        "SELECT * FROM payments WHERE invoice_id = ? AND idempotency_key = ? AND (is_deleted = 0 OR is_deleted IS "
        "NULL) LIMIT 1");
    st.bind(1, invoice_id);
    st.bind(2, key);
    if (!st.step()) return std::nullopt;
    return read_payment(st);
}

}  // namespace

AddPaymentInput decode_add_payment_input(const Json& v) {
    core::Fields f(v);
    AddPaymentInput in;
    in.invoice_id = f.required<std::string>("invoice_id");
    in.amount = f.required<double>("amount");
    in.payment_method = f.required<std::string>("payment_method");
    in.payment_date = f.optional<std::string>("payment_date");
    in.reference_number = f.optional<std::string>("reference_number");
    in.notes = f.optional<std::string>("notes");
    in.idempotency_key = f.optional<std::string>("idempotency_key");
    return in;
}

Payment add_payment(db::Pool& pool, const AddPaymentInput& input) {
    Payment p;
    p.id = core::new_uuid();
    p.created_at = core::rfc3339_now();
    // Just an absent date falls back to the local day; a text that is present is stored unchanged,
    // even when empty.
    p.payment_date = input.payment_date ? *input.payment_date : local_date_today();
    p.invoice_id = input.invoice_id;
    p.amount = input.amount;
    p.payment_method = input.payment_method;
    p.reference_number = input.reference_number;
    p.notes = input.notes;
    p.idempotency_key = input.idempotency_key;
    // Depends on the input alone, so a bad amount is refused before a write transaction is opened.
    if (auto err = payment_amount_error(input.amount)) throw *err;

    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    db::Connection& conn = w->conn();
    auto inv = find_live_invoice(conn, input.invoice_id);
    if (!inv) throw core::refusal("INVOICE_NOT_FOUND");
    std::int64_t withdrawal = 0;
    {
        auto st = conn.prepare("SELECT COALESCE(withdrawal, 0) FROM invoices WHERE id = ?");
        st.bind(1, input.invoice_id);
        if (st.step()) withdrawal = st.int64(0);
    }
    if (input.idempotency_key) {
        // This lookup has to come before the status and balance checks. If a payment of 100
        // settled the invoice and the request is repeated, the balance is now 0 and the repeat
        // would be refused as too large; here it gets the first payment back, with nothing
        // written.
        if (auto earlier = find_by_key(conn, input.invoice_id, *input.idempotency_key)) return *earlier;
    }
    if (inv->status == "cancelled" || withdrawal >= 1) throw core::refusal("CANNOT_RECORD_PAYMENT_CANCELLED_INVOICE");
    if (auto err = payment_balance_error(input.amount, balance_due(inv->total, inv->amount_paid))) throw *err;
    // Read before the insert, so that the gaps describe the invoice without the new payment;
    // rederive_invoice receives them afterwards.
    const LegacyGaps gaps = read_legacy_gaps(conn, input.invoice_id);
    try {
        conn.prepare(
                "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, reference_number, notes, "
                "created_at, idempotency_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, p.id)
            .bind(2, p.invoice_id)
            .bind(3, p.amount)
            .bind(4, p.payment_method)
            .bind(5, p.payment_date)
            .bind(6, p.reference_number)
            .bind(7, p.notes)
            .bind(8, p.created_at)
            .bind(9, p.idempotency_key)
            .run();
    } catch (const db::DbError& e) {
        // A unique violation without a key in the input cannot come from a repeated request, so it
        // travels on like other database errors.
        if (!input.idempotency_key || !is_unique_violation(e)) throw;
        // From here on conn must not be used, as it refers to the connection held by w.
        w.reset();  // abandon the transaction, then look again outside it
        auto fresh = pool.acquire();
        if (auto earlier = find_by_key(*fresh, input.invoice_id, *input.idempotency_key)) return *earlier;
        // The key is held by a payment of another invoice, or by a voided one of this invoice.
        auto holder = fresh->prepare("SELECT invoice_id FROM payments WHERE idempotency_key = ? LIMIT 1");
        holder.bind(1, *input.idempotency_key);
        if (holder.step() && holder.text(0) == input.invoice_id)
            throw core::refusal("PAYMENT_KEY_ALREADY_USED_PAYMENT");
        // Also the outcome when the holder can no longer be found by the time of this second look.
        throw core::refusal("PAYMENT_KEY_ALREADY_USED_ANOTHER");
    }
    db::raise_intent(conn, "invoice", input.invoice_id, "derivation", 1);
    // Needs the new payment row in place; the invoice change is recorded after this and after
    // updated_at is set.
    rederive_invoice(conn, input.invoice_id, gaps);
    conn.prepare("UPDATE invoices SET updated_at = ? WHERE id = ?").bind(1, p.created_at).bind(2, p.invoice_id).run();
    record_invoice_row_update(conn, input.invoice_id, w->device_id());
    w->record_update("payments", p.id, payment_change_json(p));
    commit_write(*w, "FAILED_COMMIT_ADD_PAYMENT");
    // The result is the struct filled at the top, not a row read back, so changes made by the
    // database itself would not show in it.
    return p;
}

Json void_payment(db::Pool& pool, const std::string& payment_id) {
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_VOID_PAYMENT");
    db::Connection& conn = w->conn();
    std::string invoice_id;
    {
        auto st =
            conn.prepare("SELECT invoice_id FROM payments WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, payment_id);
        // An unknown payment and one voided before end in the same refusal, so a second void
        // cannot raise sync_version again.
        if (!st.step()) throw core::refusal("PAYMENT_NOT_FOUND_ALREADY_VOIDED");
        invoice_id = st.text(0);
    }
    // As in add_payment, the gaps are taken while the payment row is still unchanged.
    const LegacyGaps gaps = read_legacy_gaps(conn, invoice_id);
    conn.prepare(
            "UPDATE payments SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = "
            "?, updated_at = ? WHERE id = ?")
        .bind(1, w->device_id())
        .bind(2, now)
        .bind(3, payment_id)
        .run();
    db::raise_intent(conn, "invoice", invoice_id, "derivation", 1);
    // The answer has three states; just a definite true counts as removed, while false and no
    // answer both report that the invoice stays.
    const bool removed = rederive_invoice(conn, invoice_id, gaps) == std::optional<bool>(true);
    conn.prepare("UPDATE invoices SET updated_at = ? WHERE id = ?").bind(1, now).bind(2, invoice_id).run();
    record_invoice_row_update(conn, invoice_id, w->device_id());
    db::log_child_row_delete(conn, "payments", payment_id, w->device_id());
    // A removed invoice is logged as deleted in the same transaction as the void, so the two
    // cannot be committed apart.
    if (removed) w->log_change("invoices", invoice_id, "delete");
    commit_write(*w, "FAILED_COMMIT_VOID_PAYMENT");
    // Lets go of the write handle before the pool is asked for another connection. The audit runs
    // after the commit, so an error there reaches the caller although the void is already in
    // force.
    w.reset();
    auto after = pool.acquire();
    db::audit_row_delete(*after, "payments", payment_id);
    return Json{{"invoice_removed", removed}};
}

std::vector<Payment> get_payments_by_invoice(db::Pool& pool, const std::string& invoice_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT * FROM payments WHERE invoice_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY payment_date "
        "DESC");
    st.bind(1, invoice_id);
    std::vector<Payment> out;
    while (st.step()) out.push_back(read_payment(st));
    return out;
}

}  // namespace talvenora::billing
