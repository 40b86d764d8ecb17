/*
 * Builds the practice-wide treatment report and turns it into JSON. One query counts and sums
 * treatment items by status, the acceptance rate is worked out from those counts, and a second
 * query totals invoiced dental lines by currency. Both run on the same pooled connection and only
 * read. The report starts at zero, so a status without rows keeps a count and value of 0.
 */
#include <algorithm>

#include "dental/common.hpp"
#include "dental/treatment.hpp"

namespace talvenora::dental {

using core::Json;

Json to_json(const DentalReport& r) {
    Json totals = Json::array();
    for (const auto& b : r.billed_totals) {
        Json entry = Json::object();
        entry["currency"] = opt_json(b.currency);
        entry["amount"] = real_json(b.amount);
        totals.push_back(std::move(entry));
    }
    Json j = Json::object();
    j["planned_count"] = r.planned_count;
    j["approved_count"] = r.approved_count;
    j["completed_count"] = r.completed_count;
    j["cancelled_count"] = r.cancelled_count;
    j["planned_value"] = real_json(r.planned_value);
    j["approved_value"] = real_json(r.approved_value);
    j["completed_value"] = real_json(r.completed_value);
    j["acceptance_rate"] = real_json(r.acceptance_rate);
    j["billed_totals"] = std::move(totals);
    return j;
}

DentalReport get_dental_report(db::Pool& pool) {
    DentalReport r;
    auto conn = pool.acquire();
    {
        // The join drops items whose patient is deleted or has no row. SUM skips NULL costs, so an
        // item without a cost raises the count but not the value; COALESCE covers a group with no
        // costs at all.
        auto st = conn->prepare(
            "SELECT dti.status AS status, COUNT(*) AS cnt, CAST(COALESCE(SUM(dti.cost), 0) AS REAL) AS val FROM "
            "dental_treatment_items dti JOIN patients p ON p.id = dti.patient_id WHERE dti.is_deleted = 0 AND "
            "(p.is_deleted = 0 OR p.is_deleted IS NULL) GROUP BY dti.status");
        while (st.step()) {
            const std::string status = st.text(0);
            const std::int64_t count = st.int64(1);
            const double value = st.real(2);
            // Statuses match by exact text; a row with any other status adds to no figure.
            if (status == "planned") {
                r.planned_count = count;
                r.planned_value = value;
            } else if (status == "approved") {
                r.approved_count = count;
                r.approved_value = value;
            } else if (status == "completed") {
                r.completed_count = count;
                r.completed_value = value;
            } else if (status == "cancelled") {
                r.cancelled_count = count;
            }
        }
    }
    const std::int64_t accepted = r.approved_count + r.completed_count;
    // Cancelled items stay out of both sides. With 5 planned, 2 approved and 3 completed, accepted
    // is 5 and proposed 10, giving 0.5; the check below yields 0 when nothing was proposed.
    const std::int64_t proposed = r.planned_count + accepted;
    r.acceptance_rate = proposed > 0 ? static_cast<double>(accepted) / static_cast<double>(proposed) : 0.0;

    // Revenue counts lines of invoices that are live, not withdrawn and not
    // cancelled; a payment does not keep a cancelled invoice in the totals.
    auto st = conn->prepare(
        "SELECT NULLIF(TRIM(UPPER(i.currency)), '') AS bucket, CAST(COALESCE(SUM(ii.total), 0) AS REAL) AS amount "
        "FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id WHERE ii.item_type = 'dental_treatment' AND "
        "(ii.is_deleted = 0 OR ii.is_deleted IS NULL) AND (COALESCE(i.is_deleted, 0) = 0 AND "
        "COALESCE(i.withdrawal, 0) = 0 AND i.status <> 'cancelled') GROUP BY bucket");
    while (st.step()) r.billed_totals.push_back(CurrencyAmount{st.optional_text(0), st.real(1)});
    // Codes ascend and the bucket without one goes last: EUR, USD, none. Two entries without a
    // currency compare as equal, which keeps the ordering valid for the sort.
    std::stable_sort(r.billed_totals.begin(), r.billed_totals.end(),
                     [](const CurrencyAmount& a, const CurrencyAmount& b) {
                         if (!a.currency || !b.currency) return a.currency.has_value() && !b.currency.has_value();
                         return *a.currency < *b.currency;
                     });
    return r;
}

}  // namespace talvenora::dental
