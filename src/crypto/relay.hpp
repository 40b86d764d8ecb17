// The cloud key relay: the conventions every relay request follows, and the
// publication of this device's identity key.
//
// Every request builds a client of its own with an 8-second time-out, carries
// the device's cloud credential (the newest access token the core holds) as a
// bearer token, and goes below the relay base (the cloud API base). Failures
// are texts thrown as core::CommandError:
//   "<no-credential text>", "http client build error: <e>", "network error: <e>",
//   "parse error: <e>", "<step> failed: <message or unknown error>",
//   "<step> returned no data".
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "cloud/credential.hpp"
#include "cloud/envelope.hpp"
#include "crypto/state.hpp"

namespace talvenora::crypto {

inline constexpr std::chrono::milliseconds kRelayTimeout{8'000};
extern const char* const kNoCloudCredential;

// The relay base: the cloud API base (cloud::api_base_url()).
std::string relay_base();

// success true: nothing; otherwise throws "<step> failed: <message>" (or
// "unknown error" when the reply carries no error object).
void check_relay_reply(const cloud::ApiEnvelope& reply, const std::string& step);

// One relay step by the common course: credential, client, request, the whole
// body read and parsed as an ApiEnvelope whatever the status (`check_data`
// judges the data's shape), check_relay_reply, then "<step> returned no data"
// when `data_required` and the data is null or absent.
cloud::ApiEnvelope relay_step(const cloud::CloudCredential& credential, const std::string& step,
                              const std::string& method, const std::string& path,
                              const std::optional<std::string>& json_body, const cloud::DataCheck& check_data,
                              bool data_required);

enum class PutIdentityOutcome { Published, ProofRequired };

// One PUT "/identity-key" attempt with the given credential. A 403 whose error
// code is "IDENTITY_KEY_PROOF_REQUIRED" is ProofRequired; an unparseable
// reply throws "publish_device_identity_key: HTTP <status>, unreadable response".
PutIdentityOutcome put_identity_key(const std::string& public_key, const cloud::CloudCredential::Held& credential);

// Publishes this device's X25519 public key to the relay. When the relay asks
// for proof, a credential newer than the one sent is taken (the core never
// refreshes a token itself) and the key is sent once more. Throws the texts
// above, "device keypair not bootstrapped", or the two
// "IDENTITY_KEY_PROOF_REQUIRED: ..." refusals.
void publish_identity_key(const CryptoState& state, const cloud::CloudCredential& credential);

}  // namespace talvenora::crypto
