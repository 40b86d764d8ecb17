// What the calendar code reads to know how sync is set up on this computer:
// the provider in use, the enabled switch, each provider's OAuth client id,
// the target calendar and detail level, the time zone of pushed events, and
// where the providers' services live.
//
// Settings are device settings of the open database. Per-provider keys are
// stored under the bare key for Microsoft and under the key followed by
// "_google" for Google. Every read here never fails: a setting that cannot be
// read counts as absent and its default applies.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace talvenora::db {
class Pool;
}

namespace talvenora::calendar {

enum class CalendarProvider { Microsoft, Google };

// "microsoft" or "google".
const char* provider_name(CalendarProvider provider);
CalendarProvider other_provider(CalendarProvider provider);
// Exact, case-sensitive: "microsoft" or "google"; none for anything else.
std::optional<CalendarProvider> parse_calendar_provider(std::string_view text);
// The key for Microsoft, the key followed by "_google" for Google.
std::string calendar_setting_key(const std::string& key, CalendarProvider provider);

// Google when the trimmed `calendar_provider` is "google"; Microsoft otherwise.
CalendarProvider configured_calendar_provider(db::Pool& pool);
// True only when `calendar_sync_enabled` is exactly "1".
bool is_calendar_sync_enabled(db::Pool& pool);
std::optional<std::string> read_calendar_setting(db::Pool& pool, const std::string& key, CalendarProvider provider);
// read_setting_value with a failed read as none.
std::optional<std::string> read_setting_or_none(db::Pool& pool, const std::string& key);

// The first candidate that is not blank after trimming, trimmed; none otherwise.
std::optional<std::string> first_non_blank(const std::optional<std::string>& first,
                                           const std::optional<std::string>& second);
// The stored client id of the provider, else (Google only) the built-in one.
std::optional<std::string> resolve_calendar_client_id(db::Pool& pool, CalendarProvider provider);
// The Google OAuth client id built into this program (may be empty).
std::string builtin_google_client_id();
// Tests: puts another built-in Google client id in place (none: the build's own).
void override_builtin_google_client_id(std::optional<std::string> id);
// `calendar_tz` when it holds a non-blank character (as stored, untrimmed),
// else this computer's zone name, else "UTC".
std::string resolve_calendar_time_zone(db::Pool& pool);

// Where the providers live: scheme and host (and port), no trailing slash.
// Build options, each replaced by its environment variable when that is set
// and not empty:
//   Microsoft identity platform  TALVENORA_CALENDAR_MS_LOGIN_URL
//   Google accounts (sign-in)    TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL
//   Google OAuth token service   TALVENORA_CALENDAR_GOOGLE_TOKEN_URL
//   Microsoft Graph              TALVENORA_CALENDAR_GRAPH_URL
//   Google APIs                  TALVENORA_CALENDAR_GOOGLE_API_URL
// Each must be https, or plain http to 127.0.0.1 (a service on this
// machine); any other address is refused when used, with a sentence that
// names it, so no token or code ever travels in the clear.
enum class CalendarHost { MicrosoftLogin, GoogleAccounts, GoogleToken, Graph, GoogleApi };
std::string calendar_host(CalendarHost host);

std::string authorization_endpoint(CalendarProvider provider);
std::string token_endpoint(CalendarProvider provider);
std::string oauth_scope(CalendarProvider provider);
// "<graph>/v1.0" and "<google api>/calendar/v3".
std::string graph_api_base();
std::string google_api_base();

// Setting keys.
inline constexpr const char* kProviderKey = "calendar_provider";
inline constexpr const char* kEnabledKey = "calendar_sync_enabled";
inline constexpr const char* kClientIdKey = "calendar_client_id";
inline constexpr const char* kCalendarIdKey = "calendar_id";
inline constexpr const char* kCalendarNameKey = "calendar_name";
inline constexpr const char* kDetailLevelKey = "calendar_detail_level";
inline constexpr const char* kTimeZoneKey = "calendar_tz";
inline constexpr const char* kNeedsReconnectKey = "calendar_needs_reconnect";
inline constexpr const char* kDrainStatusKey = "calendar_drain_status";

}  // namespace talvenora::calendar
