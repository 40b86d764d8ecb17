// Device identity: assertion checks in their order, the cloud request's
// replies, provisioning against the stand-in cloud, and this device's row of
// org_device_keys as LAN sync will see it.
#include "crypto/device_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "access/session_state.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/credential.hpp"
#include "cloud/org_name.hpp"
#include "core/clock.hpp"
#include "crypto/device_keys.hpp"
#include "crypto/relay.hpp"
#include "crypto/state.hpp"
#include "db/sync_registry.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using crypto::DeviceKeyMatch;

// Thirty-two hex characters, so the id can be spliced into raw SQL and hand-written JSON below
// without any escaping.
const std::string kDevice = "0123456789abcdef0123456789abcdef";

// Builds the text that becomes an assertion's body. A null key is not a discarded value, so
// passing nullptr writes "device_public_key":null rather than leaving the member out. iat is fixed
// at 1, since the cases vary exp instead.
std::string claims_json(const std::string& device, const std::string& user, const std::string& org, std::int64_t exp,
                        const Json& key) {
    Json c = Json::object();
    c["device_id"] = device;
    c["user_id"] = user;
    c["organization_id"] = org;
    c["iat"] = 1;
    c["exp"] = exp;
    if (!key.is_discarded()) c["device_public_key"] = key;
    return core::dump_compact(c);
}

// Reads the time through the same helper that the expired case subtracts 5 seconds from, so both
// sit on one clock.
std::int64_t in_an_hour() {
    return crypto::unix_now_seconds() + 3600;
}

// Encodes a body without signing it, for the assertion whose claims are right but whose signature
// is not.
std::string b64url(const std::string& s) {
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Gives each test a cloud account that owns one organization, an access token for it, a local
// session under the same user id and a device secret whose public half is kept in public_key_.
// Nothing is published to the cloud yet and no credential is remembered, so a test that needs
// either has to do it itself.
class DeviceIdentity : public CommandFixture {
protected:
    void SetUp() override {
        // The fixture's members are constructed before SetUp runs, so the base URL and the
        // identity key are already in the environment when the application is set up here.
        CommandFixture::SetUp();
        FakeAccountInput account;
        account.email = "ana@example.com";
        account.password = "pw";
        account.first_name = "Ana";
        account.last_name = "Ruiz";
        user_ = cloud_.add_account(account);
        org_ = cloud_.add_organization("Clinic", user_);
        token_ = cloud_.issue_tokens(user_).access_token;
        // The session takes the cloud account's id, so the user named in the assertions and the
        // user on this device's key row are the same.
        app_->states.try_get<access::SessionState>()->set_user_id(user_);
        auto state = app_->states.try_get<crypto::CryptoState>();
        // Held until SetUp returns, which covers both the write of the secret and the read that
        // derives public_key_ from it.
        std::unique_lock lock(state->lock);
        state->device_secret = crypto::random_key_32();
        public_key_ = crypto::device_public_key_b64(*state->device_secret);
    }
    // Arguments for chat_provision_device_identity. They carry their own access token, so the
    // command can be run without calling credential().remember first.
    core::Json provision() { return Json{{"accessToken", token_}, {"deviceId", kDevice}, {"organizationId", org_}}; }
    // Lists the requests since the last clear_requests as "METHOD path", so a test can compare the
    // whole conversation, including its order and the absence of extra calls.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    std::string stored_setting() { return sql_text("SELECT value FROM settings WHERE key = 'chat_device_identity'"); }
    // COALESCE turns an SQL NULL into the text NULL, which keeps a row without an assertion apart
    // from a missing row, reported as "(no row)".
    std::string row_assertion() {
        return sql_text("SELECT COALESCE(identity_assertion, 'NULL') FROM org_device_keys WHERE id = '" + kDevice +
                        "'");
    }
    // The changelog names the entity in the singular, org_device_key, while the table is
    // org_device_keys; a query using the table's name would count nothing.
    std::int64_t device_key_changes() {
        return sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key'");
    }
    // Wraps the assertion in a successful reply without checking it, so forged or expired ones can
    // be served too. Unless always is set the reply is used up by one request, after which the
    // fake cloud answers for itself again.
    void script_assertion(const std::string& assertion, bool always = false) {
        cloud_.script("POST", "/desktop/device-identity",
                      FakeReply{200, core::dump_compact(Json{{"success", true}, {"data", {{"assertion", assertion}}}})},
                      always);
    }
    // A reference to the application's own credential object, so a token remembered through it is
    // the one the next command uses.
    cloud::CloudCredential& credential() { return *app_->states.try_get<cloud::CloudCredential>(); }

    // Must stay declared before base_, whose initializer calls cloud_.url(). Members are destroyed
    // in reverse, so both environment overrides end before the server does.
    FakeCloud cloud_;
    ScopedEnv base_{"TALVENORA_API_BASE_URL", cloud_.url()};
    ScopedEnv key_{"TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key()};
    std::string user_, org_, token_, public_key_;
};

// The cases follow the order of the checks: the split at the full stop, empty halves, body
// encoding, signature encoding, signature length, the signature itself, the JSON, then expiry.
// Each token is sound up to the check it is meant to fail, so the message shows which check
// refused it.
TEST_F(DeviceIdentity, VerificationChecksInOrder) {
    const auto key = crypto::device_identity_verifying_key();
    const std::string good =
        FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, in_an_hour(), public_key_));
    // The base64url alphabet has no full stop, so the first one is the separator. That is also why
    // the case ending in ".x" fails as a bad signature: everything after the first full stop
    // counts as the signature half.
    const auto dot = good.find('.');
    const std::string body = good.substr(0, dot), sig = good.substr(dot + 1);
    std::string changed_body = good;
    // Swaps one letter for another from the alphabet, so the body still decodes and just the
    // signature can fail. Choosing between A and B guarantees a real change whatever letter was
    // there.
    changed_body[3] = changed_body[3] == 'A' ? 'B' : 'A';
    // 63 bytes encode to exactly 84 characters with nothing left over, so the decoding succeeds
    // and the length check is what refuses it.
    const std::string short_sig = body + "." + core::base64url_encode(core::Bytes(63, 1).data(), 63);
    struct Case {
        std::string token;
        std::string text;
    } cases[] = {
        {"no-full-stop", "malformed device identity assertion"},
        {"." + sig, "empty half in device identity assertion"},
        {body + ".", "empty half in device identity assertion"},
        {body + "=." + sig, "assertion body is not base64url"},
        {"bo*dy." + sig, "assertion body is not base64url"},
        {body + "." + sig + "=", "assertion signature is not base64url"},
        {body + "." + sig + ".x", "assertion signature is not base64url"},
        {short_sig, "assertion signature is not 64 bytes"},
        {changed_body, "device identity assertion signature did not verify"},
        {FakeCloud::sign_device_identity("[1,2]"), "assertion body is not valid JSON"},
        {FakeCloud::sign_device_identity(R"({"device_id":"d"})"), "assertion body is not valid JSON"},
        {FakeCloud::sign_device_identity(
             claims_json(kDevice, user_, org_, crypto::unix_now_seconds() - 5, public_key_)),
         "device identity assertion has expired"},
    };
    // The texts are compared whole. The two badly shaped bodies are properly signed, so they get
    // past the signature check; claims with members missing are reported with the same text as a
    // body that is not an object.
    for (const Case& c : cases) {
        try {
            crypto::verify_device_identity_assertion(c.token, key);
            ADD_FAILURE() << c.token << ": verified";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.token;
        }
    }
    // The untouched token verifies, which shows that the refusals above come from the change made
    // in each case and not from the key or the claims.
    auto claims = crypto::verify_device_identity_assertion(good, key);
    EXPECT_EQ(claims.device_id, kDevice);
    EXPECT_EQ(claims.device_public_key, public_key_);
}

// An assertion is valid while exp is greater than now. With the clock at 2,000,000,000, an exp of
// 2,000,000,000 is refused and 2,000,000,001 is accepted.
TEST_F(DeviceIdentity, ExpiryIsExclusiveOfTheCurrentSecond) {
    const auto key = crypto::device_identity_verifying_key();
    const auto pinned = core::TimePoint(std::chrono::seconds(2'000'000'000));
    // Without a pinned clock the second could turn between signing and verifying, and a boundary
    // one second wide could not be tested.
    core::Clock::set_source([pinned] { return pinned; });
    std::string at_now = FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, 2'000'000'000, nullptr));
    std::string next = FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, 2'000'000'001, nullptr));
    EXPECT_THROW(crypto::verify_device_identity_assertion(at_now, key), std::runtime_error);
    // Both tokens carry a null key. Verification accepts that and leaves the optional empty, so a
    // missing key is for the caller to judge.
    EXPECT_FALSE(crypto::verify_device_identity_assertion(next, key).device_public_key);
    // The source belongs to the whole process, so it is cleared here to keep later tests from
    // running at the pinned time.
    core::Clock::set_source({});
}

// The values fail one stage later each time: the encoding, then the length with 31 bytes, then the
// curve check with 32 bytes that decode to no valid point.
TEST_F(DeviceIdentity, VerifyingKeyComesFromTheSetting) {
    struct Case {
        std::string value;
        std::string text;
    } cases[] = {
        {"not base64", "device identity public key is not valid base64"},
        {core::base64_encode(core::Bytes(31, 1)), "device identity public key is not 32 bytes"},
        {core::base64_encode(core::Bytes(32, 0xff)), "device identity public key: not a valid Ed25519 point"},
    };
    for (const Case& c : cases) {
        // Overrides the fixture's key for one round of the loop. This works because the key is
        // read from the environment at each call.
        ScopedEnv env("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", c.value);
        try {
            crypto::device_identity_verifying_key();
            ADD_FAILURE() << c.value;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // Spaces before the key and a line break after it are tolerated, as when the value was pasted
    // or read from a file.
    ScopedEnv padded("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", "  " + FakeCloud::device_identity_public_key() + "\n");
    EXPECT_NO_THROW(crypto::device_identity_verifying_key());
}

TEST_F(DeviceIdentity, BindingAndKeyMatch) {
    // iat 1 and exp 2 are long past, yet the binding below holds: expiry is checked during
    // verification and not here.
    crypto::DeviceIdentityClaims c{kDevice, user_, org_, 1, 2, public_key_};
    // The organization is compared by its short hash of 16 characters, so the caller passes the
    // hash and not the id.
    const std::string org_hash = core::short_hash(org_);
    EXPECT_EQ(org_hash.size(), 16u);
    EXPECT_TRUE(crypto::assertion_binds_member_device(c, kDevice, user_, org_hash));
    EXPECT_FALSE(crypto::assertion_binds_member_device(c, kDevice, user_, core::short_hash("org-other")));
    EXPECT_FALSE(crypto::assertion_binds_member_device(c, kDevice, "u-other", org_hash));
    EXPECT_FALSE(crypto::assertion_binds_member_device(c, "ffff", user_, org_hash));

    // Surrounding spaces in the local key do not matter. A local key that cannot be decoded is a
    // Mismatch, the same as a different key.
    EXPECT_EQ(crypto::assertion_device_key_match(c, public_key_), DeviceKeyMatch::Match);
    EXPECT_EQ(crypto::assertion_device_key_match(c, " " + public_key_ + " "), DeviceKeyMatch::Match);
    EXPECT_EQ(crypto::assertion_device_key_match(c, crypto::device_public_key_b64(crypto::random_key_32())),
              DeviceKeyMatch::Mismatch);
    EXPECT_EQ(crypto::assertion_device_key_match(c, "not base64"), DeviceKeyMatch::Mismatch);
    // With no key in the claims the answer is NoKey even for an undecodable local key, so the
    // missing claim is decided before the local key is judged.
    c.device_public_key.reset();
    EXPECT_EQ(crypto::assertion_device_key_match(c, "not base64"), DeviceKeyMatch::NoKey);
}

// An empty result is kept for one reply: a 409 with success false and the code
// IDENTITY_KEY_NOT_PUBLISHED. The same code without the success member is a plain HTTP error, a
// 500 is refused even when it carries an assertion, and trailing text makes a 200 body unreadable
// as a whole.
TEST_F(DeviceIdentity, CloudRepliesBecomeTheRequestTexts) {
    struct Case {
        int status;
        std::string body;
        std::string text;  // empty: none (the key is not published)
    } cases[] = {
        {409, "not json", "device identity request: HTTP 409"},
        {409, R"({"error":{"code":"OTHER"}})", "device identity request: HTTP 409"},
        {409, R"({"data":{},"error":{"code":"IDENTITY_KEY_NOT_PUBLISHED"}})", "device identity request: HTTP 409"},
        {409, R"({"success":false,"error":{"code":"IDENTITY_KEY_NOT_PUBLISHED","message":"m"}})", ""},
        {500, R"({"data":{"assertion":"a.b"}})", "device identity request: HTTP 500"},
        {200, R"({"data":null})", "device identity response had no assertion"},
        {200, R"({"data":{}})", "device identity response had no assertion"},
        {200, R"({"data":{"assertion":null}})", "device identity response had no assertion"},
        {200, R"({"data":{"assertion":"x.y"}} trailing)", "device identity response had no assertion"},
    };
    for (const Case& c : cases) {
        cloud_.script("POST", "/desktop/device-identity", FakeReply{c.status, c.body});
        try {
            auto got = crypto::request_device_identity_assertion(token_, kDevice, org_, public_key_);
            // Reached when nothing was thrown, so the case must expect no text. A throw in a case
            // with an empty text fails in the handler instead, because the message would not be
            // empty.
            EXPECT_EQ(c.text, "") << c.body;
            EXPECT_FALSE(got) << c.body;
        } catch (const core::CommandError& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.body;
        }
    }
    cloud_.script("POST", "/desktop/device-identity", FakeReply{200, R"({"data":{"assertion":"x.y"}})"});
    // "x.y" comes back as it was sent: this call does not verify the signature, so its caller has
    // to do so before storing anything.
    EXPECT_EQ(crypto::request_device_identity_assertion(token_, kDevice, org_, public_key_), "x.y");
    const auto last = cloud_.requests().back();
    EXPECT_EQ(last.header("authorization"), "Bearer " + token_);
    // Compared as text, so the order of the members and the compact form without spaces are part
    // of what is checked.
    EXPECT_EQ(last.body, R"({"deviceId":")" + kDevice + R"(","organizationId":")" + org_ + R"(","publicKey":")" +
                             public_key_ + R"("})");

    // Nothing is expected to listen on port 1, so the call fails without an HTTP reply. Just the
    // start of the message is compared, since the rest depends on the transport error.
    ScopedEnv nowhere("TALVENORA_API_BASE_URL", "http://127.0.0.1:1");
    try {
        crypto::request_device_identity_assertion(token_, kDevice, org_, public_key_);
        ADD_FAILURE() << "answered";
    } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("device identity request failed: ", 0), 0u) << e.what();
    }
}

TEST_F(DeviceIdentity, ProvisioningWithAPublishedKeyStoresTheAssertion) {
    // crypto_publish_identity_key takes its token from the remembered credential and has no
    // argument for one.
    credential().remember(token_);
    ok("crypto_publish_identity_key");
    EXPECT_EQ(cloud_.identity_keys(user_), std::set<std::string>{public_key_});
    // Drops the publication's request, so that the single path expected below proves that
    // provisioning did not publish the key a second time.
    cloud_.clear_requests();

    // The command answers null; the assertion has to be looked for in the setting and in the key
    // row, which must hold the same text.
    EXPECT_EQ(ok("chat_provision_device_identity", provision()), Json(nullptr));
    EXPECT_EQ(paths(), std::vector<std::string>{"POST /desktop/device-identity"});
    const std::string assertion = stored_setting();
    auto claims = crypto::verify_device_identity_assertion(assertion, crypto::device_identity_verifying_key());
    EXPECT_EQ(claims.device_id, kDevice);
    EXPECT_EQ(claims.user_id, user_);
    EXPECT_EQ(row_assertion(), assertion);
    EXPECT_EQ(sql_text("SELECT user_id || ' ' || public_key_b64 || ' ' || identity_verified FROM org_device_keys"),
              user_ + " " + public_key_ + " 1");
}

TEST_F(DeviceIdentity, ProvisioningPublishesTheKeyWhenTheCloudDoesNotKnowIt) {
    EXPECT_EQ(ok("chat_provision_device_identity", provision()), Json(nullptr));
    // The first request is answered with not published, the key is then sent to the relay, and the
    // identity is asked for once more. No credential was remembered in this test.
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /desktop/device-identity", "PUT /identity-key",
                                                 "POST /desktop/device-identity"}));
    // The relay request carried the token the provisioning call brought.
    EXPECT_EQ(cloud_.requests()[1].header("authorization"), "Bearer " + token_);
    EXPECT_EQ(cloud_.requests()[1].body, R"({"publicKey":")" + public_key_ + R"(","publicKeyFormat":"x25519-v1"})");
    EXPECT_EQ(row_assertion(), stored_setting());
}

// The key relay knows a computer once the cloud has issued it an identity:
// the credential it asked with speaks for it (a refreshed one too), and the
// organization's other computers are offered its key.
TEST_F(DeviceIdentity, AComputerWithAnIdentitySpeaksForItselfAtTheRelay) {
    credential().remember(token_);
    // A valid token is not enough for the relay. After provisioning, the same token is accepted,
    // so the tie between credential and device is kept on the cloud's side.
    EXPECT_EQ(error("crypto_enroll_peers"),
              "list_missing_recipient_peers failed: This credential speaks for no device");
    EXPECT_EQ(ok("chat_provision_device_identity", provision()), Json(nullptr));
    // The practice's first computer: no one to send the key to, nothing waiting.
    EXPECT_EQ(ok("crypto_enroll_peers"), Json({{"peersFound", 0}, {"envelopesPublished", 0}}));
    EXPECT_EQ(ok("crypto_consume_pending_envelopes")["pending"], 0);

    // A colleague's computer gets its identity the same way.
    FakeAccountInput colleague;
    colleague.email = "ben@example.com";
    colleague.password = "pw";
    const std::string ben = cloud_.add_account(colleague);
    cloud_.add_member(org_, ben, "member");
    const FakeTokens bens = cloud_.issue_tokens(ben);
    // The secret half is thrown away at once: the test counts envelopes for this key and never
    // opens one.
    const std::string ben_key = crypto::device_public_key_b64(crypto::random_key_32());
    // Headers for requests sent straight to the fake cloud, which play the colleague's computer
    // without a second application.
    auto bearer = [](const std::string& token) {
        return std::map<std::string, std::string>{{"authorization", "Bearer " + token},
                                                  {"content-type", "application/json"}};
    };
    // Has to come before the identity request below, which would return an empty result for a key
    // the cloud does not know.
    ASSERT_EQ(http_request(cloud_.port(), "PUT", "/identity-key", bearer(bens.access_token),
                           core::dump_compact(Json{{"publicKey", ben_key}, {"publicKeyFormat", "x25519-v1"}}))
                  .status,
              200);
    ASSERT_TRUE(crypto::request_device_identity_assertion(bens.access_token, "dev-ben", org_, ben_key));

    // This computer knows that key as a colleague's (as LAN sync brings it).
    sql("INSERT INTO org_member_mirror (qf_user_id, email, display_name, role, status, last_synced_at) VALUES ('" +
        ben + "', 'ben@example.com', 'Ben', 'member', 'active', '2026-01-01T00:00:00Z')");
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES ('dev-ben', '" + ben +
        "', '" + ben_key + "', 1)");
    {
        auto state = app_->states.try_get<crypto::CryptoState>();
        std::unique_lock lock(state->lock);
        // The block ends before the next command runs, so the command does not meet a lock still
        // held by this thread.
        state->master_key = crypto::random_key_32();
    }
    // One peer and one envelope, both for dev-ben: this computer is not counted among its own
    // peers.
    EXPECT_EQ(ok("crypto_enroll_peers"), Json({{"peersFound", 1}, {"envelopesPublished", 1}}));
    EXPECT_EQ(cloud_.envelopes_for("dev-ben").size(), 1u);
    // The colleague's refreshed credential still speaks for its computer.
    auto refreshed = http_request(cloud_.port(), "POST", "/auth/refresh", {{"content-type", "application/json"}},
                                  core::dump_compact(Json{{"refreshToken", bens.refresh_token}}));
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    // A different token from the one that asked for the identity. Reading the envelope with it
    // shows that the tie to dev-ben survives a refresh.
    const std::string renewed = core::parse_strict(refreshed.body)["data"]["accessToken"].get<std::string>();
    auto waiting = http_request(cloud_.port(), "GET", "/key-envelopes", bearer(renewed));
    ASSERT_EQ(waiting.status, 200) << waiting.body;
    EXPECT_EQ(core::parse_strict(waiting.body)["data"]["envelopes"].size(), 1u);
}

TEST_F(DeviceIdentity, ProvisioningRefusalsStoreNothing) {
    const std::string other_key = crypto::device_public_key_b64(crypto::random_key_32());
    // Properly signed, in date and for the right device, so the key is the one thing that can get
    // it refused.
    const std::string mismatched =
        FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, in_an_hour(), other_key));
    const std::string other_device =
        FakeCloud::sign_device_identity(claims_json("ffff", user_, org_, in_an_hour(), public_key_));
    const std::string expired = FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, 1, public_key_));
    // One text covers another key, another device, an expired assertion and a bad signature, so
    // the reply does not tell which of them it was.
    const std::string not_bound =
        "the platform returned a device identity assertion that is not bound to this device's key; it was not stored";
    const std::string not_published =
        R"({"success":false,"error":{"code":"IDENTITY_KEY_NOT_PUBLISHED","message":"m"}})";
    // arrange runs inside the loop, after the scripts are cleared, and captures the locals above
    // by reference. The order matters: the first case needs a cloud that has not yet got this
    // device's key, which holds because its publication is refused.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
    } cases[] = {
        {"publication refused",
         [&] {
             cloud_.script("PUT", "/identity-key",
                           FakeReply{500, R"({"success":false,"error":{"message":"relay down"}})"});
         },
         "IDENTITY_KEY_NOT_PUBLISHED: publishing this device's key failed: publish_device_identity_key failed: relay "
         "down"},
        {"409 twice",
         [&] {
             // Set to repeat because the cloud is asked again after the key is published. A reply
             // used once would let the second request succeed and an assertion be stored.
             cloud_.script("POST", "/desktop/device-identity", FakeReply{409, not_published}, true);
         },
         "IDENTITY_KEY_NOT_PUBLISHED: the platform does not have this device's key yet; it is asked again on the next "
         "provisioning pass"},
        {"another key", [&] { script_assertion(mismatched); }, not_bound},
        {"another device", [&] { script_assertion(other_device); }, not_bound},
        {"expired", [&] { script_assertion(expired); }, not_bound},
        {"unsigned",
         [&] { script_assertion(b64url(claims_json(kDevice, user_, org_, in_an_hour(), public_key_)) + ".AAAA"); },
         not_bound},
        {"server error",
         [&] {
             cloud_.script("POST", "/desktop/device-identity", FakeReply{502, "bad gateway"});
         },
         "device identity request: HTTP 502"},
    };
    for (const Case& c : cases) {
        // Removes the repeating 409 and any unused reply, which would otherwise answer for the
        // next case.
        cloud_.clear_scripts();
        c.arrange();
        EXPECT_EQ(error("chat_provision_device_identity", provision()), c.text) << c.name;
        EXPECT_EQ(stored_setting(), "(no row)") << c.name;
        // "NULL" and not "(no row)": the key row exists even after a refusal, just without an
        // assertion.
        EXPECT_EQ(row_assertion(), "NULL") << c.name;
    }
    // This device's key row itself was published once, before asking the cloud.
    EXPECT_EQ(device_key_changes(), 1);

    // Without a device secret there is nothing to vouch for.
    {
        auto state = app_->states.try_get<crypto::CryptoState>();
        std::unique_lock lock(state->lock);
        state->device_secret.reset();
    }
    EXPECT_EQ(error("chat_provision_device_identity", provision()),
              "DEVICE_KEY_NOT_READY: this device has no encryption key yet, so there is nothing for the platform to "
              "vouch for");
}

// NoKey is tolerated where Mismatch is refused: an assertion that names no key is stored and
// attached as long as its signature, dates and device hold.
TEST_F(DeviceIdentity, AnAssertionWithoutAKeyIsAcceptedAndAttached) {
    const std::string keyless =
        FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, in_an_hour(), nullptr));
    script_assertion(keyless);
    EXPECT_EQ(ok("chat_provision_device_identity", provision()), Json(nullptr));
    EXPECT_EQ(stored_setting(), keyless);
    EXPECT_EQ(row_assertion(), keyless);
}

TEST_F(DeviceIdentity, PublishingTheDeviceKeyRecordsOnlyRealChanges) {
    crypto::publish_device_key(pool(), kDevice, user_, public_key_);
    // Identical to the call before it, so it must not add an entry to the changelog.
    crypto::publish_device_key(pool(), kDevice, user_, public_key_);
    EXPECT_EQ(device_key_changes(), 1);
    EXPECT_EQ(sql_int("SELECT identity_verified FROM org_device_keys WHERE id = '" + kDevice + "'"), 1);
    // Nothing of identity_verified leaves this computer: no field stamp, no change data.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'org_device_key' AND field_name = "
                      "'identity_verified'"),
              0);
    EXPECT_GT(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'org_device_key' AND field_name = "
                      "'public_key_b64'"),
              0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'org_device_key' AND data LIKE "
                      "'%identity_verified%'"),
              0);
    EXPECT_FALSE(db::is_syncable_column("org_device_keys", "identity_verified"));

    // No user or no key: nothing happens.
    crypto::publish_device_key(pool(), kDevice, std::nullopt, public_key_);
    crypto::publish_device_key(pool(), kDevice, user_, std::nullopt);
    EXPECT_EQ(device_key_changes(), 1);

    // A stored assertion for this device and key is attached; a changed key
    // clears it, and an assertion naming another key is then not attached.
    const std::string assertion =
        FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, in_an_hour(), public_key_));
    // Written straight to the setting, as provisioning would leave it. The next publication finds
    // it there and attaches it, and that counts as a change of its own, taking the count from 1 to
    // 2.
    cloud::write_device_setting(pool(), crypto::kDeviceIdentitySetting, assertion);
    crypto::publish_device_key(pool(), kDevice, user_, public_key_);
    EXPECT_EQ(row_assertion(), assertion);
    EXPECT_EQ(device_key_changes(), 2);
    const std::string new_key = crypto::device_public_key_b64(crypto::random_key_32());
    // The stored assertion still names the old key, so the row loses it and does not get it back.
    // The new key and the cleared assertion make one entry together.
    crypto::publish_device_key(pool(), kDevice, user_, new_key);
    EXPECT_EQ(row_assertion(), "NULL");
    EXPECT_EQ(device_key_changes(), 3);

    // An expired assertion for the right key stays off the shared row.
    crypto::publish_device_key(pool(), kDevice, user_, public_key_);
    // Going back to the original key makes the stored assertion fit again, so the row is emptied
    // by hand. Otherwise the NULL expected at the end would not show that the expired one was left
    // off.
    sql("UPDATE org_device_keys SET identity_assertion = NULL");
    cloud::write_device_setting(pool(), crypto::kDeviceIdentitySetting,
                                FakeCloud::sign_device_identity(claims_json(kDevice, user_, org_, 1, public_key_)));
    crypto::publish_device_key(pool(), kDevice, user_, public_key_);
    EXPECT_EQ(row_assertion(), "NULL");
}

TEST_F(DeviceIdentity, IdentityKeyProofRetriesOnlyWithANewerToken) {
    const std::string proof =
        R"({"success":false,"error":{"code":"IDENTITY_KEY_PROOF_REQUIRED","message":"prove it"}})";
    // Without a credential the command stops before any request is sent, which the empty request
    // list confirms.
    EXPECT_EQ(error("crypto_publish_identity_key"), crypto::kNoCloudCredential);
    EXPECT_TRUE(cloud_.requests().empty());
    credential().remember(token_);

    // No other token arrives during this attempt, so the refusal is reported and the same token is
    // not sent again.
    cloud_.script("PUT", "/identity-key", FakeReply{403, proof});
    EXPECT_EQ(error("crypto_publish_identity_key").rfind("IDENTITY_KEY_PROOF_REQUIRED: no fresh cloud credential", 0),
              0u);
    EXPECT_TRUE(cloud_.identity_keys(user_).empty());

    // A newer token arrives while the first attempt is answered: the retry uses it.
    const std::string newer = cloud_.issue_tokens(user_).access_token;
    FakeReply slow{403, proof};
    // Keeps the first attempt open long enough for the other thread to remember a token before the
    // answer is handled.
    slow.delay = std::chrono::milliseconds(400);
    cloud_.script("PUT", "/identity-key", slow);
    cloud_.clear_requests();
    // The newer token is remembered once the first attempt has reached the
    // service and is held there.
    const auto once_asked = [&](std::size_t before) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             cloud_.requests().size() <= before && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread sign_in([&] {
        once_asked(0);
        credential().remember(newer);
    });
    core::Answer a = call("crypto_publish_identity_key");
    // Joined before the checks, because a failing ASSERT returns from the test and destroying a
    // thread that can still be joined ends the process.
    sign_in.join();
    EXPECT_TRUE(a.ok) << a.value.dump();
    ASSERT_EQ(cloud_.requests().size(), 2u);
    EXPECT_EQ(cloud_.requests()[0].header("authorization"), "Bearer " + token_);
    EXPECT_EQ(cloud_.requests()[1].header("authorization"), "Bearer " + newer);
    EXPECT_EQ(cloud_.identity_keys(user_), std::set<std::string>{public_key_});

    // Refused again after the newer token.
    cloud_.script("PUT", "/identity-key", slow);
    // The replies are used in the order they were scripted: the slow one for the first attempt,
    // this one for the retry.
    cloud_.script("PUT", "/identity-key", FakeReply{403, proof});
    // The requests are not cleared this time, so the waiting thread needs the present count as its
    // starting point.
    const std::size_t asked_before = cloud_.requests().size();
    std::thread again([&] {
        once_asked(asked_before);
        // token_ was issued before newer, yet putting it back is enough to cause a retry, so the
        // age of a token is not what decides.
        credential().remember(token_);
    });
    EXPECT_EQ(error("crypto_publish_identity_key"),
              "IDENTITY_KEY_PROOF_REQUIRED: the platform refused this device's key again after the cloud credential "
              "was refreshed");
    again.join();

    // Sign-out forgets the credential.
    ok("clear_remembered_session", Json{{"signOut", true}});
    EXPECT_EQ(error("crypto_publish_identity_key"), crypto::kNoCloudCredential);
}

TEST_F(DeviceIdentity, RelayRepliesBecomeTheConventionTexts) {
    credential().remember(token_);
    // The handler ignores the data and no body is sent, so the outcome depends on how relay_step
    // reads the reply.
    auto step = [&](bool data_required) {
        crypto::relay_step(
            credential(), "list_pending_key_envelopes", "GET", "/key-envelopes", std::nullopt, [](const Json&) {},
            data_required);
    };
    // The body is parsed first, then success is checked, then the data if it is required. An error
    // without a message does not fit the expected shape and counts as a parse error, while a
    // failure with no error at all becomes "unknown error".
    struct Case {
        int status;
        std::string body;
        bool data_required;
        std::string text;  // empty: success
    } cases[] = {
        {200, "not json", false, "parse error: "},
        {200, R"({"success":false})", false, "list_pending_key_envelopes failed: unknown error"},
        {500, R"({"success":false,"error":{"message":"busy"}})", false, "list_pending_key_envelopes failed: busy"},
        {200, R"({"success":false,"error":{"code":"X"}})", false, "parse error: "},
        {200, R"({"success":true,"data":null})", true, "list_pending_key_envelopes returned no data"},
        {200, R"({"success":true})", false, ""},
        {404, R"({"success":true,"data":{}})", true, ""},  // the status is not looked at
    };
    for (const Case& c : cases) {
        cloud_.script("GET", "/key-envelopes", FakeReply{c.status, c.body});
        try {
            step(c.data_required);
            EXPECT_EQ(c.text, "") << c.body;
        } catch (const core::CommandError& e) {
            // Compares as many characters as the expected text has, since parse errors end in
            // details of their own. An empty text would match any message this way, hence the
            // separate check after it.
            EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text) << c.body << " -> " << e.what();
            EXPECT_FALSE(c.text.empty()) << c.body << " -> " << e.what();
        }
    }
    EXPECT_EQ(cloud_.requests().back().header("authorization"), "Bearer " + token_);

    cloud_.script("PUT", "/identity-key", FakeReply{502, "<html>bad gateway</html>", "text/html"});
    // Unlike the parse errors above, an unreadable reply to the publication is reported with its
    // HTTP status.
    EXPECT_EQ(error("crypto_publish_identity_key"), "publish_device_identity_key: HTTP 502, unreadable response");
    ScopedEnv nowhere("TALVENORA_API_BASE_URL", "http://127.0.0.1:1");
    EXPECT_EQ(error("crypto_publish_identity_key").rfind("network error: ", 0), 0u);
}

}  // namespace
}  // namespace talvenora::testing
