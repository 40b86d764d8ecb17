// Registration, token refresh, the current account and the desktop code
// exchange against the fake service: every status maps to its exact text, a
// success signs the account in, a failure leaves the session as it was.
#include <chrono>

#include "access/access_cache.hpp"
#include "cloud/remembered_session.hpp"
#include "cloud_fixture.hpp"
#include "platform/keyring.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;
using namespace std::chrono;

namespace {

// A null language leaves preferredLanguage out of the input altogether instead of passing a null.
// Callers vary the e-mail because the fake service answers a repeated one with 409.
Json register_input(const std::string& email, Json language = nullptr) {
    Json in = {{"email", email}, {"password", "pw-secret"}, {"firstName", "Ana"}, {"lastName", "Ruiz"}};
    if (!language.is_null()) in["preferredLanguage"] = language;
    return Json{{"input", in}};
}

// A complete sign-in reply that would be accepted if it came in time, so the time-out test that
// uses it fails on the delay and not on the content.
const char* kSignInReply =
    R"({"success":true,"data":{"user":{"id":"u-9","email":"x@y.z"},"accessToken":"at-1","refreshToken":"rt-1"}})";

}  // namespace

// Follows one registration through the command's reply, the session and the request that reached
// the service, then repeats it to meet a refusal.
TEST_F(CloudTest, RegisterSignsTheNewAccountIn) {
    Json r = ok("register", register_input("ana@example.com", "es"));
    ASSERT_TRUE(r.is_object());
    // The id is made by the service, so it is copied from the reply itself. The comparison still
    // fixes the other six values and that no further key is present; an account without a Google
    // link has an explicit null, not a missing key.
    EXPECT_EQ(r["user"], (Json{{"id", r["user"]["id"]},
                               {"email", "ana@example.com"},
                               {"firstName", "Ana"},
                               {"lastName", "Ruiz"},
                               {"systemRole", "user"},
                               {"preferredLanguage", "es"},
                               {"googleId", nullptr}}));
    // Checks the order of the keys as well as their names: user comes first, which alphabetical
    // order would not give.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"user", "accessToken", "refreshToken"}));
    EXPECT_EQ(session->user_id(), r["user"]["id"].get<std::string>());
    // Asks the service whether it knows the token, which shows that the reply carries the issued
    // token and not merely some text.
    EXPECT_TRUE(cloud.refresh_token_valid(r["refreshToken"]));

    // The log is copied before the second registration below, so exactly one request is expected
    // in it.
    auto log = cloud.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/auth/register");
    // The body is compared as text, so key order counts. It is alphabetical here, although
    // register_input puts the password second.
    EXPECT_EQ(
        log[0].body,
        R"({"email":"ana@example.com","firstName":"Ana","lastName":"Ruiz","password":"pw-secret","preferredLanguage":"es"})");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    // Registration comes before there is any token, so the request must carry no authorization.
    EXPECT_EQ(log[0].header("authorization"), "");
    EXPECT_EQ(log[0].header("x-language"), "");

    // The same e-mail again: the service's 409.
    EXPECT_EQ(error("register", register_input("ana@example.com")), "REGISTER_EMAIL_EXISTS");
    // Read after both the accepted and the refused registration, so the password must be missing
    // from the trace on either path.
    EXPECT_EQ(trace().find("pw-secret"), std::string::npos);
}

// Only the exact codes en and es are forwarded. Another case, a regional form or another language
// is dropped without being normalized, and the registration still succeeds.
TEST_F(CloudTest, RegisterSendsOnlyTheTwoKnownLanguages) {
    const Json languages[] = {"en", "es", "ES", "es-MX", "fr", nullptr};
    // Parallel to languages by index: a new entry there needs its expected result at the same
    // place here.
    const bool sent[] = {true, true, false, false, false, false};
    for (std::size_t i = 0; i < std::size(languages); ++i) {
        // Empties the request log so that at(0) below is the request of this round and not that of
        // the first one.
        cloud.clear_requests();
        // The addresses run from l0 to l5, since a repeated one would fail with the service's 409
        // before the language could be judged.
        ok("register", register_input("l" + std::to_string(i) + "@example.com", languages[i]));
        auto body = core::parse_strict(cloud.requests().at(0).body);
        EXPECT_EQ(body.contains("preferredLanguage"), sent[i]) << languages[i].dump();
    }
}

TEST_F(CloudTest, RegisterFailureTexts) {
    // Rows fall into three groups. Statuses with a text of their own ignore the body, as 409 with
    // "whatever" shows; other non-success statuses carry the number and the body, so an empty body
    // leaves "HTTP 500: " with its trailing space; and a success status with a refusing body gives
    // the service's message if it has one, otherwise a fixed text.
    struct Case {
        FakeReply reply;
        std::string error;
    } cases[] = {
        {{400, "{}"}, "REGISTER_INVALID"},
        {{403, "{}"}, "REGISTER_BLOCKED"},
        {{409, "whatever"}, "REGISTER_EMAIL_EXISTS"},
        {{429, ""}, "REGISTER_RATE_LIMITED"},
        {{422, "abc", "text/plain"}, "REGISTER_FAILED: HTTP 422: abc"},
        {{500, ""}, "REGISTER_FAILED: HTTP 500: "},
        {{302, "moved"}, "REGISTER_FAILED: HTTP 302: moved"},
        {{401, "no"}, "REGISTER_FAILED: HTTP 401: no"},
        {{200, R"({"success":false})"}, "REGISTER_FAILED"},
        {{200, R"({"success":false,"error":{"message":"Try later","code":"X"}})"}, "Try later"},
        {{201, R"({"success":true,"data":null})"}, "REGISTER_FAILED: no data"},
    };
    // A marker for the check at the end: a failed registration must neither clear the signed-in id
    // nor replace it.
    session->set_user_id(std::string("before"));
    for (const auto& c : cases) {
        cloud.script("POST", "/auth/register", c.reply);
        EXPECT_EQ(error("register", register_input("a@example.com")), c.error) << c.reply.status << " " << c.reply.body;
    }
    // Bodies sent with status 200 that cannot be read as a reply: no success field, no
    // refreshToken, text after the closing brace, and no JSON at all.
    const char* unreadable[] = {
        R"({"data":null})",
        R"({"success":true,"data":{"user":{"id":"u","email":"e"},"accessToken":"a"}})",
        R"({"success":true} trailing)",
        "not json",
    };
    for (const char* body : unreadable) {
        cloud.script("POST", "/auth/register", FakeReply{200, body});
        std::string e = error("register", register_input("a@example.com"));
        // rfind with position 0 can match only at the start, so this tests the prefix. The rest is
        // the reader's own wording and is left open.
        EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << body << " -> " << e;
    }
    EXPECT_EQ(session->user_id(), std::string("before"));
}

// A refresh makes two requests: it trades the token, then reads the account with the new access
// token. The session is signed in from the result of both.
TEST_F(CloudTest, RefreshTradesTheTokenAndReadsTheAccount) {
    // Empty names and absent role and language, to show that they all arrive as null in the user
    // below instead of as empty strings or missing keys.
    FakeAccountInput in{"li@example.com", "pw", "", "", std::nullopt, std::nullopt};
    std::string id = cloud.add_account(in);
    FakeTokens tokens = cloud.issue_tokens(id);

    Json r = ok("auth_refresh", Json{{"refreshToken", tokens.refresh_token}});
    EXPECT_EQ(r["user"], (Json{{"id", id},
                               {"email", "li@example.com"},
                               {"firstName", nullptr},
                               {"lastName", nullptr},
                               {"systemRole", nullptr},
                               {"preferredLanguage", nullptr},
                               {"googleId", nullptr}}));
    EXPECT_EQ(session->user_id(), id);
    // The trade spends the old refresh token. A caller has to keep the new one from the reply,
    // because the old one is refused from here on.
    EXPECT_FALSE(cloud.refresh_token_valid(tokens.refresh_token));
    EXPECT_TRUE(cloud.refresh_token_valid(r["refreshToken"]));

    // Copied before the spent token is tried again, so it holds just the two requests of the
    // successful refresh, in their order.
    auto log = cloud.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/auth/refresh");
    EXPECT_EQ(log[0].body, R"({"refreshToken":")" + tokens.refresh_token + "\"}");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].target, "/auth/me");
    // The account read has to use the access token from the refresh reply, not the one issued at
    // the start.
    EXPECT_EQ(log[1].header("authorization"), "Bearer " + r["accessToken"].get<std::string>());

    // The spent token is refused by the service.
    EXPECT_EQ(error("auth_refresh", Json{{"refreshToken", tokens.refresh_token}}), "REFRESH_REJECTED");

    // Taken after the good and the refused refresh, so it covers the trace lines of both. The old
    // and new pairs of tokens are all searched for.
    std::string t = trace();
    for (const std::string& secret : {tokens.refresh_token, tokens.access_token, r["accessToken"].get<std::string>(),
                                      r["refreshToken"].get<std::string>()})
        EXPECT_EQ(t.find(secret), std::string::npos);
    // The trace notes the length of a token in place of its text. Finding this line also proves
    // that the trace was written, without which the searches for secrets would pass on an empty
    // log.
    EXPECT_NE(t.find("rs:auth_refresh_enter :: rtLen=" + std::to_string(tokens.refresh_token.size())),
              std::string::npos);
    EXPECT_NE(t.find("rs:auth_refresh_ok :: userId=" + id), std::string::npos);
}

TEST_F(CloudTest, RefreshFailureTexts) {
    const std::string me_ok = user_reply("u-1", "a@b.c");
    const std::string tokens_ok = R"({"success":true,"data":{"accessToken":"at-x","refreshToken":"rt-x"}})";
    struct Case {
        FakeReply refresh;
        // Empty where the refresh reply alone decides the outcome. Where it is set, the refresh
        // succeeds and the account read fails, and the texts follow the same pattern: 403 is a
        // rejection, while 404 and 500 are plain failures.
        std::optional<FakeReply> me;
        std::string error;
    } cases[] = {
        {{401, ""}, {}, "REFRESH_REJECTED"},
        {{403, ""}, {}, "REFRESH_REJECTED"},
        {{404, ""}, {}, "REFRESH_FAILED"},
        {{500, ""}, {}, "REFRESH_FAILED"},
        {{200, R"({"success":true})"}, {}, "REFRESH_FAILED"},
        {{200, R"({"success":false,"error":{"message":"Token revoked"}})"}, {}, "Token revoked"},
        {{200, R"({"success":false})"}, {}, "REFRESH_FAILED"},
        {{200, tokens_ok}, FakeReply{403, ""}, "REFRESH_REJECTED"},
        {{200, tokens_ok}, FakeReply{500, ""}, "REFRESH_FAILED"},
        {{200, tokens_ok}, FakeReply{404, ""}, "REFRESH_FAILED"},
        {{200, tokens_ok}, FakeReply{200, R"({"success":true})"}, "REFRESH_FAILED"},
        {{200, tokens_ok}, FakeReply{200, R"({"success":false,"error":{"message":"Gone"}})"}, "Gone"},
    };
    for (const auto& c : cases) {
        cloud.script("POST", "/auth/refresh", c.refresh);
        if (c.me) cloud.script("GET", "/auth/me", *c.me);
        EXPECT_EQ(error("auth_refresh", Json{{"refreshToken", "rt-old"}}), c.error) << c.refresh.body;
        // Scripts are dropped after each row, so a row without an account reply cannot meet one
        // left over from an earlier row.
        cloud.clear_scripts();
    }
    // Pairs of refresh body and account body. A null second part means that the refresh body is
    // the unreadable one; in the last pair the refresh is good and the account has no e-mail.
    const std::pair<const char*, const char*> unreadable[] = {
        {R"({"data":{"accessToken":"a","refreshToken":"r"}})", nullptr},
        {R"({"success":true,"data":{"accessToken":"a"}})", nullptr},
        {R"({"success":true,"data":{"accessToken":"a","refreshToken":"r"}})",
         R"({"success":true,"data":{"user":{"id":"u"}}})"},
    };
    for (const auto& [refresh, me] : unreadable) {
        cloud.script("POST", "/auth/refresh", FakeReply{200, refresh});
        if (me) cloud.script("GET", "/auth/me", FakeReply{200, me});
        std::string e = error("auth_refresh", Json{{"refreshToken", "rt-old"}});
        EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << e;
        cloud.clear_scripts();
    }
    // Nobody was signed in at the start. Even the rows with good new tokens leave it so, because
    // the session is set only once the account has been read too.
    EXPECT_EQ(session->user_id(), std::nullopt);
    // The account read has a parse event of its own, which tells it apart from an unreadable
    // refresh reply in the trace.
    EXPECT_NE(trace().find("rs:auth_refresh_me_parse_err"), std::string::npos);
}

TEST_F(CloudTest, RefreshHasOneDeadlineOverBothRequests) {
    // Scaled down from 15 s per request and 20 s overall.
    ScopedEnv per_request("TALVENORA_CLOUD_TIMEOUT_MS", "1500");
    // The delays below are 1200 ms and 1000 ms. Each is under the 1500 ms limit for one request,
    // but together they make 2200 ms and pass the 2000 ms deadline, so only the shared deadline
    // can end this refresh.
    ScopedEnv deadline("TALVENORA_CLOUD_REFRESH_DEADLINE_MS", "2000");
    cloud.script("POST", "/auth/refresh",
                 FakeReply{200, R"({"success":true,"data":{"accessToken":"at-x","refreshToken":"rt-x"}})",
                           "application/json", milliseconds(1200)});
    cloud.script("GET", "/auth/me", FakeReply{200, user_reply("u-1", "a@b.c"), "application/json", milliseconds(1000)});
    auto t0 = steady_clock::now();
    EXPECT_EQ(error("auth_refresh", Json{{"refreshToken", "rt-old"}}), "REFRESH_FAILED");
    auto took = steady_clock::now() - t0;
    // The lower bound shows that the refresh was not given up early; it leaves 50 ms of slack
    // under the 2000 ms deadline.
    EXPECT_GE(took, milliseconds(1950));
    // Without the deadline the account read would run to its own limit (2.7 s) and fail otherwise.
    EXPECT_LT(took, milliseconds(2600));
    EXPECT_NE(trace().find("rs:auth_refresh_combined_timeout :: 2s"), std::string::npos) << trace();
    // The first request had already brought new tokens when the deadline struck, yet nobody is
    // signed in.
    EXPECT_EQ(session->user_id(), std::nullopt);

    // A single request that outlasts its own limit is a network error.
    cloud.script("POST", "/auth/refresh", FakeReply{200, "{}", "application/json", milliseconds(2500)});
    // Raises the deadline to 5000 ms so that the 1500 ms request limit ends the 2500 ms reply
    // first. The scopes unwind in reverse order, so this one puts back 2000 before the earlier one
    // restores the original value.
    ScopedEnv long_deadline("TALVENORA_CLOUD_REFRESH_DEADLINE_MS", "5000");
    std::string e = error("auth_refresh", Json{{"refreshToken", "rt-old"}});
    EXPECT_EQ(e.rfind("Network error: ", 0), 0u) << e;
}

TEST_F(CloudTest, CurrentAccount) {
    std::string id = cloud.add_account(
        FakeAccountInput{"me@example.com", "pw", "Mo", "Ed", std::string("admin"), std::string("en")});
    FakeTokens tokens = cloud.issue_tokens(id);
    // Unlike the sign-in commands that return tokens, this one replies with the user object
    // itself, without a wrapper.
    Json user = ok("auth_me", Json{{"token", tokens.access_token}});
    EXPECT_EQ(user, (Json{{"id", id},
                          {"email", "me@example.com"},
                          {"firstName", "Mo"},
                          {"lastName", "Ed"},
                          {"systemRole", "admin"},
                          {"preferredLanguage", "en"},
                          {"googleId", nullptr}}));
    EXPECT_EQ(session->user_id(), id);

    // A Google-linked account keeps its link: the interface offers Google Calendar by it.
    FakeAccountInput linked{"g@example.com", "pw", "Gi", "Lo", std::string("user"), std::string("es")};
    linked.google_id = "google-sub-17";
    std::string linked_id = cloud.add_account(linked);
    Json linked_user = ok("auth_me", Json{{"token", cloud.issue_tokens(linked_id).access_token}});
    EXPECT_EQ(linked_user.at("googleId"), "google-sub-17");
    // Reading the linked account moved the session to it. This call moves it back to the first
    // account, which the last check of the test relies on.
    ok("auth_me", Json{{"token", tokens.access_token}});
    // Request 0 is the first auth_me above; the later calls only add to the log.
    EXPECT_EQ(cloud.requests().at(0).header("authorization"), "Bearer " + tokens.access_token);
    EXPECT_NE(trace().find("rs:auth_me_enter :: tokenLen=" + std::to_string(tokens.access_token.size())),
              std::string::npos);
    EXPECT_EQ(trace().find(tokens.access_token), std::string::npos);

    // An unknown token: the service's 401.
    EXPECT_EQ(error("auth_me", Json{{"token", "at-unknown"}}), "AUTH_SESSION_EXPIRED");

    // Here 401 and 403 both mean an expired session and other bad statuses a server error. A
    // refusal without a message and a null data field share one text, while a message from the
    // service is passed on unchanged.
    struct Case {
        FakeReply reply;
        std::string error;
    } cases[] = {
        {{403, ""}, "AUTH_SESSION_EXPIRED"},
        {{404, ""}, "AUTH_SERVER_ERROR"},
        {{500, ""}, "AUTH_SERVER_ERROR"},
        {{200, R"({"success":false})"}, "AUTH_INVALID_RESPONSE"},
        {{200, R"({"success":true,"data":null})"}, "AUTH_INVALID_RESPONSE"},
        {{200, R"({"success":false,"error":{"message":"Suspended"}})"}, "Suspended"},
    };
    for (const auto& c : cases) {
        cloud.script("GET", "/auth/me", c.reply);
        EXPECT_EQ(error("auth_me", Json{{"token", "t"}}), c.error) << c.reply.status << c.reply.body;
    }
    // Data that is present but does not fit is a parse error, unlike null data above: a user
    // without an e-mail, an empty object, and a first name that is a number.
    for (const char* body : {R"({"success":true,"data":{"user":{"id":"u"}}})", R"({"success":true,"data":{}})",
                             R"({"success":true,"data":{"user":{"id":"u","email":"e","firstName":5}}})"}) {
        cloud.script("GET", "/auth/me", FakeReply{200, body});
        std::string e = error("auth_me", Json{{"token", "t"}});
        EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << e;
    }
    // None of the failures above, including the expired-session ones, signs the current account
    // out.
    EXPECT_EQ(session->user_id(), id);
}

TEST_F(CloudTest, DesktopCodeExchange) {
    std::string id =
        cloud.add_account(FakeAccountInput{"d@example.com", "pw", "De", "Sk", std::string("user"), std::nullopt});
    std::string code = cloud.issue_desktop_code(id);
    Json r = ok("exchange_desktop_code", Json{{"code", code}});
    EXPECT_EQ(r["user"]["id"], id);
    // Counts the keys of the user: the seven that the other tests spell out, with nulls included.
    EXPECT_EQ(r["user"].size(), 7u);
    EXPECT_TRUE(cloud.refresh_token_valid(r["refreshToken"]));
    EXPECT_EQ(session->user_id(), id);
    auto log = cloud.requests();
    EXPECT_EQ(log.at(0).target, "/auth/desktop/exchange-code");
    // The code goes out together with the fixed application name, and as the body is compared as
    // text, code has to come before app.
    EXPECT_EQ(log.at(0).body, R"({"code":")" + code + R"(","app":"talvenora"})");
    std::string t = trace();
    EXPECT_NE(t.find("rs:exchange_desktop_code_enter :: codeLen=" + std::to_string(code.size())), std::string::npos);
    // The code can be traded for tokens, so like them it must stay out of the trace; only its
    // length is logged.
    EXPECT_EQ(t.find(code), std::string::npos);
    EXPECT_EQ(t.find(r["accessToken"].get<std::string>()), std::string::npos);

    // Codes are single use: the second exchange meets the service's 400 and its body.
    std::string e = error("exchange_desktop_code", Json{{"code", code}});
    EXPECT_EQ(e, R"(HTTP 400: {"success":false,"error":{"code":"INVALID_CODE","message":"Invalid or expired code"}})");

    // The successful exchange set the session to the new account. A different marker is set so
    // that the failures below can be seen to leave it alone.
    session->set_user_id(std::string("kept"));
    // This command has no fixed texts for statuses: the interface gets the number and the raw
    // body. Only replies with a success status are turned into a message.
    struct Case {
        FakeReply reply;
        std::string error;
    } cases[] = {
        {{401, "nope", "text/plain"}, "HTTP 401: nope"},
        {{200, R"({"success":false})"}, "Exchange failed"},
        {{200, R"({"success":false,"error":{"message":"Code expired"}})"}, "Code expired"},
        {{200, R"({"success":true,"data":null})"}, "Exchange returned no data"},
    };
    for (const auto& c : cases) {
        cloud.script("POST", "/auth/desktop/exchange-code", c.reply);
        EXPECT_EQ(error("exchange_desktop_code", Json{{"code", "c-1"}}), c.error);
    }
    // The refreshToken is missing, so the reply as a whole is refused even though the user and the
    // access token can be read.
    cloud.script("POST", "/auth/desktop/exchange-code",
                 FakeReply{200, R"({"success":true,"data":{"user":{"id":"u","email":"e"},"accessToken":"a"}})"});
    e = error("exchange_desktop_code", Json{{"code", "c-1"}});
    EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << e;
    EXPECT_EQ(session->user_id(), std::string("kept"));
    // A failed reply's body reaches the interface, never the trace log.
    EXPECT_EQ(trace().find("nope"), std::string::npos);
    // bodyLen=4 is the length of "nope": the trace tells the size of a refused body without its
    // content.
    EXPECT_NE(trace().find("rs:exchange_desktop_code_http_err :: HTTP 401: bodyLen=4"), std::string::npos);
}

TEST_F(CloudTest, SignInCommandsHaveTheirTimeOut) {
    // The replies are held back for 2000 ms against a limit of 300 ms. The 1500 ms bound below
    // therefore fails if a command waits for its reply instead of giving up.
    ScopedEnv limit("TALVENORA_CLOUD_TIMEOUT_MS", "300");
    const std::pair<const char*, Json> calls[] = {
        {"register", register_input("t@example.com")},
        {"auth_me", Json{{"token", "t"}}},
        {"exchange_desktop_code", Json{{"code", "c"}}},
    };
    // Parallel to calls by index: entry i is the request that command i makes, so the two lists
    // must be changed together.
    const std::pair<const char*, const char*> paths[] = {
        {"POST", "/auth/register"}, {"GET", "/auth/me"}, {"POST", "/auth/desktop/exchange-code"}};
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        cloud.script(paths[i].first, paths[i].second,
                     FakeReply{200, kSignInReply, "application/json", milliseconds(2000)});
        auto t0 = steady_clock::now();
        std::string e = error(calls[i].first, calls[i].second);
        EXPECT_EQ(e.rfind("Network error: ", 0), 0u) << calls[i].first << ": " << e;
        EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
    }
    // The body cut short by the limit after the head arrived: a parse error.
    cloud.script("POST", "/auth/desktop/exchange-code",
                 FakeReply{200, kSignInReply, "application/json", milliseconds(0), milliseconds(2000)});
    // The last two durations of the scripted reply are 0 and 2000 ms, so the head comes at once
    // and the body stalls. Having a status already makes this a parse error and not a network
    // error.
    std::string e = error("exchange_desktop_code", Json{{"code", "c"}});
    EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << e;
}

TEST_F(CloudTest, ParseFailuresReachTheTraceWithoutWhatTheReaderQuoted) {
    // Replies that carry a token where the reader stops: cut short, followed by
    // more text, or with the token as a value of the wrong type.
    const char* bodies[] = {
        R"({"success":true,"data":{"accessToken":"tok-SECRET-1)",
        R"({"success":true,"data":{"accessToken":"a","refreshToken":"tok-SECRET-2"} x})",
        R"({"success":"tok-SECRET-3"})",
        R"({"success":true,"data":"tok-SECRET-4"})",
        R"({"success":true,"data":null,"error":"tok-SECRET-5 \" ' x"})",
    };
    // A well-formed refresh reply for the row whose unreadable body is the account read; without
    // it that command would stop at its first request.
    const std::string tokens_ok = R"({"success":true,"data":{"accessToken":"at-x","refreshToken":"rt-x"}})";
    // Each of the four rows is run with all five bodies, making twenty failing calls. The event is
    // the trace key under which that command must report its parse failure.
    struct Call {
        const char* command;
        Json args;
        const char* method;
        const char* path;
        bool after_refresh;  // the reply is the account read that follows a good refresh
        const char* event;
    } calls[] = {
        {"auth_refresh", Json{{"refreshToken", "rt"}}, "POST", "/auth/refresh", false, "rs:auth_refresh_parse_err"},
        {"auth_refresh", Json{{"refreshToken", "rt"}}, "GET", "/auth/me", true, "rs:auth_refresh_me_parse_err"},
        {"auth_me", Json{{"token", "t"}}, "GET", "/auth/me", false, "rs:auth_me_parse_err"},
        {"exchange_desktop_code", Json{{"code", "c"}}, "POST", "/auth/desktop/exchange-code", false,
         "rs:exchange_desktop_code_parse_err"},
    };
    // Set when an error returned to the caller contains the marker. Unless that happens at least
    // once, the final search of the trace would prove nothing, as no reader message would have
    // quoted a token.
    bool some_error_names_the_token = false;
    for (const auto& c : calls) {
        for (const char* body : bodies) {
            if (c.after_refresh) cloud.script("POST", "/auth/refresh", FakeReply{200, tokens_ok});
            cloud.script(c.method, c.path, FakeReply{200, body});
            std::string e = error(c.command, c.args);
            EXPECT_EQ(e.rfind("Parse error: ", 0), 0u) << c.command << " " << body << " -> " << e;
            if (e.find("SECRET") != std::string::npos) some_error_names_the_token = true;
            cloud.clear_scripts();
        }
        // Checked once for each row, after its five bodies: the event must be there with the
        // general prefix, though the quoted part is left out.
        EXPECT_NE(trace().find(std::string(c.event) + " :: Parse error: "), std::string::npos) << c.event;
    }
    // The interface still gets the reader's whole text; the trace log gets none of it.
    EXPECT_TRUE(some_error_names_the_token);
    // All five tokens contain the same marker, so one search covers every body and command above.
    EXPECT_EQ(trace().find("SECRET"), std::string::npos) << trace();
}

// Every command that changes who is signed in has finished its access refresh
// when it replies; a failed sign-in changes nobody and refreshes nothing.
TEST_F(CloudTest, SignInsFinishTheAccessRefreshBeforeTheyReply) {
    // The application's own cache, the one its commands refresh, so its generation counter shows
    // what they did.
    auto cache = app_->states.try_get<access::AccessCache>();
    ASSERT_TRUE(cache);
    std::string id =
        cloud.add_account(FakeAccountInput{"r@example.com", "pw", "Re", "Fr", std::string("user"), std::nullopt});
    // Restricted to nothing until a refresh stores this (signed-out, no database) computer's open access.
    cache->store(cache->begin_refresh(), access::PermissionSet{});
    struct Step {
        const char* command;
        Json args;
        bool ok;
    };
    // The order matters: the session is saved before it is loaded, and cleared last of the three.
    // The tokens and the code are issued while this list is built, before the first command runs,
    // and each step has its own, so one that spends a token does not spoil another.
    const Step steps[] = {
        {"register", register_input("new@example.com"), true},
        {"auth_refresh", Json{{"refreshToken", cloud.issue_tokens(id).refresh_token}}, true},
        {"auth_me", Json{{"token", cloud.issue_tokens(id).access_token}}, true},
        {"exchange_desktop_code", Json{{"code", cloud.issue_desktop_code(id)}}, true},
        {"save_remembered_session", Json{{"refreshToken", "rt-r"}, {"userJson", R"({"id":"u-r"})"}}, true},
        {"load_remembered_session", Json::object(), true},
        {"clear_remembered_session", Json::object(), true},
        {"auth_me", Json{{"token", "at-unknown"}}, false},
        {"exchange_desktop_code", Json{{"code", "spent"}}, false},
    };
    for (const auto& s : steps) {
        // Compared by difference, so a step does not depend on how many refreshes ran before it.
        const auto before = cache->applied_generation();
        // Uses call and not ok or error, because the table mixes steps that succeed with steps
        // that fail.
        core::Answer a = call(s.command, s.args);
        EXPECT_EQ(a.ok, s.ok) << s.command << ": " << a.value.dump();
        // Saving signs nobody in, so it runs no refresh; the others run exactly one on success.
        const bool refreshes = s.ok && std::string(s.command) != "save_remembered_session";
        EXPECT_EQ(cache->applied_generation(), before + (refreshes ? 1 : 0)) << s.command;
        if (refreshes) {
            // Open access is held as no permission set at all, which differs from the empty set
            // stored above that allows nothing.
            EXPECT_FALSE(cache->permissions()) << s.command;
        }
    }
    // Removes the entry that the save step wrote. The checks in the loop do not stop the test, so
    // this is reached even when the clearing step failed.
    platform::keyring_delete(cloud::kSessionService, cloud::kSessionAccount);
}
