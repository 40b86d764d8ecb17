// The checks shared by the device-management commands.
#include "lan/net/guards.hpp"

#include "access/org_members.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "lan/net/coordinator.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"

namespace talvenora::testing {
namespace {

using Guards = LanFixture;

// Runs the device-management guards against a fixture database and the keyring, comparing what
// they refuse and what they return. This helper turns a guard's outcome into one string, the
// CommandError's message or "passed", so refusals and successes fit the same equality check. Any
// other exception type escapes it and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const core::CommandError& e) {
        return e.what();
    }
    return "passed";
}

TEST_F(Guards, DeviceAdminByRoleUnlessTheDeviceIsThisOne) {
    const std::string unknown =
        "Talvenora could not confirm that you are an owner or administrator of this practice, so the device was not "
        "changed. Check that you are signed in and connected to the internet, then try again.";
    const std::string not_admin = "Only an owner or administrator of this practice can revoke or restore a device.";
    // An empty mirror: nobody can be confirmed.
    EXPECT_EQ(refusal([&] { lan::require_device_admin(std::string("u-admin"), *pool_, false); }), unknown);
    // With self set, the guard passes even with no user and no members, so that case does not
    // depend on the mirror.
    EXPECT_EQ(refusal([&] { lan::require_device_admin(std::nullopt, *pool_, true); }), "passed");
    // Once the mirror has rows, a known non-admin gets a different refusal from someone who cannot
    // be confirmed: u-staff yields not_admin, while a missing user still yields unknown.
    access::replace_org_member_mirror(*pool_, {{"u-admin", "a@x.test", "Ana", "admin", "active"},
                                               {"u-staff", "s@x.test", "Sol", "member", "active"}});
    struct Case {
        std::optional<std::string> user;
        bool self;
        std::string expected;
    };
    const Case cases[] = {
        {"u-admin", false, "passed"},
        {"u-staff", false, not_admin},
        {"u-staff", true, "passed"},
        {std::nullopt, false, unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { lan::require_device_admin(c.user, *pool_, c.self); }), c.expected)
            << c.user.value_or("(nobody)") << " self=" << c.self;
    }
}

TEST_F(Guards, RemovalSignerNeedsAnOrganizationAndTheDeviceSecret) {
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    // Clears any secret already in the keyring, so the first expectation starts without one.
    platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount);
    EXPECT_FALSE(lan::removal_authority_signer(*owner, app_->states));
    // The repeated 7 is a marker: finding it in the signer shows that the secret came from the
    // keyring.
    core::Bytes secret(32, 7);
    platform::keyring_set_secret(platform::kKeyService, platform::kDeviceSecretAccount, secret);
    ok("local_sync_start", {{"deviceId", "dev-signer"}, {"organizationId", "org-a"}});
    auto signer = lan::removal_authority_signer(*owner, app_->states);
    // Must be fatal, because the next lines dereference the signer.
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->device_id, "dev-signer");
    EXPECT_EQ(signer->org_hash, core::short_hash("org-a"));
    EXPECT_EQ(signer->device_secret.bytes[0], 7);
    // The personal database belongs to no organization.
    pool_->close();
    // The secret is still in the keyring here, so the empty result comes from the database change.
    pool_ = db::open_database(std::nullopt, app_->states, nullptr);
    EXPECT_FALSE(lan::removal_authority_signer(*owner, app_->states));
    platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount);
}

}  // namespace
}  // namespace talvenora::testing
