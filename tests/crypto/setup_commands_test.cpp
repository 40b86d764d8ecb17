// The key set-up commands through the real dispatcher, on the in-memory
// credential store: exact refusals, and nothing written when a command refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "crypto/phrase.hpp"
#include "crypto/setup.hpp"
#include "crypto/state.hpp"
#include "platform/keyring.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using platform::kDeviceSecretAccount;
using platform::kKeyService;
using platform::kMasterKeyAccount;

// Already in canonical form, lower case with single spaces, so its key can serve as the expected
// value for untidy spellings.
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A missing entry becomes nullopt, while another store error is thrown on, so a failing store
// cannot pass for an empty one. The text comes back as stored, which for a secret is base64.
std::optional<std::string> stored(const char* account) {
    try {
        return platform::keyring_get(kKeyService, account);
    } catch (const platform::KeyringError& e) {
        if (e.not_found()) return std::nullopt;
        throw;
    }
}

class CryptoCommands : public CommandFixture {
protected:
    // The store is emptied before the base set-up runs, so nothing there can pick up keys left by
    // an earlier test.
    void SetUp() override {
        clear_store();
        CommandFixture::SetUp();
    }
    void TearDown() override {
        // A writer may hold references to locals of the test body, so it must not outlive the
        // test. Google Test runs TearDown after a failed ASSERT too, so the injected failures are
        // also lifted then.
        crypto::testing::set_key_writer({});
        for (const char* a : {kMasterKeyAccount, kDeviceSecretAccount})
            platform::keyring_inject_failure(kKeyService, a, false);
        CommandFixture::TearDown();
        clear_store();
    }
    static void clear_store() {
        platform::keyring_delete(kKeyService, kMasterKeyAccount);
        platform::keyring_delete(kKeyService, kDeviceSecretAccount);
    }
    // A new process start: the state is loaded again from the store.
    std::string restart() {
        ::testing::internal::CaptureStderr();
        // The new state takes the place of the old one, while the store keeps its entries. The
        // captured text is what the load logged, and is empty when nothing was wrong.
        app_->states.manage(crypto::load_crypto_state());
        return ::testing::internal::GetCapturedStderr();
    }
    // Looked up anew on each call because restart() installs another state. Do not keep the
    // reference across a restart.
    crypto::CryptoState& state() { return *app_->states.try_get<crypto::CryptoState>(); }
    std::string master_hex() {
        // Commands may change the keys from other threads, so the read takes the shared lock.
        // "none" cannot be mistaken for the 64 hex digits of a key.
        std::shared_lock lock(state().lock);
        return state().master_key ? core::to_hex(state().master_key->bytes.data(), 32) : "none";
    }
    // Derives the key straight from the phrase, without the commands, as an independent value to
    // compare the state and the store with.
    static std::string phrase_key_hex(const std::string& phrase) {
        crypto::Key32 k = crypto::recovery_phrase_key(phrase);
        return core::to_hex(k.bytes.data(), 32);
    }
};

// Bootstrap's refusal when the start-up load could not read a key. It is compared in full, so a
// change of wording in the command must be made here as well.
const std::string kUnreadable =
    "Could not read this device's existing keys from the OS keychain, so setting up new ones would overwrite them "
    "and lock you out of your own encrypted data. This is usually temporary. Close and reopen Talvenora, and if it "
    "persists, restore from your recovery phrase instead.";
// Restore's refusal when the device secret cannot be read, which differs from a secret that is
// absent or of the wrong length.
const std::string kDeviceUnreadable =
    "Could not read this device's key from the OS keychain. Restoring now would have to create a new one, and this "
    "device would stop receiving its private conversations. This is usually temporary: close Talvenora, reopen it, "
    "and try again.";

TEST_F(CryptoCommands, BootstrapCreatesBothKeysOnceAndTheyOutliveARestart) {
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", false}}));
    EXPECT_EQ(error("crypto_get_device_public_key"), "device keypair not bootstrapped");

    Json r = ok("crypto_bootstrap");
    ASSERT_TRUE(r.is_object());
    ASSERT_EQ(r.size(), 2u);
    // Alphabetical order would put devicePublicKey first, so this also pins the order in which the
    // answer is written.
    EXPECT_EQ(r.begin().key(), "recoveryPhrase");
    const std::string phrase = r["recoveryPhrase"];
    const std::string pub = r["devicePublicKey"];
    EXPECT_EQ(crypto::parse_mnemonic(phrase), phrase);
    // Eleven spaces mean twelve words.
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
    // 32 bytes in padded base64 take 44 characters: eleven groups of three bytes, the last one
    // padded, at four characters each.
    EXPECT_EQ(pub.size(), 44u);
    EXPECT_EQ(ok("crypto_get_device_public_key"), Json(pub));
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", true}}));
    // The stored master key is the phrase's key.
    EXPECT_EQ(master_hex(), phrase_key_hex(phrase));
    EXPECT_EQ(core::to_hex(*core::base64_decode(*stored(kMasterKeyAccount))), phrase_key_hex(phrase));

    // Taken before the second bootstrap, to show that its refusal replaces neither key.
    const auto master_before = stored(kMasterKeyAccount), device_before = stored(kDeviceSecretAccount);
    EXPECT_EQ(error("crypto_bootstrap"), "crypto already bootstrapped");
    EXPECT_EQ(stored(kMasterKeyAccount), master_before);
    EXPECT_EQ(stored(kDeviceSecretAccount), device_before);

    // An empty log means that both keys loaded without complaint. The refusal after it then rests
    // on keys read from the store, not on a memory of the first call.
    EXPECT_EQ(restart(), "");
    EXPECT_EQ(ok("crypto_get_device_public_key"), Json(pub));
    EXPECT_EQ(error("crypto_bootstrap"), "crypto already bootstrapped");
}

TEST_F(CryptoCommands, EightConcurrentBootstrapsLeaveOneKeyPair) {
    std::vector<core::Answer> answers(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the answers need no lock.
    // They are read after the joins.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { answers[i] = call("crypto_bootstrap"); });
    for (auto& t : threads) t.join();
    int successes = 0;
    std::string pub;
    for (const auto& a : answers) {
        if (a.ok) {
            ++successes;
            pub = a.value["devicePublicKey"];
        } else {
            EXPECT_EQ(a.value, Json("crypto already bootstrapped"));
        }
    }
    // One caller wins and the other seven get the ordinary refusal. Two successes would hand out
    // two phrases, of which one at most could match the stored master key.
    EXPECT_EQ(successes, 1);
    // Loading again compares the winner's public key with the stored secret, which would expose a
    // loser that had overwritten it.
    restart();
    EXPECT_EQ(ok("crypto_get_device_public_key"), Json(pub));
}

TEST_F(CryptoCommands, StartUpFlagsUnreadableKeysAndBootstrapThenRefuses) {
    // Each case spoils an emptied store and gives the exact log of the next load. A master key of
    // the wrong length is reported like bad base64, while a device secret of the wrong length has
    // its size named.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string log;
    } cases[] = {
        {"master key not base64", [] { platform::keyring_set(kKeyService, kMasterKeyAccount, "not base64"); },
         "crypto: failed to load master key from keyring: invalid stored value format\n"},
        {"master key of 31 bytes",
         [] { platform::keyring_set_secret(kKeyService, kMasterKeyAccount, core::Bytes(31, 1)); },
         "crypto: failed to load master key from keyring: invalid stored value format\n"},
        {"master key store failing", [] { platform::keyring_inject_failure(kKeyService, kMasterKeyAccount, true); },
         "crypto: failed to load master key from keyring: keyring backend error: injected transient failure\n"},
        {"device secret of 16 bytes",
         [] { platform::keyring_set_secret(kKeyService, kDeviceSecretAccount, core::Bytes(16, 1)); },
         "crypto: stored device secret invalid: invalid secret key length: expected 32 bytes, got 16\n"},
        {"both failing",
         [] {
             // Two log lines are expected, the master key's first: failing to read one key does
             // not stop the load from trying the other.
             platform::keyring_inject_failure(kKeyService, kMasterKeyAccount, true);
             platform::keyring_inject_failure(kKeyService, kDeviceSecretAccount, true);
         },
         "crypto: failed to load master key from keyring: keyring backend error: injected transient failure\n"
         "crypto: failed to load device secret from keyring: keyring backend error: injected transient failure\n"},
    };
    for (const Case& c : cases) {
        clear_store();
        c.arrange();
        EXPECT_EQ(restart(), c.log) << c.name;
        // Trouble with either key sets the flag, and so does a value that was read but is
        // malformed.
        EXPECT_TRUE(state().keyring_unreadable) << c.name;
        const auto master_before = stored(kMasterKeyAccount), device_before = stored(kDeviceSecretAccount);
        EXPECT_EQ(error("crypto_bootstrap"), kUnreadable) << c.name;
        EXPECT_EQ(stored(kMasterKeyAccount), master_before) << c.name;
        EXPECT_EQ(stored(kDeviceSecretAccount), device_before) << c.name;
        EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", false}})) << c.name;
        // Lifted on each pass so that a failure cannot carry over into the next case.
        platform::keyring_inject_failure(kKeyService, kMasterKeyAccount, false);
        platform::keyring_inject_failure(kKeyService, kDeviceSecretAccount, false);
    }
}

TEST_F(CryptoCommands, RestoreIsTheWayOutOfAnUnreadableStart) {
    platform::keyring_inject_failure(kKeyService, kMasterKeyAccount, true);
    restart();
    // Without the flag the test would merely show a restore on an ordinary empty start.
    ASSERT_TRUE(state().keyring_unreadable);
    // Upper case, surrounding and repeated white space: the canonical phrase's key.
    Json r = ok("crypto_restore_from_phrase",
                {{"phrase", "  LEGAL winner\n thank   year wave sausage worth useful legal winner thank Yellow\t"}});
    // The state and the store are checked separately, since a restore has to update both.
    EXPECT_EQ(master_hex(), phrase_key_hex(kPhrase));
    EXPECT_EQ(core::to_hex(*core::base64_decode(*stored(kMasterKeyAccount))), phrase_key_hex(kPhrase));
    // The answer holds the public key alone; unlike bootstrap, it does not give a phrase back.
    EXPECT_EQ(r, Json({{"devicePublicKey", ok("crypto_get_device_public_key")}}));
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", true}}));
    EXPECT_TRUE(state().keyring_unreadable);  // never cleared while the process runs
}

TEST_F(CryptoCommands, RestoreRefusalsWriteNothing) {
    // The reader's own message follows a fixed prefix. Eleven words fail on the count; in the next
    // call "zoo" is a listed word, so the phrase gets as far as the checksum.
    EXPECT_EQ(
        error("crypto_restore_from_phrase",
              {{"phrase", "legal winner thank year wave sausage worth useful legal winner thank"}}),
        "invalid recovery phrase: mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24");
    EXPECT_EQ(error("crypto_restore_from_phrase",
                    {{"phrase", "legal winner thank year wave sausage worth useful legal winner thank zoo"}}),
              "invalid recovery phrase: the mnemonic has an invalid checksum");
    EXPECT_FALSE(stored(kMasterKeyAccount));

    // The device secret cannot be read now: restoring would have to replace it.
    platform::keyring_set_secret(kKeyService, kDeviceSecretAccount, core::Bytes(32, 9));
    platform::keyring_inject_failure(kKeyService, kDeviceSecretAccount, true);
    EXPECT_EQ(error("crypto_restore_from_phrase", {{"phrase", kPhrase}}), kDeviceUnreadable);
    // No master key in the store or the state: the device secret has to be settled before the
    // phrase's key is written.
    EXPECT_FALSE(stored(kMasterKeyAccount));
    EXPECT_EQ(master_hex(), "none");
}

TEST_F(CryptoCommands, RestoreKeepsAStoredDeviceSecretAndReplacesAShortOne) {
    const core::Bytes secret(32, 5);
    // Stored after the state was loaded and with no restart, so restore must look in the store
    // itself to find this secret.
    platform::keyring_set_secret(kKeyService, kDeviceSecretAccount, secret);
    crypto::Key32 k;
    k.bytes.fill(5);
    Json adopted = ok("crypto_restore_from_phrase", {{"phrase", kPhrase}});
    EXPECT_EQ(adopted["devicePublicKey"], crypto::device_public_key_b64(k));
    EXPECT_EQ(*stored(kDeviceSecretAccount), core::base64_encode(secret));

    // A 16-byte stored secret: a new one is made and stored.
    clear_store();
    platform::keyring_set_secret(kKeyService, kDeviceSecretAccount, core::Bytes(16, 5));
    // Drops the state that still holds the adopted device key. The new key can then be compared
    // with the old one to show that nothing was carried over.
    restart();
    Json fresh = ok("crypto_restore_from_phrase", {{"phrase", kPhrase}});
    EXPECT_NE(fresh["devicePublicKey"], adopted["devicePublicKey"]);
    auto now = core::base64_decode(*stored(kDeviceSecretAccount));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 32u);
    // After a fresh load the public key must be the one restore answered with, so the secret that
    // was stored is the one that was used.
    restart();
    EXPECT_EQ(ok("crypto_get_device_public_key"), fresh["devicePublicKey"]);
}

TEST_F(CryptoCommands, FailedStoreWritesLeaveNoKeyInTheState) {
    auto fail_on = [](const std::string& failing) {
        // The account name is captured by value because the writer is called after fail_on has
        // returned. Writes to other accounts go through to the store.
        crypto::testing::set_key_writer([failing](const std::string& s, const std::string& a, const core::Bytes& b) {
            if (a == failing) throw platform::KeyringError(platform::KeyringErrorKind::Backend, "no D-Bus session");
            platform::keyring_set_secret(s, a, b);
        });
    };
    fail_on(kMasterKeyAccount);
    EXPECT_EQ(error("crypto_bootstrap"),
              platform::keyring_persist_error(
                  kMasterKeyAccount, platform::KeyringError(platform::KeyringErrorKind::Backend, "no D-Bus session")));
    EXPECT_FALSE(stored(kMasterKeyAccount));
    // The master key is written first, so a failure there leaves the device secret unwritten too.
    // The next case fails on the second write and finds the first one kept.
    EXPECT_FALSE(stored(kDeviceSecretAccount));

    fail_on(kDeviceSecretAccount);
    std::string refusal = error("crypto_bootstrap");
    // rfind with position 0 tests for a prefix; the advice after the reason is not compared.
    EXPECT_EQ(refusal.rfind("CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-device-secret-v1' to the OS keyring "
                            "(no D-Bus session).",
                            0),
              0u)
        << refusal;
    // The master key stays in the store; the state holds neither key.
    EXPECT_TRUE(stored(kMasterKeyAccount));
    EXPECT_FALSE(stored(kDeviceSecretAccount));
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", false}}));
    EXPECT_EQ(error("crypto_get_device_public_key"), "device keypair not bootstrapped");

    // The next start finds the computer half set up: status false, bootstrap
    // refuses, restore completes it.
    crypto::testing::set_key_writer({});
    restart();
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", false}}));
    // A stored master key alone is enough for bootstrap to refuse, while the status needs the
    // device key as well. That is why the two answers seem to disagree.
    EXPECT_EQ(error("crypto_bootstrap"), "crypto already bootstrapped");
    fail_on(kDeviceSecretAccount);
    EXPECT_EQ(error("crypto_restore_from_phrase", {{"phrase", kPhrase}})
                  .rfind("CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-device-secret-v1'", 0),
              0u);
    // The restore failed on the device secret, so its public key must not be offered from a secret
    // that the next start would not find.
    EXPECT_EQ(error("crypto_get_device_public_key"), "device keypair not bootstrapped");
    crypto::testing::set_key_writer({});
    ok("crypto_restore_from_phrase", {{"phrase", kPhrase}});
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", true}}));
}

// A bootstrap waiting on the credential store holds its turn of the key
// set-up, not the keys' lock: a status read in the meantime answers at once,
// from the keys as they were.
TEST_F(CryptoCommands, StatusAnswersWhileABootstrapWaitsOnTheStore) {
    std::promise<void> writing;
    std::promise<void> release;
    // The writer keeps its own copy of the gate, which a plain future would not allow.
    std::shared_future<void> gate = release.get_future().share();
    crypto::testing::set_key_writer([&writing, gate](const std::string& s, const std::string& a, const core::Bytes& b) {
        if (a == kMasterKeyAccount) {
            // A promise can be set once, so this relies on a single master key write in the test.
            // The device secret's write is not held back.
            writing.set_value();
            gate.wait();
        }
        platform::keyring_set_secret(s, a, b);
    });
    auto bootstrap = std::async(std::launch::async, [this] { return call("crypto_bootstrap"); });
    // From here the bootstrap is known to be inside its store write, so the status read overlaps
    // it without any sleep.
    writing.get_future().wait();
    auto status = std::async(std::launch::async, [this] { return call("crypto_bootstrap_status"); });
    // The limit turns a blocked read into a failed check instead of a test that hangs.
    const bool answered = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before the checks and whatever the result, because the futures from std::async wait
    // for their tasks when they are destroyed.
    release.set_value();
    EXPECT_TRUE(answered) << "the status read waited for the bootstrap's store write";
    EXPECT_EQ(status.get().value, Json({{"bootstrapped", false}}));
    EXPECT_TRUE(bootstrap.get().ok);
    EXPECT_EQ(ok("crypto_bootstrap_status"), Json({{"bootstrapped", true}}));
}

}  // namespace
}  // namespace talvenora::testing
