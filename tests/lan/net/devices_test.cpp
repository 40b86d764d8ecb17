// Revoking and restoring devices through the dispatcher on a migrated
// database, removal tokens in the change log, and the hosting computer's
// judgement of a removal another computer sends.
#include "lan/net/devices.hpp"

#include <atomic>
#include <thread>

#include "access/org_members.hpp"
#include "access/session_state.hpp"
#include "cloud/org_name.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/removal_token.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/commands.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/guards.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

// Checks device revocation by running commands or lan functions and then reading the tables they
// write: sync_invitations, org_device_keys, sync_changelog and sync_stuck_changes. Devices signs
// in an administrator, stores a device secret and offers helpers that insert rows; Judgement
// builds on it with signed device assertions and removal tokens. The secret in the keyring signs a
// removal, and its public half must verify the token found in the change log. Keys are made from a
// seed so that tests can rebuild them: byte i is seed + 3 * i, cut to eight bits, so seed 1 gives
// 1, 4, 7 and so on.
crypto::Key32 secret_of(std::uint8_t seed) {
    crypto::Key32 k;
    for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return k;
}

// Counts the reconnect notices the revocation sends to the hosting server.
class CountingServer : public lan::ServerHandle {
public:
    // The number given here is what request_reconnect answers, and so the peer count the
    // revocation prints. It is separate from notices, which counts the calls.
    explicit CountingServer(std::size_t connected) : connected_(connected) {}
    void stop() override {}
    std::size_t request_reconnect() override {
        ++notices;
        return connected_;
    }
    std::vector<lan::AdmissionRefusal> admission_refusals() const override { return {}; }
    std::vector<lan::RemovalRefusal> removal_refusals() const override { return {}; }
    std::optional<std::string> send_sync_message(const core::Json&) override { return std::nullopt; }
    std::atomic<int> notices{0};

private:
    std::size_t connected_;
};

class Devices : public LanFixture {
protected:
    // The base set-up runs first because the lines after it work on pool_ and app_, which come
    // from it.
    void SetUp() override {
        LanFixture::SetUp();
        secret_ = secret_of(1);
        // Removal tokens are signed with this stored secret. Tests verify them with the public key
        // of secret_, so the two must stay the same.
        platform::keyring_set_secret(platform::kKeyService, platform::kDeviceSecretAccount,
                                     core::Bytes(secret_.bytes.begin(), secret_.bytes.end()));
        // The caller's role is looked up by user id, so switching between these two users with
        // sign_in switches between an administrator and an ordinary member.
        access::replace_org_member_mirror(*pool_, {{"u-admin", "a@x.test", "Ana", "admin", "active"},
                                                   {"u-staff", "s@x.test", "Sol", "member", "active"}});
        sign_in("u-admin");
    }
    void TearDown() override {
        // The keyring entry is not part of the database, so it is removed here and not left for
        // the next test.
        platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount);
        LanFixture::TearDown();
    }
    lan::LocalSyncCoordinator& owner() { return *app_->states.try_get<lan::LocalSyncCoordinator>(); }
    // Passing no user signs out, which makes the role unknown, not merely insufficient.
    void sign_in(const std::optional<std::string>& user) {
        app_->states.try_get<access::SessionState>()->set_user_id(user);
    }
    // Makes this computer the hosting one, with `server` as its running server.
    void host(std::shared_ptr<lan::ServerHandle> server = nullptr) {
        // The slot is only read, while the coordinator and its state are opened for writing. All
        // guards end with this function, so a command may follow at once.
        auto slot = owner().slot.read();
        auto coordinator = slot->coordinator->write();
        // With no server given the computer still counts as hosting, but there is nobody to send a
        // reconnect notice to.
        coordinator->server = std::move(server);
        auto st = coordinator->state->write();
        st->is_leader = true;
    }
    // The row is written as already used by the device, which is what makes it an admission that
    // can be revoked. It is live unless revoked_at is given, and the code is built from the id so
    // that rows differ.
    void invitation(const std::string& id, const std::string& device, const std::string& used_at,
                    const std::optional<std::string>& revoked_at = std::nullopt) {
        pool_->acquire()
            ->prepare(
                "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, "
                "used_by_device, used_at, revoked_at) VALUES (?, ?, 'dev-host', '2030-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00', 1, ?, ?, ?)")
            .bind(1, id)
            .bind(2, "CODE" + id)
            .bind(3, device)
            .bind(4, used_at)
            .bind(5, revoked_at)
            .run();
    }
    // The default "k" is no real key. It is enough where only the row's presence or its deletion
    // mark matters; the judgement tests pass a real key and an assertion.
    void key_row(const std::string& device, const std::string& user, const std::string& public_key = "k",
                 const std::optional<std::string>& assertion = std::nullopt) {
        pool_->acquire()
            ->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion) VALUES (?, ?, ?, ?)")
            .bind(1, device)
            .bind(2, user)
            .bind(3, public_key)
            .bind(4, assertion)
            .run();
    }
    // No row gives -1, so a query that finds nothing cannot pass for a count of zero.
    std::int64_t count(const std::string& sql_text) {
        auto st = pool_->acquire()->prepare(sql_text);
        return st.step() ? st.int64(0) : -1;
    }
    std::string text(const std::string& sql_text) {
        auto st = pool_->acquire()->prepare(sql_text);
        return st.step() ? st.text(0) : "(no row)";
    }
    // Counts the removals logged for a device, which shows whether a repeated call recorded a
    // second one. The id is pasted into the SQL text, so it must not contain a quote.
    std::int64_t removals(const std::string& device) {
        return count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key' AND entity_id = '" +
                     device + "' AND operation = 'delete'");
    }

    crypto::Key32 secret_;
};

// Follows two devices through revocation, listing and restoration. dev-f has two invitations and a
// key row and answers 2, so the key row adds nothing to the count. dev-d has a key row alone and
// answers 1.
TEST_F(Devices, RevokingAndRestoringThroughTheDispatcher) {
    host();
    invitation("i1", "dev-f", "2026-02-01T10:00:00+00:00");
    invitation("i2", "dev-f", "2026-02-03T10:00:00+00:00");
    key_row("dev-f", "u-staff");
    key_row("dev-d", "u-staff");  // known only from the directory
    pool_->execute(
        "INSERT INTO sync_stuck_changes (entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, "
        "last_failed_at) VALUES ('patient', 'p1', 'dev-f', 3, 'x', 'y'), ('patient', 'p1', 'dev-g', 1, 'x', 'y')");

    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-f"}}), Json(2));
    EXPECT_EQ(removals("dev-f"), 1);
    // Two stuck rows were inserted for the same patient. Revoking dev-f clears only the one
    // waiting on dev-f, so the row for dev-g remains.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_stuck_changes"), 1);
    // The second time finds nothing left to change and records nothing.
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-f"}}), Json(0));
    EXPECT_EQ(removals("dev-f"), 1);

    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-d"}}), Json(1));
    const std::string data = text(
        "SELECT data FROM sync_changelog WHERE entity_id = 'dev-d' AND operation = 'delete' AND entity_type = "
        "'org_device_key'");
    Json record = core::parse_strict(data);
    // The logged data must be an object with the token as its only member, so any extra field
    // written beside it fails here.
    ASSERT_TRUE(record.is_object() && record.size() == 1 && record["authority"].is_string()) << data;
    const std::string token = record["authority"].get<std::string>();
    // Verification needs only the public half of the device secret, which is how a computer
    // without the secret can check the removal.
    auto claims = crypto::verify_removal_token(token, crypto::x25519_public_key(secret_));
    ASSERT_TRUE(claims) << token;
    EXPECT_EQ(claims->author, lan::sync_device_id(owner()));
    EXPECT_EQ(claims->target, "dev-d");
    EXPECT_EQ(claims->org, core::short_hash("org-a"));
    // The token carries the same instant as the key row's updated_at, so the signed claim and the
    // table agree on when the removal took place.
    EXPECT_EQ(claims->at, text("SELECT updated_at FROM org_device_keys WHERE id = 'dev-d'"));
    EXPECT_FALSE(crypto::verify_removal_token(token, crypto::x25519_public_key(secret_of(2))));
    // The lookup takes the table name here and the entity type org_device_key in other tests. Both
    // lead to the same log entry.
    EXPECT_EQ(lan::read_removal_authority(*pool_, "org_device_keys", "dev-d"), token);

    // Newest use first; the revocation time is the invitations' and the row's.
    Json listed = ok("local_sync_list_authorized_devices");
    // The two invitations of dev-f fold into one entry showing the later use, 3 February. dev-d
    // was never invited, so it is listed from its key row with a null used_at, after the used one.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["device_id"], "dev-f");
    EXPECT_EQ(listed[0]["used_at"], "2026-02-03T10:00:00+00:00");
    EXPECT_EQ(listed[0]["revoked_at"], text("SELECT updated_at FROM org_device_keys WHERE id = 'dev-f'"));
    EXPECT_EQ(listed[1]["device_id"], "dev-d");
    EXPECT_TRUE(listed[1]["used_at"].is_null());

    // Restoring counts the way revoking does: both invitations of dev-f are cleared, which gives
    // 2.
    EXPECT_EQ(ok("local_sync_unrevoke_device", {{"deviceId", "dev-f"}}), Json(2));
    EXPECT_EQ(count("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-f'"), 0);
    // A restoration is logged once with an empty object. Unlike the removal, it carries no token.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'dev-f' AND operation = 'restore' AND "
                    "data = '{}'"),
              1);
    EXPECT_TRUE(ok("local_sync_list_authorized_devices")[0]["revoked_at"].is_null());
    // A second restoration finds nothing to clear and answers 0.
    EXPECT_EQ(ok("local_sync_unrevoke_device", {{"deviceId", "dev-f"}}), Json(0));
    EXPECT_EQ(ok("local_sync_unrevoke_device", {{"deviceId", "dev-d"}}), Json(1));
    EXPECT_EQ(ok("local_sync_device_management_role"), Json("admin"));
}

// Takes each ground for refusal in turn, on the user's role, the device secret and the hosting
// computer, and then reads the tables once to show that none of the calls wrote anything.
TEST_F(Devices, RefusalsChangeNothing) {
    invitation("i1", "dev-f", "2026-02-01T10:00:00+00:00");
    key_row("dev-f", "u-staff");
    const std::string self = lan::sync_device_id(owner());
    // This computer gets a key row of its own, needed at the end where it is taken out by an
    // ordinary member.
    key_row(self, "u-staff");
    const std::string not_admin = "Only an owner or administrator of this practice can revoke or restore a device.";
    const std::string unknown =
        "Talvenora could not confirm that you are an owner or administrator of this practice, so the device was not "
        "changed. Check that you are signed in and connected to the internet, then try again.";
    const std::string no_key =
        "This computer has no security key yet, so the other computers could not confirm a revocation made here. "
        "Finish setting up this computer's encryption, then try again.";

    sign_in("u-staff");
    EXPECT_EQ(error("local_sync_revoke_device", {{"deviceId", "dev-f"}}), not_admin);
    EXPECT_EQ(error("local_sync_unrevoke_device", {{"deviceId", "dev-f"}}), not_admin);
    EXPECT_EQ(error("local_sync_revoke_devices_for_user", {{"userId", "u-staff"}}), not_admin);
    EXPECT_EQ(ok("local_sync_device_management_role"), Json("not_admin"));
    // Signed out, the role cannot be determined. The message then speaks of confirming it and does
    // not claim that the user lacks the role.
    sign_in(std::nullopt);
    EXPECT_EQ(error("local_sync_revoke_device", {{"deviceId", "dev-f"}}), unknown);
    EXPECT_EQ(ok("local_sync_device_management_role"), Json("unknown"));

    sign_in("u-admin");
    // Without the secret no token could be signed for the other computers to check, so the
    // revocation is refused before anything changes.
    platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount);
    EXPECT_EQ(error("local_sync_revoke_device", {{"deviceId", "dev-f"}}), no_key);
    EXPECT_EQ(error("local_sync_revoke_devices_for_user", {{"userId", "u-staff"}}), no_key);
    {
        auto slot = owner().slot.read();
        auto st = slot->coordinator->read()->state->write();
        // Naming another device as leader makes this computer a follower. Its own id is set as
        // well, so that the two differ.
        st->device_id = self;
        st->leader_device_id = "dev-other";
    }
    // The secret is still missing at this point, so these answers also show that the question of
    // who hosts is settled before the question of the key.
    EXPECT_EQ(error("local_sync_revoke_device", {{"deviceId", "dev-f"}}),
              "Only the device hosting sync can revoke a device. Open this screen on the hosting device.");
    EXPECT_EQ(error("local_sync_unrevoke_device", {{"deviceId", "dev-f"}}),
              "Only the device hosting sync can restore a device. Open this screen on the hosting device.");
    EXPECT_EQ(error("local_sync_revoke_devices_for_user", {{"userId", "u-staff"}}),
              "Only the device hosting sync can revoke a removed member's devices. Open this screen on the hosting "
              "device.");
    // dev-f has a live invitation and key row, and this computer has a key row, so any refused
    // call that still wrote would show in one of these three counts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_invitations WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key'"), 0);

    // A member who is no administrator may still take this computer out.
    {
        auto slot = owner().slot.read();
        // With no leader known, the hosting check no longer stands in the way of the last call.
        slot->coordinator->read()->state->write()->leader_device_id.reset();
    }
    platform::keyring_set_secret(platform::kKeyService, platform::kDeviceSecretAccount,
                                 core::Bytes(secret_.bytes.begin(), secret_.bytes.end()));
    sign_in("u-staff");
    // The target is this computer itself, which lifts the need for the administrator role. Only a
    // key row exists for it, hence 1.
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", self}}), Json(1));
}

TEST_F(Devices, AFailedRevocationLeavesNothingHalfDone) {
    invitation("i1", "dev-f", "2026-02-01T10:00:00+00:00");
    key_row("dev-f", "u-staff");
    pool_->execute("DROP TABLE sync_stuck_changes");  // the last statement of the transaction fails
    const std::string e = error("local_sync_revoke_device", {{"deviceId", "dev-f"}});
    // Only the beginning of the message is compared, since the database's own error text follows
    // it.
    EXPECT_EQ(e.rfind("Failed to revoke device: ", 0), 0u) << e;
    // The invitation, the key row and the log entry are all written before the failing statement,
    // so each must have been rolled back with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_invitations WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_TRUE(lan::device_key_is_live(*pool_, "dev-f"));
    EXPECT_EQ(removals("dev-f"), 0);
}

// Eight calls race for the same device. One must do the whole work and answer 2, while the other
// seven find nothing left and answer 0. The total of 2 with a single nonzero answer rules out the
// invitations being split between calls.
TEST_F(Devices, OneRevocationAmongConcurrentCallsRecordsTheRemovalOnce) {
    invitation("i1", "dev-f", "2026-02-01T10:00:00+00:00");
    invitation("i2", "dev-f", "2026-02-02T10:00:00+00:00");
    key_row("dev-f", "u-staff");
    std::atomic<std::int64_t> total{0}, nonzero{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The raw answer is taken here, so a failure is counted on the worker and judged on
            // the main thread after the join.
            core::Answer a = call("local_sync_revoke_device", {{"deviceId", "dev-f"}});
            if (!a.ok) {
                ++failures;
                return;
            }
            total += a.value.get<std::int64_t>();
            if (a.value.get<std::int64_t>() != 0) ++nonzero;
        });
    }
    // The threads write to counters on this stack frame, so they must be joined before the
    // counters are read or go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(nonzero, 1);
    EXPECT_EQ(removals("dev-f"), 1);
}

// A notice goes out only when rows changed. Of the three calls for dev-f and dev-none the first
// alone changes anything, so one line is printed and one notice is counted.
TEST_F(Devices, TheReconnectNoticeFollowsARevocationThatChangedSomething) {
    auto server = std::make_shared<CountingServer>(3);
    host(server);
    key_row("dev-f", "u-staff");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-f"}}), Json(1));
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-f"}}), Json(0));
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-none"}}), Json(0));
    // The 3 in this line is the number the server object was built with, showing that the message
    // reports the server's own answer.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[LocalSync] revoked dev-f; asked 3 connected peer(s) to re-authorize\n");
    EXPECT_EQ(server->notices, 1);

    // With nobody connected the notice still goes, silently.
    auto idle = std::make_shared<CountingServer>(0);
    // A new server object replaces the first one, so its counter starts at zero.
    host(idle);
    key_row("dev-g", "u-staff");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("local_sync_revoke_device", {{"deviceId", "dev-g"}}), Json(1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(idle->notices, 1);
}

// The answer counts devices, not rows: dev-1 has a key row and dev-2 a key row and an invitation,
// and together they give 2. dev-3 belongs to another user and must stay live.
TEST_F(Devices, RevokingARemovedMembersDevicesReplacesTheNetworkKey) {
    auto server = std::make_shared<CountingServer>(2);
    host(server);
    const std::string hash = core::short_hash("org-a");
    // The epoch is read first and later compared relative to this value, so the test does not
    // depend on where the count stood.
    const std::uint64_t epoch = lan::read_org_key_epoch(hash);
    key_row("dev-1", "u-gone");
    key_row("dev-2", "u-gone");
    invitation("i1", "dev-2", "2026-02-01T10:00:00+00:00");
    key_row("dev-3", "u-staff");
    std::vector<std::string> chat_calls;
    // The hook is a process-wide slot that stands in for the chat side. It records who was removed
    // and which device asked.
    lan::removed_member_chat_slot() = [&](core::SharedStates&, const std::string& user, const std::string& own) {
        chat_calls.push_back(user + "@" + own);
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ok("local_sync_revoke_devices_for_user", {{"userId", "u-gone"}}), Json(2));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[LocalSync] revoked 2 device(s) for removed user u-gone; asked 2 connected peer(s) to re-authorize\n");
    // Two devices were revoked but the epoch rises by one: the network key is replaced once for
    // the whole call, not once for each device.
    EXPECT_EQ(lan::read_org_key_epoch(hash), epoch + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 1"), 2);
    EXPECT_TRUE(lan::read_removal_authority(*pool_, "org_device_key", "dev-1"));

    // Again: nothing left to revoke, no new key; chat is still asked.
    EXPECT_EQ(ok("local_sync_revoke_devices_for_user", {{"userId", "u-gone"}}), Json(0));
    EXPECT_EQ(lan::read_org_key_epoch(hash), epoch + 1);
    const std::string own = lan::sync_device_id(owner());
    EXPECT_EQ(chat_calls, (std::vector<std::string>{"u-gone@" + own, "u-gone@" + own}));
    // The hook refers to chat_calls, a local of this test, so it must be cleared before that
    // vector is gone.
    lan::removed_member_chat_slot() = nullptr;
}

// Only the hosting computer may replace the key, and only for the open organization. The second
// half runs two replacements to show where the old key goes.
TEST_F(Devices, ReplacingTheNetworkKey) {
    const std::string hash = core::short_hash("org-a");
    EXPECT_EQ(error("local_sync_rotate_org_key", {{"organizationId", "org-a"}}),
              "Only the device hosting sync can replace the network key. Open this on the hosting device.");
    host();
    const std::string other = "Can only replace the network key for the organization that is currently open";
    EXPECT_EQ(error("local_sync_rotate_org_key", {{"organizationId", "org-b"}}), other);
    const std::uint64_t epoch = lan::read_org_key_epoch(hash);
    EXPECT_TRUE(ok("local_sync_rotate_org_key", {{"organizationId", "org-a"}}).is_null());
    // The key made by the first replacement is kept here, because the second one must move exactly
    // this key to the previous account.
    lan::LoadedKey first = lan::load_org_channel_key(hash);
    ASSERT_TRUE(first.found());
    EXPECT_TRUE(ok("local_sync_rotate_org_key", {{"organizationId", "org-a"}}).is_null());
    // Each replacement raises the epoch by one, so two of them give epoch + 2.
    EXPECT_EQ(lan::read_org_key_epoch(hash), epoch + 2);
    // The key before the current one is stored under an account of its own. That lets it be loaded
    // after the replacement, while the organization's main account already gives a different key.
    lan::LoadedKey prev = lan::load_org_channel_key(lan::previous_key_account(hash));
    ASSERT_TRUE(prev.found());
    EXPECT_EQ(prev.key.bytes, first.key.bytes);
    EXPECT_NE(lan::load_org_channel_key(hash).key.bytes, first.key.bytes);
    // The organization check comes first, even where this computer does not host.
    {
        auto slot = owner().slot.read();
        slot->coordinator->read()->state->write()->is_leader = false;
    }
    EXPECT_EQ(error("local_sync_rotate_org_key", {{"organizationId", "org-b"}}), other);
}

// Runs at the level of the lan functions, with the clock under the test's control, to see which
// token is read back after repeated removals and which invitations the mirror changes.
TEST_F(Devices, TheRecordedTokenAndTheInvitationMirror) {
    key_row("dev-f", "u-staff");
    // The signer is an optional that depends on the stored device secret, so it is checked before
    // it is handed on.
    auto signer = lan::removal_authority_signer(owner(), app_->states);
    ASSERT_TRUE(signer);
    // The clock source is global. It is fixed to one instant here, moved a day on before the
    // second removal and reset afterwards, so the later rows get real times again.
    core::Clock::set_source([] {
        core::TimePoint t;
        core::parse_time("2026-04-01T08:00:00+00:00", t);
        return t;
    });
    lan::revoke_device(*pool_, "dev-f", signer);
    const auto first = lan::read_removal_authority(*pool_, "org_device_key", "dev-f");
    // The device must be restored in between, because revoking one that is already revoked changes
    // nothing and would log no second token.
    lan::restore_device(*pool_, "dev-f");
    core::Clock::set_source([] {
        core::TimePoint t;
        core::parse_time("2026-04-02T08:00:00+00:00", t);
        return t;
    });
    lan::revoke_device(*pool_, "dev-f", signer);
    core::Clock::set_source(nullptr);
    const auto second = lan::read_removal_authority(*pool_, "org_device_keys", "dev-f");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The log now holds two removals of dev-f. The token read back is the one from 2 April, so the
    // latest entry is the one that counts.
    EXPECT_EQ(crypto::read_removal_claims(*second)->at, "2026-04-02T08:00:00+00:00");
    EXPECT_FALSE(lan::read_removal_authority(*pool_, "patient", "dev-f"));

    // A removal made without a device secret carries no token, and odd data reads as none.
    key_row("dev-n", "u-staff");
    // Without a signer the removal is still carried out and counted. Only the token is left out,
    // and the log data is an empty object.
    EXPECT_EQ(lan::revoke_device(*pool_, "dev-n", std::nullopt), 1u);
    EXPECT_EQ(text("SELECT data FROM sync_changelog WHERE entity_id = 'dev-n'"), "{}");
    EXPECT_FALSE(lan::read_removal_authority(*pool_, "org_device_key", "dev-n"));
    // The three values fail at different depths: text that is not JSON, JSON that is no object,
    // and an object whose authority is a number. Each must read as no token and must not raise an
    // error.
    for (const char* data : {"not json", "[\"t\"]", "{\"authority\":5}"}) {
        pool_->acquire()->prepare("UPDATE sync_changelog SET data = ? WHERE entity_id = 'dev-n'").bind(1, data).run();
        EXPECT_FALSE(lan::read_removal_authority(*pool_, "org_device_key", "dev-n")) << data;
    }

    // The mirror touches only used invitations in the other state.
    invitation("a", "dev-m", "2026-02-01T10:00:00+00:00");
    // The three rows cover the cases: a is used and live, b is used and revoked, and c, inserted
    // below, is revoked but was never used.
    invitation("b", "dev-m", "2026-02-02T10:00:00+00:00", "2026-03-01T00:00:00+00:00");
    pool_->execute(
        "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used, used_by_device, "
        "revoked_at) VALUES ('c', 'CODEC', 'dev-host', '2030-01-01', '2026-01-01', 0, 'dev-m', '2026-03-01')");
    auto mirror = [&](bool revoke) {
        auto conn = pool_->acquire();
        // The function works on the caller's connection and not on the pool, so it can take part
        // in a transaction the caller has open.
        return lan::mirror_admission_into_invitations(*conn, "dev-m", revoke);
    };
    // Clearing changes only b, since a is already clear and c was never used. c keeps its own
    // revocation date.
    EXPECT_EQ(mirror(false), 1);
    EXPECT_EQ(text("SELECT group_concat(id || '=' || IFNULL(revoked_at, '-'), ' ') FROM (SELECT * FROM "
                   "sync_invitations WHERE used_by_device = 'dev-m' ORDER BY id)"),
              "a=- b=- c=2026-03-01");
    // Setting now reaches both a and b, which gives 2. Repeating it finds them in the wanted state
    // and gives 0.
    EXPECT_EQ(mirror(true), 2);
    EXPECT_EQ(mirror(true), 0);
}

TEST_F(Devices, EarlierRevocationsReachKeyRowsThatArriveLater) {
    // dev-a: its only invitation revoked, so its key goes; dev-b: still holds
    // a good invitation; dev-c: revoked but its key already removed.
    invitation("a1", "dev-a", "2026-02-01T10:00:00+00:00", "2026-02-05T10:00:00+00:00");
    invitation("b1", "dev-b", "2026-02-01T10:00:00+00:00", "2026-02-05T10:00:00+00:00");
    invitation("b2", "dev-b", "2026-02-02T10:00:00+00:00");
    invitation("c1", "dev-c", "2026-02-01T10:00:00+00:00", "2026-02-05T10:00:00+00:00");
    key_row("dev-a", "u");
    key_row("dev-b", "u");
    key_row("dev-c", "u");
    // The mark is set directly in the table, so dev-c is gone without an entry in the change log.
    pool_->execute("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-c'");
    auto signer = lan::removal_authority_signer(owner(), app_->states);
    ASSERT_TRUE(signer);
    // Only dev-a qualifies. dev-b still has b2, a live invitation, and the key of dev-c is already
    // removed, so the count is 1.
    EXPECT_EQ(lan::replicate_revocations(*pool_, *signer), 1u);
    EXPECT_FALSE(lan::device_key_is_live(*pool_, "dev-a"));
    EXPECT_TRUE(lan::device_key_is_live(*pool_, "dev-b"));
    auto token = lan::read_removal_authority(*pool_, "org_device_key", "dev-a");
    ASSERT_TRUE(token);
    // A removal made this way is signed like one made by a command, so other computers can verify
    // it.
    EXPECT_TRUE(crypto::verify_removal_token(*token, crypto::x25519_public_key(secret_)));
    // The pass may be repeated: the key of dev-a is no longer live, so nothing is counted and no
    // second removal is logged.
    EXPECT_EQ(lan::replicate_revocations(*pool_, *signer), 0u);
    EXPECT_EQ(removals("dev-a"), 1);
}

TEST_F(Devices, KeyLiveness) {
    key_row("dev-live", "u");
    key_row("dev-gone", "u");
    pool_->execute("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-gone'");
    EXPECT_TRUE(lan::device_key_is_live(*pool_, "dev-live"));
    EXPECT_FALSE(lan::device_key_is_live(*pool_, "dev-gone"));
    // A device with no row at all counts as not live, the same answer as for a deleted row.
    EXPECT_FALSE(lan::device_key_is_live(*pool_, "dev-missing"));
}

// ---- the judgement ------------------------------------------------------------

class Judgement : public Devices {
protected:
    void SetUp() override {
        // The public key of the fake cloud is put in place before the rest of the set-up, so
        // whatever that starts already finds it. Assertions signed by FakeCloud are checked
        // against this key.
        setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key().c_str(), 1);
        Devices::SetUp();
    }
    void TearDown() override {
        Devices::TearDown();
        unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
    }
    // Builds the claims for a device and has the fake cloud sign them. Issued a minute ago and
    // valid for an hour, they hold at any moment of the test. The key in the claims is the
    // caller's to choose.
    std::string assertion(const std::string& device, const std::string& user, const std::string& key,
                          const std::string& org = "org-a") {
        Json c = Json::object();
        c["device_id"] = device;
        c["user_id"] = user;
        c["organization_id"] = org;
        c["iat"] = crypto::unix_now_seconds() - 60;
        c["exp"] = crypto::unix_now_seconds() + 3600;
        c["device_public_key"] = key;
        return FakeCloud::sign_device_identity(core::dump_compact(c));
    }
    // A directory row for `device` of `user` with the key of `seed` and a good assertion.
    void member_device(const std::string& device, const std::string& user, std::uint8_t seed) {
        // The same key goes into the row and into the signed claims, so the two agree.
        const std::string key = crypto::device_public_key_b64(secret_of(seed));
        key_row(device, user, key, assertion(device, user, key));
    }
    // The seed and the author are separate arguments on purpose: a token can name one device as
    // its author and be signed with another's key. The default time is 08:00 on 1 April, which the
    // logged restorations are measured against.
    std::string token(std::uint8_t seed, const std::string& author, const std::string& target,
                      const std::string& at = "2026-04-01T08:00:00+00:00",
                      const std::string& org = core::short_hash("org-a")) {
        return crypto::make_removal_token(secret_of(seed), crypto::RemovalClaims{author, target, org, at});
    }
    // Writes a restoration with a chosen time straight into the log, since restore_device would
    // stamp it with the clock. The id joins device and time, so one device can have several.
    void restore_logged_at(const std::string& device, const std::string& at) {
        pool_->acquire()
            ->prepare(
                "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
                "created_at, is_synced) VALUES (?, 'org_device_key', ?, 'restore', '{}', 1, 'dev-x', ?, 0)")
            .bind(1, "r-" + device + at)
            .bind(2, device)
            .bind(3, at)
            .run();
    }
    lan::RemovalVerdict judge(const std::optional<std::string>& tok, const std::string& sender,
                              const std::string& target) {
        // A fresh judge is built for each call, so nothing kept in it passes from one case to the
        // next. The organization is org-a throughout.
        lan::RemovalJudge j{*pool_, core::short_hash("org-a"), std::nullopt, {}};
        return lan::judge_device_key_removal(j, tok, sender, target);
    }
};

// Each case differs from the accepted one in a single respect, so the reason shows which check
// stopped it. With the same target, a token properly signed by dev-staff gives not_administrator,
// whereas one naming dev-admin but signed with the key of seed 11 gives author_not_verified.
TEST_F(Judgement, RemovalsAreTakenOnlyOnTheWordOfAnAdministratorsDevice) {
    member_device("dev-admin", "u-admin", 10);
    member_device("dev-staff", "u-staff", 11);
    member_device("dev-t", "u-staff", 12);
    member_device("dev-r", "u-staff", 13);
    member_device("dev-same", "u-staff", 14);
    member_device("dev-gone", "u-admin", 15);
    // dev-gone keeps its good key and assertion and belongs to an administrator, so the deletion
    // mark alone is what disqualifies it.
    pool_->execute("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-gone'");
    key_row("dev-bare", "u-admin", crypto::device_public_key_b64(secret_of(16)));  // no assertion
    key_row("dev-removed", "u-staff");
    pool_->execute("UPDATE org_device_keys SET is_deleted = 1 WHERE id = 'dev-removed'");
    // This restoration is an hour after the default token time of 08:00, so a removal signed then
    // is out of date and is refused.
    restore_logged_at("dev-r", "2026-04-01T09:00:00+00:00");
    // This one falls on the token's very instant. The token writes it as 08:00:00Z and the log as
    // 08:00:00+00:00, so the times are compared as instants and not as text, and only a later
    // restoration blocks the removal.
    restore_logged_at("dev-same", "2026-04-01T08:00:00+00:00");

    // An empty reason stands for acceptance, which lets one expected string cover both fields of
    // the verdict.
    const std::string ok_ = "", anv = lan::kAuthorNotVerified, na = lan::kNotAdministrator, rs = lan::kRestoredSince;
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string sender, target, refusal;
    } cases[] = {
        {"already removed here", std::nullopt, "dev-x", "dev-removed", ok_},
        {"a device removing its own key", std::nullopt, "dev-t", "dev-t", ok_},
        {"no token", std::nullopt, "dev-x", "dev-t", anv},
        {"an administrator's device", token(10, "dev-admin", "dev-t"), "dev-x", "dev-t", ok_},
        {"token for another target", token(10, "dev-admin", "dev-staff"), "dev-x", "dev-t", anv},
        {"token for another organization", token(10, "dev-admin", "dev-t", "2026-04-01T08:00:00+00:00", "0000"),
         "dev-x", "dev-t", anv},
        {"signed with another key", token(11, "dev-admin", "dev-t"), "dev-x", "dev-t", anv},
        {"author unknown", token(10, "dev-nobody", "dev-t"), "dev-x", "dev-t", anv},
        {"author removed", token(15, "dev-gone", "dev-t"), "dev-x", "dev-t", anv},
        {"author without an assertion", token(16, "dev-bare", "dev-t"), "dev-x", "dev-t", anv},
        {"a member who is no administrator", token(11, "dev-staff", "dev-t"), "dev-x", "dev-t", na},
        {"the target signing its own removal needs no role", token(12, "dev-t", "dev-t"), "dev-x", "dev-t", ok_},
        {"time that is no time", token(10, "dev-admin", "dev-t", "yesterday"), "dev-x", "dev-t", anv},
        {"restored after the removal", token(10, "dev-admin", "dev-r"), "dev-x", "dev-r", rs},
        {"restored at the same instant", token(10, "dev-admin", "dev-same", "2026-04-01T08:00:00Z"), "dev-x",
         "dev-same", ok_},
        {"not a token", std::string("garbage"), "dev-x", "dev-t", anv},
    };
    for (const Case& c : cases) {
        lan::RemovalVerdict v = judge(c.token, c.sender, c.target);
        // The flag and the reason must agree: a verdict is accepted exactly when it gives no
        // reason.
        EXPECT_EQ(v.accepted, c.refusal.empty()) << c.name;
        EXPECT_EQ(v.reason, c.refusal) << c.name;
    }

    // A trusted pin for another key holds the author back.
    cloud::write_device_setting(*pool_, std::string(crypto::kLanPinPrefix) + "dev-admin",
                                "{\"key\":\"" + crypto::device_public_key_b64(secret_of(40)) +
                                    "\",\"iat\":" + std::to_string(crypto::unix_now_seconds()) + "}");
    // This author, target and signing key were accepted in the table above. Now the pin holds the
    // key of seed 40 while the directory has that of seed 10, and the mismatch makes the author
    // unverified.
    EXPECT_EQ(judge(token(10, "dev-admin", "dev-t"), "dev-x", "dev-t").reason, anv);
}

TEST_F(Judgement, RefusalsKeepTheLatestPerPairAndAtMostTwenty) {
    std::vector<lan::RemovalRefusal> list;
    ::testing::internal::CaptureStderr();
    // Noting a refusal writes one line to stderr and adds the entry, stamped with the current
    // time.
    lan::note_removal_refusal(list, "dev-s", "dev-t", lan::kAuthorNotVerified);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] did not take the removal of dev-t from dev-s: author_not_verified\n");
    // The same sender and target again replaces the entry, so the list stays at one and shows the
    // newer reason.
    lan::note_removal_refusal(list, "dev-s", "dev-t", lan::kRestoredSince);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].reason, lan::kRestoredSince);
    core::TimePoint t;
    EXPECT_TRUE(core::parse_time(list[0].refused_at, t)) << list[0].refused_at;

    // With the pair already in the list these twenty make 21, one over the limit. The list runs
    // from oldest to newest, so the entry at the front is the one dropped.
    for (int i = 0; i < 20; ++i) {
        // The entry is handed over ready made. Its time is the plain text "t", so the limit works
        // by position in the list and not by reading times.
        lan::record_removal_refusal(list, {"dev-s", "dev-" + std::to_string(i), "author_not_verified", "t"});
    }
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().device_id, "dev-0");  // the 21st pair pushed out the first
    EXPECT_EQ(list.back().device_id, "dev-19");
}

}  // namespace
}  // namespace talvenora::testing
