/*
 * Sends authenticated requests to the cloud relay and turns each kind of failure into a coded
 * refusal. Ordinary steps go through relay_step, which takes the credential, sends, parses the
 * envelope and then judges it. Publication of the identity key takes a separate path, because a
 * reply asking for proof has to lead to a second attempt instead of an error. Both paths share
 * relay_send for the transport and check_relay_reply for the verdict. Nothing is cached between
 * requests: client, base URL and headers are made anew each time.
 */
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

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be local to this source file.
const char* const kNoCloudCredential =
    "this device holds no cloud credential; sign in to the cloud account and try again";

namespace {

// Compared by text in check_relay_reply, so the publication gets its own refusal code without a
// row in kStepRefusals.
constexpr const char* kPublishStep = "publish_device_identity_key";

// Turns an absent credential into a refusal and otherwise returns a copy, so the token and the
// generation a caller works with belong to the same reading.
cloud::CloudCredential::Held read_credential(const cloud::CloudCredential& credential) {
    auto held = credential.current();
    if (!held) throw core::refusal("NO_CLOUD_CREDENTIAL");
    return *held;
}

// A client that can't be built gets a code of its own, which keeps a local set-up failure apart
// from a network failure.
std::unique_ptr<cloud::HttpClient> relay_http_client() {
    try {
        return std::make_unique<cloud::HttpClient>(kRelayTimeout);
    } catch (const cloud::HttpFailure& e) {
        throw db::refusal_behind_code("RELAY_HTTP_CLIENT_FAILED", e);
    }
}

// Sends one bearer request. A transport failure, the time-out included, is
// "network error: <e>"; a reply whose body failed to arrive is "parse error: <e>".
cloud::HttpReply relay_send(const std::string& token, const std::string& method, const std::string& path,
                            const std::optional<std::string>& json_body) {
    auto client = relay_http_client();
    cloud::HttpRequest req;
    req.method = method;
    // The two parts are joined as they stand, so a path must bring its leading slash, as
    // "/identity-key" does.
    req.url = relay_base() + path;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    // The test is for presence, not length: an empty string still counts as a JSON body and gets
    // the content type, while nullopt sends neither.
    if (json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = json_body;
    }
    // A credential never travels in clear over the network.
    if (auto refusal = cloud::credential_refusal(req.url)) throw core::refusal("RELAY_NETWORK_ERROR", {*refusal});
    try {
        return client->send(req);
    } catch (const cloud::HttpFailure& e) {
        if (e.kind() == cloud::HttpFailureKind::Body) throw db::refusal_behind_code("RELAY_PARSE_ERROR", e);
        throw db::refusal_behind_code("RELAY_NETWORK_ERROR", e);
    }
}

// A data check that accepts whatever it is given, for the identity-key reply, of which only the
// status, the success flag and the error are used.
void any_data(const core::Json&) {}

}  // namespace

// Asked again for every request, so a request always uses the base URL that applies when it is
// sent.
std::string relay_base() {
    return cloud::api_base_url();
}

namespace {

// The refusals of a relay step, by the step's name: "<step> failed: <the
// cloud's words>" and "<step> returned no data". A step without its own pair
// is a fault of this program.
struct StepRefusals {
    std::string_view step;
    core::RefusalCodeName failed;
    core::RefusalCodeName no_data;
};

// A step name passed to relay_step needs a row here. The lookup runs only when the step has failed
// or lacks required data, so a missing row stays unnoticed while replies are good.
constexpr StepRefusals kStepRefusals[] = {
    {"list_pending_key_envelopes", "LIST_PENDING_KEY_ENVELOPES_FAILED", "LIST_PENDING_KEY_ENVELOPES_NO_DATA"},
    {"mark_envelope_consumed", "MARK_ENVELOPE_CONSUMED_FAILED", "MARK_ENVELOPE_CONSUMED_NO_DATA"},
    {"list_missing_recipient_peers", "LIST_MISSING_RECIPIENT_PEERS_FAILED", "LIST_MISSING_RECIPIENT_PEERS_NO_DATA"},
    {"post_key_envelopes", "POST_KEY_ENVELOPES_FAILED", "POST_KEY_ENVELOPES_NO_DATA"},
};

// The returned reference points into the constant table and stays valid for the whole run. An
// unknown name throws std::logic_error instead of a refusal code.
const StepRefusals& step_refusals(std::string_view step) {
    for (const auto& s : kStepRefusals)
        if (s.step == step) return s;
    throw std::logic_error("relay step " + std::string(step) + " has no refusals");
}

}  // namespace

void check_relay_reply(const cloud::ApiEnvelope& reply, const std::string& step) {
    if (reply.success) return;
    const std::string why = reply.error ? reply.error->message : std::string("unknown error");
    // This test must come before the table lookup: the publication step has no row, and
    // step_refusals would throw a logic_error that hides the cloud's own message.
    if (step == kPublishStep) throw core::refusal("PUBLISH_DEVICE_IDENTITY_KEY_FAILED", {why});
    throw core::refusal(step_refusals(step).failed, {why});
}

cloud::ApiEnvelope relay_step(const cloud::CloudCredential& credential, const std::string& step,
                              const std::string& method, const std::string& path,
                              const std::optional<std::string>& json_body, const cloud::DataCheck& check_data,
                              bool data_required) {
    const auto held = read_credential(credential);
    cloud::HttpReply reply = relay_send(held.token, method, path, json_body);
    cloud::ApiEnvelope env;
    try {
        // The HTTP status is not consulted here. An error status with a readable envelope still
        // reaches check_relay_reply, so its message is reported instead of a bare number.
        env = cloud::read_api_envelope(reply.text(), check_data);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("RELAY_PARSE_ERROR", e);
    }
    // Judged before the data test below, because a failed reply without data should be reported
    // with the cloud's reason and not as "no data".
    check_relay_reply(env, step);
    if (data_required && !env.data) throw core::refusal(step_refusals(step).no_data);
    return env;
}

// Makes a single attempt and leaves the decision to retry to publish_identity_key. The credential
// is passed in already read, so the caller knows which generation was refused.
PutIdentityOutcome put_identity_key(const std::string& public_key, const cloud::CloudCredential::Held& credential) {
    core::Json body = core::Json::object();
    body["publicKey"] = public_key;
    body["publicKeyFormat"] = "x25519-v1";
    cloud::HttpReply reply = relay_send(credential.token, "PUT", "/identity-key", core::dump_compact(body));
    cloud::ApiEnvelope env;
    try {
        env = cloud::read_api_envelope(reply.text(), any_data);
    } catch (const std::exception&) {
        throw core::refusal("PUBLISH_KEY_RESPONSE_UNREADABLE", {std::to_string(reply.status)});
    }
    // Must precede check_relay_reply, which would throw on an unsuccessful reply and end the
    // publication. Both conditions count: a 403 with another error code falls through and becomes
    // the ordinary publication refusal.
    if (reply.status == 403 && env.error && env.error->code == "IDENTITY_KEY_PROOF_REQUIRED")
        return PutIdentityOutcome::ProofRequired;
    check_relay_reply(env, kPublishStep);
    return PutIdentityOutcome::Published;
}

void publish_identity_key(const CryptoState& state, const cloud::CloudCredential& credential) {
    std::string public_key;
    {
        // The shared lock covers only the derivation of the public key. It is released before the
        // requests, each of which may last up to the 8-second time-out, so that writers of the
        // state don't wait on the network.
        std::shared_lock lock(state.lock);
        if (!state.device_secret) throw core::refusal("DEVICE_KEYPAIR_NOT_BOOTSTRAPPED");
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
    // The second and last attempt. Another demand for proof ends in the refusal below, so the
    // function can't loop.
    if (put_identity_key(public_key, *fresher) == PutIdentityOutcome::Published) return;
    throw core::coded_refusal("IDENTITY_KEY_PROOF_REQUIRED",
                              "the platform refused this device's key again after the cloud credential was refreshed");
}

}  // namespace talvenora::crypto
