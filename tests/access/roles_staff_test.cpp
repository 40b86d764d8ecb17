/*
 * Drives the role, staff, member profile and member mirror commands by name and checks both the
 * answer and the rows it leaves in SQLite. The five suite names are aliases of one fixture, so
 * they differ only in what the test report prints. A test usually plants rows with raw SQL that
 * the commands would not produce themselves, runs a command through ok or error, then reads
 * columns back with sql_int or sql_optional. Versions, audit rows and field stamps are read the
 * same way, because a staff write and its record must stand or fall together.
 */
#include <gtest/gtest.h>

#include <thread>

#include "access/hooks.hpp"
#include "access/org_members.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

using Roles = talvenora::testing::AccessFixture;
using Staff = talvenora::testing::AccessFixture;
using RecordedWrites = talvenora::testing::AccessFixture;
using MemberSpecialties = talvenora::testing::AccessFixture;
using MemberMirror = talvenora::testing::AccessFixture;

// Matches the 19-character form "YYYY-MM-DD HH:MM:SS". The length is tested first, so the fixed
// indexes after it stay in range.
bool is_sql_datetime(const std::string& s) {
    return s.size() == 19 && s[4] == '-' && s[10] == ' ' && s[13] == ':' && s.find('T') == std::string::npos;
}
// The shortest match is "YYYY-MM-DDTHH:MM:SS+00:00", 19 characters plus a 6-character offset,
// which gives 25. Fractional seconds only make it longer, and a trailing "Z" is refused.
bool is_rfc3339_utc(const std::string& s) {
    return s.size() >= 25 && s[10] == 'T' && s.substr(s.size() - 6) == "+00:00";
}

TEST_F(Roles, ReadsShowStoredAndCanonicalLists) {
    // Each row carries one oddity: a NULL colour, permissions that are not JSON, a marker with
    // stray case and spaces, and a different is_active value in each (1, 2, NULL, 0).
    sql("INSERT INTO roles (id, name, permissions, color, is_active) VALUES "
        "('r-a', 'Assist', '[\"records:read\",\"users:manage\"]', NULL, 1),"
        "('r-b', 'Broken', 'not json', '#000000', 2),"
        "('r-c', 'Chief', '[\" ALL \"]', '#111111', NULL),"
        "('r-d', 'Desk', '[\"admin\"]', '#222222', 0)");
    Json all = ok("get_all_roles");
    std::vector<std::string> names;
    for (const auto& r : all) names.push_back(r["name"]);
    // The built-in roles lead and the inserted ones follow by name. Neither plain byte order,
    // where capitals come first, nor a case-blind sort over all the rows would give this list.
    EXPECT_EQ(names,
              (std::vector<std::string>{"admin", "manager", "readonly", "user", "Assist", "Broken", "Chief", "Desk"}));
    // Json{"all"} in braces is an array holding one string, not the bare string.
    EXPECT_EQ(all[0]["permissions"], Json{"all"});
    // The nine stored entries of the manager role, listed in the get_role check below, expand to
    // 23 canonical ones.
    EXPECT_EQ(all[1]["permissions"].size(), 23u);
    EXPECT_EQ(all[1]["permissions"][0], "patients:view");  // catalogue order
    // The stored "records:read" turns into two canonical entries, records:view and
    // prescriptions:view, while "users:manage" passes through as it is.
    EXPECT_EQ(all[4]["permissions"], (Json{"records:view", "prescriptions:view", "users:manage"}));
    EXPECT_EQ(all[4]["color"], "#6B7280");
    // A list that does not parse grants nothing and does not fail the whole command.
    EXPECT_EQ(all[5]["permissions"], Json::array());
    // The stored 2 reads as inactive, while the NULL of Chief below reads as active.
    EXPECT_EQ(all[5]["is_active"], false);
    // The stored marker was " ALL ", so it is recognised after trimming and without regard to
    // case.
    EXPECT_EQ(all[6]["permissions"], Json{"all"});
    EXPECT_EQ(all[6]["is_active"], true);
    EXPECT_EQ(all[7]["permissions"], Json::array());  // "admin" is no marker here

    // get_roles: active (is_active = 1) only, stored lists unchanged.
    Json active = ok("get_roles");
    // Chief is missing although get_all_roles reports it as active: its flag is NULL, and in SQL a
    // NULL never satisfies is_active = 1.
    names.clear();
    for (const auto& r : active) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "manager", "readonly", "user", "Assist"}));
    // The same role answered records:view and prescriptions:view in get_all_roles. Callers of
    // get_roles get the raw spelling and must not compare the two lists directly.
    EXPECT_EQ(active[4]["permissions"], (Json{"records:read", "users:manage"}));
    Json manager = ok("get_role", {{"id", "role-manager"}});
    EXPECT_EQ(manager, (Json{{"id", "role-manager"},
                             {"name", "manager"},
                             {"description", "Manager with most permissions except system settings"},
                             {"permissions",
                              {"patients:all", "appointments:all", "records:all", "inventory:all", "services:all",
                               "billing:all", "reports:read", "staff:all", "documents:all"}},
                             {"color", "#7C3AED"},
                             {"is_system", true},
                             {"is_active", true}}));
    EXPECT_EQ(error("get_role", {{"id", "nope"}}), "Role not found");
}

TEST_F(Roles, CreateUpdateAndDeleteFollowTheirRules) {
    Json created = ok("create_role", {{"input", {{"name", "Billing"}, {"permissions", {"billing:all"}}}}});
    // rfind with start position 0 can only match at the beginning, so a result of 0 means the id
    // starts with "role-".
    EXPECT_EQ(created["id"].get<std::string>().rfind("role-", 0), 0u);
    EXPECT_EQ(created["color"], "#6B7280");
    EXPECT_EQ(created["description"], nullptr);
    EXPECT_EQ(created["is_system"], false);
    // Names are unique without regard to case: "BILLING" collides with "Billing".
    EXPECT_EQ(error("create_role", {{"input", {{"name", "BILLING"}, {"permissions", Json::array()}}}}),
              "A role with this name already exists");
    // An input given as an array of its values in order.
    ok("create_role", {{"input", Json{"Front", "Desk staff", {"patients:read"}, "#123456"}}});
    EXPECT_EQ(sql_optional("SELECT description FROM roles WHERE name = 'Front'"), "Desk staff");
    // Permissions must be given, whereas description and colour may be left out, as the first
    // create shows for both.
    EXPECT_NE(error("create_role", {{"input", {{"name", "X"}}}}).find("missing field `permissions`"),
              std::string::npos);

    const std::string id = created["id"];
    ok("update_role", {{"id", id}, {"input", {{"description", "Invoices"}, {"color", "#abcdef"}}}});
    ok("update_role", {{"id", id}, {"input", {{"color", nullptr}}}});  // null clears, absent keeps
    // The second update did not mention the description, so it survives, while the explicit null
    // emptied the colour.
    EXPECT_EQ(sql_optional("SELECT description FROM roles WHERE id = '" + id + "'"), "Invoices");
    EXPECT_EQ(sql_optional("SELECT color FROM roles WHERE id = '" + id + "'"), std::nullopt);
    EXPECT_EQ(error("update_role", {{"id", id}, {"input", {{"name", "front"}}}}),
              "A role with this name already exists");
    ok("update_role", {{"id", id}, {"input", {{"name", "BILLING"}, {"is_active", false}}}});  // own name, other case
    // Joining the two columns lets one query check both: the name "BILLING" followed by the flag
    // 0.
    EXPECT_EQ(sql_optional("SELECT name || is_active FROM roles WHERE id = '" + id + "'"), "BILLING0");

    // System roles change only description and colour.
    ok("update_role",
       {{"id", "role-user"},
        {"input",
         {{"name", "renamed"}, {"permissions", Json::array()}, {"is_active", false}, {"description", "Staff"}}}});
    // The command answers successfully even though it ignores three of the four fields sent. Only
    // the description arrives, so a caller cannot tell from the success alone that a rename was
    // dropped.
    EXPECT_EQ(sql_optional("SELECT name || '|' || permissions || '|' || is_active || '|' || description FROM roles "
                           "WHERE id = 'role-user'"),
              "user|[\"patients:read\",\"patients:write\",\"appointments:all\",\"records:read\",\"records:write\","
              "\"inventory:read\",\"services:read\",\"billing:read\",\"documents:read\"]|1|Staff");
    // The id is checked even when the input asks for no change.
    EXPECT_EQ(error("update_role", {{"id", "nope"}, {"input", Json::object()}}), "Role not found");

    EXPECT_EQ(error("delete_role", {{"id", "role-admin"}}), "Cannot delete system roles");
    EXPECT_EQ(error("delete_role", {{"id", "nope"}}), "Role not found");
    // An inactive role that nobody carries is removed.
    EXPECT_EQ(ok("delete_role", {{"id", id}}), true);
    // Roles are removed outright, unlike staff members, who stay as rows with is_deleted set.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM roles WHERE id = '" + id + "'"), 0);
}

TEST_F(Roles, DeleteNamesWhoStillCarriesTheRole) {
    Json role = ok("create_role", {{"input", {{"name", "Tech"}, {"permissions", Json::array()}}}});
    // The account says 'TECH' and the role is 'Tech': carriers are matched without regard to case.
    // With accounts alone in the way, the message gives just a count.
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'one', 'x', 'TECH')");
    EXPECT_EQ(error("delete_role", {{"id", role["id"]}}), "Cannot delete role: 1 user(s) are assigned to this role");
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u2', 'two', 'x', 'tech')");
    // Inserted in reverse alphabetical order, so the sorted names in the message cannot come from
    // insertion order.
    const char* firsts[] = {"Gil", "Fay", "Eve", "Dan", "Cy", "Bo", "Al"};
    int n = 0;
    for (const char* f : firsts) {
        sql(std::string("INSERT INTO staff (id, first_name, last_name, role) VALUES ('s") + std::to_string(n++) +
            "', '" + f + "', 'Ray', 'Tech')");
    }
    // A soft-deleted member does not hold the role back, so Zed must appear neither by name nor in
    // the count.
    sql("INSERT INTO staff (id, first_name, last_name, role, is_deleted) VALUES ('gone', 'Zed', 'Old', 'Tech', 1)");
    // Seven live staff and two accounts make nine carriers. The first five staff are named and 9 -
    // 5 = 4 remain: Fay, Gil and the two accounts.
    EXPECT_EQ(error("delete_role", {{"id", role["id"]}}),
              "Cannot delete role: it is still assigned to Al Ray, Bo Ray, Cy Ray, Dan Ray, Eve Ray, +4. "
              "Assign them another role first.");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM roles WHERE name = 'Tech'"), 1);
}

TEST_F(Roles, RenameCarriesOverToStaffAndUsersWithRecords) {
    Json role = ok("create_role", {{"input", {{"name", "Hygienist"}, {"permissions", Json::array()}}}});
    // The role is given in lower case so that the rename has to find its carriers without regard
    // to case.
    Json live =
        ok("create_staff_member", {{"input", {{"first_name", "Ida"}, {"last_name", "Lo"}, {"role", "hygienist"}}}});
    Json gone =
        ok("create_staff_member", {{"input", {{"first_name", "Ed"}, {"last_name", "Po"}, {"role", "Hygienist"}}}});
    // Soft-deleted before the rename, so this row should keep the old role name.
    ok("delete_staff_member", {{"id", gone["id"]}});
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'one', 'x', 'HYGIENIST')");
    sql("INSERT INTO users (id, username, password_hash, role, is_deleted) VALUES ('u2', 'two', 'x', 'Hygienist', 1)");
    const std::string live_id = live["id"];
    // Creating the member has already moved the version and written an audit row, so the rename is
    // measured against these starting values.
    auto version_before = sql_int("SELECT sync_version FROM staff WHERE id = '" + live_id + "'");
    auto audits_before = sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + live_id + "'");

    ok("update_role", {{"id", role["id"]}, {"input", {{"name", "Dental Hygienist"}}}});

    EXPECT_EQ(sql_optional("SELECT role FROM staff WHERE id = '" + live_id + "'"), "Dental Hygienist");
    // Deleted staff rows are left alone, while in the next check the deleted account does follow
    // the rename.
    EXPECT_EQ(sql_optional("SELECT role FROM staff WHERE id = '" + gone["id"].get<std::string>() + "'"), "Hygienist");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM users WHERE role = 'Dental Hygienist'"), 2);  // deleted account too
    EXPECT_TRUE(is_rfc3339_utc(*sql_optional("SELECT updated_at FROM staff WHERE id = '" + live_id + "'")));
    // The staff change is recorded: version, stamp of the role field, audit row with the entity type.
    EXPECT_EQ(sql_int("SELECT sync_version FROM staff WHERE id = '" + live_id + "'"), version_before + 1);
    // Stamps are kept per field and rewritten in place, so one row is expected for the role even
    // though creating the member came before the rename.
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + live_id + "' AND field_name = 'role'"),
        1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + live_id +
                      "' AND entity_type = 'staff' AND action = 'mutate'"),
              audits_before + 1);
    // Accounts carried along by a role rename get no audit rows of their own, in contrast to the
    // staff member above.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id IN ('u1', 'u2')"), 0);
}

// Two renames of one role at the same moment: the later one carries the staff
// rows and accounts on from the name the earlier one gave them, so they keep
// naming the role.
TEST_F(Roles, ConcurrentRenamesKeepStaffOnTheRole) {
    Json role = ok("create_role", {{"input", {{"name", "Hygienist"}, {"permissions", Json::array()}}}});
    Json ida =
        ok("create_staff_member", {{"input", {{"first_name", "Ida"}, {"last_name", "Lo"}, {"role", "Hygienist"}}}});
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'one', 'x', 'Hygienist')");
    // Sized up front so each thread assigns to its own element and the vector never reallocates
    // while they run.
    std::vector<core::Answer> answers(2);
    {
        // Hold the write lock so that both renames have read the role before either may write.
        auto holder = pool().acquire();
        // Takes the writer turn on a connection of its own. Without it one rename could finish
        // before the other had read the role, and the overlap would not be tested.
        db::Transaction hold(*holder);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                // Uses call and stores the answer, so success is asserted on the main thread after
                // the join.
                answers[i] =
                    call("update_role", {{"id", role["id"]}, {"input", {{"name", i == 0 ? "Hyg A" : "Hyg B"}}}});
            });
        }
        // Both renames wait for the file's writer turn behind the held one.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             pool().write_queue()->length() < 3 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Three means the held transaction plus the two waiting renames. The loop above also ends
        // after 20 seconds, so this check tells a real queue from a timeout.
        EXPECT_EQ(pool().write_queue()->length(), 3u);
        // Must come before the joins: both threads are waiting for this writer turn, and joining
        // first would leave each side waiting on the other.
        hold.commit();
        for (auto& t : threads) t.join();
    }
    for (const auto& answer : answers) EXPECT_TRUE(answer.ok) << answer.value.dump();
    // Either rename may come last, so the expected name is read from the role and not fixed to
    // "Hyg A" or "Hyg B".
    const std::string name = *sql_optional("SELECT name FROM roles WHERE id = '" + role["id"].get<std::string>() + "'");
    EXPECT_EQ(sql_optional("SELECT role FROM staff WHERE id = '" + ida["id"].get<std::string>() + "'"), name);
    EXPECT_EQ(sql_optional("SELECT role FROM users WHERE id = 'u1'"), name);
}

TEST_F(Staff, CreateReadUpdateDelete) {
    Json zoe = ok("create_staff_member", {{"input", {{"first_name", "Zoe"}, {"last_name", "Q"}}}});
    // The role was left out, so the default applies. The active flag comes back as the number 1,
    // not as a boolean.
    EXPECT_EQ(zoe["role"], "assistant");
    EXPECT_EQ(zoe["is_active"], 1);
    EXPECT_EQ(zoe["hourly_rate"], nullptr);
    EXPECT_EQ(zoe["created_at"], zoe["updated_at"]);
    EXPECT_TRUE(is_sql_datetime(zoe["created_at"]));
    std::vector<std::string> keys;
    for (auto it = zoe.begin(); it != zoe.end(); ++it) keys.push_back(it.key());
    // Compares the keys in sequence, so the order of fields in the answer is part of what callers
    // get.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "first_name", "last_name", "email", "phone", "role", "specialty",
                                              "license_number", "hire_date", "hourly_rate", "is_active", "notes",
                                              "created_at", "updated_at"}));
    // Created in one transaction with its record.
    const std::string zid = zoe["id"];
    // A single create already leaves the version at 2, with one audit row. Other tests therefore
    // compare against a version read beforehand.
    EXPECT_EQ(sql_int("SELECT sync_version FROM staff WHERE id = '" + zid + "'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + zid + "' AND action = 'mutate'"), 1);

    Json adam = ok(
        "create_staff_member",
        {{"input",
          {{"first_name", "adam"}, {"last_name", "B"}, {"role", ""}, {"email", "a@x.test"}, {"hourly_rate", 42.5}}}});
    // An empty role that is given explicitly is stored as it is; only a missing one becomes
    // "assistant".
    EXPECT_EQ(adam["role"], "");
    EXPECT_EQ(adam["hourly_rate"], 42.5);
    ok("create_staff_member", {{"input", {{"first_name", "Zoe"}, {"last_name", "A"}}}});
    Json list = ok("get_staff_members");
    ASSERT_EQ(list.size(), 3u);
    // Sorted by first name, then last name, in byte order: the two Zoes come first, A before Q,
    // and lowercase "adam" follows because capitals sort lower.
    EXPECT_EQ(list[0]["last_name"], "A");
    EXPECT_EQ(list[1]["last_name"], "Q");
    EXPECT_EQ(list[2]["first_name"], "adam");
    EXPECT_NE(error("create_staff_member", {{"input", {{"first_name", "X"}}}}).find("missing field `last_name`"),
              std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM staff"), 3);

    const std::string aid = adam["id"];
    // An update with no fields still rewrites updated_at, and in RFC 3339 form, while creation
    // wrote the SQL form. The column can therefore hold both formats, which do not compare well as
    // text.
    Json same = ok("update_staff_member", {{"id", aid}, {"input", Json::object()}});
    EXPECT_EQ(same["email"], "a@x.test");
    EXPECT_TRUE(is_rfc3339_utc(same["updated_at"]));
    Json cleared =
        ok("update_staff_member",
           {{"id", aid},
            {"input", {{"email", nullptr}, {"first_name", nullptr}, {"hourly_rate", nullptr}, {"is_active", 0}}}});
    EXPECT_EQ(cleared["email"], nullptr);
    // Null clears optional fields such as email and hourly_rate, but for the first name it counts
    // as absent and the old value stays.
    EXPECT_EQ(cleared["first_name"], "adam");
    EXPECT_EQ(cleared["hourly_rate"], nullptr);
    EXPECT_EQ(cleared["is_active"], 0);
    // The flag is a number on input too: 0 was accepted above, while a boolean is refused when the
    // arguments are parsed.
    EXPECT_NE(
        error("update_staff_member", {{"id", aid}, {"input", {{"is_active", true}}}}).find("invalid args `input`"),
        std::string::npos);
    EXPECT_EQ(ok("get_active_staff").size(), 2u);
    // Only the two Zoes match, since adam has an empty role. The lookup is case-sensitive, as the
    // next check shows, unlike the matching done when a role is renamed or deleted.
    EXPECT_EQ(ok("get_staff_by_role", {{"role", "assistant"}}).size(), 2u);
    EXPECT_EQ(ok("get_staff_by_role", {{"role", "Assistant"}}).size(), 0u);

    EXPECT_EQ(ok("delete_staff_member", {{"id", aid}}), nullptr);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM staff WHERE id = '" + aid + "'"), 1);
    // Deleted and unknown ids give the same error, on reading as well as on updating.
    const std::string no_rows = "no rows returned by a query that expected to return at least one row";
    EXPECT_EQ(error("get_staff_member", {{"id", aid}}), no_rows);
    EXPECT_EQ(error("update_staff_member", {{"id", aid}, {"input", Json::object()}}), no_rows);
    EXPECT_EQ(error("get_staff_member", {{"id", "none"}}), no_rows);
    auto before = sql_int("SELECT COUNT(*) FROM audit_log");
    // Deleting an unknown id succeeds quietly and must add no audit row, because nothing changed.
    EXPECT_EQ(ok("delete_staff_member", {{"id", "none"}}), nullptr);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), before);
    EXPECT_EQ(ok("get_staff_members").size(), 2u);
}

// A NULL active flag lists the member among all staff but not among the
// active ones; deleting a deleted member again is recorded once more; the
// member's specialty profile and its own licence column stay apart.
TEST_F(Staff, NullActiveRepeatedDeleteAndTheProfileApart) {
    Json m = ok("create_staff_member",
                {{"input", {{"first_name", "Noa"}, {"last_name", "Vega"}, {"license_number", "ST-1"}}}});
    const std::string id = m["id"];
    sql("UPDATE staff SET is_active = NULL WHERE id = '" + id + "'");
    EXPECT_EQ(ok("get_staff_members").size(), 1u);
    // The NULL is passed on as null and not turned into 0 or 1.
    EXPECT_EQ(ok("get_staff_member", {{"id", id}})["is_active"], nullptr);
    EXPECT_EQ(ok("get_active_staff").size(), 0u);
    // The lookup by role also lists active members only, so a NULL flag hides the member here as
    // well.
    EXPECT_EQ(ok("get_staff_by_role", {{"role", "assistant"}}).size(), 0u);

    // The profile is keyed by user id. Using the staff id on purpose shows that even under the
    // same id the two licence numbers do not mix.
    ok("set_member_license", {{"userId", id}, {"licenseNumber", "PR-9"}});
    EXPECT_EQ(sql_optional("SELECT license_number FROM staff WHERE id = '" + id + "'"), "ST-1");
    ok("update_staff_member", {{"id", id}, {"input", {{"license_number", "ST-2"}, {"specialty", "Endo"}}}});
    // The staff update set a specialty and a new licence, yet the profile still shows no
    // specialties and PR-9.
    EXPECT_EQ(ok("get_member_specialty", {{"userId", id}}),
              (Json{{"user_id", id}, {"specialties", nullptr}, {"license_number", "PR-9"}}));

    ok("delete_staff_member", {{"id", id}});
    auto version = sql_int("SELECT sync_version FROM staff WHERE id = '" + id + "'");
    EXPECT_EQ(ok("delete_staff_member", {{"id", id}}), nullptr);
    // The repeated delete answers the same null but advances the version by one, so it is written
    // again and not skipped.
    EXPECT_EQ(sql_int("SELECT sync_version FROM staff WHERE id = '" + id + "'"), version + 1);
    EXPECT_EQ(ok("get_staff_members").size(), 0u);
    // The profile outlives the member.
    EXPECT_FALSE(ok("get_member_specialty", {{"userId", id}}).is_null());
}

// A write whose record cannot be made leaves nothing behind: the row and its
// record are one transaction, so trying again adds exactly one member.
TEST_F(RecordedWrites, FailedRecordLeavesNoHalfWrittenChange) {
    // A stamp is inserted for a new field and rewritten in place for one
    // already stamped: both refuse.
    const char* refuse =
        "CREATE TRIGGER refuse_stamps BEFORE INSERT ON field_timestamps BEGIN SELECT RAISE(ABORT, 'stamps refused'); "
        "END; CREATE TRIGGER refuse_restamps BEFORE UPDATE ON field_timestamps BEGIN SELECT RAISE(ABORT, "
        "'stamps refused'); END";
    // The same input is sent before and after the triggers are dropped, so the stamps are the only
    // difference between failure and success.
    Json input = {{"input", {{"first_name", "Ann"}, {"last_name", "Lee"}}}};
    sql(refuse);
    // The trigger's own text, 'stamps refused', does not reach the caller; a general message takes
    // its place.
    EXPECT_EQ(error("create_staff_member", input), "Something went wrong; the details are in the application log.");
    // The failure comes from recording the change, after the staff row was asked for, so an empty
    // table shows that the insert was rolled back too.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM staff"), 0);
    sql("DROP TRIGGER refuse_stamps; DROP TRIGGER refuse_restamps");
    Json ann = ok("create_staff_member", input);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM staff"), 1);
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ann', 'x', 'user')");
    auto before = sql_int("SELECT COUNT(*) FROM audit_log");

    sql(refuse);
    // One write that must fail and a query that yields 1 while its target is untouched. SQLite
    // evaluates a comparison such as COUNT(*) = 0 to 1 or 0, so all cases share one assertion.
    struct Case {
        const char* command;
        Json args;
        const char* unchanged;  // a query whose answer must stay 1
    };
    const std::vector<Case> cases = {
        {"update_staff_member",
         {{"id", ann["id"]}, {"input", {{"phone", "555"}}}},
         "SELECT COUNT(*) FROM staff WHERE phone IS NULL"},
        {"set_member_specialty",
         {{"userId", "m1"}, {"specialties", {"Ortho"}}},
         "SELECT COUNT(*) = 0 FROM member_specialties"},
        {"set_member_license",
         {{"userId", "m1"}, {"licenseNumber", "L-1"}},
         "SELECT COUNT(*) = 0 FROM member_specialties"},
        {"update_user", {{"id", "u1"}, {"input", {{"role", "admin"}}}}, "SELECT role = 'user' FROM users"},
    };
    // The cases share one database with no clean-up in between: a row left by set_member_specialty
    // would also break the check for set_member_license.
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args), "Something went wrong; the details are in the application log.")
            << c.command;
        EXPECT_EQ(sql_int(c.unchanged), 1) << c.command;
    }
    // Counted once after all four failures, so an audit row left by one of them would show here.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), before);
}

TEST_F(MemberSpecialties, SettersKeepTheirOwnColumn) {
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m1"}}), nullptr);
    // Besides the space and the tab, the bytes C2 A0 are the UTF-8 no-break space, so trimming has
    // to know more than ASCII blanks.
    ok("set_member_license", {{"userId", "m1"}, {"licenseNumber", " \tLIC-9 \xC2\xA0"}});
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m1"}}),
              (Json{{"user_id", "m1"}, {"specialties", nullptr}, {"license_number", "LIC-9"}}));
    ok("set_member_specialty", {{"userId", "m1"}, {"specialties", {"Ortho", "Endo", "Ortho"}}});
    // The list is answered as JSON text, not as an array, with order and duplicates kept.
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m1"}})["specialties"], "[\"Ortho\",\"Endo\",\"Ortho\"]");
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m1"}})["license_number"], "LIC-9");
    // Each setter is recorded with its field stamp.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'm1'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'm1'"), 2);

    // An empty list is stored as "[]", which stays distinct from the null of a profile whose
    // specialties were never set.
    ok("set_member_specialty", {{"userId", "m2"}, {"specialties", Json::array()}});
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m2"}})["specialties"], "[]");
    // A blank licence and a missing one both end up as NULL, yet each call still creates the
    // profile row, which brings the list below to four.
    ok("set_member_license", {{"userId", "m3"}, {"licenseNumber", "   "}});
    ok("set_member_license", {{"userId", "m4"}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM member_specialties WHERE id IN ('m3', 'm4') AND license_number IS NULL"),
              2);
    EXPECT_EQ(ok("list_member_specialties").size(), 4u);

    // Hidden by a remote soft delete, shown again by the next setter with its old values.
    sql("UPDATE member_specialties SET is_deleted = 1 WHERE id = 'm1'");
    EXPECT_EQ(ok("get_member_specialty", {{"userId", "m1"}}), nullptr);
    // Setting the licence to null clears it and brings the row back at once, with the specialties
    // from before it was hidden.
    ok("set_member_license", {{"userId", "m1"}, {"licenseNumber", nullptr}});
    EXPECT_EQ(
        ok("get_member_specialty", {{"userId", "m1"}}),
        (Json{{"user_id", "m1"}, {"specialties", "[\"Ortho\",\"Endo\",\"Ortho\"]"}, {"license_number", nullptr}}));
    // One element that is not a string rejects the whole argument.
    EXPECT_NE(
        error("set_member_specialty", {{"userId", "m1"}, {"specialties", {1}}}).find("invalid args `specialties`"),
        std::string::npos);
}

TEST_F(MemberMirror, ReplaceListAndClear) {
    EXPECT_EQ(ok("org_member_mirror_last_synced"), nullptr);
    Json members = Json::array();
    members.push_back({{"qf_user_id", "u2"},
                       {"email", "b@x"},
                       {"display_name", "adam"},
                       {"role", "member"},
                       {"status", "active"},
                       {"sponsored", true},
                       {"is_vip", false}});
    // The positional form lists the values in field order, so the last two are sponsored = false
    // and is_vip = true.
    members.push_back(Json{"u3", "c@x", "Zed", "owner", "active", false, true});
    members.push_back({{"qf_user_id", "u1"},
                       {"email", "a@x"},
                       {"display_name", "adam"},
                       {"role", "member"},
                       {"status", "invited"},
                       {"sponsored", false},
                       {"is_vip", false},
                       {"extra", 1}});
    // The unknown key "extra" on the last member is ignored, and the answer is the number of
    // members written.
    EXPECT_EQ(ok("org_member_mirror_set", {{"members", members}}), 3);
    Json list = ok("org_member_mirror_list");
    ASSERT_EQ(list.size(), 3u);
    // The owner leads although "Zed" sorts last by name. The two members named "adam" come out as
    // u1, then u2, the reverse of the order they were sent in.
    EXPECT_EQ(list[0]["display_name"], "Zed");
    EXPECT_EQ(list[1]["qf_user_id"], "u1");
    EXPECT_EQ(list[2]["qf_user_id"], "u2");
    // Flags go in as booleans and come back as the numbers 1 and 0.
    EXPECT_EQ(list[2]["sponsored"], 1);
    EXPECT_EQ(list[0]["is_vip"], 1);
    EXPECT_TRUE(is_rfc3339_utc(list[0]["last_synced_at"]));
    EXPECT_EQ(ok("org_member_mirror_last_synced"), list[0]["last_synced_at"]);

    // A duplicate id fails the whole replacement; a member without is_vip
    // fails before anything is written. The previous mirror stays whole.
    Json dup = Json::array({members[0], members[0]});
    // The replacement has to take out the old rows before adding new ones, so a failure on the
    // second copy must roll back that removal too.
    EXPECT_EQ(error("org_member_mirror_set", {{"members", dup}}),
              "This would repeat a record that already exists, so it was not saved.");
    Json partial = members[0];
    partial.erase("is_vip");
    EXPECT_NE(error("org_member_mirror_set", {{"members", {partial}}}).find("missing field `is_vip`"),
              std::string::npos);
    // Compares whole entries including last_synced_at, so a failed attempt must not freshen the
    // time stamps either.
    EXPECT_EQ(ok("org_member_mirror_list"), list);

    // Device management answers from the same mirror.
    EXPECT_EQ(access::device_management_role(pool(), std::string("u3")), "admin");
    EXPECT_EQ(access::device_management_role(pool(), std::string("u1")), "not_admin");
    EXPECT_EQ(access::device_management_role(pool(), std::string("stranger")), "not_admin");
    EXPECT_EQ(access::device_management_role(pool(), std::nullopt), "unknown");

    EXPECT_EQ(ok("org_member_mirror_clear"), 3);
    // With the mirror empty even the former owner is "unknown", not "not_admin": no roster is not
    // the same as not being on it.
    EXPECT_EQ(access::device_management_role(pool(), std::string("u3")), "unknown");
    EXPECT_EQ(ok("org_member_mirror_clear"), 0);
    EXPECT_EQ(ok("org_member_mirror_set", {{"members", Json::array()}}), 0);

    // A pool that gives no connection fails the replacement as a transaction
    // that could not start.
    auto closed = db::Pool::open(db::db_connect_options("sqlite:" + db::active_database_path(app_->states).string()));
    // This is a second pool on the same database file, so closing it leaves the fixture's own pool
    // usable.
    closed->close();
    try {
        access::replace_org_member_mirror(*closed, {});
        ADD_FAILURE() << "replaced the mirror through a closed pool";
    } catch (const std::exception& e) {
        // Only the prefix is fixed; the text after it comes from the underlying error and is
        // printed if the check fails.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to start tx: ", 0), 0u) << e.what();
    }
}

// The room keys follow a replaced roster: the rotation runs after every
// committed replacement (an empty one too), never after a failed one or a
// clear, and its failure does not change the answer.
TEST_F(MemberMirror, KeyRotationFollowsOnlyACommittedReplacement) {
    int rotations = 0;
    bool fail = false;
    // The row count the hook expects to find. It has to be set before the command runs, because
    // the hook compares it during the call.
    std::int64_t roster = 1;
    // Clears the hook when the test scope ends, even on an early exit. It is declared after the
    // counters that the hook captures by reference, so it is destroyed before them.
    struct Unset {
        ~Unset() { access::access_hooks().rotate_keys_after_roster_change = nullptr; }
    } unset;  // the hook must not outlive this test
    access::access_hooks().rotate_keys_after_roster_change = [&](core::SharedStates&,
                                                                 const std::shared_ptr<db::Pool>& pool) {
        // Counted before the possible throw, so a rotation that fails is still seen as having run.
        ++rotations;
        // The new roster is committed when the rotation reads it.
        EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM org_member_mirror"), roster);
        if (fail) throw std::runtime_error("no sync network");
    };
    Json one = Json::array({Json{"u1", "a@x", "A", "member", "active", false, false}});
    EXPECT_EQ(ok("org_member_mirror_set", {{"members", one}}), 1);
    EXPECT_EQ(rotations, 1);
    EXPECT_NE(error("org_member_mirror_set", {{"members", Json::array({one[0], one[0]})}}).find("already exists"),
              std::string::npos);
    // The refused duplicate left the count at 1, and the clear below leaves it there as well.
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(ok("org_member_mirror_clear"), 1);
    EXPECT_EQ(rotations, 1);
    fail = true;
    roster = 0;
    // The hook throws during this call, yet the answer is still 0 members written: the roster was
    // committed before the rotation began.
    EXPECT_EQ(ok("org_member_mirror_set", {{"members", Json::array()}}), 0);
    EXPECT_EQ(rotations, 2);
}

}  // namespace
