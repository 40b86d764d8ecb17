// The calendar settings reads, the configuration commands, the calendar list
// with its token refresh, disconnecting and the status answer.
#include <cstdlib>

#include "calendar/commands.hpp"
#include "calendar/settings.hpp"
#include "db/database.hpp"
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using calendar::CalendarProvider;
using core::Json;

// Runs the calendar settings readers and configuration commands against a real database and checks
// both what they answer and what they leave behind. A test seeds settings with set, credentials
// with store_secret and links with link, sends a command through ok or error, then reads the
// result back with setting, secret or statuses. The configured provider decides which rows a
// command touches: Microsoft uses the bare setting keys, Google the same keys ending in "_google".
// The steps inside a test share one database and one credential store, so many expectations rest
// on what an earlier step left and cannot be reordered freely.
class CalendarConfig : public CalendarFixture {
protected:
    // The row id is built from the arguments: link("a1", "microsoft", "synced") inserts
    // cal-a1-microsoft, the form that statuses() prints and later updates select by. The two extra
    // strings are pasted straight into the statement, so each starts with its own comma, both name
    // the same number of columns, and text values bring their own quotes.
    void link(const std::string& appointment, const std::string& provider, const std::string& status,
              const std::string& extra_columns = "", const std::string& extra_values = "") {
        pool_->execute("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status" + extra_columns +
                       ") VALUES ('cal-" + appointment + "-" + provider + "', '" + appointment + "', '" + provider +
                       "', '" + status + "'" + extra_values + ")");
    }
    // Returns each link as id=status, joined by spaces in id order, with deleted and other
    // providers' links included. One comparison therefore also proves that the links a command
    // should leave alone did not change. Without links the result is an empty string.
    std::string statuses() {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT id || '=' || sync_status FROM calendar_sync_links ORDER BY id");
        std::string out;
        while (st.step()) out += (out.empty() ? "" : " ") + st.text(0);
        return out;
    }
};

TEST_F(CalendarConfig, SettingsReadTheirDefaultsExactly) {
    struct Case {
        std::optional<std::string> stored;
        CalendarProvider provider;
    };
    // The absent case has to stay first: set can overwrite a row but not remove it, so no later
    // case could show the default. " google\t" shows that the value is trimmed, while "Google" and
    // "outlook" show that the match is case-sensitive and that an unknown name falls back to
    // Microsoft.
    const Case providers[] = {{std::nullopt, CalendarProvider::Microsoft},
                              {"Google", CalendarProvider::Microsoft},
                              {"outlook", CalendarProvider::Microsoft},
                              {" google\t", CalendarProvider::Google},
                              {"microsoft", CalendarProvider::Microsoft}};
    for (const auto& c : providers) {
        if (c.stored) set("calendar_provider", *c.stored);
        EXPECT_EQ(calendar::configured_calendar_provider(*pool_), c.provider) << c.stored.value_or("(absent)");
    }
    // Nothing has stored calendar_sync_enabled yet, so this checks that a missing row reads as
    // off.
    EXPECT_FALSE(calendar::is_calendar_sync_enabled(*pool_));
    // Sync is on for the exact text "1" alone. "1 " is off because this setting, unlike the
    // provider, is not trimmed.
    for (const auto& [stored, on] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"1 ", false}, {"true", false}, {"yes", false}, {"0", false}}) {
        set("calendar_sync_enabled", stored);
        EXPECT_EQ(calendar::is_calendar_sync_enabled(*pool_), on) << stored;
    }

    EXPECT_EQ(calendar::calendar_setting_key("calendar_id", CalendarProvider::Google), "calendar_id_google");
    EXPECT_EQ(calendar::calendar_setting_key("calendar_id", CalendarProvider::Microsoft), "calendar_id");

    calendar::override_builtin_google_client_id("builtin-google");
    set("calendar_client_id", " \t ");
    set("calendar_client_id_google", "");
    // A client id of blanks counts as none. Microsoft has no built-in id to fall back on, so it
    // resolves to nothing, while Google resolves to the built-in one.
    EXPECT_EQ(calendar::resolve_calendar_client_id(*pool_, CalendarProvider::Microsoft), std::nullopt);
    EXPECT_EQ(calendar::resolve_calendar_client_id(*pool_, CalendarProvider::Google), "builtin-google");
    set("calendar_client_id", "  abc  ");
    set("calendar_client_id_google", " own ");
    EXPECT_EQ(calendar::resolve_calendar_client_id(*pool_, CalendarProvider::Microsoft), "abc");
    // A stored id wins over the built-in one and is trimmed when read, so " own " gives "own".
    EXPECT_EQ(calendar::resolve_calendar_client_id(*pool_, CalendarProvider::Google), "own");

    const char* tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "America/Chicago", 1);
    set("calendar_tz", "   ");
    // A zone of blanks counts as unset and the TZ variable is used instead.
    EXPECT_EQ(calendar::resolve_calendar_time_zone(*pool_), "America/Chicago");
    set("calendar_tz", " Europe/Madrid ");
    // Trimming serves only to detect a blank zone here: a zone with content comes back with its
    // spaces.
    EXPECT_EQ(calendar::resolve_calendar_time_zone(*pool_), " Europe/Madrid ");
    // TZ belongs to the whole process and would leak into later tests. The checks above are
    // EXPECTs, which let a failing test run on to this point. A variable that was absent is
    // removed, since an empty TZ is not the same as none.
    if (saved_tz)
        setenv("TZ", saved_tz->c_str(), 1);
    else
        unsetenv("TZ");
}

TEST_F(CalendarConfig, ClientIdsLockWhileTheirProviderIsConnected) {
    // The provider argument is matched strictly and refused when unknown, whereas the stored
    // calendar_provider setting falls back to Microsoft.
    EXPECT_EQ(error("calendar_set_client_id", Json{{"provider", "Google"}, {"clientId", "x"}}),
              "Unknown calendar provider: Google");
    // Google connected through the built-in id (none stored).
    calendar::override_builtin_google_client_id("builtin-google");
    // A refresh token in the credential store is enough to count as connected; its text is not
    // checked with the provider.
    store_secret("google-refresh-token", "rt-google");
    EXPECT_EQ(error("calendar_set_client_id", Json{{"provider", "google"}, {"clientId", "mine"}}),
              "CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id.");
    // The lock compares the id in effect, not the stored text. A blank id still resolves to
    // builtin-google, so nothing changes for the connection and the write is let through, stored
    // as an empty string.
    ok("calendar_set_client_id", Json{{"provider", "google"}, {"clientId", "  "}});
    EXPECT_EQ(setting("calendar_client_id_google"), "");

    // Microsoft, not connected, takes any id; the absent provider argument means the configured one.
    ok("calendar_set_client_id", Json{{"clientId", " abc "}});
    EXPECT_EQ(setting("calendar_client_id"), "abc");
    // Google's token goes first, so that the Microsoft lock below can come from Microsoft's own
    // token alone.
    platform::keyring_delete(calendar::kCalendarService, "google-refresh-token");
    store_secret("ms-refresh-token", "rt-ms");
    // "\tabc " trims to the "abc" already in use and passes although Microsoft is connected; "abd"
    // below is a real change and is refused.
    ok("calendar_set_client_id", Json{{"provider", "microsoft"}, {"clientId", "\tabc "}});
    EXPECT_EQ(error("calendar_set_client_id", Json{{"provider", "microsoft"}, {"clientId", "abd"}}),
              "CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id.");
    // Only Microsoft is connected: Google's id is free.
    ok("calendar_set_client_id", Json{{"provider", "google"}, {"clientId", "g-new"}});
    EXPECT_EQ(setting("calendar_client_id_google"), "g-new");

    // A credential store that cannot be read locks too.
    platform::keyring_delete(calendar::kCalendarService, "ms-refresh-token");
    // The token was deleted just before, so the refusal that follows comes from the failed read
    // and not from a stored token.
    platform::keyring_inject_failure(calendar::kCalendarService, "ms-refresh-token", true);
    EXPECT_EQ(error("calendar_set_client_id", Json{{"clientId", "other"}}),
              "CALENDAR_CLIENT_ID_LOCKED: disconnect the calendar before changing its client id.");
    EXPECT_EQ(setting("calendar_client_id"), "abc");
}

TEST_F(CalendarConfig, ConfigurationWritesOnlyTheGivenFieldsInOrder) {
    set("calendar_provider", "google");
    // A null field is treated like one left out, and the unknown key "other" is ignored without an
    // error.
    ok("calendar_set_config", Json{{"input", Json{{"calendar_id", nullptr},
                                                  {"calendar_name", nullptr},
                                                  {"detail_level", nullptr},
                                                  {"tz", nullptr},
                                                  {"other", 1}}}});
    EXPECT_FALSE(setting("calendar_id_google"));
    EXPECT_FALSE(setting("calendar_detail_level"));

    // Fields are handled one after the other: calendar_id is already written when "Full" is
    // refused for its capital letter, and tz, which comes later, is not reached. The refusal does
    // not undo the earlier write.
    EXPECT_EQ(
        error("calendar_set_config",
              Json{{"input", Json{{"calendar_id", "team@group"}, {"detail_level", "Full"}, {"tz", "Europe/Madrid"}}}}),
        "detail_level must be busy or full");
    EXPECT_EQ(setting("calendar_id_google"), "team@group");
    EXPECT_FALSE(setting("calendar_detail_level"));
    EXPECT_FALSE(setting("calendar_tz"));

    ok("calendar_set_config", Json{{"input", Json{{"calendar_name", ""}, {"tz", " America/Bogota "}}}});
    // An empty string is a value and is written, unlike null. It goes to Google's key, because
    // Google is configured, and the bare key stays absent.
    EXPECT_EQ(setting("calendar_name_google"), "");
    // The zone is stored as typed, and its key has no provider suffix, so both providers share it.
    EXPECT_EQ(setting("calendar_tz"), " America/Bogota ");
    EXPECT_FALSE(setting("calendar_name"));

    // A value of the wrong type fails while the arguments are read. Only part of the message is
    // compared, so the rest of its wording may change.
    EXPECT_NE(error("calendar_set_config", Json{{"input", Json{{"tz", 5}}}}).find("invalid args `input`"),
              std::string::npos);
}

TEST_F(CalendarConfig, ANewDetailLevelRequeuesOnlyThisProvidersSyncedLinks) {
    link("a1", "microsoft", "synced");
    link("a2", "microsoft", "error");
    link("a3", "google", "synced");
    link("a4", "microsoft", "synced", ", is_deleted", ", 1");
    // No level is stored yet, so storing "busy" counts as a change even though the status answer
    // already reports busy by default. Of the four links only a1 is queued: a2 is in error, a3
    // belongs to Google and a4 is deleted.
    ok("calendar_set_config", Json{{"input", Json{{"detail_level", "busy"}}}});
    EXPECT_EQ(statuses(),
              "cal-a1-microsoft=pending cal-a2-microsoft=error cal-a3-google=synced cal-a4-microsoft=synced");

    // Put back to synced by hand, as otherwise a1 would still be pending and the next call could
    // not show that it queues nothing.
    pool_->execute("UPDATE calendar_sync_links SET sync_status = 'synced' WHERE id = 'cal-a1-microsoft'");
    ok("calendar_set_config", Json{{"input", Json{{"detail_level", "busy"}}}});  // unchanged: nothing queued
    EXPECT_EQ(statuses(),
              "cal-a1-microsoft=synced cal-a2-microsoft=error cal-a3-google=synced cal-a4-microsoft=synced");

    ok("calendar_set_config", Json{{"input", Json{{"detail_level", "full"}}}});
    EXPECT_EQ(setting("calendar_detail_level"), "full");
    EXPECT_EQ(statuses(),
              "cal-a1-microsoft=pending cal-a2-microsoft=error cal-a3-google=synced cal-a4-microsoft=synced");
    // The links' own detail level is left as it was queued.
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM calendar_sync_links WHERE detail_level = 'busy'"), 4);
}

TEST_F(CalendarConfig, PatientDetailsNeedAnOwnerOrAdministratorOfTheOrganization) {
    // The personal database is one person's: full detail is theirs to choose.
    ok("calendar_set_config", Json{{"input", Json{{"detail_level", "full"}}}});
    ok("calendar_set_config", Json{{"input", Json{{"detail_level", "busy"}}}});

    pool_->close();
    // The fixture's helpers read and write through pool_, so from here on set, setting, link and
    // statuses work on the organization's database.
    pool_ = db::open_database(std::string("org-a"), app_->states, nullptr);
    // The rows separate the conditions: "Owner" with a capital shows that the case of the role
    // does not matter, and u-gone is an administrator whose status is no longer active.
    pool_->execute(
        "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES "
        "('u-admin', 'admin@example.com', 'Admin', 'admin', 'active', '2026-01-01T00:00:00Z'), "
        "('u-owner', 'owner@example.com', 'Owner', 'Owner', 'active', '2026-01-01T00:00:00Z'), "
        "('u-member', 'member@example.com', 'Member', 'member', 'active', '2026-01-01T00:00:00Z'), "
        "('u-gone', 'gone@example.com', 'Gone', 'admin', 'removed', '2026-01-01T00:00:00Z')");
    link("a1", "microsoft", "synced");
    auto session = app_->states.try_get<access::SessionState>();

    for (const char* who : {"u-member", "u-gone"}) {
        session->set_user_id(std::string(who));
        // calendar_id is sent along on purpose. An invalid level is refused after calendar_id is
        // written, but this refusal has to come before any write.
        EXPECT_EQ(error("calendar_set_config", Json{{"input", Json{{"calendar_id", "c1"}, {"detail_level", "full"}}}}),
                  calendar::kFullDetailRefusal)
            << who;
        EXPECT_FALSE(setting("calendar_id")) << "nothing is written before the refusal";
        EXPECT_FALSE(setting("calendar_detail_level"));
        EXPECT_EQ(statuses(), "cal-a1-microsoft=synced");
        // Busy and the other fields stay open to a member.
        ok("calendar_set_config", Json{{"input", Json{{"detail_level", "busy"}, {"tz", "UTC"}}}});
        // The loop runs the same checks for the next user, who must again start without a stored
        // level and with a synced link; storing "busy" has just queued a1.
        pool_->execute("DELETE FROM settings WHERE key IN ('calendar_detail_level', 'calendar_tz')");
        pool_->execute("UPDATE calendar_sync_links SET sync_status = 'synced'");
    }
    // With no user signed in there is no role to look up, and full detail is refused as well.
    session->set_user_id(std::nullopt);
    EXPECT_EQ(error("calendar_set_config", Json{{"input", Json{{"detail_level", "full"}}}}),
              calendar::kFullDetailRefusal);

    for (const char* who : {"u-admin", "u-owner"}) {
        session->set_user_id(std::string(who));
        ok("calendar_set_config", Json{{"input", Json{{"detail_level", "full"}}}});
        EXPECT_EQ(setting("calendar_detail_level"), "full") << who;
        // Removed so that the owner's check cannot pass on the value the administrator stored.
        pool_->execute("DELETE FROM settings WHERE key = 'calendar_detail_level'");
    }
}

TEST_F(CalendarConfig, CalendarListsAreReadLeniently) {
    EXPECT_EQ(error("calendar_list_calendars"), "CALENDAR_RECONNECT_REQUIRED: not connected on this device.");
    EXPECT_TRUE(calendar_.requests().empty()) << "no request before the connection is known";

    connect_microsoft_directly();
    // Each entry tests one rule: c2 has no name and is dropped, as are the entry without an id and
    // the bare 7. c3 stays, but its "yes" is not a boolean true, so it is not the default.
    calendar_.set_calendars(
        "microsoft",
        core::parse_strict(R"([{"id":"c1","name":"Calendar","isDefaultCalendar":true},)"
                           R"({"id":"c2"},{"name":"no id"},{"id":"c3","name":"Clinic","isDefaultCalendar":"yes"},7])"));
    EXPECT_EQ(ok("calendar_list_calendars").dump(),
              R"([{"id":"c1","name":"Calendar","is_default":true},{"id":"c3","name":"Clinic","is_default":false}])");
    auto list = calendar_.requests().back();
    EXPECT_EQ(list.path, "/v1.0/me/calendars");
    EXPECT_EQ(list.target, "/v1.0/me/calendars");
    // rfind with position 0 tests for a prefix, since the rest of the access token differs from
    // run to run.
    EXPECT_EQ(list.header("authorization").rfind("Bearer at-", 0), 0u);

    FakeReply no_value;
    no_value.body = R"({"@odata.context":"x"})";
    calendar_.script("GET", "/v1.0/me/calendars", no_value);
    // A successful answer without a "value" list is read as no calendars and not as an error.
    EXPECT_EQ(ok("calendar_list_calendars"), Json::array());

    FakeReply limited;
    limited.status = 429;
    limited.headers.emplace_back("Retry-After", "120");
    calendar_.script("GET", "/v1.0/me/calendars", limited);
    EXPECT_EQ(error("calendar_list_calendars"), "calendar rate limited, retry after 120s");

    // Google: a calendar without a summary is named by its id.
    ok("calendar_disconnect");
    set("calendar_provider", "google");
    set("calendar_client_id_google", "g-client");
    // The token has to be issued by the fake provider for this same client id, because listing
    // first exchanges it for an access token. A made-up text is enough only where no request is
    // made.
    store_secret("google-refresh-token", calendar_.issue_refresh_token("google", "g-client"));
    calendar_.set_calendars("google", core::parse_strict(R"([{"id":"p@example.com","summary":"Me","primary":true},)"
                                                         R"({"id":"team@group"},{"summary":"no id"}])"));
    EXPECT_EQ(
        ok("calendar_list_calendars").dump(),
        R"([{"id":"p@example.com","name":"Me","is_default":true},{"id":"team@group","name":"team@group","is_default":false}])");
    EXPECT_EQ(calendar_.requests().back().target, "/calendar/v3/users/me/calendarList");
}

TEST_F(CalendarConfig, RefreshFailuresKeepOrDropTheStoredSignIn) {
    std::string token = connect_microsoft_directly();

    FakeReply server_error;
    server_error.status = 500;
    server_error.body = "upstream";
    calendar_.script("POST", "/common/oauth2/v2.0/token", server_error);
    // The scripted reply is used up by this one call; the refresh further down gets the fake's
    // normal answer again.
    EXPECT_EQ(error("calendar_list_calendars"), "token endpoint 500 Internal Server Error: upstream");
    // A server error says nothing about the token itself, so the sign-in is kept for another try.
    EXPECT_EQ(secret("ms-refresh-token"), token);

    // A refresh answered with a new refresh token replaces the stored one.
    calendar_.set_rotate_refresh_token(true);
    ok("calendar_list_calendars");
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(secret("ms-refresh-token"));
    EXPECT_NE(*secret("ms-refresh-token"), token);
    EXPECT_TRUE(calendar_.refresh_token_live(*secret("ms-refresh-token")));
    EXPECT_EQ(calendar_.requests().back().header("authorization").rfind("Bearer ", 0), 0u);
    calendar_.set_rotate_refresh_token(false);

    // Revoked at the provider: the sign-in is forgotten and must be made again.
    calendar_.revoke_refresh_token(*secret("ms-refresh-token"));
    EXPECT_EQ(error("calendar_list_calendars"),
              "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the calendar.");
    EXPECT_FALSE(secret("ms-refresh-token"));
    // The second call gives a different message: with the token gone, the command stops at the
    // missing connection and does not ask the provider again.
    EXPECT_EQ(error("calendar_list_calendars"), "CALENDAR_RECONNECT_REQUIRED: not connected on this device.");

    // Connected but the client id was removed meanwhile.
    store_secret("ms-refresh-token", "rt");
    set("calendar_client_id", "");
    EXPECT_EQ(error("calendar_list_calendars"),
              "CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.");
}

TEST_F(CalendarConfig, DisconnectForgetsOnlyTheConfiguredProvider) {
    // Disconnecting with nothing connected succeeds and writes an explicit "0".
    ok("calendar_disconnect");
    EXPECT_EQ(setting("calendar_sync_enabled"), "0");

    connect_microsoft_directly();
    store_secret("ms-account-username", "dr@contoso.example");
    store_secret("google-refresh-token", "rt-google");
    set("calendar_needs_reconnect", "1");
    set("calendar_drain_status", "rate_limited");
    set("calendar_id", "c1");
    set("calendar_detail_level", "full");
    link("a1", "microsoft", "synced");
    // Both Microsoft credentials go, sync is switched off and the worker's marks are reset. The
    // client id, chosen calendar, detail level and links stay, so a later reconnect can go on from
    // them.
    ok("calendar_disconnect");
    EXPECT_FALSE(secret("ms-refresh-token"));
    EXPECT_FALSE(secret("ms-account-username"));
    EXPECT_EQ(secret("google-refresh-token"), "rt-google");
    EXPECT_EQ(setting("calendar_sync_enabled"), "0");
    EXPECT_EQ(setting("calendar_needs_reconnect"), "0");
    EXPECT_EQ(setting("calendar_drain_status"), "");
    EXPECT_EQ(setting("calendar_client_id"), "ms-client");
    EXPECT_EQ(setting("calendar_id"), "c1");
    EXPECT_EQ(setting("calendar_detail_level"), "full");
    EXPECT_EQ(statuses(), "cal-a1-microsoft=synced");
}

TEST_F(CalendarConfig, StatusGathersTheWholeStateInOneAnswer) {
    const char* tz = std::getenv("TZ");
    std::optional<std::string> saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "America/Mexico_City", 1);
    calendar::override_builtin_google_client_id("builtin-google");
    set("calendar_client_id", "   ");
    set("calendar_client_id_google", " ");
    // Comparing the dumped text also fixes the field order and the difference between null and a
    // missing field. Client ids are shown as stored, but "configured" looks at the resolved id:
    // blanks leave Microsoft unconfigured, while Google has its built-in id and is the only
    // available provider.
    EXPECT_EQ(
        ok("calendar_status").dump(),
        R"({"connected":false,"enabled":false,"provider":"microsoft","available_providers":["google"],)"
        R"("provider_setup":[{"provider":"microsoft","stored_client_id":"   ","configured":false,"connected":false},)"
        R"({"provider":"google","stored_client_id":" ","configured":true,"connected":false}],)"
        R"("calendar_id":null,"calendar_name":null,"detail_level":"busy","tz":"America/Mexico_City",)"
        R"("pending_count":0,"error_count":0,"needs_reconnect":false,"drain_status":null,"last_error":null,)"
        R"("last_error_code":null,"last_error_params":[]})");

    // Only Google's token while Microsoft is configured; sync off hides the worker's marks.
    store_secret("google-refresh-token", "rt-google");
    set("calendar_client_id", " ms-client ");
    set("calendar_needs_reconnect", "1");
    set("calendar_drain_status", "rate_limited");
    set("calendar_detail_level", "");
    link("p1", "microsoft", "pending");
    link("p2", "microsoft", "pending_delete");
    link("p3", "microsoft", "pending", ", is_deleted", ", 1");
    link("p4", "google", "pending");
    link("e1", "microsoft", "error", ", last_error, updated_at", ", 'older', '2026-01-01 00:00:00'");
    // Deleted but newer than e1, so it tells two rules apart: error_count leaves it out and stays
    // at 1, while last_error takes the latest failure by updated_at, deleted or not.
    link("e2", "microsoft", "error", ", last_error, updated_at, is_deleted",
         ", 'newest (deleted)', '2026-02-01 00:00:00', 1");
    Json s = ok("calendar_status");
    EXPECT_FALSE(s["connected"]);
    EXPECT_TRUE(s["provider_setup"][1]["connected"]);
    EXPECT_EQ(s["provider_setup"][0]["stored_client_id"], " ms-client ");
    EXPECT_EQ(s["available_providers"].dump(), R"(["microsoft","google"])");
    // The busy default stands in for a missing row only; a stored empty level is answered as it
    // is.
    EXPECT_EQ(s["detail_level"], "");
    // p1 and p2 make the two, since a waiting deletion counts as pending. p3 is marked deleted and
    // p4 belongs to Google.
    EXPECT_EQ(s["pending_count"], 2);
    EXPECT_EQ(s["error_count"], 1);
    EXPECT_FALSE(s["needs_reconnect"]);
    EXPECT_TRUE(s["drain_status"].is_null());
    EXPECT_EQ(s["last_error"], "newest (deleted)");
    // Stored before links kept their failure's code: the text alone.
    EXPECT_TRUE(s["last_error_code"].is_null());
    EXPECT_EQ(s["last_error_params"], Json::array());

    // Sync on: the marks show; an unreadable store counts as connected.
    set("calendar_sync_enabled", "1");
    set("calendar_id", "c1");
    set("calendar_name", "Clinic");
    set("calendar_tz", "Europe/Madrid");
    // The Microsoft token was not stored in this test, so "connected" below can come only from the
    // failed read.
    platform::keyring_inject_failure(calendar::kCalendarService, "ms-refresh-token", true);
    s = ok("calendar_status");
    EXPECT_TRUE(s["connected"]);
    EXPECT_TRUE(s["provider_setup"][0]["connected"]);
    EXPECT_TRUE(s["needs_reconnect"]);
    EXPECT_EQ(s["drain_status"], "rate_limited");
    EXPECT_EQ(s["calendar_id"], "c1");
    EXPECT_EQ(s["calendar_name"], "Clinic");
    EXPECT_EQ(s["tz"], "Europe/Madrid");
    set("calendar_drain_status", "");
    // An empty drain status, which is what disconnecting leaves, is answered as null even while
    // sync is on.
    EXPECT_TRUE(ok("calendar_status")["drain_status"].is_null());

    if (saved_tz)
        setenv("TZ", saved_tz->c_str(), 1);
    else
        unsetenv("TZ");
}

}  // namespace
}  // namespace talvenora::testing
