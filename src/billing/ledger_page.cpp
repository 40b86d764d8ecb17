#include <string>
#include <unordered_map>
#include <vector>

#include "billing/derivation.hpp"
#include "billing/ledger.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"

namespace talvenora::billing {

namespace {

// Every live invoice with the figures the page reads from its row: the
// patient's name as get_invoice gives it, the money its live payments hold,
// what counts as collected (an old invoice with unexplained gaps keeps its
// recorded amount), the balance, and whether its patient was removed (NULL
// when it names no patient: such a row belongs to neither list).
std::string ledger_cte() {
    return "WITH held AS (SELECT invoice_id, SUM(amount) AS amount FROM payments WHERE COALESCE(is_deleted, 0) = 0 "
           "GROUP BY invoice_id), ledger AS (SELECT i.id AS id, i.invoice_number AS number, i.status AS status, "
           "i.currency AS currency, CAST(COALESCE(i.total, 0) AS REAL) AS total, i.issue_date AS issue_date, "
           "i.patient_id AS patient_id, i.appointment_id AS appointment_id, i.created_at AS created_at, "
           "CASE WHEN p.id IS NULL THEN 'Unknown Patient' ELSE COALESCE(p.first_name || ' ' || p.last_name, '') END "
           "AS name, ROUND(COALESCE(h.amount, 0), 2) AS held, ROUND(CASE WHEN COALESCE(i.derivation, 0) < " +
           std::to_string(kCurrentDerivationLevel) +
           " AND EXISTS (SELECT 1 FROM legacy_invoice_rows r WHERE r.invoice_id = i.id AND r.payments_complete = 0) "
           "THEN COALESCE(i.amount_paid, 0) ELSE COALESCE(h.amount, 0) END, 2) AS collected, "
           "ROUND(CAST(COALESCE(i.total, 0) AS REAL) - COALESCE(i.amount_paid, 0), 2) AS balance, "
           "(i.patient_id IN (SELECT id FROM patients WHERE is_deleted = 1)) AS removed FROM invoices i LEFT JOIN "
           "patients p ON p.id = i.patient_id LEFT JOIN held h ON h.invoice_id = i.id WHERE (i.is_deleted = 0 OR "
           "i.is_deleted IS NULL)) ";
}

// The filters over a ledger row; ?1 … ?6 hold them ("" for a filter not set).
constexpr const char* kFiltered =
    "(?1 = '' OR casefold(number) LIKE ?1 ESCAPE '\\' OR casefold(name) LIKE ?1 ESCAPE '\\') AND (?2 = '' OR "
    "status = ?2) AND (?3 = '' OR issue_date >= ?3) AND (?4 = '' OR issue_date <= ?4) AND (?5 = '' OR patient_id = "
    "?5) AND (?6 = '' OR EXISTS (SELECT 1 FROM payments pm WHERE pm.invoice_id = ledger.id AND (pm.is_deleted = 0 OR "
    "pm.is_deleted IS NULL) AND pm.payment_method = ?6))";

void bind_filters(db::Statement& st, const LedgerFilters& f) {
    const std::string search = core::trim(f.search);
    st.bind(1, search.empty() ? std::string()
                              : "%" + db::escape_like(db::fold_case(db::bounded_search_text(search))) + "%");
    st.bind(2, f.status == "all" ? std::string() : f.status);
    st.bind(3, f.date_from);
    st.bind(4, f.date_to);
    st.bind(5, f.patient_id);
    st.bind(6, f.method);
}

// The per-currency sums of the ledger rows `scope` keeps, for the live and
// the removed patients' rows alike (the latter count only in what was
// collected): (kind, order, currency, billed, collected, outstanding, credit,
// live collected). A currency appears in a measure only when some row of that
// measure has it (its sum is not NULL).
std::string totals_select(int kind, const std::string& scope) {
    const std::string counted = "removed = 0 AND status <> 'cancelled'";
    return "SELECT " + std::to_string(kind) + ", ROW_NUMBER() OVER (ORDER BY currency), currency, SUM(CASE WHEN " +
           counted + " THEN total END), SUM(collected), SUM(CASE WHEN " + counted +
           " THEN MAX(balance, 0) END), SUM(CASE WHEN " + counted + " THEN MAX(-balance, 0) END), SUM(CASE WHEN " +
           counted + " THEN collected END) FROM kept_ledger AS ledger WHERE removed IN (0, 1) AND " + scope +
           " GROUP BY currency";
}

// The kinds of row the ledger read answers, each kind in its own order.
enum Kind : std::int64_t { kCounts, kAllTotals, kShownTotals, kDuplicate, kCancelledWithMoney, kMethod, kPageRow };

// The whole answer as one statement of eight columns, (kind, order, values…),
// so that the ledger's rows are built once and every figure reads them (a
// materialized table expression is built once per statement) rather than each
// figure building them again.
std::string ledger_read() {
    const std::string billing_a_visit =
        "removed = 0 AND status <> 'cancelled' AND appointment_id IS NOT NULL AND appointment_id <> ''";
    const auto k = [](Kind kind) { return std::to_string(static_cast<std::int64_t>(kind)); };
    return ledger_cte() + ", kept_ledger AS MATERIALIZED (SELECT ledger.*, (" + kFiltered +
           ") AS kept FROM ledger) SELECT * FROM ("
           // The cards' counts and how many rows the filters keep.
           "SELECT " +
           k(kCounts) +
           ", 0, COUNT(*), COALESCE(SUM(status = 'draft'), 0), COALESCE(SUM(status = 'paid'), 0), "
           "COALESCE(SUM(status = 'cancelled'), 0), COALESCE(SUM(kept), 0), NULL FROM kept_ledger WHERE removed = 0 "
           "UNION ALL " +
           totals_select(kAllTotals, "1") + " UNION ALL " + totals_select(kShownTotals, "kept") +
           // Visits billed by more than one invoice, newest first.
           " UNION ALL SELECT " + k(kDuplicate) +
           ", ROW_NUMBER() OVER (ORDER BY created_at DESC), appointment_id, number, NULL, NULL, NULL, NULL FROM "
           "kept_ledger WHERE " +
           billing_a_visit + " AND appointment_id IN (SELECT appointment_id FROM kept_ledger WHERE " + billing_a_visit +
           " GROUP BY appointment_id HAVING COUNT(*) > 1)"
           // Cancelled invoices that still hold money, newest first.
           " UNION ALL SELECT " +
           k(kCancelledWithMoney) +
           ", ROW_NUMBER() OVER (ORDER BY created_at DESC), number, name, removed, NULL, NULL, NULL FROM "
           "kept_ledger WHERE status = 'cancelled' AND held > 0 AND removed IN (0, 1)"
           // The payment methods the live patients' invoices were paid by.
           " UNION ALL SELECT " +
           k(kMethod) +
           ", ROW_NUMBER() OVER (ORDER BY payment_method), payment_method, NULL, NULL, NULL, NULL, NULL FROM "
           "(SELECT DISTINCT payment_method FROM payments pm WHERE (pm.is_deleted = 0 OR pm.is_deleted IS NULL) AND "
           "pm.payment_method IS NOT NULL AND pm.invoice_id IN (SELECT id FROM kept_ledger WHERE removed = 0))"
           // The page: the kept rows, newest first.
           " UNION ALL SELECT " +
           k(kPageRow) +
           ", ROW_NUMBER() OVER (ORDER BY created_at DESC, id DESC), id, NULL, NULL, NULL, NULL, NULL FROM (SELECT "
           "id, created_at FROM kept_ledger WHERE removed = 0 AND kept ORDER BY created_at DESC, id DESC LIMIT ?7 "
           "OFFSET ?8)) ORDER BY 1, 2";
}

using Totals = std::vector<std::vector<std::pair<std::optional<std::string>, double>>>;

// One totals row into the five measures.
void add_totals(Totals& out, const db::Statement& st) {
    std::optional<std::string> currency;
    if (!st.is_null(2)) currency = st.text(2);
    for (int m = 0; m < 5; ++m)
        if (!st.is_null(3 + m)) out[static_cast<std::size_t>(m)].emplace_back(currency, st.real(3 + m));
}

void write_totals(core::JsonWriter& w, const Totals& out) {
    static const char* const names[] = {"billed", "collected", "outstanding", "credit", "live_collected"};
    w.begin_object();
    for (std::size_t m = 0; m < std::size(names); ++m) {
        w.key(names[m]).begin_array();
        for (const auto& [currency, amount] : out[m]) {
            w.begin_object();
            w.key("currency").string(currency);
            w.key("amount").number(amount);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

}  // namespace

core::JsonText ledger_page(db::Pool& pool, const LedgerFilters& filters, std::int64_t limit, std::int64_t offset) {
    if (limit < 0 || offset < 0) throw core::refusal("PAGE_LIMIT_OFFSET_NEGATIVE");
    std::int64_t total = 0, drafts = 0, paid = 0, cancelled = 0, matching = 0;
    Totals all(5), shown(5);
    // Visits billed by more than one invoice, each group's numbers in the
    // ledger's order, the groups in the order their first appears.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::unordered_map<std::string, std::size_t> at;
    std::vector<std::string> cancelled_live;
    std::vector<std::pair<std::string, std::string>> cancelled_removed;
    std::vector<std::string> methods, ids;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(ledger_read());
        bind_filters(st, filters);
        st.bind(7, limit);
        st.bind(8, offset);
        while (st.step()) {
            switch (static_cast<Kind>(st.int64(0))) {
                case kCounts:
                    total = st.int64(2);
                    drafts = st.int64(3);
                    paid = st.int64(4);
                    cancelled = st.int64(5);
                    matching = st.int64(6);
                    break;
                case kAllTotals:
                    add_totals(all, st);
                    break;
                case kShownTotals:
                    add_totals(shown, st);
                    break;
                case kDuplicate: {
                    auto [it, fresh] = at.emplace(st.text(2), groups.size());
                    if (fresh) groups.push_back({st.text(2), {}});
                    groups[it->second].second.push_back(st.text(3));
                    break;
                }
                case kCancelledWithMoney:
                    if (st.int64(4))
                        cancelled_removed.emplace_back(st.text(2), st.text(3));
                    else
                        cancelled_live.push_back(st.text(2));
                    break;
                case kMethod:
                    methods.push_back(st.text(2));
                    break;
                case kPageRow:
                    ids.push_back(st.text(2));
                    break;
            }
        }
    }
    core::JsonWriter w;
    w.begin_object();
    w.key("counts").begin_object();
    w.key("total").integer(total);
    w.key("drafts").integer(drafts);
    // Issued and waiting for money: pending, sent, partial, overdue.
    w.key("pending").integer(total - drafts - paid - cancelled);
    w.key("paid").integer(paid);
    w.key("cancelled").integer(cancelled);
    w.end_object();
    w.key("matching").integer(matching);
    w.key("all");
    write_totals(w, all);
    w.key("shown");
    write_totals(w, shown);
    w.key("duplicates").begin_array();
    for (const auto& [visit, numbers] : groups) {
        w.begin_array();
        for (const auto& n : numbers) w.string(n);
        w.end_array();
    }
    w.end_array();
    w.key("cancelled_with_money").begin_array();
    for (const auto& number : cancelled_live) w.string(number);
    w.end_array();
    w.key("removed_cancelled_with_money").begin_array();
    for (const auto& [number, name] : cancelled_removed) {
        w.begin_object();
        w.key("invoice_number").string(number);
        w.key("patient_name").string(name);
        w.end_object();
    }
    w.end_array();
    w.key("methods").begin_array();
    for (const auto& m : methods) w.string(m);
    w.end_array();
    // The page's rows are read on a connection of their own, after this one
    // went back to the pool.
    w.key("rows").raw(list_invoices_by_ids(pool, ids).text);
    w.end_object();
    return w.take();
}

}  // namespace talvenora::billing
