// The organization channel key store and frame sealing, on the in-memory
// credential store.
#include "lan/net/channel_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/keyring.hpp"

namespace talvenora::lan {
namespace {

// The caches live for the process: each case takes organization hashes of its own.
std::string fresh_channel_org() {
    // Raised before use, so the first hash is of "key-org-1". Being atomic, it gives two threads
    // asking at once different numbers.
    static std::atomic<int> n{0};
    return core::short_hash("key-org-" + std::to_string(++n));
}

// A key as one layer of base64, 44 characters for 32 bytes. This is the text store_org_channel_key
// takes and the inner layer of a stored entry.
std::string key_b64(const crypto::Key32& k) {
    return core::base64_encode(k.bytes.data(), k.bytes.size());
}

// The entry's text as the store holds it.
std::optional<std::string> raw_entry(const std::string& account) {
    try {
        return platform::keyring_get(kOrgChannelKeyService, account);
    } catch (const platform::KeyringError&) {
        // Every KeyringError becomes none, so an absent entry compares equal to a Case whose
        // stored text is none.
        return std::nullopt;
    }
}

// Each row goes through load_org_channel_key first and require_org_channel_key second. The order
// matters, because require creates a key where there is no entry and a later load would find it.
TEST(ChannelKey, WhatTheStoreHoldsDecidesBetweenFoundMissingAndUnreadable) {
    const std::string unreadable =
        "Could not read the organization channel key from the OS keychain. Refusing to create a new one, which would "
        "lock this device out of the practice's synced data. This is usually transient; sync will retry.";
    const crypto::Key32 k = crypto::random_key_32();
    const std::string inner = key_b64(k);
    // 31 bytes also encode to 44 characters, two of them padding, so the text is as long as a real
    // key's. Only the decoded length tells them apart.
    const std::string inner31 = core::base64_encode(k.bytes.data(), 31);
    struct Case {
        const char* what;
        std::optional<std::string> stored;  // the entry's raw text; none: no entry
        LoadedKey::Kind kind;
    };
    // A good entry is base64 of the key's base64 text. Each unreadable row breaks one step: the
    // outer layer is missing, the inner text decodes to 31 bytes, or the inner text does not
    // decode.
    const Case cases[] = {
        {"both layers", core::base64_encode(inner), LoadedKey::Kind::Found},
        {"no entry", std::nullopt, LoadedKey::Kind::NotFound},
        {"the key's text without the outer layer", inner, LoadedKey::Kind::Unreadable},
        {"31 bytes", core::base64_encode(inner31), LoadedKey::Kind::Unreadable},
        {"outer layer over text that is not base64", core::base64_encode(std::string("not a key")),
         LoadedKey::Kind::Unreadable},
    };
    for (const auto& c : cases) {
        const std::string account = fresh_channel_org();
        if (c.stored) platform::keyring_set(kOrgChannelKeyService, account, *c.stored);
        LoadedKey loaded = load_org_channel_key(account);
        EXPECT_EQ(loaded.kind, c.kind) << c.what;
        if (c.kind == LoadedKey::Kind::Found) {
            EXPECT_EQ(key_b64(loaded.key), inner) << c.what;
        } else if (c.kind == LoadedKey::Kind::Unreadable) {
            try {
                require_org_channel_key(account);
                ADD_FAILURE() << c.what << ": a key was created over an unreadable one";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), unreadable) << c.what;
                // The expected text is joined from two literals; the count pins the whole,
                // including the space where they meet.
                EXPECT_EQ(unreadable.size(), 203u);
            }
            // Refusing is not enough: the entry must keep its exact text, so that a key which
            // turns readable later is still there.
            EXPECT_EQ(raw_entry(account), c.stored) << c.what << ": the stored entry changed";
        } else {
            crypto::Key32 made = require_org_channel_key(account);
            // Stored with both layers, 60 characters, and read back from the cache alike.
            EXPECT_EQ(raw_entry(account), core::base64_encode(key_b64(made))) << c.what;
            // 32 key bytes make 44 base64 characters, and those 44 make 60 in the second layer.
            EXPECT_EQ(raw_entry(account)->size(), 60u);
            // A second call must return the key the first one made; another random key would not
            // match the stored entry.
            EXPECT_EQ(key_b64(require_org_channel_key(account)), key_b64(made));
        }
    }
}

TEST(ChannelKey, StoringChecksTheTextAndTheLength) {
    const std::string account = fresh_channel_org();
    crypto::Key32 k = crypto::random_key_32();
    try {
        store_org_channel_key(account, core::base64_encode(k.bytes.data(), 31));
        ADD_FAILURE() << "31 bytes stored";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "org channel key must be 32 bytes, got 31");
    }
    try {
        store_org_channel_key(account, "not*base64");
        ADD_FAILURE() << "bad base64 stored";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 is a prefix test: the decoder's own detail follows the colon and
        // is left open.
        EXPECT_EQ(std::string(e.what()).rfind("invalid org channel key base64: ", 0), 0u) << e.what();
    }
    // Neither refused text may leave an entry behind. This has to be checked before the good key
    // is stored below.
    EXPECT_EQ(load_org_channel_key(account).kind, LoadedKey::Kind::NotFound);
    store_org_channel_key(account, key_b64(k));
    EXPECT_EQ(key_b64(load_org_channel_key(account).key), key_b64(k));
}

TEST(ChannelKey, RotationsKeepOnePreviousKeyAndRaiseTheEpoch) {
    const std::string org = fresh_channel_org();
    EXPECT_EQ(read_org_key_epoch(org), 0u);
    // The first rotation works without a key to replace. Its returned 0 is not the new epoch,
    // which reads 1 right after.
    EXPECT_EQ(rotate_org_channel_key(org, nullptr), 0u);
    EXPECT_EQ(read_org_key_epoch(org), 1u);
    // There was no key before this rotation, so nothing was moved to the previous account.
    EXPECT_EQ(load_org_channel_key(previous_key_account(org)).kind, LoadedKey::Kind::NotFound);
    const std::string first = key_b64(load_org_channel_key(org).key);

    rotate_org_channel_key(org, nullptr);
    const std::string second = key_b64(load_org_channel_key(org).key);
    EXPECT_EQ(key_b64(load_org_channel_key(previous_key_account(org)).key), first);
    rotate_org_channel_key(org, nullptr);
    // The third rotation puts the second key where the first one was: one previous key is held,
    // not a history.
    EXPECT_EQ(key_b64(load_org_channel_key(previous_key_account(org)).key), second);
    EXPECT_NE(key_b64(load_org_channel_key(org).key), second);
    EXPECT_EQ(read_org_key_epoch(org), 3u);
    // The epoch is decimal text under a single base64 layer, unlike the keys, which have two.
    EXPECT_EQ(raw_entry(epoch_account(org)), core::base64_encode(std::string("3")));
}

// A rotation the credential store refuses is an error, and the key in use,
// the stored keys and the epoch all stay as they were: a restart must not
// read an older key than the followers hold.
TEST(ChannelKey, ARotationTheStoreRefusesFailsAndChangesNothing) {
    const std::string org = fresh_channel_org();
    // Two rotations give the organization a current key, a previous key and epoch 2, so a change
    // to any of the three would show.
    rotate_org_channel_key(org, nullptr);
    rotate_org_channel_key(org, nullptr);
    const std::string in_use = key_b64(load_org_channel_key(org).key);
    const std::string previous = key_b64(load_org_channel_key(previous_key_account(org)).key);
    // The raw entries are kept beside the loaded keys because a load may be answered from the
    // cache; comparing both covers memory and store.
    const auto stored = raw_entry(org);
    const auto stored_previous = raw_entry(previous_key_account(org));
    const auto stored_epoch = raw_entry(epoch_account(org));

    // The failure is set for the current key's account alone. Writes to the previous key and the
    // epoch are not made to fail, so a rotation that left either one changed would be caught
    // below.
    platform::keyring_inject_write_failure(kOrgChannelKeyService, org, true);
    try {
        rotate_org_channel_key(org, nullptr);
        ADD_FAILURE() << "the rotation reported success though the new key was not stored";
    } catch (const core::CommandError& e) {
        EXPECT_EQ(e.code(), "NETWORK_KEY_NOT_STORED") << e.what();
    }
    platform::keyring_inject_write_failure(kOrgChannelKeyService, org, false);

    EXPECT_EQ(key_b64(load_org_channel_key(org).key), in_use);
    EXPECT_EQ(key_b64(load_org_channel_key(previous_key_account(org)).key), previous);
    EXPECT_EQ(read_org_key_epoch(org), 2u);
    EXPECT_EQ(raw_entry(org), stored);
    EXPECT_EQ(raw_entry(previous_key_account(org)), stored_previous);
    EXPECT_EQ(raw_entry(epoch_account(org)), stored_epoch);

    // With the store answering again, the next rotation goes through.
    rotate_org_channel_key(org, nullptr);
    // The previous key is the one in use before the failure, so the key of the refused rotation
    // was never taken up. The epoch likewise goes from 2 to 3, not to 4.
    EXPECT_EQ(key_b64(load_org_channel_key(previous_key_account(org)).key), in_use);
    EXPECT_EQ(read_org_key_epoch(org), 3u);
}

TEST(ChannelKey, EpochTextsReadLeniently) {
    struct Case {
        std::string inner;
        std::uint64_t epoch, after_rotation;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Text that is no number and negative numbers read as 0, while surrounding spaces and a plus
    // sign are accepted. The largest value stays where it is on rotation instead of wrapping to 0.
    const Case cases[] = {
        {"abc", 0, 1}, {" 41 ", 41, 42}, {"+5", 5, 6}, {"-1", 0, 1}, {std::to_string(max), max, max},
    };
    for (const auto& c : cases) {
        const std::string org = fresh_channel_org();
        // Written before anything reads this organization's epoch, so the first read has to come
        // from the store.
        platform::keyring_set(kOrgChannelKeyService, epoch_account(org), core::base64_encode(c.inner));
        EXPECT_EQ(read_org_key_epoch(org), c.epoch) << c.inner;
        rotate_org_channel_key(org, nullptr);
        EXPECT_EQ(read_org_key_epoch(org), c.after_rotation) << c.inner;
    }
}

TEST(ChannelKey, SixteenFirstUsersAtOnceEndWithOneKey) {
    const std::string account = fresh_channel_org();
    std::vector<std::string> seen(16);
    // A starting gate: each thread counts itself in and yields until all 16 are there, so the
    // first calls overlap instead of running one after another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 16) std::this_thread::yield();
            // The vector has its full size from the start and each thread writes only its own
            // element, so no lock is needed.
            seen[i] = key_b64(require_org_channel_key(account));
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    // The stored key must also be the one every thread was given; otherwise a restart would load a
    // different one.
    EXPECT_EQ(raw_entry(account), core::base64_encode(seen[0]));
}

TEST(FrameSealing, TheOrganizationHashIsBoundToTheFrame) {
    crypto::Key32 key = crypto::random_key_32();
    const std::string frame = R"({"type":"EntitySync","payload":{"entity_type":"patients"}})";
    EncryptedPayload sealed = seal_frame_text(key, "0011223344556677", frame);
    EXPECT_EQ(sealed.v, 1);
    EXPECT_EQ(core::base64_decode(sealed.n)->size(), 24u);
    EXPECT_EQ(open_frame_text(key, "0011223344556677", sealed), frame);

    // Returns the error text, or "opened" when nothing was thrown, so an unexpected success fails
    // the comparison. The payload is taken by value.
    auto failure = [&](const std::string& org, EncryptedPayload p) {
        try {
            open_frame_text(key, org, p);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("opened");
    };
    // Key and sealed frame are the right ones; only the organization hash differs, and that alone
    // makes decryption fail.
    EXPECT_EQ(failure("8899aabbccddeeff", sealed),
              "decrypt: decryption failed (bad key, tampered ciphertext, or corrupted data)");
    EncryptedPayload v2 = sealed;
    v2.v = 2;
    EXPECT_EQ(failure("0011223344556677", v2), "decrypt: unsupported ciphertext format version: 2");
    // The length is given explicitly, and 0xFF never occurs in UTF-8. Sealing accepts these bytes;
    // opening decrypts them and only then refuses the text.
    EncryptedPayload not_utf8 = seal_frame_text(key, "0011223344556677", std::string("\xFF\xFE", 2));
    EXPECT_EQ(failure("0011223344556677", not_utf8).rfind("decrypt: inner message not utf8: ", 0), 0u);
}

TEST(FrameSealing, AWholeMessageComesBackAsItWasSealed) {
    crypto::Key32 key = crypto::random_key_32();
    wire::EntityDeletePayload deleted{"patients", "p-1", "2026-12-15T10:00:00Z", "dev-a", 7, std::nullopt};
    wire::SyncMessage sealed = seal_frame(key, "0011223344556677", wire::SyncMessage(deleted));
    const auto* payload = std::get_if<wire::EncryptedPayload>(&sealed);
    // Fatal, since the checks below dereference the pointer.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->c.find("p-1"), std::string::npos);
    EXPECT_EQ(open_frame(key, "0011223344556677", *payload), wire::SyncMessage(deleted));
    EXPECT_THROW(open_frame(key, "8899aabbccddeeff", *payload), std::runtime_error);
    // A sealed text that is not a message is refused by the reader.
    EncryptedPayload junk = seal_frame_text(key, "0011223344556677", R"({"type":"Nope","payload":{}})");
    EXPECT_THROW(open_frame(key, "0011223344556677", junk), std::exception);
}

}  // namespace
}  // namespace talvenora::lan
