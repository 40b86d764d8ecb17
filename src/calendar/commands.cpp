/*
 * Answers the settings screen's calendar commands by combining three stores: device settings in
 * the open database, credentials in the platform key store, and the calendar_sync_links table that
 * serves as the push queue. Most settings are kept per provider, so the handlers first work out
 * which provider is configured and derive setting keys and key store accounts from it. Changing
 * the detail level or the target calendar does not push anything here; it marks or queues links
 * for a later push. Failures in such follow-up work are logged, while refusals and failed main
 * writes reach the caller.
 */
#include "calendar/commands.hpp"

#include "access/org_members.hpp"
#include "access/session_state.hpp"
#include "calendar/links.hpp"
#include "calendar/oauth.hpp"
#include "calendar/provider.hpp"
#include "calendar/settings.hpp"
#include "cloud/org_name.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "platform/keyring.hpp"

namespace talvenora::calendar {

using core::Args;
using core::CommandContext;
using core::CommandError;
using core::Json;

namespace {

Json text_or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// For clean-up writes whose failure must not stop the steps after them; the failure is only
// logged.
void write_ignoring_failure(db::Pool& pool, const std::string& key, const std::string& value) {
    try {
        cloud::write_device_setting(pool, key, value);
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not write the setting {}: {}", key, e.what());
    }
}

// A field of nullopt means the caller did not send it, and set_config leaves that setting as it
// is.
struct ConfigInput {
    std::optional<std::string> calendar_id;
    std::optional<std::string> calendar_name;
    std::optional<std::string> detail_level;
    std::optional<std::string> tz;
};

ConfigInput decode_config(const Json& v) {
    core::Fields f(v);
    return ConfigInput{f.optional<std::string>("calendar_id"), f.optional<std::string>("calendar_name"),
                       f.optional<std::string>("detail_level"), f.optional<std::string>("tz")};
}

// Whoever may send patient details out: anyone on the personal database; in
// an organization's database only its active owner or an administrator.
bool may_send_patient_details(const CommandContext& cx, db::Pool& pool) {
    // With no current database known, the check does not pass by default: it goes on to need a
    // signed-in user with the right role.
    auto current = db::current_database(cx.states());
    if (current && !current->organization_id) return true;
    auto session = cx.states().try_get<access::SessionState>();
    auto user = session ? session->user_id() : std::nullopt;
    return user && access::is_org_owner_or_admin(pool, *user);
}

// Applies only the fields that were given. The right to send full detail is tested before the
// first write, so that refusal leaves the settings untouched.
void set_config(const CommandContext& cx, db::Pool& pool, const ConfigInput& in) {
    const CalendarProvider provider = configured_calendar_provider(pool);
    if (in.detail_level && *in.detail_level == "full") {
        auto current = read_setting_or_none(pool, kDetailLevelKey);
        // Sending "full" again when it is already stored needs no special right, so someone
        // without the role can still save the other settings on a form that repeats the current
        // level.
        if (!(current && *current == "full") && !may_send_patient_details(cx, pool))
            throw core::refusal("ONLY_OWNER_ADMINISTRATOR_CAN_SEND");
    }
    // This has to be read before the write below, or the old and new ids would always match. An
    // unset id counts as empty text, so choosing a first calendar is a change too.
    const bool calendar_changed =
        in.calendar_id && read_calendar_setting(pool, kCalendarIdKey, provider).value_or("") != *in.calendar_id;
    if (in.calendar_id)
        cloud::write_device_setting(pool, calendar_setting_key(kCalendarIdKey, provider), *in.calendar_id);
    if (in.calendar_name)
        cloud::write_device_setting(pool, calendar_setting_key(kCalendarNameKey, provider), *in.calendar_name);
    if (in.detail_level) {
        if (*in.detail_level != "busy" && *in.detail_level != "full")
            throw core::refusal("DETAIL_LEVEL_MUST_BUSY_FULL");
        // The old level is read before it is overwritten, because the comparison below decides
        // whether pushed events need rewriting. A level that was never stored differs from any
        // given one, so even a first "busy" queues them.
        auto current = read_setting_or_none(pool, kDetailLevelKey);
        cloud::write_device_setting(pool, kDetailLevelKey, *in.detail_level);
        if (!current || *current != *in.detail_level) {
            // Events already in the calendar are rewritten at the new level by the next push.
            try {
                // Only links already pushed are set back to pending. Those waiting for a push or a
                // delete keep their state, as do those in error. The new level is already stored,
                // so a failure here is logged and does not undo it.
                auto conn = pool.acquire();
                auto st = conn->prepare(
                    "UPDATE calendar_sync_links SET sync_status = 'pending', updated_at = datetime('now') "
                    "WHERE provider = ? AND sync_status = 'synced' AND COALESCE(is_deleted, 0) = 0");
                st.bind(1, provider_name(provider));
                st.run();
            } catch (const std::exception& e) {
                core::log_warn("[calendar-sync] the pushed events could not be queued to be written again: {}",
                               e.what());
            }
        }
    }
    if (in.tz) cloud::write_device_setting(pool, kTimeZoneKey, *in.tz);
    // Another calendar: the coming appointments it lacks are queued for it.
    if (calendar_changed && is_calendar_sync_enabled(pool)) {
        // The new calendar id is stored by now, so a queueing failure is logged and the command
        // still succeeds.
        try {
            queue_unlinked_appointments(pool);
        } catch (const std::exception& e) {
            core::log_warn("[calendar-sync] could not queue the coming appointments: {}", e.what());
        }
    }
}

// Stores the client id of the named provider, or of the configured one when none is named. While a
// refresh token exists the id may not change, because a refresh token is bound to the client it
// was issued to; disconnect removes the token and so lifts the lock.
void set_client_id(db::Pool& pool, const std::optional<std::string>& provider_argument, const std::string& client_id) {
    const CalendarProvider provider = resolve_calendar_provider(provider_argument, configured_calendar_provider(pool));
    const std::string wanted = core::trim(client_id);
    auto stored = read_calendar_setting(pool, kClientIdKey, provider);
    CalendarSecret token = read_calendar_secret(refresh_token_account(provider));
    // Testing for Absent, not for presence, keeps the lock on when the key store cannot be read.
    // Both sides are trimmed, so a stored "abc" and a sent " abc " count as equal and pass.
    if (token.state != CalendarSecret::State::Absent && wanted != core::trim(stored.value_or("")))
        throw core::refusal("CALENDAR_CLIENT_ID_LOCKED");
    cloud::write_device_setting(pool, calendar_setting_key(kClientIdKey, provider), wanted);
}

// Goes from the stored refresh token and the client id to a short-lived access token, then asks
// the provider for its calendars. A missing token is refused before any request is made.
Json list_calendars(db::Pool& pool) {
    const CalendarProvider provider = configured_calendar_provider(pool);
    CalendarSecret token = read_calendar_secret(refresh_token_account(provider));
    // Unlike the lock in set_client_id, this needs a token that is really there, since its text is
    // used below.
    if (!token.present()) throw core::refusal("CALENDAR_RECONNECT_REQUIRED_3");
    const std::string client_id = require_calendar_client_id(resolve_calendar_client_id(pool, provider), provider);
    TokenResponse access = provider_access_token(provider, client_id, token.text);
    std::vector<CalendarListEntry> entries;
    try {
        entries = list_provider_calendars(provider, access.access_token);
    } catch (const CalendarError& e) {
        throw CommandError(e);  // the refusal as it stands, its code kept
    }
    Json out = Json::array();
    for (const auto& e : entries) {
        Json j = Json::object();
        j["id"] = e.id;
        j["name"] = e.name;
        j["is_default"] = e.is_default;
        out.push_back(std::move(j));
    }
    return out;
}

// Forgets the connection on this computer, for the configured provider only. The client id, the
// chosen calendar and the links stay, so a later sign-in finds them again.
void disconnect(db::Pool& pool) {
    const CalendarProvider provider = configured_calendar_provider(pool);
    for (const std::string& account : {refresh_token_account(provider), account_name_account(provider)}) {
        // The try sits inside the loop so that failing to delete one credential does not keep the
        // other from being tried.
        try {
            platform::keyring_delete(kCalendarService, account);
        } catch (const std::exception& e) {
            core::log_warn("[calendar-sync] could not remove a calendar credential from the key store: {}", e.what());
        }
    }
    write_ignoring_failure(pool, calendar_setting_key(kNeedsReconnectKey, provider), "0");
    write_ignoring_failure(pool, calendar_setting_key(kDrainStatusKey, provider), "");
    // The one step whose failure reaches the caller: without it, sync would stay switched on while
    // the command reported success.
    cloud::write_device_setting(pool, kEnabledKey, "0");
}

// The SQL must have exactly one placeholder, the provider name, and return the count in its first
// column.
std::int64_t count_links(db::Pool& pool, const char* sql, CalendarProvider provider) {
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    st.bind(1, provider_name(provider));
    return st.step() ? st.int64(0) : 0;
}

// Gathers the whole status from local stores. Counts, flags and the last error concern the
// configured provider, while provider_setup and available_providers cover both.
Json status(db::Pool& pool) {
    const CalendarProvider provider = configured_calendar_provider(pool);
    const std::int64_t pending = count_links(
        pool,
        "SELECT COUNT(*) FROM calendar_sync_links WHERE provider = ? AND sync_status IN ('pending', 'pending_delete') "
        "AND COALESCE(is_deleted, 0) = 0",
        provider);
    const std::int64_t errors = count_links(pool,
                                            "SELECT COUNT(*) FROM calendar_sync_links WHERE provider = ? AND "
                                            "sync_status = 'error' AND COALESCE(is_deleted, 0) = 0",
                                            provider);
    const bool enabled = is_calendar_sync_enabled(pool);

    Json setups = Json::array();
    Json available = Json::array();
    bool connected = false;
    for (CalendarProvider p : {CalendarProvider::Microsoft, CalendarProvider::Google}) {
        auto stored = read_calendar_setting(pool, kClientIdKey, p);
        // This can differ from stored_client_id: resolve_calendar_client_id decides whether there
        // is a usable id, while the stored text is shown as it is, empty when unset.
        const bool configured = resolve_calendar_client_id(pool, p).has_value();
        // A store that cannot be read counts as connected: a connection is never ruled out on a guess.
        const bool has_token = read_calendar_secret(refresh_token_account(p)).state != CalendarSecret::State::Absent;
        // The top-level flag repeats the entry of the configured provider, which saves a second
        // look into the key store.
        if (p == provider) connected = has_token;
        Json s = Json::object();
        s["provider"] = provider_name(p);
        s["stored_client_id"] = stored.value_or("");
        s["configured"] = configured;
        s["connected"] = has_token;
        setups.push_back(std::move(s));
        if (configured) available.push_back(provider_name(p));
    }

    bool needs_reconnect = false;
    Json drain_status = nullptr;
    // With sync off, both stay at their empty values, so a flag left from earlier use is not
    // shown.
    if (enabled) {
        // Comparing with an optional makes an unset value simply unequal, so only a stored "1"
        // asks for a new sign-in.
        needs_reconnect = read_calendar_setting(pool, kNeedsReconnectKey, provider) == std::optional<std::string>("1");
        auto drain = read_calendar_setting(pool, kDrainStatusKey, provider);
        // disconnect clears this setting by writing empty text, so empty is answered as null, like
        // unset.
        if (drain && !drain->empty()) drain_status = *drain;
    }
    // The newest failure: its text, and the code and parameters the
    // interface words it by (none for a failure stored before links kept them).
    Json last_error = nullptr;
    Json last_error_code = nullptr;
    Json last_error_params = Json::array();
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT last_error, last_error_code, last_error_params FROM calendar_sync_links WHERE provider = ? AND "
            "sync_status = 'error' AND last_error IS NOT NULL ORDER BY updated_at DESC LIMIT 1");
        st.bind(1, provider_name(provider));
        if (st.step() && !st.is_null(0)) {
            last_error = st.text(0);
            if (!st.is_null(1)) last_error_code = st.text(1);
            if (!st.is_null(2)) {
                // Parameters that cannot be parsed throw into the catch below, which drops the
                // text and code as well, so the interface never gets a half-filled error. Valid
                // JSON that is not an array only leaves the list empty.
                Json params = core::parse_strict(st.text(2));
                if (params.is_array()) last_error_params = std::move(params);
            }
        }
    } catch (const std::exception&) {
        // The status is shown without its last error when that cannot be read.
        last_error = nullptr;
        last_error_code = nullptr;
        last_error_params = Json::array();
    }

    Json out = Json::object();
    out["connected"] = connected;
    out["enabled"] = enabled;
    out["provider"] = provider_name(provider);
    out["available_providers"] = available;
    out["provider_setup"] = setups;
    out["calendar_id"] = text_or_null(read_calendar_setting(pool, kCalendarIdKey, provider));
    out["calendar_name"] = text_or_null(read_calendar_setting(pool, kCalendarNameKey, provider));
    out["detail_level"] = read_setting_or_none(pool, kDetailLevelKey).value_or("busy");
    out["tz"] = resolve_calendar_time_zone(pool);
    out["pending_count"] = pending;
    out["error_count"] = errors;
    out["needs_reconnect"] = needs_reconnect;
    out["drain_status"] = drain_status;
    out["last_error"] = last_error;
    out["last_error_code"] = last_error_code;
    out["last_error_params"] = last_error_params;
    return out;
}

}  // namespace

// Binds each command name to its helper. The pool is looked up on each call, so a command works on
// the database open at that moment. Commands with nothing to report answer null.
void register_calendar_commands(core::CommandRegistry& r) {
    r.add("calendar_connect", [](CommandContext& cx, const Args& a) {
        auto provider = a.optional<std::string>("provider");
        auto pool = db::current_pool(cx);
        CalendarConnectResult result = calendar_oauth_connect(*pool, provider);
        Json out = Json::object();
        out["username"] = result.username;
        out["provider"] = result.provider;
        return out;
    });
    r.add("calendar_set_client_id", [](CommandContext& cx, const Args& a) {
        auto provider = a.optional<std::string>("provider");
        auto client_id = a.required<std::string>("clientId");
        set_client_id(*db::current_pool(cx), provider, client_id);
        return Json(nullptr);
    });
    r.add("calendar_set_config", [](CommandContext& cx, const Args& a) {
        ConfigInput in = a.record<ConfigInput>("input", decode_config);
        set_config(cx, *db::current_pool(cx), in);
        return Json(nullptr);
    });
    r.add("calendar_list_calendars",
          [](CommandContext& cx, const Args&) { return list_calendars(*db::current_pool(cx)); });
    r.add("calendar_disconnect", [](CommandContext& cx, const Args&) {
        disconnect(*db::current_pool(cx));
        return Json(nullptr);
    });
    r.add("calendar_status", [](CommandContext& cx, const Args&) { return status(*db::current_pool(cx)); });
}

}  // namespace talvenora::calendar
