// What the billing domain hands to the database layer at start.
#pragma once

namespace talvenora::billing {

// Sets db::hooks().derive_invoice_withdrawal, judge_old_invoices and effective_tax_rate.
void install_database_hooks();

}  // namespace talvenora::billing
