/*
 * Runs access refreshes against a real database and reads the outcome through get_my_permissions,
 * where JSON null means unrestricted and an array lists what is granted. A refresh follows a
 * chain: the session's user id finds a mirror row, its e-mail finds a staff row, and that row's
 * role text finds a role with a permission list. A link that fails leaves the access open. The
 * tests change one link or another, by command or by raw SQL, and access_changed_ counts how often
 * a change was announced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "access/command_permissions.hpp"
#include "fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

using AccessThroughDispatcher = talvenora::testing::AccessFixture;
using AccessRefresh = talvenora::testing::AccessFixture;

// The defaults describe an active plain member, the kind whose access a role can restrict; active
// owners and admins stay unrestricted.
Json member(const std::string& id, const std::string& email, const std::string& role = "member",
            const std::string& status = "active") {
    return Json{{"qf_user_id", id}, {"email", email},   {"display_name", "Member " + id},
                {"role", role},     {"status", status}, {"sponsored", false},
                {"is_vip", false}};
}

// A restricted member goes through the real dispatcher and filter: refused
// commands do not run, a role edit that changes the access is announced, and
// signing out lifts every restriction.
TEST_F(AccessThroughDispatcher, RestrictedMemberIsRefusedUntilTheRoleGrants) {
    // Sets the id without refreshing, unlike sign_in, so the access changes up to the sign-out at
    // the end must come from the commands themselves.
    session_->set_user_id("cloud-nurse");
    Json role = ok("create_role", {{"input", {{"name", "Nurse"}, {"permissions", {"patients:read", "users:manage"}}}}});
    // The e-mail has blanks and capitals and the role is in lower case, though the role is named
    // Nurse. Both must still match later, which shows that the links are compared trimmed or
    // case-blind.
    ok("create_staff_member",
       {{"input",
         {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"email", " Nurse@Clinic.test "}, {"role", "nurse"}}}});
    EXPECT_EQ(access_changed_.load(), 0);  // no mirror row yet: still unrestricted
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));

    // The mirror row is the last link to fall into place. The command refreshes the access before
    // it returns, so the event is already counted on the next line. Its answer, 1, is the number
    // of members given.
    EXPECT_EQ(ok("org_member_mirror_set", {{"members", {member("cloud-nurse", "nurse@clinic.test")}}}), 1);
    EXPECT_EQ(access_changed_.load(), 1);
    // The role stores patients:read, which the refresh turns into the catalogue's patients:view.
    EXPECT_EQ(ok("get_my_permissions"), (Json{"patients:view", "users:manage"}));

    // get_records names records:view, which this role lacks.
    ASSERT_NE(access::find_command_permission("get_records"), nullptr);
    EXPECT_STREQ(access::find_command_permission("get_records")->permission, "records:view");
    // Asks the filter directly on the live cache, so a command need not run to see its refusal.
    auto refused = access::command_permission_filter(*cache_, "get_records");
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "PERMISSION_DENIED: records:view");

    // A registered command whose permission the role lacks is refused and does not run.
    auto staff_before = sql_int("SELECT COUNT(*) FROM staff");
    // The role does not hold staff:manage, and the row count taken before must be the same after
    // both refusals.
    EXPECT_EQ(error("create_staff_member", {{"input", {{"first_name", "B"}, {"last_name", "C"}}}}),
              "PERMISSION_DENIED: staff:manage");
    EXPECT_EQ(error("delete_staff_member", {{"id", "x"}}), "PERMISSION_DENIED: staff:manage");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM staff"), staff_before);
    // Commands without a permission run; unknown names are not found, not refused.
    EXPECT_TRUE(ok("get_staff_members").is_array());
    EXPECT_EQ(error("no_such_command"), "Command no_such_command not found");

    // The role edit grants staff: the access changes, the screens are told.
    ok("update_role",
       {{"id", role["id"]}, {"input", {{"permissions", {"patients:read", "users:manage", "staff:all"}}}}});
    EXPECT_EQ(access_changed_.load(), 2);
    // staff:all brings both staff permissions, so the set grows from two to four. The answer comes
    // in byte order.
    EXPECT_EQ(ok("get_my_permissions"), (Json{"patients:view", "staff:manage", "staff:view", "users:manage"}));
    // The same call that was refused above now runs and adds its row.
    ok("create_staff_member", {{"input", {{"first_name", "B"}, {"last_name", "C"}}}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM staff"), staff_before + 1);

    // An edit that leaves the access as it was is not announced.
    ok("update_role", {{"id", role["id"]}, {"input", {{"description", "Ward nurses"}}}});
    // What counts is the resulting set of permissions, not that the role was written: a new
    // description leaves the set alone.
    EXPECT_EQ(access_changed_.load(), 2);

    // Deactivating the member's own staff row opens the access before the command returns.
    Json own = ok("get_staff_members")[0];
    // The edits below must hit Ana's row. The other staff row was created without an e-mail and is
    // not linked to the member, so changing it would not move the access.
    ASSERT_EQ(own["first_name"], "Ana");
    // The role now holds staff:manage, so the member may make this edit. It breaks the staff link,
    // and with it the restriction, which is the third change.
    ok("update_staff_member", {{"id", own["id"]}, {"input", {{"is_active", 0}}}});
    EXPECT_EQ(access_changed_.load(), 3);
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
    ok("update_staff_member", {{"id", own["id"]}, {"input", {{"is_active", 1}}}});
    // Reactivating the row restores the link and the same four permissions, announced as the
    // fourth change.
    EXPECT_EQ(access_changed_.load(), 4);
    EXPECT_EQ(ok("get_my_permissions").size(), 4u);

    // Signing out lifts every restriction.
    sign_in(std::nullopt);
    EXPECT_EQ(access_changed_.load(), 5);
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
    EXPECT_FALSE(access::command_permission_filter(*cache_, "get_records"));
}

TEST_F(AccessThroughDispatcher, EmptyRoleAllowsOnlyCommandsWithoutPermission) {
    // Rows written by raw SQL do not refresh the access here, so all three are in place before
    // sign_in runs the one refresh that counts. The staff row says LOCKED and the role Locked,
    // which still match.
    sql("INSERT INTO roles (id, name, permissions) VALUES ('r1', 'Locked', '[]')");
    sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'A', 'B', 'l@x.test', 'LOCKED')");
    sql("INSERT INTO org_member_mirror VALUES ('u1', 'l@x.test', 'L', 'member', 'active', 0, 0, 'now')");
    sign_in("u1");
    // An empty list is a valid restriction: it answers with an empty array, not with the null of
    // open access.
    EXPECT_EQ(ok("get_my_permissions"), Json::array());
    EXPECT_EQ(error("get_all_roles"), "PERMISSION_DENIED: users:manage");
    EXPECT_EQ(error("reset_password", {{"userId", "u"}, {"newPassword", "Abcdefg1"}}),
              "PERMISSION_DENIED: users:manage");
    // get_roles has no permission in the table, while get_all_roles above needs users:manage.
    EXPECT_TRUE(ok("get_roles").is_array());
    EXPECT_TRUE(ok("org_member_mirror_list").is_array());
}

// Which combinations of mirror, staff row and role restrict the member.
TEST_F(AccessRefresh, RestrictsOnlyWhenEveryLinkHolds) {
    struct Case {
        const char* label;
        const char* mirror_role;
        const char* mirror_status;
        const char* staff_email;
        const char* staff_extra;  // SQL assignments applied to the staff row
        const char* role_name;
        const char* role_permissions;
        int role_active;
        std::optional<Json> expected;  // none: unrestricted
    };
    // The first case is the fully linked chain, and the others vary parts of it. Owner and admin
    // are exempt only while active, so the invited admin falls back to the staff role. The words
    // admin and all open the access even beside other entries, although normalize_permissions
    // drops them as bare words, so they have to be recognised separately. A list that is not JSON
    // or holds no texts opens the access too, whereas a readable empty list grants nothing.
    const std::vector<Case> cases = {
        {"restricted", "member", "active", "m@x.test", "", "Front", R"(["billing:read"])", 1, Json{"billing:view"}},
        {"email trimmed and case-blind, role case-blind", "member", "active", "  M@X.TEST ", "", "FRONT",
         R"(["billing:read"])", 1, Json{"billing:view"}},
        {"owner in any case", "Owner", "ACTIVE", "m@x.test", "", "Front", R"(["billing:read"])", 1, std::nullopt},
        {"admin", "admin", "active", "m@x.test", "", "Front", R"(["billing:read"])", 1, std::nullopt},
        {"invited admin is only a member", "admin", "invited", "m@x.test", "", "Front", R"(["billing:read"])", 1,
         Json{"billing:view"}},
        {"no staff row with the e-mail", "member", "active", "other@x.test", "", "Front", R"(["billing:read"])", 1,
         std::nullopt},
        {"inactive staff row", "member", "active", "m@x.test", "is_active = 0", "Front", R"(["billing:read"])", 1,
         std::nullopt},
        {"NULL is_active counts as active", "member", "active", "m@x.test", "is_active = NULL", "Front",
         R"(["billing:read"])", 1, Json{"billing:view"}},
        {"deleted staff row", "member", "active", "m@x.test", "is_deleted = 1", "Front", R"(["billing:read"])", 1,
         std::nullopt},
        {"role missing", "member", "active", "m@x.test", "", "Elsewhere", R"(["billing:read"])", 1, std::nullopt},
        {"role inactive", "member", "active", "m@x.test", "", "Front", R"(["billing:read"])", 0, std::nullopt},
        {"whole access in capitals", "member", "active", "m@x.test", "", "Front", R"([" ADMIN "])", 1, std::nullopt},
        {"all among others", "member", "active", "m@x.test", "", "Front", R"(["billing:read","all"])", 1, std::nullopt},
        {"unreadable list", "member", "active", "m@x.test", "", "Front", "not json", 1, std::nullopt},
        {"list of non-texts", "member", "active", "m@x.test", "", "Front", "[1,2]", 1, std::nullopt},
        {"empty list", "member", "active", "m@x.test", "", "Front", "[]", 1, Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Mirror and staff are emptied, but only r1 leaves the roles table, so other roles stay
        // through every case.
        sql("DELETE FROM org_member_mirror; DELETE FROM staff; DELETE FROM roles WHERE id = 'r1'");
        {
            auto conn = pool().acquire();
            conn->prepare("INSERT INTO org_member_mirror VALUES ('u1', 'm@x.test', 'M', ?, ?, 0, 0, 'now')")
                .bind(1, c.mirror_role)
                .bind(2, c.mirror_status)
                .run();
            conn->prepare(
                    "INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'A', 'B', ?, 'front')")
                .bind(1, c.staff_email)
                .run();
            // Column names cannot be bound as parameters, so the assignments are joined into the
            // statement. Without any, the SET clause would be incomplete, hence the check.
            if (*c.staff_extra) conn->execute(std::string("UPDATE staff SET ") + c.staff_extra + " WHERE id = 's1'");
            conn->prepare("INSERT INTO roles (id, name, permissions, is_active) VALUES ('r1', ?, ?, ?)")
                .bind(1, c.role_name)
                .bind(2, c.role_permissions)
                .bind(3, c.role_active)
                .run();
        }
        sign_in("u1");
        Json got = ok("get_my_permissions");
        // No expected value means unrestricted, which the command reports as JSON null.
        EXPECT_EQ(got, c.expected ? *c.expected : Json(nullptr));
        // The same database without anyone signed in is open.
        sign_in(std::nullopt);
        // After a restricted case this also shows that a new refresh replaces the earlier member's
        // permissions.
        EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
        // Another cloud user is not in the mirror: open.
        sign_in("u2");
        EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
    }
}

// A role that cannot be read opens the access with exactly one line on the
// standard error stream; so does a stored list that is not a list of texts.
TEST_F(AccessRefresh, FailuresOpenTheAccessWithOneLine) {
    sql("INSERT INTO roles (id, name, permissions) VALUES ('r1', 'Front', '[\"billing:read\"]')");
    sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'A', 'B', 'm@x.test', 'Front')");
    sql("INSERT INTO org_member_mirror VALUES ('u1', 'm@x.test', 'M', 'member', 'active', 0, 0, 'now')");
    sign_in("u1");
    // The access must be restricted to begin with, or finding it open after a failure would prove
    // nothing.
    ASSERT_EQ(ok("get_my_permissions"), Json{"billing:view"});

    // Runs one refresh with the error stream captured and returns how often the lead occurs. The
    // newline count must be exactly 1, so a second message of another kind fails as well.
    auto lines_of = [&](const char* lead) {
        ::testing::internal::CaptureStderr();
        refresh();
        std::string err = ::testing::internal::GetCapturedStderr();
        int lines = 0;
        // Moving one character on keeps find from returning the same hit for ever.
        for (std::size_t at = 0; (at = err.find(lead, at)) != std::string::npos; at += 1) ++lines;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        return lines;
    };
    // With the table renamed, reading the role fails while the mirror and staff rows can still be
    // read.
    sql("ALTER TABLE roles RENAME TO roles_away");
    EXPECT_EQ(lines_of("[access] could not read the signed-in member's access role: "), 1);
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
    sql("ALTER TABLE roles_away RENAME TO roles");
    // Renaming the table back does not refresh by itself. The failure leaves nothing behind: the
    // next refresh restricts the member again.
    refresh();
    EXPECT_EQ(ok("get_my_permissions"), Json{"billing:view"});

    // This is valid JSON but an object, not a list. The access opens because the list is
    // unreadable, not because the word all appears in it, and the logged line shows the
    // difference.
    sql("UPDATE roles SET permissions = '{\"all\": true}' WHERE id = 'r1'");
    EXPECT_EQ(lines_of("[access] the signed-in member's access role has an unreadable permission list: "), 1);
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
}

TEST_F(AccessRefresh, ConcurrentRefreshesStoreTheNewestOutcome) {
    sql("INSERT INTO roles (id, name, permissions) VALUES ('r1', 'Front', '[\"billing:read\"]')");
    sql("INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'A', 'B', 'm@x.test', 'Front')");
    sql("INSERT INTO org_member_mirror VALUES ('u1', 'm@x.test', 'M', 'member', 'active', 0, 0, 'now')");
    // Sets the id without a refresh, so the 120 refreshes below are the only ones and the
    // generation check can be exact.
    session_->set_user_id("u1");
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) refresh();
        });
    }
    for (auto& t : threads) t.join();
    // 12 threads with 10 refreshes each take the numbers 1 to 120. Whichever thread finishes last,
    // the applied number must be the highest.
    EXPECT_EQ(cache_->applied_generation(), 120u);
    EXPECT_EQ(ok("get_my_permissions"), Json{"billing:view"});
    // The access changed once (open to restricted), however many refreshes ran.
    EXPECT_EQ(access_changed_.load(), 1);
}

TEST_F(AccessRefresh, WithoutADatabaseAccessIsOpen) {
    app::Application bare;
    auto cache = std::make_shared<access::AccessCache>();
    auto session = std::make_shared<access::SessionState>();
    bare.states.manage(cache);
    bare.states.manage(session);
    // Somebody is signed in, so the open access below comes from the lack of a database, not from
    // an empty session.
    session->set_user_id("u1");
    access::refresh_access_role(bare.states, bare.events);
    EXPECT_FALSE(cache->permissions());
    // The refresh does not just give up: it takes a number and stores the unrestricted result
    // under it.
    EXPECT_EQ(cache->applied_generation(), 1u);
}

}  // namespace
