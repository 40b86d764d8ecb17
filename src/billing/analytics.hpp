// Read-only money and appointment figures for the dashboard and the reports.
// Money is never added across currencies: revenue is a list with one entry
// per invoice currency found. Every window is a text comparison of dates
// against a start and an exclusive end ("2026-05-01", "2026-06-01").
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::billing {

// One currency bucket of a money total; currency null for payments whose
// invoice has no currency (or only blanks). The amount is the unrounded sum.
struct CurrencyAmount {
    std::optional<std::string> currency;
    double amount = 0;
};

// Payments dated in [start, end), live, whatever the state of their invoice,
// summed per trimmed upper-cased invoice currency; codes in ascending byte
// order, the null bucket last. A database failure comes out as the db::DbError
// it is: a refusal when it carries a code of its own, otherwise a fault.
std::vector<CurrencyAmount> revenue_by_currency_between(db::Pool& pool, const std::string& start,
                                                        const std::string& end);

// (first day, first day of the next month) of the month `offset` months
// before the current UTC month, as "YYYY-MM-DD" texts.
std::pair<std::string, std::string> month_window(int offset);

// Sets out[key] to an array of {currency, amount} objects in list order
// (amount null when not finite).
void serialize_currency_amounts(core::Json& out, const std::string& key, const std::vector<CurrencyAmount>& list);

core::Json get_dashboard_stats(db::Pool& pool);
core::Json get_revenue_stats(db::Pool& pool);
core::Json get_monthly_trends(db::Pool& pool);
core::Json get_financial_trends(db::Pool& pool);

// The reports page's figures of the period [date_from, date_to] (both days
// included, compared as texts), or of all time when neither is given; one
// without the other is refused. Nothing is added across currencies: each
// row keeps its invoices' currency as stored, for the page to group.
//   "invoices": per (status, currency) of the live invoices of patients not
//     removed, issued in the period: count, total, outstanding (what is still
//     owed, per invoice never below 0), credit (what was paid beyond the
//     total) and collected (an invoice's live payments, or the amount it
//     recorded when it came from an older version with unexplained gaps);
//   "removed_collected": per currency, what removed patients' invoices of
//     the period collected;
//   "appointments": per (status, type) of the live appointments dated in it;
//   "new_patients": of the live patients created in it (by their local
//     creation day): the count, per trimmed gender, per age group on the
//     local today ("Unknown" for no date of birth) and the cities whose
//     count reaches the eighth largest (ties kept, for the page to order).
core::Json get_report_figures(db::Pool& pool, const std::optional<std::string>& date_from,
                              const std::optional<std::string>& date_to);

// The ten patients with the most completed visits (ties by id), with every
// payment on their invoices per currency and their completed visits' material cost.
core::Json get_patient_cost_analysis(db::Pool& pool);
// The five most frequent (appointment type, service name) pairs of the
// window [date_from, day after date_to) when both are given, else of the
// current local month; cancelled visits left out.
core::Json get_top_services(db::Pool& pool, const std::optional<std::string>& date_from,
                            const std::optional<std::string>& date_to);

// Material figures of visits: monthly usage (oldest month first), where one
// item went, what upcoming visits reserve, the most used items, and how many
// times each active service can still be performed from free stock.
core::Json get_monthly_material_usage(db::Pool& pool, int months);
core::Json get_material_usage_traceability(db::Pool& pool, const std::string& item_id, const std::string& date_from,
                                           const std::string& date_to);
core::Json get_upcoming_reservations(db::Pool& pool, int days_ahead);
// Its read, bound to the window's first and last day: it walks only the
// window's entries of an index, never the appointments' rows.
extern const char* const kUpcomingReservationsSql;
core::Json get_top_used_materials(db::Pool& pool, int limit, const std::string& date_from, const std::string& date_to);
core::Json get_service_capacity_overview(db::Pool& pool);
// floor(max(stock - reserved, 0) / needed), not-a-number as 0, saturated to 32 bits.
int service_capacity(double stock, double reserved, double needed);

// Appointments projected for next month from the monthly totals in month
// order: the least-squares line through the last three (fewer when fewer),
// evaluated one month on; below 0 or not a number gives 0; truncated and
// saturated into 32 bits.
int project_next_month(const std::vector<std::int64_t>& totals);

}  // namespace talvenora::billing
