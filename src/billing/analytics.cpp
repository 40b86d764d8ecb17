/*
 * Computes the practice's figures from the database and returns them as JSON: counts of visits and
 * patients, revenue, material costs, trends and stock capacity. Months become half-open windows of
 * date texts, which the statements compare as strings, and revenue stays split by currency. The
 * six-month views go through shared_month_figures, which lets simultaneous callers share one read;
 * the other functions run their own statements. Helpers that take the pool acquire their own
 * connection, so callers finish with them before acquiring one. Numbers are made fit for JSON on
 * the way out.
 */
#include "billing/analytics.hpp"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <tuple>

#include "billing/derivation.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/natural_key.hpp"
#include "db/sqlite.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// Begins with AND, so it can only follow a WHERE that already has a condition. Its column carries
// no table alias, which suits statements over a single table. A NULL flag counts as not deleted.
constexpr const char* kLive = " AND (is_deleted = 0 OR is_deleted IS NULL)";

struct YearMonth {
    long long year;
    int month;  // 1..12
};

// Counts months from year 0, so that stepping over a year end is plain subtraction; a negative k
// goes forward. For February 2024 and k = 5 the index is 24289 - 5 = 24284, which gives year 2023
// and month 24284 - 24276 + 1 = 9.
YearMonth months_back(YearMonth ym, int k) {
    const long long index = ym.year * 12 + (ym.month - 1) - k;
    // Integer division rounds towards zero, so a negative index needs its own form to round down.
    // Index -1 gives year -1 and month 12, the month before January of year 0.
    const long long y = index >= 0 ? index / 12 : -((-index + 11) / 12);
    return {y, static_cast<int>(index - y * 12) + 1};
}

// The zero padding matters beyond looks: windows are compared as texts, and only fixed widths make
// text order equal date order, as with "2024-09" before "2024-10".
std::string month_label(YearMonth ym) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02d", ym.year, ym.month);
    return buf;
}

// The end is the first day of the next month and is not part of the window, so no month length is
// needed. December 2024 gives "2024-12-01" and "2025-01-01".
std::pair<std::string, std::string> window_of(YearMonth ym) {
    return {month_label(ym) + "-01", month_label(months_back(ym, -1)) + "-01"};
}

// localtime_r writes into the caller's own buffer, so commands running at the same time do not
// overwrite each other's result as they could with localtime.
std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string local_date(std::time_t t) {
    const std::tm tm = local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Reads core::Clock and not the system clock directly, so the local dates here and the UTC month
// in month_window rest on the same source of time.
std::time_t now_t() {
    return std::chrono::system_clock::to_time_t(core::Clock::now());
}

YearMonth local_month() {
    const std::tm tm = local_tm(now_t());
    return {tm.tm_year + 1900LL, tm.tm_mon + 1};
}

// Clamps instead of wrapping: a count of 3000000000 becomes 2147483647 and not a negative number.
int saturate32(std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// JSON has no NaN or infinity, so a figure that is not finite goes out as null.
Json number(double x) {
    return std::isfinite(x) ? Json(x) : Json(nullptr);
}

// Runs one statement bound with texts and reads its first column of the first row.
template <class Read>
auto scalar(db::Pool& pool, const std::string& sql, const std::vector<std::string>& binds, Read read) {
    {
        // The statement is declared after the connection and is therefore destroyed first, before
        // the connection is given up.
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
        // The result of the step is not looked at, so the statement must be one that yields a row
        // whatever the data, such as an aggregate without GROUP BY.
        st.step();
        return read(st);
    }
}

int count(db::Pool& pool, const std::string& sql, const std::vector<std::string>& binds = {}) {
    return saturate32(scalar(pool, sql, binds, [](db::Statement& st) { return st.int64(0); }));
}

// Appointments in [start, end) with the given extra condition (may be empty).
int appointments_in(db::Pool& pool, const std::pair<std::string, std::string>& w, const std::string& condition) {
    return count(pool, "SELECT COUNT(*) FROM appointments WHERE date >= ? AND date < ?" + condition + kLive,
                 {w.first, w.second});
}

// A column that must hold text; NULL fails the command as a decoding error.
std::string required_text(const db::Statement& st, int index) {
    if (st.is_null(index)) throw db::DbError("column " + st.column_name(index) + " is NULL");
    return st.text(index);
}

// Known codes in ascending byte order, the bucket without a currency last.
void sort_buckets(std::vector<CurrencyAmount>& list) {
    std::sort(list.begin(), list.end(), [](const CurrencyAmount& a, const CurrencyAmount& b) {
        // Reached when at least one side has no currency. Two entries without one compare as
        // equal, which std::sort needs for a consistent order.
        if (!a.currency || !b.currency) return a.currency.has_value() && !b.currency.has_value();
        return *a.currency < *b.currency;
    });
}

// The (bucket, amount) rows of a payment statement already bound.
std::vector<CurrencyAmount> read_buckets(db::Statement& st) {
    // Expects the bucket in the first column and the amount in the second. The statement is left
    // stepped to its end, so a caller that wants to use it again must reset it first.
    std::vector<CurrencyAmount> out;
    while (st.step()) out.push_back({st.optional_text(0), st.real(1)});
    sort_buckets(out);
    return out;
}

// The currency is the invoice's, trimmed and upper-cased, so " eur" and "EUR" share a bucket, and
// an empty or missing one becomes NULL. Callers append the WHERE part, including the test for
// deleted payments, and "GROUP BY bucket". The cast makes a sum of whole numbers a REAL as well.
constexpr const char* kBucketSelect =
    "SELECT NULLIF(TRIM(UPPER(i.currency)), '') AS bucket, CAST(COALESCE(SUM(p.amount), 0) AS REAL) AS amount "
    "FROM payments p JOIN invoices i ON i.id = p.invoice_id ";

// Percent change against the size of the earlier value: from 8 to 10 is 25, and from -50 to 50 is
// 200, because the absolute value keeps the sign of the change. From 0 there is no ratio, so a
// rise counts as 100 and anything else as 0.
double growth_rate(double now, double before) {
    if (before != 0) return (now - before) / std::fabs(before) * 100;
    return now > 0 ? 100 : 0;
}

// The figures of several months, each read by one statement over every
// window at once: a row is visited once, not once per month and measure.
// A window holds the dates d with start <= d < end, compared as texts, as
// the per-month statements compare them.
struct MonthFigures {
    // The zeros are real answers: a month without rows gets no row from the grouped statements and
    // keeps them. `attended` counts visits that are neither cancelled nor no-show, so it includes
    // those still to come.
    std::int64_t total = 0, completed = 0, cancelled = 0, no_show = 0, attended = 0;
    std::vector<CurrencyAmount> revenue;
    // The materials used in the month's live visits: how much, at what cost
    // and how many different items.
    double used = 0, cost = 0;
    std::int64_t items = 0;
};

// "WITH w(k, s, e) AS (VALUES (?, ?, ?), ...)" for `windows`, bound from 1;
// k is the window's index.
std::string windows_cte(std::size_t n) {
    // Needs at least one window, since VALUES without a row is not valid SQL; callers check for an
    // empty list first. For two windows the text holds six parameters, which take the numbers 1 to
    // 6.
    std::string sql = "WITH w(k, s, e) AS (VALUES ";
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + std::string("(?, ?, ?)");
    return sql + ") ";
}
void bind_windows(db::Statement& st, const std::vector<std::pair<std::string, std::string>>& windows) {
    // The order index, start, end has to match the columns k, s, e of windows_cte. The index comes
    // back in the result rows and tells which month a row belongs to.
    int at = 1;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        st.bind(at++, static_cast<std::int64_t>(i));
        st.bind(at++, windows[i].first);
        st.bind(at++, windows[i].second);
    }
}

std::vector<MonthFigures> month_figures(db::Pool& pool, const std::vector<std::pair<std::string, std::string>>& windows,
                                        bool with_money) {
    std::vector<MonthFigures> out(windows.size());
    // An empty list must end here, before windows_cte would build a VALUES list with no rows.
    if (windows.empty()) return out;
    {
        auto conn = pool.acquire();
        const std::string cte = windows_cte(windows.size());
        {
            // A comparison yields 1 or 0 in SQLite, so summing it counts the rows where it holds,
            // and one pass gives all five counts. The join puts a visit into each window that
            // contains its date.
            auto st = conn->prepare(
                cte +
                "SELECT w.k, COUNT(*), SUM(a.status = 'completed'), SUM(a.status = 'cancelled'), "
                "SUM(a.status = 'no-show'), SUM(a.status NOT IN ('cancelled', 'no-show')) FROM w JOIN "
                "appointments a ON a.date >= w.s AND a.date < w.e WHERE (a.is_deleted = 0 OR a.is_deleted IS "
                "NULL) GROUP BY w.k");
            bind_windows(st, windows);
            while (st.step()) {
                auto& m = out.at(static_cast<std::size_t>(st.int64(0)));
                m.total = st.int64(1);
                m.completed = st.int64(2);
                m.cancelled = st.int64(3);
                m.no_show = st.int64(4);
                m.attended = st.int64(5);
            }
        }
        // Without money, the revenue and the materials keep their zeros and two statements are
        // saved.
        if (!with_money) return out;
        {
            // Money belongs to the month of the payment's date, whatever the invoice's own date.
            // Grouping by window and bucket gives one row per month and currency.
            auto st = conn->prepare(cte +
                                    "SELECT w.k, NULLIF(TRIM(UPPER(i.currency)), '') AS bucket, "
                                    "CAST(COALESCE(SUM(p.amount), 0) AS REAL) FROM w JOIN payments p ON "
                                    "p.payment_date >= w.s AND p.payment_date < w.e JOIN invoices i ON i.id = "
                                    "p.invoice_id WHERE COALESCE(p.is_deleted, 0) = 0 GROUP BY w.k, bucket");
            bind_windows(st, windows);
            while (st.step())
                out.at(static_cast<std::size_t>(st.int64(0))).revenue.push_back({st.optional_text(1), st.real(2)});
            // The statement sets no order of its own, so the currencies are sorted here, month by
            // month.
            for (auto& m : out) sort_buckets(m.revenue);
        }
        {
            // Materials are counted for live visits of any status, not just completed ones, so
            // this cost can differ from the one in get_revenue_stats. An item used in several
            // visits of a month counts once in the number of items.
            auto st = conn->prepare(cte +
                                    "SELECT w.k, CAST(COALESCE(SUM(u.quantity_used), 0) AS REAL), "
                                    "CAST(COALESCE(SUM(u.quantity_used * u.unit_cost), 0) AS REAL), COUNT(DISTINCT "
                                    "u.item_id) FROM w JOIN appointments a ON a.date >= w.s AND a.date < w.e JOIN "
                                    "appointment_materials_used u ON u.appointment_id = a.id WHERE (u.is_deleted "
                                    "= 0 OR u.is_deleted IS NULL) AND (a.is_deleted = 0 OR a.is_deleted IS NULL) "
                                    "GROUP BY w.k");
            bind_windows(st, windows);
            while (st.step()) {
                auto& m = out.at(static_cast<std::size_t>(st.int64(0)));
                m.used = st.real(1);
                m.cost = st.real(2);
                m.items = st.int64(3);
            }
        }
    }
    return out;
}

// The six months' figures the dashboard's two trends and its materials' usage
// read (counts, money in and the materials used), asked for by all three at
// the same moment when the dashboard opens. A caller that asks while the same
// months of the same database are being read waits for that read and takes
// its figures instead of reading the rows a second time. Nothing outlives the read: a call that starts after it
// ended reads the rows again, so no write is ever missed by a later call. The
// lock is held only to look up or drop the read in progress, never during it.
std::vector<MonthFigures> shared_month_figures(db::Pool& pool,
                                               const std::vector<std::pair<std::string, std::string>>& windows) {
    using Key = std::tuple<const db::Pool*, std::vector<std::pair<std::string, std::string>>>;
    using Result = std::shared_future<std::vector<MonthFigures>>;
    // Both statics are shared by all callers in the process, and the mutex guards the map. An
    // entry exists only while its read is running.
    static std::mutex mutex;
    static std::map<Key, Result> reading;
    // The windows are part of the key, so a caller asking just after a month has changed does not
    // receive the figures of the earlier six months.
    const Key key{&pool, windows};
    std::promise<std::vector<MonthFigures>> mine;
    {
        std::unique_lock lock(mutex);
        if (auto it = reading.find(key); it != reading.end()) {
            Result theirs = it->second;
            // The lock must go before the wait: the reading thread needs it to drop its entry
            // before it publishes, so waiting with it held would block both for good.
            lock.unlock();
            // Returns a copy of the reader's figures, or throws the reader's exception, so
            // everyone who joined a failed read fails in the same way.
            return theirs.get();
        }
        // Looking up and entering happen under one hold of the lock; otherwise two callers could
        // both find nothing and both start reading.
        reading.emplace(key, mine.get_future().share());
    }
    auto done = [&] {
        const std::lock_guard lock(mutex);
        reading.erase(key);
    };
    try {
        auto figures = month_figures(pool, windows, true);
        // The entry is dropped before the result is published, so a caller arriving later starts a
        // fresh read. Those already waiting hold their own copy of the future and are not affected
        // by the removal.
        done();
        mine.set_value(figures);
        return figures;
    } catch (...) {
        done();
        // The waiting callers need the exception too. If the promise were destroyed unset, they
        // would see a broken promise in place of the real cause.
        mine.set_exception(std::current_exception());
        throw;
    }
}

// The six local months ending with the current one, oldest first.
std::vector<YearMonth> last_six_months() {
    // The current month is read once and the others are counted from it, so the six are
    // consecutive even when the month changes during the loop.
    const YearMonth current = local_month();
    std::vector<YearMonth> months;
    for (int k = 5; k >= 0; --k) months.push_back(months_back(current, k));
    return months;
}
std::vector<std::pair<std::string, std::string>> windows_of(const std::vector<YearMonth>& months) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& ym : months) out.push_back(window_of(ym));
    return out;
}

}  // namespace

// The start is included and the end is not, so a pair from window_of covers exactly one month.
// Payments count by their own date and by their own deletion flag.
std::vector<CurrencyAmount> revenue_by_currency_between(db::Pool& pool, const std::string& start,
                                                        const std::string& end) {
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string(kBucketSelect) +
                                "WHERE p.payment_date >= ? AND p.payment_date < ? AND COALESCE(p.is_deleted, 0) = 0 "
                                "GROUP BY bucket");
        st.bind(1, start).bind(2, end);
        return read_buckets(st);
    }
}

// Counts months on the UTC date, whereas local_month uses the computer's zone; near a month's end
// the two can name different months. Offset 0 is the current month and 1 the one before.
std::pair<std::string, std::string> month_window(int offset) {
    const std::string today = core::utc_date(core::Clock::now());
    // Cuts the text from its end, where "-MM-DD" has a fixed length: for "2025-03-14" the year is
    // the first four characters and the month the two at position 5. A year with more digits would
    // still be read whole.
    const YearMonth ym{std::stoll(today.substr(0, today.size() - 6)), std::stoi(today.substr(today.size() - 5, 2))};
    return window_of(months_back(ym, offset));
}

// The bucket without a currency is written with a null currency and not left out, so no revenue
// vanishes from the list.
void serialize_currency_amounts(Json& out, const std::string& key, const std::vector<CurrencyAmount>& list) {
    Json arr = Json::array();
    for (const auto& c : list) {
        Json o = Json::object();
        o["currency"] = c.currency ? Json(*c.currency) : Json(nullptr);
        o["amount"] = number(c.amount);
        arr.push_back(std::move(o));
    }
    out[key] = std::move(arr);
}

Json get_dashboard_stats(db::Pool& pool) {
    const std::time_t now = now_t();
    const std::tm tm = local_tm(now);
    // tm_wday starts with Sunday as 0; the shift makes Monday the first day. Sunday gives (0 + 6)
    // % 7 = 6 and Monday gives 0.
    const int since_monday = (tm.tm_wday + 6) % 7;
    const std::time_t week_start = now - static_cast<std::time_t>(since_monday) * 86400;
    // 604800 seconds are seven days, so the end is the next Monday, which appointments_in leaves
    // out.
    const std::pair<std::string, std::string> week{local_date(week_start), local_date(week_start + 604800)};
    const auto month = window_of(local_month());

    Json out = Json::object();
    // The condition that holds for every row is there to give the AND at the start of kLive
    // something to follow.
    out["total_patients"] = count(pool, std::string("SELECT COUNT(*) FROM patients WHERE 1 = 1") + kLive);
    out["active_patients"] =
        count(pool, std::string("SELECT COUNT(*) FROM patients WHERE (is_active = 1 OR is_active IS NULL)") + kLive);
    out["todays_appointments"] =
        count(pool, std::string("SELECT COUNT(*) FROM appointments WHERE date = ? AND status != 'cancelled'") + kLive,
              {local_date(now)});
    // Only cancelled visits are left out of today's and the week's counts; no-shows stay in.
    out["weeks_appointments"] = appointments_in(pool, week, " AND status != 'cancelled'");
    out["completed_this_month"] = appointments_in(pool, month, " AND status = 'completed'");
    out["cancelled_this_month"] = appointments_in(pool, month, " AND status = 'cancelled'");
    return out;
}

Json get_revenue_stats(db::Pool& pool) {
    const auto w = window_of(local_month());
    // Done before the connection below is acquired, because this call takes one from the pool
    // itself.
    const auto revenue = revenue_by_currency_between(pool, w.first, w.second);
    double total = 0;
    std::int64_t completed = 0;
    {
        auto conn = pool.acquire();
        auto ids = conn->prepare(std::string("SELECT id FROM appointments WHERE date >= ? AND date < ? AND status = "
                                             "'completed'") +
                                 kLive);
        ids.bind(1, w.first).bind(2, w.second);
        // Prepared once and run again for each completed visit found by the first statement; both
        // work on the same connection.
        auto cost = conn->prepare(std::string("SELECT CAST(COALESCE(SUM(quantity_used * unit_cost), 0) AS REAL) FROM "
                                              "appointment_materials_used WHERE appointment_id = ?") +
                                  kLive);
        while (ids.step()) {
            // Visits without materials are counted as well and pull the average down: costs of 10,
            // 20 and 0 over three visits give 10 per visit.
            ++completed;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset has to come first.
            cost.reset();
            cost.bind(1, ids.text(0));
            cost.step();
            total += cost.real(0);
        }
    }
    Json out = Json::object();
    serialize_currency_amounts(out, "revenue_by_currency", revenue);
    out["total_cost_this_month"] = number(total);
    out["completed_appointments_this_month"] = saturate32(completed);
    out["avg_cost_per_appointment"] = number(completed > 0 ? total / static_cast<double>(completed) : 0.0);
    return out;
}

Json get_monthly_trends(db::Pool& pool) {
    const auto months = last_six_months();
    const auto figures = shared_month_figures(pool, windows_of(months));
    Json out = Json::array();
    // Months and figures share their index, since the windows were built from this list in the
    // same order, oldest first.
    for (std::size_t i = 0; i < months.size(); ++i) {
        const MonthFigures& f = figures[i];
        Json m = Json::object();
        m["month"] = month_label(months[i]);
        m["appointments_count"] = saturate32(f.total);
        m["completed_count"] = saturate32(f.completed);
        m["cancelled_count"] = saturate32(f.cancelled);
        m["no_show_count"] = saturate32(f.no_show);
        serialize_currency_amounts(m, "revenue_by_currency", f.revenue);
        m["cost"] = number(f.cost);
        out.push_back(std::move(m));
    }
    return out;
}

// Fits a straight line through the last three totals at most and reads it one month further on.
// Expects the oldest first; earlier months have no influence.
int project_next_month(const std::vector<std::int64_t>& totals) {
    const std::size_t k = std::min<std::size_t>(totals.size(), 3);
    if (k == 0) return 0;
    double prediction;
    // A line needs two points: with one, the divisor of the slope below would be zero, so the
    // single value is carried forward.
    if (k == 1) {
        prediction = static_cast<double>(totals.back());
    } else {
        double sx = 0, sy = 0, sxy = 0, sxx = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const double x = static_cast<double>(i);
            const double y = static_cast<double>(totals[totals.size() - k + i]);
            sx += x;
            sy += y;
            sxy += x * y;
            sxx += x * x;
        }
        const double n = static_cast<double>(k);
        // Least squares over x = 0, 1, 2. Totals of 10, 14 and 15 give sums of 3, 39, 44 and 5, a
        // slope of (132 - 117) / (15 - 9) = 2.5 and an intercept of 10.5; at x = 3 that makes 18.
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double intercept = (sy - sx * slope) / n;
        prediction = slope * n + intercept;
    }
    // A steep fall can take the line below zero: 10, 5 and 0 lead to -5, which is reported as 0.
    if (std::isnan(prediction) || prediction < 0) return 0;
    // Converting a double outside the range of int is undefined behaviour, so the limit is tested
    // before the cast. The cast then drops the fraction.
    if (prediction >= 2147483647.0) return std::numeric_limits<int>::max();
    return static_cast<int>(prediction);
}

Json get_financial_trends(db::Pool& pool) {
    const auto months = last_six_months();
    const auto figures = shared_month_figures(pool, windows_of(months));
    Json series = Json::array();
    std::vector<std::int64_t> totals, completed, attended;
    for (std::size_t i = 0; i < months.size(); ++i) {
        const MonthFigures& f = figures[i];
        Json point = Json::object();
        point["month"] = month_label(months[i]);
        serialize_currency_amounts(point, "revenue_by_currency", f.revenue);
        point["cost"] = number(f.cost);
        series.push_back(std::move(point));
        totals.push_back(f.total);
        completed.push_back(f.completed);
        attended.push_back(f.attended);
    }
    const std::string new_patients =
        std::string("SELECT COUNT(*) FROM patients WHERE created_at >= ? AND created_at < ?") + kLive;
    // New patients are counted in UTC months, unlike the appointments in this answer, which follow
    // local months.
    const auto this_w = month_window(0);
    const auto last_w = month_window(1);
    const int new_now = count(pool, new_patients, {this_w.first, this_w.second});
    const int new_before = count(pool, new_patients, {last_w.first, last_w.second});

    // Index 5 is the current month, which may still be running, and 4 the one before. The fixed
    // indexes rely on last_six_months giving exactly six entries.
    const auto t5 = static_cast<double>(totals[5]);
    const auto t4 = static_cast<double>(totals[4]);
    const double appointment_growth = growth_rate(t5, t4);
    std::string trend = "stable";
    // The trend changes only beyond 5 percent either way: from 20 to 21 visits is exactly 5 and
    // stays "stable", and from 20 to 22 is "up". After a month without visits there is no ratio to
    // judge, so any visit at all means "up".
    if (t4 != 0) {
        if (appointment_growth > 5)
            trend = "up";
        else if (appointment_growth < -5)
            trend = "down";
    } else if (t5 > 0) {
        trend = "up";
    }
    double sum_t = 0, sum_c = 0, sum_a = 0;
    // The sums give a completion rate weighted by visits, not a mean of monthly rates: months of 1
    // out of 1 and 10 out of 20 make 11 / 21, about 52 percent, and not 75.
    for (std::size_t i = 0; i < totals.size(); ++i) {
        sum_t += static_cast<double>(totals[i]);
        sum_c += static_cast<double>(completed[i]);
        sum_a += static_cast<double>(attended[i]);
    }

    Json out = Json::object();
    out["monthly_series"] = std::move(series);
    out["current_month_appointments"] = saturate32(totals[5]);
    out["last_month_appointments"] = saturate32(totals[4]);
    out["appointment_growth_rate"] = number(appointment_growth);
    out["appointment_trend"] = trend;
    out["new_patients_this_month"] = new_now;
    out["new_patients_last_month"] = new_before;
    out["patient_growth_rate"] = number(growth_rate(new_now, new_before));
    out["projected_next_month_appointments"] = project_next_month(totals);
    out["avg_monthly_appointments_6mo"] = number(sum_t / 6);
    // The divisor also contains visits that have not taken place yet, so the current month's rate
    // tends to rise as its visits are completed. With none attended the rate is 0.
    out["completion_rate_current"] =
        number(attended[5] >= 1 ? static_cast<double>(completed[5]) / static_cast<double>(attended[5]) * 100 : 0.0);
    out["completion_rate_avg_6mo"] = number(sum_a >= 1 ? sum_c / sum_a * 100 : 0.0);
    return out;
}

Json get_patient_cost_analysis(db::Pool& pool) {
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        // The completed visits are counted per patient in one pass over the
        // completed appointments, not once per patient of the practice.
        auto top = conn->prepare(
            "SELECT p.id, p.first_name, p.last_name, c.n AS total_appointments FROM (SELECT a.patient_id AS id, "
            "COUNT(*) AS n FROM appointments a WHERE a.status = 'completed' AND (a.is_deleted = 0 OR a.is_deleted IS "
            "NULL) GROUP BY a.patient_id) c JOIN patients p ON p.id = c.id WHERE (p.is_deleted = 0 OR p.is_deleted IS "
            "NULL) ORDER BY total_appointments DESC, p.id ASC LIMIT 10");
        // This statement and the next run once for each of the ten patients at most, while `top`
        // is still being stepped on the same connection.
        auto revenue = conn->prepare(std::string(kBucketSelect) +
                                     "WHERE i.patient_id = ? AND COALESCE(p.is_deleted, 0) = 0 GROUP BY bucket");
        auto cost = conn->prepare(
            "SELECT CAST(COALESCE(SUM(u.quantity_used * u.unit_cost), 0) AS REAL) FROM appointment_materials_used u "
            "JOIN appointments a ON u.appointment_id = a.id WHERE a.patient_id = ? AND a.status = 'completed' "
            "AND (u.is_deleted = 0 OR u.is_deleted IS NULL) AND (a.is_deleted = 0 OR a.is_deleted IS NULL)");
        while (top.step()) {
            const std::string id = required_text(top, 0);
            const std::string name = required_text(top, 1) + " " + required_text(top, 2);
            const int visits = saturate32(top.int64(3));
            // The reset comes before the binding because read_buckets left the statement stepped
            // to its end for the previous patient.
            revenue.reset();
            revenue.bind(1, id);
            const auto buckets = read_buckets(revenue);
            cost.reset();
            cost.bind(1, id);
            cost.step();
            // The cost covers completed visits only, while the revenue takes in the live payments
            // on the patient's invoices, whatever visit they belong to.
            const double total_cost = cost.real(0);
            Json row = Json::object();
            row["patient_id"] = id;
            row["patient_name"] = name;
            row["total_appointments"] = visits;
            serialize_currency_amounts(row, "revenue_by_currency", buckets);
            row["total_cost"] = number(total_cost);
            row["avg_cost_per_visit"] = number(visits > 0 ? total_cost / visits : 0.0);
            out.push_back(std::move(row));
        }
    }
    return out;
}

namespace {

// The white space a trimmed text loses at either end.
constexpr const char* kTrimmed = "char(32, 9, 10, 11, 12, 13, 160)";

}  // namespace

Json get_report_figures(db::Pool& pool, const std::optional<std::string>& date_from,
                        const std::optional<std::string>& date_to) {
    // Both dates or neither: with a single date, the other parameter would be NULL and the
    // comparison would match no row at all.
    if (date_from.has_value() != date_to.has_value()) throw core::refusal("PERIOD_FIGURES_NEED_BOTH_DATES");
    // ?1 and ?2 hold the period's first and last day, both NULL for all time.
    // A period is a plain range on its column, so that a read over a dated
    // index walks only the period's part of it; all time is a condition that
    // holds for every row and still names both parameters.
    auto period = [&](const std::string& column) {
        // The column is pasted into the SQL as text, so it must be an expression written in this
        // code. Unlike the month windows, the last day is included here.
        return date_from ? "(" + column + " >= ?1 AND " + column + " <= ?2)"
                         : std::string("(?1 IS NULL AND ?2 IS NULL)");
    };
    Json out = Json::object();
    {
        auto conn = pool.acquire();
        // One snapshot for every figure, so that they agree with each other.
        conn->execute("BEGIN");
        // Declared after the connection and so destroyed before it: the transaction ends before
        // the connection is given up, also when a statement below throws.
        struct Finish {
            db::Connection& c;
            ~Finish() {
                try {
                    c.execute("COMMIT");
                } catch (const std::exception&) {
                    // Only reads ran in this transaction; a failed end loses nothing.
                }
            }
        } finish{*conn};
        // Dates that are absent are bound as NULL, which is what the all-time condition tests for.
        auto bind_period = [&](db::Statement& st) {
            st.bind(1, date_from);
            st.bind(2, date_to);
        };
        {
            // `collected` is the sum of an invoice's live payments, except where its derivation is
            // below the current level and its legacy row marks the payments as incomplete; there
            // the stored paid amount stands. Outstanding and credit are taken per invoice, so they
            // do not cancel out: 100 with 60 paid and 50 with 70 paid give 40 outstanding and 20
            // credit.
            auto st = conn->prepare(
                "WITH held AS (SELECT invoice_id, SUM(amount) AS amount FROM payments WHERE COALESCE(is_deleted, 0) "
                "= 0 GROUP BY invoice_id), inv AS (SELECT i.status AS status, i.currency AS currency, "
                "CAST(COALESCE(i.total, 0) AS REAL) AS total, CAST(COALESCE(i.amount_paid, 0) AS REAL) AS paid, "
                "ROUND(CASE WHEN COALESCE(i.derivation, 0) < " +
                std::to_string(kCurrentDerivationLevel) +
                " AND EXISTS (SELECT 1 FROM legacy_invoice_rows r WHERE r.invoice_id = i.id AND r.payments_complete "
                "= 0) THEN COALESCE(i.amount_paid, 0) ELSE COALESCE(h.amount, 0) END, 2) AS collected, "
                "(i.patient_id IN (SELECT id FROM patients WHERE is_deleted = 1)) AS removed FROM invoices i LEFT "
                "JOIN held h ON h.invoice_id = i.id WHERE (i.is_deleted = 0 OR i.is_deleted IS NULL) AND " +
                period("i.issue_date") +
                ") SELECT removed, status, currency, COUNT(*), SUM(total), SUM(MAX(total - paid, 0)), "
                "SUM(MAX(paid - total, 0)), SUM(collected) FROM inv WHERE removed IN (0, 1) GROUP BY removed, "
                "status, currency ORDER BY removed, status, currency");
            bind_period(st);
            Json invoices = Json::array();
            Json removed = Json::array();
            while (st.step()) {
                const Json currency = st.is_null(2) ? Json(nullptr) : Json(st.text(2));
                // Invoices of deleted patients are kept apart, and only what was collected on them
                // is reported. The rows are grouped by status too, so one currency can appear in
                // several entries.
                if (st.int64(0) != 0) {
                    removed.push_back({{"currency", currency}, {"amount", number(st.real(7))}});
                    continue;
                }
                Json row = Json::object();
                // A missing status stays null. The currency is likewise passed on as stored,
                // without the trimming and upper-casing that the revenue buckets use.
                row["status"] = st.is_null(1) ? Json(nullptr) : Json(st.text(1));
                row["currency"] = currency;
                row["count"] = st.int64(3);
                row["total"] = number(st.real(4));
                row["outstanding"] = number(st.real(5));
                row["credit"] = number(st.real(6));
                row["collected"] = number(st.real(7));
                invoices.push_back(std::move(row));
            }
            out["invoices"] = std::move(invoices);
            out["removed_collected"] = std::move(removed);
        }
        {
            // A missing status or type is folded into the empty text, so both fall into the same
            // group. The numbers after GROUP BY and ORDER BY refer to the result's columns.
            auto st = conn->prepare(
                "SELECT COALESCE(status, ''), COALESCE(appointment_type, ''), COUNT(*) FROM appointments WHERE "
                "(is_deleted = 0 OR is_deleted IS NULL) AND " +
                period("date") + " GROUP BY 1, 2 ORDER BY 1, 2");
            bind_period(st);
            Json rows = Json::array();
            while (st.step()) {
                rows.push_back({{"status", st.text(0)}, {"appointment_type", st.text(1)}, {"count", st.int64(2)}});
            }
            out["appointments"] = std::move(rows);
        }
        {
            // The new patients of the period by their creation's local day
            // (a creation time that is no time keeps its first ten characters).
            const std::string created = "COALESCE(date(created_at, 'localtime'), substr(created_at, 1, 10))";
            Json figures = Json::object();
            figures["count"] = 0;
            // Each new patient's gender, age group and city are read in one
            // pass over the patients; the three counts are taken from those
            // rows, told apart by their first column (0 gender, 1 age group,
            // 2 city). Whole years are on today's local date: a birth date of
            // another shape than YYYY-MM-DD counts as 0 years. Only the eight
            // largest cities are kept, with every city tied with the eighth.
            const std::string trimmed = std::string(kTrimmed);
            // The star at the end accepts a time after the date, and only the first ten characters
            // are used.
            const std::string born = "date_of_birth GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'";
            // The difference of the years, less one while this year's birthday is still ahead. On
            // 2025-03-14 a birth on 1990-06-02 gives 35, less 1 because "03-14" sorts before
            // "06-02", so 34. A birth date in the future counts as 0.
            const std::string age =
                "MAX(0, CAST(substr(?3, 1, 4) AS INTEGER) - CAST(substr(date_of_birth, 1, 4) AS INTEGER) - "
                "(substr(?3, 6, 5) < substr(date_of_birth, 6, 5)))";
            // The eighth largest count is the limit for cities: with 9, 8, 7, 6, 5, 4, 3, 3, 3 and
            // 1 the limit is 3 and nine cities stay; with fewer than eight the limit is 0 and all
            // stay. Sorting by the negated count puts the largest cities first, and the other two
            // kinds are sorted by key.
            auto st = conn->prepare(
                "WITH np AS MATERIALIZED (SELECT TRIM(COALESCE(gender, ''), " + trimmed +
                ") AS g, CASE WHEN date_of_birth IS NULL OR date_of_birth = '' THEN 'Unknown' ELSE (SELECT CASE "
                "WHEN a <= 17 THEN '0-17' WHEN a <= 35 THEN '18-35' WHEN a <= 50 THEN '36-50' WHEN a <= 65 THEN "
                "'51-65' ELSE '65+' END FROM (SELECT CASE WHEN " +
                born + " THEN " + age + " ELSE 0 END AS a)) END AS ag, TRIM(COALESCE(city, ''), " + trimmed +
                ") AS ct FROM patients WHERE (is_deleted = 0 OR is_deleted IS NULL) AND " + period(created) +
                "), c AS MATERIALIZED (SELECT ct AS k, COUNT(*) AS n FROM np GROUP BY 1) "
                "SELECT 0 AS kind, g AS k, COUNT(*) AS n, 0 AS ord FROM np GROUP BY g "
                "UNION ALL SELECT 1, ag, COUNT(*), 0 FROM np GROUP BY ag "
                "UNION ALL SELECT 2, k, n, -n FROM c WHERE n >= COALESCE((SELECT n FROM c ORDER BY n DESC LIMIT 1 "
                "OFFSET 7), 0) ORDER BY kind, ord, k");
            bind_period(st);
            // Parameter 3 is today's local date for the ages; bind_period has set only the first
            // two.
            st.bind(3, local_date(now_t()));
            Json genders = Json::array();
            Json age_groups = Json::array();
            Json cities = Json::array();
            while (st.step()) {
                Json row = Json::object();
                row["key"] = st.is_null(1) ? std::string() : st.text(1);
                row["count"] = st.int64(2);
                const std::int64_t kind = st.int64(0);
                (kind == 0 ? genders : kind == 1 ? age_groups : cities).push_back(std::move(row));
            }
            figures["genders"] = std::move(genders);
            figures["age_groups"] = std::move(age_groups);
            figures["cities"] = std::move(cities);
            std::int64_t total = 0;
            // Each new patient falls into exactly one gender group, the empty one included, so
            // these counts add up to the number of patients. The cities would not do, because the
            // smaller ones are cut off.
            for (const auto& g : figures["genders"]) total += g["count"].get<std::int64_t>();
            figures["count"] = total;
            out["new_patients"] = std::move(figures);
        }
    }
    return out;
}

namespace {

// The date after a "%Y-%m-%d" text; a text of another shape is kept as it
// is. A date the calendar cannot step past is refused with a clear text.
std::string day_after(const std::string& date_text) {
    // At most nine digits for the year keep it within what the conversion to a number and the
    // later cast to int can hold.
    static const std::regex shape(R"(^(-?[0-9]{1,9})-([0-9]{1,2})-([0-9]{1,2})$)");
    std::smatch m;
    if (!std::regex_match(date_text, m, shape)) return date_text;
    const long long y = std::stoll(m[1].str());
    // The last year of the calendar is refused as well, since the day after its 31 December would
    // lie outside.
    if (y < static_cast<int>(date::year::min()) || y >= static_cast<int>(date::year::max())) {
        throw core::refusal("END_DATE_OUTSIDE_CALENDAR", {date_text});
    }
    const date::year_month_day ymd{date::year(static_cast<int>(y)), date::month(std::stoul(m[2].str())),
                                   date::day(std::stoul(m[3].str()))};
    // A text can have the right shape and still name no day, such as "2025-02-30"; it is kept
    // unchanged.
    if (!ymd.ok()) return date_text;
    // Adding a day to the count of days lets months and years carry by themselves: "2024-02-28"
    // becomes "2024-02-29" and "2024-12-31" becomes "2025-01-01".
    return date::format("%Y-%m-%d", date::sys_days(ymd) + date::days(1));
}

}  // namespace

Json get_top_services(db::Pool& pool, const std::optional<std::string>& date_from,
                      const std::optional<std::string>& date_to) {
    // The caller's last day is meant to be included, but the statement leaves its end out, hence
    // the day after. When either date is missing, the current local month is used instead.
    std::pair<std::string, std::string> w =
        (date_from && date_to) ? std::make_pair(*date_from, day_after(*date_to)) : window_of(local_month());
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        // A visit counts once for each service linked to it, and falls back on its own service
        // only when it has no live link. UNION drops repeated rows, so the same service linked
        // twice to a visit counts once. Grouping goes by name, so services with equal names are
        // added together.
        auto st = conn->prepare(
            "WITH scoped AS (SELECT a.id, a.appointment_type, a.service_id FROM appointments a "
            "WHERE a.date >= ? AND a.date < ? AND a.status != 'cancelled' AND (a.is_deleted = 0 OR a.is_deleted IS "
            "NULL)), "
            "attributed AS (SELECT sc.id AS appointment_id, sc.appointment_type, l.service_id FROM scoped sc "
            "JOIN appointment_services l ON l.appointment_id = sc.id AND (l.is_deleted = 0 OR l.is_deleted IS NULL) "
            "UNION SELECT sc.id, sc.appointment_type, sc.service_id FROM scoped sc WHERE NOT EXISTS (SELECT 1 FROM "
            "appointment_services l WHERE l.appointment_id = sc.id AND (l.is_deleted = 0 OR l.is_deleted IS NULL))) "
            "SELECT att.appointment_type, s.name as service_name, COUNT(*) as count FROM attributed att "
            "LEFT JOIN services s ON att.service_id = s.id GROUP BY att.appointment_type, s.name "
            "ORDER BY count DESC, s.name ASC, att.appointment_type ASC LIMIT 5");
        st.bind(1, w.first).bind(2, w.second);
        while (st.step()) {
            Json row = Json::object();
            // No name means that no service was found for the visit; such visits are shown
            // together and not dropped.
            row["service_name"] = st.is_null(1) ? std::string("N/A") : st.text(1);
            row["appointment_type"] = required_text(st, 0);
            row["count"] = saturate32(st.int64(2));
            out.push_back(std::move(row));
        }
    }
    return out;
}

Json get_monthly_material_usage(db::Pool& pool, int months) {
    const YearMonth current = local_month();
    std::vector<YearMonth> list;
    // Zero or fewer months leave the list empty, and the answer is then an empty array.
    for (int k = months - 1; k >= 0; --k) list.push_back(months_back(current, k));  // oldest first
    const auto windows = windows_of(list);
    struct Usage {
        double used = 0, cost = 0;
        std::int64_t items = 0;
    };
    std::vector<Usage> usage(list.size());
    // Compares the windows themselves and not just the number of months. Should the month change
    // between the two clock readings, they differ and the months are read separately.
    if (windows == windows_of(last_six_months())) {
        // The dashboard's six months: the read its two trends share.
        const auto figures = shared_month_figures(pool, windows);
        for (std::size_t i = 0; i < figures.size(); ++i)
            usage[i] = {figures[i].used, figures[i].cost, figures[i].items};
    } else if (!list.empty()) {
        {
            auto conn = pool.acquire();
            auto st = conn->prepare(
                windows_cte(windows.size()) +
                "SELECT w.k, CAST(COALESCE(SUM(u.quantity_used), 0) AS REAL), CAST(COALESCE(SUM(u.quantity_used * "
                "u.unit_cost), 0) AS REAL), COUNT(DISTINCT u.item_id) FROM w JOIN appointments a ON a.date >= w.s AND "
                "a.date < w.e JOIN appointment_materials_used u ON u.appointment_id = a.id WHERE (u.is_deleted = 0 OR "
                "u.is_deleted IS NULL) AND (a.is_deleted = 0 OR a.is_deleted IS NULL) GROUP BY w.k");
            // Months without materials get no row here and keep the zeros they were created with.
            bind_windows(st, windows);
            while (st.step()) usage.at(static_cast<std::size_t>(st.int64(0))) = {st.real(1), st.real(2), st.int64(3)};
        }
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        Json m = Json::object();
        m["month"] = month_label(list[i]);
        m["total_materials_used"] = number(usage[i].used);
        m["total_cost"] = number(usage[i].cost);
        m["unique_items_count"] = saturate32(usage[i].items);
        out.push_back(std::move(m));
    }
    return out;
}

Json get_material_usage_traceability(db::Pool& pool, const std::string& item_id, const std::string& date_from,
                                     const std::string& date_to) {
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        // Both dates are included, and the newest visit comes first. Deletion is tested on the
        // usage and on the visit only, so a use can still be traced after its item or patient was
        // marked deleted.
        auto st = conn->prepare(
            "SELECT i.name, CAST(u.quantity_used AS REAL), a.date, p.first_name, p.last_name, a.appointment_type, "
            "p.id, a.id FROM appointment_materials_used u JOIN inventory_items i ON u.item_id = i.id "
            "JOIN appointments a ON u.appointment_id = a.id JOIN patients p ON a.patient_id = p.id "
            "WHERE u.item_id = ? AND a.date >= ? AND a.date <= ? AND (u.is_deleted = 0 OR u.is_deleted IS NULL) "
            "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) ORDER BY a.date DESC");
        st.bind(1, item_id).bind(2, date_from).bind(3, date_to);
        while (st.step()) {
            Json row = Json::object();
            row["material_name"] = required_text(st, 0);
            row["quantity_used"] = number(st.real(1));
            row["appointment_date"] = required_text(st, 2);
            row["patient_name"] = required_text(st, 3) + " " + required_text(st, 4);
            row["appointment_type"] = required_text(st, 5);
            row["patient_id"] = required_text(st, 6);
            row["appointment_id"] = required_text(st, 7);
            out.push_back(std::move(row));
        }
    }
    return out;
}

// The window's appointments are walked in the covering day index (date,
// status, is_deleted, ..., id), so no appointment row is read: the status is
// kept out of the index choice ("+a.status"), since the status index leads to
// each row of the window in the table.
const char* const kUpcomingReservationsSql =
    "SELECT i.name as item_name, CAST(SUM(p.quantity_planned) AS REAL) as total_reserved, "
    "COUNT(DISTINCT p.appointment_id) as appointment_count FROM appointment_materials_planned p "
    "JOIN inventory_items i ON p.item_id = i.id JOIN appointments a ON p.appointment_id = a.id "
    "WHERE a.date >= ? AND a.date <= ? AND +a.status IN ('scheduled', 'confirmed') "
    "AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND p.quantity_planned > 0.000001 "
    "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) GROUP BY p.item_id, i.name ORDER BY total_reserved DESC";

Json get_upcoming_reservations(db::Pool& pool, int days_ahead) {
    const std::time_t now = now_t();
    const std::time_t end_t = now + static_cast<std::time_t>(days_ahead) * 86400;
    const std::tm end_tm = local_tm(end_t);
    // Outside the years 1 to 9999 a date text would no longer have four year digits, and comparing
    // it as text would give a wrong order.
    if (end_tm.tm_year + 1900 < 1 || end_tm.tm_year + 1900 > 9999) {
        throw core::refusal("RESERVATION_WINDOW_OUTSIDE_CALENDAR");
    }
    const std::string start = local_date(now);
    const std::string end = local_date(end_t);
    // Both ends belong to the window, so 7 days ahead covers eight dates including today. Each row
    // repeats the same range.
    const std::string range = start + " to " + end;
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(kUpcomingReservationsSql);
        st.bind(1, start).bind(2, end);
        while (st.step()) {
            Json row = Json::object();
            row["item_name"] = required_text(st, 0);
            row["total_reserved"] = number(st.real(1));
            row["appointment_count"] = saturate32(st.int64(2));
            row["date_range"] = range;
            out.push_back(std::move(row));
        }
    }
    return out;
}

Json get_top_used_materials(db::Pool& pool, int limit, const std::string& date_from, const std::string& date_to) {
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT i.name as item_name, CAST(SUM(u.quantity_used) AS REAL) as total_quantity_used, "
            "COUNT(DISTINCT u.appointment_id) as usage_count FROM appointment_materials_used u "
            "JOIN inventory_items i ON u.item_id = i.id JOIN appointments a ON u.appointment_id = a.id "
            "WHERE a.date >= ? AND a.date <= ? AND (u.is_deleted = 0 OR u.is_deleted IS NULL) "
            "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) GROUP BY u.item_id, i.name "
            "ORDER BY total_quantity_used DESC, i.name ASC, u.item_id ASC LIMIT ?");
        // The limit is handed to SQLite as it is: 0 gives no rows, and a negative number means no
        // limit.
        st.bind(1, date_from).bind(2, date_to).bind(3, static_cast<std::int64_t>(limit));
        while (st.step()) {
            Json row = Json::object();
            row["item_name"] = required_text(st, 0);
            row["total_quantity_used"] = number(st.real(1));
            row["usage_count"] = saturate32(st.int64(2));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// How many times a service can be given from one item: a stock of 10 with 3 reserved and 2 needed
// gives floor(3.5) = 3. When more is reserved than in stock, the free amount counts as 0. `needed`
// has to be above zero, which the caller makes sure of.
int service_capacity(double stock, double reserved, double needed) {
    double free = stock - reserved;
    if (std::isnan(free) || free < 0) free = 0;
    const double q = std::floor(free / needed);
    if (std::isnan(q)) return 0;
    // A tiny need can give a quotient beyond int, even infinity, and casting that would be
    // undefined behaviour.
    if (q >= 2147483647.0) return std::numeric_limits<int>::max();
    return static_cast<int>(q);
}

Json get_service_capacity_overview(db::Pool& pool) {
    // The key supplies the condition that tells which material rows are visible; without it the
    // statement below could not be built, so the command is refused.
    const db::NaturalKey* key = db::natural_key_of_table("service_materials");
    if (!key) throw core::refusal("SERVICE_MATERIALS_NO_NATURAL_KEY");
    Json out = Json::array();
    {
        auto conn = pool.acquire();
        auto services = conn->prepare(
            "SELECT id, name FROM services WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL)");
        auto materials = conn->prepare(
            "SELECT CAST(sm.quantity_needed AS REAL), CAST(i.quantity_in_stock AS REAL), "
            "CAST(COALESCE(i.reserved_quantity, 0) AS REAL) AS reserved, i.name FROM service_materials sm "
            "JOIN inventory_items i ON sm.item_id = i.id WHERE sm.service_id = ? AND " +
            db::natural_key_visible_clause(*key, "sm") +
            " AND i.is_active = 1 AND (i.is_deleted = 0 OR i.is_deleted IS NULL)");
        while (services.step()) {
            const std::string id = required_text(services, 0);
            std::optional<int> capacity;
            std::optional<std::string> limiting;
            materials.reset();
            materials.bind(1, id);
            while (materials.step()) {
                const double needed = materials.real(0);
                // Skips needs of zero or less, and NaN too, which a plain "needed <= 0" would let
                // through. Such a material sets no limit on the service.
                if (!(needed > 0)) continue;
                const int c = service_capacity(materials.real(1), materials.real(2), needed);
                // The scarcest material decides: capacities of 5 and 3 give 3. With equal
                // capacities, the material read first stays named as the limiting one.
                if (!capacity || c < *capacity) {
                    capacity = c;
                    limiting = required_text(materials, 3);
                }
            }
            Json row = Json::object();
            row["service_id"] = id;
            row["service_name"] = required_text(services, 1);
            // Null means that no material limits the service, which is different from 0, where a
            // material has run out.
            row["capacity"] = capacity ? Json(*capacity) : Json(nullptr);
            row["limiting_item"] = limiting ? Json(*limiting) : Json(nullptr);
            out.push_back(std::move(row));
        }
    }
    return out;
}

}  // namespace talvenora::billing
