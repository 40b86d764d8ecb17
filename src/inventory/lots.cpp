/*
 * Decides which lots stock goes into and comes out of, and reports lots close to expiry. A
 * reference date, normally today but held steady when the clock is set back a little, separates
 * usable lots from expired ones. Callers pass that date to the restock and consume functions,
 * which update lot rows on the given connection and return what each lot took or gave, plus the
 * rest that found no lot. These functions open no transaction and leave the item's total alone, so
 * both are up to the caller.
 */
#include "inventory/lots.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"

namespace talvenora::inventory {

using core::Json;
namespace chr = std::chrono;

namespace {

// A high-water date further ahead of today than this is taken for a clock
// that was once set wrong, not for a set-back.
constexpr int kMaxHighWaterLeadDays = 31;

// Today in the device's local time zone, so a lot expires at local midnight and not at UTC
// midnight. The tm fields count years from 1900 and months from 0, hence the two offsets: 125 and
// 0 mean January 2025.
chr::sys_days local_today() {
    const std::time_t t = chr::system_clock::to_time_t(core::Clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return chr::sys_days{chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                         chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Zero padding keeps the text order equal to the date order, which the SQL comparisons on
// expiry_date rely on. March 7, 2025 becomes "2025-03-07".
std::string format_date(chr::sys_days d) {
    const chr::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// A "%Y-%m-%d" text naming a real calendar day.
std::optional<chr::sys_days> parse_date(const std::string& text) {
    // Length, dashes and digits are checked first so that the conversions below see nothing but
    // digits and can't throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const chr::year_month_day ymd{chr::year{std::stoi(text.substr(0, 4))},
                                  chr::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                  chr::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
    // Rejects well-formed texts that name no real day, such as "2025-02-30".
    if (!ymd.ok()) return std::nullopt;
    return chr::sys_days{ymd};
}

// The statement must take its parameters in this order: quantity, timestamp, lot id.
void lot_quantity_update(db::Connection& conn, const char* sql, double quantity, const std::string& lot_id) {
    conn.prepare(sql).bind(1, quantity).bind(2, core::rfc3339_now()).bind(3, lot_id).run();
}

}  // namespace

// Returns today or a slightly later stored date, so that setting the clock back doesn't make
// expired lots usable again. With today at 2025-03-10, a stored 2025-03-15 is 5 days ahead and
// wins. A stored 2025-06-01 is 83 days ahead, beyond the 31 allowed, so today is used and a
// warning logged. A stored 2025-03-01 simply gives way to today.
std::string expiry_reference_date(db::Connection& conn) {
    const chr::sys_days today_days = local_today();
    const std::string today = format_date(today_days);
    std::optional<std::string> stored;
    try {
        auto st = conn.prepare("SELECT value FROM settings WHERE key = 'inventory_expiry_high_water'");
        if (st.step()) stored = st.text(0);
    } catch (const db::DbError&) {
        // An unreadable setting is treated like a missing one, so stock work goes on with today's
        // date.
        stored.reset();
    }
    std::string reference = today;
    if (stored) {
        const auto high = parse_date(*stored);
        if (high && *high > today_days && *high - today_days <= chr::days{kMaxHighWaterLeadDays}) {
            reference = *stored;
        } else if (!high || *high > today_days) {
            core::log_warn("[inventory] expiry high-water {} is not a date within {} days of today; using {} instead",
                           *stored, kMaxHighWaterLeadDays, today);
        }
    }
    // Skips the write when the stored text is already right. Otherwise it moves the mark forward
    // as days pass, and also replaces an unreadable or far-future one with today.
    if (!stored || *stored != reference) {
        try {
            conn.prepare(
                    "INSERT INTO settings (key, value, scope) VALUES ('inventory_expiry_high_water', ?, 'device') "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                .bind(1, reference)
                .run();
        } catch (const db::DbError&) {
            // The reference date stands for this call; the next one tries again.
        }
    }
    return reference;
}

// Falls back to plain local today when no connection can be had, so a database error here doesn't
// reach the caller.
std::string expiry_reference_date(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        return expiry_reference_date(*conn);
    } catch (const db::DbError&) {
        return format_date(local_today());
    }
}

// Puts the whole quantity into a single lot: the dated one with the latest expiry that is not
// before the reference date, and the newest if dates tie. An undated lot is chosen only when no
// dated one qualifies. Lots holding 0 qualify too, so returned stock can refill an emptied lot.
LotAllocation restock_into_lot(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                               double quantity) {
    LotAllocation out;
    // Written as a negation so that NaN is turned away along with zero and negative amounts.
    if (!(quantity > 0)) return out;
    auto st = conn.prepare(
        "SELECT id FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0 "
        "AND (expiry_date IS NULL OR expiry_date >= ?) "
        "ORDER BY CASE WHEN expiry_date IS NULL THEN 1 ELSE 0 END, expiry_date DESC, created_at DESC LIMIT 1");
    st.bind(1, item_id).bind(2, reference_date);
    if (!st.step()) {
        // With no usable lot nothing is updated, and the full amount goes back as the rest.
        out.rest = quantity;
        return out;
    }
    const std::string lot_id = st.text(0);
    lot_quantity_update(conn, "UPDATE inventory_lots SET quantity = quantity + ?, updated_at = ? WHERE id = ?",
                        quantity, lot_id);
    out.lots.emplace_back(lot_id, quantity);
    return out;
}

namespace {

// Draws the quantity from the lots `select_sql` lists (id, quantity; bound to
// the item id and the reference date), in that order. All rows are read
// before the first update.
LotAllocation draw_lots(db::Connection& conn, const char* select_sql, const std::string& item_id,
                        const std::string& reference_date, double quantity) {
    LotAllocation out;
    if (!(quantity > 0)) return out;
    std::vector<std::pair<std::string, double>> lots;
    {
        auto st = conn.prepare(select_sql);
        st.bind(1, item_id).bind(2, reference_date);
        while (st.step()) lots.push_back(decode_lot_quantity_row(st));
    }
    // Example: drawing 5 from lots holding 3 and 4 takes 3, then 2, and leaves a rest of 0.
    // Drawing 10 takes 3 and 4 and leaves a rest of 3, which is reported and not treated as an
    // error.
    double remaining = quantity;
    for (const auto& [lot_id, held] : lots) {
        if (!(remaining > 0)) break;
        const double take = std::min(remaining, held);
        lot_quantity_update(conn,
                            "UPDATE inventory_lots SET quantity = MAX(0, quantity - ?), updated_at = ? WHERE id = ?",
                            take, lot_id);
        remaining -= take;
        out.lots.emplace_back(lot_id, take);
    }
    out.rest = remaining;
    return out;
}

}  // namespace

// Despite the name, order goes by earliest expiry first, then by creation time; undated lots come
// last. A lot expiring on the reference date itself is still usable.
LotAllocation consume_lots_fifo(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                                double quantity) {
    return draw_lots(conn,
                     "SELECT id, quantity FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0 AND "
                     "quantity > 0 AND (expiry_date IS NULL OR expiry_date >= ?) "
                     "ORDER BY CASE WHEN expiry_date IS NULL THEN 1 ELSE 0 END, expiry_date, created_at",
                     item_id, reference_date, quantity);
}

// The counterpart of consume_lots_fifo: the strict comparison takes just the lots dated before the
// reference date, so no lot qualifies for both. Undated lots never count as expired.
LotAllocation consume_expired_lots(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                                   double quantity) {
    return draw_lots(conn,
                     "SELECT id, quantity FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) = 0 AND "
                     "quantity > 0 AND expiry_date IS NOT NULL AND expiry_date < ? ORDER BY expiry_date, created_at",
                     item_id, reference_date, quantity);
}

// Lists live, non-empty lots of live items that expire on or before the reference date plus the
// given days. There is no lower bound, so lots already expired are included. Finding the reference
// date may also update the stored high-water setting.
Json lots_expiring_within(db::Connection& conn, std::int64_t days) {
    const std::string reference = expiry_reference_date(conn);
    // Beyond this the cutoff leaves the four-digit years of the date texts.
    constexpr std::int64_t kMaxWindowDays = 4'000'000;
    if (days > kMaxWindowDays || days < -kMaxWindowDays)
        throw core::refusal("EXPIRY_WINDOW_OUT_OF_RANGE", {std::to_string(days)});
    chr::sys_days base = parse_date(reference).value_or(local_today());
    const chr::year_month_day cutoff_ymd{base + chr::days{days}};
    // The first check keeps the date arithmetic in range; this one tests the actual year. Adding
    // 4,000,000 days to a date in 2025 passes the first and is refused here.
    if (cutoff_ymd.year() < chr::year{0} || cutoff_ymd.year() > chr::year{9999})
        throw core::refusal("EXPIRY_WINDOW_OUT_OF_RANGE", {std::to_string(days)});
    const std::string cutoff = format_date(chr::sys_days{cutoff_ymd});
    // The left join keeps lots without a location, whose location_name is then null.
    auto st = conn.prepare(
        "SELECT l.id, l.item_id, i.name AS item_name, l.lot_number, l.expiry_date, l.quantity, loc.name AS "
        "location_name FROM inventory_lots l JOIN inventory_items i ON i.id = l.item_id LEFT JOIN "
        "inventory_locations loc ON loc.id = l.location_id WHERE COALESCE(l.is_deleted, 0) = 0 AND "
        "COALESCE(i.is_deleted, 0) = 0 AND l.quantity > 0 AND l.expiry_date IS NOT NULL AND l.expiry_date <= ? "
        "ORDER BY l.expiry_date");
    st.bind(1, cutoff);
    Json rows = Json::array();
    while (st.step()) {
        Json r = Json::object();
        r["id"] = st.text(0);
        r["item_id"] = st.text(1);
        r["item_name"] = st.text(2);
        r["lot_number"] = st.text(3);
        r["expiry_date"] = st.is_null(4) ? Json(nullptr) : Json(st.text(4));
        r["quantity"] = st.real(5);
        r["location_name"] = st.is_null(6) ? Json(nullptr) : Json(st.text(6));
        rows.push_back(std::move(r));
    }
    return rows;
}

Json lots_expiring_within(db::Pool& pool, std::int64_t days) {
    auto conn = pool.acquire();
    return lots_expiring_within(*conn, days);
}

// Finds both columns by name, so a query may list them in either order. A missing column or a null
// id throws DbError; draw_lots decodes all rows before its first update, so such a failure leaves
// its lots untouched.
std::pair<std::string, double> decode_lot_quantity_row(const db::Statement& row) {
    int id_col = -1, quantity_col = -1;
    for (int i = 0; i < row.column_count(); ++i) {
        const std::string name = row.column_name(i);
        if (name == "id") id_col = i;
        if (name == "quantity") quantity_col = i;
    }
    if (id_col < 0) throw db::DbError("no column found for name: id");
    if (quantity_col < 0) throw db::DbError("no column found for name: quantity");
    if (row.is_null(id_col)) throw db::DbError("error occurred while decoding column \"id\": unexpected null");
    return {row.text(id_col), row.real(quantity_col)};
}

}  // namespace talvenora::inventory
