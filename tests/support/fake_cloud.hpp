// A stand-in for the maker's cloud account service, on a real socket on the
// loopback network, for tests and for the interface's end-to-end runs.
//
// It keeps consistent state (accounts, tokens, one-time desktop codes,
// organizations, members, invitations, account notifications) and serves:
//
//   POST /auth/register          {email, firstName, lastName, password, preferredLanguage?}
//                                 201 {success, data: {user, accessToken, refreshToken}};
//                                 400 missing field, 409 e-mail taken
//   POST /auth/login             {email, password} -> 200 data {user, accessToken, refreshToken};
//                                 401 INVALID_CREDENTIALS, 403 "Account is not active"
//   POST /auth/refresh           {refreshToken} -> 200 data {accessToken, refreshToken} (the old
//                                 refresh token is spent); 401 INVALID_REFRESH_TOKEN
//   GET  /auth/me                Bearer -> 200 data {user}; 401 UNAUTHORIZED
//   POST /auth/logout            {refreshToken} -> 200 (the token is spent)
//   POST /auth/desktop/exchange-code {code, app:"talvenora"} -> 200 data {user, accessToken,
//                                 refreshToken}; 400 INVALID_CODE (codes are single use)
//   PUT  /users/me               {preferredLanguage} -> data {user}
//   GET  /organizations?appId=talvenora -> data {organizations: [{id, name, slug, ownerId,
//                                 businessName, role, memberCount, createdAt, updatedAt, nameUpdatedAt}]}
//   PUT  /organizations/{id}/name {name, savedAt} -> data {id, name, nameUpdatedAt}; 403 unless owner/admin
//   GET  /organizations/{id}/members?limit=&page= -> data {members: [{userId, email, firstName,
//                                 lastName, role, status, joinedAt}], total, page, limit, totalPages}
//   POST /organizations/{id}/invitations {email, role} -> data {invitation}
//   DELETE /organizations/{id}/invitations/{invitationId}
//   PUT  /organizations/{id}/members/{userId}/role {role} -> data {member}  (owner/admin rank rules)
//   DELETE /organizations/{id}/members/{userId}
//   POST /organizations/{id}/leave
//   GET  <download path>         the bytes of a file added with add_download
//   GET  /downloads/updates/...  204 (no update) unless scripted
//   POST /feedback               {app, type, message, email?, appVersion}
//   GET  /notifications[?limit=] -> data [{id, type, title, body, createdAt, readAt, metadata}]
//   GET  /notifications/unread-count -> data {count}
//   POST /notifications/{id}/read, POST /notifications/{id}/dismiss
//   GET  /auth/recovery-keys     Bearer -> 200 data {keys: [{appId, recoveryKey}]} (the account's
//                                 recovery keys, in the order added)
//   PUT  /identity-key           Bearer {publicKey, publicKeyFormat:"x25519-v1"} -> 200 data null
//                                 (the key is published for the account)
//   GET  /key-envelopes          Bearer -> data {envelopes: [{id, createdAt, senderDeviceId,
//                                 sealedPayload, payloadFormat}]} waiting for the caller's device
//   POST /key-envelopes          {envelopes: [{recipientDeviceId, sealedPayload, payloadFormat}]}
//                                 -> data {accepted}
//   DELETE /key-envelopes/{id}   (the id percent-decoded) -> data null; 404 when not the caller's
//   GET  /key-envelopes/missing-recipients -> data {peers: [{recipientDeviceId, deviceName,
//                                 publicKey, publicKeyFormat}]}: the devices of the caller's
//                                 organizations with a published key that were never sent one
//                                 The relay knows a caller's device only by its access token:
//                                 the one a device identity was issued with (a refresh of it
//                                 keeps speaking for the device) or one bound by bind_token;
//                                 403 NO_DEVICE otherwise.
//   POST /desktop/device-identity Bearer {deviceId, organizationId, publicKey} -> 200 data {assertion}
//                                 signed with sign_device_identity (valid one hour); the relay
//                                 then knows the device (its account and key) and the bearer
//                                 token speaks for it; 409 IDENTITY_KEY_NOT_PUBLISHED until the
//                                 account published that key
//
// Failures answer {success: false, error: {code, message}} with a non-OK status.
// The transport, the request log and the scripted replies are FakeServer's
// (fake_server.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace talvenora::testing {

struct FakeAccountInput {
    std::string email;
    std::string password;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> system_role = std::string("user");
    std::optional<std::string> preferred_language;
    bool active = true;
    std::optional<std::string> google_id{};  // a linked Google identity, sent as googleId
};

// A computer the key relay knows: its account, name and published X25519 key.
struct FakeDevice {
    std::string user_id;
    std::string name;
    std::string public_key;
};

struct FakeEnvelope {
    std::string id;  // generated when empty
    std::string created_at;
    std::string sender_device_id;
    std::string sealed_payload;
    std::string payload_format = "sealed-envelope-v1";
};

struct FakeTokens {
    std::string access_token;
    std::string refresh_token;
};

class FakeCloud {
public:
    // Listens on `address` (a loopback address) at `port` (0: any free one).
    explicit FakeCloud(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://<address>:<port>"

    // The next `method` `path` request (path without query; "*" matches any
    // method) gets `reply` instead of the built-in answer; `always` keeps it.
    void script(const std::string& method, const std::string& path, FakeReply reply, bool always = false);
    void clear_scripts();
    // A file served to every GET of `path` (the update feed's packages); over
    // HTTP: POST /__fake/downloads {path, base64, chunkDelayMs?}.
    void add_download(const std::string& path, std::string bytes,
                      std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0));

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // State. Ids are generated ("u-1", "org-1", ...).
    std::string add_account(const FakeAccountInput& input);
    FakeTokens issue_tokens(const std::string& user_id);
    std::string issue_desktop_code(const std::string& user_id);
    std::string add_organization(const std::string& name, const std::string& owner_id);
    void add_member(const std::string& org_id, const std::string& user_id, const std::string& role);
    void add_account_notification(const std::string& user_id, const std::string& type, const std::string& title,
                                  const std::string& body);
    // A recovery key the account lists (app id "talvenora" for this product's).
    void add_recovery_key(const std::string& user_id, const std::string& app_id, const std::string& key);
    // The key relay's state.
    void add_device(const std::string& device_id, const FakeDevice& device);
    void bind_token(const std::string& access_token, const std::string& device_id);
    std::string add_envelope(const std::string& recipient_device_id, FakeEnvelope envelope);
    std::vector<FakeEnvelope> envelopes_for(const std::string& device_id) const;
    // Whether a refresh token is still good (not spent, not revoked).
    bool refresh_token_valid(const std::string& token) const;
    // The feedback received, in order (JSON texts).
    std::vector<std::string> feedback() const;

    // Device identity: the stand-in cloud's Ed25519 verifying key (standard
    // base64, the same in every run), an assertion over exactly these claims
    // bytes, and the identity keys an account has published.
    static std::string device_identity_public_key();
    static std::string sign_device_identity(const std::string& claims_json);
    std::set<std::string> identity_keys(const std::string& user_id) const;

    // Stops listening and ends every connection (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::testing
