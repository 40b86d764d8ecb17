#include <string>

#include "billing/ledger.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"

namespace talvenora::billing {

core::JsonText search_invoices(db::Pool& pool, const std::string& query, const std::vector<std::string>& statuses,
                               std::int64_t limit) {
    if (limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    // The ledger's own rows (get_invoices: live, not of a removed patient),
    // newest first, cut at the limit before any detail is read.
    std::string sql =
        "SELECT id FROM invoices WHERE (is_deleted = 0 OR is_deleted IS NULL) AND patient_id NOT IN (SELECT id FROM "
        "patients WHERE is_deleted = 1) AND (casefold(invoice_number) LIKE ?1 ESCAPE '\\' OR casefold(status) LIKE ?1 "
        "ESCAPE '\\'";
    if (!statuses.empty()) {
        sql += " OR status IN (";
        for (std::size_t i = 0; i < statuses.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 3);
        sql += ")";
    }
    sql += ") ORDER BY created_at DESC LIMIT ?2";
    std::vector<std::string> ids;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        st.bind(1, "%" + db::escape_like(db::fold_case(db::bounded_search_text(query))) + "%");
        st.bind(2, limit);
        for (std::size_t i = 0; i < statuses.size(); ++i) st.bind(static_cast<int>(i + 3), statuses[i]);
        while (st.step()) ids.push_back(st.text(0));
    }
    core::JsonWriter w;
    w.begin_array();
    for (const auto& id : ids) {
        try {
            w.raw(get_invoice(pool, id).text);
        } catch (const core::CommandError&) {
            // Removed since it was found: the answer holds the invoices still there.
        }
    }
    w.end_array();
    return w.take();
}

}  // namespace talvenora::billing
