/*
 * Plays both calendar providers from one in-memory state. The server passes provider requests to
 * handle and the fake's own requests to control. A sign-in stores a Grant under a one-time code,
 * the token endpoint trades that code for an access token, and the calendar and event requests
 * look that token up. Event requests pass through the test's hook first and then reach the event
 * store. One mutex guards the state: handle, control and the public setters and getters of that
 * state take it, and the helpers inside Impl expect it to be held already.
 */
#include "support/fake_calendar.hpp"

#include <map>
#include <mutex>
#include <set>

#include "core/text.hpp"

namespace talvenora::testing {

using core::Json;

namespace {

FakeReply calendar_json_reply(int status, const Json& body) {
    FakeReply r;
    r.status = status;
    r.body = core::dump_compact(body);
    return r;
}

// Refusals of the sign-in and token endpoints share this form and status 400, a client_id mismatch
// included.
FakeReply oauth_error(const std::string& error, const std::string& description) {
    return calendar_json_reply(400, Json{{"error", error}, {"error_description", description}});
}

// application/x-www-form-urlencoded: pairs split at "&" and "=", "+" read as a blank.
std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // The "<=" lets a body that ends in "&" reach one last empty piece, which is skipped; an empty
    // body likewise gives an empty map.
    while (i <= body.size()) {
        auto amp = body.find('&', i);
        std::string piece = body.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        if (!piece.empty()) {
            // Blanks are put in before percent-decoding, so an encoded plus survives: "a%2Bb+c"
            // becomes "a+b c".
            for (char& c : piece)
                if (c == '+') c = ' ';
            // The first "=" splits the pair, so a value may hold further ones. A piece without "="
            // is a key with an empty text, and a repeated key keeps its last value.
            auto eq = piece.find('=');
            out[percent_decode(piece.substr(0, eq))] =
                eq == std::string::npos ? "" : percent_decode(piece.substr(eq + 1));
        }
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    return out;
}

// Twelve random bytes in hex need no escaping, so a code can be put into a redirect address as it
// is.
std::string token(const char* prefix) {
    return prefix + core::to_hex(core::random_bytes(12));
}

std::string b64url(const std::string& s) {
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// What a sign-in was bound to. It is kept under the code and then copied to the refresh token,
// where just the provider and client_id are still checked; the redirect and challenge matter at
// the code exchange alone.
struct Grant {
    std::string provider;
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
};

// Splits at "/" before decoding, so an encoded slash stays inside its id:
// "/v1.0/me/events/AAMk%2Fab" gives "v1.0", "me", "events", "AAMk/ab". The scan starts at 1 to
// skip the leading slash, and a trailing slash adds an empty last segment.
std::vector<std::string> calendar_path_segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        out.push_back(percent_decode(path.substr(i, slash == std::string::npos ? std::string::npos : slash - i)));
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return out;
}

// A loose test that decides which requests the hook sees and the event store answers;
// event_request then checks the exact segments. The plain calendar lists hold no "/events" and so
// stay with the exact paths in handle.
bool is_event_path(const std::string& path) {
    return (path.rfind("/v1.0/me/", 0) == 0 && path.find("/events") != std::string::npos) ||
           (path.rfind("/calendar/v3/calendars/", 0) == 0 && path.find("/events") != std::string::npos);
}

// Tells whether body[key].dateTime is a text of the fixed shape. The checks go from the outside
// in, so a missing key or a wrong type gives false instead of an exception. A trailing "Z", an
// offset or a fraction fails on length.
bool valid_date_time(const Json& body, const char* key) {
    auto t = body.find(key);
    if (t == body.end() || !t->is_object() || !t->contains("dateTime") || !(*t)["dateTime"].is_string()) return false;
    const std::string v = (*t)["dateTime"].get<std::string>();
    // "d" stands for a digit and other characters for themselves, 19 in all. The fixed width is
    // what lets two such times be compared as texts.
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    if (v.size() != std::char_traits<char>::length(shape)) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (shape[i] == 'd' ? !(v[i] >= '0' && v[i] <= '9') : v[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

// The state behind the fake and the code that answers from it. The mutex is not recursive, so a
// method called from handle or control must not lock it again.
struct FakeCalendar::Impl {
    mutable std::mutex mutex;
    // Deleted events stay here with their flag set, which keeps the creation order and lets a used
    // id be recognised later.
    std::vector<FakeCalendar::Event> events;
    // One counter serves both providers and all events, so an outdated If-Match cannot equal a
    // later tag by chance.
    std::uint64_t next_tag = 1;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> event_hook;
    std::map<std::string, Grant> codes;           // code -> its sign-in
    std::map<std::string, Grant> refresh_tokens;  // live refresh token -> its client
    // Grows only: a token that was revoked or rotated away leaves refresh_tokens but stays listed
    // here.
    std::vector<std::string> issued;
    // Nothing is taken out again, so an access token keeps working past the 3600 seconds its reply
    // names.
    std::set<std::string> access_tokens;
    std::map<std::string, Json> calendars{
        {"microsoft", core::parse_strict(R"([{"id":"AAMkCal1","name":"Calendar","isDefaultCalendar":true},)"
                                         R"({"id":"AAMkCal2","name":"Clinic","isDefaultCalendar":false}])")},
        {"google", core::parse_strict(R"([{"id":"dr@example.com","summary":"dr@example.com","primary":true},)"
                                      R"({"id":"clinic@group.calendar.google.com","summary":"Clinic"}])")}};
    std::map<std::string, std::string> account_names{{"microsoft", "dr.ramos@contoso.example"},
                                                     {"google", "dr.ramos@gmail.example"}};
    // Empty means that sign-ins succeed. Both providers share it, so whichever is signed in to
    // next uses it up.
    std::string authorize_error;
    bool refresh_on_exchange = true;
    bool rotate = false;

    std::unique_ptr<FakeServer> server;  // last: stopped before the state goes

    // Builds header.claims.signature as a JWT has it, but the last part is a fixed text. It suits
    // a client that reads the claims without verifying them. The account name goes under "email"
    // for Google and "preferred_username" for Microsoft.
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
        // The challenge must have 43 characters because a SHA-256 digest has 32 bytes, and 256
        // bits at 6 per character take 43 without padding. A malformed request is answered
        // directly, as its redirect_uri may be the very part that is missing.
        if (client_id.empty() || redirect.empty() || q("response_type") != "code" ||
            q("code_challenge_method") != "S256" || q("code_challenge").size() != 43)
            return oauth_error("invalid_request", "malformed authorization request");
        std::string location = redirect + "?";
        // The error is used once. A malformed request has returned above, so it leaves the error
        // waiting for the next proper sign-in.
        if (!authorize_error.empty()) {
            location += "error=" + authorize_error;
            authorize_error.clear();
        } else {
            std::string code = token("code-");
            codes[code] = Grant{provider, client_id, redirect, q("code_challenge")};
            location += "code=" + code;
        }
        // The state goes back undecoded, as the request wrote it. Decoded, a state such as "a&b"
        // would break the redirect's query in two.
        location += "&state=" + query_value(r.target, "state").value_or("");
        FakeReply reply;
        reply.status = 302;
        reply.content_type = "text/html";
        reply.body = "<a href=\"" + location + "\">continue</a>";
        reply.headers.emplace_back("Location", location);
        return reply;
    }

    // The success reply of both grant types; the caller has checked the request by now. The access
    // token is recorded before it is sent, so authorized accepts it from then on.
    FakeReply grant(const std::string& provider, const Grant& g, bool with_refresh) {
        std::string at = token("at-");
        access_tokens.insert(at);
        Json out = Json::object();
        out["access_token"] = at;
        out["token_type"] = "Bearer";
        out["expires_in"] = 3600;
        if (with_refresh) out["refresh_token"] = new_refresh_token(g);
        out["id_token"] = id_token(provider);
        return calendar_json_reply(200, out);
    }

    FakeReply token_endpoint(const RecordedRequest& r, const std::string& provider) {
        auto form = parse_form(r.body);
        // This reference stays valid although the form[...] lookups below may insert missing keys,
        // because a std::map does not move its entries. A missing field reads as an empty text and
        // fails the comparisons that follow.
        const std::string& type = form["grant_type"];
        if (type == "authorization_code") {
            auto it = codes.find(form["code"]);
            if (it == codes.end() || it->second.provider != provider)
                return oauth_error("invalid_grant", "The authorization code is unknown or was used already.");
            // Copied first, since erasing ends the iterator. The code is spent before the client,
            // redirect and verifier are checked, so an attempt with a wrong verifier cannot be
            // repeated with the right one.
            Grant g = it->second;
            codes.erase(it);
            if (form["client_id"] != g.client_id) return oauth_error("invalid_client", "client_id does not match");
            if (form["redirect_uri"] != g.redirect_uri)
                return oauth_error("invalid_grant", "redirect_uri does not match the authorization request");
            // The PKCE check: the verifier sent now must hash to the challenge given at sign-in,
            // compared in base64url form.
            core::Bytes digest = core::sha256(form["code_verifier"]);
            if (core::base64url_encode(digest.data(), digest.size()) != g.challenge)
                return oauth_error("invalid_grant", "code_verifier does not match the code_challenge");
            return grant(provider, g, refresh_on_exchange);
        }
        if (type == "refresh_token") {
            auto it = refresh_tokens.find(form["refresh_token"]);
            if (it == refresh_tokens.end() || it->second.provider != provider)
                return oauth_error("invalid_grant", "The refresh token has expired or was revoked.");
            // Unlike a code, a refresh token survives a request with the wrong client_id.
            if (form["client_id"] != it->second.client_id)
                return oauth_error("invalid_client", "client_id does not match");
            Grant g = it->second;
            // With rotation the old token dies and the reply carries its successor: after rt-A is
            // exchanged for rt-B, using rt-A again answers invalid_grant. Without rotation the
            // reply has no refresh token and the old one stays live.
            if (rotate) refresh_tokens.erase(it);
            return grant(provider, g, rotate);
        }
        return oauth_error("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
    }

    // The prefix is 7 characters long, and what follows must be a recorded access token. The
    // scheme is matched with its exact case.
    bool authorized(const RecordedRequest& r) const {
        std::string auth = r.header("authorization");
        return auth.rfind("Bearer ", 0) == 0 && access_tokens.count(auth.substr(7)) != 0;
    }

    // Finds deleted events too, so callers check the flag themselves. The pointer leads into the
    // vector and must not be used after an event is added.
    FakeCalendar::Event* find_event(const std::string& provider, const std::string& id) {
        for (auto& e : events)
            if (e.provider == provider && e.id == id) return &e;
        return nullptr;
    }

    // Works on a copy, so the id and tag are added for the reply without entering the stored body.
    Json event_reply_body(const FakeCalendar::Event& e) const {
        Json out = e.body;
        out["id"] = e.id;
        if (e.provider == "google") {
            out["etag"] = e.etag;
            out["status"] = "confirmed";
        } else {
            out["@odata.etag"] = e.etag;
        }
        return out;
    }

    // The quotes belong to the tag, as If-Match is compared as a whole text. With the counter at
    // 7, Google gets "7" in quotes, and a Graph event after it gets W/"8".
    std::string new_tag(const std::string& provider) {
        std::string n = std::to_string(next_tag++);
        return provider == "google" ? "\"" + n + "\"" : "W/\"" + n + "\"";
    }

    // Also the reply for an id that was not found at all and, with Google, for one asked for in
    // another calendar.
    FakeReply gone(const std::string& provider) {
        if (provider == "google")
            return calendar_json_reply(410, Json{{"error", {{"code", 410}, {"message", "Resource has been deleted"}}}});
        return calendar_json_reply(
            404,
            Json{{"error",
                  {{"code", "ErrorItemNotFound"}, {"message", "The specified object was not found in the store."}}}});
    }

    // Creates an event without an id and updates one with it. The body is checked before the event
    // is looked up, so a bad body answers 400 even for an event that is gone.
    FakeReply write_event(const std::string& provider, const RecordedRequest& r, const std::string& calendar,
                          const std::optional<std::string>& id) {
        Json body;
        try {
            body = core::parse_strict(r.body);
        } catch (const std::exception&) {
            return calendar_json_reply(400, Json{{"error", {{"code", "BadRequest"}, {"message", "body is not JSON"}}}});
        }
        // Updates pass here too, so a PATCH must carry both times even when it changes something
        // else. The comparison below reads them without further checks.
        if (!body.is_object() || !valid_date_time(body, "start") || !valid_date_time(body, "end"))
            return calendar_json_reply(400, Json{{"error", {{"code", "BadRequest"}, {"message", "invalid dateTime"}}}});
        // Both times are full texts in one zone here, so they compare as texts.
        if (provider == "google" &&
            body["end"]["dateTime"].get<std::string>() < body["start"]["dateTime"].get<std::string>())
            return calendar_json_reply(400, Json{{"error",
                                                  {{"code", 400},
                                                   {"message", "The specified time range is empty."},
                                                   {"errors", Json::array({Json{{"reason", "timeRangeEmpty"}}})}}}});
        if (id) {  // an update
            auto* e = find_event(provider, *id);
            // The calendar is compared for Google alone, because a Graph path that names an event
            // names no calendar.
            if (!e || e->deleted || (provider == "google" && e->calendar != calendar)) return gone(provider);
            // Without an If-Match the update goes through whatever the current tag is.
            std::string match = r.header("if-match");
            if (!match.empty() && match != e->etag)
                return calendar_json_reply(
                    412, Json{{"error", {{"code", "ErrorIrresolvableConflict"}, {"message", "etag mismatch"}}}});
            // Merges top-level keys: a sent "start" replaces the old one whole, while keys left
            // out, such as a location, keep their stored values.
            for (auto it = body.begin(); it != body.end(); ++it) e->body[it.key()] = it.value();
            e->etag = new_tag(provider);
            return calendar_json_reply(200, event_reply_body(*e));
        }
        FakeCalendar::Event e;
        e.provider = provider;
        e.calendar = calendar;
        if (provider == "google") {
            if (body.contains("id") && body["id"].is_string()) {
                e.id = body["id"].get<std::string>();
                // The search covers all of the provider's calendars and its deleted events, so an
                // id is not given out twice.
                if (find_event(provider, e.id))
                    return calendar_json_reply(
                        409, Json{{"error", {{"code", 409}, {"message", "The requested identifier already exists."}}}});
            } else {
                e.id = "ev" + core::to_hex(core::random_bytes(8));
            }
        } else {
            // Lets a client repeat a create whose reply was lost without making a second event.
            // The stored event is answered unchanged, and the repeated body is not applied.
            if (body.contains("transactionId") && body["transactionId"].is_string()) {
                for (auto& old : events)
                    if (old.provider == provider && !old.deleted &&
                        old.body.value("transactionId", std::string()) == body["transactionId"].get<std::string>())
                        return calendar_json_reply(201, event_reply_body(old));
            }
            // Graph ids are base64 text: "/", "+" and "=" appear in real ones.
            e.id = "AAMk/" + core::to_hex(core::random_bytes(8)) + "+Q==";
        }
        // Must come after the id was read above. The id lives in e.id, and replies add it back.
        body.erase("id");
        e.body = body;
        e.etag = new_tag(provider);
        events.push_back(e);
        return calendar_json_reply(provider == "google" ? 200 : 201, event_reply_body(events.back()));
    }

    // Checks the path first, then the token, then the method, so an unsupported path is refused
    // even without a valid token.
    FakeReply event_request(const RecordedRequest& r) {
        const std::vector<std::string> seg = calendar_path_segments(r.path);
        std::string provider, calendar;
        std::optional<std::string> id;
        // Graph: v1.0 me events [id] | v1.0 me calendars {cal} events
        if (seg.size() >= 3 && seg[0] == "v1.0" && seg[1] == "me") {
            provider = "microsoft";
            // Nothing to set: an empty calendar stands for the default one. Without this branch
            // the path would fall through to the 400 below.
            if (seg.size() == 3 && seg[2] == "events") {
            } else if (seg.size() == 4 && seg[2] == "events") {
                id = seg[3];
            } else if (seg.size() == 5 && seg[2] == "calendars" && seg[4] == "events") {
                calendar = seg[3];
            } else {
                return calendar_json_reply(
                    400, Json{{"error", {{"code", "BadRequest"}, {"message", "Unsupported segment"}}}});
            }
        } else if (seg.size() >= 5 && seg[0] == "calendar" && seg[1] == "v3" && seg[2] == "calendars" &&
                   seg[4] == "events") {
            provider = "google";
            calendar = seg[3];
            // Five segments name the calendar's event collection and a sixth names one event.
            if (seg.size() == 6)
                id = seg[5];
            else if (seg.size() != 5)
                return calendar_json_reply(404, Json{{"error", {{"code", 404}, {"message", "Not Found"}}}});
        } else {
            return calendar_json_reply(404, Json{{"error", "not_found"}});
        }
        if (!authorized(r)) return calendar_json_reply(401, Json{{"error", {{"code", "InvalidAuthenticationToken"}}}});
        if (r.method == "POST" && !id) return write_event(provider, r, calendar, std::nullopt);
        // Past this line an id is present, so reading it below needs no check.
        if (!id) return calendar_json_reply(405, Json{{"error", "method not allowed"}});
        // Leaves before the lookup below because write_event does its own.
        if (r.method == "PATCH") return write_event(provider, r, calendar, id);
        auto* e = find_event(provider, *id);
        if (!e || e->deleted || (provider == "google" && e->calendar != calendar)) return gone(provider);
        if (r.method == "GET") return calendar_json_reply(200, event_reply_body(*e));
        if (r.method == "DELETE") {
            e->deleted = true;
            FakeReply reply;
            reply.status = 204;
            return reply;
        }
        return calendar_json_reply(405, Json{{"error", "method not allowed"}});
    }

    FakeReply handle(const RecordedRequest& r) {
        if (is_event_path(r.path)) {
            std::function<std::optional<FakeReply>(const RecordedRequest&)> hook;
            {
                // The hook is copied under the lock and called after it is released. It may
                // therefore call the fake's own methods without a deadlock, and replacing it
                // meanwhile does not disturb a call in progress.
                std::lock_guard lock(mutex);
                hook = event_hook;
            }
            // The hook runs before the token is checked, so it sees unauthorized requests too.
            // Without a reply from it, the event store answers.
            if (hook)
                if (auto reply = hook(r)) return *reply;
            // Locked afresh, so the answer reflects what the hook did: an event it put in place
            // can be found by the very request it held.
            std::lock_guard lock(mutex);
            return event_request(r);
        }
        std::lock_guard lock(mutex);
        const std::string& p = r.path;
        // Path and method must both match; a known path with another method ends in the 404 at the
        // end.
        if (p == "/common/oauth2/v2.0/authorize" && r.method == "GET") return authorize(r, "microsoft");
        if (p == "/o/oauth2/v2/auth" && r.method == "GET") return authorize(r, "google");
        if (p == "/common/oauth2/v2.0/token" && r.method == "POST") return token_endpoint(r, "microsoft");
        if (p == "/token" && r.method == "POST") return token_endpoint(r, "google");
        if (p == "/v1.0/me/calendars" && r.method == "GET") {
            if (!authorized(r))
                return calendar_json_reply(401, Json{{"error", {{"code", "InvalidAuthenticationToken"}}}});
            return calendar_json_reply(200, Json{{"value", calendars.at("microsoft")}});
        }
        if (p == "/calendar/v3/users/me/calendarList" && r.method == "GET") {
            if (!authorized(r))
                return calendar_json_reply(401, Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
            return calendar_json_reply(200, Json{{"kind", "calendar#calendarList"}, {"items", calendars.at("google")}});
        }
        return calendar_json_reply(404, Json{{"error", "not_found"}});
    }

    FakeReply control(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        // An empty body, as a GET has, becomes an empty object so that the lookups below can fall
        // back on their defaults.
        Json body = r.body.empty() ? Json::object() : core::parse_strict(r.body);
        std::string provider = body.value("provider", std::string("microsoft"));
        // Applies to all control requests, even those that make no use of the body's provider.
        if (provider != "microsoft" && provider != "google") return calendar_json_reply(400, Json("unknown provider"));
        if (r.path == "/__fake/calendars" && r.method == "POST") {
            calendars[provider] = body.value("calendars", Json::array());
            return calendar_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/account" && r.method == "POST") {
            account_names[provider] = body.value("name", std::string());
            return calendar_json_reply(200, Json(true));
        }
        if (r.path == "/__fake/events" && r.method == "GET") {
            // The listing takes its provider from the query, not the body. An unknown name there
            // gives an empty list, not an error.
            std::string which = percent_decode(query_value(r.target, "provider").value_or("microsoft"));
            Json out = Json::array();
            for (const auto& e : events) {
                if (e.provider != which) continue;
                out.push_back(Json{{"id", e.id},
                                   {"calendar", e.calendar},
                                   {"deleted", e.deleted},
                                   {"etag", e.etag},
                                   {"event", e.body}});
            }
            return calendar_json_reply(200, out);
        }
        if (r.path == "/__fake/authorize-error" && r.method == "POST") {
            authorize_error = body.value("error", std::string("access_denied"));
            return calendar_json_reply(200, Json(true));
        }
        return calendar_json_reply(404, Json("unknown control request"));
    }
};

// The handlers hold the Impl pointer, whose address on the heap stays fixed. The server is made
// after the rest of the state, since its handlers use that state.
FakeCalendar::FakeCalendar(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<FakeServer>(
        address, port, [impl](const RecordedRequest& r) { return impl->handle(r); },
        [impl](const RecordedRequest& r) { return impl->control(r); });
}

// Defined here because unique_ptr can destroy an Impl only where the type is complete. A test may
// have called stop already, so the server's stop has to bear a second call.
FakeCalendar::~FakeCalendar() {
    stop();
}

void FakeCalendar::stop() {
    impl_->server->stop();
}
std::uint16_t FakeCalendar::port() const {
    return impl_->server->port();
}
std::string FakeCalendar::url() const {
    return impl_->server->url();
}
FakeServer& FakeCalendar::server() {
    return *impl_->server;
}

// Scripts and recorded requests belong to the server, so these calls do not take the Impl mutex.
void FakeCalendar::script(const std::string& method, const std::string& path, FakeReply reply, bool always) {
    impl_->server->script(method, path, std::move(reply), always);
}
std::vector<RecordedRequest> FakeCalendar::requests() const {
    return impl_->server->requests();
}
void FakeCalendar::clear_requests() {
    impl_->server->clear_requests();
}

// Replaces the listed calendars alone. The event store does not consult the list, so events in an
// unlisted calendar still work.
void FakeCalendar::set_calendars(const std::string& provider, Json calendars) {
    std::lock_guard lock(impl_->mutex);
    impl_->calendars[provider] = std::move(calendars);
}

// Shows in id tokens made from now on, including those that a refresh returns.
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

// The redirect and challenge stay empty because a refresh reads neither. The token also joins the
// issued list.
std::string FakeCalendar::issue_refresh_token(const std::string& provider, const std::string& client_id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->new_refresh_token(Grant{provider, client_id, {}, {}});
}

bool FakeCalendar::refresh_token_live(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refresh_tokens.count(token) != 0;
}

// An unknown token is ignored. Access tokens obtained with it before keep working; the next
// refresh is what fails.
void FakeCalendar::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_tokens.erase(token);
}

// Returns copies, so a test can examine them while further requests change the store.
std::vector<FakeCalendar::Event> FakeCalendar::events(const std::string& provider) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Event> out;
    for (const auto& e : impl_->events)
        if (e.provider == provider) out.push_back(e);
    return out;
}

// Stores the body without the checks a request goes through. The id should be new for the
// provider, since lookups stop at the first match. The returned tag can serve as an If-Match.
std::string FakeCalendar::put_event(const std::string& provider, const std::string& calendar, const std::string& id,
                                    Json body) {
    std::lock_guard lock(impl_->mutex);
    Event e{provider, calendar, id, impl_->new_tag(provider), false, std::move(body)};
    impl_->events.push_back(e);
    return e.etag;
}

// An empty function removes the hook.
void FakeCalendar::set_event_hook(std::function<std::optional<FakeReply>(const RecordedRequest&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->event_hook = std::move(hook);
}

std::vector<std::string> FakeCalendar::issued_refresh_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->issued;
}

}  // namespace talvenora::testing
