/*
 * Keeps the organization's display name in device settings and decides when a name from the cloud
 * replaces it. The same settings hold the save time, which settles that choice, and the state of a
 * pending push. An accepted remote name goes into the branding record of a second database first
 * and into the settings afterwards. The notice functions reach the notification store through
 * function slots in one process-wide object, which must be filled before they are called.
 */
#include "cloud/org_name.hpp"

#include <cctype>

#include "branding/branding_store.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::cloud {

using core::CommandError;
using core::Json;

namespace {

constexpr const char* kShadow = "org_name_shadow";
constexpr const char* kSavedAt = "org_name_saved_at";
constexpr const char* kPending = "org_name_push_pending";
constexpr const char* kAttempts = "org_name_push_attempts";
constexpr const char* kNoticeType = "org_sync_failed";
constexpr const char* kDefaultPrimaryColor = "#2563EB";

// Turns an unset slot into a coded refusal instead of the std::bad_function_call that an empty
// std::function throws.
template <class F>
const F& need_notification_store(const F& f) {
    if (!f) throw core::refusal("NOTIFICATION_STORE_NOT_AVAILABLE");
    return f;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps the month formula regular.
    y -= m <= 2;
    // Integer division truncates toward zero; the shift by 399 makes negative years round down, so
    // yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080. 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Decodes one UTF-8 code point at `i`; returns its length (1 for a stray byte).
std::size_t decode_at(const std::string& s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = c;
        return 1;
    }
    // For C2 A0 the mask is 0x1F, which leaves 0x02; the loop then gives 0x02 * 64 + 0x20 = 0xA0,
    // a no-break space. Continuation bytes are not checked, but the length test above keeps the
    // reads inside the text.
    cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Built on first use, which the language makes thread-safe. Assigning the slots is not
// synchronized here, so it belongs before other threads use them.
OrgNameServices& org_name_services() {
    static OrgNameServices services;
    return services;
}

std::optional<std::string> read_setting_value(db::Pool& pool, const std::string& key) {
    auto conn = pool.acquire();
    // COALESCE makes a row whose is_deleted is null count as live.
    auto st = conn->prepare("SELECT value FROM settings WHERE key = ? AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// The upsert also resets is_deleted, so writing a soft-deleted key makes it visible to
// read_setting_value again.
void write_device_setting(db::Pool& pool, const std::string& key, const std::string& value) {
    auto conn = pool.acquire();
    conn->prepare(
            "INSERT INTO settings (key, value, scope, updated_at, is_deleted) VALUES (?, ?, 'device', ?, 0) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, scope = 'device', updated_at = "
            "excluded.updated_at, "
            "is_deleted = 0")
        .bind(1, key)
        .bind(2, value)
        .bind(3, core::rfc3339_now())
        .run();
}

std::optional<Instant> parse_rfc3339_instant(const std::string& s) {
    int y, mo, d, h, mi, se;
    // The size test precedes the fixed indexes, so reads up to position 18 stay in range.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup, which a month of 0 or 13 would take out of bounds.
    if (mo < 1 || mo > 12) return std::nullopt;
    int dim = month_days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
    // Second 60 is accepted for leap seconds and works out to the same instant as second 0 of the
    // next minute.
    if (d < 1 || d > dim || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t i = 19;
    std::int32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i, count = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // Digits past the ninth are still consumed but cut off, not rounded. For ".5" nanos is
            // 5 here and the scaling loop makes it 500000000.
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (i == start) return std::nullopt;
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // The offset says how far local time is ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 gives 7200 and names 10:00:00Z.
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    Instant t;
    t.seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + se - offset;
    t.nanos = nanos;
    return t;
}

std::optional<std::int64_t> parse_i64_strict(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text and a lone sign both end here.
    if (i == text.size()) return std::nullopt;
    // The lowest int64 value has magnitude 2^63, one more than int64_t can hold. Testing after
    // each digit also stops long input before this wider type could overflow.
    unsigned __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    }
    if (!negative && value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    if (negative)
        return value == static_cast<unsigned __int128>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::string trim_unicode(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        char32_t cp;
        std::size_t n = decode_at(text, begin, cp);
        if (!unicode_space(cp)) break;
        begin += n;
    }
    // Text made up of white space has begin equal to end by now, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        decode_at(text, start, cp);
        if (!unicode_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

void org_name_set_pending(db::Pool& pool, const std::string& shadow_name, const std::string& saved_at,
                          std::int64_t attempts) {
    write_device_setting(pool, kShadow, shadow_name);
    write_device_setting(pool, kSavedAt, saved_at);
    write_device_setting(pool, kPending, "true");
    // A negative count is stored as 0.
    write_device_setting(pool, kAttempts, std::to_string(attempts < 0 ? 0 : attempts));
}

// The shadow name and save time stay, since apply_remote_org_name still compares the cloud's time
// with the latter.
void org_name_clear_pending(db::Pool& pool) {
    write_device_setting(pool, kPending, "false");
    write_device_setting(pool, kAttempts, "0");
}

// All four keys are present even when no setting exists: pending false, attempts 0, and null for
// the name and time. An unreadable attempt count also reads as 0.
Json org_name_get_state(db::Pool& pool) {
    auto shadow = read_setting_value(pool, kShadow);
    auto saved_at = read_setting_value(pool, kSavedAt);
    auto pending = read_setting_value(pool, kPending);
    auto attempts = read_setting_value(pool, kAttempts);
    Json out = Json::object();
    out["pending"] = pending && *pending == "true";
    out["attempts"] = attempts ? parse_i64_strict(*attempts).value_or(0) : 0;
    out["shadow_name"] = shadow ? Json(*shadow) : Json(nullptr);
    out["saved_at"] = saved_at ? Json(*saved_at) : Json(nullptr);
    return out;
}

// Returns false without writing when there is no active database or organization, the name is
// blank, or the remote time is unreadable or not newer.
bool apply_remote_org_name(core::SharedStates& states, db::Pool& pool, const std::string& name,
                           const std::string& remote_name_updated_at) {
    auto active = states.try_get<db::ActiveDatabase>();
    auto current = active ? active->get() : std::nullopt;
    if (!current || !current->organization_id) return false;
    std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return false;
    auto local = read_setting_value(pool, kSavedAt);
    auto remote_at = parse_rfc3339_instant(remote_name_updated_at);
    if (!remote_at) return false;
    if (local) {
        // Equal times keep the local name; a local time we cannot read never blocks the cloud's.
        auto local_at = parse_rfc3339_instant(*local);
        // Instants are compared, not texts: 12:00:00+02:00 and 10:00:00Z on the same day are
        // equal, and the local name stays.
        if (local_at && *local_at >= *remote_at) return false;
    }

    auto personal = branding::open_personal_db_pool();
    std::optional<branding::Branding> record;
    try {
        auto conn = personal->acquire();
        record = branding::load_branding(conn.get());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_FETCH_BRANDING_FOR_ORG_NAME", e);
    }
    // A record that already carries the name is not saved again, but the settings below still take
    // the newer time.
    if (!record || record->practice_name != trimmed) {
        Json partial = Json::object();
        partial["practice_name"] = trimmed;
        // The default color goes in when there is none to keep; otherwise partial carries the name
        // alone.
        if (!record || record->primary_color.empty()) partial["primary_color"] = kDefaultPrimaryColor;
        try {
            branding::save_branding_record(*personal, platform::get_device_id(), partial);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_MIRROR_ORG_NAME", e);
        }
    }
    // Written after the mirror: if the branding step throws, the old save time stays and a later
    // call with the same name can try again.
    write_device_setting(pool, kShadow, trimmed);
    write_device_setting(pool, kSavedAt, remote_name_updated_at);
    return true;
}

bool org_sync_failed_notify(db::Pool& pool, const std::string& user_id, const std::string& org_id, bool forbidden,
                            const std::string& title, const std::string& message) {
    const auto& services = org_name_services();
    // forbidden affects nothing but the priority.
    NewNotification n{
        user_id, kNoticeType, title, message, "organization", org_id, "/organizations", forbidden ? "high" : "normal"};
    return need_notification_store(services.insert_notification_unless_open)(pool, n);
}

// The service dismisses what is not in keep, so clearing one organization means listing the
// entities of the user's open notices of this type and taking org_id out. With A, B and C open and
// org_id B, keep is {A, C}.
std::int64_t org_sync_failed_clear(db::Pool& pool, const std::string& user_id, const std::string& org_id) {
    const auto& services = org_name_services();
    auto& dismiss = need_notification_store(services.dismiss_resolved_notifications);
    std::set<std::string> keep;
    {
        // The inner block ends the statement and the hold on the connection before dismiss is
        // given the pool.
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT entity_id FROM notifications WHERE user_id = ? AND type = ? AND is_dismissed = 0 AND entity_id IS "
            "NOT NULL");
        st.bind(1, user_id).bind(2, kNoticeType);
        while (st.step()) keep.insert(st.text(0));
    }
    keep.erase(org_id);
    return dismiss(pool, user_id, kNoticeType, keep);
}

}  // namespace talvenora::cloud
