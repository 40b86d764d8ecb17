/*
 * Turns stored device settings, build-time values and environment variables into the provider
 * choice, client id, time zone and service addresses that calendar sync works with. Setting reads
 * go through one helper that turns a failure into an absent value, so each caller applies its own
 * default. Address reads are strict instead: every endpoint and API base is built on one host
 * lookup, which throws a refusal when the address is not acceptable. The one piece of mutable
 * state is the replacement for the built-in Google client id, kept behind a mutex.
 */
#include "calendar/settings.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <mutex>

#include "cloud/api.hpp"
#include "cloud/org_name.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "patients/local_time.hpp"

#ifndef TALVENORA_CALENDAR_GOOGLE_CLIENT_ID
#define TALVENORA_CALENDAR_GOOGLE_CLIENT_ID ""
#endif

namespace talvenora::calendar {

const char* provider_name(CalendarProvider provider) {
    return provider == CalendarProvider::Google ? "google" : "microsoft";
}

CalendarProvider other_provider(CalendarProvider provider) {
    return provider == CalendarProvider::Google ? CalendarProvider::Microsoft : CalendarProvider::Google;
}

std::optional<CalendarProvider> parse_calendar_provider(std::string_view text) {
    if (text == "microsoft") return CalendarProvider::Microsoft;
    if (text == "google") return CalendarProvider::Google;
    return std::nullopt;
}

std::string calendar_setting_key(const std::string& key, CalendarProvider provider) {
    // For Google, "calendar_id" becomes "calendar_id_google". The provider choice, enabled switch
    // and time zone are read without this step, so both providers share them.
    return provider == CalendarProvider::Google ? key + "_google" : key;
}

std::optional<std::string> read_setting_or_none(db::Pool& pool, const std::string& key) {
    try {
        return cloud::read_setting_value(pool, key);
    } catch (const std::exception&) {
        // The caller cannot tell a failed read from a missing setting; a failed read of the
        // enabled switch therefore counts as off.
        return std::nullopt;
    }
}

CalendarProvider configured_calendar_provider(db::Pool& pool) {
    auto v = read_setting_or_none(pool, kProviderKey);
    // Trimming makes " google " select Google, but case still matters: "Google" selects Microsoft.
    return v && core::trim(*v) == "google" ? CalendarProvider::Google : CalendarProvider::Microsoft;
}

bool is_calendar_sync_enabled(db::Pool& pool) {
    auto v = read_setting_or_none(pool, kEnabledKey);
    return v && *v == "1";
}

std::optional<std::string> read_calendar_setting(db::Pool& pool, const std::string& key, CalendarProvider provider) {
    return read_setting_or_none(pool, calendar_setting_key(key, provider));
}

std::optional<std::string> first_non_blank(const std::optional<std::string>& first,
                                           const std::optional<std::string>& second) {
    // Pointers avoid copying the optionals, and their order gives the first argument precedence.
    for (const auto* candidate : {&first, &second}) {
        if (!*candidate) continue;
        std::string t = core::trim(**candidate);
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

namespace {
// Guards `builtin_override`.
std::mutex builtin_mutex;
std::optional<std::string> builtin_override;
}  // namespace

std::string builtin_google_client_id() {
    std::lock_guard lock(builtin_mutex);
    // The test is whether an override is present, not whether it has text, so an empty override
    // still replaces the build's value. The string is copied while the lock is held.
    return builtin_override ? *builtin_override : std::string(TALVENORA_CALENDAR_GOOGLE_CLIENT_ID);
}

void override_builtin_google_client_id(std::optional<std::string> id) {
    std::lock_guard lock(builtin_mutex);
    builtin_override = std::move(id);
}

std::optional<std::string> resolve_calendar_client_id(db::Pool& pool, CalendarProvider provider) {
    auto stored = read_calendar_setting(pool, kClientIdKey, provider);
    std::optional<std::string> builtin;
    // Left as none for Microsoft, so without a stored id the result is none and the queue drain
    // returns before starting a pass.
    if (provider == CalendarProvider::Google) builtin = builtin_google_client_id();
    return first_non_blank(stored, builtin);
}

std::string resolve_calendar_time_zone(db::Pool& pool) {
    auto stored = read_setting_or_none(pool, kTimeZoneKey);
    if (stored && !core::trim(*stored).empty()) return *stored;
    try {
        const date::time_zone* zone = patients::local_zone();
        if (zone && !zone->name().empty()) return std::string(zone->name());
    } catch (const std::exception&) {
        // No usable local zone: the calendar uses UTC.
    }
    return "UTC";
}

namespace {

std::string configured(const char* env_name, const char* built_in) {
    const char* env = std::getenv(env_name);
    std::string url = env && *env ? env : built_in;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string calendar_host(CalendarHost host) {
    std::string url;
    switch (host) {
        case CalendarHost::MicrosoftLogin:
            url = configured("TALVENORA_CALENDAR_MS_LOGIN_URL", TALVENORA_CALENDAR_MS_LOGIN_URL_DEFAULT);
            break;
        case CalendarHost::GoogleAccounts:
            url = configured("TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL", TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL_DEFAULT);
            break;
        case CalendarHost::GoogleToken:
            url = configured("TALVENORA_CALENDAR_GOOGLE_TOKEN_URL", TALVENORA_CALENDAR_GOOGLE_TOKEN_URL_DEFAULT);
            break;
        case CalendarHost::Graph:
            url = configured("TALVENORA_CALENDAR_GRAPH_URL", TALVENORA_CALENDAR_GRAPH_URL_DEFAULT);
            break;
        case CalendarHost::GoogleApi:
            url = configured("TALVENORA_CALENDAR_GOOGLE_API_URL", TALVENORA_CALENDAR_GOOGLE_API_URL_DEFAULT);
            break;
    }
    // Checked on every call, after the environment has been applied, so an override gets the same
    // check as a built-in address. The slash is added for the check only.
    if (auto refusal = cloud::credential_refusal(url + "/"))
        throw core::refusal("CALENDAR_SERVICE_ADDRESS_CANNOT_USED", {url, *refusal + "."});
    return url;
}

std::string authorization_endpoint(CalendarProvider provider) {
    return provider == CalendarProvider::Google
               ? calendar_host(CalendarHost::GoogleAccounts) + "/o/oauth2/v2/auth"
               : calendar_host(CalendarHost::MicrosoftLogin) + "/common/oauth2/v2.0/authorize";
}

std::string token_endpoint(CalendarProvider provider) {
    return provider == CalendarProvider::Google
               ? calendar_host(CalendarHost::GoogleToken) + "/token"
               : calendar_host(CalendarHost::MicrosoftLogin) + "/common/oauth2/v2.0/token";
}

std::string oauth_scope(CalendarProvider provider) {
    if (provider == CalendarProvider::Microsoft) return "openid profile offline_access Calendars.ReadWrite";
    std::string api = calendar_host(CalendarHost::GoogleApi);
    return "openid email " + api + "/auth/calendar.events " + api + "/auth/calendar.calendarlist.readonly";
}

std::string graph_api_base() {
    return calendar_host(CalendarHost::Graph) + "/v1.0";
}
std::string google_api_base() {
    return calendar_host(CalendarHost::GoogleApi) + "/calendar/v3";
}

}  // namespace talvenora::calendar
