// Database key recovery: the recovery file, the wrapping key's forgiving
// reading of the typed key, the trial of a key on every database here, and the
// three commands on the fixture's real encrypted "personal.db".
#include "crypto/recovery.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "db/db_key.hpp"
#include "db/hooks.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

db::SecretBytes random_db_key() {
    return db::SecretBytes(core::random_bytes(32));
}

void make_database(const fs::path& path, const db::SecretBytes& key) {
    db::ConnectOptions o = db::plain_connect_options("sqlite:" + path.string() + "?mode=rwc");
    o.key = key;
    db::Connection c = db::Connection::open(o);
    c.execute("CREATE TABLE t (x INTEGER)");
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Recovery : public CommandFixture {
protected:
    void TearDown() override {
        platform::keyring_delete(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount);
        CommandFixture::TearDown();
    }
    fs::path folder() { return platform::app_data_dir(); }
    fs::path file() { return folder() / crypto::kRecoveryFileName; }
    // This installation's key leaves the store and the cache: the state of a
    // device whose credential store lost it.
    db::SecretBytes lose_db_key() {
        db::SecretBytes key = *db::cached_db_key();
        platform::keyring_delete(db::kKeyringService, db::kDbKeyAccount);
        db::testing::forget_cached_db_key();
        return key;
    }
    std::string stored_db_key_hex() {
        return core::to_hex(platform::keyring_get_secret(db::kKeyringService, db::kDbKeyAccount));
    }
};

TEST_F(Recovery, FileRoundTripsAndForgivesCaseAndBlanks) {
    const db::SecretBytes key = random_db_key();
    crypto::write_recovery_blob(folder(), key, " \t\n", false);
    EXPECT_FALSE(fs::exists(file()));

    crypto::write_recovery_blob(folder(), key, "abcd-efgh-1234", false);
    const std::string text = read_file(file());
    EXPECT_EQ(text.rfind("{\n  \"v\": 1,\n  \"salt\": \"", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(fs::exists(folder() / "db-key-recovery.json.tmp"));
    auto blob = crypto::read_recovery_blob(file());
    ASSERT_TRUE(blob);
    EXPECT_EQ(crypto::unwrap_recovery_blob(*blob, "  ABCD-efgh-1234\xE2\x80\x83").bytes(), key.bytes());

    // keep_existing leaves a readable file alone and replaces one that does not parse.
    crypto::write_recovery_blob(folder(), random_db_key(), "other", true);
    EXPECT_EQ(read_file(file()), text);
    write_text(file(), "{not json");
    EXPECT_TRUE(ok("has_database_recovery").get<bool>());
    crypto::write_recovery_blob(folder(), key, "abcd-efgh-1234", true);
    EXPECT_NE(read_file(file()), "{not json");
    EXPECT_EQ(crypto::unwrap_recovery_blob(*crypto::read_recovery_blob(file()), "abcd-efgh-1234").bytes(), key.bytes());
}

// The recovery file is the way back in when the credential store loses the
// key: it is written whole, synced, and its folder synced; a folder it cannot
// be written into is said, not passed over.
TEST_F(Recovery, FileIsWrittenDurablyAndItsFailureSaid) {
    std::vector<fs::path> durable;
    platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
    struct Reset {
        ~Reset() { platform::file_testing::durable_write_observer() = {}; }
    } reset;
    crypto::write_recovery_blob(folder(), random_db_key(), "abcd-efgh-1234", false);
    EXPECT_EQ(durable, std::vector<fs::path>{file()});

    const fs::path not_a_folder = folder() / "plain-file";
    write_text(not_a_folder, "x");
    try {
        crypto::write_recovery_blob(not_a_folder, random_db_key(), "abcd-efgh-1234", false);
        ADD_FAILURE() << "a recovery file that could not be written was passed over";
    } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("install recovery blob: ", 0), 0u) << e.what();
    }
}

// What a backup carries for its owner: each part only when this computer can
// give it, and on another computer each part opens only with the matching
// key held there; a damaged or foreign part gives nothing and never throws.
TEST_F(Recovery, BackupCarriesTheKeyForTheKeysTheOwnerHolds) {
    const db::SecretBytes key = random_db_key();
    platform::keyring_delete(platform::kKeyService, platform::kMasterKeyAccount);
    EXPECT_FALSE(crypto::backup_key_recovery(key).has_value());

    std::array<std::uint8_t, 32> master{};
    master.fill(7);
    platform::store_master_key(platform::kKeyService, master);
    crypto::write_recovery_blob(folder(), key, "owner-key", false);
    const Json carried = *crypto::backup_key_recovery(key);
    EXPECT_TRUE(carried.contains("phrase"));
    EXPECT_TRUE(carried.contains("recovery"));
    EXPECT_EQ(read_file(file()).find(core::to_hex(key.bytes())), std::string::npos);

    std::array<std::uint8_t, 32> other_master{};
    other_master.fill(8);
    Json damaged = carried;
    damaged["phrase"]["c"] = "AAAA";
    damaged["recovery"] = "not an object";
    struct Case {
        const char* name;
        std::optional<std::array<std::uint8_t, 32>> master;
        std::optional<std::string> owner_key;
        Json carried;
        std::size_t keys;
    };
    const std::vector<Case> cases = {
        {"both keys held", master, "owner-key", carried, 2},
        {"only the phrase restored", master, std::nullopt, carried, 1},
        {"only the owner's recovery key", std::nullopt, " OWNER-KEY ", carried, 1},
        {"another practice's phrase, another owner", other_master, "someone-else", carried, 0},
        {"nothing held", std::nullopt, std::nullopt, carried, 0},
        {"damaged parts", master, "owner-key", damaged, 0},
        {"not an object", master, "owner-key", Json("x"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.master)
            platform::store_master_key(platform::kKeyService, *c.master);
        else
            platform::keyring_delete(platform::kKeyService, platform::kMasterKeyAccount);
        if (c.owner_key)
            platform::keyring_set_secret(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount,
                                         core::Bytes(c.owner_key->begin(), c.owner_key->end()));
        else
            platform::keyring_delete(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount);
        const auto keys = crypto::unwrap_backup_key_recovery(c.carried);
        ASSERT_EQ(keys.size(), c.keys);
        for (const auto& k : keys) EXPECT_EQ(k.bytes(), key.bytes());
    }
    platform::keyring_delete(platform::kKeyService, platform::kMasterKeyAccount);
}

TEST_F(Recovery, UnwrapRefusals) {
    crypto::write_recovery_blob(folder(), random_db_key(), "owner-key", false);
    const crypto::RecoveryBlob good = *crypto::read_recovery_blob(file());
    crypto::RecoveryBlob v2 = good, salt12 = good, salt_bad = good, tampered = good;
    v2.v = 2;
    salt12.salt = core::base64_encode(core::Bytes(12, 1));
    salt_bad.salt = "***";
    core::Bytes raw = *core::base64_decode(good.wrapped.c);
    raw[5] ^= 0x40;
    tampered.wrapped.c = core::base64_encode(raw);
    struct Case {
        const crypto::RecoveryBlob& blob;
        std::string key;
        std::string text;
    } cases[] = {
        {v2, "owner-key", "unsupported recovery blob version: 2"},
        {salt12, "owner-key", "recovery salt: invalid salt length: expected 16 bytes, got 12"},
        {salt_bad, "owner-key", "recovery salt is not valid base64"},
        {good, "   ", "derive recovery wrapping key: the recovery key is empty"},
        {tampered, "owner-key", "Recovery failed: this recovery key does not match"},
        {good, "another-key", "Recovery failed: this recovery key does not match"},
    };
    for (const Case& c : cases) {
        try {
            crypto::unwrap_recovery_blob(c.blob, c.key);
            ADD_FAILURE() << c.text;
        } catch (const core::CommandError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
    write_text(file(), R"({"v":1,"salt":"x"})");
    EXPECT_THROW(crypto::read_recovery_blob(file()), core::CommandError);
}

TEST_F(Recovery, KeyTrialCoversEveryDatabaseFile) {
    const fs::path dir = home_.root() / "trial";
    fs::create_directories(dir);
    const db::SecretBytes key = random_db_key(), other = random_db_key();
    EXPECT_FALSE(crypto::try_key_on_databases(dir, key).tried_any);
    make_database(dir / "a.db", other);
    make_database(dir / "b.db", other);
    write_text(dir / "notes.db.bak", "not a database");
    auto none = crypto::try_key_on_databases(dir, key);
    EXPECT_TRUE(none.tried_any);
    EXPECT_EQ(none.unlocked, 0);
    ASSERT_EQ(none.failed_files.size(), 2u);
    const std::string msg = crypto::unlocked_databases_message(none);
    EXPECT_EQ(msg, "Unlocked 0 database(s). These could not be opened with this key: " + none.failed_files[0] + ", " +
                       none.failed_files[1] + ".");
    make_database(dir / "c.db", key);
    auto one = crypto::try_key_on_databases(dir, key);
    EXPECT_EQ(one.unlocked, 1);
    EXPECT_EQ(crypto::unlocked_databases_message(crypto::KeyTrialOutcome{{}, 3, true}), "Unlocked 3 database(s).");
}

TEST_F(Recovery, RecoverPutsTheKeyBackOnlyWhenItOpensADatabaseHere) {
    EXPECT_FALSE(ok("has_database_recovery").get<bool>());
    EXPECT_EQ(error("recover_database_key", {{"recoveryKey", "owner-key"}}),
              "No recovery data was found on this device.");

    // A file wrapping a key that opens nothing here is refused and stores nothing.
    crypto::write_recovery_blob(folder(), random_db_key(), "owner-key", false);
    const db::SecretBytes real = lose_db_key();
    EXPECT_EQ(error("recover_database_key", {{"recoveryKey", "owner-key"}}),
              "This key unwraps the saved recovery data, but it does not open any database on this device. This "
              "device may need to be restored from a backup instead. Unlocked 0 database(s). These could not be "
              "opened with this key: personal.db.");
    EXPECT_THROW(platform::keyring_get(db::kKeyringService, db::kDbKeyAccount), platform::KeyringError);

    // The file the owner's key wraps for this installation: the key comes back.
    crypto::write_recovery_blob(folder(), real, "owner-key", false);
    EXPECT_EQ(ok("recover_database_key", {{"recoveryKey", "OWNER-KEY "}}), Json(nullptr));
    EXPECT_EQ(stored_db_key_hex(), core::to_hex(real.bytes()));
    EXPECT_TRUE(ok("has_database_recovery").get<bool>());
}

TEST_F(Recovery, RefreshWritesOnlyWithAKeyAndKeepsAReadableFile) {
    ok("refresh_database_recovery", {{"recoveryKey", "owner-key"}});
    const std::string first = read_file(file());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(crypto::held_owner_recovery_key(), "owner-key");
    ok("refresh_database_recovery", {{"recoveryKey", "owner-key"}});
    EXPECT_EQ(read_file(file()), first);

    // The start-up open refreshes the file with the held key.
    fs::remove(file());
    auto hook = db::hooks().write_recovery_blob;
    ASSERT_TRUE(hook);
    hook(folder(), *db::cached_db_key(), *db::hooks().held_owner_recovery_key(), true);
    EXPECT_TRUE(db::hooks().recovery_blob_readable(file()));

    // Without a database key nothing is written.
    fs::remove(file());
    lose_db_key();
    EXPECT_EQ(ok("refresh_database_recovery", {{"recoveryKey", "owner-key"}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(file()));
}

// A credential store that refuses writes: the refresh still writes the file and
// says why the start-up refresh is lost; a recovered key opens this run's
// databases from the cache and the refusal names the store.
TEST_F(Recovery, AStoreThatRefusesWritesCostsOnlyWhatItKeeps) {
    platform::keyring_inject_write_failure(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok("refresh_database_recovery", {{"recoveryKey", "owner-key"}}), Json(nullptr));
    const std::string said = ::testing::internal::GetCapturedStderr();
    platform::keyring_inject_write_failure(platform::kKeyService, crypto::kOwnerRecoveryKeyAccount, false);
    EXPECT_NE(said.find("[recovery] the owner's recovery key could not be kept in the credential store"),
              std::string::npos)
        << said;
    EXPECT_TRUE(db::hooks().recovery_blob_readable(file()));
    EXPECT_FALSE(crypto::held_owner_recovery_key());

    const db::SecretBytes real = lose_db_key();
    platform::keyring_inject_write_failure(db::kKeyringService, db::kDbKeyAccount, true);
    const std::string refused = error("recover_database_key", {{"recoveryKey", "owner-key"}});
    platform::keyring_inject_write_failure(db::kKeyringService, db::kDbKeyAccount, false);
    EXPECT_EQ(refused.rfind("Failed to persist recovered DB key to OS keychain: ", 0), 0u) << refused;
    ASSERT_TRUE(db::cached_db_key());
    EXPECT_EQ(core::to_hex(db::cached_db_key()->bytes()), core::to_hex(real.bytes()));
    EXPECT_THROW(platform::keyring_get(db::kKeyringService, db::kDbKeyAccount), platform::KeyringError);
}

// A key that opens one of two files is stored; a folder without any ".db" file
// stores the key without a trial.
TEST_F(Recovery, OneOpeningFileIsEnough) {
    const db::SecretBytes real = lose_db_key();
    make_database(folder() / "other-org.db", random_db_key());
    crypto::write_recovery_blob(folder(), real, "owner-key", false);
    EXPECT_EQ(ok("recover_database_key", {{"recoveryKey", "owner-key"}}), Json(nullptr));
    EXPECT_EQ(stored_db_key_hex(), core::to_hex(real.bytes()));
}

}  // namespace
}  // namespace talvenora::testing
