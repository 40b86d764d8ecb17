// Admission on a real organization database: the way a device takes, each
// proof and each refusal with its frame, its record and its error text. The
// ways and refusals are driven over 127.0.0.1 against the real server; the
// transcript, the proofs, the trust outcomes and the refusal texts are
// checked on their own.
#include "lan/net/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/labels.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/server.hpp"
#include "lan_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/scripted_follower.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::testing {
namespace {

using lan::AdmissionReason;
using lan::wire::HandshakePayload;
namespace wire = lan::wire;

// Drives a host's admission check from the follower's side and compares the reply, the refusal
// kept in the shared server state and the captured log. A test first arranges database rows, then
// builds a handshake, and completes it inside the callback of admit(), because proofs and
// signatures need the challenge of the connection being served. The tests without the fixture call
// the transcript, proof, trust and refusal text functions directly. Timestamps, assertions and
// expiry dates are placed around kNow, which the fixture's clock also returns until a test moves
// it.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15
const std::string kOrg = "org-a";
const std::string kOwnId = "dev-host";

std::string b64(const crypto::PublicKey& key) {
    return core::base64_encode(key.data(), key.size());
}

// What a scripted follower met after sending its handshake.
struct Outcome {
    // At most one of ack and error is set. Both stay empty when no challenge arrived or the first
    // reply was neither of the two.
    std::optional<wire::HandshakeAckPayload> ack;
    std::optional<wire::ErrorPayload> error;
    std::optional<lan::ConnectedClient> registered;  // the server's record of an admitted device
    std::string log;                                 // the server's standard error meanwhile
};

// Runs a real server on the loopback address over the fixture's database pool. Connection data
// such as challenge_ is overwritten by each call of admit(), so tests make one connection at a
// time.
class Admission : public LanFixture {
protected:
    void SetUp() override {
        LanFixture::SetUp();
        now_ = kNow;
        // The lambda reads now_ at each call, so a test that assigns now_ also moves the time the
        // running server sees.
        core::Clock::set_source([this] { return core::TimePoint(std::chrono::seconds(now_.load())); });
        state_ = lan::make_server_state(pool_);
        {
            // The block ends the write lock before the server is started on the same state.
            auto s = state_->write();
            // This is the public half of the key FakeCloud signs with; without it the tokens made
            // by assertion() would not verify.
            s->verifying_key = *crypto::decode_public_key_b64(FakeCloud::device_identity_public_key());
            // The state gets only the public key. The secret stays in the fixture, so a test can
            // act as this very computer by proving with own_secret_.
            s->own_device_public_key = crypto::x25519_public_key(own_secret_);
        }
        lan::ServerConfig config;
        config.runtime = &app_->runtime;
        config.own_device_id = kOwnId;
        config.org_hash = org_hash();
        config.bind_address = "127.0.0.1";
        config.state = state_;
        config.roster_interval = std::chrono::milliseconds(0);
        config.attachment_interval = std::chrono::milliseconds(0);
        server_ = lan::LanServer::start(std::move(config));
    }
    void TearDown() override {
        // The server has to stop before the clock source goes, because its threads may still ask
        // for the time, and before the base class takes down the runtime it was given.
        if (server_) server_->stop();
        server_.reset();
        core::Clock::set_source(nullptr);
        LanFixture::TearDown();
    }

    std::string org_hash() const { return core::short_hash(kOrg); }

    // Signs an identity token that expires an hour after kNow. Without a key the claim is left out
    // altogether, which the trust check treats differently from a claim naming another key. iat
    // matters as well, since it is weighed against the time of a stored pin.
    std::string assertion(const std::string& device, const std::string& user, std::int64_t iat,
                          std::optional<std::string> key, const std::string& org = kOrg) {
        Json claims = {
            {"device_id", device}, {"user_id", user}, {"organization_id", org}, {"iat", iat}, {"exp", kNow + 3600}};
        if (key) claims["device_public_key"] = *key;
        return FakeCloud::sign_device_identity(core::dump_compact(claims));
    }
    void member(const std::string& user, const std::string& status = "active") {
        sql("INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES ('" +
            user + "', 'x@y', 'X', 'staff', '" + status + "', '2027-01-01')");
    }
    // The row's id is the device id. A stored_assertion of nullopt is bound as NULL, so the host
    // then has no identity token of its own on file for the device.
    void directory(const std::string& device, const std::string& user, const std::string& key,
                   std::optional<std::string> stored_assertion, bool deleted = false, bool verified = true) {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_assertion, is_deleted, "
                "identity_verified) VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, device)
            .bind(2, user)
            .bind(3, key)
            .bind(4, stored_assertion)
            .bind(5, deleted ? 1 : 0)
            .bind(6, verified ? 1 : 0)
            .step();
    }
    // used_by drives three columns together: with a device the row has a use time, that device and
    // is_used 1; without one it is an open invitation. The default expiry lies within a day after
    // kNow, so a code is valid unless a test says otherwise.
    void invitation(const std::string& id, const std::string& code, std::optional<std::string> used_by,
                    std::optional<std::string> secret, std::optional<std::string> revoked_at = std::nullopt,
                    const std::string& expires_at = "2027-01-16T00:00:00+00:00") {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_at, used_by_device, "
                "is_used, auth_secret_b64, revoked_at) VALUES (?, ?, 'dev-host', ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, code)
            .bind(3, expires_at)
            .bind(4, used_by ? std::optional<std::string>("2027-01-14T00:00:00+00:00") : std::nullopt)
            .bind(5, used_by)
            .bind(6, used_by ? 1 : 0)
            .bind(7, secret)
            .bind(8, revoked_at)
            .step();
    }

    // A handshake with a rekey key, so that the ack shows whether the device
    // was admitted as a known one (only a known device gets the sealed key).
    HandshakePayload handshake(const std::string& device) {
        // The result is in step with the pinned clock and carries neither proof nor signature;
        // sent as it is, it shows what the host does with a bare claim.
        HandshakePayload h;
        h.device_id = device;
        h.org_hash = org_hash();
        h.protocol_version = "2";
        h.auth_timestamp = kNow;
        h.supports_encryption = true;
        h.rekey_pubkey_b64 = crypto::device_public_key_b64(rekey_secret_);
        return h;
    }
    // Both proofs are over the challenge and admission key of the connection
    // being served, so they are made once the follower has read them.
    std::string transcript(const HandshakePayload& h) { return lan::handshake_transcript(h, challenge_); }
    // Call this after the fields the transcript covers have their final values, because a later
    // change makes the proof fail. Several cases do that on purpose.
    void prove(HandshakePayload& h, const crypto::Key32& secret) {
        h.device_key_proof_b64 = lan::device_key_proof(secret, admission_key_b64_, transcript(h));
    }
    // Signs with the secret of an invitation instead of a device key. The same order applies: a
    // case that changes the timestamp has to sign again.
    void sign(HandshakePayload& h, const std::string& secret) {
        h.auth_signature_b64 = lan::handshake_signature(secret, transcript(h));
    }

    // Connects a scripted follower, lets `finish` complete the handshake
    // against the connection's challenge, sends it and reads what comes back.
    // An admitted follower leaves again, and its registration is gone before
    // this returns.
    Outcome admit(HandshakePayload h, const std::function<void(HandshakePayload&)>& finish = {}) {
        // The handshake is taken by value, so the proof added for this connection does not reach
        // the caller's copy, which can be sent again on a new connection.
        Outcome out;
        ScriptedFollower f(server_->port());
        auto challenge = f.read_as<wire::HandshakeChallengePayload>();
        EXPECT_TRUE(challenge);
        if (!challenge) return out;
        // Must be stored before finish runs, since transcript() and prove() read these two
        // members.
        challenge_ = challenge->challenge_b64;
        admission_key_b64_ = challenge->admission_pubkey_b64.value_or("");
        if (finish) finish(h);
        // Capture starts just before the handshake is sent, so the log belongs to this attempt and
        // not to an earlier one.
        talvenora::testing::StderrCapture captured;
        f.send(h);
        auto first = f.read();
        if (first && std::holds_alternative<wire::HandshakeAckPayload>(*first)) {
            out.ack = std::get<wire::HandshakeAckPayload>(*first);
            // The ack can arrive before the server has completed its entry, so this waits until
            // the entry has a frame queue. The entry is copied because closing the connection
            // removes it.
            EXPECT_TRUE(await([&] {
                auto s = state_->read();
                auto c = s->connections.find(h.device_id);
                if (c == s->connections.end() || !c->second.frame_queue) return false;
                out.registered = c->second;
                return true;
            }));
            f.close();
            // Waiting for an empty connection table keeps a following attempt under the same
            // device id from meeting the old registration.
            EXPECT_TRUE(await([&] { return state_->read()->connections.empty(); }));
        } else if (first && std::holds_alternative<wire::ErrorPayload>(*first)) {
            out.error = std::get<wire::ErrorPayload>(*first);
            EXPECT_TRUE(f.ended_within());  // the server logs its line before it closes
        }
        out.log = captured.take();
        return out;
    }
    // The refusal's frame, record, reason and logged error text agree;
    // returns the frame's message.
    std::string expect_refused(const Outcome& o, const std::string& device, const std::string& reason,
                               const std::string& error) {
        EXPECT_FALSE(o.ack);
        EXPECT_TRUE(o.error);
        // Without an error frame there is nothing to compare further, and reading it would be
        // undefined.
        if (!o.error) return {};
        EXPECT_EQ(o.error->code, "UNAUTHORIZED");
        EXPECT_EQ(o.error->details, Json({{"admission", reason}}));
        // The follower's port differs from run to run, so only the part before it is matched.
        EXPECT_NE(o.log.find("[LocalSync] Connection error from 127.0.0.1:"), std::string::npos) << o.log;
        // The leading colon and the closing line break pin the whole error text, so a longer or
        // shorter message does not pass.
        EXPECT_NE(o.log.find(": " + error + "\n"), std::string::npos) << o.log;
        // An attempt not signed with the device's key is listed as a claim of
        // its id, apart from the device's own entry.
        const bool claimed = error.find("a device claiming to be " + device) != std::string::npos;
        auto s = state_->read();
        // A claim of "d" is filed under "claimed|d" and a proven attempt under "d", so a stranger
        // using a device's name does not overwrite what is recorded for the device itself.
        auto it = s->admission_refusals.find(claimed ? "claimed|" + device : device);
        EXPECT_NE(it, s->admission_refusals.end()) << device << (claimed ? " (claimed)" : "");
        if (it != s->admission_refusals.end()) {
            EXPECT_EQ(it->second.reason, reason);
            EXPECT_EQ(it->second.device_id, device);
            EXPECT_EQ(it->second.claimed, claimed);
        }
        return o.error->message;
    }

    // Polls until the condition holds or 20 seconds have passed, and checks the condition at least
    // once. The condition is run again on each round, so it should take its lock inside and
    // release it on return; otherwise the server could not make progress.
    template <class F>
    static bool await(F condition) {
        // The steady clock is used because core::Clock stands still in these tests and would never
        // reach a deadline.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Atomic because the test thread writes it while server threads read it through the clock
    // source.
    std::atomic<std::int64_t> now_{kNow};
    lan::SharedServerState state_;
    std::shared_ptr<lan::LanServer> server_;
    // Belongs to the latest connection. A proof made outside the callback of admit() would be over
    // an old challenge, or over none.
    std::string challenge_;
    std::string admission_key_b64_;
    crypto::Key32 own_secret_ = crypto::random_key_32();
    crypto::Key32 device_secret_ = crypto::random_key_32();
    crypto::Key32 rekey_secret_ = crypto::random_key_32();
    // Computed from device_secret_, so it has to be declared after it: members are initialised in
    // the order of their declaration.
    std::string device_key_ = crypto::device_public_key_b64(device_secret_);
};

TEST(Transcript, LayoutWithoutTimestampAndRekeyKey) {
    HandshakePayload h;
    h.device_id = "d";
    h.org_hash = "oh";
    h.protocol_version = "2";
    std::string expected(crypto::labels::kLanHandshakeLabel);
    // After the label, each field is a four-byte big-endian length followed by its text. A missing
    // timestamp and encryption switched off are both written as "0", and the single zero byte at
    // the end says that there is no rekey key. Explicit sizes are needed because the literals
    // contain zero bytes, and the split literals keep a digit from joining the octal escape before
    // it: "\1" followed by "0" would otherwise be read as "\10".
    expected += std::string("\0\0\0\1d", 5) + std::string("\0\0\0\2oh", 6) +
                std::string(
                    "\0\0\0\1"
                    "0",
                    5) +
                std::string("\0\0\0\3abc", 7) +
                std::string(
                    "\0\0\0\1"
                    "2",
                    5) +
                std::string(
                    "\0\0\0\1"
                    "0",
                    5) +
                std::string("\0", 1);
    EXPECT_EQ(lan::handshake_transcript(h, "abc"), expected);

    h.auth_timestamp = -5;
    h.rekey_pubkey_b64 = "k";
    // Skips the label and the first two fields, which are unchanged: 4 + 1 bytes for "d" and 4 + 2
    // for "oh". The timestamp -5 is written as two characters of text, and a rekey key is
    // announced by a byte of 1 before its length and value.
    EXPECT_EQ(lan::handshake_transcript(h, "abc").substr(crypto::labels::kLanHandshakeLabel.size() + 5 + 6),
              std::string("\0\0\0\2-5", 6) + std::string("\0\0\0\3abc", 7) +
                  std::string("\0\0\0\1"
                              "2",
                              5) +
                  std::string("\0\0\0\1"
                              "0",
                              5) +
                  std::string("\1\0\0\0\1k", 6));
}

TEST(Transcript, EveryFieldChangesIt) {
    HandshakePayload base;
    base.device_id = "d";
    base.org_hash = "oh";
    base.protocol_version = "2";
    base.auth_timestamp = 10;
    base.supports_encryption = true;
    const std::string t = lan::handshake_transcript(base, "c");
    // Each edit is applied to a fresh copy of base. An empty rekey key has to differ from an
    // absent one, which the presence byte ensures. The last edit turns "d" and "oh" into "do" and
    // "h": joined, both give "doh", and only the length prefixes tell them apart.
    std::vector<std::function<void(HandshakePayload&)>> edits = {
        [](auto& h) { h.device_id = "e"; },
        [](auto& h) { h.org_hash = "oi"; },
        [](auto& h) { h.auth_timestamp = 11; },
        [](auto& h) { h.protocol_version = "3"; },
        [](auto& h) { h.supports_encryption = false; },
        [](auto& h) { h.rekey_pubkey_b64 = ""; },
        // A byte moved between neighbouring fields must not give the same bytes.
        [](auto& h) { h.device_id = "do", h.org_hash = "h"; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        HandshakePayload h = base;
        edits[i](h);
        EXPECT_NE(lan::handshake_transcript(h, "c"), t) << i;
    }
    // The challenge is covered too, so a proof recorded on one connection does not fit another.
    EXPECT_NE(lan::handshake_transcript(base, "d"), t);
}

TEST(Proofs, TagLengthsSwappedSaltAndZeroAgreement) {
    const std::string t = "transcript";
    auto mac = crypto::hmac_sha256("key", t);
    const std::string tag(crypto::as_view(mac));
    EXPECT_TRUE(lan::verify_hmac_tag("key", t, tag));
    EXPECT_FALSE(lan::verify_hmac_tag("key", t + "x", tag));
    // The tag must be exactly 32 bytes. A correct prefix of 31 is refused, and so is the full tag
    // with a byte added.
    EXPECT_FALSE(lan::verify_hmac_tag("key", t, tag.substr(0, 31)));
    EXPECT_FALSE(lan::verify_hmac_tag("key", t, tag + "x"));

    crypto::Key32 device = crypto::random_key_32();
    auto pair = lan::make_admission_key_pair();
    const crypto::PublicKey device_public = crypto::x25519_public_key(device);
    // The device combines its secret with the admission public key, and the verifier its admission
    // secret with the device's public key. X25519 gives both the same shared secret, so the proof
    // key itself never has to be sent.
    auto proof = lan::device_key_proof(device, b64(pair.public_key), t);
    ASSERT_TRUE(proof);
    auto raw = *core::base64_decode(*proof);
    EXPECT_TRUE(lan::verify_device_key_proof(device_public, crypto::as_view(raw), pair.secret, pair.public_key, t));
    // The same MAC under a key whose salt halves are swapped does not verify.
    auto shared = crypto::x25519_shared(device, pair.public_key);
    // The two public keys are passed in the reverse of the order used by a real proof. The shared
    // secret is still the right one, so the order of the salt alone decides that the check fails.
    crypto::Key32 swapped = lan::admission_proof_key(*shared, device_public, pair.public_key);
    auto wrong = crypto::hmac_sha256(crypto::as_view(swapped.bytes), t);
    EXPECT_FALSE(lan::verify_device_key_proof(device_public, crypto::as_view(wrong), pair.secret, pair.public_key, t));
    // An admission key of the all-zero point gives no proof; a short one none either.
    EXPECT_FALSE(lan::device_key_proof(device, b64(crypto::PublicKey{}), t));
    // "AAAA" is valid base64 but decodes to three bytes, far short of a 32-byte key.
    EXPECT_FALSE(lan::device_key_proof(device, "AAAA", t));
}

TEST(Trust, Outcomes) {
    using K = lan::TrustOutcome::Kind;
    const std::string a = crypto::device_public_key_b64(crypto::random_key_32());
    const std::string b = crypto::device_public_key_b64(crypto::random_key_32());
    auto claims = [](std::optional<std::string> key, std::int64_t iat) {
        crypto::DeviceIdentityClaims c;
        c.device_id = "d";
        c.iat = iat;
        c.device_public_key = std::move(key);
        return std::optional(c);
    };
    const std::optional<crypto::DeviceIdentityClaims> none;
    struct Case {
        const char* name;
        std::string presented;
        std::optional<crypto::LanPin> pin;
        std::optional<crypto::DeviceIdentityClaims> claims;
        K kind;
        // Compared only when the outcome is Trusted; the other rows carry 0 as a filler.
        std::int64_t at;
    };
    // Without a pin, readable claims decide, and a key they name must equal the presented one.
    // With a pin, the same key still needs claims, and the later of the two times is kept: a pin
    // of 9 and claims of 5 give 9, a pin of 3 gives 5. Moving to a different key takes claims that
    // name it and are strictly newer than the pin: 5 against 3 is enough, 5 against 5 is not.
    const Case cases[] = {
        {"undecodable key", "abc", std::nullopt, claims(std::nullopt, 5), K::NotVerified, 0},
        {"no pin, no claims", a, std::nullopt, none, K::NotVerified, 0},
        {"no pin, claims without key", a, std::nullopt, claims(std::nullopt, 5), K::Trusted, 5},
        {"no pin, matching claims", " " + a + "\n", std::nullopt, claims(a, 5), K::Trusted, 5},
        {"no pin, claims name another key", a, std::nullopt, claims(b, 5), K::AssertionMismatch, 0},
        {"no pin, claims key undecodable", a, std::nullopt, claims("zz", 5), K::AssertionMismatch, 0},
        {"pin, no claims", a, crypto::LanPin{a, 3}, none, K::NotVerified, 0},
        {"pin equal, older claims", a, crypto::LanPin{a, 9}, claims(a, 5), K::Trusted, 9},
        {"pin equal, newer claims without key", a, crypto::LanPin{a, 3}, claims(std::nullopt, 5), K::Trusted, 5},
        {"pin equal, claims mismatch", a, crypto::LanPin{a, 3}, claims(b, 5), K::KeyChanged, 0},
        {"pin differs, no claims", b, crypto::LanPin{a, 3}, none, K::KeyChanged, 0},
        {"pin differs, newer matching claims", b, crypto::LanPin{a, 3}, claims(b, 5), K::Trusted, 5},
        {"pin differs, matching claims of the pin's time", b, crypto::LanPin{a, 5}, claims(b, 5), K::KeyChanged, 0},
        {"pin differs, newer claims without key", b, crypto::LanPin{a, 3}, claims(std::nullopt, 5), K::KeyChanged, 0},
        {"unreadable pin counts as none", a, crypto::LanPin{"zz", 3}, claims(a, 5), K::Trusted, 5},
    };
    for (const auto& c : cases) {
        auto out = lan::check_device_key_trust(c.presented, c.pin, c.claims);
        EXPECT_EQ(out.kind, c.kind) << c.name;
        if (c.kind == K::Trusted) {
            // The trusted key comes back trimmed: one case presents the key with a space before it
            // and a line break after it and expects the bare key.
            EXPECT_EQ(out.key, a == core::trim(c.presented) ? a : b) << c.name;
            EXPECT_EQ(out.trusted_at, c.at) << c.name;
        }
    }
}

TEST(Refusals, TextForEveryReasonAndForAnUnknownOne) {
    for (const char* r : {"not_admitted", "key_proof_failed", "revoked", "identity_not_verified", "key_not_trusted",
                          "not_active_member", "clock_out_of_step"})
        EXPECT_EQ(lan::admission_refusal_text(r),
                  std::string("ADMISSION_REFUSED:") + r + ": the device hosting sync did not let this device in");
    // Reasons outside the list are reported as "refused" and their text is not passed on. The
    // match is case-sensitive, so "Revoked" counts as unknown.
    for (const char* r : {"", "Revoked", "other"})
        EXPECT_EQ(lan::admission_refusal_text(r),
                  "ADMISSION_REFUSED:refused: the device hosting sync did not let this device in");
}

TEST_F(Admission, KeepsTheLatestRefusalOfTwentyDevices) {
    for (int i = 0; i < 20; ++i) {
        // Moving the clock one second per device gives the refusals distinct times, so it is
        // certain which one is the oldest later on.
        now_ = kNow + i;
        HandshakePayload h = handshake("d" + std::to_string(i));
        h.auth_timestamp = kNow + i;
        ASSERT_TRUE(admit(h).error) << i;
    }
    // A device refused again keeps one entry and displaces nobody.
    now_ = kNow + 30;
    HandshakePayload again = handshake("d0");
    // This timestamp is 301 seconds behind the moved clock. The device has no directory row and
    // proves nothing, so the answer is still not_admitted and tells it nothing about the host's
    // clock.
    again.auth_timestamp = kNow + 30 - 301;
    expect_refused(admit(again), "d0", "not_admitted", "Unauthorized peer: a device claiming to be d0 (not_admitted)");
    {
        auto s = state_->read();
        ASSERT_EQ(s->admission_refusals.size(), 20u);
        // The repeated refusal took the new time, kNow + 30, in place of the first one at kNow.
        // That makes d1, refused at kNow + 1, the oldest entry.
        EXPECT_EQ(s->admission_refusals.at("claimed|d0").refused_at, "2027-01-15T08:00:30+00:00");
    }
    // A twenty-first device pushes out the oldest refusal (now d1's).
    now_ = kNow + 31;
    HandshakePayload last = handshake("d20");
    last.auth_timestamp = kNow + 31;
    expect_refused(admit(last), "d20", "not_admitted", "Unauthorized peer: a device claiming to be d20 (not_admitted)");
    auto s = state_->read();
    EXPECT_EQ(s->admission_refusals.size(), 20u);
    // The table stays at 20 entries: d1 makes room for d20, while d0 survives because its second
    // refusal renewed its time.
    EXPECT_FALSE(s->admission_refusals.contains("claimed|d1"));
    EXPECT_TRUE(s->admission_refusals.contains("claimed|d0"));
    EXPECT_TRUE(s->admission_refusals.contains("claimed|d20"));
}

TEST_F(Admission, OwnDeviceIdNeedsThisComputersDeviceKey) {
    // The host's own id gives no right to enter by itself: without a proof it is handled like a
    // claim by a stranger.
    auto bare = admit(handshake(kOwnId));
    EXPECT_EQ(expect_refused(bare, kOwnId, "key_proof_failed",
                             "Unauthorized peer: a device claiming to be dev-host (key_proof_failed)"),
              "Device not authorized for this organization");
    // Another computer's key does not do.
    expect_refused(admit(handshake(kOwnId), [&](auto& h) { prove(h, device_secret_); }), kOwnId, "key_proof_failed",
                   "Unauthorized peer: a device claiming to be dev-host (key_proof_failed)");

    // The host's public key is in the server state, so this way needs no directory row and no
    // invitation. No user is recorded for it either.
    auto a = admit(handshake(kOwnId), [&](auto& h) { prove(h, own_secret_); });
    ASSERT_TRUE(a.ack);
    EXPECT_FALSE(a.ack->sealed_org_key_b64);  // not a known device
    ASSERT_TRUE(a.registered);
    EXPECT_FALSE(a.registered->user_id);
    // Registration clears what was refused under its id.
    EXPECT_FALSE(state_->read()->admission_refusals.contains(kOwnId));
    EXPECT_FALSE(state_->read()->admission_refusals.contains(std::string("claimed|") + kOwnId));
}

TEST_F(Admission, DirectoryWay) {
    member("u1");
    // This member is known but not active, so a device of theirs can pass the identity and key
    // checks and still be turned away.
    member("u-gone", "removed");
    const std::string other_key = crypto::device_public_key_b64(crypto::random_key_32());
    crypto::Key32 new_secret = crypto::random_key_32();
    const std::string new_key = crypto::device_public_key_b64(new_secret);

    // A case acts at three moments: arrange fills the database, edit changes the handshake before
    // the proof is made, and after changes it once the proof exists. A field changed in edit is
    // covered by the proof; changed in after, it breaks it.
    struct Case {
        const char* name;
        std::function<void()> arrange;                 // rows for device "d"
        std::function<void(HandshakePayload&)> edit;   // before the proof
        std::function<void(HandshakePayload&)> after;  // after the proof
        const char* reason;                            // nullptr: admitted
    };
    auto nothing = [](HandshakePayload&) {};
    auto row = [&](std::optional<std::string> stored) {
        // stored is captured by copy because the parameter of the outer lambda is gone when the
        // case runs; the other names belong to the test and outlive the call.
        return [&, stored] { directory("d", "u1", device_key_, stored); };
    };
    // Issued ten seconds before kNow, which leaves room for a pin that is newer than the
    // assertion.
    const std::string good = assertion("d", "u1", kNow - 10, device_key_);
    const Case cases[] = {
        {"valid stored assertion", row(good), nothing, nothing, nullptr},
        {"assertion sent in the handshake", row(std::nullopt), [&](auto& h) { h.identity_assertion = good; }, nothing,
         nullptr},
        {"drift 300 s ahead", row(good), [](auto& h) { h.auth_timestamp = kNow + 300; }, nothing, nullptr},
        {"drift 300 s behind", row(good), [](auto& h) { h.auth_timestamp = kNow - 300; }, nothing, nullptr},
        {"drift 301 s ahead", row(good), [](auto& h) { h.auth_timestamp = kNow + 301; }, nothing, "clock_out_of_step"},
        {"drift 301 s behind", row(good), [](auto& h) { h.auth_timestamp = kNow - 301; }, nothing, "clock_out_of_step"},
        {"far-off timestamp", row(good), [](auto& h) { h.auth_timestamp = INT64_MIN; }, nothing, "clock_out_of_step"},
        {"no timestamp, before the directory", [] {}, [](auto& h) { h.auth_timestamp.reset(); }, nothing,
         "key_proof_failed"},
        {"no directory row", [] {}, nothing, nothing, "not_admitted"},
        {"no proof", row(good), nothing, [](auto& h) { h.device_key_proof_b64.reset(); }, "key_proof_failed"},
        {"proof not base64", row(good), nothing, [](auto& h) { h.device_key_proof_b64 = "!!"; }, "key_proof_failed"},
        {"proof of 31 bytes", row(good), nothing,
         [](auto& h) {
             // The first 31 bytes are those of a correct proof, so only the length can be the
             // ground for refusal.
             auto raw = *core::base64_decode(*h.device_key_proof_b64);
             h.device_key_proof_b64 = core::base64_encode(raw.data(), 31);
         },
         "key_proof_failed"},
        {"proof of 33 bytes", row(good), nothing,
         [](auto& h) {
             auto raw = *core::base64_decode(*h.device_key_proof_b64);
             raw.push_back(0);
             h.device_key_proof_b64 = core::base64_encode(raw.data(), raw.size());
         },
         "key_proof_failed"},
        {"field changed after the proof", row(good), nothing, [](auto& h) { h.supports_encryption = false; },
         "key_proof_failed"},
        {"directory key is the all-zero point: an all-zero shared secret",
         [&] { directory("d", "u1", b64(crypto::PublicKey{}), assertion("d", "u1", kNow - 10, std::nullopt)); },
         nothing, nothing, "key_proof_failed"},
        {"deleted directory row", [&] { directory("d", "u1", device_key_, good, true); }, nothing, nothing, "revoked"},
        {"revoked invitation, valid code presented",
         [&] {
             directory("d", "u1", device_key_, good);
             // The revoked invitation outweighs both the valid directory row and the open code the
             // device presents. Another invitation does not bring a revoked device back in.
             invitation("i-r", "REVOKED1", "d", "c2VjcmV0", "2027-01-10T00:00:00+00:00");
             invitation("i-open", "OPENCODE", std::nullopt, std::nullopt);
         },
         [](auto& h) { h.invite_code = "OPEN-CODE"; }, nothing, "revoked"},
        {"no assertion at all", row(std::nullopt), nothing, nothing, "identity_not_verified"},
        {"assertion of another organization", row(assertion("d", "u1", kNow - 10, device_key_, "org-b")), nothing,
         nothing, "identity_not_verified"},
        {"assertion of another user", row(assertion("d", "u2", kNow - 10, device_key_)), nothing, nothing,
         "identity_not_verified"},
        {"assertion naming another key: proof with the row's key", row(assertion("d", "u1", kNow - 10, other_key)),
         nothing, nothing, "key_proof_failed"},
        {"pin of another key, older assertion",
         [&] {
             directory("d", "u1", device_key_, good);
             // The pin names another key and has the time kNow, while the assertion dates from
             // kNow - 10. An older assertion cannot replace a pin, so the device is refused
             // although its proof is correct.
             sql("INSERT INTO settings (key, value) VALUES ('device_key_pin:lan:d', '{\"key\":\"" + other_key +
                 "\",\"iat\":" + std::to_string(kNow) + "}')");
         },
         nothing, nothing, "key_not_trusted"},
        {"member no longer active",
         [&] { directory("d", "u-gone", device_key_, assertion("d", "u-gone", kNow - 10, device_key_)); }, nothing,
         nothing, "not_active_member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pins are removed as well as rows, so that a key trusted in one case cannot decide the
        // next.
        sql("DELETE FROM org_device_keys; DELETE FROM sync_invitations; DELETE FROM settings WHERE key LIKE "
            "'device_key_pin:%'");
        c.arrange();
        HandshakePayload h = handshake("d");
        c.edit(h);
        // The proof is made here and not earlier, because the challenge is known only once the
        // follower has connected.
        auto o = admit(h, [&](HandshakePayload& sent) {
            prove(sent, device_secret_);
            c.after(sent);
        });
        if (!c.reason) {
            ASSERT_TRUE(o.ack) << o.log;
            EXPECT_TRUE(o.ack->sealed_org_key_b64);  // a known device
            ASSERT_TRUE(o.registered);
            EXPECT_EQ(o.registered->user_id, "u1");
            continue;
        }
        // Only what comes after a valid proof is the device's own refusal.
        const std::string reason = c.reason;
        // Where the proof failed or no way in was found, the log speaks of "a device claiming to
        // be d"; the remaining reasons are reached after the key is proven and name "device d".
        // expect_refused() picks the entry it looks up from that same wording.
        const bool proven = reason != "key_proof_failed" && reason != "not_admitted";
        EXPECT_EQ(expect_refused(o, "d", c.reason,
                                 std::string("Unauthorized peer: ") +
                                     (proven ? "device d" : "a device claiming to be d") + " (" + c.reason + ")"),
                  "Device not authorized for this organization");
    }

    // An assertion naming a new key: the proof must be made with that key.
    sql("DELETE FROM org_device_keys");
    // The directory row still has the old key, but its signed assertion names the new one, and the
    // signed key is the one the proof is checked against.
    directory("d", "u1", device_key_, assertion("d", "u1", kNow - 10, new_key));
    EXPECT_TRUE(admit(handshake("d"), [&](auto& h) { prove(h, new_secret); }).ack);

    // Two valid assertions of equal iat: the handshake's decides the key.
    sql("DELETE FROM org_device_keys");
    directory("d", "u1", device_key_, assertion("d", "u1", kNow - 10, device_key_));
    // The stored assertion names the old key and the one sent names the new key, both with the
    // time kNow - 10. A proof with the new key is admitted and one with the old key is not.
    HandshakePayload h = handshake("d");
    h.identity_assertion = assertion("d", "u1", kNow - 10, new_key);
    EXPECT_TRUE(admit(h, [&](auto& sent) { prove(sent, new_secret); }).ack);
    expect_refused(admit(h, [&](auto& sent) { prove(sent, device_secret_); }), "d", "key_proof_failed",
                   "Unauthorized peer: a device claiming to be d (key_proof_failed)");
}

TEST_F(Admission, InvitationWays) {
    // A fixed secret of 32 bytes; the case with only its first 16 bytes shows that a short one is
    // treated like none.
    const std::string secret(32, 's');
    const std::string secret_b64 = core::base64_encode(reinterpret_cast<const std::uint8_t*>(secret.data()), 32);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Runs after the handshake was signed, so a case that wants a valid signature over its
        // change has to call sign() again.
        std::function<void(HandshakePayload&)> edit;  // after signing
        const char* reason;                           // nullptr: admitted
        const char* message;
        const char* error;
        // Whether the ack should carry the sealed key. It is false for a device that joins with a
        // fresh code, since the host does not know it yet.
        bool known = true;
    };
    auto used = [&](std::optional<std::string> s) { return [&, s] { invitation("i-1", "USEDCODE", "d", s); }; };
    auto nothing = [](HandshakePayload&) {};
    const Case cases[] = {
        {"used invitation, signed", used(secret_b64), nothing, nullptr, "", ""},
        {"drift 300 s", used(secret_b64),
         [&](auto& h) {
             // The timestamp is part of the transcript, so the signature made before this change
             // no longer fits and is replaced.
             h.auth_timestamp = kNow - 300;
             sign(h, secret);
         },
         nullptr, "", ""},
        {"no secret on file", used(std::nullopt), nothing, "key_proof_failed",
         "This device cannot prove its identity. Create a new invite code for it on the device hosting sync.",
         "No usable handshake secret for a device claiming to be d"},
        {"secret of 16 bytes", used(core::base64_encode(reinterpret_cast<const std::uint8_t*>(secret.data()), 16)),
         nothing, "key_proof_failed",
         "This device cannot prove its identity. Create a new invite code for it on the device hosting sync.",
         "No usable handshake secret for a device claiming to be d"},
        {"unsigned", used(secret_b64), [](auto& h) { h.auth_signature_b64.reset(); }, "key_proof_failed",
         "Handshake signature required", "Unsigned handshake from a device claiming to be d (signature required)"},
        {"no timestamp", used(secret_b64), [](auto& h) { h.auth_timestamp.reset(); }, "key_proof_failed",
         "Handshake signature required", "Unsigned handshake from a device claiming to be d (signature required)"},
        {"drift 301 s, signed", used(secret_b64),
         [&](auto& h) {
             // Signed again so that the signature is correct and the drift of 301 seconds is the
             // one thing wrong.
             h.auth_timestamp = kNow + 301;
             sign(h, secret);
         },
         "clock_out_of_step", "Handshake timestamp out of range",
         "Handshake timestamp drift: ours=1800000000, theirs=1800000301"},
        {"signature not base64", used(secret_b64), [](auto& h) { h.auth_signature_b64 = "@@"; }, "key_proof_failed",
         "Invalid signature encoding", "Invalid handshake signature encoding from a device claiming to be d"},
        {"signature over other fields", used(secret_b64), [](auto& h) { h.protocol_version = "3"; }, "key_proof_failed",
         "Handshake signature did not verify",
         "Handshake HMAC signature verification failed for a device claiming to be d"},
        {"signature of 31 bytes", used(secret_b64),
         [](auto& h) {
             auto raw = *core::base64_decode(*h.auth_signature_b64);
             h.auth_signature_b64 = core::base64_encode(raw.data(), 31);
         },
         "key_proof_failed", "Handshake signature did not verify",
         "Handshake HMAC signature verification failed for a device claiming to be d"},
        {"new device with a valid code, unsigned", [&] { invitation("i-2", "NEWCODE1", std::nullopt, std::nullopt); },
         [](auto& h) {
             // The stored code is NEWCODE1. Letter case and the dash make no difference, so a code
             // typed by hand still matches.
             h.invite_code = "newc-ode1";
             // A device joining for the first time holds no invitation secret yet, so the code has
             // to be enough without a signature.
             h.auth_signature_b64.reset();
         },
         nullptr, "", "", false},
        {"expired code: refused with its reason",
         [&] { invitation("i-3", "OLDCODE1", std::nullopt, std::nullopt, std::nullopt, "2027-01-01T00:00:00+00:00"); },
         [](auto& h) { h.invite_code = "OLDCODE1"; }, "invitation_expired",
         "This invitation has expired. Ask for a new code.",
         "Unauthorized peer: a device claiming to be d (invitation_expired)"},
        // It can never be used: its joiner is sent for a new code as well.
        {"unreadable expiry: refused as expired",
         [&] { invitation("i-4", "BADDATE1", std::nullopt, std::nullopt, std::nullopt, "soon"); },
         [](auto& h) { h.invite_code = "BADDATE1"; }, "invitation_expired",
         "This invitation has expired. Ask for a new code.",
         "Unauthorized peer: a device claiming to be d (invitation_expired)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM sync_invitations");
        c.arrange();
        auto o = admit(handshake("d"), [&](HandshakePayload& sent) {
            sign(sent, secret);
            c.edit(sent);
        });
        if (!c.reason) {
            ASSERT_TRUE(o.ack) << o.log;
            EXPECT_EQ(o.ack->sealed_org_key_b64.has_value(), c.known);
            ASSERT_TRUE(o.registered);
            EXPECT_FALSE(o.registered->user_id);  // no directory row verifies a user
            continue;
        }
        // Unlike the directory way, these refusals tell the device what to do or what was wrong,
        // so the frame's message is compared per case.
        EXPECT_EQ(expect_refused(o, "d", c.reason, c.error), c.message);
    }
}

// Whichever computer hosts admits a computer of the practice that proves its
// device key against the directory and the practice's channel key, whether
// a member is signed in on it or not, and whether or not this computer holds
// the secret of the invitation it joined with.
TEST_F(Admission, AComputerProvingThePracticesKeyIsAdmittedOnItsDeviceKey) {
    member("u1");
    // This is the channel key the host itself holds for the organization, so a proof made with it
    // is one the host can check.
    const crypto::Key32 practice = lan::require_org_channel_key(org_hash());
    const crypto::Key32 previous = crypto::random_key_32();
    // The key before the current one is stored too. A computer that missed a key change can still
    // prove membership with it.
    lan::store_org_channel_key(lan::previous_key_account(org_hash()),
                               core::base64_encode(previous.bytes.data(), previous.bytes.size()));
    // Stored nowhere, so a proof made with it must count for nothing.
    const crypto::Key32 stranger = crypto::random_key_32();
    const std::string other_key = crypto::device_public_key_b64(crypto::random_key_32());

    struct Case {
        const char* name;
        std::function<void()> arrange;                   // rows for device "d"
        // Points at one of the keys declared above, which live as long as the cases do.
        const crypto::Key32* key;                        // the channel key it proves; nullptr: no proof
        const char* reason;                              // nullptr: admitted
        std::optional<std::string> user = std::nullopt;  // admitted: the user recorded for it
        bool own_key_proof = true;                       // its device-key proof is made with its own key
    };
    // No user, no assertion and not verified: nothing in this row vouches for the device, so its
    // admission rests on the proof of the practice's key.
    auto shared = [&] { directory("d", "", device_key_, std::nullopt, false, false); };
    // The copy of the practice this computer took holds the invitation the
    // device used, without its secret.
    auto copied_invitation = [&] {
        shared();
        invitation("i-1", "USEDCODE", "d", std::nullopt);
    };
    const Case cases[] = {
        {"shared desk, current key", shared, &practice, nullptr},
        {"shared desk, the key before", shared, &previous, nullptr},
        {"shared desk, no key proof", shared, nullptr, "identity_not_verified"},
        {"shared desk, another key", shared, &stranger, "identity_not_verified"},
        {"invitation held without its secret", copied_invitation, &practice, nullptr},
        {"member row without an assertion", [&] { directory("d", "u1", device_key_, std::nullopt); }, &practice,
         nullptr},
        {"member with a valid assertion keeps its user",
         [&] { directory("d", "u1", device_key_, assertion("d", "u1", kNow - 10, device_key_)); }, &practice, nullptr,
         "u1"},
        {"wrong device key", shared, &practice, "key_proof_failed", std::nullopt, false},
        {"no directory row", [] {}, &practice, "not_admitted"},
        {"no directory row, invitation held without its secret",
         [&] { invitation("i-1", "USEDCODE", "d", std::nullopt); }, &practice, "not_admitted"},
        {"deleted row", [&] { directory("d", "", device_key_, std::nullopt, true, false); }, &practice, "revoked"},
        {"revoked invitation",
         [&] {
             shared();
             invitation("i-r", "REVOKED1", "d", std::nullopt, "2027-01-10T00:00:00+00:00");
         },
         &practice, "revoked"},
        {"pinned to another key",
         [&] {
             // A proof of the practice's key does not override a pin: a device pinned to another
             // key is refused even though both of its proofs are correct.
             shared();
             sql("INSERT INTO settings (key, value) VALUES ('device_key_pin:lan:d', '{\"key\":\"" + other_key +
                 "\",\"iat\":" + std::to_string(kNow) + "}')");
         },
         &practice, "key_not_trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM org_device_keys; DELETE FROM sync_invitations; DELETE FROM settings WHERE key LIKE "
            "'device_key_pin:%'");
        c.arrange();
        auto o = admit(handshake("d"), [&](HandshakePayload& sent) {
            // With own_key_proof false the proof comes from a random key. Knowing the practice's
            // key does not replace the proof of the device key.
            prove(sent, c.own_key_proof ? device_secret_ : crypto::random_key_32());
            // Both proofs are over the same transcript, which leaves the proof fields out, so
            // adding this one does not spoil the one made before it.
            if (c.key) sent.org_key_proof_b64 = lan::follower_key_proof(*c.key, transcript(sent));
        });
        if (!c.reason) {
            ASSERT_TRUE(o.ack) << o.log;
            EXPECT_TRUE(o.ack->sealed_org_key_b64);  // a known device
            ASSERT_TRUE(o.registered);
            // A user is recorded only where a valid assertion names one. The row that lists u1
            // without an assertion is admitted with no user.
            EXPECT_EQ(o.registered->user_id, c.user);
            continue;
        }
        const std::string reason = c.reason;
        const bool proven = reason != "key_proof_failed" && reason != "not_admitted";
        expect_refused(o, "d", c.reason,
                       std::string("Unauthorized peer: ") + (proven ? "device d" : "a device claiming to be d") + " (" +
                           c.reason + ")");
    }

    // A host without the identity verifying key (no cloud account) still
    // admits it; without the practice's key it refuses as before.
    sql("DELETE FROM org_device_keys; DELETE FROM sync_invitations; DELETE FROM settings WHERE key LIKE "
        "'device_key_pin:%'");
    shared();
    state_->write()->verifying_key.reset();
    // An unusable value in the environment keeps the host from finding a verifying key there after
    // the one in the state is gone.
    setenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", "not a key", 1);
    auto with_key = admit(handshake("d"), [&](HandshakePayload& sent) {
        prove(sent, device_secret_);
        sent.org_key_proof_b64 = lan::follower_key_proof(practice, transcript(sent));
    });
    auto without = admit(handshake("d"), [&](HandshakePayload& sent) { prove(sent, device_secret_); });
    // The variable belongs to the whole process, so it is removed as soon as both attempts are
    // done and before the results are checked.
    unsetenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
    EXPECT_TRUE(with_key.ack) << with_key.log;
    // Without a verifying key this attempt ends as key_proof_failed, a claim, and not as
    // identity_not_verified like the shared desk case above.
    expect_refused(without, "d", "key_proof_failed", "Unauthorized peer: a device claiming to be d (key_proof_failed)");
}

TEST_F(Admission, InvitationWaysRecordOnlyAVerifiedOwner) {
    const std::string secret(32, 's');
    invitation("i-1", "USEDCODE", "d", core::base64_encode(reinterpret_cast<const std::uint8_t*>(secret.data()), 32));
    HandshakePayload h = handshake("d");
    // The name the device gives for itself. It must not appear in a registration in any of the
    // three steps below.
    h.user_id = "u-claimed";
    auto signed_in = [&](HandshakePayload& sent) { sign(sent, secret); };
    auto user = [&] {
        auto o = admit(h, signed_in);
        EXPECT_TRUE(o.registered);
        // The marker text keeps a missing registration apart from a registration without a user;
        // both would otherwise compare equal to nullopt.
        return o.registered ? o.registered->user_id : std::optional<std::string>("not registered");
    };
    // The same device is admitted three times on its invitation signature while its directory row
    // changes. An unverified row yields no user, a verified one yields u-row, and once the row is
    // deleted the user is no longer recorded.
    directory("d", "u-row", device_key_, std::nullopt, false, /*verified=*/false);
    EXPECT_EQ(user(), std::nullopt);
    sql("UPDATE org_device_keys SET identity_verified = 1");
    EXPECT_EQ(user(), "u-row");
    sql("UPDATE org_device_keys SET is_deleted = 1");
    EXPECT_EQ(user(), std::nullopt);
}

}  // namespace
}  // namespace talvenora::testing
