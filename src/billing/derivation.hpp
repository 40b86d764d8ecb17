// Derived state of invoices: withdrawal (cancelled and deleted levels) and the
// one-time judgement of invoices written before the current derivation level.
#pragma once
#include <optional>
#include <string>

#include "billing/money.hpp"
#include "db/sqlite.hpp"

namespace talvenora::billing {

inline constexpr int kCurrentDerivationLevel = 2;

struct InvoiceRowCoverage {
    bool lines_complete = false;
    bool payments_complete = false;
};

// For an invoice at withdrawal level 1 or more, sets status 'cancelled' where
// it differs; at level 2, soft-deletes it when it has no live payment and
// makes it live again when it has one. Returns true when this call deleted
// it, false when it revived it, none when is_deleted did not change. Touches
// no sync bookkeeping. Throws db::DbError.
std::optional<bool> derive_invoice_withdrawal(db::Connection& conn, const std::string& invoice_id);

// Whether the live lines explain the stored subtotal, tax and total, and the
// live payments the stored amount paid.
InvoiceRowCoverage judge_invoice_rows(db::Connection& conn, const std::string& invoice_id,
                                      const InvoiceFigures& figures, double stored_total,
                                      std::optional<double> stored_amount_paid);

// Judges, in rowid order, every invoice below the current derivation level
// that legacy_invoice_rows does not cover yet, and records each verdict once
// (INSERT OR IGNORE). Runs on the caller's transaction. Throws db::DbError.
void judge_old_invoices(db::Connection& conn);

// The unexplained parts of an old invoice's figures: stored subtotal minus
// the live lines' sum, stored amount paid minus the live payments' sum, each
// present only for a side judged incomplete.
struct LegacyGaps {
    std::optional<double> lines;
    std::optional<double> payments;
};

// Stores a verdict once (a row already there stays).
void keep_invoice_coverage(db::Connection& conn, const std::string& invoice_id, const InvoiceRowCoverage& coverage);

// None when no invoice row has this id (a soft-deleted one counts); both
// sides complete at the current level; otherwise the stored verdict, judged
// and stored first when there is none.
std::optional<InvoiceRowCoverage> invoice_derivation_state(db::Connection& conn, const std::string& invoice_id);

// Read before a caller's first change to the invoice, in the same transaction.
LegacyGaps read_legacy_gaps(db::Connection& conn, const std::string& invoice_id);

// Subtotal, tax, total and status from the live lines (plus the gap).
void recompute_invoice_totals(db::Connection& conn, const std::string& invoice_id, double lines_gap);
// Amount paid and status from the live payments (plus the gap).
void recompute_invoice_payments(db::Connection& conn, const std::string& invoice_id, double payments_gap);

// Re-derives totals, payments and withdrawal of one invoice; the result is
// that of derive_invoice_withdrawal (none without writing when no row has
// this id). Throws db::DbError with the step's text.
std::optional<bool> rederive_invoice(db::Connection& conn, const std::string& invoice_id,
                                     const std::optional<LegacyGaps>& gaps);

// Records the invoice row as it now stands through the write path.
void record_invoice_row_update(db::Connection& conn, const std::string& invoice_id, const std::string& device_id);

}  // namespace talvenora::billing
