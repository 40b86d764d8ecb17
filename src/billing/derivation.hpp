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

}  // namespace talvenora::billing
