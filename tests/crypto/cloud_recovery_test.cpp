// Database key recovery through the cloud account, against the fake cloud on
// 127.0.0.1 and the fixture's real encrypted "personal.db"; and the whole road
// from a plaintext database to its backup's removal.
#include "crypto/cloud_recovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "cloud/cloud_fixture.hpp"
#include "cloud/remembered_session.hpp"
#include "crypto/recovery.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The account and the recovery key shared by the tests. The last constant is only the start of a
// message, because the rest of its text is not pinned here.
constexpr const char* kEmail = "owner@example.com";
constexpr const char* kPassword = "correct horse";
constexpr const char* kOwnerKey = "owner-key";
constexpr const char* kRecoveryFailedStart = "Recovery failed: this recovery key does not match";

// Sets up a device with an encrypted database and a recovery file, but no database key, plus a
// cloud account that may or may not list the right recovery key. Tests add keys, script replies,
// run a command and then look at the credential store.
class AccountRecovery : public CommandFixture {
protected:
    void SetUp() override {
        // Has to come first: the recovery file is made from the cached database key, which is
        // dereferenced below.
        CommandFixture::SetUp();
        FakeAccountInput owner;
        owner.email = kEmail;
        owner.password = kPassword;
        owner.first_name = "Olga";
        user_ = cloud_.add_account(owner);
        // Written while the key is still known. Once it is lost, this file and the owner's
        // recovery key are the way back to it.
        crypto::write_recovery_blob(folder(), *db::cached_db_key(), kOwnerKey, false);
        real_ = lose_db_key();
    }
    void TearDown() override {
        // The injected failure is lifted here too, as a test that stops early could not do it, and
        // the next one would inherit a store that refuses writes.
        platform::keyring_inject_write_failure(cloud::kSessionService, cloud::kSessionAccount, false);
        platform::keyring_delete(cloud::kSessionService, cloud::kSessionAccount);
        CommandFixture::TearDown();
    }
    fs::path folder() { return platform::app_data_dir(); }
    // The state of a device whose credential store lost the database key.
    db::SecretBytes lose_db_key() {
        // Copied out before both places are emptied. With only the store entry deleted, the
        // process would still hold the key in its cache and there would be nothing to recover.
        db::SecretBytes key = *db::cached_db_key();
        platform::keyring_delete(db::kKeyringService, db::kDbKeyAccount);
        db::testing::forget_cached_db_key();
        return key;
    }
    // True only if the stored bytes are the very key this device lost; a missing entry or a store
    // error counts as not stored.
    bool key_stored() {
        try {
            return platform::keyring_get_secret(db::kKeyringService, db::kDbKeyAccount) == real_.bytes();
        } catch (const platform::KeyringError&) {
            return false;
        }
    }
    // Stricter than the negation of the check above: a wrong key in the store or a failing store
    // also gives false, so a test can prove that nothing was written.
    bool key_entry_absent() {
        try {
            platform::keyring_get(db::kKeyringService, db::kDbKeyAccount);
            return false;
        } catch (const platform::KeyringError& e) {
            return e.not_found();
        }
    }
    // Sets the reply that the fake service gives for one method and path in place of its own
    // answer.
    void script(const std::string& method, const std::string& path, int status, const std::string& body) {
        cloud_.script(method, path, FakeReply{status, body});
    }
    std::string sign_in_error() {
        return error("recover_database_key_with_account", {{"email", kEmail}, {"password", kPassword}});
    }
    // A remembered session whose refresh token sits where `in_store` says.
    std::string remember_session(bool in_store) {
        // Returned to the caller, so that a test can later ask whether this token is still valid.
        const std::string token = cloud_.issue_tokens(user_).refresh_token;
        cloud::OnDiskSession disk{R"({"id":")" + user_ + R"("})", std::nullopt};
        if (in_store)
            platform::keyring_set_secret(cloud::kSessionService, cloud::kSessionAccount,
                                         core::Bytes(token.begin(), token.end()));
        else
            disk.refresh_token = token;  // a file written by an older version
        // The file is written in both cases, because the user part is kept there; only the place
        // of the token differs.
        std::ofstream(cloud::session_file_path(), std::ios::binary) << cloud::serialize_on_disk_session(disk);
        return token;
    }

    // The order of these two matters: the address below is taken from the running fake, and the
    // variable is restored before the fake goes away.
    FakeCloud cloud_;
    ScopedEnv base_{"TALVENORA_API_BASE_URL", cloud_.url()};
    std::string user_;
    // Filled by SetUp with the lost key; until then it holds only zeros.
    db::SecretBytes real_{core::Bytes(32, 0)};
};

// The account does list the right key, so each refusal comes from the scripted reply and not from
// a missing key. The last row mixes entries that must be skipped: another product's key, a masked
// one, an empty one and one that is not an object. None is left, which counts as having no key.
TEST_F(AccountRecovery, SignInRefusalsStoreNothing) {
    cloud_.add_recovery_key(user_, "talvenora", kOwnerKey);
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string body;
        std::string text;  // whole text, or its start when it ends in "..."
    } cases[] = {
        {"POST", "/auth/login", 429, "{}",
         "Too many sign-in attempts. Wait a few minutes and try again, or unlock with the recovery key below."},
        {"POST", "/auth/login", 500, "{}", "Sign-in failed (HTTP 500)."},
        {"POST", "/auth/login", 200, "<html>", "Unexpected sign-in response: ..."},
        {"POST", "/auth/login", 200, R"({"success":true,"data":{"accessToken":7}})",
         "Sign-in succeeded but returned no access token."},
        {"GET", crypto::kRecoveryKeysPath, 403, "{}",
         "Signed in, but the account's recovery keys could not be read (HTTP 403)."},
        {"GET", crypto::kRecoveryKeysPath, 200, "[1,",
         "Unexpected response from the account's recovery key listing: ..."},
        {"GET", crypto::kRecoveryKeysPath, 200, R"({"success":true,"data":{"keys":{}}})",
         "Unexpected response from the account's recovery key listing."},
        {"GET", crypto::kRecoveryKeysPath, 200,
         R"({"success":true,"data":{"keys":[{"appId":"other","recoveryKey":"owner-key"},{"appId":"talvenora","recoveryKey":"owner-****"},{"appId":"talvenora","recoveryKey":""},"owner-key"]}})",
         "This account has no Talvenora recovery key. Sign in with the account that owns this installation."},
    };
    for (const Case& c : cases) {
        script(c.method, c.path, c.status, c.body);
        const std::string text = sign_in_error();
        const std::string want = c.text;
        // Where a message ends with details from a parser, only the part before the dots is
        // compared. For "Sign-in failed (HTTP 500)." the ending is not "...", so the whole text
        // has to match.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(text.rfind(want.substr(0, want.size() - 3), 0), 0u) << text;
        else
            EXPECT_EQ(text, want);
        // A login reply left in place would stop later rows before they reach the listing they are
        // meant to test.
        cloud_.clear_scripts();
    }
    // The service named in the message is the host of the configured address, which is why a bare
    // IP address appears here.
    EXPECT_EQ(error("recover_database_key_with_account", {{"email", kEmail}, {"password", "wrong"}}),
              "That email and password did not match an 127.0.0.1 account.");
    EXPECT_TRUE(key_entry_absent());

    // Nothing is expected to listen on port 1, so the connection itself fails. The text after the
    // colon comes from the network layer and is not compared.
    ScopedEnv nowhere("TALVENORA_API_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(sign_in_error().rfind("Could not reach 127.0.0.1: ", 0), 0u);
    // A password is never sent over plain HTTP to another machine.
    ScopedEnv remote("TALVENORA_API_BASE_URL", "http://192.0.2.1");
    EXPECT_EQ(sign_in_error(), "Refusing to send credentials over plain HTTP to '192.0.2.1'");
    // None of the failures above may leave anything behind, not even a key that was never tried.
    EXPECT_TRUE(key_entry_absent());
}

// The first listed key does not unwrap the recovery file, which must not end the attempt. The
// second differs from the real one in case and in the spaces around it and still has to work.
TEST_F(AccountRecovery, TheFirstKeyThatOpensTheDatabasesIsStored) {
    cloud_.add_recovery_key(user_, "talvenora", "not-the-key");
    cloud_.add_recovery_key(user_, "talvenora", " owner-KEY ");
    EXPECT_EQ(ok("recover_database_key_with_account", {{"email", kEmail}, {"password", kPassword}}),
              Json("Unlocked 1 database(s)."));
    EXPECT_TRUE(key_stored());
    const auto requests = cloud_.requests();
    // One sign-in and one listing: trying several keys happens on the device and costs no further
    // requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, crypto::kRecoveryKeysPath);
    // The listing is asked for with the access token from the sign-in and not with the password.
    EXPECT_EQ(requests[1].header("authorization").rfind("Bearer at-", 0), 0u);
    // The recovery file stays in place after use, so the same recovery key works again if the key
    // is lost once more.
    EXPECT_TRUE(ok("has_database_recovery").get<bool>());
}

// Calls the recovery directly with a list of keys, without any cloud request. The text returned on
// success matches no expected message, so an unwanted recovery fails the comparison.
std::string refusal(const std::vector<std::string>& keys) {
    try {
        crypto::recover_with_account_keys(keys);
    } catch (const core::CommandError& e) {
        return e.what();
    }
    return "(recovered)";
}

TEST_F(AccountRecovery, KeysThatUnwrapButOpenNothingOrDoNotUnwrap) {
    const std::string opens_nothing =
        "This key unwraps the saved recovery data, but it does not open any database on this device. Unlocked 0 "
        "database(s). These could not be opened with this key: personal.db.";
    // No key unwraps the file: the last unwrap failure ends the text.
    const std::string none = refusal({"first-wrong", "second-wrong"});
    // Only the beginning is compared: the general sentence, followed by the reason the last key
    // failed.
    EXPECT_EQ(
        none.rfind(
            std::string("None of the recovery keys on that account unlocks this database. ") + kRecoveryFailedStart, 0),
        0u)
        << none;
    // The file wraps a key of another installation: every key unwraps it, none opens personal.db.
    crypto::write_recovery_blob(folder(), db::SecretBytes(core::random_bytes(32)), kOwnerKey, false);
    // The first key does not fit the file, while the other two are one key in different case. Once
    // a key has unwrapped the file, the answer speaks of data that does not match the databases,
    // which is more useful than calling the keys wrong.
    EXPECT_EQ(refusal({"wrong", kOwnerKey, "OWNER-KEY"}),
              "The recovery data on this device does not match its databases; this device may need to be restored from "
              "a backup instead. " +
                  opens_nothing);
    // A key that opens no database is never stored, even though it was unwrapped correctly.
    EXPECT_TRUE(key_entry_absent());
    fs::remove(folder() / crypto::kRecoveryFileName);
    // With the file gone even the right recovery key is useless, since it only unwraps what the
    // file holds.
    EXPECT_EQ(refusal({kOwnerKey}), "No recovery data was found on this device.");
}

// The listing gives at most 20 usable keys, in its order, skipping what is
// not this product's usable key.
TEST_F(AccountRecovery, AtMostTwentyKeysAreTaken) {
    cloud_.add_recovery_key(user_, "other-product", "k-other");
    cloud_.add_recovery_key(user_, "talvenora", "k-****");
    // With 25 usable keys after two unusable ones, the result must run from k-1 to k-20. Had the
    // skipped entries counted toward the limit, the last one would be k-18.
    for (int i = 1; i <= 25; ++i) cloud_.add_recovery_key(user_, "talvenora", "k-" + std::to_string(i));
    auto client = crypto::cloud_http_client();
    const auto keys = crypto::fetch_account_recovery_keys(*client, cloud_.issue_tokens(user_).access_token);
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys.front(), "k-1");
    EXPECT_EQ(keys.back(), "k-20");
    // The client has a time limit of 25 seconds, so an unresponsive service cannot hold up
    // recovery without end.
    EXPECT_EQ(client->timeout(), std::chrono::milliseconds(25'000));
}

// This command tries a session that may well be absent or stale, so having nothing to use is a
// normal answer, null, and not an error. The sign-in command reports its failures as text instead.
TEST_F(AccountRecovery, SessionCommandAnswersNullWhenTheSessionCannotBeUsed) {
    // No "session.json": no network call at all.
    EXPECT_EQ(ok("recover_database_key_with_session"), Json(nullptr));
    EXPECT_TRUE(cloud_.requests().empty());
    // A token the service no longer takes.
    remember_session(true);
    script("POST", "/auth/refresh", 401, R"({"success":false,"error":{"code":"INVALID_REFRESH_TOKEN","message":"x"}})");
    EXPECT_EQ(ok("recover_database_key_with_session"), Json(nullptr));
    // An account without keys of this product.
    remember_session(true);
    cloud_.add_recovery_key(user_, "other-product", kOwnerKey);
    EXPECT_EQ(ok("recover_database_key_with_session"), Json(nullptr));
    // After all these attempts the device is still without a key, so null really meant that
    // nothing was done.
    EXPECT_TRUE(key_entry_absent());
}

// Refreshing a session uses up its token and brings a new one. The new one has to be saved, or the
// user would be signed out by the recovery.
TEST_F(AccountRecovery, SessionRecoveryRotatesTheTokenIntoTheStoreOnly) {
    cloud_.add_recovery_key(user_, "talvenora", kOwnerKey);
    const std::string old_token = remember_session(true);
    EXPECT_EQ(ok("recover_database_key_with_session"), Json("Unlocked 1 database(s)."));
    EXPECT_TRUE(key_stored());
    EXPECT_FALSE(cloud_.refresh_token_valid(old_token));
    // The store must hold the successor: the old token was just shown to be dead, and this one is
    // accepted.
    core::Bytes held = platform::keyring_get_secret(cloud::kSessionService, cloud::kSessionAccount);
    EXPECT_TRUE(cloud_.refresh_token_valid(std::string(held.begin(), held.end())));
    // The user part is a string that itself contains JSON, hence the escaped quotes. The token
    // field stays in the file as null.
    EXPECT_EQ(read_file(cloud::session_file_path()),
              R"({"user_json":"{\"id\":\")" + user_ + R"(\"}","refresh_token":null})");
}

// An older file holds the token and the credential store fails: the rotated
// token is not written to the file, one line says so, and recovery goes on.
TEST_F(AccountRecovery, ARotatedTokenNeverReachesTheFile) {
    cloud_.add_recovery_key(user_, "talvenora", kOwnerKey);
    // Here the token starts out in the file, so a rewrite could easily carry its successor there
    // as well.
    const std::string old_token = remember_session(false);
    // The failure is tied to the session entry alone. The database key goes into another entry of
    // the same store and can still be saved, as checked below.
    platform::keyring_inject_write_failure(cloud::kSessionService, cloud::kSessionAccount, true);
    ::testing::internal::CaptureStderr();
    const Json answer = ok("recover_database_key_with_session");
    // The capture ends before the first assertion, so that a failure message is not swallowed by
    // it.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, Json("Unlocked 1 database(s)."));
    EXPECT_TRUE(key_stored());
    EXPECT_NE(
        log.find("[recovery] could not persist the rotated refresh token: keyring backend error: injected transient "
                 "failure\n"),
        std::string::npos)
        << log;
    const std::string file = read_file(cloud::session_file_path());
    // The search is for the beginning of a refresh token, so it finds the old one as well as the
    // new one.
    EXPECT_EQ(file.find("rt-"), std::string::npos) << file;
    // The rest of the session survives: the user is still in the file, only the token is gone.
    EXPECT_NE(file.find(user_), std::string::npos) << file;
}

// An online sign-in takes the account's first recovery key of this product as
// the owner's, unless the member mirror says the account is not the owner or
// an account it does not know would displace the key the device keeps.
class SignInRecovery : public CommandFixture {
protected:
    void TearDown() override {
        // The owner's key sits in the credential store, outside the data folder, and would
        // otherwise be seen by the next test.
        platform::keyring_delete(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount);
        CommandFixture::TearDown();
    }
    std::optional<std::string> held() { return crypto::held_owner_recovery_key(); }
    // Whether the recovery file unwraps with `key` to this device's database key.
    bool file_opens_with(const std::string& key) {
        auto blob = crypto::read_recovery_blob(platform::app_data_dir() / crypto::kRecoveryFileName);
        // A missing or unreadable file counts as not opening.
        if (!blob) return false;
        try {
            // Unwrapping alone is not enough: the file could wrap a key from before. The result
            // has to equal the key in use now.
            return crypto::unwrap_recovery_blob(*blob, key).bytes() == db::cached_db_key()->bytes();
        } catch (const core::CommandError&) {
            return false;
        }
    }
    FakeCloud cloud_;
    ScopedEnv base_{"TALVENORA_API_BASE_URL", cloud_.url()};
};

// Every row signs in to a fresh account that lists another product's key first, then two of this
// product's. Only TVZR-NEW1 may be picked up. With TVZR-KEPT on the device, an account the mirror
// does not know changes nothing, while the mirror's owner replaces it. For a member the listing is
// not even requested.
TEST_F(SignInRecovery, TheOwnersFirstKeyIsKeptAndWrapsTheDatabaseKey) {
    struct Case {
        const char* name;
        std::optional<std::string> held_before;  // with a recovery file under it
        const char* mirror_role;                 // nullptr: the mirror does not know the account
        const char* held_after;
        bool lists_keys;
    };
    const Case cases[] = {
        {"first sign-in, mirror silent", std::nullopt, nullptr, "TVZR-NEW1", true},
        {"same key again", std::string("TVZR-NEW1"), "owner", "TVZR-NEW1", true},
        {"unknown account, other key kept", std::string("TVZR-KEPT"), nullptr, "TVZR-KEPT", true},
        {"the mirror's owner replaces the key", std::string("TVZR-KEPT"), "owner", "TVZR-NEW1", true},
        {"a member is left alone", std::nullopt, "member", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The held key, the recovery file and the mirror rows would all carry over from the row
        // before, so each is cleared.
        platform::keyring_delete(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount);
        fs::remove(platform::app_data_dir() / crypto::kRecoveryFileName);
        sql("DELETE FROM org_member_mirror");
        // Run as the real command, so that the key and the recovery file wrapped under it start
        // out matching.
        if (c.held_before) ok("refresh_database_recovery", {{"recoveryKey", *c.held_before}});
        FakeAccountInput in;
        // All rows share one fake cloud, so each needs an address of its own.
        in.email = "user" + std::to_string(++n) + "@example.com";
        in.password = "pw";
        const std::string user = cloud_.add_account(in);
        cloud_.add_recovery_key(user, "other-product", "NOT-OURS");
        cloud_.add_recovery_key(user, "talvenora", "TVZR-NEW1");
        cloud_.add_recovery_key(user, "talvenora", "TVZR-NEW2");
        if (c.mirror_role)
            sql("INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES "
                "('" +
                user + "', '" + in.email + "', 'U', '" + c.mirror_role + "', 'active', '2026-01-01T00:00:00Z')");
        // Only the requests made by the sign-in check below should be counted.
        cloud_.clear_requests();
        ok("auth_me", {{"token", cloud_.issue_tokens(user).access_token}});
        bool listed = false;
        // Remembers whether the listing was read at all, which separates "asked and declined" from
        // "never asked".
        for (const auto& r : cloud_.requests()) listed = listed || r.path == crypto::kRecoveryKeysPath;
        EXPECT_EQ(listed, c.lists_keys);
        if (c.held_after) {
            EXPECT_EQ(held(), std::optional<std::string>(c.held_after));
            // The key and the file have to change together. A new key beside a file wrapped under
            // the old one would look fine until the day it is needed.
            EXPECT_TRUE(file_opens_with(c.held_after));
        } else {
            EXPECT_EQ(held(), std::nullopt);
            // For a member neither half may exist, since the recovery key belongs to the owner
            // alone.
            EXPECT_FALSE(fs::exists(platform::app_data_dir() / crypto::kRecoveryFileName));
        }
    }
    ok("clear_remembered_session", {{"signOut", true}});
}

// Fetching the recovery key is an extra to the sign-in. When the listing answers 500, the user is
// still returned and the device simply has no recovery yet, which a later sign-in can make up for.
TEST_F(SignInRecovery, AListingFailureLeavesTheSignInStanding) {
    FakeAccountInput in;
    in.email = "owner@example.com";
    in.password = "pw";
    const std::string user = cloud_.add_account(in);
    cloud_.script("GET", crypto::kRecoveryKeysPath, FakeReply{500, "{}"});
    const Json me = ok("auth_me", {{"token", cloud_.issue_tokens(user).access_token}});
    EXPECT_EQ(me["id"], user);
    EXPECT_EQ(held(), std::nullopt);
    EXPECT_FALSE(ok("has_database_recovery").get<bool>());
    ok("clear_remembered_session", {{"signOut", true}});
}

// A plaintext database is encrypted at its first open and its plaintext copy
// kept; once the owner's recovery key has written the recovery file, the next
// open removes that copy.
TEST(RecoveryRoad, PlaintextDatabaseToRemovedBackup) {
    TempHome home;
    const fs::path folder = platform::app_data_dir();
    fs::create_directories(folder);
    {
        // The block closes this connection before the application opens the same file and replaces
        // it with an encrypted one.
        db::Connection c = db::Connection::open(
            db::plain_connect_options("sqlite:" + (folder / "personal.db").string() + "?mode=rwc"));
        c.execute("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('kept')");
    }
    // Reads the folder afresh on each call, so the same helper shows the state at every stage.
    auto backups = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(".pre-encryption-") != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    };
    {
        app::Application app;
        auto pool = db::open_database(std::nullopt, app.states, nullptr);
        // The row written in plaintext is read back through the encrypted database, so the
        // conversion kept the data.
        EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM notes"), 1);
        EXPECT_EQ(backups().size(), 1u);
        EXPECT_FALSE(fs::exists(folder / crypto::kRecoveryFileName));
        core::Answer a = app.dispatcher.call("refresh_database_recovery", Json{{"recoveryKey", kOwnerKey}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(fs::exists(folder / crypto::kRecoveryFileName));
        // Writing the recovery file does not remove the copy at once; that is left to the next
        // open.
        EXPECT_EQ(backups().size(), 1u);
        // Closed before the second run, which has to find the database as a finished first run
        // leaves it.
        pool->close();
    }
    {
        // A new application stands for the next start of the program, with none of the first one's
        // state.
        app::Application app;
        auto pool = db::open_database(std::nullopt, app.states, nullptr);
        // The copy may go now because the database can be recovered by the owner's key; before
        // that it was the only way back if the database key was lost.
        EXPECT_TRUE(backups().empty());
        EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM notes"), 1);
        pool->close();
    }
    // This entry was made by the refresh command and is not in the temporary folder, so it is
    // deleted by hand.
    platform::keyring_delete(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount);
}

}  // namespace
}  // namespace talvenora::testing
