/*
 * Gets a lost database key back with the recovery keys held by the cloud account, and keeps this
 * device's recovery data current after a sign-in. Recovery signs in with a password or a
 * remembered refresh token, fetches the account's keys, tries each on the local recovery blob, and
 * stores the first database key that opens something here. Both ways in share
 * fetch_account_recovery_keys and recover_with_account_keys, but the session one returns none
 * where the password one refuses. The sign-in side works only once install_sign_in_recovery has
 * set its hook.
 */
#include "crypto/cloud_recovery.hpp"

#include "cloud/api.hpp"
#include "cloud/remembered_session.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "crypto/phrase.hpp"
#include "crypto/recovery.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "platform/keyring.hpp"

namespace talvenora::crypto {

namespace fs = std::filesystem;
using core::CommandError;
using core::Json;

namespace {

// Compared exactly with each record's "appId" in usable_keys, which passes over records of other
// applications.
constexpr const char* kProductAppId = "talvenora";

std::string cloud_host() {
    // Falls back to the whole base address when no host can be taken from it. The result is used
    // in messages only; requests are built from the full address.
    return cloud::url_host(cloud::api_base_url()).value_or(cloud::api_base_url());
}

// The service's domain: its host without the first label ("api.quillfen.com"
// -> "quillfen.com"); a host of one or two labels, or an address, as it is.
std::string cloud_domain() {
    const std::string host = cloud_host();
    const bool address =
        host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
    const auto dot = host.find('.');
    // The second dot is what shows there is a label to spare: "example.com" has one dot and stays
    // whole.
    if (address || dot == std::string::npos || host.find('.', dot + 1) == std::string::npos) return host;
    return host.substr(dot + 1);
}

// One JSON request. A credential (password, token) goes only where
// cloud::credential_refusal allows; a failure to send is "Could not reach
// <host>: <e>".
cloud::HttpReply send(cloud::HttpClient& client, const std::string& method, const std::string& path,
                      const std::optional<Json>& body, const std::optional<std::string>& bearer) {
    cloud::HttpRequest req;
    req.method = method;
    req.url = cloud::api_base_url() + path;
    req.headers.emplace_back("Accept", "application/json");
    if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = core::dump_compact(*body);
    }
    // Runs for each request, since the ones made here all carry a password or a token, and before
    // the client is given anything to send.
    if (auto refusal = cloud::credential_refusal(req.url)) {
        constexpr std::string_view kLead = "Refusing to send credentials ";
        // The reason loses its opening words when it starts with them, and is passed on whole
        // otherwise.
        throw core::refusal("CREDENTIALS_NOT_SENT",
                            {refusal->starts_with(kLead) ? refusal->substr(kLead.size()) : *refusal});
    }
    try {
        // Only a failure to get a reply is turned into a refusal here. A reply with an error
        // status is returned as it is, and the callers judge it.
        return client.send(req);
    } catch (const cloud::HttpFailure& e) {
        throw core::refusal("COULD_NOT_REACH", {cloud_host() + ": " + e.what()});
    }
}

bool success_status(long status) {
    return status >= 200 && status <= 299;
}

// The body as JSON; a failure throws the refusal `unreadable` makes of the
// parser's message.
template <class Refusal>
Json parse_body(const cloud::HttpReply& reply, Refusal unreadable) {
    try {
        return core::parse_strict(reply.text());
    } catch (const std::exception& e) {
        throw unreadable(e.what());
    }
}

// The text member `name` of the body's `data` object, when it is one.
std::optional<std::string> data_text(const Json& body, const char* name) {
    // Each level is tested before it is entered, so a reply of another shape gives none instead of
    // a JSON exception: {"data":{"accessToken":"t"}} gives "t", {"data":null} gives none.
    if (!body.is_object()) return std::nullopt;
    auto data = body.find("data");
    if (data == body.end() || !data->is_object()) return std::nullopt;
    auto v = data->find(name);
    if (v == data->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::vector<std::string> usable_keys(const Json& body) {
    const Json* data = body.is_object() && body.contains("data") ? &body.at("data") : nullptr;
    // A missing or misshapen list is an error, while an empty list is a valid answer and returns
    // no keys. Callers rely on this to tell an account without keys from a reply they cannot read.
    if (!data || !data->is_object() || !data->contains("keys") || !data->at("keys").is_array())
        throw core::refusal("UNEXPECTED_RESPONSE_ACCOUNT_RECOVERY_KEY");
    std::vector<std::string> keys;
    for (const Json& record : data->at("keys")) {
        // The limit counts keys accepted so far, not records seen, so skipped records do not use
        // it up.
        if (keys.size() == kMaxAccountRecoveryKeys) break;
        if (!record.is_object()) continue;
        auto app = record.find("appId");
        auto key = record.find("recoveryKey");
        if (app == record.end() || !app->is_string() || app->get<std::string>() != kProductAppId) continue;
        if (key == record.end() || !key->is_string()) continue;
        const std::string& text = key->get_ref<const std::string&>();
        // An empty text or one holding '*' is passed over without an error, so the remaining
        // records still count.
        if (text.empty() || text.find('*') != std::string::npos) continue;
        keys.push_back(text);
    }
    return keys;
}

// Keeps the rotated refresh token as the remembered session keeps it: in the
// credential store only, never in "session.json". Every failure is one line
// on standard error, and recovery goes on.
void keep_rotated_token(const std::string& token) {
    auto report = [](const std::string& what) {
        core::log_warn("[recovery] could not persist the rotated refresh token: {}", what);
    };
    // Returns before the store is touched, so an empty token cannot overwrite the entry already
    // there.
    if (token.empty()) return report("rotated refresh token is empty");
    fs::path path;
    try {
        path = cloud::session_file_path();
    } catch (const std::exception& e) {
        return report(e.what());
    }
    std::string user_json;
    // The user's part is carried over into the file written below. A token found in the old file
    // is wiped from memory, as it is not going to be written back.
    if (auto disk = cloud::read_session_file(path)) {
        user_json = disk->user_json;
        if (disk->refresh_token) wipe(*disk->refresh_token);
    }
    try {
        platform::keyring_set_secret(cloud::kSessionService, cloud::kSessionAccount,
                                     core::Bytes(token.begin(), token.end()));
    } catch (const std::exception& e) {
        report(e.what());
        // The token it replaced is spent; no entry is better than a dead one.
        try {
            platform::keyring_delete(cloud::kSessionService, cloud::kSessionAccount);
        } catch (...) {
            // The store's failure is reported just above; nothing more can be done here.
        }
    }
    try {
        // Reached whether or not the credential store took the token. Only the user's part is
        // handed over, so the new token does not go into the file.
        cloud::write_session_file(path, user_json);
    } catch (const std::exception& e) {
        report(e.what());
    }
}

}  // namespace

std::unique_ptr<cloud::HttpClient> cloud_http_client() {
    try {
        return std::make_unique<cloud::HttpClient>(kRecoveryHttpTimeout);
    } catch (const cloud::HttpFailure& e) {
        throw db::refusal_behind_code("RECOVERY_HTTP_CLIENT_FAILED", e);
    }
}

std::vector<std::string> fetch_account_recovery_keys(cloud::HttpClient& client, const std::string& access_token) {
    cloud::HttpReply reply = send(client, "GET", kRecoveryKeysPath, std::nullopt, access_token);
    // Tested before the body is parsed, so an error page is reported by its status and not as
    // unreadable JSON.
    if (!success_status(reply.status))
        throw core::refusal("SIGNED_BUT_ACCOUNT_RECOVERY_KEYS", {std::to_string(reply.status)});
    return usable_keys(parse_body(
        reply, [](const char* why) { return core::refusal("UNEXPECTED_RESPONSE_ACCOUNT_RECOVERY_KEY_2", {why}); }));
}

std::string recover_with_account_keys(const std::vector<std::string>& keys) {
    const fs::path folder = resolve_app_data();
    // Required before any key is tried: the account's keys only unwrap this blob, so without it
    // none of them can help.
    const RecoveryBlob blob = require_recovery_blob(folder);
    std::string last_error;
    bool unwrapped_any = false;
    // A key can fail in two ways: it does not unwrap the blob, or it does but the database key
    // inside opens no database here. Either way the next one is tried, and the last reason is the
    // one reported.
    for (const std::string& key : keys) {
        std::optional<db::SecretBytes> db_key;
        try {
            db_key = unwrap_recovery_blob(blob, key);
        } catch (const CommandError& e) {
            last_error = e.what();
            continue;
        }
        unwrapped_any = true;
        // The trial comes before store_recovered_key, so a key that opens nothing here is not
        // stored.
        KeyTrialOutcome outcome = try_key_on_databases(folder, *db_key);
        if (!key_fits_here(outcome)) {
            last_error = kUnwrapsButOpensNothing + unlocked_databases_message(outcome);
            continue;
        }
        store_recovered_key(*db_key);
        return unlocked_databases_message(outcome);
    }
    // One successful unwrapping is enough for this refusal: if the first key unwraps but opens
    // nothing and the second does not unwrap, this is thrown, not the one below. An empty list
    // would reach the last line with no reason, so both callers check for that first.
    if (unwrapped_any) throw core::refusal("RECOVERY_DATA_DEVICE_DOES_NOT", {last_error});
    throw core::refusal("NONE_RECOVERY_KEYS_ACCOUNT_UNLOCKS", {last_error});
}

std::string recover_database_key_with_account(const std::string& email, const std::string& password) {
    auto client = cloud_http_client();
    cloud::HttpReply reply =
        send(*client, "POST", "/auth/login", Json{{"email", email}, {"password", password}}, std::nullopt);
    // These two statuses have advice of their own and must be tested before the general check,
    // which would otherwise catch them.
    if (reply.status == 401) throw core::refusal("EMAIL_PASSWORD_DID_NOT_MATCH", {cloud_domain()});
    if (reply.status == 429) throw core::refusal("TOO_MANY_SIGN_ATTEMPTS_WAIT");
    if (!success_status(reply.status)) throw core::refusal("SIGN_FAILED_HTTP", {std::to_string(reply.status)});
    auto token =
        data_text(parse_body(reply, [](const char* why) { return core::refusal("UNEXPECTED_SIGN_RESPONSE", {why}); }),
                  "accessToken");
    if (!token) throw core::refusal("SIGN_SUCCEEDED_BUT_RETURNED_NO");
    std::vector<std::string> keys = fetch_account_recovery_keys(*client, *token);
    // The key request was the last use of the access token, so it is wiped before the slower
    // unwrapping and database trials.
    wipe(*token);
    if (keys.empty()) throw core::refusal("ACCOUNT_NO_TALVENORA_RECOVERY_KEY");
    std::string out = recover_with_account_keys(keys);
    for (auto& k : keys) wipe(k);
    return out;
}

std::optional<std::string> recover_database_key_with_session() {
    fs::path path;
    try {
        path = cloud::session_file_path();
    } catch (const std::exception&) {
        // None means this way is not open: no session file, no token, a refused refresh, no access
        // token or no usable key. A failed connection, an unreadable reply or keys that do not fit
        // still throw.
        return std::nullopt;
    }
    auto disk = cloud::read_session_file(path);
    if (!disk) return std::nullopt;
    auto refresh_token = cloud::remembered_refresh_token(*disk);
    // Wiped only after remembered_refresh_token has been given the record.
    if (disk->refresh_token) wipe(*disk->refresh_token);
    if (!refresh_token) return std::nullopt;

    auto client = cloud_http_client();
    cloud::HttpReply reply =
        send(*client, "POST", "/auth/refresh", Json{{"refreshToken", *refresh_token}}, std::nullopt);
    wipe(*refresh_token);
    if (!success_status(reply.status)) return std::nullopt;
    const Json body =
        parse_body(reply, [](const char* why) { return core::refusal("UNEXPECTED_REFRESH_RESPONSE", {why}); });
    auto access = data_text(body, "accessToken");
    if (!access) return std::nullopt;
    // Saved before the keys are fetched. The old token is already spent, so if a later step threw
    // first, the remembered session would be lost along with it.
    if (auto rotated = data_text(body, "refreshToken")) {
        keep_rotated_token(*rotated);
        wipe(*rotated);
    }
    std::vector<std::string> keys = fetch_account_recovery_keys(*client, *access);
    wipe(*access);
    if (keys.empty()) return std::nullopt;
    std::string out = recover_with_account_keys(keys);
    for (auto& k : keys) wipe(k);
    return out;
}

void adopt_owner_recovery_key(const std::string& access_token, cloud::OwnerStatus owner) {
    // A known non-owner causes no request at all. A status that is neither NotOwner nor Owner goes
    // on, but may only fill an empty place, not replace a different key.
    if (owner == cloud::OwnerStatus::NotOwner) return;
    std::vector<std::string> keys = fetch_account_recovery_keys(*cloud_http_client(), access_token);
    if (keys.empty()) return;
    // Only the first key is adopted; it is copied out before the whole list is wiped.
    std::string key = keys.front();
    for (auto& k : keys) wipe(k);
    auto held = held_owner_recovery_key();
    // Three cases follow: no key held, so the new one is stored; the same key held, so storing is
    // skipped; a different key held, so it is replaced only for a confirmed owner.
    const bool unchanged = held && *held == key;
    const bool displaces = held && !unchanged;
    if (held) wipe(*held);
    if (displaces && owner != cloud::OwnerStatus::Owner) {
        wipe(key);
        core::log_warn(
            "[recovery] kept this device's owner recovery key: the account that signed in is not known here as the "
            "organization's owner");
        return;
    }
    if (!unchanged) {
        try {
            // A store failure is logged and does not stop the blob from being written below.
            platform::keyring_set_secret(platform::kKeyService, kOwnerRecoveryKeyAccount,
                                         core::Bytes(key.begin(), key.end()));
        } catch (const platform::KeyringError& e) {
            core::log_warn(
                "[recovery] the owner's recovery key could not be kept in the credential store, so the recovery file "
                "is not refreshed at start: {}",
                e.what());
        }
    }
    // Without a cached database key there is nothing to wrap, and the recovery blob is left as it
    // is.
    auto db_key = db::cached_db_key();
    try {
        if (db_key) write_recovery_blob(resolve_app_data(), *db_key, key, unchanged);
    } catch (...) {
        // A std::string does not clear its memory when it goes away, so the key is wiped here as
        // well before the error travels on.
        wipe(key);
        throw;
    }
    wipe(key);
}

void install_sign_in_recovery() {
    cloud::after_online_sign_in() = [](const std::string& access_token, cloud::OwnerStatus owner) {
        // An exception leaving the hook would reach the sign-in that called it. Taking the key is
        // an extra, so its failure is logged and the sign-in goes on.
        try {
            adopt_owner_recovery_key(access_token, owner);
        } catch (const std::exception& e) {
            core::log_warn("[recovery] the owner's recovery key was not taken at sign-in: {}", e.what());
        }
    };
}

}  // namespace talvenora::crypto
