/*
 * Fills three slots of the shared db::hooks() object, through which the database layer can derive
 * withdrawals, judge old invoices and work out effective tax rates.
 */
#include "billing/database_hooks.hpp"

#include "billing/derivation.hpp"
#include "billing/money.hpp"
#include "db/hooks.hpp"

namespace talvenora::billing {

void install_database_hooks() {
    db::hooks().derive_invoice_withdrawal = [](db::Connection& conn, const std::string& invoice_id) {
        return derive_invoice_withdrawal(conn, invoice_id);
    };
    db::hooks().judge_old_invoices = [](db::Connection& conn) { judge_old_invoices(conn); };
    db::hooks().effective_tax_rate = &effective_tax_rate;
}

}  // namespace talvenora::billing
