/*
 * Plays an account service over HTTP with its whole state in memory: sign-in, organizations,
 * notifications, recovery keys, downloads and a relay for sealed keys between devices. The
 * FakeServer hands each service request to Impl::service, which takes the state mutex, tries the
 * downloads and the update feed, and then lets handle route by path and method. Control requests
 * go through Impl::control under the same mutex, and the FakeCloud methods lock it too before they
 * touch that state, so tests can seed and inspect it while requests run. Tokens tie the parts
 * together: an access token names a user, may also speak for a device, and passes that device on
 * when it is refreshed.
 */
#include "support/fake_cloud.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace talvenora::testing {

using core::Json;

namespace {

// The stored form of an account. The profile, password and flags stay in the input struct as
// given; the id repeats the key in Impl::accounts so that a bare Account can be turned into JSON.
struct Account {
    std::string id;
    FakeAccountInput in;
};

// One user's place in one organization. It holds no name or email; member_json looks those up by
// user_id, so that id must be a key of Impl::accounts by the time members are listed.
struct Member {
    std::string user_id;
    std::string role;
    std::string joined_at;
};

// An invitation that is still open. Cancelling erases the entry, so there is no status field and
// invitation_json can write "pending" as a constant. expires_at is only reported to the client; no
// code here acts on it.
struct Invitation {
    std::string id;
    std::string email;
    std::string role;
    std::string created_at;
    std::string expires_at;
};

// Access is decided from the members list, not from owner_id, which is only reported. Both
// updated_at and name_updated_at move on a rename; changes to members or invitations leave them
// alone.
struct Organization {
    std::string id;
    std::string name;
    std::string slug;
    std::string owner_id;
    std::string created_at;
    std::string updated_at;
    std::string name_updated_at;
    std::vector<Member> members;
    std::vector<Invitation> invitations;
};

// A notification for one user. Reading and dismissing are independent: an entry can be dismissed
// while read_at is still empty, and it then leaves both the list and the unread count.
struct AccountNotice {
    std::string id;
    std::string user_id;
    std::string type;
    std::string title;
    std::string body;
    std::string created_at;
    std::optional<std::string> read_at;
    bool dismissed = false;
};

// Sixteen random bytes become 32 hex digits after the prefix, so "at-" gives a token of 35
// characters. Unlike the counted ids from new_id, these values differ from run to run.
std::string random_token(const char* prefix) {
    return prefix + core::to_hex(core::random_bytes(16));
}

// Lowercases letters and digits and turns each run of other characters into one dash, with none at
// either end. "Acme & Co." becomes "acme-co": the space adds a dash, "&" and the next space add
// nothing because a dash is already last, and the dash from the final dot is popped. A name
// without letters or digits gives an empty slug.
std::string slugify(const std::string& name) {
    std::string out;
    // The unsigned type matters: std::isalnum and std::tolower are undefined for negative values,
    // which bytes of non-ASCII text would be as plain char on many platforms.
    for (unsigned char c : name) {
        if (std::isalnum(c))
            out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Cuts a path into its non-empty segments, so leading, doubled and trailing slashes make no
// difference: "/auth//login/" gives "auth" and "login", and "/" gives an empty list. Percent
// escapes are left as they are; a route that needs the decoded text decodes its own segment.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        auto j = path.find('/', i);
        parts.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        // Stops on the slash itself; the next pass skips it along with any slashes that follow.
        i = j;
    }
    return parts;
}

FakeReply cloud_json_reply(int status, const Json& body) {
    FakeReply r;
    r.status = status;
    r.body = core::dump_compact(body);
    return r;
}

// The success envelope: the payload sits under "data". Passing nullptr still writes the key, as
// "data": null, whereas ok_empty leaves it out.
FakeReply ok(const Json& data, int status = 200) {
    Json j = Json::object();
    j["success"] = true;
    j["data"] = data;
    return cloud_json_reply(status, j);
}

FakeReply ok_empty() {
    return cloud_json_reply(200, Json{{"success", true}});
}

// The error envelope. The code is the machine-readable part and the message is text for people;
// both are nested under "error", beside "success": false.
FakeReply fail(int status, const std::string& code, const std::string& message) {
    Json j = Json::object();
    j["success"] = false;
    j["error"] = Json{{"code", code}, {"message", message}};
    return cloud_json_reply(status, j);
}

// Returns null when the body is not an object, the key is absent or the value is not a string, so
// handlers need one test for all three. An empty string is still returned as present. The pointer
// aims into the body and lives only as long as it does.
const std::string* text_field(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Orders roles for the "may only manage those below you" checks. "member", "readonly" and any
// unknown role share the lowest rank, 1.
int rank(const std::string& role) {
    if (role == "owner") return 3;
    if (role == "admin") return 2;
    return 1;
}

}  // namespace

struct FakeCloud::Impl {
    // Mutable so that const readers such as envelopes_for can lock it. It is not recursive:
    // whatever runs under service, control_request or a public method must not lock it again.
    mutable std::mutex mutex;  // the service's state
    int next_id = 1;
    std::map<std::string, FakeReply> downloads;  // path -> the file's reply, served to GET
    std::map<std::string, Account> accounts;
    std::map<std::string, std::string> access_tokens;   // token -> user id
    std::map<std::string, std::string> refresh_tokens;  // token -> user id (live only)
    std::map<std::string, std::string> codes;           // one-time desktop codes
    std::vector<Organization> orgs;
    std::vector<AccountNotice> notices;
    std::vector<std::string> feedback;
    std::map<std::string, std::set<std::string>> identity_keys;  // user id -> published X25519 keys
    std::map<std::string, Json> recovery_keys;                   // user id -> [{appId, recoveryKey}]
    // The key relay: devices by id, the device an access token speaks for,
    // the envelopes waiting per recipient device, and the devices ever sent one.
    std::map<std::string, FakeDevice> devices;
    // Filled by device_identity, by do_refresh and by the test hooks. An access token without an
    // entry here still signs a user in, but key_relay refuses it.
    std::map<std::string, std::string> token_devices;
    // The access token each live refresh token was issued with, so that a
    // refresh carries the device its predecessor spoke for.
    std::map<std::string, std::string> refresh_access;
    std::map<std::string, std::vector<FakeEnvelope>> envelopes;
    // Marked only when a device posts envelopes through the relay. Envelopes planted by
    // add_envelope or the control request do not count, so their recipient is still reported as
    // missing.
    std::set<std::string> delivered;
    std::chrono::seconds assertion_ttl{3600};

    // One counter serves every prefix, so numbers are unique across kinds: the first account may
    // be "u-1" and the organization created next "org-2". Ids therefore depend on the order of
    // creation.
    std::string new_id(const char* prefix) { return std::string(prefix) + std::to_string(next_id++); }

    // ---- state helpers (mutex held) ----

    Json user_json(const Account& a) const {
        Json u = Json::object();
        u["id"] = a.id;
        u["email"] = a.in.email;
        if (!a.in.first_name.empty()) u["firstName"] = a.in.first_name;
        if (!a.in.last_name.empty()) u["lastName"] = a.in.last_name;
        if (a.in.system_role) u["systemRole"] = *a.in.system_role;
        if (a.in.preferred_language) u["preferredLanguage"] = *a.in.preferred_language;
        if (a.in.google_id) u["googleId"] = *a.in.google_id;
        return u;
    }

    Account* by_email(const std::string& email) {
        for (auto& [id, a] : accounts) {
            std::string x = a.in.email, y = email;
            std::transform(x.begin(), x.end(), x.begin(), ::tolower);
            std::transform(y.begin(), y.end(), y.begin(), ::tolower);
            if (x == y) return &a;
        }
        return nullptr;
    }

    std::string add_account_locked(const FakeAccountInput& in) {
        std::string id = new_id("u-");
        accounts[id] = Account{id, in};
        return id;
    }

    // Records a new pair in three maps that must stay in step: each token to its user, and the
    // refresh token to its access token, which do_refresh follows to find the device. Earlier
    // pairs of the same user stay valid, so an account can have several sessions at once.
    FakeTokens issue_locked(const std::string& user_id) {
        FakeTokens t{random_token("at-"), random_token("rt-")};
        access_tokens[t.access_token] = user_id;
        refresh_tokens[t.refresh_token] = user_id;
        refresh_access[t.refresh_token] = t.access_token;
        return t;
    }

    // Issues a fresh token pair as a side effect, so each call opens another session. The user
    // must exist, since accounts.at throws otherwise. Registration, login and the desktop code
    // exchange all answer with this shape.
    Json sign_in_data(const std::string& user_id) {
        FakeTokens t = issue_locked(user_id);
        Json d = Json::object();
        d["user"] = user_json(accounts.at(user_id));
        d["accessToken"] = t.access_token;
        d["refreshToken"] = t.refresh_token;
        return d;
    }

    // Gives the user behind the Authorization header, or nothing for a missing header, another
    // scheme or an unknown token. The prefix is matched with its capital B and its space;
    // substr(7) skips those seven characters.
    std::optional<std::string> bearer_user(const RecordedRequest& r) {
        std::string auth = r.header("authorization");
        if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
        auto it = access_tokens.find(auth.substr(7));
        if (it == access_tokens.end()) return std::nullopt;
        return it->second;
    }

    // The pointer aims into the orgs vector, so adding an organization may leave it dangling. Use
    // it within one locked request and do not keep it.
    Organization* org(const std::string& id) {
        for (auto& o : orgs)
            if (o.id == id) return &o;
        return nullptr;
    }

    // The pointer aims into o.members and goes stale once a member is added or erased.
    Member* member(Organization& o, const std::string& user_id) {
        for (auto& m : o.members)
            if (m.user_id == user_id) return &m;
        return nullptr;
    }

    static Json invitation_json(const Invitation& inv) {
        Json j = Json::object();
        j["id"] = inv.id;
        j["email"] = inv.email;
        j["role"] = inv.role;
        j["status"] = "pending";
        j["createdAt"] = inv.created_at;
        j["expiresAt"] = inv.expires_at;
        return j;
    }

    // Joins the membership with the account's email and names. Unlike user_json, empty names are
    // sent as empty strings here.
    Json member_json(const Member& m) const {
        const Account& a = accounts.at(m.user_id);
        Json j = Json::object();
        j["userId"] = m.user_id;
        j["email"] = a.in.email;
        j["firstName"] = a.in.first_name;
        j["lastName"] = a.in.last_name;
        j["role"] = m.role;
        j["status"] = "active";
        j["joinedAt"] = m.joined_at;
        return j;
    }

    // The role is the caller's own, passed in because it belongs to a membership and not to the
    // organization. The same organization thus yields different JSON for different members.
    Json org_json(const Organization& o, const std::string& role) const {
        Json j = Json::object();
        j["id"] = o.id;
        j["name"] = o.name;
        j["slug"] = o.slug;
        j["ownerId"] = o.owner_id;
        j["businessName"] = nullptr;
        j["role"] = role;
        j["memberCount"] = o.members.size();
        j["createdAt"] = o.created_at;
        j["updatedAt"] = o.updated_at;
        j["nameUpdatedAt"] = o.name_updated_at;
        return j;
    }

    // ---- the service ----

    FakeReply handle(const RecordedRequest& r) {
        // Stays a JSON null when the request has no body. text_field then finds nothing, so routes
        // that need a field reply with their usual error.
        Json body;
        if (!r.body.empty()) {
            try {
                body = core::parse_strict(r.body);
            } catch (const std::exception&) {
                // Parsing comes before routing and sign-in, so malformed JSON gets this 400 even
                // on an unknown path or without a token.
                return fail(400, "VALIDATION_ERROR", "The request body is not JSON");
            }
        }
        const auto parts = split_path(r.path);
        const std::string& m = r.method;

        // These routes come before the general sign-in check because most of them are how a client
        // gets a token. "me" and "recovery-keys" do need an account and check the bearer token
        // themselves.
        if (parts.size() == 2 && parts[0] == "auth") {
            const std::string& what = parts[1];
            if (what == "register" && m == "POST") return do_register(body);
            if (what == "login" && m == "POST") return do_login(body);
            if (what == "refresh" && m == "POST") return do_refresh(body);
            if (what == "me" && m == "GET") {
                auto user = bearer_user(r);
                if (!user) return fail(401, "UNAUTHORIZED", "Authentication required");
                return ok(Json{{"user", user_json(accounts.at(*user))}});
            }
            if (what == "recovery-keys" && m == "GET") {
                auto user = bearer_user(r);
                if (!user) return fail(401, "UNAUTHORIZED", "Authentication required");
                auto it = recovery_keys.find(*user);
                // A user without stored keys gets an empty array, not an error.
                return ok(Json{{"keys", it == recovery_keys.end() ? Json::array() : it->second}});
            }
            // Ends the session by forgetting its refresh token in both maps. An unknown, spent or
            // absent token still gets success, so a client can repeat the call.
            if (what == "logout" && m == "POST") {
                if (auto* t = text_field(body, "refreshToken")) {
                    refresh_tokens.erase(*t);
                    refresh_access.erase(*t);
                }
                return ok_empty();
            }
        }
        if (parts.size() == 3 && parts[0] == "auth" && parts[1] == "desktop" && parts[2] == "exchange-code" &&
            m == "POST") {
            const auto* code = text_field(body, "code");
            const auto* app = text_field(body, "app");
            // A wrong app name gets the same answer as a bad code, and it leaves the code unspent.
            if (!code || !app || *app != "talvenora") return fail(400, "INVALID_CODE", "Invalid or expired code");
            auto it = codes.find(*code);
            if (it == codes.end()) return fail(400, "INVALID_CODE", "Invalid or expired code");
            // The user id is copied out before the erase destroys the map entry. Erasing makes the
            // code good for one sign-in; a second exchange gets INVALID_CODE.
            std::string user = it->second;
            codes.erase(it);
            return ok(sign_in_data(user));
        }
        if (parts.size() == 1 && parts[0] == "feedback" && m == "POST") {
            const auto* message = text_field(body, "message");
            if (!message || message->empty()) return fail(400, "VALIDATION_ERROR", "A message is required");
            // Keeps the raw request text instead of the parsed message, so a test can check every
            // field the client sent.
            feedback.push_back(r.body);
            return ok_empty();
        }

        // Everything below needs a signed-in account.
        auto user = bearer_user(r);
        if (!user) return fail(401, "UNAUTHORIZED", "Authentication required");

        if (parts.size() == 2 && parts[0] == "users" && parts[1] == "me" && m == "PUT") {
            const auto* lang = text_field(body, "preferredLanguage");
            if (!lang || (*lang != "en" && *lang != "es")) return fail(400, "VALIDATION_ERROR", "Unsupported language");
            accounts.at(*user).in.preferred_language = *lang;
            return ok(Json{{"user", user_json(accounts.at(*user))}});
        }
        if (!parts.empty() && parts[0] == "organizations") return organizations(r, parts, body, *user);
        if (!parts.empty() && parts[0] == "notifications") return notifications(r, parts, *user);
        if (parts.size() == 1 && parts[0] == "identity-key" && m == "PUT") return put_identity_key(body, *user);
        if (!parts.empty() && parts[0] == "key-envelopes") return key_relay(r, parts, body, *user);
        // Cutting seven characters off the header cannot go out of range here: bearer_user has
        // already matched the "Bearer " prefix on this request. The bare token is passed on so
        // that it can be bound to the device.
        if (parts.size() == 2 && parts[0] == "desktop" && parts[1] == "device-identity" && m == "POST")
            return device_identity(body, *user, r.header("authorization").substr(7));
        return fail(404, "NOT_FOUND", "No such endpoint");
    }

    // The relay knows the caller's device by its access token only: the token
    // a device identity was issued with (or one refreshed from it), or one
    // bound by the test hook.
    FakeReply key_relay(const RecordedRequest& r, const std::vector<std::string>& parts, const Json& body,
                        const std::string& user) {
        const std::string& m = r.method;
        auto bound = token_devices.find(r.header("authorization").substr(7));
        if (bound == token_devices.end()) return fail(403, "NO_DEVICE", "This credential speaks for no device");
        const std::string& me = bound->second;
        // Reading does not consume anything: the same envelopes come back until the device deletes
        // each one by id.
        if (parts.size() == 1 && m == "GET") {
            Json list = Json::array();
            for (const auto& e : envelopes[me]) list.push_back(envelope_json(e));
            return ok(Json{{"envelopes", list}});
        }
        if (parts.size() == 1 && m == "POST") {
            if (!body.is_object() || !body.contains("envelopes") || !body.at("envelopes").is_array())
                return fail(400, "VALIDATION_ERROR", "envelopes is required");
            std::size_t n = 0;
            for (const Json& e : body.at("envelopes")) {
                const auto* to = text_field(e, "recipientDeviceId");
                const auto* payload = text_field(e, "sealedPayload");
                const auto* format = text_field(e, "payloadFormat");
                if (!to || !payload || !format)
                    return fail(400, "VALIDATION_ERROR",
                                "recipientDeviceId, sealedPayload and payloadFormat are required");
                // The sender is the device bound to the token, so a client cannot name another
                // sender in the body. The id and time are likewise set here.
                envelopes[*to].push_back(FakeEnvelope{new_id("env-"), core::rfc3339_now(), me, *payload, *format});
                delivered.insert(*to);
                ++n;
            }
            return ok(Json{{"accepted", n}});
        }
        if (parts.size() == 2 && parts[1] == "missing-recipients" && m == "GET") {
            Json list = Json::array();
            for (const auto& [id, d] : devices) {
                // Leaves out the caller itself, devices without an owner or key, and those already
                // sent an envelope. The delivered mark outlives the envelope, so a device that has
                // fetched and deleted its envelope does not return to this list.
                if (id == me || d.user_id.empty() || d.public_key.empty() || delivered.count(id)) continue;
                if (!shares_organization(user, d.user_id)) continue;
                Json p = Json::object();
                p["recipientDeviceId"] = id;
                p["deviceName"] = d.name;
                p["publicKey"] = d.public_key;
                p["publicKeyFormat"] = "x25519-v1";
                list.push_back(p);
            }
            return ok(Json{{"peers", list}});
        }
        if (parts.size() == 2 && m == "DELETE") {
            // split_path leaves escapes in place, so the id is decoded before it is compared. Only
            // the caller's own queue is searched; an id waiting for another device gets 404.
            const std::string id = percent_decode(parts[1]);
            auto& mine = envelopes[me];
            auto it = std::find_if(mine.begin(), mine.end(), [&](const FakeEnvelope& e) { return e.id == id; });
            if (it == mine.end()) return fail(404, "NOT_FOUND", "No such envelope");
            mine.erase(it);
            return ok(nullptr);
        }
        return fail(404, "NOT_FOUND", "No such endpoint");
    }

    static Json envelope_json(const FakeEnvelope& e) {
        Json j = Json::object();
        j["id"] = e.id;
        j["createdAt"] = e.created_at;
        j["senderDeviceId"] = e.sender_device_id;
        j["sealedPayload"] = e.sealed_payload;
        j["payloadFormat"] = e.payload_format;
        return j;
    }

    // A user shares with themselves even without any organization, so a person's second computer
    // can be offered as a recipient. Otherwise one organization must list both users.
    bool shares_organization(const std::string& a, const std::string& b) {
        if (a == b) return true;
        for (const auto& o : orgs) {
            bool has_a = false, has_b = false;
            for (const auto& mem : o.members) {
                has_a = has_a || mem.user_id == a;
                has_b = has_b || mem.user_id == b;
            }
            if (has_a && has_b) return true;
        }
        return false;
    }

    FakeReply put_identity_key(const Json& body, const std::string& user) {
        const auto* key = text_field(body, "publicKey");
        const auto* format = text_field(body, "publicKeyFormat");
        if (!key || !format || *format != "x25519-v1")
            return fail(400, "VALIDATION_ERROR", "An x25519-v1 public key is required");
        // Keys add up: a user may publish one for each device, and publishing the same key again
        // changes nothing. device_identity later accepts any key in this set.
        identity_keys[user].insert(*key);
        return ok(nullptr);
    }

    // Vouches for a device's key once its owner has published that key. From
    // then on the relay knows the device: the credential it asked with speaks
    // for it, and the organization's other computers can seal keys to it.
    FakeReply device_identity(const Json& body, const std::string& user, const std::string& access_token) {
        const auto* device = text_field(body, "deviceId");
        const auto* org_id = text_field(body, "organizationId");
        const auto* key = text_field(body, "publicKey");
        if (!device || !org_id || !key)
            return fail(400, "VALIDATION_ERROR", "deviceId, organizationId and publicKey are required");
        // The key must be among those this same user has published, so PUT identity-key has to
        // come first. Otherwise the client gets 409 and can publish and try again.
        auto published = identity_keys.find(user);
        if (published == identity_keys.end() || !published->second.count(*key))
            return fail(409, "IDENTITY_KEY_NOT_PUBLISHED", "Publish this device's identity key first");
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now().time_since_epoch()).count();
        // Times are whole seconds since the epoch. With the default lifetime of 3600 seconds, an
        // assertion issued at 1000 carries iat 1000 and exp 4600.
        Json claims = Json::object();
        claims["device_id"] = *device;
        claims["user_id"] = user;
        claims["organization_id"] = *org_id;
        claims["iat"] = now;
        claims["exp"] = now + assertion_ttl.count();
        claims["device_public_key"] = *key;
        // Creates the device or updates the one already known under this id, replacing its owner
        // and key. A name set earlier through a test hook is kept; a new device falls back to its
        // id as its name.
        FakeDevice& known = devices[*device];
        known.user_id = user;
        known.public_key = *key;
        if (known.name.empty()) known.name = *device;
        // Without this binding the caller's next key-envelopes request would be refused with
        // NO_DEVICE. do_refresh copies the binding to later access tokens.
        token_devices[access_token] = *device;
        return ok(Json{{"assertion", FakeCloud::sign_device_identity(core::dump_compact(claims))}});
    }

    // Checks the fields first and the address second, so an incomplete request gets 400 even when
    // the email is taken. Success signs the new account in at once, with status 201.
    FakeReply do_register(const Json& body) {
        const auto* email = text_field(body, "email");
        const auto* password = text_field(body, "password");
        const auto* first = text_field(body, "firstName");
        const auto* last = text_field(body, "lastName");
        if (!email || !password || !first || !last || email->find('@') == std::string::npos || password->empty())
            return fail(400, "VALIDATION_ERROR", "Email, password, first name and last name are required");
        if (by_email(*email)) return fail(409, "EMAIL_EXISTS", "An account with this email already exists");
        FakeAccountInput in;
        in.email = *email;
        in.password = *password;
        in.first_name = *first;
        in.last_name = *last;
        if (const auto* lang = text_field(body, "preferredLanguage")) in.preferred_language = *lang;
        std::string id = add_account_locked(in);
        return ok(sign_in_data(id), 201);
    }

    FakeReply do_login(const Json& body) {
        const auto* email = text_field(body, "email");
        const auto* password = text_field(body, "password");
        Account* a = email ? by_email(*email) : nullptr;
        // An unknown address and a wrong password get the same answer. The inactive state is
        // reported only after the password has matched.
        if (!a || !password || a->in.password != *password)
            return fail(401, "INVALID_CREDENTIALS", "Invalid email or password");
        if (!a->in.active) return fail(403, "ACCOUNT_INACTIVE", "Account is not active");
        return ok(sign_in_data(a->id));
    }

    FakeReply do_refresh(const Json& body) {
        const auto* token = text_field(body, "refreshToken");
        if (!token) return fail(400, "VALIDATION_ERROR", "refreshToken is required");
        auto it = refresh_tokens.find(*token);
        if (it == refresh_tokens.end()) return fail(401, "INVALID_REFRESH_TOKEN", "Invalid or expired refresh token");
        std::string user = it->second;
        refresh_tokens.erase(it);  // rotation: a refresh token is spent once
        // Carries the device over to the new session. If "at-1" was issued with "rt-1" and bound
        // to device D, spending "rt-1" leads through refresh_access to "at-1", through
        // token_devices to D, and the new access token is bound to D. The id is copied because the
        // link is erased before the new pair exists.
        std::optional<std::string> device;
        if (auto before = refresh_access.find(*token); before != refresh_access.end()) {
            if (auto bound = token_devices.find(before->second); bound != token_devices.end()) device = bound->second;
            refresh_access.erase(before);
        }
        FakeTokens t = issue_locked(user);
        if (device) token_devices[t.access_token] = *device;
        return ok(Json{{"accessToken", t.access_token}, {"refreshToken", t.refresh_token}});
    }

    FakeReply organizations(const RecordedRequest& r, const std::vector<std::string>& parts, const Json& body,
                            const std::string& user) {
        const std::string& m = r.method;
        if (parts.size() == 1 && m == "GET") {
            Json list = Json::array();
            for (const auto& o : orgs)
                for (const auto& mem : o.members)
                    if (mem.user_id == user) list.push_back(org_json(o, mem.role));
            return ok(Json{{"organizations", list}});
        }
        // The remaining routes have the form organizations/<id>/<what>, so anything shorter has no
        // handler.
        if (parts.size() < 3) return fail(404, "NOT_FOUND", "No such endpoint");
        Organization* o = org(parts[1]);
        if (!o) return fail(404, "NOT_FOUND", "Organization not found");
        Member* me = member(*o, user);
        if (!me) return fail(403, "FORBIDDEN", "You are not a member of this organization");
        // A copy of the caller's role, so the checks below do not depend on a pointer into the
        // members vector that they may change.
        const std::string my_role = me->role;
        bool manager = my_role == "owner" || my_role == "admin";
        const std::string& what = parts[2];

        if (what == "name" && parts.size() == 3 && m == "PUT") {
            const auto* name = text_field(body, "name");
            // The name is trimmed before the test, so one made of blanks counts as missing. This
            // 400 comes before the role check, so an ordinary member who sends no name sees it
            // instead of 403.
            if (!name || core::trim(*name).empty()) return fail(400, "VALIDATION_ERROR", "A name is required");
            if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can rename the organization");
            o->name = core::trim(*name);
            o->updated_at = o->name_updated_at = core::rfc3339_now();
            return ok(Json{{"id", o->id}, {"name", o->name}, {"nameUpdatedAt", o->name_updated_at}});
        }
        if (what == "members" && parts.size() == 3 && m == "GET") {
            // The page size is held between 1 and 500, which also keeps the division for
            // totalPages away from zero. Pages count from 1.
            long limit = std::clamp(std::stol(query_value(r.target, "limit").value_or("500")), 1L, 500L);
            long page = std::max(1L, std::stol(query_value(r.target, "page").value_or("1")));
            long total = static_cast<long>(o->members.size());
            Json list = Json::array();
            // With 1201 members and a limit of 500, page 3 covers indexes 1000 to 1200, because
            // the end is the smaller of 1201 and 1500. A page past the end gives an empty list.
            // Rounding up makes totalPages (1201 + 499) / 500 = 3, and 0 for no members.
            for (long i = (page - 1) * limit; i < std::min(total, page * limit); ++i)
                list.push_back(member_json(o->members[i]));
            Json d = Json::object();
            d["members"] = list;
            d["total"] = total;
            d["page"] = page;
            d["limit"] = limit;
            d["totalPages"] = (total + limit - 1) / limit;
            return ok(d);
        }
        if (what == "invitations" && parts.size() == 3 && m == "POST") {
            if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can invite members");
            const auto* email = text_field(body, "email");
            const auto* role = text_field(body, "role");
            if (!email || email->find('@') == std::string::npos)
                return fail(400, "VALIDATION_ERROR", "A valid email is required");
            // A missing role means "member". "owner" is not in the accepted list, so it cannot be
            // given by invitation.
            std::string r_role = role ? *role : "member";
            if (r_role != "admin" && r_role != "member" && r_role != "readonly")
                return fail(400, "VALIDATION_ERROR", "Unknown role");
            if (r_role == "admin" && my_role != "owner")
                return fail(403, "FORBIDDEN", "Admins cannot promote members to admin. Only owners can.");
            // Both times come from one reading of the clock, so the invitation lasts exactly seven
            // days.
            const auto now = core::Clock::now();
            Invitation inv{new_id("inv-"), *email, r_role, core::rfc3339(now),
                           core::rfc3339(now + std::chrono::hours(24 * 7))};
            o->invitations.push_back(inv);
            return ok(Json{{"invitation", invitation_json(inv)}}, 201);
        }
        if (what == "invitations" && parts.size() == 3 && m == "GET") {
            if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can see invitations");
            Json list = Json::array();
            for (const auto& inv : o->invitations) list.push_back(invitation_json(inv));
            return ok(Json{{"invitations", list}});
        }
        if (what == "invitations" && parts.size() == 4 && m == "DELETE") {
            if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can cancel invitations");
            auto it = std::find_if(o->invitations.begin(), o->invitations.end(),
                                   [&](const Invitation& i) { return i.id == parts[3]; });
            if (it == o->invitations.end()) return fail(404, "NOT_FOUND", "Invitation not found");
            o->invitations.erase(it);
            return ok_empty();
        }
        if (what == "members" && parts.size() >= 4) {
            Member* target = member(*o, parts[3]);
            if (!target) return fail(404, "NOT_FOUND", "Member not found");
            if (parts.size() == 5 && parts[4] == "role" && m == "PUT") {
                if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can update member roles");
                const auto* role = text_field(body, "role");
                if (!role || (*role != "admin" && *role != "member" && *role != "readonly"))
                    return fail(400, "VALIDATION_ERROR", "Unknown role");
                // Equal rank is refused too: an admin (2) cannot change another admin (2), while
                // the owner (3) can. This also stops people from changing their own role, since
                // their rank equals itself.
                if (rank(target->role) >= rank(my_role))
                    return fail(
                        403, "FORBIDDEN",
                        "You can only manage members who rank below you. Only the owner can manage another admin.");
                // The rank check looks at the target's present role; this one looks at the new
                // role. An admin may switch a member to "readonly" but not raise them to "admin".
                if (*role == "admin" && my_role != "owner")
                    return fail(403, "FORBIDDEN", "Admins cannot promote members to admin. Only owners can.");
                target->role = *role;
                return ok(Json{{"member", member_json(*target)}});
            }
            if (parts.size() == 4 && m == "DELETE") {
                if (!manager) return fail(403, "FORBIDDEN", "Only admins and owners can remove members");
                if (rank(target->role) >= rank(my_role))
                    return fail(
                        403, "FORBIDDEN",
                        "You can only manage members who rank below you. Only the owner can manage another admin.");
                // The id must be a copy. target points into the vector that remove_if shifts, so
                // its user_id could change in the middle of the comparison.
                std::string id = target->user_id;
                o->members.erase(std::remove_if(o->members.begin(), o->members.end(),
                                                [&](const Member& x) { return x.user_id == id; }),
                                 o->members.end());
                return ok_empty();
            }
        }
        if (what == "leave" && parts.size() == 3 && m == "POST") {
            // Refused so that the organization is not left without its owner.
            if (my_role == "owner") return fail(400, "OWNER_CANNOT_LEAVE", "The owner cannot leave the organization");
            o->members.erase(std::remove_if(o->members.begin(), o->members.end(),
                                            [&](const Member& x) { return x.user_id == user; }),
                             o->members.end());
            return ok_empty();
        }
        return fail(404, "NOT_FOUND", "No such endpoint");
    }

    FakeReply notifications(const RecordedRequest& r, const std::vector<std::string>& parts, const std::string& user) {
        const std::string& m = r.method;
        if (parts.size() == 1 && m == "GET") {
            long limit = std::stol(query_value(r.target, "limit").value_or("50"));
            Json list = Json::array();
            // Walks backwards because new entries are appended, so the latest addition comes
            // first. The limit counts only entries that make it into the list, not those skipped
            // as dismissed or belonging to others; zero or less gives an empty list.
            for (auto it = notices.rbegin(); it != notices.rend() && static_cast<long>(list.size()) < limit; ++it) {
                if (it->user_id != user || it->dismissed) continue;
                Json j = Json::object();
                j["id"] = it->id;
                j["type"] = it->type;
                j["title"] = it->title;
                j["body"] = it->body;
                j["createdAt"] = it->created_at;
                j["readAt"] = it->read_at ? Json(*it->read_at) : Json(nullptr);
                j["metadata"] = Json::object();
                list.push_back(j);
            }
            // Here "data" is the array itself, not an object with a named list as in the other
            // listings.
            return ok(list);
        }
        if (parts.size() == 2 && parts[1] == "unread-count" && m == "GET") {
            long n = std::count_if(notices.begin(), notices.end(), [&](const AccountNotice& x) {
                return x.user_id == user && !x.dismissed && !x.read_at;
            });
            return ok(Json{{"count", n}});
        }
        if (parts.size() == 3 && m == "POST" && (parts[2] == "read" || parts[2] == "dismiss")) {
            for (auto& n : notices) {
                // Another user's notification is treated as if it did not exist, so the caller
                // gets the same 404 as for an unknown id.
                if (n.id != parts[1] || n.user_id != user) continue;
                // Reading again keeps the first read time. Both actions can be repeated and still
                // succeed.
                if (parts[2] == "read" && !n.read_at) n.read_at = core::rfc3339_now();
                if (parts[2] == "dismiss") n.dismissed = true;
                return ok_empty();
            }
            return fail(404, "NOT_FOUND", "Notification not found");
        }
        return fail(404, "NOT_FOUND", "No such endpoint");
    }

    // Control requests of the stand-alone program ("/__fake/..."), never logged.
    FakeReply control(const RecordedRequest& r) {
        // A missing body becomes an empty object, so body.find below works on an object and text()
        // simply yields its fallbacks.
        Json body = r.body.empty() ? Json::object() : core::parse_strict(r.body);
        auto text = [&](const char* k, const std::string& fallback = {}) {
            const auto* v = text_field(body, k);
            return v ? *v : fallback;
        };
        if (r.path == "/__fake/downloads" && r.method == "POST") {
            // JSON strings cannot carry arbitrary bytes, so the file travels as base64 and is
            // stored decoded. A chunkDelayMs that is absent or not an integer means no delay.
            auto bytes = core::base64_decode(text("base64"));
            if (!bytes) throw std::runtime_error("base64 is not valid base64");
            FakeReply file{200, std::string(bytes->begin(), bytes->end()), "application/octet-stream"};
            auto delay = body.find("chunkDelayMs");
            file.chunk_delay = std::chrono::milliseconds(
                delay != body.end() && delay->is_number_integer() ? delay->get<long long>() : 0);
            downloads[text("path")] = std::move(file);
            return cloud_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/notifications" && r.method == "POST") {
            std::string id = new_id("n-");
            // The default type is "announcement" and the default time is now. Passing createdAt
            // lets a test show an older date, but the listing order still follows insertion.
            notices.push_back(AccountNotice{id, text("userId"), text("type", "announcement"), text("title"),
                                            text("body"), text("createdAt", core::rfc3339_now()), std::nullopt, false});
            return cloud_json_reply(200, Json{{"id", id}});
        }
        // Seeds an account directly, without the field and duplicate checks of do_register. It can
        // also set a system role and a Google id, which registration does not offer.
        if (r.path == "/__fake/accounts" && r.method == "POST") {
            FakeAccountInput in;
            in.email = text("email");
            in.password = text("password");
            in.first_name = text("firstName");
            in.last_name = text("lastName");
            if (const auto* role = text_field(body, "systemRole")) in.system_role = *role;
            if (const auto* lang = text_field(body, "preferredLanguage")) in.preferred_language = *lang;
            if (const auto* google = text_field(body, "googleId")) in.google_id = *google;
            return cloud_json_reply(200, Json{{"id", add_account_locked(in)}});
        }
        if (r.path == "/__fake/organizations" && r.method == "POST") {
            return cloud_json_reply(200, Json{{"id", add_org_locked(text("name"), text("ownerId"))}});
        }
        if (r.path == "/__fake/members" && r.method == "POST") {
            if (Organization* o = org(text("orgId")))
                o->members.push_back(Member{text("userId"), text("role", "member"), core::rfc3339_now()});
            return cloud_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/recovery-keys" && r.method == "POST") {
            // Indexing creates a null entry for a new user; it is made an array before the key is
            // appended. Further calls add to the same user's list.
            Json& list = recovery_keys[text("userId")];
            if (!list.is_array()) list = Json::array();
            list.push_back(Json{{"appId", text("appId", "talvenora")}, {"recoveryKey", text("recoveryKey")}});
            return cloud_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/devices" && r.method == "POST") {
            // Replaces the whole record for this id, including its name and key. The optional
            // access token is bound in the same step, so that token can use the relay without
            // asking for a device identity.
            devices[text("deviceId")] = FakeDevice{text("userId"), text("deviceName"), text("publicKey")};
            if (const auto* token = text_field(body, "accessToken")) token_devices[*token] = text("deviceId");
            return cloud_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/envelopes" && r.method == "POST") {
            FakeEnvelope e{new_id("env-"), core::rfc3339_now(), text("senderDeviceId"), text("sealedPayload"),
                           text("payloadFormat", "sealed-envelope-v1")};
            envelopes[text("recipientDeviceId")].push_back(e);
            return cloud_json_reply(200, Json{{"id", e.id}});
        }
        if (r.path == "/__fake/desktop-code" && r.method == "POST") {
            std::string code = random_token("code-");
            codes[code] = text("userId");
            return cloud_json_reply(200, Json{{"code", code}});
        }
        return cloud_json_reply(404, Json("unknown control request"));
    }

    // Caller holds the mutex. The owner is also entered as the first member, because the
    // organization routes look only at the members list; with owner_id alone the owner would get
    // 403. One timestamp serves all the date fields.
    std::string add_org_locked(const std::string& name, const std::string& owner) {
        Organization o;
        o.id = new_id("org-");
        o.name = name;
        o.slug = slugify(name);
        o.owner_id = owner;
        o.created_at = o.updated_at = o.name_updated_at = core::rfc3339_now();
        o.members.push_back(Member{owner, "owner", o.created_at});
        orgs.push_back(o);
        return orgs.back().id;
    }

    // One request at a time under the state lock.
    FakeReply service(const RecordedRequest& req) {
        std::lock_guard lock(mutex);
        // Files come before everything else: they need no bearer token, and one stored under
        // /downloads/updates/ replaces the empty 204 below. The path must match exactly.
        if (req.method == "GET") {
            auto d = downloads.find(req.path);
            if (d != downloads.end()) return d->second;
        }
        // The update feed with nothing newer to offer, as the real feed
        // answers a build that is current; a test scripts an offer.
        if (req.method == "GET" && req.path.rfind("/downloads/updates/", 0) == 0) return FakeReply{204, "", ""};
        try {
            return handle(req);
        } catch (const std::exception& e) {
            // Exceptions from the handlers, such as std::stol on a non-numeric page or accounts.at
            // on an unknown user, become a 500 carrying the exception's text.
            return fail(500, "INTERNAL", e.what());
        }
    }
    FakeReply control_request(const RecordedRequest& req) {
        std::lock_guard lock(mutex);
        return control(req);
    }

    std::unique_ptr<FakeServer> server;  // last: stopped before the state goes
};

// The state is built before the server, whose handlers use it as soon as requests arrive. They
// capture the raw Impl pointer, which keeps its address on the heap, and must not run after Impl
// is gone.
FakeCloud::FakeCloud(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<FakeServer>(
        address, port, [impl](const RecordedRequest& r) { return impl->service(r); },
        [impl](const RecordedRequest& r) { return impl->control_request(r); });
}

// Stops the server while the state is still whole. After an explicit stop() this is a second call,
// so FakeServer::stop has to accept being called twice.
FakeCloud::~FakeCloud() {
    stop();
}

// Runs without the state mutex, which a request still in progress may be holding or waiting for.
void FakeCloud::stop() {
    impl_->server->stop();
}

std::uint16_t FakeCloud::port() const {
    return impl_->server->port();
}

std::string FakeCloud::url() const {
    return impl_->server->url();
}

void FakeCloud::script(const std::string& method, const std::string& path, FakeReply reply, bool always) {
    impl_->server->script(method, path, std::move(reply), always);
}

void FakeCloud::clear_scripts() {
    impl_->server->clear_scripts();
}

// Files under a path already in use are replaced. The bytes are served as an octet stream, and
// chunk_delay goes along in the reply for the server to apply.
void FakeCloud::add_download(const std::string& path, std::string bytes, std::chrono::milliseconds chunk_delay) {
    std::lock_guard lock(impl_->mutex);
    FakeReply file{200, std::move(bytes), "application/octet-stream"};
    file.chunk_delay = chunk_delay;
    impl_->downloads[path] = std::move(file);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    return impl_->server->requests();
}

void FakeCloud::clear_requests() {
    impl_->server->clear_requests();
}

// The lock is taken here and the work done by a _locked helper, which the control requests share
// while already holding the same mutex.
std::string FakeCloud::add_account(const FakeAccountInput& input) {
    std::lock_guard lock(impl_->mutex);
    return impl_->add_account_locked(input);
}

// Opens a session without a login. The user id should belong to an existing account, because
// routes that show the profile look it up with accounts.at.
FakeTokens FakeCloud::issue_tokens(const std::string& user_id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->issue_locked(user_id);
}

// Makes a code that auth/desktop/exchange-code accepts once, for this user.
std::string FakeCloud::issue_desktop_code(const std::string& user_id) {
    std::lock_guard lock(impl_->mutex);
    std::string code = random_token("code-");
    impl_->codes[code] = user_id;
    return code;
}

std::string FakeCloud::add_organization(const std::string& name, const std::string& owner_id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->add_org_locked(name, owner_id);
}

// An unknown organization id is ignored without an error. Neither the role nor the user id is
// checked.
void FakeCloud::add_member(const std::string& org_id, const std::string& user_id, const std::string& role) {
    std::lock_guard lock(impl_->mutex);
    if (auto* o = impl_->org(org_id)) o->members.push_back(Member{user_id, role, core::rfc3339_now()});
}

void FakeCloud::add_account_notification(const std::string& user_id, const std::string& type, const std::string& title,
                                         const std::string& body) {
    std::lock_guard lock(impl_->mutex);
    impl_->notices.push_back(
        AccountNotice{impl_->new_id("n-"), user_id, type, title, body, core::rfc3339_now(), std::nullopt, false});
}

// False once the token has been spent by a refresh or dropped by a logout, so a test can tell that
// either took place.
bool FakeCloud::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refresh_tokens.count(token) != 0;
}

namespace {

// The stand-in cloud's Ed25519 key pair, the same in every run.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    SigningKey() {
        // sodium_init returns 1 when the library is already running, so only a negative value is a
        // failure. It has to come before the key functions.
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
        // SHA-256 yields 32 bytes, just the seed length Ed25519 needs. The fixed text makes the
        // key pair repeatable; changing it would change the public key and invalidate every
        // assertion signed before.
        core::Bytes seed = core::sha256("talvenora fake cloud device identity signing key");
        crypto_sign_seed_keypair(pk, sk, seed.data());
    }
};
const SigningKey& signing_key() {
    // Built on first use, and only once even if several threads arrive together. If the
    // constructor throws, the next call tries again.
    static const SigningKey key;
    return key;
}

}  // namespace

// Standard base64 of the raw public key, while the assertion itself uses the URL-safe form. The
// two need different decoders.
std::string FakeCloud::device_identity_public_key() {
    return core::base64_encode(signing_key().pk, crypto_sign_PUBLICKEYBYTES);
}

// The result is the encoded claims, a dot and the encoded signature. The signature covers the raw
// claims bytes, not their base64url text as in a JWT, so a verifier must decode the first part
// before checking it.
std::string FakeCloud::sign_device_identity(const std::string& claims_json) {
    unsigned char sig[crypto_sign_BYTES];
    // The length output may be null because an Ed25519 signature has a fixed size,
    // crypto_sign_BYTES.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(claims_json.data()), claims_json.size(),
                         signing_key().sk);
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(claims_json.data()), claims_json.size()) + "." +
           core::base64url_encode(sig, sizeof sig);
}

void FakeCloud::add_recovery_key(const std::string& user_id, const std::string& app_id, const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    Json& list = impl_->recovery_keys[user_id];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"appId", app_id}, {"recoveryKey", key}});
}

void FakeCloud::add_device(const std::string& device_id, const FakeDevice& device) {
    std::lock_guard lock(impl_->mutex);
    impl_->devices[device_id] = device;
}

// Lets a token use the key relay without going through device_identity. A second call for the same
// token moves it to the other device.
void FakeCloud::bind_token(const std::string& access_token, const std::string& device_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_devices[access_token] = device_id;
}

// Fills in only a blank id or time, so a test can plant fixed values. The recipient is not marked
// as delivered and still shows up under missing-recipients.
std::string FakeCloud::add_envelope(const std::string& recipient_device_id, FakeEnvelope envelope) {
    std::lock_guard lock(impl_->mutex);
    if (envelope.id.empty()) envelope.id = impl_->new_id("env-");
    if (envelope.created_at.empty()) envelope.created_at = core::rfc3339_now();
    impl_->envelopes[recipient_device_id].push_back(envelope);
    return envelope.id;
}

std::vector<FakeEnvelope> FakeCloud::envelopes_for(const std::string& device_id) const {
    std::lock_guard lock(impl_->mutex);
    // Uses find because operator[] would insert an entry and is not available on a const map. A
    // device without envelopes gives an empty list, and the result is a copy that stays valid
    // after the lock is released.
    auto it = impl_->envelopes.find(device_id);
    return it == impl_->envelopes.end() ? std::vector<FakeEnvelope>{} : it->second;
}

std::set<std::string> FakeCloud::identity_keys(const std::string& user_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->identity_keys.find(user_id);
    return it == impl_->identity_keys.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> FakeCloud::feedback() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->feedback;
}

}  // namespace talvenora::testing
