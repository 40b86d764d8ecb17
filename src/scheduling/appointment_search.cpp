#include "scheduling/appointment_search.hpp"

#include <set>

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"

namespace talvenora::scheduling {

// An appointment is found when its folded type or its date holds the query
// (a LIKE with `%`, `_` and `\` escaped), or its patient, type or status is
// one of those the caller names. Each of these finds its own latest rows
// from an index, never by reading every appointment: the first `limit` of
// all found rows are among the first `limit` that each one finds.
//
//  - types: the distinct stored types, read one index step each, are
//    matched against the query; each type found (and each named) reads its
//    latest rows from the type index, in the list's order.
//  - dates: the distinct stored dates holding the query, read the same way
//    from the date index, latest first; the rows of the latest of them.
//  - named patients and statuses: each reads its latest rows from its index.
//
// The rows found are then ordered and cut once more, by SQLite, so the order
// is exactly that of one statement over the whole table.

namespace {

// The latest live rows of one type, status or patient (?1), at most ?2:
// each from an index that holds them in date and start order.
constexpr const char* kLatestOfType =
    "SELECT rowid FROM appointments WHERE appointment_type = ?1 AND (is_deleted = 0 OR is_deleted IS NULL) "
    "ORDER BY date DESC, start_time DESC, id LIMIT ?2";
constexpr const char* kLatestOfStatus =
    "SELECT rowid FROM appointments WHERE status = ?1 AND (is_deleted = 0 OR is_deleted IS NULL) "
    "ORDER BY date DESC, start_time DESC, id LIMIT ?2";
constexpr const char* kLatestOfPatient =
    "SELECT rowid FROM appointments WHERE patient_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL) "
    "ORDER BY date DESC, start_time DESC, id LIMIT ?2";

// Every distinct stored type, one index step each: as many steps as there are types.
constexpr const char* kTypesHolding =
    "WITH RECURSIVE t(v) AS (SELECT MIN(appointment_type) FROM appointments UNION ALL "
    "SELECT (SELECT MIN(appointment_type) FROM appointments WHERE appointment_type > t.v) FROM t "
    "WHERE t.v IS NOT NULL) "
    "SELECT v FROM t WHERE casefold(v) LIKE ?1 ESCAPE '\\'";

// The latest live rows of the distinct dates that hold the query: the dates
// are found one index step each, and each date's rows are read from the date
// index latest date first, stopping at the limit.
constexpr const char* kLatestOfDatesHolding =
    "SELECT rowid FROM appointments WHERE date IN ("
    "WITH RECURSIVE d(v) AS (SELECT MAX(date) FROM appointments UNION ALL "
    "SELECT (SELECT MAX(date) FROM appointments WHERE date < d.v) FROM d WHERE d.v IS NOT NULL) "
    "SELECT v FROM d WHERE v LIKE ?1 ESCAPE '\\') AND (is_deleted = 0 OR is_deleted IS NULL) "
    "ORDER BY date DESC, start_time DESC, id LIMIT ?2";

void add_rowids(db::Statement& st, std::set<std::int64_t>& found) {
    while (st.step()) found.insert(st.int64(0));
}

void add_latest_of(db::Connection& conn, const char* sql, const std::set<std::string>& values, std::int64_t limit,
                   std::set<std::int64_t>& found) {
    for (const auto& v : values) {
        auto st = conn.prepare_cached(sql);
        st.bind(1, v).bind(2, limit);
        add_rowids(st, found);
    }
}

}  // namespace

std::vector<Appointment> search_appointments(db::Pool& pool, const AppointmentSearch& s) {
    if (s.limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    if (s.limit == 0) return {};
    const std::string pattern = "%" + db::escape_like(db::fold_case(db::bounded_search_text(s.query))) + "%";
    auto conn = pool.acquire();

    std::set<std::string> types(s.types.begin(), s.types.end());
    {
        auto st = conn->prepare_cached(kTypesHolding);
        st.bind(1, pattern);
        while (st.step()) types.insert(st.text(0));
    }
    std::set<std::int64_t> found;
    add_latest_of(*conn, kLatestOfType, types, s.limit, found);
    add_latest_of(*conn, kLatestOfStatus, {s.statuses.begin(), s.statuses.end()}, s.limit, found);
    add_latest_of(*conn, kLatestOfPatient, {s.patient_ids.begin(), s.patient_ids.end()}, s.limit, found);
    {
        auto st = conn->prepare_cached(kLatestOfDatesHolding);
        st.bind(1, pattern).bind(2, s.limit);
        add_rowids(st, found);
    }
    if (found.empty()) return {};

    std::string rowids = "[";
    for (auto id : found) rowids += (rowids.size() > 1 ? "," : "") + std::to_string(id);
    rowids += "]";
    auto st = conn->prepare_cached(std::string("SELECT ") + kAppointmentColumns18 +
                                   " FROM appointments WHERE rowid IN (SELECT value FROM json_each(?1)) "
                                   "ORDER BY date DESC, start_time DESC, id LIMIT ?2");
    st.bind(1, rowids).bind(2, s.limit);
    AppointmentDecoder decoder(st);
    std::vector<Appointment> out;
    while (st.step()) out.push_back(decoder.decode(st));
    return out;
}

}  // namespace talvenora::scheduling
