/*
 * Obtains, checks and stores the cloud's signed statement about this device's public key.
 * Provisioning reads the public key under the CryptoState lock, publishes it in the device's row,
 * asks the cloud for an assertion, and publishes the key to the cloud and asks once more if the
 * cloud does not have it yet. The assertion is then verified against the configured key and
 * compared with this device before it is written to the settings and the row. The verification
 * functions share no state, so they also serve assertions that come from elsewhere.
 */
#include "crypto/device_identity.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "access/session_state.hpp"
#include "cloud/api.hpp"
#include "cloud/http_client.hpp"
#include "cloud/org_name.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "crypto/device_keys.hpp"
#include "crypto/relay.hpp"
#include "db/db_error.hpp"
#include "db/sync_pool.hpp"

#ifndef TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY
// Keeps the file compiling when the build passes no key; a definition from the build takes
// precedence through the #ifndef.
#define TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY ""
#endif

namespace talvenora::crypto {

using core::CommandError;
using core::Json;

namespace {

constexpr std::chrono::milliseconds kProvisionTimeout{15'000};

std::runtime_error fail(const char* text) {
    return std::runtime_error(text);
}

std::string configured_verifying_key() {
    const char* env = std::getenv("TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY");
    // An environment variable that is set but empty counts as not set, so the built-in key
    // applies.
    if (env && *env) return env;
    return TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY;
}

std::int64_t required_int64(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw core::DecodeError(std::string("missing field `") + name + "`");
    // A JSON integer above INT64_MAX is held as unsigned, and get would wrap it:
    // 9223372036854775808 would come out as the lowest negative number, and an exp like that would
    // look long expired. A fraction such as 1.5 is refused by the first test.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
        throw core::DecodeError("invalid type: " + core::describe_value(*it) + ", expected i64");
    return it->get<std::int64_t>();
}

DeviceIdentityClaims read_claims(std::string_view body) {
    Json v = core::parse_strict(body);
    core::Fields f(v);
    DeviceIdentityClaims c;
    c.device_id = f.required<std::string>("device_id");
    c.user_id = f.required<std::string>("user_id");
    c.organization_id = f.required<std::string>("organization_id");
    c.iat = required_int64(v, "iat");
    c.exp = required_int64(v, "exp");
    c.device_public_key = f.optional<std::string>("device_public_key");
    return c;
}

// {data: {assertion: text} | null | absent, error: {code: text | null | absent} | null | absent}.
struct ProvisionResponse {
    // Stays empty when data is absent or null; when data is there, a missing assertion is a decode
    // error instead.
    std::optional<std::string> assertion;
    // Empty when the cloud gave no error or an error without a code. Empty text does not match
    // IDENTITY_KEY_NOT_PUBLISHED, so a 409 without a code ends as a plain HTTP status refusal.
    std::string error_code;
};

ProvisionResponse read_provision_response(const std::string& text) {
    Json v = core::parse_strict(text);
    if (!v.is_object()) throw core::DecodeError("not an object");
    ProvisionResponse r;
    if (auto d = v.find("data"); d != v.end() && !d->is_null()) {
        core::Fields data(*d);
        r.assertion = data.required<std::string>("assertion");
    }
    if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
        core::Fields error(*e);
        r.error_code = error.optional<std::string>("code").value_or("");
    }
    return r;
}

}  // namespace

VerifyingKey device_identity_verifying_key() {
    auto bytes = core::base64_decode(core::trim(configured_verifying_key()));
    if (!bytes) throw fail("device identity public key is not valid base64");
    // The size must be settled first: the point check and the copy below both work on exactly 32
    // bytes.
    if (bytes->size() != 32) throw fail("device identity public key is not 32 bytes");
    // sodium_init may be called repeatedly and answers 1 when the library is already set up, so
    // only a negative result is a failure. The || keeps the point check from running after a
    // failed start.
    if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(bytes->data()) != 1)
        throw fail("device identity public key: not a valid Ed25519 point");
    VerifyingKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

DeviceIdentityClaims verify_device_identity_assertion(std::string_view assertion, const VerifyingKey& key) {
    DeviceIdentityClaims claims = verify_device_identity_signature(assertion, key);
    // The expiry is read from claims whose signature has already verified. An exp equal to the
    // present second is expired: with now at 1000, exp 1000 is refused and exp 1001 passes.
    if (claims.exp <= unix_now_seconds()) throw fail("device identity assertion has expired");
    return claims;
}

std::string user_identity_assertion_setting(std::string_view user_id) {
    // One setting per user: for user id "u42" the name is "device_identity_assertion.user.u42".
    return "device_identity_assertion.user." + std::string(user_id);
}

DeviceIdentityClaims verify_device_identity_signature(std::string_view assertion, const VerifyingKey& key) {
    // Splits at the first full stop. A second one would land in the signature half and fail there,
    // as it is not a base64url character.
    const auto dot = assertion.find('.');
    if (dot == std::string_view::npos) throw fail("malformed device identity assertion");
    // Catches ".x", where dot is 0, and "x.", where dot + 1 equals the size of 2.
    if (dot == 0 || dot + 1 == assertion.size()) throw fail("empty half in device identity assertion");
    auto body = core::base64url_decode(assertion.substr(0, dot));
    if (!body) throw fail("assertion body is not base64url");
    auto signature = core::base64url_decode(assertion.substr(dot + 1));
    if (!signature) throw fail("assertion signature is not base64url");
    // crypto_sign_verify_detached is given no signature length and reads 64 bytes, so a shorter
    // buffer must not reach it.
    if (signature->size() != crypto_sign_BYTES) throw fail("assertion signature is not 64 bytes");
    if (sodium_init() < 0 ||
        crypto_sign_verify_detached(signature->data(), body->data(), body->size(), key.data()) != 0)
        throw fail("device identity assertion signature did not verify");
    DeviceIdentityClaims claims;
    // The JSON is parsed after the signature has verified, so unsigned bytes do not get as far as
    // the parser. Bad JSON, a missing field and a wrong type all end in the same text.
    try {
        claims = read_claims(as_view(*body));
    } catch (const std::exception&) {
        throw fail("assertion body is not valid JSON");
    }
    return claims;
}

bool assertion_binds_member_device(const DeviceIdentityClaims& claims, std::string_view device_id,
                                   std::string_view user_id, std::string_view org_hash) {
    // The claims carry the full organization id and the caller has its short hash, so the claim is
    // hashed for the comparison. Expiry and public key are not looked at here; they have checks of
    // their own.
    return claims.device_id == device_id && claims.user_id == user_id &&
           core::short_hash(claims.organization_id) == org_hash;
}

// Compares the decoded keys, not their texts, and counts a key that does not decode on either side
// as a mismatch. NoKey is kept apart so that callers can decide about assertions that name no key.
DeviceKeyMatch assertion_device_key_match(const DeviceIdentityClaims& claims, std::string_view public_key) {
    if (!claims.device_public_key) return DeviceKeyMatch::NoKey;
    auto claimed = decode_public_key_b64(*claims.device_public_key);
    auto given = decode_public_key_b64(public_key);
    if (!claimed || !given || *claimed != *given) return DeviceKeyMatch::Mismatch;
    return DeviceKeyMatch::Match;
}

std::int64_t unix_now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::optional<std::string> request_device_identity_assertion(const std::string& access_token,
                                                             const std::string& device_id,
                                                             const std::string& organization_id,
                                                             const std::string& public_key) {
    std::unique_ptr<cloud::HttpClient> client;
    try {
        client = std::make_unique<cloud::HttpClient>(kProvisionTimeout);
    } catch (const cloud::HttpFailure& e) {
        throw db::refusal_behind_code("DEVICE_IDENTITY_HTTP_CLIENT_FAILED", e);
    }
    Json body = Json::object();
    body["deviceId"] = device_id;
    body["organizationId"] = organization_id;
    body["publicKey"] = public_key;
    cloud::HttpRequest req;
    req.method = "POST";
    req.url = cloud::api_base_url() + "/desktop/device-identity";
    req.headers.emplace_back("Authorization", "Bearer " + access_token);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = core::dump_compact(body);
    // Must stay ahead of the send: the request already carries the bearer token, which may not go
    // to an address that credential_refusal turns down.
    if (auto refusal = cloud::credential_refusal(req.url))
        throw core::refusal("DEVICE_IDENTITY_REQUEST_FAILED", {*refusal});
    cloud::HttpReply reply;
    try {
        reply = client->send(req);
    } catch (const cloud::HttpFailure& e) {
        // A failure while reading the body means that the cloud had begun to answer, so it gets a
        // code apart from a request that failed otherwise.
        if (e.kind() == cloud::HttpFailureKind::Body)
            throw db::refusal_behind_code("DEVICE_IDENTITY_RESPONSE_UNREADABLE", e);
        throw db::refusal_behind_code("DEVICE_IDENTITY_REQUEST_FAILED", e);
    }
    const bool ok_status = reply.status >= 200 && reply.status <= 299;
    const auto http_failure = [&] {
        return core::refusal("DEVICE_IDENTITY_HTTP_STATUS", {std::to_string(reply.status)});
    };
    ProvisionResponse parsed;
    try {
        parsed = read_provision_response(reply.text());
    } catch (const std::exception&) {
        // An unreadable answer is judged by its status: a 200 with a broken body is reported as
        // having no assertion, a 502 with an HTML page as HTTP status 502.
        if (ok_status) throw core::refusal("DEVICE_IDENTITY_NO_ASSERTION");
        throw http_failure();
    }
    // Tested before the general status check, which would turn this 409 into a refusal. The empty
    // result tells the caller to publish the key and ask again; a 409 with another code is still
    // refused.
    if (reply.status == 409 && parsed.error_code == "IDENTITY_KEY_NOT_PUBLISHED") return std::nullopt;
    if (!ok_status) throw http_failure();
    if (!parsed.assertion) throw core::refusal("DEVICE_IDENTITY_NO_ASSERTION");
    return parsed.assertion;
}

void chat_provision_device_identity(core::SharedStates& states, const std::string& access_token,
                                    const std::string& device_id, const std::string& organization_id) {
    auto crypto = states.try_get<CryptoState>();
    std::string public_key;
    {
        // The lock covers just the reading of the secret. The public key is copied out and the
        // lock released before the database and network work, so other users of CryptoState do not
        // wait for the cloud. It is optional because without a CryptoState there is nothing to
        // lock.
        std::optional<std::shared_lock<std::shared_mutex>> lock;
        if (crypto) lock.emplace(crypto->lock);
        if (!crypto || !crypto->device_secret)
            throw core::coded_refusal("DEVICE_KEY_NOT_READY",
                                      "this device has no encryption key yet, so there is nothing for the platform to "
                                      "vouch for");
        public_key = device_public_key_b64(*crypto->device_secret);
    }
    auto credential = states.try_get<cloud::CloudCredential>();
    // Done before the cloud calls because publish_identity_key below is given the credential, not
    // the token.
    if (credential) credential->remember(access_token);

    const db::SyncPoolScope scope(states);
    // A reference into scope, so scope has to live until the last use of the pool.
    const std::shared_ptr<db::Pool>& pool = scope.pool;

    std::optional<std::string> user;
    if (auto session = states.try_get<access::SessionState>()) user = access::session_user_id(*session);
    // Without a signed-in user this writes nothing, and its own failures are logged, not thrown,
    // so provisioning goes on in both cases.
    publish_device_key(*pool, device_id, user, public_key);

    auto assertion = request_device_identity_assertion(access_token, device_id, organization_id, public_key);
    if (!assertion) {
        try {
            if (!credential) throw core::refusal("NO_CLOUD_CREDENTIAL");
            // crypto cannot be null here, as the key check at the top has already thrown in that
            // case.
            publish_identity_key(*crypto, *credential);
        } catch (const std::exception& e) {
            throw core::coded_refusal("IDENTITY_KEY_NOT_PUBLISHED",
                                      std::string("publishing this device's key failed: ") + e.what());
        }
        // Asked again once, with no loop: if the cloud still lacks the key, this pass ends and the
        // next one starts over.
        assertion = request_device_identity_assertion(access_token, device_id, organization_id, public_key);
        if (!assertion)
            throw core::coded_refusal("IDENTITY_KEY_NOT_PUBLISHED",
                                      "the platform does not have this device's key yet; it is asked again on the "
                                      "next provisioning pass");
    }

    // Starts as false, so a failed verification and claims for another device or key end in the
    // same refusal, before anything is stored.
    bool accepted = false;
    try {
        DeviceIdentityClaims claims = verify_device_identity_assertion(*assertion, device_identity_verifying_key());
        // An assertion without a key is accepted: the cloud may issue one, and
        // LAN admission still proves the key against this device's row.
        accepted =
            claims.device_id == device_id && assertion_device_key_match(claims, public_key) != DeviceKeyMatch::Mismatch;
    } catch (const std::runtime_error&) {
        accepted = false;
    }
    if (!accepted) throw core::refusal("DEVICE_IDENTITY_NOT_BOUND");

    try {
        // The setting is written before the row: if the row's update fails, publish_device_key can
        // still attach the assertion from the setting on a later run.
        cloud::write_device_setting(*pool, kDeviceIdentitySetting, *assertion);
        // Kept per user as well: the device's row names only one owner, and
        // another user of this computer proves authorship with their own.
        DeviceIdentityClaims claims = verify_device_identity_assertion(*assertion, device_identity_verifying_key());
        // Without a user id the setting's name would end after "user." and belong to nobody.
        if (!claims.user_id.empty())
            cloud::write_device_setting(*pool, user_identity_assertion_setting(claims.user_id), *assertion);
        set_device_identity_assertion(*pool, device_id, *assertion);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
}

}  // namespace talvenora::crypto
