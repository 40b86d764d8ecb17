#include <crypt.h>
#include <gtest/gtest.h>

#include <thread>

#include "access/hooks.hpp"
#include "access/password.hpp"
#include "core/refusals.hpp"
#include "fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

struct Users : talvenora::testing::AccessFixture {
    void add_user(const std::string& id, const std::string& username, const std::string& role,
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
        sql("INSERT INTO users (id, username, password_hash, role" + extra_columns + ") VALUES ('" + id + "', '" +
            username + "', 'old-hash', '" + role + "'" + extra_values + ")");
    }
};

TEST_F(Users, ListShowsLiveAccountsWithoutHashes) {
    add_user("u1", "alice", "user", ", permissions, is_active", ", 'not json', NULL");
    add_user("u2", "Zack", "admin", ", permissions, is_active, email", ", '[\"x:y\"]', 2, 'z@x.test'");
    add_user("u3", "bob", "user", ", is_active", ", 0");
    add_user("u4", "gone", "user", ", is_deleted", ", 1");
    Json users = ok("get_users");
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0], (Json{{"id", "u2"},
                              {"username", "Zack"},
                              {"email", "z@x.test"},
                              {"staff_id", nullptr},
                              {"role", "admin"},
                              {"permissions", {"x:y"}},
                              {"is_active", false},
                              {"last_login", nullptr}}));
    EXPECT_EQ(users[1]["username"], "alice");
    EXPECT_EQ(users[1]["permissions"], Json::array());
    EXPECT_EQ(users[1]["is_active"], true);
    EXPECT_EQ(users[2]["is_active"], false);
}

TEST_F(Users, UpdateKeepsWhatIsNotGivenAndRecordsTheChange) {
    add_user("u1", "alice", "user", ", email", ", 'a@x.test'");
    add_user("u2", "bob", "user", ", email", ", 'b@x.test'");
    EXPECT_EQ(ok("update_user", {{"id", "u1"}, {"input", Json::object()}}), true);
    EXPECT_EQ(sql_optional("SELECT email FROM users WHERE id = 'u1'"), "a@x.test");
    EXPECT_EQ(
        ok("update_user",
           {{"id", "u1"},
            {"input", {{"email", nullptr}, {"role", "admin"}, {"permissions", {"a:b", "c:d"}}, {"is_active", false}}}}),
        true);
    EXPECT_EQ(sql_optional(
                  "SELECT email || '|' || role || '|' || permissions || '|' || is_active FROM users WHERE id = 'u1'"),
              "a@x.test|admin|[\"a:b\",\"c:d\"]|0");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'u1' AND action = 'mutate'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'u1' AND field_name = 'password_hash'"),
              0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'u1' AND field_name = 'role'"), 1);

    // Another account's email: the constraint's text, nothing changed.
    EXPECT_NE(error("update_user", {{"id", "u1"}, {"input", {{"email", "b@x.test"}}}}).find("already exists"),
              std::string::npos);
    EXPECT_EQ(error("update_user", {{"id", "nobody"}, {"input", {{"role", "x"}}}}),
              "no rows returned by a query that expected to return at least one row");
}

TEST_F(Users, TheLastAdministratorCannotBeDeleted) {
    add_user("a1", "first", "admin");
    add_user("a2", "second", "admin");
    add_user("a3", "sleeper", "admin", ", is_active", ", 0");
    add_user("c1", "capital", "Admin");
    sql("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('s1', 'a1', 't1', 'later')");

    EXPECT_EQ(ok("delete_user", {{"id", "a1"}}), true);  // two active administrators
    EXPECT_EQ(sql_int("SELECT is_deleted FROM users WHERE id = 'a1'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'a1' AND action = 'delete'"), 1);

    EXPECT_EQ(error("delete_user", {{"id", "a2"}}), "Cannot delete the last admin user");
    // An inactive administrator is protected too while fewer than two are active.
    EXPECT_EQ(error("delete_user", {{"id", "a3"}}), "Cannot delete the last admin user");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM users WHERE is_deleted = 1"), 1);
    // "Admin" is another role text.
    EXPECT_EQ(ok("delete_user", {{"id", "c1"}}), true);

    // An id that no account has is no refusal: answered true, no account
    // changed, the delete still audited.
    auto deleted_before = sql_int("SELECT COUNT(*) FROM users WHERE is_deleted = 1");
    EXPECT_EQ(ok("delete_user", {{"id", "nobody"}}), true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM users WHERE is_deleted = 1"), deleted_before);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'nobody' AND action = 'delete'"), 1);
}

// Two deletes of the two administrators at the same moment: the second sees
// the first one's delete and is refused, so one administrator always remains.
TEST_F(Users, ConcurrentDeletesLeaveAnAdministrator) {
    add_user("a1", "first", "admin");
    add_user("a2", "second", "admin");
    std::vector<core::Answer> answers(2);
    {
        // Hold the write lock so that both deletes are under way before either may write.
        auto holder = pool().acquire();
        db::Transaction hold(*holder);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] { answers[i] = call("delete_user", {{"id", i == 0 ? "a1" : "a2"}}); });
        }
        // Both deletes wait for the file's writer turn behind the held one.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             pool().write_queue()->length() < 3 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(pool().write_queue()->length(), 3u);
        hold.commit();
        for (auto& t : threads) t.join();
    }
    int refused = 0;
    for (const auto& answer : answers) {
        if (!answer.ok) {
            EXPECT_EQ(answer.value, "Cannot delete the last admin user");
            ++refused;
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_deleted = 0"), 1);
}

TEST_F(Users, ResetPasswordStoresAVerifiableHashAndEndsSessions) {
    add_user("u1", "alice", "user");
    sql("INSERT INTO sessions (id, user_id, token, expires_at) VALUES ('s1', 'u1', 't1', 'later'), "
        "('s2', 'u1', 't2', 'later')");
    auto version_before = sql_int("SELECT sync_version FROM users WHERE id = 'u1'");
    const std::string password = "Crème brûlée 9";
    EXPECT_EQ(ok("reset_password", {{"userId", "u1"}, {"newPassword", password}}), true);

    std::string hash = *sql_optional("SELECT password_hash FROM users WHERE id = 'u1'");
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.rfind("$2b$12$", 0), 0u);
    crypt_data data{};
    const char* again = crypt_r(password.c_str(), hash.c_str(), &data);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hash, again);
    const char* wrong = crypt_r("Creme brulee 9", hash.c_str(), &data);
    EXPECT_NE(hash, wrong ? wrong : "");

    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 0);
    EXPECT_EQ(sql_int("SELECT sync_version FROM users WHERE id = 'u1'"), version_before + 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'user' AND entity_id = 'u1' "
                      "AND operation = 'update' AND data LIKE '{\"updated_at\":%'"),
              1);
    // The hash stays out of the change log, which is listed to the interface.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE data LIKE '%$2b$%'"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'u1' AND field_name = 'password_hash'"),
              1);
    EXPECT_TRUE(sql_optional("SELECT updated_at FROM users WHERE id = 'u1'")->ends_with("+00:00"));

    // An unknown id answers true and records nothing.
    auto changes = sql_int("SELECT COUNT(*) FROM sync_changelog");
    EXPECT_EQ(ok("reset_password", {{"userId", "nobody"}, {"newPassword", "Abcdefg1"}}), true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), changes);

    // A refused password writes nothing.
    EXPECT_EQ(error("reset_password", {{"userId", "u1"}, {"newPassword", "short"}}),
              "Password must be at least 8 characters long");
    EXPECT_EQ(sql_optional("SELECT password_hash FROM users WHERE id = 'u1'"), hash);
    // A NUL would end the hashed text early, storing the hash of a shorter
    // password (here of "Abcdefg1" alone): refused, nothing written.
    EXPECT_EQ(error("reset_password", {{"userId", "u1"}, {"newPassword", std::string("Abcdefg1\0tail", 13)}}),
              "Failed to hash password: the password contains a NUL character");
    EXPECT_EQ(sql_optional("SELECT password_hash FROM users WHERE id = 'u1'"), hash);
}

TEST(PasswordRules, RefusalsComeInTheirOrder) {
    std::string two_byte_8;                                // 8 characters of two bytes each, with the other classes
    for (int i = 0; i < 5; ++i) two_byte_8 += "\xC3\xA9";  // é
    two_byte_8 +=
        "\xC3\x89"
        "1"
        "\xC3\xA9";  // É 1 é
    std::string of_128 = std::string(125, 'a') +
                         "\xC3\x89"
                         "1b";
    std::string of_129 = of_128 + "c";
    struct Case {
        std::string password;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"", "Password must be at least 8 characters long"},
        {"Abcdef1", "Password must be at least 8 characters long"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "Password must be at least 8 characters long"},
        {of_129, "Password must be at most 128 characters long"},
        {"abcdefgh", "Password must contain at least one uppercase letter"},
        {"ABCDEFG1", "Password must contain at least one lowercase letter"},
        {"Abcdefgh", "Password must contain at least one number"},
        {"Abcdefg1", std::nullopt},
        {"  Abcd 1 ", std::nullopt},  // blanks count; nothing is trimmed
        {two_byte_8, std::nullopt},
        {of_128, std::nullopt},
        {"\xCE\xA9\xCF\x89xxxxx\xC2\xB2", std::nullopt},  // Greek letters and superscript two
        {"ABCDEFG\xE2\x85\xAB", "Password must contain at least one lowercase letter"},  // Ⅻ is upper case and a number
        {"abcdefg\xE2\x85\xAB", std::nullopt},
        {"Abcdefg\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
    };
    for (const auto& c : cases) {
        const auto failure = access::password_rule_failure(c.password);
        EXPECT_EQ(failure ? std::optional<std::string>(failure->what()) : std::nullopt, c.refusal) << c.password;
        if (failure) {
            EXPECT_NE(core::find_refusal(failure->code()), nullptr) << failure->code();
        }
    }
}

// After a committed password change the row is pushed to the other
// computers; an id that changed nothing pushes nothing, and a push that fails
// leaves the answer true.
TEST_F(Users, ResetPasswordPushesOnlyARealChange) {
    add_user("u1", "alice", "user");
    std::vector<std::string> pushed;
    bool fail = false;
    struct Unset {
        ~Unset() { access::access_hooks().push_row_change = nullptr; }
    } unset;  // the hook must not outlive this test
    access::access_hooks().push_row_change = [&](core::SharedStates&, const std::shared_ptr<db::Pool>& pool,
                                                 const std::string& entity_type, const std::string& id) {
        // The change is committed before the push reads it.
        EXPECT_NE(pool->query_int("SELECT COUNT(*) FROM users WHERE password_hash LIKE '$2b$12$%'"), 0);
        pushed.push_back(entity_type + " " + id);
        if (fail) throw std::runtime_error("no sync network");
    };
    EXPECT_EQ(ok("reset_password", {{"userId", "u1"}, {"newPassword", "Abcdefg1"}}), true);
    EXPECT_EQ(ok("reset_password", {{"userId", "nobody"}, {"newPassword", "Abcdefg1"}}), true);
    fail = true;
    EXPECT_EQ(ok("reset_password", {{"userId", "u1"}, {"newPassword", "Abcdefg2"}}), true);
    EXPECT_EQ(pushed, (std::vector<std::string>{"user u1", "user u1"}));
}

}  // namespace
