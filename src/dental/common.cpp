/*
 * Turns optional values and times into JSON and text, updates table rows field by field, and keeps
 * a read transaction open for the length of a scope. Only ReadSnapshot holds state, a reference to
 * a connection that must outlive it. millis_text and parse_millis_text share one layout, so a
 * four-digit year's time survives the round trip to the millisecond.
 */
#include "dental/common.hpp"

#include <cmath>
#include <cstdio>

#include "core/error.hpp"

namespace talvenora::dental {

ReadSnapshot::ReadSnapshot(db::Connection& conn) : conn_(conn) {
    // SQLite fixes the snapshot at the first read, not here. BEGIN fails inside an open
    // transaction, so the connection must not have one yet.
    conn_.execute("BEGIN");
}

// Nothing was written, so ending by rollback loses nothing and cannot fail
// for want of a lock.
ReadSnapshot::~ReadSnapshot() {
    try {
        // SQLite may have rolled back by itself after an error, and a second ROLLBACK would then
        // fail.
        if (conn_.in_transaction()) conn_.execute("ROLLBACK");
    } catch (...) {
        // A destructor must not throw; nothing was written, so nothing is lost.
    }
}

void write_fields(db::Connection& conn, const char* table, const std::string& id, const core::Json& values,
                  std::initializer_list<const char*> columns) {
    for (const char* column : columns) {
        // An absent key leaves its column alone, while a key holding null sets it to NULL. Each
        // column is a statement of its own, so they take effect together only inside a transaction
        // of the caller.
        if (!values.contains(column)) continue;
        auto st = conn.prepare(std::string("UPDATE ") + table + " SET " + column + " = ? WHERE id = ?");
        const core::Json& v = values[column];
        if (v.is_null())
            st.bind(1, nullptr);
        else if (v.is_string())
            st.bind(1, v.get<std::string>());
        else if (v.is_number_integer())
            st.bind(1, v.get<std::int64_t>());
        else
            st.bind(1, v.get<double>());
        st.bind(2, id).run();
    }
    // Runs even when no column matched.
    conn.prepare(std::string("UPDATE ") + table + " SET updated_at = ? WHERE id = ?")
        .bind(1, core::rfc3339_now())
        .bind(2, id)
        .run();
}

core::Json opt_json(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

core::Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

core::Json real_json(std::optional<double> v) {
    return (v && std::isfinite(*v)) ? core::Json(*v) : core::Json(nullptr);
}

std::string millis_text(core::TimePoint t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    // Rounding down keeps the rest positive before 1970: -1 ms gives day -1 and 23:59:59.999.
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> hms{ms - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
    return buf;
}

bool parse_millis_text(const std::string& s, core::TimePoint& out) {
    using namespace std::chrono;
    auto digits = [&](std::size_t at, std::size_t n, int& value) {
        if (at + n > s.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            value = value * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) ||
        !digits(17, 2, sec))
        return false;
    long long nanos = 0;
    if (s.size() > 19) {
        // With "2024-01-31 08:05:09.25" the size is 22 and n is 2; nanos becomes 25, and seven
        // added zeros make it 250000000.
        const std::size_t n = s.size() - 20;
        if (s[19] != '.' || n < 1 || n > 9) return false;
        for (std::size_t i = 20; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            nanos = nanos * 10 + (s[i] - '0');
        }
        for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates such as 31 April. `out` is written only after this check, so a refused
    // text leaves it untouched.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return false;
    out = time_point_cast<core::TimePoint::duration>(sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} +
                                                     duration_cast<core::TimePoint::duration>(nanoseconds{nanos}));
    return true;
}

}  // namespace talvenora::dental
