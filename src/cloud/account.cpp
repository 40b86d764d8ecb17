/*
 * Carries the online account steps: registering, refreshing a session, asking who a token belongs
 * to and exchanging a desktop code. Each step builds a client, sends through send_checked, judges
 * the HTTP status, reads the envelope with a check for the data it expects, and only then calls
 * sign_in_as, so a step that fails earlier leaves the session as it was. Failures reach the caller
 * as coded refusals. Where a step traces its progress, tokens and codes appear as lengths.
 */
#include "cloud/account.hpp"

#include <chrono>
#include <memory>

#include "cloud/api.hpp"
#include "cloud/envelope.hpp"
#include "cloud/http_client.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "db/db_error.hpp"

namespace talvenora::cloud {

using core::CommandError;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Hands the same value back so that the readers can check and wrap it in one expression; the error
// names the kind of value found and the struct wanted.
const Json& require_object(const Json& v, const char* what) {
    if (!v.is_object())
        throw core::DecodeError(std::string("invalid type: ") + core::describe_value(v) + ", expected " + what);
    return v;
}

// An absent value becomes an explicit null, so the objects built from it have the same keys
// whether or not a field was set.
Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// A refusal the interface chooses its words by from the code alone (the
// sign-up page, the session's refresh); the code is the whole text.
CommandError refusal_named(std::string_view code) {
    return CommandError(std::string(code), std::string(code));
}

// The account service's own words for a refused step, under the step's code
// (the words are its one parameter); the code alone when it gave none.
CommandError service_refusal(std::string_view code, const std::optional<std::string>& words) {
    if (!words) return refusal_named(code);
    return CommandError(std::string(code), *words, {*words});
}

bool is_2xx(long s) {
    return s >= 200 && s <= 299;
}

// Length in bytes, for traces that should show that a token or body was there without showing its
// text.
std::string len(const std::string& s) {
    return std::to_string(s.size());
}

std::unique_ptr<HttpClient> build_client() {
    try {
        return std::make_unique<HttpClient>(request_timeout());
    } catch (const HttpFailure& e) {
        throw db::refusal_behind_code("RECOVERY_HTTP_CLIENT_FAILED", e);
    }
}

// The path is appended to the base address as it is, so it must bring its own leading slash.
HttpRequest make_request(const std::string& method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = api_base_url() + path;
    return r;
}

// Every account request carries a credential (password, token or code), so it
// travels only where credential_refusal allows; a refusal is a transport failure.
HttpReply send_checked(HttpClient& client, const HttpRequest& req,
                       std::optional<std::chrono::milliseconds> limit = {}) {
    // Checked before anything is sent. Thrown as a Network failure, it goes through each caller's
    // ordinary handling and comes out as NETWORK_ERROR.
    if (auto refusal = credential_refusal(req.url)) throw HttpFailure(HttpFailureKind::Network, *refusal);
    return client.send(req, limit);
}

// The outcome of one exchange: a reply, or a reply head whose body failed.
struct Exchange {
    // When body_failure is set only the status of the reply means anything, so callers judge the
    // status first and look at the failure before they read the text.
    HttpReply reply;
    std::optional<std::string> body_failure;  // <e> when the body could not be read
};

// The user id is set before the access refresh runs, so the refresh already finds the new user in
// the session. The callback may be empty, in which case setting the id is all that happens.
void sign_in_as(const SignIn& sign_in, const std::string& user_id) {
    sign_in.session.set_user_id(user_id);
    if (!sign_in.refresh_access) return;
    try {
        sign_in.refresh_access();
    } catch (...) {
        // The access refresh settles itself; its outcome never changes the sign-in.
    }
}

// Covers just the two tokens, since the refresh reply is not expected to name the user;
// auth_refresh asks for the user in a second request.
void check_refresh_data(const Json& v) {
    core::Fields f(require_object(v, "struct RefreshApiData"));
    f.required<std::string>("accessToken");
    f.required<std::string>("refreshToken");
}

void check_me_data(const Json& v) {
    core::Fields f(require_object(v, "struct MeApiData"));
    if (!f.has("user")) throw core::DecodeError("missing field `user`");
    read_desktop_user(v.at("user"));
}

void check_exchange_data(const Json& v) {
    read_exchange_data(v);
}

// A reading failure as the trace log may carry it. The JSON reader quotes
// what it read from the reply (an excerpt of the text, a string value), and a
// reply may carry tokens: the quoted parts are left out here, while the
// interface still receives the whole text.
std::string without_excerpts(std::string_view e) {
    // Copies the text while replacing two kinds of quotation: the reader's excerpt after the lead,
    // and JSON strings in double quotes. For example, last read: 'abc'; expected value becomes
    // last read: '...'; expected value.
    std::string out;
    const std::string_view lead = "last read: '";
    std::size_t i = 0;
    while (i < e.size()) {
        if (e.compare(i, lead.size(), lead) == 0) {
            // The excerpt may hold any character; it ends at the quote before
            // "; expected ..." or, without that, before the " (line ...)" suffix.
            std::size_t from = i + lead.size();
            // Searches from the end, because the excerpt may itself contain the same words;
            // stopping at the first match could let the rest of it through. A match before the
            // excerpt's start does not count.
            std::size_t end = e.rfind("'; expected ");
            if (end == std::string_view::npos || end < from) end = e.rfind("' (line ");
            // With no recognizable end, everything after the lead is dropped, as there is no
            // telling where the excerpt stops.
            if (end == std::string_view::npos || end < from) return out + std::string(lead) + "...'";
            out += std::string(lead) + "...";
            // Resumes at the closing quote and copies it, so the expectation and position that
            // follow are kept and still scanned for quoted strings.
            i = end;
            out += e[i++];
            continue;
        }
        char c = e[i];
        if (c != '"') {
            out += c;
            ++i;
            continue;
        }
        // A string value written as JSON text: skip to its closing quote.
        std::size_t j = i + 1;
        while (j < e.size() && e[j] != '"') j += e[j] == '\\' ? 2 : 1;
        // The skip above takes a backslash and the character after it together, so an escaped
        // quote does not end the string. An unclosed string runs to the end of the text, and its
        // remainder is left out.
        out += "\"...\"";
        i = j + 1;
    }
    return out;
}

// Traces a reading failure without what it quoted and throws it whole.
[[noreturn]] void parse_failure(const char* event, const std::string& e) {
    core::trace_event(event, "Parse error: " + without_excerpts(e));
    throw core::refusal("CLOUD_PARSE_ERROR", {e});
}

std::string seconds_text(std::chrono::milliseconds ms) {
    // Whole seconds print without a fraction: 15000 ms gives 15s, while 2500 ms goes through the
    // decimal form and gives 2.5s.
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + "s";
    return core::shortest_decimal(static_cast<double>(ms.count()) / 1000.0) + "s";
}

}  // namespace

DesktopUser read_desktop_user(const Json& v) {
    core::Fields f(require_object(v, "struct DesktopUser"));
    DesktopUser u;
    u.id = f.required<std::string>("id");
    u.email = f.required<std::string>("email");
    u.first_name = f.optional<std::string>("firstName");
    u.last_name = f.optional<std::string>("lastName");
    u.system_role = f.optional<std::string>("systemRole");
    u.preferred_language = f.optional<std::string>("preferredLanguage");
    u.google_id = f.optional<std::string>("googleId");
    return u;
}

ExchangeApiData read_exchange_data(const Json& v) {
    core::Fields f(require_object(v, "struct ExchangeApiData"));
    // Tested by hand so that a missing user is reported in the same wording as other decoding
    // failures, before at() is reached.
    if (!f.has("user")) throw core::DecodeError("missing field `user`");
    ExchangeApiData d;
    d.user = read_desktop_user(v.at("user"));
    d.access_token = f.required<std::string>("accessToken");
    d.refresh_token = f.required<std::string>("refreshToken");
    return d;
}

Json to_json(const DesktopUser& u) {
    Json j = Json::object();
    j["id"] = u.id;
    j["email"] = u.email;
    j["firstName"] = optional_text(u.first_name);
    j["lastName"] = optional_text(u.last_name);
    j["systemRole"] = optional_text(u.system_role);
    j["preferredLanguage"] = optional_text(u.preferred_language);
    j["googleId"] = optional_text(u.google_id);
    return j;
}

// The result holds both tokens in full, unlike the traces, so it must not be logged.
Json to_json(const ExchangeApiData& d) {
    Json j = Json::object();
    j["user"] = to_json(d.user);
    j["accessToken"] = d.access_token;
    j["refreshToken"] = d.refresh_token;
    return j;
}

RegisterInput read_register_input(const Json& v) {
    core::Fields f(v);
    RegisterInput in;
    in.email = f.required<std::string>("email");
    in.password = f.required<std::string>("password");
    in.first_name = f.required<std::string>("firstName");
    in.last_name = f.required<std::string>("lastName");
    in.preferred_language = f.optional<std::string>("preferredLanguage");
    return in;
}

std::string register_request_body(const RegisterInput& in) {
    Json j = Json::object();
    j["email"] = in.email;
    j["firstName"] = in.first_name;
    j["lastName"] = in.last_name;
    j["password"] = in.password;
    // Any language other than these two is left out silently: with "fr" the request goes out
    // without the field and registration still proceeds.
    if (in.preferred_language && (*in.preferred_language == "en" || *in.preferred_language == "es"))
        j["preferredLanguage"] = *in.preferred_language;
    return core::dump_compact(j);
}

ExchangeApiData register_account(const RegisterInput& input, const SignIn& sign_in) {
    auto client = build_client();
    HttpRequest req = make_request("POST", "/auth/register");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = register_request_body(input);

    Exchange ex;
    try {
        ex.reply = send_checked(*client, req);
    } catch (const HttpFailure& e) {
        // A Body failure means the reply head did arrive, so its status is kept and judged below;
        // any other kind ends here as a network error.
        if (e.kind() != HttpFailureKind::Body) throw db::refusal_behind_code("NETWORK_ERROR", e);
        ex.reply.status = e.status();
        ex.body_failure = e.what();
    }
    long s = ex.reply.status;
    // These refusals need only the status, so a 409 is reported as an existing address even when
    // its body could not be read.
    if (s == 400) throw refusal_named("REGISTER_INVALID");
    if (s == 403) throw refusal_named("REGISTER_BLOCKED");
    if (s == 409) throw refusal_named("REGISTER_EMAIL_EXISTS");
    if (s == 429) throw refusal_named("REGISTER_RATE_LIMITED");
    if (!is_2xx(s)) {
        // An unreadable body counts as empty here, so the refusal still carries the status, as in
        // "HTTP 500: ".
        std::string body = ex.body_failure ? std::string() : ex.reply.text();
        throw core::coded_refusal("REGISTER_FAILED", "HTTP " + std::to_string(s) + ": " + body);
    }
    // Reached only with a 2xx status: the service accepted the request, but its answer is lost, so
    // this is a parse error and not a network one.
    if (ex.body_failure) throw core::refusal("CLOUD_PARSE_ERROR", {*ex.body_failure});

    AccountEnvelope env;
    try {
        env = read_account_envelope(ex.reply.text(), check_exchange_data);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("CLOUD_PARSE_ERROR", e);
    }
    // A 2xx reply can still carry a refusal inside the envelope; success and the presence of data
    // are therefore tested separately before the data is read.
    if (!env.success) throw service_refusal("REGISTER_FAILED", env.error_message);
    if (!env.data) throw core::coded_refusal("REGISTER_FAILED", "no data");
    ExchangeApiData data = read_exchange_data(*env.data);
    sign_in_as(sign_in, data.user.id);
    return data;
}

// Trades the refresh token for new tokens, then uses the new access token to ask whose they are.
// Both requests share one time budget: out of 10 seconds, a first request that takes 7 leaves 3
// for the second. The caller gets tokens and user together or a refusal, never one without the
// other.
ExchangeApiData auth_refresh(const std::string& refresh_token, const SignIn& sign_in) {
    core::trace_event("rs:auth_refresh_enter", "rtLen=" + len(refresh_token));
    const auto budget = refresh_deadline();
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the budget. Building the client also counts against it.
    const auto deadline = Clock::now() + budget;
    // The cast drops fractions of a millisecond, so less than one millisecond left already counts
    // as expired.
    auto remaining = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    // Traces the budget and returns the refusal instead of throwing it, which keeps the throw
    // visible at each place that uses it.
    auto combined_timeout = [&] {
        core::trace_event("rs:auth_refresh_combined_timeout", seconds_text(budget));
        return refusal_named("REFRESH_FAILED");
    };

    auto client = build_client();
    // One request under the deadline: a time-out once the deadline has passed
    // is the deadline's, whichever step it cut short.
    auto exchange = [&](const HttpRequest& req, const char* network_event) {
        // Keeps a request from starting with a zero or negative limit once the budget is spent.
        if (remaining().count() <= 0) throw combined_timeout();
        Exchange ex;
        try {
            ex.reply = send_checked(*client, req, remaining());
        } catch (const HttpFailure& e) {
            // A time-out while budget remains is not the deadline's and falls through to the
            // ordinary network refusal.
            if (e.timed_out() && remaining().count() <= 0) throw combined_timeout();
            if (e.kind() != HttpFailureKind::Body) {
                CommandError refusal = core::refusal("NETWORK_ERROR", {e.what()});
                core::trace_event(network_event, refusal.what());
                throw refusal;
            }
            ex.reply.status = e.status();
            ex.body_failure = e.what();
        }
        return ex;
    };
    // A body that could not be read is thrown inside the try on purpose: it then takes the same
    // path as malformed text and is traced under the same event.
    auto decode = [](const Exchange& ex, const DataCheck& check, const char* parse_event) {
        try {
            if (ex.body_failure) throw std::runtime_error(*ex.body_failure);
            return read_account_envelope(ex.reply.text(), check);
        } catch (const std::exception& e) {
            parse_failure(parse_event, e.what());
        }
    };
    // Keeps a refused token apart from a failed attempt: 401 and 403 give REFRESH_REJECTED, while
    // a 500, say, gives REFRESH_FAILED. Both requests are judged this way.
    auto judge_status = [](long s, const char* status_event) {
        core::trace_event(status_event, std::to_string(s));
        if (s == 401 || s == 403) throw refusal_named("REFRESH_REJECTED");
        if (!is_2xx(s)) throw refusal_named("REFRESH_FAILED");
    };

    // The token refresh.
    HttpRequest refresh = make_request("POST", "/auth/refresh");
    refresh.headers.emplace_back("Content-Type", "application/json");
    refresh.body = core::dump_compact(Json{{"refreshToken", refresh_token}});
    Exchange ex = exchange(refresh, "rs:auth_refresh_network_err");
    judge_status(ex.reply.status, "rs:auth_refresh_status");
    AccountEnvelope env = decode(ex, check_refresh_data, "rs:auth_refresh_parse_err");
    if (!env.success) throw service_refusal("REFRESH_FAILED", env.error_message);
    if (!env.data) throw refusal_named("REFRESH_FAILED");
    ExchangeApiData out;
    // Read without further tests, relying on check_refresh_data having been given to the decoding
    // above; a change to that check must keep both fields covered.
    out.access_token = env.data->at("accessToken").get<std::string>();
    out.refresh_token = env.data->at("refreshToken").get<std::string>();
    core::trace_event("rs:auth_refresh_tokens", "atLen=" + len(out.access_token) + " rtLen=" + len(out.refresh_token));

    // The account the new access token belongs to.
    HttpRequest me = make_request("GET", "/auth/me");
    // Uses the token just received, so a new token that the service will not accept fails the
    // whole refresh here.
    me.headers.emplace_back("Authorization", "Bearer " + out.access_token);
    ex = exchange(me, "rs:auth_refresh_me_network_err");
    judge_status(ex.reply.status, "rs:auth_refresh_me_status");
    env = decode(ex, check_me_data, "rs:auth_refresh_me_parse_err");
    if (!env.success) throw service_refusal("REFRESH_FAILED", env.error_message);
    if (!env.data) throw refusal_named("REFRESH_FAILED");
    out.user = read_desktop_user(env.data->at("user"));
    core::trace_event("rs:auth_refresh_ok", "userId=" + out.user.id + " atLen=" + len(out.access_token));
    // The second reply may arrive and be decoded just as the budget ends. Testing again here makes
    // a late success end as a time-out, before the session is given the user.
    if (remaining().count() <= 0) throw combined_timeout();

    sign_in_as(sign_in, out.user.id);
    return out;
}

// Asks whom an existing token belongs to and signs that user in. No tokens are renewed: a 401 or
// 403 is reported as an expired session, and any other status outside 2xx as a server error.
DesktopUser auth_me(const std::string& token, const SignIn& sign_in) {
    core::trace_event("rs:auth_me_enter", "tokenLen=" + len(token));
    auto client = build_client();
    HttpRequest me = make_request("GET", "/auth/me");
    me.headers.emplace_back("Authorization", "Bearer " + token);
    Exchange ex;
    try {
        ex.reply = send_checked(*client, me);
    } catch (const HttpFailure& e) {
        if (e.kind() != HttpFailureKind::Body) {
            CommandError refusal = core::refusal("NETWORK_ERROR", {e.what()});
            core::trace_event("rs:auth_me_network_err", refusal.what());
            throw refusal;
        }
        ex.reply.status = e.status();
        ex.body_failure = e.what();
    }
    long s = ex.reply.status;
    core::trace_event("rs:auth_me_status", std::to_string(s));
    if (s == 401 || s == 403) throw refusal_named("AUTH_SESSION_EXPIRED");
    if (!is_2xx(s)) throw refusal_named("AUTH_SERVER_ERROR");
    AccountEnvelope env;
    try {
        // Reached only after the status was accepted, so a broken body is reported as a parse
        // error and never hides a 401.
        if (ex.body_failure) throw std::runtime_error(*ex.body_failure);
        env = read_account_envelope(ex.reply.text(), check_me_data);
    } catch (const std::exception& e) {
        parse_failure("rs:auth_me_parse_err", e.what());
    }
    if (!env.success) throw service_refusal("AUTH_INVALID_RESPONSE", env.error_message);
    if (!env.data) throw refusal_named("AUTH_INVALID_RESPONSE");
    DesktopUser user = read_desktop_user(env.data->at("user"));
    core::trace_event("rs:auth_me_ok", "userId=" + user.id);
    sign_in_as(sign_in, user.id);
    return user;
}

ExchangeApiData exchange_desktop_code(const std::string& code, const SignIn& sign_in) {
    core::trace_event("rs:exchange_desktop_code_enter", "codeLen=" + len(code));
    std::unique_ptr<HttpClient> client;
    // Does what build_client does, but also traces the refusal before throwing it.
    try {
        client = std::make_unique<HttpClient>(request_timeout());
    } catch (const HttpFailure& e) {
        CommandError refusal = core::refusal("RECOVERY_HTTP_CLIENT_FAILED", {e.what()});
        core::trace_event("rs:exchange_desktop_code_client_err", refusal.what());
        throw refusal;
    }
    HttpRequest req = make_request("POST", "/auth/desktop/exchange-code");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = core::dump_compact(Json{{"code", code}, {"app", "talvenora"}});
    Exchange ex;
    try {
        ex.reply = send_checked(*client, req);
    } catch (const HttpFailure& e) {
        if (e.kind() != HttpFailureKind::Body) {
            CommandError refusal = core::refusal("NETWORK_ERROR", {e.what()});
            core::trace_event("rs:exchange_desktop_code_network_err", refusal.what());
            throw refusal;
        }
        ex.reply.status = e.status();
        ex.body_failure = e.what();
    }
    long s = ex.reply.status;
    core::trace_event("rs:exchange_desktop_code_status", std::to_string(s));
    // No status has a code of its own here: each one outside 2xx gives the same refusal, with the
    // status and the body as its two parameters.
    if (!is_2xx(s)) {
        std::string body = ex.body_failure ? std::string() : ex.reply.text();
        // The reply body goes back to the interface but only its length to the log.
        core::trace_event("rs:exchange_desktop_code_http_err", "HTTP " + std::to_string(s) + ": bodyLen=" + len(body));
        throw core::refusal("EXCHANGE_CODE_HTTP_FAILED", {std::to_string(s), body});
    }
    AccountEnvelope env;
    try {
        if (ex.body_failure) throw std::runtime_error(*ex.body_failure);
        env = read_account_envelope(ex.reply.text(), check_exchange_data);
    } catch (const std::exception& e) {
        parse_failure("rs:exchange_desktop_code_parse_err", e.what());
    }
    if (!env.success) {
        // The code depends on whether the service gave a reason: with words it is
        // AUTH_EXCHANGE_FAILED carrying them, without words it is EXCHANGE_FAILED.
        CommandError refusal = env.error_message ? service_refusal("AUTH_EXCHANGE_FAILED", env.error_message)
                                                 : core::refusal("EXCHANGE_FAILED");
        core::trace_event("rs:exchange_desktop_code_api_err", refusal.what());
        throw refusal;
    }
    if (!env.data) {
        core::trace_event("rs:exchange_desktop_code_no_data", "");
        throw core::refusal("EXCHANGE_RETURNED_NO_DATA");
    }
    ExchangeApiData data = read_exchange_data(*env.data);
    core::trace_event("rs:exchange_desktop_code_ok", "userId=" + data.user.id + " atLen=" + len(data.access_token) +
                                                         " rtLen=" + len(data.refresh_token));
    sign_in_as(sign_in, data.user.id);
    return data;
}

AfterOnlineSignIn& after_online_sign_in() {
    // One slot for the whole process, created at the first call. It is returned by reference, so
    // what one caller assigns is what later callers find.
    static AfterOnlineSignIn slot;
    return slot;
}

}  // namespace talvenora::cloud
