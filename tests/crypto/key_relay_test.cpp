// The key relay against the fake cloud on 127.0.0.1: receiving the master key,
// enrolling peers with the trust record in the fixture's real database, the
// trust holds themselves, and the reconcile pass's reporting.
#include "crypto/key_relay.hpp"

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "cloud/credential.hpp"
#include "cloud/org_name.hpp"
#include "crypto/key_trust.hpp"
#include "crypto/state.hpp"
#include "db/sync_pool.hpp"
#include "platform/keyring.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using crypto::Key32;

// The device id this computer goes by at the fake cloud: the access token is bound to it, and the
// envelopes meant for this computer are queued under it.
constexpr const char* kMe = "dev-me";

// Fills the 32 bytes with one value, so key_of(7) and key_of(9) differ in each byte and a
// comparison shows at once which of them was adopted.
Key32 key_of(unsigned char fill) {
    Key32 k;
    k.bytes.fill(fill);
    return k;
}

std::string b64(const std::string& text) {
    return core::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The relay payload of `plaintext` sealed to the holder of `secret`.
std::string sealed_to(const Key32& secret, const std::string& plaintext) {
    // From the inside out: public key from secret, sealing, JSON text, base64.
    // Enrolment::delivered_to undoes the same layers in reverse, so a change to one of them needs
    // the other.
    return b64(crypto::serialize_sealed_envelope(crypto::seal_envelope(crypto::x25519_public_key(secret), plaintext)));
}

// The raw 32 bytes, not hex: this is both the plaintext sealed into an envelope and the form in
// which held and stored keys are compared.
std::string text_of(const Key32& k) {
    return std::string(k.bytes.begin(), k.bytes.end());
}

// Sets up a signed-in computer with a device secret but no master key, facing a fake cloud of its
// own. Tests queue envelopes with envelope(), run the command through consume(), then look at
// three places: the key in memory (held_master), the key in the keyring (stored_master) and what
// is left at the relay (waiting).
class KeyRelay : public CommandFixture {
protected:
    // The base class goes first because state() and credential() dereference what they find in
    // app_->states. The rest builds on itself: the organization needs the account's id, and the
    // token must exist before it can be bound to kMe and remembered.
    void SetUp() override {
        CommandFixture::SetUp();
        FakeAccountInput owner;
        owner.email = "owner@example.com";
        owner.password = "pw";
        user_ = cloud_.add_account(owner);
        org_ = cloud_.add_organization("Clinica Sol", user_);
        token_ = cloud_.issue_tokens(user_).access_token;
        cloud_.bind_token(token_, kMe);
        credential().remember(token_);
        // Must be the same secret envelope() seals to, or nothing queued for this computer could
        // be opened. master_key stays unset here; tests that need a held key set it themselves.
        state().device_secret = secret_;
    }
    // Lifts the injected write failure even if a test stopped before doing so itself, and removes
    // any master key a test had stored, so that the next test starts with neither.
    void TearDown() override {
        platform::keyring_inject_write_failure(platform::kKeyService, platform::kMasterKeyAccount, false);
        platform::keyring_delete(platform::kKeyService, platform::kMasterKeyAccount);
        CommandFixture::TearDown();
    }
    crypto::CryptoState& state() { return *app_->states.try_get<crypto::CryptoState>(); }
    cloud::CloudCredential& credential() { return *app_->states.try_get<cloud::CloudCredential>(); }
    // Seals to this computer's own key. The returned id is the one the relay uses, which a test
    // needs to script an answer for that envelope's deletion; an empty id leaves the choice to the
    // fake cloud.
    std::string envelope(const std::string& plaintext, const std::string& sender = "dev-peer",
                         const std::string& id = "") {
        return cloud_.add_envelope(kMe, FakeEnvelope{id, "", sender, sealed_to(secret_, plaintext)});
    }
    std::size_t waiting() { return cloud_.envelopes_for(kMe).size(); }
    // Any keyring error counts as "nothing stored", so a nullopt alone does not tell a missing
    // entry from a failed read.
    std::optional<std::string> stored_master() {
        try {
            auto b = platform::keyring_get_secret(platform::kKeyService, platform::kMasterKeyAccount);
            return std::string(b.begin(), b.end());
        } catch (const platform::KeyringError&) {
            return std::nullopt;
        }
    }
    std::string held_master() { return state().master_key ? text_of(*state().master_key) : std::string("(none)"); }
    // A device key the organization has confirmed: verified, of an active member.
    void confirm_key(const std::string& device_id, const std::string& public_key) {
        // OR IGNORE because a test may confirm several keys, and they all belong to the one member
        // 'u-peer'.
        sql("INSERT OR IGNORE INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) "
            "VALUES ('u-peer', 'p@example.com', 'Pat', 'member', 'active', '2026-01-01T00:00:00Z')");
        auto conn = pool().acquire();
        conn->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES (?, 'u-peer', ?, "
                "1)")
            .bind(1, device_id)
            .bind(2, public_key)
            .run();
    }
    Json consume() { return ok("crypto_consume_pending_envelopes"); }

    // cloud_ has to stay above base_: members are initialized in the order they are declared, and
    // base_ asks cloud_ for its address. The variable is thus set before SetUp runs.
    FakeCloud cloud_;
    ScopedEnv base_{"TALVENORA_API_BASE_URL", cloud_.url()};
    std::string user_, org_, token_;
    Key32 secret_ = crypto::random_key_32();
    Key32 master_ = key_of(7), other_ = key_of(9);
};

// With an empty list the unreadable keyring does not matter: the answer is four plain zeros
// instead of the error of the next test. Comparing the dumped text also fixes the names and order
// of the members.
TEST_F(KeyRelay, NothingWaiting) {
    state().keyring_unreadable = true;
    EXPECT_EQ(consume().dump(), R"({"pending":0,"installedMaster":false,"consumed":0,"skipped":0})");
    EXPECT_EQ(held_master(), "(none)");
}

// One waiting envelope is enough to turn the same flag into an error. The envelope has to remain
// at the relay, since it can still be adopted once the keychain answers.
TEST_F(KeyRelay, AnUnreadableStoreAdoptsNothing) {
    state().keyring_unreadable = true;
    envelope(text_of(master_));
    EXPECT_EQ(error("crypto_consume_pending_envelopes"),
              "Could not read this device's key material from the OS keychain, so adopting a key from another device "
              "would overwrite it. Skipping until the keychain responds again.");
    EXPECT_EQ(waiting(), 1u);
}

// Two envelopes with the same key count as one offer: the key is installed once, yet both
// envelopes are consumed and deleted.
TEST_F(KeyRelay, OneKeyOnOfferIsAdoptedStoredThenDeleted) {
    envelope(text_of(master_));
    envelope(text_of(master_));
    EXPECT_EQ(consume(), Json({{"pending", 2}, {"installedMaster", true}, {"consumed", 2}, {"skipped", 0}}));
    EXPECT_EQ(held_master(), text_of(master_));
    EXPECT_EQ(stored_master(), text_of(master_));
    EXPECT_EQ(waiting(), 0u);
}

// Only the relay names the senders: two different keys are no grounds to pick one.
TEST_F(KeyRelay, DifferentKeysAreNeitherAdoptedNorDeleted) {
    envelope(text_of(master_));
    envelope(text_of(other_));
    ::testing::internal::CaptureStderr();
    const Json answer = consume();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, Json({{"pending", 2}, {"installedMaster", false}, {"consumed", 0}, {"skipped", 2}}));
    // rfind(prefix, 0) looks at position 0 only, so a result of 0 means "starts with". The wording
    // after the prefix is left open.
    EXPECT_EQ(log.rfind("[crypto-reconcile] ", 0), 0u) << log;
    EXPECT_EQ(held_master(), "(none)");
    EXPECT_EQ(stored_master(), std::nullopt);
    EXPECT_EQ(waiting(), 2u);
}

// Seven envelopes, one reason each. As a master key is already held, nothing is installed; only
// the first is consumed, and the other six are skipped and stay at the relay.
TEST_F(KeyRelay, WhatCannotBeOpenedOrTrustedIsSkipped) {
    state().master_key = master_;
    envelope(text_of(master_));  // the held key: deleted
    envelope(text_of(other_));   // another key: skipped
    // The payload would open to the held key, so only the differing format name can be the reason
    // for skipping it.
    cloud_.add_envelope(kMe,
                        FakeEnvelope{"", "", "dev-peer", sealed_to(secret_, text_of(master_)), "sealed-envelope-v2"});
    // Opens properly but gives 31 bytes, one too few for a key.
    envelope(text_of(master_).substr(0, 31));
    cloud_.add_envelope(kMe, FakeEnvelope{"", "", "dev-peer", "not base64!"});
    // Valid base64 and valid JSON, but without the remaining members of a sealed envelope; the one
    // before it already stops at the base64 step.
    cloud_.add_envelope(kMe, FakeEnvelope{"", "", "dev-peer", b64("{\"v\":1}")});
    envelope(text_of(master_), "dev-gone");  // from a device the directory lists as removed
    // This envelope also carries the held key, so without the is_deleted row it would be consumed
    // and the counts would be 2 and 5.
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted) VALUES ('dev-gone', 'u-x', 'k', 1)");
    EXPECT_EQ(consume(), Json({{"pending", 7}, {"installedMaster", false}, {"consumed", 1}, {"skipped", 6}}));
    EXPECT_EQ(waiting(), 6u);
}

// An envelope with the held key leads straight to its deletion, which the relay then refuses in
// three forms: with a message, without an error object, and with an error object that lacks its
// message. The last counts as an unreadable answer, not as an unknown error.
TEST_F(KeyRelay, DeletionRefusals) {
    state().master_key = master_;
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {R"({"success":false,"error":{"code":"X","message":"nope"}})", "mark_envelope_consumed failed: nope"},
        {R"({"success":false})", "mark_envelope_consumed failed: unknown error"},
        {R"({"success":false,"error":{"code":"X"}})", "parse error: "},
    };
    for (const Case& c : cases) {
        const std::string id = envelope(text_of(master_));
        cloud_.script("DELETE", "/key-envelopes/" + id, FakeReply{400, c.body});
        const std::string text = error("crypto_consume_pending_envelopes");
        // Only the start is compared, because the text after "parse error: " comes from the
        // parser.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(waiting(), 1u);
        // Without the script the deletion goes through, so the relay is empty again and the next
        // round's count of 1 means its own envelope alone.
        cloud_.clear_scripts();
        consume();
    }
}

// A relay-given id stays one path segment of the deletion.
TEST_F(KeyRelay, AnEnvelopeIdIsOneEscapedSegment) {
    state().master_key = master_;
    envelope(text_of(master_), "dev-peer", "a/../identity-key?x");
    EXPECT_EQ(consume()["consumed"], 1);
    const auto requests = cloud_.requests();
    // One request fetches the list and one deletes; the deletion is the second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    // Slashes, dots and the question mark are all escaped. Left as they are, "/../" would name
    // another path and "?x" would begin a query, so the deletion could reach something other than
    // this envelope.
    EXPECT_EQ(requests[1].target, "/key-envelopes/a%2F%2E%2E%2Fidentity-key%3Fx");
    EXPECT_EQ(waiting(), 0u);
}

// The adopted key is stored before anything is deleted: a failing store loses nothing.
TEST_F(KeyRelay, AFailingStoreLeavesEveryEnvelopeAtTheRelay) {
    envelope(text_of(master_));
    envelope(text_of(master_));
    platform::keyring_inject_write_failure(platform::kKeyService, platform::kMasterKeyAccount, true);
    EXPECT_EQ(error("crypto_consume_pending_envelopes")
                  .rfind("CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-master-key-v1'", 0),
              0u);
    EXPECT_EQ(waiting(), 2u);
    // The key is not kept in memory either when storing it failed. Otherwise the next run would
    // take these envelopes for copies of the held key and delete them with nothing in the keyring.
    EXPECT_EQ(held_master(), "(none)");
    platform::keyring_inject_write_failure(platform::kKeyService, platform::kMasterKeyAccount, false);
    // Once writing works again, the same untouched envelopes yield the key.
    EXPECT_EQ(consume()["installedMaster"], true);
}

// The first payload is not base64 and is passed over before a secret is needed. The second gets as
// far as opening, and there the missing secret ends the whole run with an error instead of adding
// to the skipped count.
TEST_F(KeyRelay, WithoutADeviceSecretTheFirstOpenableEnvelopeEndsTheRun) {
    cloud_.add_envelope(kMe, FakeEnvelope{"", "", "dev-peer", "***"});
    envelope(text_of(master_));
    state().device_secret.reset();
    EXPECT_EQ(error("crypto_consume_pending_envelopes"), "device keypair not bootstrapped");
}

// A computer of the organization that lacks the master key.
struct Peer {
    std::string id;
    // Drawn anew for each Peer, so two of them with the same id stand for one computer before and
    // after its key changed.
    Key32 secret = crypto::random_key_32();
    std::string key() const { return crypto::device_public_key_b64(secret); }
};

// The sending side: this computer holds the master key and passes it on. A test collects peers
// with list(), and enroll() turns them into the relay's answer and runs the command; afterwards
// pin(), holds() and delivered_to() show what was trusted, held back or sent.
class Enrolment : public KeyRelay {
protected:
    void SetUp() override {
        KeyRelay::SetUp();
        state().master_key = master_;
    }
    // The key is a separate argument so that a test can list a peer under a text that differs from
    // its real key, such as one with blanks around it.
    void list(const Peer& p, const std::string& key, const std::string& format = "x25519-v1") {
        peers_.push_back(Json{{"recipientDeviceId", p.id},
                              {"deviceName", "PC " + p.id},
                              {"publicKey", key},
                              {"publicKeyFormat", format}});
    }
    // The relay's listing of this run (scripted: the stand-in lists by published keys).
    void script_listing() {
        cloud_.script("GET", "/key-envelopes/missing-recipients",
                      FakeReply{200, core::dump_compact(Json{{"success", true}, {"data", {{"peers", peers_}}}})});
        // The collected peers serve one listing only; a later run has to call list() again, or it
        // is offered nobody.
        peers_ = Json::array();
    }
    Json enroll() {
        script_listing();
        return ok("crypto_enroll_peers");
    }
    std::optional<std::string> pin(const std::string& device) {
        return cloud::read_setting_value(pool(), crypto::kPlatformPinPrefix + device);
    }
    Json holds() { return ok("device_key_holds"); }
    // The master key as the peer opens its envelope at the relay.
    std::string delivered_to(const Peer& p) {
        // Anything but exactly one envelope is reported as a count, such as "(0 envelopes)", so a
        // peer that was sent nothing can be checked with the same call.
        auto list = cloud_.envelopes_for(p.id);
        if (list.size() != 1) return "(" + std::to_string(list.size()) + " envelopes)";
        auto text = *core::base64_decode(list[0].sealed_payload);
        auto plain = crypto::open_sealed_envelope(
            p.secret, crypto::deserialize_sealed_envelope(std::string(text.begin(), text.end())));
        return std::string(plain.begin(), plain.end());
    }
    Json peers_ = Json::array();
};

// An empty listing ends the run before the trust record is touched: the hold recorded beforehand
// survives, whereas a run that has peers replaces the platform holds.
TEST_F(Enrolment, NoPeersTouchesNothing) {
    crypto::record_device_key_holds(pool(), crypto::kPlatformHoldPrefix,
                                    {{"dev-x", "PC x", crypto::HoldReason::KeyChanged}});
    EXPECT_EQ(enroll().dump(), R"({"peersFound":0,"envelopesPublished":0})");
    EXPECT_EQ(holds().size(), 1u);
}

TEST_F(Enrolment, TrustDecidesWhoGetsTheKey) {
    Peer confirmed{"dev-a"}, unconfirmed{"dev-b"}, foreign{"dev-c"}, padded{"dev-d"};
    confirm_key(confirmed.id, confirmed.key());
    confirm_key(padded.id, padded.key());
    list(confirmed, confirmed.key());
    list(unconfirmed, unconfirmed.key());
    list(foreign, foreign.key(), "ed25519-v1");
    list(padded, " " + padded.key() + "\n");
    // peersFound counts all four listed, including the one with a foreign format; only dev-a gets
    // an envelope.
    EXPECT_EQ(enroll(), Json({{"peersFound", 4}, {"envelopesPublished", 1}}));
    // First sight of a confirmed key: pinned and sealed to.
    EXPECT_EQ(pin(confirmed.id), confirmed.key());
    EXPECT_EQ(delivered_to(confirmed), text_of(master_));
    // First sight of a key nobody confirmed: held, no pin, no envelope.
    EXPECT_EQ(pin(unconfirmed.id), std::nullopt);
    EXPECT_EQ(delivered_to(unconfirmed), "(0 envelopes)");
    // Another key format: neither pinned, held nor sealed to.
    EXPECT_EQ(pin(foreign.id), std::nullopt);
    EXPECT_EQ(delivered_to(foreign), "(0 envelopes)");
    // Blanks around the key pass the trust check but not the sealing.
    EXPECT_EQ(pin(padded.id), padded.key());
    EXPECT_EQ(delivered_to(padded), "(0 envelopes)");
    // The foreign and the padded peer are missing here: a peer that receives no envelope does not
    // for that reason appear as a hold.
    EXPECT_EQ(
        holds(),
        Json::array({Json{
            {"scope", "platform"}, {"deviceId", "dev-b"}, {"label", "PC dev-b"}, {"reason", "key_not_confirmed"}}}));
}

TEST_F(Enrolment, AChangedKeyIsHeldUntilConfirmed) {
    Peer peer{"dev-a"}, reinstalled{"dev-a"};
    // Written directly, without confirm_key: a listed key equal to the pin is enough for an
    // envelope, even though no device row confirms it.
    cloud::write_device_setting(pool(), std::string(crypto::kPlatformPinPrefix) + peer.id, peer.key());
    list(peer, peer.key());
    EXPECT_EQ(enroll()["envelopesPublished"], 1);  // the pinned key itself

    list(reinstalled, reinstalled.key());
    EXPECT_EQ(enroll()["envelopesPublished"], 0);
    // The pin must keep the old key while the new one is held. Were it moved now, the next run
    // would find the new key pinned and seal to it unconfirmed.
    EXPECT_EQ(pin(peer.id), peer.key());
    EXPECT_EQ(holds(),
              Json::array({Json{
                  {"scope", "platform"}, {"deviceId", "dev-a"}, {"label", "PC dev-a"}, {"reason", "key_changed"}}}));

    confirm_key("dev-a-new", reinstalled.key());  // confirmed under any row
    list(reinstalled, reinstalled.key());
    // Confirmation lets the new key replace the pin, brings the envelope and removes the hold, all
    // in one run.
    EXPECT_EQ(enroll()["envelopesPublished"], 1);
    EXPECT_EQ(pin(peer.id), reinstalled.key());
    EXPECT_EQ(holds(), Json::array());
}

// The stand-in relay's own listing: a computer of the organization with a
// published key is listed until it has been sent the key once.
TEST_F(Enrolment, TheRelayListsAComputerUntilItWasSentTheKey) {
    Peer peer{"dev-z"};
    // Here no listing is scripted, so the fake cloud answers from its own devices and envelopes.
    cloud_.add_device(peer.id, FakeDevice{user_, "PC z", peer.key()});
    confirm_key(peer.id, peer.key());
    EXPECT_EQ(ok("crypto_enroll_peers"), Json({{"peersFound", 1}, {"envelopesPublished", 1}}));
    EXPECT_EQ(delivered_to(peer), text_of(master_));
    EXPECT_EQ(ok("crypto_enroll_peers"), Json({{"peersFound", 0}, {"envelopesPublished", 0}}));
}

TEST_F(Enrolment, ABadPinIsOverwrittenAndNoMasterKeyStopsAfterTheTrustRecord) {
    Peer peer{"dev-a"};
    cloud::write_device_setting(pool(), std::string(crypto::kPlatformPinPrefix) + peer.id, "not base64");
    confirm_key(peer.id, peer.key());
    // Cleared after the fixture's SetUp had set it. The peer's key is confirmed, so the missing
    // master key is the only thing in the way.
    state().master_key.reset();
    list(peer, peer.key());
    // Called by itself because enroll() expects the command to succeed, and here it must fail.
    script_listing();
    EXPECT_EQ(error("crypto_enroll_peers"), "master key not bootstrapped");
    EXPECT_EQ(pin(peer.id), peer.key());
}

TEST_F(KeyRelay, HoldsAreReplacedPerScope) {
    using crypto::HoldReason;
    // Recorded as b, a but expected back as a, b: the listing is ordered by scope and device id,
    // not by the order of recording.
    crypto::record_device_key_holds(
        pool(), crypto::kLanHoldPrefix,
        {{"b", "PC b", HoldReason::KeyChanged}, {"a", "PC a", HoldReason::KeyNotConfirmed}});
    crypto::record_device_key_holds(pool(), crypto::kPlatformHoldPrefix, {{"0", "PC 0", HoldReason::KeyChanged}});
    // Keys the prefix must not match: another character for the underscore, another letter case.
    cloud::write_device_setting(pool(), "device_key_holdXlan:z", R"({"label":"x","reason":"key_changed"})");
    cloud::write_device_setting(pool(), "DEVICE_KEY_HOLD:lan:y", R"({"label":"y","reason":"key_changed"})");
    // An unknown reason drops the entry from the listing, while the next one, whose reason is an
    // object with the known name as its member, is still read. Hence platform/8 appears below and
    // platform/9 does not.
    cloud::write_device_setting(pool(), "device_key_hold:platform:9", R"({"label":"odd","reason":"other"})");
    cloud::write_device_setting(pool(), "device_key_hold:platform:8",
                                R"({"label":"old","reason":{"key_changed":null}})");
    std::vector<std::string> order;
    for (const Json& h : ok("device_key_holds"))
        order.push_back(h["scope"].get<std::string>() + "/" + h["deviceId"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"lan/a", "lan/b", "platform/0", "platform/8"}));

    // Two holds for one device: the call fails and the scope keeps its holds.
    try {
        crypto::record_device_key_holds(pool(), crypto::kLanHoldPrefix,
                                        {{"c", "PC c", HoldReason::KeyChanged}, {"c", "PC c", HoldReason::KeyChanged}});
        ADD_FAILURE() << "two holds for one device were recorded";
    } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("record key hold: ", 0), 0u) << e.what();
    }
    // Still a and b: neither the removal of the old holds nor the first "c" may outlast the failed
    // call.
    EXPECT_EQ(crypto::scan_settings_prefix(pool(), crypto::kLanHoldPrefix).size(), 2u);

    // An empty list clears the scope, the other scope stays.
    crypto::record_device_key_holds(pool(), crypto::kPlatformHoldPrefix, {});
    order.clear();
    for (const Json& h : ok("device_key_holds"))
        order.push_back(h["scope"].get<std::string>() + "/" + h["deviceId"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"lan/a", "lan/b"}));
    // The clearing LIKE ignores letter case: it removed the upper-case key too.
    crypto::record_device_key_holds(pool(), crypto::kLanHoldPrefix, {});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM settings WHERE key = 'DEVICE_KEY_HOLD:lan:y'"), 0);
    // This row survives because the underscore in the prefix is matched literally; as a LIKE
    // wildcard it would also have matched the X.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM settings WHERE key = 'device_key_holdXlan:z'"), 1);
}

// A LAN pin is JSON with a text key and a whole-number iat. Unknown members are ignored and blanks
// in the key are kept as stored. 18446744073709551615 is 2^64-1, beyond a signed 64-bit number,
// and makes the pin unreadable just as 1.5 does.
TEST_F(KeyRelay, LanPinsReadOnlyWhenWellFormed) {
    struct Case {
        std::string value;
        bool readable;
    } cases[] = {
        {R"({"key":" k= ","iat":5,"extra":1})", true},
        {R"({"key":"k"})", false},
        {R"({"key":"k","iat":1.5})", false},
        {R"({"key":"k","iat":18446744073709551615})", false},
        {R"({"key":7,"iat":1})", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        cloud::write_device_setting(pool(), "device_key_pin:lan:dev-a", c.value);
        auto pin = crypto::read_lan_key_pin(pool(), "dev-a");
        EXPECT_EQ(pin.has_value(), c.readable) << c.value;
        if (pin) {
            EXPECT_EQ(pin->key, " k= ");
        }
    }
    EXPECT_FALSE(crypto::read_lan_key_pin(pool(), "dev-none"));
}

// The pass reports a delivery on standard output, and a failure once until
// something changes.
TEST_F(Enrolment, ReconcilePassReportsEachFailureOnce) {
    // Lives outside the passes, because what was already published or reported has to be
    // remembered from one pass to the next.
    crypto::ReconcileMemory memory;
    auto pass = [&] {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        crypto::reconcile_pass(app_->states, memory);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Standard output, a bar, then standard error: a bare "|" means the pass printed nothing
        // at all.
        return out + "|" + ::testing::internal::GetCapturedStderr();
    };
    const std::string refused = R"({"success":false,"error":{"code":"X","message":"relay down"}})";
    cloud_.script("GET", "/key-envelopes/missing-recipients", FakeReply{503, refused});
    EXPECT_EQ(
        pass(),
        "|[crypto-reconcile] delivery failed, retrying every 300s: list_missing_recipient_peers failed: relay down\n");
    // The identity key is published although the listing failed in the same pass, so the one does
    // not depend on the other.
    EXPECT_TRUE(memory.identity_published);
    EXPECT_EQ(cloud_.identity_keys(user_).count(crypto::device_public_key_b64(secret_)), 1u);
    cloud_.script("GET", "/key-envelopes/missing-recipients", FakeReply{503, refused});
    // The same refusal a second time stays silent.
    EXPECT_EQ(pass(), "|");

    Peer peer{"dev-a"};
    confirm_key(peer.id, peer.key());
    list(peer, peer.key());
    script_listing();
    EXPECT_EQ(pass(), "[crypto-reconcile] delivered 1 key envelope(s) to peer devices\n|");
    EXPECT_EQ(delivered_to(peer), text_of(master_));
    cloud_.script("GET", "/key-envelopes/missing-recipients", FakeReply{503, refused});
    EXPECT_NE(pass(), "|");  // logged again after a success

    // Without both keys a pass does nothing.
    state().master_key.reset();
    // Forgets the earlier passes' requests, so the empty list below speaks for the last pass
    // alone. The device secret is still set; the missing master key is enough to keep the pass off
    // the network.
    cloud_.clear_requests();
    EXPECT_EQ(pass(), "|");
    EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace talvenora::testing
