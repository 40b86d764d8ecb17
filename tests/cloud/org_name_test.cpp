// The organization name kept in step with the cloud, and the sync-failure
// notices, on a real encrypted organization database.
#include "cloud/org_name.hpp"

#include <thread>
#include <vector>

#include "branding/branding_store.hpp"
#include "cloud_fixture.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/database.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// On the organization "org-a"'s database.
struct OrgNameTest : CloudTest {
    // Replaces the base SetUp instead of extending it, since that one starts the application with
    // no database open. The session is taken from the application, so the opening has to come
    // first.
    void SetUp() override {
        open_app("org-a");
        take_session();
    }
    Json state() { return ok("org_name_get_state", Json{{"orgId", "org-a"}}); }
    // Gives true when the name was applied and false when it was refused. A refusal is still a
    // successful command; real failures are tested through error.
    Json apply(const std::string& name, const std::string& at) {
        return ok("apply_remote_org_name", Json{{"name", name}, {"remoteNameUpdatedAt", at}});
    }
    // The branding row's sync version and time: they move with every write.
    std::string branding_row_version() {
        // The branding lives in the personal database and not in the organization's, so it is read
        // through a pool of its own. The result is an empty string while there is no row.
        auto personal = branding::open_personal_db_pool();
        auto conn = personal->acquire();
        auto st = conn->prepare("SELECT sync_version, updated_at FROM branding WHERE id = 'singleton'");
        return st.step() ? std::to_string(st.int64(0)) + "/" + st.text(1) : std::string();
    }
    std::optional<branding::Branding> stored_branding() {
        auto personal = branding::open_personal_db_pool();
        auto conn = personal->acquire();
        return branding::load_branding(conn.get());
    }
};

// The name and time are Json values so that a test can pass nullptr for a setting that was never
// written.
Json state_of(bool pending, std::int64_t attempts, Json shadow, Json saved_at) {
    return Json{{"pending", pending}, {"attempts", attempts}, {"shadow_name", shadow}, {"saved_at", saved_at}};
}

}  // namespace

// Instants are compared by the moment they name and not by their text, because the name rules
// below decide by which time is later.
TEST(Rfc3339, InstantsAndRefusals) {
    auto at = [](const char* s) { return cloud::parse_rfc3339_instant(s); };
    // Noon at +02:00 is 10:00 in UTC, so both texts name one moment.
    EXPECT_EQ(at("2024-05-01T10:00:00Z"), at("2024-05-01T12:00:00+02:00"));
    EXPECT_EQ(at("2024-05-01t10:00:00z"), at("2024-05-01 10:00:00.000+00:00"));
    // A single nanosecond must still count, so fractions may not be cut to milli- or microseconds.
    EXPECT_LT(*at("2024-05-01T10:00:00Z"), *at("2024-05-01T10:00:00.000000001Z"));
    // Times before 1970 have to sort before the epoch as well.
    EXPECT_LT(*at("1969-12-31T23:59:59Z"), *at("1970-01-01T00:00:00Z"));
    // Refused are a time without an offset, a date alone, a day that does not exist, an offset
    // without its colon, a trailing space, and text that is no time. A space between date and time
    // is fine, as shown above; it is the missing offset that rules out the first.
    for (const char* bad : {"2024-05-01 10:00:00", "2024-05-01", "2024-02-30T00:00:00Z", "2024-05-01T10:00:00+0200",
                            "2024-05-01T10:00:00Z ", "yesterday", ""})
        EXPECT_EQ(at(bad), std::nullopt) << bad;
}

TEST_F(OrgNameTest, PendingPushState) {
    EXPECT_EQ(state(), state_of(false, 0, nullptr, nullptr));
    // The name keeps its spaces and the time is stored unchecked, but the negative attempt count
    // ends as 0.
    ok("org_name_set_pending",
       Json{{"orgId", "org-a"}, {"shadowName", " Sol "}, {"savedAt", "not a time"}, {"attempts", -3}});
    EXPECT_EQ(state(), state_of(true, 0, " Sol ", "not a time"));
    // The orgId is "x", yet the state asked for org-a changes: the settings are those of the open
    // database, and the id does not select another one.
    ok("org_name_set_pending",
       Json{{"orgId", "x"}, {"shadowName", "Sol"}, {"savedAt", "2024-01-01T00:00:00Z"}, {"attempts", 5}});
    EXPECT_EQ(state(), state_of(true, 5, "Sol", "2024-01-01T00:00:00Z"));
    ok("org_name_clear_pending", Json{{"orgId", "org-a"}});
    // Clearing resets the flag and the count but keeps the shadow name and its time.
    EXPECT_EQ(state(), state_of(false, 0, "Sol", "2024-01-01T00:00:00Z"));

    // Raw setting texts and how they are read back. The flag ignores case but not a leading space.
    // The count takes a sign, while a space, a fraction, an overflow or an empty text gives 0.
    struct Case {
        const char* pending;
        const char* attempts;
        bool is_pending;
        std::int64_t count;
    } cases[] = {
        {"TRUE", "+7", false, 7},
        {" true", " 7", false, 0},
        {"true", "7.0", true, 0},
        {"true", "-2", true, -2},
        {"true", "99999999999999999999", true, 0},
        {"true", "", true, 0},
    };
    for (const auto& c : cases) {
        // Written directly to the settings because the command would change some of these values:
        // it stored -3 as 0, while a stored -2 is read as -2.
        cloud::write_device_setting(pool(), "org_name_push_pending", c.pending);
        cloud::write_device_setting(pool(), "org_name_push_attempts", c.attempts);
        Json s = state();
        EXPECT_EQ(s["pending"], c.is_pending) << c.pending;
        EXPECT_EQ(s["attempts"], c.count) << c.attempts;
    }

    // A soft-deleted row reads as absent; writing it again brings it back as a device setting.
    sql("UPDATE settings SET is_deleted = 1, scope = 'org' WHERE key = 'org_name_shadow'");
    EXPECT_EQ(state()["shadow_name"], nullptr);
    // The row is marked deleted and moved to another scope just before, so this write has to undo
    // both.
    ok("org_name_set_pending", Json{{"orgId", "org-a"}, {"shadowName", "Back"}, {"savedAt", "t"}, {"attempts", 1}});
    EXPECT_EQ(state()["shadow_name"], "Back");
    auto conn = pool().acquire();
    auto st = conn->prepare("SELECT is_deleted, scope FROM settings WHERE key = 'org_name_shadow'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0);
    EXPECT_EQ(st.text(1), "device");
}

TEST_F(OrgNameTest, ACloudNameIsAppliedOnlyWhenNewer) {
    // personal.db, where the branding lives, as the start-up open leaves it.
    db::open_database(std::nullopt, app_->states, nullptr);
    // Opening the personal database made it the current one, and no name is applied in that state,
    // so org-a is opened again.
    pool_ = db::open_database(std::string("org-a"), app_->states, nullptr);
    cloud::write_device_setting(pool(), "org_name_saved_at", "2024-05-01T10:00:00Z");
    // The same instant written with another offset keeps the local name.
    EXPECT_EQ(apply("Cloud Name", "2024-05-01T12:00:00+02:00"), false);
    // The time is newer, so only the blank name can be the reason for the refusal.
    EXPECT_EQ(apply("   ", "2024-06-01T00:00:00Z"), false);
    EXPECT_EQ(apply("Cloud Name", "June 1st"), false);
    // None of the three refusals may have created a branding row.
    EXPECT_FALSE(stored_branding().has_value());

    // 12:00:01 at +02:00 is 10:00:01 in UTC, one second after the saved time. The no-break and
    // ideographic spaces around the name are trimmed as well.
    EXPECT_EQ(apply("\u00a0 Cloud Name \u3000", "2024-05-01T12:00:01+02:00"), true);
    auto b = stored_branding();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->practice_name, "Cloud Name");
    // No branding was stored before, so the new row gets this colour by default.
    EXPECT_EQ(b->primary_color, "#2563EB");
    EXPECT_EQ(state()["shadow_name"], "Cloud Name");
    EXPECT_EQ(state()["saved_at"], "2024-05-01T12:00:01+02:00");  // as received
    // Older or equal times are refused from now on.
    EXPECT_EQ(apply("Older", "2024-05-01T10:00:01Z"), false);

    // An existing colour is kept; the same name writes no branding but moves the time.
    {
        auto personal = branding::open_personal_db_pool();
        branding::save_branding_record(*personal, "dev", Json{{"primary_color", "#112233"}});
    }
    EXPECT_EQ(apply("Renamed", "2025-01-01T00:00:00Z"), true);
    EXPECT_EQ(stored_branding()->primary_color, "#112233");
    EXPECT_EQ(stored_branding()->practice_name, "Renamed");
    auto before = branding_row_version();
    // The saved time has to move even when the name is unchanged, or a cloud time between the two
    // would still count as newer.
    EXPECT_EQ(apply("Renamed", "2025-02-01T00:00:00Z"), true);
    EXPECT_EQ(branding_row_version(), before);
    EXPECT_EQ(state()["saved_at"], "2025-02-01T00:00:00Z");

    // While the personal database is the open one, nothing is applied.
    db::open_database(std::nullopt, app_->states, nullptr);
    // The time is newer than the saved one and the name is not blank, so only the open personal
    // database explains the refusal.
    EXPECT_EQ(apply("Personal", "2026-01-01T00:00:00Z"), false);
    EXPECT_EQ(stored_branding()->practice_name, "Renamed");
}

// A branding store that cannot be read or written ends the command with its
// wrapped text, and the local name and its time stay as they were.
TEST_F(OrgNameTest, BrandingFailuresKeepTheLocalName) {
    db::open_database(std::nullopt, app_->states, nullptr);
    pool_ = db::open_database(std::string("org-a"), app_->states, nullptr);
    cloud::write_device_setting(pool(), "org_name_saved_at", "2024-05-01T10:00:00Z");
    // The whole state is kept for comparison, so a failure that moved the name, the time or the
    // pending push would show.
    const Json before = state();
    auto personal = branding::open_personal_db_pool();
    // Uses a time later than the saved one, so the command gets past its time check and reaches
    // the branding store.
    auto attempt = [&] {
        return error("apply_remote_org_name", Json{{"name", "Cloud"}, {"remoteNameUpdatedAt", "2025-01-01T00:00:00Z"}});
    };

    // With the table renamed, reading the branding already fails, before any write is tried.
    personal->execute("ALTER TABLE branding RENAME TO branding_away");
    std::string e = attempt();
    EXPECT_EQ(e.rfind("Failed to fetch branding for org-name mirror: ", 0), 0u) << e;
    personal->execute("ALTER TABLE branding_away RENAME TO branding");
    EXPECT_EQ(state(), before);

    // The trigger lets reads through and aborts the insert, so this time the failure comes from
    // saving.
    personal->execute(
        "CREATE TRIGGER refuse_branding BEFORE INSERT ON branding BEGIN SELECT RAISE(ABORT, 'branding refused'); END");
    e = attempt();
    // The branding store's own refusal, with its code, is passed on as it stands.
    EXPECT_EQ(e.rfind("Failed to save branding: ", 0), 0u) << e;
    EXPECT_NE(e.find("branding refused"), std::string::npos) << e;
    EXPECT_EQ(state(), before);
    personal->execute("DROP TRIGGER refuse_branding");
    // The same name and time succeed once the trigger is gone. Had a failed attempt saved the
    // time, this one would be refused as not newer.
    EXPECT_EQ(apply("Cloud", "2025-01-01T00:00:00Z"), true);
}

TEST_F(OrgNameTest, SyncFailureNotices) {
    // The answer is true when a notice was added and false when the organization already has an
    // open one.
    auto notify = [&](const std::string& org, bool forbidden) {
        return ok("org_sync_failed_notify", Json{{"userId", "u1"},
                                                 {"orgId", org},
                                                 {"forbidden", forbidden},
                                                 {"title", "Organization name not synced"},
                                                 {"message", "It keeps trying."}});
    };
    EXPECT_EQ(notify("org-a", true), true);
    // The forbidden flag differs from the first call, but the notice still counts as a repeat: the
    // organization decides, not the reason.
    EXPECT_EQ(notify("org-a", false), false);
    EXPECT_EQ(notify("org-b", false), true);
    {
        auto conn = pool().acquire();
        auto st = conn->prepare(
            "SELECT type, title, message, entity_type, action_url, priority FROM notifications WHERE entity_id = "
            "'org-a'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "org_sync_failed");
        EXPECT_EQ(st.text(1), "Organization name not synced");
        EXPECT_EQ(st.text(2), "It keeps trying.");
        EXPECT_EQ(st.text(3), "organization");
        EXPECT_EQ(st.text(4), "/organizations");
        EXPECT_EQ(st.text(5), "high");
    }
    // The answer is the number of notices cleared, so a second clearing gives 0 and is no error.
    EXPECT_EQ(ok("org_sync_failed_clear", Json{{"userId", "u1"}, {"orgId", "org-a"}}), 1);
    EXPECT_EQ(ok("org_sync_failed_clear", Json{{"userId", "u1"}, {"orgId", "org-a"}}), 0);
    // A cleared notice no longer blocks a new one for the same organization.
    EXPECT_EQ(notify("org-a", false), true);
    // The other organization's notice stayed open.
    EXPECT_EQ(notify("org-b", false), false);
}

// Notices raised at the same moment for one organization make one row.
TEST_F(OrgNameTest, SimultaneousNoticesMakeOne) {
    // Sized before the threads start, so the vector never moves and each thread writes only its
    // own element without a lock.
    std::vector<core::Answer> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            answers[i] = call(
                "org_sync_failed_notify",
                Json{{"userId", "u1"}, {"orgId", "org-a"}, {"forbidden", false}, {"title", "t"}, {"message", "m"}});
        });
    // All threads must have ended before the answers are read below.
    for (auto& t : threads) t.join();
    int inserted = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok) << a.value.dump();
        // The comparison gives 1 for an answer of true, so the sum is the number of calls that
        // claim to have added the notice.
        inserted += a.value == true;
    }
    EXPECT_EQ(inserted, 1);
    auto conn = pool().acquire();
    // The table is counted as well as the answers: a call might report false and still have left a
    // second row.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM notifications WHERE type = 'org_sync_failed'"), 1);
}

TEST_F(OrgNameTest, NoticesNeedTheNotificationStore) {
    // Assigns through the returned reference after SetUp has opened the application, so the
    // command runs with its services emptied.
    cloud::org_name_services() = {};
    std::string e =
        error("org_sync_failed_notify",
              Json{{"userId", "u1"}, {"orgId", "o"}, {"forbidden", false}, {"title", "t"}, {"message", "m"}});
    EXPECT_EQ(e, "The notification store is not available in this build.");
}
