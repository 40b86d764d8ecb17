#include "support/fake_calendar.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/text.hpp"

namespace talvenora::testing {

using core::Json;

namespace {

FakeReply json_reply(int status, const Json& body) {
    FakeReply r;
    r.status = status;
    r.body = core::dump_compact(body);
    return r;
}

FakeReply oauth_error(const std::string& error, const std::string& description) {
    return json_reply(400, Json{{"error", error}, {"error_description", description}});
}

// application/x-www-form-urlencoded: pairs split at "&" and "=", "+" read as a blank.
std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i <= body.size()) {
        auto amp = body.find('&', i);
        std::string piece = body.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        if (!piece.empty()) {
            for (char& c : piece)
                if (c == '+') c = ' ';
            auto eq = piece.find('=');
            out[percent_decode(piece.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(piece.substr(eq + 1));
        }
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    return out;
}

std::string token(const char* prefix) { return prefix + core::to_hex(core::random_bytes(12)); }

std::string b64url(const std::string& s) {
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct Grant {
    std::string provider;
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
};

}  // namespace

struct FakeCalendar::Impl {
    mutable std::mutex mutex;
    std::map<std::string, Grant> codes;                 // code -> its sign-in
    std::map<std::string, Grant> refresh_tokens;        // live refresh token -> its client
    std::vector<std::string> issued;
    std::set<std::string> access_tokens;
    std::map<std::string, Json> calendars{
        {"microsoft", core::parse_strict(R"([{"id":"AAMkCal1","name":"Calendar","isDefaultCalendar":true},)"
                                  R"({"id":"AAMkCal2","name":"Clinic","isDefaultCalendar":false}])")},
        {"google", core::parse_strict(R"([{"id":"dr@example.com","summary":"dr@example.com","primary":true},)"
                               R"({"id":"clinic@group.calendar.google.com","summary":"Clinic"}])")}};
    std::map<std::string, std::string> account_names{{"microsoft", "dr.ramos@contoso.example"},
                                                     {"google", "dr.ramos@gmail.example"}};
    std::string authorize_error;
    bool refresh_on_exchange = true;
    bool rotate = false;

    std::unique_ptr<FakeServer> server;  // last: stopped before the state goes

    std::string id_token(const std::string& provider) const {
        Json claims = Json::object();
        claims[provider == "google" ? "email" : "preferred_username"] = account_names.at(provider);
        return b64url(R"({"alg":"none"})") + "." + b64url(core::dump_compact(claims)) + ".sig";
    }

    std::string new_refresh_token(const Grant& g) {
        std::string rt = token("rt-");
        refresh_tokens[rt] = g;
        issued.push_back(rt);
        return rt;
    }

    FakeReply authorize(const RecordedRequest& r, const std::string& provider) {
        auto q = [&](const char* k) { return percent_decode(query_value(r.target, k).value_or("")); };
        std::string client_id = q("client_id"), redirect = q("redirect_uri"), state = q("state");
        if (client_id.empty() || redirect.empty() || q("response_type") != "code" ||
            q("code_challenge_method") != "S256" || q("code_challenge").size() != 43)
            return oauth_error("invalid_request", "malformed authorization request");
        std::string location = redirect + "?";
        if (!authorize_error.empty()) {
            location += "error=" + authorize_error;
            authorize_error.clear();
        } else {
            std::string code = token("code-");
            codes[code] = Grant{provider, client_id, redirect, q("code_challenge")};
            location += "code=" + code;
        }
        location += "&state=" + query_value(r.target, "state").value_or("");
        FakeReply reply;
        reply.status = 302;
        reply.content_type = "text/html";
        reply.body = "<a href=\"" + location + "\">continue</a>";
        reply.headers.emplace_back("Location", location);
        return reply;
    }

    FakeReply grant(const std::string& provider, const Grant& g, bool with_refresh) {
        std::string at = token("at-");
        access_tokens.insert(at);
        Json out = Json::object();
        out["access_token"] = at;
        out["token_type"] = "Bearer";
        out["expires_in"] = 3600;
        if (with_refresh) out["refresh_token"] = new_refresh_token(g);
        out["id_token"] = id_token(provider);
        return json_reply(200, out);
    }

    FakeReply token_endpoint(const RecordedRequest& r, const std::string& provider) {
        auto form = parse_form(r.body);
        const std::string& type = form["grant_type"];
        if (type == "authorization_code") {
            auto it = codes.find(form["code"]);
            if (it == codes.end() || it->second.provider != provider)
                return oauth_error("invalid_grant", "The authorization code is unknown or was used already.");
            Grant g = it->second;
            codes.erase(it);
            if (form["client_id"] != g.client_id) return oauth_error("invalid_client", "client_id does not match");
            if (form["redirect_uri"] != g.redirect_uri)
                return oauth_error("invalid_grant", "redirect_uri does not match the authorization request");
            core::Bytes digest = core::sha256(form["code_verifier"]);
            if (core::base64url_encode(digest.data(), digest.size()) != g.challenge)
                return oauth_error("invalid_grant", "code_verifier does not match the code_challenge");
            return grant(provider, g, refresh_on_exchange);
        }
        if (type == "refresh_token") {
            auto it = refresh_tokens.find(form["refresh_token"]);
            if (it == refresh_tokens.end() || it->second.provider != provider)
                return oauth_error("invalid_grant", "The refresh token has expired or was revoked.");
            if (form["client_id"] != it->second.client_id) return oauth_error("invalid_client", "client_id does not match");
            Grant g = it->second;
            if (rotate) refresh_tokens.erase(it);
            return grant(provider, g, rotate);
        }
        return oauth_error("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
    }

    bool authorized(const RecordedRequest& r) const {
        std::string auth = r.header("authorization");
        return auth.rfind("Bearer ", 0) == 0 && access_tokens.count(auth.substr(7)) != 0;
    }

    FakeReply handle(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        const std::string& p = r.path;
        if (p == "/common/oauth2/v2.0/authorize" && r.method == "GET") return authorize(r, "microsoft");
        if (p == "/o/oauth2/v2/auth" && r.method == "GET") return authorize(r, "google");
        if (p == "/common/oauth2/v2.0/token" && r.method == "POST") return token_endpoint(r, "microsoft");
        if (p == "/token" && r.method == "POST") return token_endpoint(r, "google");
        if (p == "/v1.0/me/calendars" && r.method == "GET") {
            if (!authorized(r)) return json_reply(401, Json{{"error", {{"code", "InvalidAuthenticationToken"}}}});
            return json_reply(200, Json{{"value", calendars.at("microsoft")}});
        }
        if (p == "/calendar/v3/users/me/calendarList" && r.method == "GET") {
            if (!authorized(r)) return json_reply(401, Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
            return json_reply(200, Json{{"kind", "calendar#calendarList"}, {"items", calendars.at("google")}});
        }
        return json_reply(404, Json{{"error", "not_found"}});
    }

    FakeReply control(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        Json body = r.body.empty() ? Json::object() : core::parse_strict(r.body);
        std::string provider = body.value("provider", std::string("microsoft"));
        if (provider != "microsoft" && provider != "google") return json_reply(400, Json("unknown provider"));
        if (r.path == "/__fake/calendars" && r.method == "POST") {
            calendars[provider] = body.value("calendars", Json::array());
            return json_reply(200, Json(true));
        }
        if (r.path == "/__fake/account" && r.method == "POST") {
            account_names[provider] = body.value("name", std::string());
            return json_reply(200, Json(true));
        }
        if (r.path == "/__fake/authorize-error" && r.method == "POST") {
            authorize_error = body.value("error", std::string("access_denied"));
            return json_reply(200, Json(true));
        }
        return json_reply(404, Json("unknown control request"));
    }
};

FakeCalendar::FakeCalendar(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<FakeServer>(
        address, port, [impl](const RecordedRequest& r) { return impl->handle(r); },
        [impl](const RecordedRequest& r) { return impl->control(r); });
}

FakeCalendar::~FakeCalendar() { stop(); }

void FakeCalendar::stop() { impl_->server->stop(); }
std::uint16_t FakeCalendar::port() const { return impl_->server->port(); }
std::string FakeCalendar::url() const { return impl_->server->url(); }
FakeServer& FakeCalendar::server() { return *impl_->server; }

void FakeCalendar::script(const std::string& method, const std::string& path, FakeReply reply, bool always) {
    impl_->server->script(method, path, std::move(reply), always);
}
std::vector<RecordedRequest> FakeCalendar::requests() const { return impl_->server->requests(); }
void FakeCalendar::clear_requests() { impl_->server->clear_requests(); }

void FakeCalendar::set_calendars(const std::string& provider, Json calendars) {
    std::lock_guard lock(impl_->mutex);
    impl_->calendars[provider] = std::move(calendars);
}

void FakeCalendar::set_account_name(const std::string& provider, const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    impl_->account_names[provider] = name;
}

void FakeCalendar::set_authorize_error(const std::string& error) {
    std::lock_guard lock(impl_->mutex);
    impl_->authorize_error = error;
}

void FakeCalendar::set_grant_refresh_token_on_exchange(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_on_exchange = on;
}

void FakeCalendar::set_rotate_refresh_token(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->rotate = on;
}

std::string FakeCalendar::issue_refresh_token(const std::string& provider, const std::string& client_id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->new_refresh_token(Grant{provider, client_id, {}, {}});
}

bool FakeCalendar::refresh_token_live(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refresh_tokens.count(token) != 0;
}

void FakeCalendar::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_tokens.erase(token);
}

std::vector<std::string> FakeCalendar::issued_refresh_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->issued;
}

}  // namespace talvenora::testing
