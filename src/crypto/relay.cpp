#include "crypto/relay.hpp"

#include <memory>

#include "cloud/api.hpp"
#include "cloud/http_client.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"

namespace talvenora::crypto {

using core::CommandError;

const char* const kNoCloudCredential =
    "this device holds no cloud credential; sign in to the cloud account and try again";

namespace {

constexpr const char* kPublishStep = "publish_device_identity_key";

cloud::CloudCredential::Held read_credential(const cloud::CloudCredential& credential) {
    auto held = credential.current();
    if (!held) throw CommandError(kNoCloudCredential);
    return *held;
}

std::unique_ptr<cloud::HttpClient> relay_http_client() {
    try {
        return std::make_unique<cloud::HttpClient>(kRelayTimeout);
    } catch (const cloud::HttpFailure& e) {
        throw db::refusal_behind("http client build error: ", e);
    }
}

// Sends one bearer request. A transport failure, the time-out included, is
// "network error: <e>"; a reply whose body failed to arrive is "parse error: <e>".
cloud::HttpReply relay_send(const std::string& token, const std::string& method, const std::string& path,
                            const std::optional<std::string>& json_body) {
    auto client = relay_http_client();
    cloud::HttpRequest req;
    req.method = method;
    req.url = relay_base() + path;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = json_body;
    }
    // A credential never travels in clear over the network.
    if (auto refusal = cloud::credential_refusal(req.url)) throw CommandError("network error: " + *refusal);
    try {
        return client->send(req);
    } catch (const cloud::HttpFailure& e) {
        if (e.kind() == cloud::HttpFailureKind::Body) throw db::refusal_behind("parse error: ", e);
        throw db::refusal_behind("network error: ", e);
    }
}

void any_data(const core::Json&) {}

}  // namespace

std::string relay_base() {
    return cloud::api_base_url();
}

void check_relay_reply(const cloud::ApiEnvelope& reply, const std::string& step) {
    if (reply.success) return;
    throw CommandError(step + " failed: " + (reply.error ? reply.error->message : std::string("unknown error")));
}

cloud::ApiEnvelope relay_step(const cloud::CloudCredential& credential, const std::string& step,
                              const std::string& method, const std::string& path,
                              const std::optional<std::string>& json_body, const cloud::DataCheck& check_data,
                              bool data_required) {
    const auto held = read_credential(credential);
    cloud::HttpReply reply = relay_send(held.token, method, path, json_body);
    cloud::ApiEnvelope env;
    try {
        env = cloud::read_api_envelope(reply.text(), check_data);
    } catch (const std::exception& e) {
        throw db::refusal_behind("parse error: ", e);
    }
    check_relay_reply(env, step);
    if (data_required && !env.data) throw CommandError(step + " returned no data");
    return env;
}

PutIdentityOutcome put_identity_key(const std::string& public_key, const cloud::CloudCredential::Held& credential) {
    core::Json body = core::Json::object();
    body["publicKey"] = public_key;
    body["publicKeyFormat"] = "x25519-v1";
    cloud::HttpReply reply = relay_send(credential.token, "PUT", "/identity-key", core::dump_compact(body));
    cloud::ApiEnvelope env;
    try {
        env = cloud::read_api_envelope(reply.text(), any_data);
    } catch (const std::exception&) {
        throw CommandError(std::string(kPublishStep) + ": HTTP " + std::to_string(reply.status) +
                           ", unreadable response");
    }
    if (reply.status == 403 && env.error && env.error->code == "IDENTITY_KEY_PROOF_REQUIRED")
        return PutIdentityOutcome::ProofRequired;
    check_relay_reply(env, kPublishStep);
    return PutIdentityOutcome::Published;
}

void publish_identity_key(const CryptoState& state, const cloud::CloudCredential& credential) {
    std::string public_key;
    {
        std::shared_lock lock(state.lock);
        if (!state.device_secret) throw CommandError("device keypair not bootstrapped");
        public_key = device_public_key_b64(*state.device_secret);
    }
    const auto held = read_credential(credential);
    if (put_identity_key(public_key, held) == PutIdentityOutcome::Published) return;
    // The relay wants a fresher proof of the account: only a token that
    // arrived after the one just sent can give it.
    auto fresher = credential.newer_than(held.generation);
    if (!fresher)
        throw core::coded_refusal("IDENTITY_KEY_PROOF_REQUIRED",
                                  "no fresh cloud credential was obtained to prove this device's key: no newer access "
                                  "token has arrived since the platform asked for proof; sign in again and retry");
    if (put_identity_key(public_key, *fresher) == PutIdentityOutcome::Published) return;
    throw core::coded_refusal("IDENTITY_KEY_PROOF_REQUIRED",
                              "the platform refused this device's key again after the cloud credential was refreshed");
}

}  // namespace talvenora::crypto
