/*
 * Stores this computer's backup settings in a single database row and works out from that row
 * whether a scheduled backup should start now. Settings arrive as JSON, are decoded strictly,
 * checked for range and written; the row is then read back and can be turned into JSON again.
 * After a run, the outcome goes into separate columns of the same row, and the due check reads
 * those columns together with the latest scheduled moment and a pause after failures. Apart from
 * the database, a small file in the local state folder remembers which destination was picked on
 * this computer, and a saved destination can be compared with it.
 */
#include "backup/schedule.hpp"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "patients/local_time.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"

namespace talvenora::backup {

namespace chr = std::chrono;
using core::CommandError;
using core::Json;

namespace {

// The one id that the load, the save and the outcome update use, so they meet on the same row.
constexpr const char* kSingleton = "singleton";
constexpr chr::seconds kDay{86'400};
constexpr chr::seconds kWeek{604'800};
constexpr chr::seconds kBackoff{1'800};

// One code point of `s` at `i` (advancing `i`); U+FFFD for a broken sequence.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    // The caller must pass `i` below the size, since this byte is read unchecked. The number of
    // leading one bits gives the continuation bytes to expect.
    auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return 0xFFFD;
    // The mask keeps only the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes. For E3 80 80 the lead leaves 3, and two shifts by six bits make
    // 0x3000, the ideographic space.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        // A bad continuation byte is not consumed, so the next call starts on it and a valid
        // character after a cut sequence is still seen.
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The storage class of this one value: SQLite lets a column hold a different type in each row. The
// readers below ask for it before fetching the value, because after a conversion by SQLite the
// reported type is undefined.
int column_type(const db::Statement& st, int i) {
    return sqlite3_column_type(st.handle(), i);
}

// NULL, text and floating-point values all take the fallback; nothing is converted to an integer.
std::int64_t int_or(const db::Statement& st, int i, std::int64_t fallback) {
    return column_type(st, i) == SQLITE_INTEGER ? st.int64(i) : fallback;
}
std::optional<std::int64_t> optional_int(const db::Statement& st, int i) {
    if (column_type(st, i) != SQLITE_INTEGER) return std::nullopt;
    return st.int64(i);
}
std::string text_or(const db::Statement& st, int i, const std::string& fallback) {
    return column_type(st, i) == SQLITE_TEXT ? st.text(i) : fallback;
}
std::optional<std::string> optional_text(const db::Statement& st, int i) {
    if (column_type(st, i) != SQLITE_TEXT) return std::nullopt;
    std::string s = st.text(i);
    // Blank text counts as absent, so a blank `last_backup_at` means "never backed up" to
    // `backup_due` and not a time that fails to parse.
    if (!has_visible_text(s)) return std::nullopt;
    return s;
}

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The local wall-clock time of `day` at hour:minute as one instant, none in
// a gap or overlap.
std::optional<core::TimePoint> slot_on(chr::local_days day, const BackupSettings& s, const date::time_zone* zone) {
    // Hour and minute are added to the local day before any zone is applied, so this is a
    // wall-clock reading. `latest_slot` has checked both ranges by then; an hour of 24 would slide
    // into the next day.
    const patients::LocalTime wall{
        (day + chr::hours(s.schedule_hour) + chr::minutes(s.schedule_minute)).time_since_epoch()};
    return patients::unique_instant(wall, zone);
}

}  // namespace

// Empty text has none. A broken sequence decodes to U+FFFD, which is not white space, so
// undecodable bytes count as visible.
bool has_visible_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_unicode_space(next_code_point(text, i))) return true;
    return false;
}

Json to_json(const BackupSettings& s) {
    Json j = Json::object();
    j["enabled"] = s.enabled;
    j["destination_path"] = s.destination_path;
    j["schedule_kind"] = s.schedule_kind;
    j["schedule_hour"] = s.schedule_hour;
    j["schedule_minute"] = s.schedule_minute;
    j["schedule_day_of_week"] = or_null(s.schedule_day_of_week);
    j["schedule_day_of_month"] = or_null(s.schedule_day_of_month);
    j["retention_count"] = s.retention_count;
    j["last_backup_at"] = or_null(s.last_backup_at);
    j["last_attempt_at"] = or_null(s.last_attempt_at);
    j["last_backup_path"] = or_null(s.last_backup_path);
    j["last_backup_size_bytes"] = or_null(s.last_backup_size_bytes);
    j["last_backup_result"] = or_null(s.last_backup_result);
    j["last_backup_error"] = or_null(s.last_backup_error);
    j["updated_at"] = s.updated_at;
    return j;
}

// Only presence and type are settled here. Ranges are left to `backup_settings_refusal`, which is
// why hour, minute and retention stay 64-bit: an hour of 99 gets through and is refused there with
// its number.
BackupSettingsInput decode_backup_settings_input(const Json& v) {
    core::Fields f(v);
    BackupSettingsInput in;
    in.enabled = f.required<bool>("enabled");
    in.destination_path = f.required<std::string>("destination_path");
    in.schedule_kind = f.required<std::string>("schedule_kind");
    in.schedule_hour = f.required<std::int64_t>("schedule_hour");
    in.schedule_minute = f.required<std::int64_t>("schedule_minute");
    in.schedule_day_of_week = f.optional<std::int64_t>("schedule_day_of_week");
    in.schedule_day_of_month = f.optional<std::int64_t>("schedule_day_of_month");
    in.retention_count = f.required<std::int64_t>("retention_count");
    return in;
}

BackupSettings load_backup_settings(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT enabled, destination_path, schedule_kind, schedule_hour, schedule_minute, schedule_day_of_week, "
            "schedule_day_of_month, retention_count, last_backup_at, last_attempt_at, last_backup_path, "
            "last_backup_size_bytes, last_backup_result, last_backup_error, updated_at FROM backup_settings "
            "WHERE id = ? LIMIT 1");
        st.bind(1, kSingleton);
        BackupSettings s;
        if (!st.step()) {
            s.updated_at = core::rfc3339_now();
            return s;
        }
        // Column numbers start at 0 and follow the SELECT list, whereas bind numbers start at 1.
        // Reordering the list means renumbering these reads. An unreadable `enabled` reads as off.
        s.enabled = int_or(st, 0, 0) != 0;
        s.destination_path = text_or(st, 1, "");
        s.schedule_kind = text_or(st, 2, "daily");
        s.schedule_hour = int_or(st, 3, 2);
        s.schedule_minute = int_or(st, 4, 0);
        s.schedule_day_of_week = optional_int(st, 5);
        s.schedule_day_of_month = optional_int(st, 6);
        s.retention_count = int_or(st, 7, 7);
        s.last_backup_at = optional_text(st, 8);
        s.last_attempt_at = optional_text(st, 9);
        s.last_backup_path = optional_text(st, 10);
        s.last_backup_size_bytes = optional_int(st, 11);
        s.last_backup_result = optional_text(st, 12);
        s.last_backup_error = optional_text(st, 13);
        s.updated_at = text_or(st, 14, "");
        return s;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_READ_BACKUP_SETTINGS", e);
    }
}

std::optional<core::CommandError> backup_settings_refusal(const BackupSettingsInput& in) {
    const std::string& kind = in.schedule_kind;
    if (kind != "daily" && kind != "weekly" && kind != "monthly") return core::refusal("INVALID_SCHEDULE_KIND", {kind});
    if (in.schedule_hour < 0 || in.schedule_hour > 23)
        return core::refusal("SCHEDULE_HOUR_OUT_RANGE", {std::to_string(in.schedule_hour)});
    if (in.schedule_minute < 0 || in.schedule_minute > 59)
        return core::refusal("SCHEDULE_MINUTE_OUT_RANGE", {std::to_string(in.schedule_minute)});
    // The day is tested for presence before it is dereferenced. Only the day belonging to the
    // chosen kind is checked; the other may hold anything, as `latest_slot` does not read it for
    // this kind. The limit of 28 keeps the date real in every month, February included.
    if (kind == "monthly" &&
        !(in.schedule_day_of_month && *in.schedule_day_of_month >= 1 && *in.schedule_day_of_month <= 28))
        return core::refusal("MONTHLY_SCHEDULE_REQUIRES_SCHEDULE_DAY");
    if (kind == "weekly" &&
        !(in.schedule_day_of_week && *in.schedule_day_of_week >= 0 && *in.schedule_day_of_week <= 6))
        return core::refusal("WEEKLY_SCHEDULE_REQUIRES_SCHEDULE_DAY");
    if (in.retention_count < 1 || in.retention_count > 100)
        return core::refusal("RETENTION_COUNT_OUT_RANGE_1", {std::to_string(in.retention_count)});
    // Disabled settings may be saved without a folder.
    if (in.enabled && !has_visible_text(in.destination_path))
        return core::refusal("DESTINATION_PATH_REQUIRED_WHEN_ENABLED");
    return std::nullopt;
}

BackupSettings save_backup_settings(db::Pool& pool, const BackupSettingsInput& in) {
    // Thrown before the try block, so the validation refusal reaches the caller unchanged instead
    // of being wrapped as a failed save.
    if (auto refusal = backup_settings_refusal(in)) throw *refusal;
    try {
        auto conn = pool.acquire();
        // The first save inserts the row and later ones update it in place. The outcome columns
        // are missing from the update list, so changing the settings does not erase the history
        // that `backup_due` relies on.
        conn->prepare(
                "INSERT INTO backup_settings (id, enabled, destination_path, schedule_kind, schedule_hour, "
                "schedule_minute, schedule_day_of_week, schedule_day_of_month, retention_count, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) ON CONFLICT(id) DO UPDATE SET "
                "enabled = excluded.enabled, destination_path = excluded.destination_path, "
                "schedule_kind = excluded.schedule_kind, schedule_hour = excluded.schedule_hour, "
                "schedule_minute = excluded.schedule_minute, schedule_day_of_week = excluded.schedule_day_of_week, "
                "schedule_day_of_month = excluded.schedule_day_of_month, retention_count = excluded.retention_count, "
                "updated_at = datetime('now')")
            .bind(1, kSingleton)
            .bind(2, in.enabled)
            .bind(3, in.destination_path)
            .bind(4, in.schedule_kind)
            .bind(5, in.schedule_hour)
            .bind(6, in.schedule_minute)
            .bind(7, in.schedule_day_of_week)
            .bind(8, in.schedule_day_of_month)
            .bind(9, in.retention_count)
            .run();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SAVE_BACKUP_SETTINGS", e);
    }
    return load_backup_settings(pool);
}

// Both branches only update, so without a saved row they match nothing and create nothing.
// `updated_at` is left alone, as it dates the settings and not the runs.
void record_backup_outcome(db::Pool& pool, const BackupOutcome& o) {
    try {
        auto conn = pool.acquire();
        if (o.success) {
            conn->prepare(
                    "UPDATE backup_settings SET last_backup_at = ?, last_attempt_at = ?, last_backup_path = ?, "
                    "last_backup_size_bytes = ?, last_backup_result = 'success', last_backup_error = NULL WHERE id = ?")
                .bind(1, o.at)
                .bind(2, o.at)
                .bind(3, o.path)
                .bind(4, static_cast<std::int64_t>(o.size_bytes))
                .bind(5, kSingleton)
                .run();
        } else {
            // `last_backup_at` keeps the last success, so the missed slot stays due, while the new
            // attempt time starts the pause in `in_failure_backoff`.
            conn->prepare(
                    "UPDATE backup_settings SET last_attempt_at = ?, last_backup_result = ?, last_backup_error = ? "
                    "WHERE id = ?")
                .bind(1, o.at)
                .bind(2, o.result_kind)
                .bind(3, o.error)
                .bind(4, kSingleton)
                .run();
        }
    } catch (const std::exception& e) {
        if (o.success) throw core::refusal("FAILED_RECORD_BACKUP_RUN", {e.what()});
        throw core::refusal("FAILED_RECORD_BACKUP_ATTEMPT", {e.what()});
    }
}

std::optional<core::TimePoint> latest_slot(const BackupSettings& s, core::TimePoint now, const date::time_zone* zone) {
    // Checked again although saving validates, because a loaded row is not validated: any integer
    // stored in it arrives here.
    if (s.schedule_hour < 0 || s.schedule_hour > 23 || s.schedule_minute < 0 || s.schedule_minute > 59)
        return std::nullopt;
    const chr::local_days today = chr::floor<chr::days>(patients::to_local_time(now, zone));
    if (s.schedule_kind == "daily") {
        auto candidate = slot_on(today, s, zone);
        if (!candidate) return std::nullopt;
        // Before today's time the previous slot counts: at 01:00 with a 02:00 schedule, the answer
        // lies 86,400 seconds before today's 02:00.
        return *candidate > now ? *candidate - kDay : *candidate;
    }
    if (s.schedule_kind == "weekly") {
        if (!s.schedule_day_of_week || *s.schedule_day_of_week < 0 || *s.schedule_day_of_week > 6) return std::nullopt;
        const auto weekday = static_cast<std::int64_t>(chr::weekday(today).c_encoding());
        // Days back to the scheduled weekday, 0 to 6. The remainder of a negative number is
        // negative in C++, hence the added 7: on Tuesday (2) with Friday (5), -3 becomes 4, which
        // is last Friday.
        const auto back = ((weekday - *s.schedule_day_of_week) % 7 + 7) % 7;
        auto candidate = slot_on(today - chr::days(back), s, zone);
        if (!candidate) return std::nullopt;
        // Still ahead only when today is the scheduled weekday and its time has not come, as any
        // other candidate lies on an earlier day.
        return *candidate > now ? *candidate - kWeek : *candidate;
    }
    if (s.schedule_kind == "monthly") {
        if (!s.schedule_day_of_month || *s.schedule_day_of_month < 1 || *s.schedule_day_of_month > 28)
            return std::nullopt;
        const chr::year_month_day ymd{today};
        const chr::day dom{static_cast<unsigned>(*s.schedule_day_of_month)};
        const chr::year_month this_month{ymd.year(), ymd.month()};
        auto candidate = slot_on(chr::local_days{this_month / dom}, s, zone);
        if (!candidate) return std::nullopt;
        if (*candidate <= now) return candidate;
        // Months differ in length, so the earlier slot is rebuilt from the calendar instead of
        // subtracting a fixed span. In January the subtraction moves to December of the previous
        // year. This slot too may be none.
        return slot_on(chr::local_days{(this_month - chr::months(1)) / dom}, s, zone);
    }
    return std::nullopt;
}

bool in_failure_backoff(const BackupSettings& s, core::TimePoint now) {
    // A missing result, a success or a missing attempt time means there is no failure to wait out;
    // an unreadable time below is treated the same way.
    if (!s.last_backup_result || *s.last_backup_result == "success" || !s.last_attempt_at) return false;
    core::TimePoint attempt;
    if (!core::parse_time(*s.last_attempt_at, attempt)) return false;
    const auto whole = chr::duration_cast<chr::seconds>(now - attempt);  // truncated toward zero
    // After 1,799.9 seconds the whole part is 1,799 and the pause holds; at 1,800 it ends. An
    // attempt stamped half a second ahead truncates to 0 and still counts.
    return whole >= chr::seconds(0) && whole < kBackoff;
}

bool backup_due(const BackupSettings& s, core::TimePoint now, const date::time_zone* zone) {
    if (!s.enabled || !has_visible_text(s.destination_path)) return false;
    core::TimePoint last;
    bool due = false;
    // With no readable last success a backup is due at once, without waiting for a slot.
    if (!s.last_backup_at || !core::parse_time(*s.last_backup_at, last)) {
        due = true;
    } else {
        auto slot = latest_slot(s, now, zone);
        if (!slot) return false;
        // A slot missed while nothing ran is caught up later: with a daily 02:00 slot and a last
        // backup from yesterday, 09:00 is due. A backup made at or after the slot settles it until
        // the next one.
        due = last < *slot && *slot <= now;
    }
    return due && !in_failure_backoff(s, now);
}

namespace {
std::filesystem::path destination_chosen_here_file() {
    return platform::local_app_data_dir() / "backup-destination";
}
}  // namespace

std::optional<std::string> destination_chosen_here() {
    try {
        std::ifstream in(destination_chosen_here_file(), std::ios::binary);
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The folder as saved, followed by one line feed.
        if (text.empty() || text.back() != '\n') return std::nullopt;
        // Removes just the one line feed that was added, so a folder name that itself ends in a
        // line feed survives.
        text.pop_back();
        if (!has_visible_text(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void remember_destination_chosen_here(const std::string& folder) {
    platform::write_file_replace(destination_chosen_here_file(), folder + "\n", 0600);
}

bool destination_chosen_here_is(const std::string& destination) {
    if (!has_visible_text(destination)) return false;
    auto chosen = destination_chosen_here();
    // Compared byte for byte with no path clean-up: a trailing slash on one side alone makes them
    // differ.
    return chosen && *chosen == destination;
}

}  // namespace talvenora::backup
