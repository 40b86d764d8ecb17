// Database key recovery through the owner's cloud account: sign in (or use
// the session this device remembers), list the account's recovery keys, and
// try each on the recovery file until one unwraps it and opens the databases
// here; that key becomes this installation's database key again.
//
// The calls go below the cloud API base through a client of their own whose
// every request has a 25-second time-out. A password or token is sent only
// where cloud::credential_refusal allows it. Failures are thrown as
// core::CommandError with the texts the interface shows.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/account.hpp"
#include "cloud/http_client.hpp"

namespace talvenora::crypto {

inline constexpr std::chrono::milliseconds kRecoveryHttpTimeout{25'000};
// The account's recovery-key listing; it answers data {keys: [{appId, recoveryKey}]}.
inline constexpr const char* kRecoveryKeysPath = "/auth/recovery-keys";
inline constexpr std::size_t kMaxAccountRecoveryKeys = 20;

// Throws "HTTP client init failed: <e>".
std::unique_ptr<cloud::HttpClient> cloud_http_client();

// The account's usable recovery keys (records of this product whose key is a
// non-empty text without an asterisk), at most 20, in the listing's order.
std::vector<std::string> fetch_account_recovery_keys(cloud::HttpClient& client, const std::string& access_token);

// Tries the keys in order on this device's recovery file and databases;
// stores the first that opens them and answers the unlocked message.
std::string recover_with_account_keys(const std::vector<std::string>& keys);

std::string recover_database_key_with_account(const std::string& email, const std::string& password);
// None when the remembered session cannot be used (no session, no token, the
// refresh refused, or an account without keys).
std::optional<std::string> recover_database_key_with_session();

// After an online sign-in: the account's first recovery key of this product
// becomes the owner's recovery key this device keeps (credential store), and
// the recovery file is written under it (kept when it is already readable and
// the key is unchanged), so that recovery and the removal of plaintext
// pre-encryption backups work from then on. An account the member mirror
// lists as not the owner is left alone, and one it does not know does not
// replace a different key the device already keeps. Throws the listing's
// and the writing's texts.
void adopt_owner_recovery_key(const std::string& access_token, cloud::OwnerStatus owner);

// Sets cloud::after_online_sign_in() to the adoption above, logging its
// failures on standard error without any key or token.
void install_sign_in_recovery();

}  // namespace talvenora::crypto
