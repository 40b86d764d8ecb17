// Device trust for chat: the decision table, re-verification with pins and
// hold records, and passes that meet a row changing under them.
#include "chat/trust.hpp"

#include <cstdlib>
#include <thread>

#include "chat/devices.hpp"
#include "chat/hub.hpp"
#include "core/text.hpp"
#include "crypto/key_trust.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

using Kind = chat::TrustDecision::Kind;
using crypto::HoldReason;

// Derives a real public key from fresh random bytes. The tests need well-formed keys because a
// string that is no key is turned away before pins or claims matter, and separate calls must give
// different keys.
std::string new_key() {
    return crypto::device_public_key_b64(crypto::random_key_32());
}

// Only the issue time and the named key vary. Times such as 5 put the expiry at 3605, long past,
// and the table still expects pins, so the decision itself does not judge expiry.
crypto::DeviceIdentityClaims claims(std::int64_t iat, std::optional<std::string> key) {
    crypto::DeviceIdentityClaims c;
    c.device_id = "dev-c";
    c.user_id = "u-c";
    c.organization_id = "org-a";
    c.iat = iat;
    c.exp = iat + 3600;
    c.device_public_key = std::move(key);
    return c;
}

TEST(ChatTrustTable, DecidesPinHoldOrNothing) {
    const std::string k = new_key(), other = new_key();
    // iat is compared only for a pin and reason only for a hold; in other rows they are fillers.
    struct Case {
        const char* name;
        std::string key;
        std::optional<crypto::LanPin> pin;
        std::optional<crypto::DeviceIdentityClaims> claims;
        Kind kind;
        std::int64_t iat;  // of a pin
        HoldReason reason;
    };
    // A pin keeps the later of two issue times: 9 against 5 stays 9, 3 against 5 becomes 5.
    // Replacing a different pinned key takes claims that name the row's key and are newer than the
    // pin, so 5 beats 3 but not 7. In the last row the broken pin's 99 is ignored, and the result
    // is 5.
    const std::vector<Case> cases = {
        {"a row key that is no key", "not-a-key", std::nullopt, claims(5, k), Kind::None, 0, {}},
        {"no pin, claims naming another key", k, std::nullopt, claims(5, other), Kind::Hold, 0,
         HoldReason::KeyNotConfirmed},
        {"no pin, claims naming the key", k, std::nullopt, claims(5, k), Kind::Pin, 5, {}},
        {"no pin, claims without a key", k, std::nullopt, claims(5, std::nullopt), Kind::Pin, 5, {}},
        {"no pin, no claims", k, std::nullopt, std::nullopt, Kind::None, 0, {}},
        {"pinned key, claims naming it", k, crypto::LanPin{k, 9}, claims(5, k), Kind::Pin, 9, {}},
        {"pinned key, newer claims", k, crypto::LanPin{k, 3}, claims(5, k), Kind::Pin, 5, {}},
        {"pinned key, no claims", k, crypto::LanPin{k, 3}, std::nullopt, Kind::None, 0, {}},
        {"pinned key, claims naming another", k, crypto::LanPin{k, 3}, claims(5, other), Kind::Hold, 0,
         HoldReason::KeyChanged},
        {"another key pinned, newer claims naming the row's",
         k,
         crypto::LanPin{other, 3},
         claims(5, k),
         Kind::Pin,
         5,
         {}},
        {"another key pinned, older claims", k, crypto::LanPin{other, 7}, claims(5, k), Kind::Hold, 0,
         HoldReason::KeyChanged},
        {"another key pinned, claims without a key", k, crypto::LanPin{other, 3}, claims(5, std::nullopt), Kind::Hold,
         0, HoldReason::KeyChanged},
        {"another key pinned, no claims", k, crypto::LanPin{other, 3}, std::nullopt, Kind::Hold, 0,
         HoldReason::KeyChanged},
        {"a pin whose key is no key counts as none", k, crypto::LanPin{"broken", 99}, claims(5, k), Kind::Pin, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chat::TrustDecision d = chat::check_device_key_trust(c.key, c.pin, c.claims);
        EXPECT_EQ(d.kind, c.kind);
        if (c.kind == Kind::Pin) {
            EXPECT_EQ(d.key, c.key);
            EXPECT_EQ(d.iat, c.iat);
        }
        if (c.kind == Kind::Hold) {
            EXPECT_EQ(d.reason, c.reason);
        }
    }
}

// Runs passes on computer b against a single device row, dev-c of user u-c. A test writes the row
// with row(), judges it with pass(), then reads the outcome through verified(), holds() and the
// stored pin. Pins and holds outlast a pass, so the order of steps within a test matters.
class ChatTrust : public ::testing::Test {
protected:
    void SetUp() override {
        // Assertions are signed by the fake cloud, so its public key must be the one they are
        // checked against. It is set before the hub is built and removed in TearDown so later
        // tests do not inherit it.
        setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key().c_str(), 1);
        hub_ = std::make_unique<Hub>(home_);
        b_ = &hub_->add("b", "u-b");
        // Gives the device's owner a display name, which turns up as the label of a hold record.
        b_->exec(
            "INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, sponsored, is_vip, "
            "last_synced_at) VALUES ('u-c', 'c@x', 'Cora', 'member', 'active', 0, 0, '2026-01-01')");
    }
    void TearDown() override {
        // The hook outlives the fixture and may hold a lambda that refers to a test's locals, so
        // it is cleared even when a test stops early.
        chat::reverify_pause_for_tests() = nullptr;
        hub_.reset();
        unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
    }
    // The expiry is counted from now while the issue time is free, so a test can use small numbers
    // like 50 and 100 for order without the assertion having expired.
    std::string assertion(const std::string& key, std::int64_t iat, const std::string& org = "org-a") {
        Json c = Json::object();
        c["device_id"] = "dev-c";
        c["user_id"] = "u-c";
        c["organization_id"] = org;
        c["iat"] = iat;
        c["exp"] = crypto::unix_now_seconds() + 3600;
        c["device_public_key"] = key;
        return FakeCloud::sign_device_identity(core::dump_compact(c));
    }
    // Inserts the device or overwrites its key and assertion. The statement does not name
    // identity_verified, so a test has to run a pass before reading the flag as a verdict on the
    // new key.
    void row(const std::string& key, const std::optional<std::string>& assertion) {
        b_->pool->acquire()
            ->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion) VALUES ('dev-c', 'u-c', "
                "?, ?) ON CONFLICT(id) DO UPDATE SET public_key_b64 = excluded.public_key_b64, identity_assertion = "
                "excluded.identity_assertion")
            .bind(1, key)
            .bind(2, assertion)
            .run();
    }
    // The organization is given as a short hash, and an assertion for a different one is treated
    // as if there were none.
    void pass() { chat::reverify_device_keys(*b_->pool, "dev-b", core::short_hash("org-a")); }
    std::int64_t verified() { return b_->count("SELECT identity_verified FROM org_device_keys WHERE id = 'dev-c'"); }
    // Joins the hold records as key=value. With no records group_concat yields NULL, which becomes
    // an empty string here.
    std::string holds() {
        return b_->text("SELECT group_concat(key || '=' || value) FROM settings WHERE key LIKE 'device_key_hold:lan:%'")
            .value_or("");
    }

    TempHome home_;
    std::unique_ptr<Hub> hub_;
    Computer* b_ = nullptr;
};

// Each step builds on the pin left by the one before, so the steps cannot be reordered.
TEST_F(ChatTrust, ReverificationPinsHoldsAndReleases) {
    const std::string k1 = new_key(), k2 = new_key();
    // No assertion, no pin: unverified, no hold.
    row(k1, std::nullopt);
    pass();
    EXPECT_EQ(verified(), 0);
    EXPECT_EQ(holds(), "");
    // An assertion naming the key: verified, pinned at its issue time.
    row(k1, assertion(k1, 100));
    pass();
    EXPECT_EQ(verified(), 1);
    auto pin = crypto::read_lan_key_pin(*b_->pool, "dev-c");
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->key, k1);
    EXPECT_EQ(pin->iat, 100);
    // Another key with an older assertion: held as changed, with the owner's name.
    row(k2, assertion(k2, 50));
    pass();
    EXPECT_EQ(verified(), 0);
    // The pin stands at 100 and this assertion was issued at 50, so it cannot replace the pinned
    // key even though it names the row's key.
    EXPECT_EQ(holds(), "device_key_hold:lan:dev-c={\"label\":\"Cora\",\"reason\":\"key_changed\"}");
    // A newer assertion for the new key releases it and moves the pin.
    row(k2, assertion(k2, 200));
    pass();
    EXPECT_EQ(verified(), 1);
    EXPECT_EQ(holds(), "") << "a pass without holds keeps none";
    // 200 is later than the pinned 100, so the pin now belongs to k2.
    EXPECT_EQ(crypto::read_lan_key_pin(*b_->pool, "dev-c")->iat, 200);
    // An assertion of another organization counts as none.
    row(k1, assertion(k1, 300, "org-b"));
    pass();
    // Its time of 300 would beat the pin at 200, so only the organization keeps k1 from being
    // verified.
    EXPECT_EQ(verified(), 0);
}

TEST_F(ChatTrust, AnAssertionNamingAnotherKeyIsNotConfirmed) {
    // The two calls give different keys. With no earlier pin the reason is that the key was not
    // confirmed, not that it changed.
    row(new_key(), assertion(new_key(), 100));
    pass();
    EXPECT_EQ(verified(), 0);
    EXPECT_NE(holds().find("key_not_confirmed"), std::string::npos);
}

// A row that changes while a pass judges it is never marked verified with
// the new key: the verdict belongs to the key judged.
TEST_F(ChatTrust, APassNeverVerifiesAKeyThatChangedUnderIt) {
    const std::string k1 = new_key(), forged = new_key();
    row(k1, assertion(k1, 100));
    // Runs inside the pass and swaps the key while the old one is being judged. The assertion
    // still names k1, so nothing vouches for the new key.
    chat::reverify_pause_for_tests() = [&] { row(forged, assertion(k1, 100)); };
    pass();
    // Left in place, the hook would rewrite the row during the passes below.
    chat::reverify_pause_for_tests() = nullptr;
    EXPECT_EQ(verified(), 0) << "the changed key was marked verified";

    // Passes on several threads while the key keeps changing: whenever a
    // row is verified, its key is the one its assertion names.
    row(k1, assertion(k1, 100));
    pass();
    ASSERT_EQ(verified(), 1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write k1 and odd ones the other key, so the last round, 39, leaves the key
        // that the assertion does not name.
        for (int i = 0; i < 40; ++i) row(i % 2 ? forged : k1, assertion(k1, 100));
        stop = true;
    });
    std::vector<std::thread> passes;
    // The threads run passes until the writer has finished its last write. One that starts late
    // may do none, which is why the outcome is not read from these passes alone.
    for (int t = 0; t < 3; ++t)
        passes.emplace_back([&] {
            while (!stop) pass();
        });
    writer.join();
    for (auto& t : passes) t.join();
    // With all threads joined, this pass judges a row that no longer changes, so the flag read
    // next must match the key in the row.
    pass();
    const std::string key_now = *b_->text("SELECT public_key_b64 FROM org_device_keys WHERE id = 'dev-c'");
    EXPECT_EQ(verified(), key_now == k1 ? 1 : 0);
    // States the rule directly, without relying on which key was written last.
    EXPECT_EQ(b_->count("SELECT COUNT(*) FROM org_device_keys WHERE identity_verified = 1 AND public_key_b64 = '" +
                        forged + "'"),
              0);
}

}  // namespace
}  // namespace talvenora::testing
