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

// Per-currency totals of the rows `scope` keeps, for the live and the removed
// patients' rows alike (the latter count only in what was collected). A
// currency appears in a measure only when some row of that measure has it.
void write_totals(core::JsonWriter& w, db::Connection& conn, const std::string& scope, const LedgerFilters* filters) {
    const std::string counted = "removed = 0 AND status <> 'cancelled'";
    auto st = conn.prepare(ledger_cte() + "SELECT currency, SUM(CASE WHEN " + counted + " THEN total END), " +
                           "SUM(collected), SUM(CASE WHEN " + counted + " THEN MAX(balance, 0) END), SUM(CASE WHEN " +
                           counted + " THEN MAX(-balance, 0) END), SUM(CASE WHEN " + counted +
                           " THEN collected END) FROM ledger WHERE removed IN (0, 1) AND " + scope +
                           " GROUP BY currency ORDER BY currency");
    if (filters) bind_filters(st, *filters);
    struct Measure {
        const char* name;
        int column;
    };
    const Measure measures[] = {
        {"billed", 1}, {"collected", 2}, {"outstanding", 3}, {"credit", 4}, {"live_collected", 5}};
    std::vector<std::vector<std::pair<std::optional<std::string>, double>>> out(std::size(measures));
    while (st.step()) {
        std::optional<std::string> currency;
        if (!st.is_null(0)) currency = st.text(0);
        for (std::size_t m = 0; m < std::size(measures); ++m)
            if (!st.is_null(measures[m].column)) out[m].emplace_back(currency, st.real(measures[m].column));
    }
    w.begin_object();
    for (std::size_t m = 0; m < std::size(measures); ++m) {
        w.key(measures[m].name).begin_array();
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
    const std::string cte = ledger_cte();
    std::vector<std::string> ids;
    core::JsonWriter w;
    w.begin_object();
    {
        auto conn = pool.acquire();
        {
            auto st = conn->prepare(cte +
                                    "SELECT COUNT(*), COALESCE(SUM(status = 'draft'), 0), COALESCE(SUM(status = "
                                    "'paid'), 0), COALESCE(SUM(status = 'cancelled'), 0) FROM ledger WHERE "
                                    "removed = 0");
            st.step();
            const std::int64_t total = st.int64(0), drafts = st.int64(1), paid = st.int64(2), cancelled = st.int64(3);
            w.key("counts").begin_object();
            w.key("total").integer(total);
            w.key("drafts").integer(drafts);
            // Issued and waiting for money: pending, sent, partial, overdue.
            w.key("pending").integer(total - drafts - paid - cancelled);
            w.key("paid").integer(paid);
            w.key("cancelled").integer(cancelled);
            w.end_object();
        }
        {
            auto st = conn->prepare(cte + "SELECT COUNT(*) FROM ledger WHERE removed = 0 AND " + kFiltered);
            bind_filters(st, filters);
            st.step();
            w.key("matching").integer(st.int64(0));
        }
        w.key("all");
        write_totals(w, *conn, "1", nullptr);
        w.key("shown");
        write_totals(w, *conn, kFiltered, &filters);
        {
            // Visits billed by more than one invoice, each group's numbers in
            // the ledger's order, the groups in the order their first appears.
            const std::string billing_a_visit =
                "removed = 0 AND status <> 'cancelled' AND appointment_id IS NOT NULL AND appointment_id <> ''";
            auto st =
                conn->prepare(cte + "SELECT appointment_id, number FROM ledger WHERE " + billing_a_visit +
                              " AND appointment_id IN (SELECT appointment_id FROM ledger WHERE " + billing_a_visit +
                              " GROUP BY appointment_id HAVING COUNT(*) > 1) ORDER BY "
                              "created_at DESC");
            std::vector<std::pair<std::string, std::vector<std::string>>> groups;
            std::unordered_map<std::string, std::size_t> at;
            while (st.step()) {
                auto [it, fresh] = at.emplace(st.text(0), groups.size());
                if (fresh) groups.push_back({st.text(0), {}});
                groups[it->second].second.push_back(st.text(1));
            }
            w.key("duplicates").begin_array();
            for (const auto& [visit, numbers] : groups) {
                w.begin_array();
                for (const auto& n : numbers) w.string(n);
                w.end_array();
            }
            w.end_array();
        }
        {
            auto st = conn->prepare(cte +
                                    "SELECT number, name, removed FROM ledger WHERE status = 'cancelled' AND "
                                    "held > 0 AND removed IN (0, 1) ORDER BY created_at DESC");
            std::vector<std::pair<std::string, std::string>> live, removed;
            while (st.step()) (st.int64(2) ? removed : live).emplace_back(st.text(0), st.text(1));
            w.key("cancelled_with_money").begin_array();
            for (const auto& [number, name] : live) w.string(number);
            w.end_array();
            w.key("removed_cancelled_with_money").begin_array();
            for (const auto& [number, name] : removed) {
                w.begin_object();
                w.key("invoice_number").string(number);
                w.key("patient_name").string(name);
                w.end_object();
            }
            w.end_array();
        }
        {
            auto st = conn->prepare(cte +
                                    "SELECT DISTINCT payment_method FROM payments pm WHERE (pm.is_deleted = 0 "
                                    "OR pm.is_deleted IS NULL) AND pm.payment_method IS NOT NULL AND "
                                    "pm.invoice_id IN (SELECT id FROM ledger WHERE removed = 0) ORDER BY "
                                    "payment_method");
            w.key("methods").begin_array();
            while (st.step()) w.string(st.text(0));
            w.end_array();
        }
        {
            auto st = conn->prepare(cte + "SELECT id FROM ledger WHERE removed = 0 AND " + kFiltered +
                                    " ORDER BY created_at DESC, id DESC LIMIT ?7 OFFSET ?8");
            bind_filters(st, filters);
            st.bind(7, limit);
            st.bind(8, offset);
            while (st.step()) ids.push_back(st.text(0));
        }
    }
    // The page's rows are read on a connection of their own, after this one
    // went back to the pool.
    w.key("rows").raw(list_invoices_by_ids(pool, ids).text);
    w.end_object();
    return w.take();
}

}  // namespace talvenora::billing
