/*
 * Signs a calendar account in through the browser, using PKCE, and later trades the kept refresh
 * token for access tokens. calendar_oauth_connect leads the sign-in: the LoopbackListener takes
 * its port first, because the redirect address contains it, then the browser opens, serve_one
 * waits for the redirect with the right state, and post_token_request redeems its code. The
 * refresh token has to be in the keyring before the settings name the provider and switch sync on.
 * provider_access_token works from that stored token and replaces it when the provider sends a new
 * one.
 */
#include "calendar/oauth.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "calendar/links.hpp"
#include "calendar/provider.hpp"
#include "cloud/http_client.hpp"
#include "cloud/org_name.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "platform/desktop.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "platform/loopback_socket.hpp"

namespace talvenora::calendar {

using core::CommandError;
using core::Json;

// Each provider has its own keyring entry, which lets calendar_oauth_connect look for the other
// provider's token. These texts are the keys of stored secrets: with a changed text, tokens stored
// earlier would no longer be found.
std::string refresh_token_account(CalendarProvider provider) {
    return provider == CalendarProvider::Google ? "google-refresh-token" : "ms-refresh-token";
}

std::string account_name_account(CalendarProvider provider) {
    return provider == CalendarProvider::Google ? "google-account-username" : "ms-account-username";
}

// Reports failures as a state instead of throwing, so callers can tell a missing secret from a
// keyring that did not answer. Bytes that are not valid UTF-8 count as Unreadable, and an empty
// entry keeps the state a new CalendarSecret starts with.
CalendarSecret read_calendar_secret(const std::string& account) {
    CalendarSecret out;
    try {
        core::Bytes bytes = platform::keyring_get_secret(kCalendarService, account);
        std::string text(bytes.begin(), bytes.end());
        // The raw buffer is overwritten as soon as its text is copied; the copy is moved into the
        // result or dropped.
        sodium_memzero(bytes.data(), bytes.size());
        if (!core::valid_utf8(text)) {
            out.state = CalendarSecret::State::Unreadable;
            return out;
        }
        if (text.empty()) return out;
        out.state = CalendarSecret::State::Present;
        out.text = std::move(text);
    } catch (const platform::KeyringError& e) {
        // Only the keyring's own "not found" counts as absent. calendar_oauth_connect relies on
        // the difference: it goes on when the other provider's token is absent and refuses when it
        // cannot be read.
        out.state = e.not_found() ? CalendarSecret::State::Absent : CalendarSecret::State::Unreadable;
    } catch (const std::exception&) {
        out.state = CalendarSecret::State::Unreadable;
    }
    return out;
}

// Lets keyring failures through, since their weight depends on the caller: a refresh token that
// cannot be stored ends the sign-in, while a lost account name or renewed token is only logged.
void write_calendar_secret(const std::string& account, const std::string& text) {
    platform::keyring_set_secret(kCalendarService, account, core::Bytes(text.begin(), text.end()));
}

// The verifier stays here until the code is redeemed, and only its hash goes into the browser's
// address. 64 random bytes give 86 base64url characters without padding, within the 43 to 128 that
// PKCE allows.
PkcePair make_pkce_pair() {
    // libsodium has to be started before its random generator is used. A repeated start returns 1,
    // so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    unsigned char random[64];
    randombytes_buf(random, sizeof random);
    PkcePair pair;
    pair.verifier = core::base64url_encode(random, sizeof random);
    sodium_memzero(random, sizeof random);
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash is taken over the verifier's text, not over the random bytes behind it, because the
    // provider receives that text and hashes it for the comparison.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size());
    pair.challenge = core::base64url_encode(digest, sizeof digest);
    return pair;
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: isalnum must not be given a negative value, and the shift
    // below needs 0 to 255 to index the digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The upper four bits give the first digit and the lower four the second: "/" is 0x2F
            // and becomes "%2F", and a blank becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string redirect_uri(CalendarProvider provider, unsigned port) {
    return (provider == CalendarProvider::Google ? "http://127.0.0.1:" : "http://localhost:") + std::to_string(port);
}

std::string authorization_url(CalendarProvider provider, const std::string& client_id, const std::string& redirect,
                              const std::string& challenge, const std::string& state) {
    std::string url = authorization_endpoint(provider) + "?client_id=" + percent_encode(client_id) +
                      "&response_type=code&redirect_uri=" + percent_encode(redirect) +
                      "&scope=" + percent_encode(oauth_scope(provider)) +
                      "&code_challenge=" + percent_encode(challenge) +
                      "&code_challenge_method=S256&state=" + percent_encode(state);
    // Google hands out a refresh token only for offline access, and for an account that agreed
    // before only when consent is asked for again. Without these parameters a repeated sign-in
    // could end in the refusal for a missing refresh token.
    if (provider == CalendarProvider::Google) url += "&access_type=offline&prompt=consent";
    return url;
}

std::string decode_query_value(std::string_view value) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // An escape counts only with both digits present and valid: "%2F" gives 2 * 16 + 15 = 47,
        // which is "/", while "%2" at the end or "%zz" stays as written. A plus sign is left as it
        // is.
        if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            bytes += value[i];
        }
    }
    // The text is decoded after all bytes are collected, because one character may be spread over
    // several escapes, as in "%C3%A9".
    return cloud::decode_text(bytes, "utf-8");
}

namespace {

// The method and the target of a request line: its first two blank-separated tokens.
std::pair<std::string_view, std::string_view> method_and_target(std::string_view line) {
    // Both results are views into the caller's line, which has to outlive them. A line that ends
    // early gives empty views, not an error.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t method_begin = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    const std::string_view method = line.substr(method_begin, i - method_begin);
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    return {method, line.substr(i, end - i)};
}

// Calls `take` with each key and raw value of the request line's query.
template <class Take>
void walk_query(std::string_view line, Take take) {
    const std::string_view target = method_and_target(line).second;
    auto q = target.find('?');
    // Without a question mark there are no pairs, and `take` is not called.
    if (q == std::string_view::npos) return;
    std::string_view query = target.substr(q + 1);
    std::size_t pos = 0;
    for (;;) {
        std::size_t amp = query.find('&', pos);
        // For "code=abc&state=x" the first round finds "&" at 8 and takes "code=abc"; the next
        // starts at 9, finds no other "&" and takes the rest. The cut is made on the raw text, so
        // a "%26" inside a value does not split it.
        std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        std::size_t eq = part.find('=');
        // A part without "=" is a key with an empty value; an empty query calls `take` once with
        // both empty.
        std::string_view key = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        take(key, value);
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
}

// The target a request line asks for, when its method is GET; none otherwise.
std::optional<std::string_view> get_target(std::string_view line) {
    auto [method, target] = method_and_target(line);
    if (method != "GET") return std::nullopt;
    return target;
}

}  // namespace

// Keys may come in any order, and a repeated one overwrites the earlier value. An `error` throws
// out of the walk at once, so this is meant for a line whose state has already been matched, as
// the listener does for calendar_oauth_connect.
OAuthCallback parse_oauth_callback(std::string_view line) {
    OAuthCallback out;
    walk_query(line, [&](std::string_view key, std::string_view value) {
        if (key == "code")
            out.code = decode_query_value(value);
        else if (key == "state")
            out.state = decode_query_value(value);
        else if (key == "error") {
            const std::string error = decode_query_value(value);
            // "access_denied" is the standard answer when the person declines, so it gets a
            // refusal of its own; other errors carry the provider's text.
            if (error == "access_denied") throw core::refusal("CALENDAR_SIGN_RETURNED_ERROR_ACCESS");
            throw core::refusal("CALENDAR_SIGN_RETURNED_ERROR", {error});
        }
    });
    return out;
}

// Reads the state and ignores `error`, where parse_oauth_callback would throw. The listener can
// therefore test a stranger's request with it without ending the sign-in.
std::optional<std::string> oauth_callback_state(std::string_view line) {
    std::optional<std::string> state;
    walk_query(line, [&](std::string_view key, std::string_view value) {
        if (key == "state") state = decode_query_value(value);
    });
    return state;
}

// The state is compared before the code is looked at, so a code that came with a foreign or
// missing state is not used, whatever filter the caller applied before.
std::string check_oauth_callback(const std::string& expected_state, const OAuthCallback& callback) {
    if (!callback.state || *callback.state != expected_state) throw core::refusal("OAUTH_STATE_MISMATCH_SIGN_ABORTED");
    if (!callback.code) throw core::refusal("CALENDAR_SIGN_RETURNED_NO_CODE");
    return *callback.code;
}

namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text) {
    // Differs from percent_encode in the blank, the star and the tilde: "a b~" becomes "a+b%7E"
    // here and "a%20b~" there. The two are not interchangeable between a form body and an address.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    // A null member counts as absent, but a member of another type is an error, so that a
    // malformed reply is not mistaken for one without the token.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a string");
    return it->get<std::string>();
}

// Only the access token is required. A reply to a refresh often has no new refresh token, so its
// absence is left for the caller to judge; calendar_oauth_connect refuses it,
// provider_access_token keeps the old one.
TokenResponse parse_token_response(const std::string& body) {
    Json j = core::parse_strict(body);
    if (!j.is_object()) throw std::runtime_error("invalid type: expected a token response object");
    TokenResponse out;
    auto access = optional_text(j, "access_token");
    if (!access) throw std::runtime_error("missing field `access_token`");
    out.access_token = std::move(*access);
    out.refresh_token = optional_text(j, "refresh_token");
    out.id_token = optional_text(j, "id_token");
    return out;
}

}  // namespace

TokenResponse post_token_request(const std::string& endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Optional so that the client can be built inside the try block and used after it.
    std::optional<cloud::HttpClient> client;
    try {
        client.emplace(std::chrono::seconds(15));
    } catch (const cloud::HttpFailure& e) {
        throw db::refusal_behind_code("CALENDAR_HTTP_CLIENT_FAILED", e);
    }
    cloud::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string body;
    // Names and values are encoded separately and joined afterwards, so an "&" or "=" inside a
    // value cannot start a new pair: a=1 and b="x y" give "a=1&b=x+y".
    for (const auto& [k, v] : pairs) body += (body.empty() ? "" : "&") + form_encode(k) + "=" + form_encode(v);
    request.body = std::move(body);
    cloud::HttpReply reply;
    try {
        reply = client->send(request);
    } catch (const cloud::HttpFailure& e) {
        // With a failure of kind Body the status is known, so the answer is still judged by it: a
        // 400 ends in the TOKEN_ENDPOINT refusal below, and a 200 fails when the empty text is
        // parsed. Other kinds of failure end here.
        if (e.kind() != cloud::HttpFailureKind::Body) throw core::refusal("TOKEN_REQUEST", {e.what()});
        reply.status = e.status();  // a body that cannot be read counts as empty
    }
    // The body holds the refresh token, or the code with its verifier, and is overwritten once it
    // is sent, before the reply is judged.
    sodium_memzero(request.body->data(), request.body->size());
    std::string text = reply.text();
    if (reply.status < 200 || reply.status > 299) {
        // Carried beside the refusal, because refresh_access_token decides by it whether the
        // refresh token is still of use. It stays empty when the answer names no error as text.
        std::string oauth_error;
        try {
            const Json answer = core::parse_strict(text);
            if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
                oauth_error = answer["error"].get<std::string>();
        } catch (const std::exception&) {
            // An answer that is not JSON names no error code; the refusal still says what came.
        }
        throw TokenEndpointRefusal(
            core::refusal("TOKEN_ENDPOINT", {status_text(reply.status) + ": " + first_chars(text, 300)}),
            std::move(oauth_error));
    }
    try {
        return parse_token_response(text);
    } catch (const std::exception& e) {
        throw core::refusal("PARSE_TOKEN_RESPONSE", {e.what()});
    }
}

// Tells a dead refresh token from a passing failure. Only the former removes the stored token and
// asks for a new sign-in.
TokenResponse refresh_access_token(const std::string& endpoint, const std::string& client_id,
                                   const std::string& refresh_token, const std::string& scope,
                                   const std::string& refresh_account) {
    try {
        return post_token_request(endpoint, {{"client_id", client_id},
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", refresh_token},
                                             {"scope", scope}});
    } catch (const TokenEndpointRefusal& e) {
        // "invalid_grant" is the OAuth answer for a refresh token that has expired or was revoked.
        // Other refusals, such as a 503 from the endpoint, go on unchanged and leave the token in
        // the keyring for the next attempt.
        if (e.oauth_error != "invalid_grant") throw;
        try {
            platform::keyring_delete(kCalendarService, refresh_account);
        } catch (const std::exception&) {
            // The refusal below asks for a reconnect either way, which replaces the token.
        }
        throw core::refusal("CALENDAR_RECONNECT_REQUIRED");
    }
}

TokenResponse provider_access_token(CalendarProvider provider, const std::string& client_id,
                                    const std::string& refresh_token) {
    const std::string account = refresh_token_account(provider);
    TokenResponse t =
        refresh_access_token(token_endpoint(provider), client_id, refresh_token, oauth_scope(provider), account);
    // The provider may replace the refresh token with each use, and the old one may then stop
    // working, so a new one is stored at once. If storing fails, the access token just received
    // can still be used, so that is only logged.
    if (t.refresh_token && !t.refresh_token->empty()) {
        try {
            write_calendar_secret(account, *t.refresh_token);
        } catch (const std::exception& e) {
            core::log_warn("[calendar-sync] could not keep the renewed refresh token: {}", e.what());
        }
    }
    return t;
}

// Takes the middle part of a token written as header.payload.signature. The signature is not
// looked at, so the name serves as a label for the account and should not decide anything.
std::optional<std::string> id_token_display_name(std::string_view id_token) {
    auto first = id_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = id_token.find('.', first + 1);
    // For "aa.bbb.cc" the dots are at 2 and 6, and substr(3, 3) gives "bbb". Without a second dot
    // the rest of the text is taken.
    std::string_view segment =
        id_token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    auto bytes = core::base64url_decode(segment);
    if (!bytes) return std::nullopt;
    Json payload;
    try {
        payload = core::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!payload.is_object()) return std::nullopt;
    // The order is the preference: the first of the three that is a text and not empty wins, and a
    // member of another type is passed over.
    for (const char* key : {"preferred_username", "email", "name"}) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::nullopt;
}

std::string calendar_account_name(const std::optional<std::string>& id_token) {
    if (id_token)
        if (auto name = id_token_display_name(*id_token)) return *name;
    return "Calendar account";
}

// An unknown name is refused instead of falling back to the configured provider, which would
// connect a calendar nobody asked for. The refusal shows the argument as given, before trimming.
CalendarProvider resolve_calendar_provider(const std::optional<std::string>& argument, CalendarProvider configured) {
    if (!argument) return configured;
    if (auto p = parse_calendar_provider(core::trim(*argument))) return *p;
    throw core::refusal("UNKNOWN_CALENDAR_PROVIDER", {*argument});
}

std::string require_calendar_client_id(const std::optional<std::string>& client_id, CalendarProvider provider) {
    // An id of blanks alone counts as missing, and the trimmed form is what goes to the provider.
    std::string id = client_id ? core::trim(*client_id) : std::string();
    if (id.empty()) throw core::refusal("CALENDAR_SETUP_REQUIRED", {provider_name(provider)});
    return id;
}

// ---- the loopback listener ----

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cap of 1,000,000,000 ms, about eleven and a half days, keeps the value within an int.
    // Fractions are cut off, so 0.4 ms left already reads as 0.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000'000));
}

}  // namespace

LoopbackListener::LoopbackListener() {
    // A port free on 127.0.0.1 may be taken on ::1; then another port is drawn.
    for (int attempt = 0; attempt < 32; ++attempt) {
        int err = 0;
        // Port 0 lets the system pick a free port. The IPv6 listener then has to take the same
        // one, because "localhost" in the redirect may lead the browser to either address.
        int fd4 = platform::listen_on_loopback(false, 0, err);
        if (fd4 < 0) throw core::refusal("BIND_LOOPBACK", {platform::errno_text(err)});
        std::optional<unsigned> bound = platform::bound_ipv4_port(fd4);
        if (!bound) {
            // errno is saved before the socket is closed, since closing may overwrite it.
            int e = errno;
            platform::close_socket(fd4);
            throw core::refusal("LOOPBACK_ADDR", {platform::errno_text(e)});
        }
        unsigned port = *bound;
        int fd6 = platform::listen_on_loopback(true, port, err);
        // Only a port already in use is worth another draw. The IPv4 socket is closed first, so
        // that up to 32 attempts do not pile up open sockets.
        if (fd6 < 0 && err == EADDRINUSE) {
            platform::close_socket(fd4);
            continue;
        }
        // Without IPv6 (no ::1, or no IPv6 at all) 127.0.0.1 serves alone.
        fd4_ = fd4;
        // May be negative here; the destructor and serve_one test for that before they use it.
        fd6_ = fd6;
        port_ = port;
        return;
    }
    throw core::refusal("BIND_LOOPBACK", {"no port is free on both loopback addresses"});
}

LoopbackListener::~LoopbackListener() {
    if (fd4_ >= 0) platform::close_socket(fd4_);
    if (fd6_ >= 0) platform::close_socket(fd6_);
}

const std::string& signin_done_page() {
    // The \x escapes are the two UTF-8 bytes of one accented letter. The second escape ends
    // because "n" is no hexadecimal digit; a letter from a to f in its place would be read as part
    // of it.
    static const std::string page =
        "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Talvenora</title></head>"
        "<body style=\"font-family:system-ui;padding:2rem\"><h3>Talvenora</h3>"
        "<p>You can close this window and return to the app.</p>"
        "<p lang=\"es\">Puede cerrar esta ventana y volver a la aplicaci\xC3\xB3n.</p></body></html>";
    return page;
}

namespace {

// One connection of the redirect listener, read until its request line is in.
struct Caller {
    // -1 marks a closed connection, by which serve_one finds the callers to take off its list.
    int fd = -1;
    std::string bytes;
    // The time at which the caller is let go if its line is not in by then.
    std::chrono::steady_clock::time_point until;
    // The line is in: a line feed, 4096 bytes, or the end of its input.
    bool done = false;
};

constexpr std::size_t kRequestLineLimit = 4096;
// Callers served side by side; beyond it the oldest is let go. A caller that
// sends no whole line within kCallerLimit is let go too, so that no local
// program can hold the listener by connecting and staying silent.
constexpr std::size_t kMaxCallers = 16;
constexpr auto kCallerLimit = std::chrono::seconds(10);

// A caller that went away is told nothing more.
void send_all(int fd, std::string_view answer) {
    platform::send_all_quietly(fd, answer);
}

// Reads what the caller has sent so far; marks it done once its line is in.
void read_caller(Caller& c) {
    char buf[kRequestLineLimit];
    // Asks for no more than is left up to the limit: with 4000 bytes in, at most 96. The room is
    // never 0, because a caller that reached the limit is done and gets closed; a read of 0 bytes
    // would look like the end of its input.
    long got = platform::receive_now(c.fd, buf, kRequestLineLimit - c.bytes.size());
    if (got < 0) {
        // Nothing to read just now is not an end: the caller keeps its bytes and waits for the
        // next round.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        c.done = true;  // a broken connection ends its line where it stands
        return;
    }
    if (got == 0) {
        c.done = true;
        return;
    }
    c.bytes.append(buf, static_cast<std::size_t>(got));
    if (c.bytes.size() >= kRequestLineLimit || c.bytes.find('\n') != std::string::npos) c.done = true;
}

// Cuts at the first line feed, so headers that arrived in the same read are left out: "GET /
// HTTP/1.1\r\nHost: x" gives "GET / HTTP/1.1". A carriage return goes only when a line feed
// followed it; a line cut short stays as it came.
std::string request_line(const std::string& bytes) {
    std::string text = cloud::decode_text(bytes, "utf-8");
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r' && text.find('\n') != std::string::npos) line.pop_back();
    return line;
}

void close_caller(Caller& c) {
    // The mark is set together with the close, so that CloseAll does not close the same descriptor
    // a second time.
    platform::close_connection(c.fd);
    c.fd = -1;
}

}  // namespace

// One thread serves all callers in rounds: drop the late ones, wait for a readable socket, read
// and answer the callers, then accept new ones. Returns the first line that `wanted` accepts, or
// nothing at the deadline.
std::optional<std::string> LoopbackListener::serve_one(
    std::chrono::steady_clock::time_point deadline, const std::function<bool(std::string_view)>& wanted,
    const std::function<std::optional<std::string>(std::string_view)>& forward) {
    std::vector<Caller> callers;
    // Closes the callers still open on every way out, by return or by throw. Declared after the
    // list, it runs while the list still exists.
    struct CloseAll {
        std::vector<Caller>& callers;
        ~CloseAll() {
            for (auto& c : callers)
                if (c.fd >= 0) close_caller(c);
        }
    } close_all{callers};

    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Callers that took too long are let go without an answer.
        for (auto& c : callers)
            if (c.until <= now) close_caller(c);
        // Closed callers have to be gone before the wait list is built, since each remaining one
        // is matched to its entry by position.
        std::erase_if(callers, [](const Caller& c) { return c.fd < 0; });

        std::vector<platform::Readable> fds;
        fds.push_back(platform::Readable{fd4_});
        if (fd6_ >= 0) fds.push_back(platform::Readable{fd6_});
        // The listeners stand first, one or two of them, and the callers follow in their own
        // order, so entry `listeners + k` belongs to callers[k].
        const std::size_t listeners = fds.size();
        auto wake = deadline;
        for (const auto& c : callers) {
            fds.push_back(platform::Readable{c.fd});
            wake = std::min(wake, c.until);
        }
        if (remaining_ms(deadline) == 0) return std::nullopt;
        // Waits until the next caller or the whole sign-in runs out. At least 1 ms, because a rest
        // below that reads as 0 and the loop would spin without waiting.
        int rc = platform::wait_readable(fds, std::max(remaining_ms(wake), 1));
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw core::refusal("LOOPBACK_ACCEPT", {platform::errno_text(errno)});
        }
        // Nothing came in time; the next round lets late callers go or ends at the deadline.
        if (rc == 0) continue;

        // Runs before new connections are accepted, because accepting may remove and add callers
        // and would shift the positions. For the same reason a caller closed in this loop stays on
        // the list until it is over.
        for (std::size_t i = listeners; i < fds.size(); ++i) {
            Caller& c = callers[i - listeners];
            if (!fds[i].ready) continue;
            read_caller(c);
            if (!c.done) continue;
            std::string line = request_line(c.bytes);
            // The start address is asked about before `wanted`. It is answered with a redirect and
            // does not end the wait, because the sign-in itself is still to come on a later
            // connection.
            if (std::optional<std::string> to = forward ? forward(line) : std::nullopt) {
                send_all(c.fd, "HTTP/1.1 302 Found\r\nLocation: " + *to +
                                   "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                close_caller(c);
                continue;
            }
            // Without a filter the first complete line is accepted, whatever it asks for.
            if (!wanted || wanted(line)) {
                const std::string& page = signin_done_page();
                send_all(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
                close_caller(c);
                return line;
            }
            // Not the sign-in this listener waits for: refused, and the wait goes on.
            send_all(c.fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close_caller(c);
        }
        std::erase_if(callers, [](const Caller& c) { return c.fd < 0; });

        for (std::size_t i = 0; i < listeners; ++i) {
            if (!fds[i].ready) continue;
            int conn = platform::accept_connection(fds[i].fd);
            if (conn < 0) {
                // These failures belong to one caller or to a shortage that may pass, so the
                // listener goes on. Others mean that the listening socket itself has failed.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                    continue;
                throw core::refusal("LOOPBACK_ACCEPT", {platform::errno_text(errno)});
            }
            // New callers are added at the end, so the first is the oldest.
            if (callers.size() >= kMaxCallers) {
                close_caller(callers.front());
                callers.erase(callers.begin());
            }
            // The caller's time never goes past the deadline: with 4 seconds left it gets 4, not
            // 10.
            callers.push_back(Caller{conn, {}, std::min(deadline, std::chrono::steady_clock::now() + kCallerLimit)});
        }
    }
}

OAuthHooks& oauth_hooks() {
    // One object for the whole process, handed out by reference: what is set on it applies to the
    // sign-ins that follow.
    static OAuthHooks hooks;
    return hooks;
}

CalendarConnectResult calendar_oauth_connect(db::Pool& pool, const std::optional<std::string>& provider_argument) {
    const CalendarProvider provider = resolve_calendar_provider(provider_argument, configured_calendar_provider(pool));
    const CalendarProvider other = other_provider(provider);

    // Only one provider may be connected at a time. The other one's refresh token is the sign of a
    // connection, so a keyring that cannot be read refuses too: a connection could not be ruled
    // out.
    CalendarSecret existing = read_calendar_secret(refresh_token_account(other));
    if (existing.present()) throw core::refusal("CALENDAR_ALREADY_CONNECTED", {provider_name(other)});
    if (existing.state == CalendarSecret::State::Unreadable) throw core::refusal("CALENDAR_KEYCHAIN_UNAVAILABLE");

    // Checked before the port is taken and the browser opened, so that a missing setup shows at
    // once and not after the person has signed in.
    const std::string client_id = require_calendar_client_id(resolve_calendar_client_id(pool, provider), provider);
    const std::string endpoint = token_endpoint(provider);  // refuses an unsafe address before the browser opens

    LoopbackListener listener;
    const std::string redirect = redirect_uri(provider, listener.port());
    PkcePair pkce = make_pkce_pair();
    const std::string state = core::new_uuid();
    const std::string url = authorization_url(provider, client_id, redirect, pkce.challenge, state);
    // The browser is opened on the listener's own start address, which holds
    // nothing secret: the opener's command line can be read by every user of
    // this computer, and whoever held the state could answer the redirect
    // first and abort the sign-in. The start address only names this sign-in,
    // so that a page left open from an earlier one on the same port is not
    // sent on; the listener forwards it once to the authorization URL.
    const std::string start_path = "/start/" + core::new_uuid();
    const std::string start = redirect + start_path;

    const OAuthHooks& hooks = oauth_hooks();
    try {
        if (hooks.open_browser)
            hooks.open_browser(start);
        else
            platform::open_with_desktop(start);
    } catch (const std::exception& e) {
        throw core::refusal("OPEN_BROWSER", {e.what()});
    }

    // The time starts once the opener has returned, so a slow browser start does not shorten the
    // time left to sign in.
    auto deadline = std::chrono::steady_clock::now() + hooks.signin_limit;
    bool forwarded = false;
    auto forward_start = [&](std::string_view line) -> std::optional<std::string> {
        // get_target gives nothing for methods other than GET, which differs from the path and so
        // is not forwarded. The comparison covers the whole target: the start path with a query
        // added does not match.
        if (forwarded || get_target(line) != start_path) return std::nullopt;
        forwarded = true;
        return url;
    };
    // Only the browser's redirect carries this sign-in's state: any other
    // caller, a second visit of the start address among them, is answered
    // 400 and the listener waits on.
    std::optional<std::string> line = listener.serve_one(
        deadline, [&](std::string_view line) { return oauth_callback_state(line) == state; }, forward_start);
    if (!line) throw core::refusal("TIMED_OUT_WAITING_CALENDAR_SIGN");
    // An `error` that came with the right state is raised here, after the browser has already been
    // shown the closing page.
    const std::string code = check_oauth_callback(state, parse_oauth_callback(*line));

    // The verifier shows that this request comes from whoever sent the challenge, and the redirect
    // has to repeat the one in the authorization URL exactly, port included.
    TokenResponse tokens = post_token_request(endpoint, {{"client_id", client_id},
                                                         {"grant_type", "authorization_code"},
                                                         {"code", code},
                                                         {"redirect_uri", redirect},
                                                         {"code_verifier", pkce.verifier},
                                                         {"scope", oauth_scope(provider)}});
    sodium_memzero(pkce.verifier.data(), pkce.verifier.size());
    if (!tokens.refresh_token || tokens.refresh_token->empty())
        throw core::refusal("CALENDAR_PROVIDER_RETURNED_NO_REFRESH");
    // Nothing has been stored until now, so a refusal up to here leaves the settings as they were.
    // Without a stored refresh token the connection would end with the first access token.
    try {
        write_calendar_secret(refresh_token_account(provider), *tokens.refresh_token);
    } catch (const platform::KeyringError& e) {
        throw core::refusal("STORE_REFRESH_TOKEN_KEYCHAIN", {e.what()});
    }
    const std::string username = calendar_account_name(tokens.id_token);
    try {
        write_calendar_secret(account_name_account(provider), username);
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not keep the calendar account's name: {}", e.what());
    }

    // Written after the token is stored, so that sync is not switched on for a provider without
    // one. Failures of these two writes go to the caller, unlike those that follow.
    cloud::write_device_setting(pool, kProviderKey, provider_name(provider));
    cloud::write_device_setting(pool, kEnabledKey, "1");
    // The connection stands by now, so a notice that cannot be cleared is logged and does not turn
    // the sign-in into a failure.
    try {
        cloud::write_device_setting(pool, calendar_setting_key(kNeedsReconnectKey, provider), "0");
        cloud::write_device_setting(pool, calendar_setting_key(kDrainStatusKey, provider), "");
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not clear the calendar's reconnect notice: {}", e.what());
    }
    // Appointments booked before this connection, while the calendar was
    // disconnected or for another provider reach it with the next drain.
    try {
        // Has to come after the provider setting is written: queue_unlinked_appointments reads the
        // configured provider and would otherwise queue for the earlier one.
        queue_unlinked_appointments(pool);
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not queue the coming appointments: {}", e.what());
    }
    return CalendarConnectResult{username, provider_name(provider)};
}

}  // namespace talvenora::calendar
