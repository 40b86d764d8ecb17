// Invitations through the dispatcher on a migrated database, and the peer
// auth secret lookup.
#include "lan/net/invitations.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "lan/net/state.hpp"
#include "lan_fixture.hpp"

namespace talvenora::testing {
namespace {

// Drives the invitation commands through the dispatcher and checks their answers against rows of
// sync_invitations in the test's own database. Rows come either from the create command or
// straight from SQL, which allows states that command would not produce, such as a malformed
// expiry. Expiry, creation and use times are read from one process-wide clock, so a test whose
// result depends on the time pins it before issuing the command. The last test skips the
// dispatcher and calls the secret lookup directly on the pool.
class Invitations : public LanFixture {
protected:
    void TearDown() override {
        // The clock source is static, so a pinned time left in place would carry over into
        // whatever test runs next in this process.
        core::Clock::set_source(nullptr);
        LanFixture::TearDown();
    }
    // Pins the clock at `text`.
    void at(const std::string& text) {
        // An ASSERT in a helper leaves only the helper: on text that does not parse, the test
        // records a failure and runs on with the clock as it was.
        core::TimePoint t;
        ASSERT_TRUE(core::parse_time(text, t));
        // The lambda holds its own copy of the time, because it is called long after this function
        // has returned.
        core::Clock::set_source([t] { return t; });
    }
    Json create(const std::string& device = "dev-host") {
        return ok("local_sync_create_invite", {{"deviceId", device}});
    }
    // A row with a code and expiry of the test's choosing.
    void row(const std::string& id, const std::string& code, const std::string& expires, int used = 0,
             const std::string& device = "dev-host") {
        auto conn = pool_->acquire();
        // With used = 1 only the flag is set; used_at, used_by_device and auth_secret_b64 are not
        // written. The creation time is the same for every row made here, so such rows cannot be
        // told apart by age.
        conn->prepare(
                "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, is_used) "
                "VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, code)
            .bind(3, device)
            .bind(4, expires)
            .bind(5, "2026-03-01T09:00:00+00:00")
            .bind(6, used)
            .run();
    }
};

TEST_F(Invitations, CreatedCodesAndTheRecordTheInterfaceSees) {
    at("2026-03-01T10:00:00+00:00");
    Json inv = create();
    EXPECT_TRUE(std::regex_match(inv["code"].get<std::string>(),
                                 std::regex("[0-9ABCDEFGHJKMNPQRSTVWXYZ]{4}-[0-9ABCDEFGHJKMNPQRSTVWXYZ]{4}")))
        << inv["code"];
    std::vector<std::string> keys;
    for (auto it = inv.begin(); it != inv.end(); ++it) keys.push_back(it.key());
    // The comparison covers order as well as names, and it is exact: auth_secret_b64 is a column
    // of the same row, and its appearance in the answer would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "code", "created_by_device", "expires_at", "used_at",
                                              "used_by_device", "is_used", "created_at"}));
    // An invitation lasts 24 hours from the pinned moment of its creation.
    EXPECT_EQ(inv["expires_at"], "2026-03-02T10:00:00+00:00");
    EXPECT_EQ(inv["created_at"], "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(inv["is_used"], false);
    EXPECT_TRUE(inv["used_at"].is_null());
    // The secret has to be read from the table, since the answer does not carry it. Its length is
    // checked after decoding, as the lookup refuses any other size than 32 bytes.
    auto secret = pool_->acquire()->prepare("SELECT auth_secret_b64 FROM sync_invitations WHERE id = ?");
    secret.bind(1, inv["id"].get<std::string>());
    ASSERT_TRUE(secret.step());
    EXPECT_EQ(core::base64_decode(secret.text(0))->size(), 32u);
    // A computer that is not running sync knows no leader, so it may create.
    EXPECT_EQ(ok("local_sync_status")["status"], "Stopped");
}

TEST_F(Invitations, OnlyTheHostingComputerCreates) {
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    {
        auto slot = owner->slot.read();
        auto st = slot->coordinator->read()->state->write();
        // The request below names this same device, so the refusal can come only from the leader
        // being another one.
        st->device_id = "dev-self";
        st->leader_device_id = "dev-other";
    }
    EXPECT_EQ(error("local_sync_create_invite", {{"deviceId", "dev-self"}}),
              "Only the device hosting sync can create an invite code. Open this screen on the hosting device.");
    {
        auto slot = owner->slot.read();
        // Only the leader changes between the two attempts. The block ends before the command is
        // issued, so the test holds no lock on the slot or the state while the dispatcher works.
        slot->coordinator->read()->state->write()->leader_device_id = "dev-self";
    }
    create("dev-self");
}

TEST_F(Invitations, CodesMatchWhateverTheirCaseAndHyphens) {
    at("2026-03-01T10:00:00+00:00");
    row("i-1", "ABCD-EFGH", "2026-03-02T10:00:00+00:00");
    // The stored code has one hyphen in the middle; the typed forms have none, or three, or lower
    // case, and each must find the same row.
    for (const char* typed : {"abcd-efgh", "ABCDEFGH", "AB-CD-EF-GH"}) {
        Json v = ok("local_sync_validate_invite_local", {{"code", typed}});
        EXPECT_EQ(v["id"], "i-1") << typed;
    }
    // Letters outside the alphabet are not mapped onto look-alikes.
    EXPECT_TRUE(ok("local_sync_validate_invite_local", {{"code", "ABCD-EFGI"}}).is_null());
    EXPECT_TRUE(ok("local_sync_consume_invite", {{"code", "abcd-efgh"}, {"usedByDevice", "dev-new"}}).is_null());
    // A different spelling of the code just consumed must meet the same used row, not count as a
    // fresh code.
    EXPECT_EQ(error("local_sync_consume_invite", {{"code", "ABCDEFGH"}, {"usedByDevice", "dev-late"}}),
              "Invitation not found or already used");
    // The row still names the first device, so the refused attempt wrote nothing over it.
    auto st = pool_->acquire()->prepare("SELECT used_by_device, used_at FROM sync_invitations WHERE id = 'i-1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "dev-new");
    EXPECT_EQ(st.text(1), "2026-03-01T10:00:00+00:00");
}

TEST_F(Invitations, ValidationAnswersAtTheEdges) {
    row("i-ok", "AAAA-AAAA", "2026-03-01T10:00:00+00:00");
    row("i-used", "BBBB-BBBB", "2026-03-09T10:00:00+00:00", 1);
    row("i-both", "CCCC-CCCC", "2026-02-01T10:00:00+00:00", 1);
    row("i-bad", "DDDD-DDDD", "2026-03-09 10:00:00");
    struct Case {
        const char* now;
        const char* code;
        std::optional<std::string> refusal;  // none: usable
    };
    // Expiry is inclusive: at exactly 10:00:00 the first code is still usable, and one nanosecond
    // later it is not. The third row is both used and expired and reports the use, so that check
    // comes first. The fourth lacks the T and the offset, and is refused as unreadable rather than
    // taken as expired.
    const Case cases[] = {
        {"2026-03-01T10:00:00+00:00", "AAAA-AAAA", std::nullopt},
        {"2026-03-01T10:00:00.000000001+00:00", "AAAA-AAAA", "Invitation has expired"},
        {"2026-03-01T10:00:01+00:00", "AAAA-AAAA", "Invitation has expired"},
        {"2026-03-01T10:00:00+00:00", "BBBB-BBBB", "Invitation has already been used"},
        {"2026-03-01T10:00:00+00:00", "CCCC-CCCC", "Invitation has already been used"},
        {"2026-03-01T10:00:00+00:00", "DDDD-DDDD", "Invalid expiration date"},
        {"2026-03-01T10:00:00+00:00", "ZZZZ-ZZZZ", "Invitation code not found"},
    };
    for (const auto& c : cases) {
        at(c.now);
        // The server form succeeds as a command even for a bad code and puts the refusal in its
        // error field, while the local form below fails the command itself.
        Json server = ok("local_sync_validate_invite_server", {{"code", c.code}});
        EXPECT_EQ(server["valid"], !c.refusal) << c.code << " " << c.now;
        EXPECT_EQ(server["error"], c.refusal ? Json(*c.refusal) : Json(nullptr)) << c.code;
        EXPECT_EQ(
            core::dump_compact(server).find(R"("organization_id":null,"organization_name":null,"online_devices":[])"),
            core::dump_compact(server).find("\"organization_id\""));
        core::Answer local = call("local_sync_validate_invite_local", {{"code", c.code}});
        if (!c.refusal) {
            EXPECT_TRUE(local.ok);
            EXPECT_EQ(local.value["code"], c.code);
        } else if (*c.refusal == "Invitation code not found") {
            // For the local form an unknown code is no failure: it answers null, unlike a used,
            // expired or unreadable one.
            EXPECT_TRUE(local.ok && local.value.is_null());
        } else {
            EXPECT_FALSE(local.ok);
            EXPECT_EQ(local.value, Json(*c.refusal)) << c.code;
            const char* code = *c.refusal == "Invitation has expired"             ? "INVITATION_EXPIRED"
                               : *c.refusal == "Invitation has already been used" ? "INVITATION_ALREADY_USED"
                                                                                  : "INVALID_EXPIRATION_DATE";
            EXPECT_EQ(local.code, code) << c.code;
        }
    }
}

TEST_F(Invitations, ConsumeIgnoresExpiryAndHasOneWinner) {
    at("2026-03-05T10:00:00+00:00");
    row("i-old", "EEEE-EEEE", "2026-03-01T10:00:00+00:00");
    // The code ran out four days before the pinned time and is still consumed. Expiry is refused
    // by the validating commands alone, so a caller who cares must validate first.
    EXPECT_TRUE(ok("local_sync_consume_invite", {{"code", "EEEE-EEEE"}, {"usedByDevice", "dev-1"}}).is_null());

    row("i-race", "FFFF-FFFF", "2026-03-09T10:00:00+00:00");
    std::atomic<int> winners{0}, losers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The loop counter is captured by value because it goes on changing while the threads run.
        threads.emplace_back([&, i] {
            core::Answer a = call("local_sync_consume_invite",
                                  {{"code", "ffff-ffff"}, {"usedByDevice", "dev-" + std::to_string(i)}});
            if (a.ok) {
                // Only the expected refusal counts as a loss. A thread that failed for another
                // reason, such as a busy database, lands in neither counter and makes the total of
                // seven fall short.
                ++winners;
            } else if (a.value == Json("Invitation not found or already used")) {
                ++losers;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(losers.load(), 7);
}

// An unused invitation expired within the week is kept, so that its joiner
// can still be told the code expired; one expired longer ago goes.
TEST_F(Invitations, CreateClearsLongExpiredUnusedOnesAndPendingListsOnlyLiveOnes) {
    at("2026-03-12T10:00:00+00:00");
    row("i-expired-long-ago", "FFFF-FFFF", "2026-03-05T10:59:59+00:00", 0, "dev-other");
    row("i-expired", "GGGG-GGGG", "2026-03-05T11:00:01+00:00", 0, "dev-other");
    row("i-expired-used", "HHHH-HHHH", "2026-03-01T10:00:00+00:00", 1);
    row("i-live-other", "JJJJ-JJJJ", "2026-03-16T10:00:00+00:00", 0, "dev-other");
    Json older = create();
    // The move of one hour decides the outcome. At the first create the week reaches back to
    // 10:00:00 on 5 March, so both expired rows stay; at the second it reaches back to 11:00:00,
    // which drops the one of 10:59:59 and keeps the one of 11:00:01. Both belong to dev-other, so
    // clearing is not limited to the creating device's rows.
    at("2026-03-12T11:00:00+00:00");
    Json newer = create();
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM sync_invitations WHERE id = 'i-expired-long-ago'"), 0);
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM sync_invitations WHERE id = 'i-expired'"), 1);
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM sync_invitations WHERE id = 'i-expired-used'"), 1);
    Json pending = ok("local_sync_get_pending_invites", {{"deviceId", "dev-host"}});
    // Newest first, and only dev-host's own: the live row of dev-other is left out, as is
    // dev-host's used one.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["id"], newer["id"]);
    EXPECT_EQ(pending[1]["id"], older["id"]);
}

TEST_F(Invitations, JoinKeepsAnyCodeForTheNextConnection) {
    EXPECT_TRUE(ok("local_sync_join_with_invite", {{"inviteCode", "no such code"}}).is_null());
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    auto slot = owner->slot.read();
    // The text is stored exactly as typed, with no lookup and no check of its form.
    EXPECT_EQ(slot->coordinator->read()->pending_invite_code, "no such code");
}

TEST_F(Invitations, PeerAuthSecretIsTheNewestUse) {
    auto add = [&](const std::string& id, const std::optional<std::string>& used_at, const std::string& secret) {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, is_used, used_at, "
                "used_by_device, auth_secret_b64) VALUES (?, ?, 'h', '2026-01-01T00:00:00+00:00', 1, ?, 'dev-x', ?)")
            .bind(1, id)
            .bind(2, "C-" + id)
            .bind(3, used_at)
            .bind(4, secret)
            .run();
    };
    // Each secret is one letter repeated 32 times, so its first byte tells which row was chosen.
    auto secret_of = [](char fill) { return core::base64_encode(std::string(32, fill)); };
    add("a", "2026-03-01T10:00:00+00:00", secret_of('a'));
    add("b", "2026-03-02T10:00:00+00:00", secret_of('b'));
    // A used row without a time of use must not win, although it was added last and has the
    // greatest id so far.
    add("c", std::nullopt, secret_of('c'));
    auto got = lan::peer_auth_secret_for_device(*pool_, "dev-x");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], 'b');
    // A tie on used_at goes to the greater id.
    add("d", "2026-03-02T10:00:00+00:00", secret_of('d'));
    EXPECT_EQ((*lan::peer_auth_secret_for_device(*pool_, "dev-x"))[0], 'd');
    EXPECT_FALSE(lan::peer_auth_secret_for_device(*pool_, "dev-unknown"));

    // This row is the newest use but its secret is too short. The lookup then answers nothing; it
    // does not fall back to the valid secret of row d.
    add("e", "2026-03-03T10:00:00+00:00", core::base64_encode(std::string(16, 'e')));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lan::peer_auth_secret_for_device(*pool_, "dev-x"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[local_sync] Rejecting peer auth secret of wrong length: 16 bytes (expected 32)\n");
}

}  // namespace
}  // namespace talvenora::testing
