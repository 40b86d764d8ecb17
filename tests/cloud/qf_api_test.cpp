// The interface's own cloud requests: targets, headers, every status as a
// reply, time-outs, and where an access token may and may not go.
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "cloud/api.hpp"
#include "cloud/envelope.hpp"
#include "cloud/http_client.hpp"
#include "cloud_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// The command takes one argument named `req`, so the fields go one level down: {"url": "/x"} is
// sent as {"req": {"url": "/x"}}.
Json req(Json fields) {
    return Json{{"req", std::move(fields)}};
}

}  // namespace

TEST(UrlHost, ReadsTheHostAsWritten) {
    struct Case {
        const char* url;
        // nullopt stands for "no host": another scheme, an empty host, a port with nothing before
        // it, or a bare path.
        std::optional<std::string> host;
    } cases[] = {
        {"https://api.example.com", "api.example.com"},
        {"https://API.Example.com:8443/x?y#z", "API.Example.com"},
        {"http://user:pw@api.example.com/path", "api.example.com"},
        {"https://api.example.com:1@evil.test/", "evil.test"},
        {"https://evil.test?@api.example.com", "evil.test"},
        {"https://evil.test#@api.example.com", "evil.test"},
        {"HTTPS://api.example.com", std::nullopt},
        {"ftp://api.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443/x", std::nullopt},
        {"/auth/me", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::url_host(c.url), c.host) << c.url;
}

// Five requests go out in a fixed order, and the checks at the end read the service's log by
// index, so a request added in between shifts the expectations.
TEST_F(CloudTest, RelativeTargetsAndTheLanguageHeader) {
    // The final `true` lets this one scripted reply answer both passes of the loop below.
    cloud.script("*", "/auth/me", FakeReply{200, "{}"}, true);
    for (const char* url : {"/auth/me", "auth/me"}) {
        Json r = ok("qf_api_request", req({{"url", url}, {"method", "GET"}}));
        EXPECT_EQ(r, (Json{{"status", 200}, {"body", "{}"}}));
    }
    // An empty URL reaches the API host as "/". Nothing is scripted for that path; `ok` needs a
    // reply here, whatever its status.
    ok("qf_api_request", req({{"url", ""}, {"method", "GET"}}));
    // A scheme in capitals is not absolute: it becomes a path on the API host.
    ok("qf_api_request", req({{"url", "HTTPS://other.test/x"}, {"method", "GET"}}));
    // The caller's X-LANGUAGE takes the place of the default "en", though it is written in another
    // letter case than the name looked up below.
    ok("qf_api_request", req({{"url", "/auth/me"}, {"method", "GET"}, {"headers", {{"X-LANGUAGE", "es"}}}}));

    auto log = cloud.requests();
    // ASSERT stops the test here on a wrong count, since the lines below index into the log.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].target, "/auth/me");
    EXPECT_EQ(log[1].target, "/auth/me");
    EXPECT_EQ(log[2].target, "/");
    EXPECT_EQ(log[3].target, "/HTTPS://other.test/x");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log[i].header("x-language"), "en");
    EXPECT_EQ(log[4].header("x-language"), "es");
    // No content type is invented for a request.
    for (const auto& r : log) EXPECT_EQ(r.header("content-type"), "");
}

// The method goes out in the case it was given, which is why the reply is scripted for "get" and
// not "GET". The script names the path alone, yet it answers a target with a query.
TEST_F(CloudTest, SendsMethodHeadersAndBodyAsGiven) {
    cloud.script("get", "/things", FakeReply{204, ""});
    Json r = ok("qf_api_request", req({{"url", cloud.url() + "/things?x=1"},
                                       {"method", "get"},
                                       {"headers", {{"X-Custom", "a b"}}},
                                       {"body", "héllo"}}));
    EXPECT_EQ(r["status"], 204);
    auto log = cloud.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "get");
    EXPECT_EQ(log[0].target, "/things?x=1");
    EXPECT_EQ(log[0].header("x-custom"), "a b");
    EXPECT_EQ(log[0].body, "héllo");
}

// A 500 still comes back through `ok`: the status is data for the caller, and errors are kept for
// requests that got no complete reply.
TEST_F(CloudTest, EveryStatusIsAReplyAndTheBodyIsDecodedByItsCharset) {
    cloud.script("GET", "/boom", FakeReply{500, "<html>down</html>", "text/html"});
    EXPECT_EQ(ok("qf_api_request", req({{"url", "/boom"}, {"method", "GET"}})),
              (Json{{"status", 500}, {"body", "<html>down</html>"}}));
    // In ISO-8859-1 the single byte E9 is é; the answer carries it as UTF-8, which takes two
    // bytes.
    cloud.script("GET", "/latin", FakeReply{200, "caf\xe9", "text/plain; charset=ISO-8859-1"});
    EXPECT_EQ(ok("qf_api_request", req({{"url", "/latin"}, {"method", "GET"}}))["body"], "café");
    // With no charset named, the body is read as UTF-8. FF cannot occur there, so it becomes
    // U+FFFD, the bytes EF BF BD, and the text around it is kept. The literal is split because 'b'
    // is a hex digit and would otherwise be taken into the escape.
    cloud.script("GET", "/broken",
                 FakeReply{200,
                           "a\xff"
                           "b",
                           "text/plain"});
    EXPECT_EQ(ok("qf_api_request", req({{"url", "/broken"}, {"method", "GET"}}))["body"],
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(CloudTest, RefusalsBeforeAnythingIsSent) {
    FakeCloud foreign("127.0.0.2");
    const std::string refusal_prefix = "Refusing to forward Authorization header to non-API host '";
    // The first case carries no Authorization header and is refused in the same words as the
    // second, so the check rests on the host and not on the headers.
    struct Case {
        Json request;
        std::string error;
    } cases[] = {
        {{{"url", foreign.url() + "/x"}, {"method", "GET"}}, refusal_prefix + "127.0.0.2' (expected '127.0.0.1')"},
        {{{"url", foreign.url() + "/x"}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer secret-at"}}}},
         refusal_prefix + "127.0.0.2' (expected '127.0.0.1')"},
        // The API host hidden in the user information does not make the URL the API's.
        {{{"url",
           "http://127.0.0.1:" + std::to_string(cloud.port()) + "@127.0.0.2:" + std::to_string(foreign.port()) + "/x"},
          {"method", "GET"},
          {"headers", {{"Authorization", "Bearer secret-at"}}}},
         refusal_prefix + "127.0.0.2' (expected '127.0.0.1')"},
        {{{"url", "https:///nohost"}, {"method", "GET"}}, "URL has no host: https:///nohost"},
        {{{"url", "/x"}, {"method", ""}}, "Invalid HTTP method '': invalid HTTP method"},
        {{{"url", "/x"}, {"method", "GE T"}}, "Invalid HTTP method 'GE T': invalid HTTP method"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("qf_api_request", req(c.request)), c.error) << c.request.dump();
    // Both logs must be empty: a refused request may not go to the foreign host, nor be redirected
    // to the API host.
    EXPECT_TRUE(foreign.requests().empty());
    EXPECT_TRUE(cloud.requests().empty());
    // The token was part of refused requests, and the refusals may not write it to the trace
    // either.
    EXPECT_EQ(trace().find("secret-at"), std::string::npos);

    // An absolute URL on the API host with user information is the API's.
    cloud.script("GET", "/ok", FakeReply{200, "fine"});
    EXPECT_EQ(ok("qf_api_request", req({{"url", "http://someone@127.0.0.1:" + std::to_string(cloud.port()) + "/ok"},
                                        {"method", "GET"}}))["body"],
              "fine");
}

// Arguments are decoded before the command itself runs, so a bad type or a missing field ends the
// call with nothing traced or sent.
TEST_F(CloudTest, ArgumentErrorsComeBeforeAnyTraceLine) {
    // `headers` may be left out but not be null, and its values must be strings; `timeoutMs` must
    // be a whole number of zero or more; `url` and `method` are required.
    const Json bad[] = {
        {{"url", "/x"}, {"method", "GET"}, {"headers", nullptr}},
        {{"url", "/x"}, {"method", "GET"}, {"headers", {{"A", 1}}}},
        {{"url", "/x"}, {"method", "GET"}, {"timeoutMs", -1}},
        {{"url", "/x"}, {"method", "GET"}, {"timeoutMs", 1.5}},
        {{"url", "/x"}},
        {{"method", "GET"}},
    };
    for (const auto& b : bad) {
        std::string e = error("qf_api_request", req(b));
        // rfind with position 0 can match at the start alone, so this is a "starts with" test. The
        // text after the prefix is left open.
        EXPECT_EQ(e.rfind("invalid args `req` for command `qf_api_request`: ", 0), 0u) << e;
    }
    EXPECT_EQ(trace().find("rs:qf_api_request"), std::string::npos);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudTest, TimeOutsOfTheWholeExchange) {
    using namespace std::chrono;
    // No reply head in time.
    cloud.script("GET", "/slow", FakeReply{200, "late", "text/plain", milliseconds(3000)});
    // The reply head is due after 3000 ms and the limit is 300 ms. Returning within 2500 ms proves
    // that the limit ended the wait and not the reply; the gap leaves room for a slow machine.
    auto t0 = steady_clock::now();
    std::string e = error("qf_api_request", req({{"url", "/slow"}, {"method", "GET"}, {"timeoutMs", 300}}));
    EXPECT_EQ(e.rfind("Request timeout: ", 0), 0u) << e;
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));

    // The default limit (shortened by the test setting) applies without timeoutMs.
    {
        // The block keeps the setting object alive for this one request; the next one gives its
        // own limit again.
        ScopedEnv limit("TALVENORA_CLOUD_TIMEOUT_MS", "300");
        cloud.script("GET", "/slow", FakeReply{200, "late", "text/plain", milliseconds(3000)});
        e = error("qf_api_request", req({{"url", "/slow"}, {"method", "GET"}}));
        EXPECT_EQ(e.rfind("Request timeout: ", 0), 0u) << e;
    }

    // The head arrives, the body does not.
    cloud.script("GET", "/half", FakeReply{200, "late", "text/plain", milliseconds(0), milliseconds(3000)});
    // The head comes at once and the body 3000 ms later, so the limit strikes while the body is
    // read. The 200 already received does not turn this into a reply: the caller gets an error
    // with a prefix of its own.
    e = error("qf_api_request", req({{"url", "/half"}, {"method", "GET"}, {"timeoutMs", 300}}));
    EXPECT_EQ(e.rfind("Response body read failed: ", 0), 0u) << e;
    EXPECT_NE(trace().find("rs:qf_api_request_body_err"), std::string::npos);

    // Nothing listening: a network error.
    ScopedEnv dead("TALVENORA_API_BASE_URL", "http://127.0.0.1:1");
    // The base URL now names port 1, where no service is expected to listen, so connecting fails
    // and the message starts differently from a time-out.
    e = error("qf_api_request", req({{"url", "/x"}, {"method", "GET"}}));
    EXPECT_EQ(e.rfind("Network error: ", 0), 0u) << e;
}

TEST_F(CloudTest, AccessTokensNeverTravelInClearOffThisMachine) {
    // The same service reached by a name instead of 127.0.0.1: not trusted with a token over plain HTTP.
    ScopedEnv named("TALVENORA_API_BASE_URL", "http://localhost:" + std::to_string(cloud.port()));
    std::string e =
        error("qf_api_request",
              req({{"url", "/auth/me"}, {"method", "GET"}, {"headers", {{"authorization", "Bearer secret-at"}}}}));
    EXPECT_EQ(e, "Refusing to send credentials over plain HTTP to 'localhost'");
    // `auth_me` meets the same rule in the sending step, and reports it with its own "Network
    // error: " in front.
    e = error("auth_me", Json{{"token", "secret-at"}});
    EXPECT_EQ(e, "Network error: Refusing to send credentials over plain HTTP to 'localhost'");
    // A body may hold a password or a refresh token: held to the same rule.
    e = error("qf_api_request",
              req({{"url", "/auth/login"}, {"method", "POST"}, {"body", "{\"password\":\"secret-pw\"}"}}));
    EXPECT_EQ(e, "Refusing to send credentials over plain HTTP to 'localhost'");
    EXPECT_TRUE(cloud.requests().empty());

    // Without a credential the request goes.
    cloud.script("GET", "/open", FakeReply{200, "yes"});
    // This GET has neither an Authorization header nor a body, so plain HTTP to the same host is
    // allowed.
    EXPECT_EQ(ok("qf_api_request", req({{"url", "/open"}, {"method", "GET"}}))["body"], "yes");
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].header("authorization"), "");
    EXPECT_EQ(trace().find("secret-at"), std::string::npos);
}

// Three secrets are planted, in the request header, the request body and the reply body, so that
// each way into the trace is covered.
TEST_F(CloudTest, TraceLinesCarryTheTargetAndLengthsOnly) {
    cloud.script("POST", "/echo", FakeReply{201, "{\"token\":\"reply-secret\"}"});
    ok("qf_api_request", req({{"url", "/echo?q=1"},
                              {"method", "POST"},
                              {"headers", {{"Authorization", "Bearer secret-at"}}},
                              {"body", "{\"password\":\"secret-pw\"}"}}));
    std::string t = trace();
    // The trace shows the resolved absolute URL with its query, although the request gave a
    // relative one. Anything put in a query string is therefore visible there.
    std::string target = cloud.url() + "/echo?q=1";
    EXPECT_NE(t.find("rs:qf_api_request_enter :: method=POST url=" + target), std::string::npos) << t;
    EXPECT_NE(t.find("rs:qf_api_request_status :: 201 " + target), std::string::npos) << t;
    // The reply {"token":"reply-secret"} has 24 bytes: 1 for the brace, 7 for the quoted key, 1
    // for the colon, 14 for the quoted value and 1 for the closing brace. The request body has the
    // same length.
    EXPECT_NE(t.find("rs:qf_api_request_ok :: status=201 bodyLen=24"), std::string::npos) << t;
    for (const char* secret : {"secret-at", "secret-pw", "reply-secret"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

TEST_F(CloudTest, HeadersThatAreNotValidInHttpFailAsNetworkErrors) {
    // Refused before sending: a service would otherwise receive them as they are.
    const std::pair<Json, std::string> bad[] = {
        {{{"Bad Name", "x"}}, "Network error: invalid HTTP header name"},
        {{{"X-Split", "a\r\nX-Injected: 1"}}, "Network error: invalid HTTP header value"},
        {{{"X-Control",
           "a\x01"
           "b"}},
         "Network error: invalid HTTP header value"},
        {{{"X-Delete", "a\x7f"}}, "Network error: invalid HTTP header value"},
    };
    // Covered are a blank in a name, and CR LF, a control byte and DEL in a value. The CR LF case
    // matters most: sent as it is, it would add a second header line.
    for (const auto& [headers, expected] : bad)
        EXPECT_EQ(error("qf_api_request", req({{"url", "/x"}, {"method", "GET"}, {"headers", headers}})), expected)
            << headers.dump();
    EXPECT_TRUE(cloud.requests().empty());
    // The command had passed its own checks by then, so the failure is traced as one of sending.
    EXPECT_NE(trace().find("rs:qf_api_request_send_err :: Network error: "), std::string::npos);

    // Tabs, blanks and non-ASCII text are valid in a value.
    cloud.script("GET", "/x", FakeReply{200, "ok"});
    // The value is split after B1 because the following 'a' is a hex digit and would be read as
    // part of the escape.
    ok("qf_api_request", req({{"url", "/x"},
                              {"method", "GET"},
                              {"headers",
                               {{"X-Name",
                                 "Ana\tPe\xc3\xb1"
                                 "a"}}}}));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].header("x-name"),
              "Ana\tPe\xc3\xb1"
              "a");
}

// Limits that do not fit a clock must still work. The largest uint64 becomes -1 if cast to a
// signed type, and the largest int64 in milliseconds overflows 64 bits once counted in
// nanoseconds, so a plain "now + limit" could land in the past and time out at once.
TEST_F(CloudTest, TimeOutHasNoUpperBound) {
    cloud.script("GET", "/x", FakeReply{200, "ok"}, true);
    for (Json t : {Json(std::numeric_limits<std::uint64_t>::max()), Json(std::numeric_limits<std::int64_t>::max()),
                   Json(0u + 86'400'000u)})
        EXPECT_EQ(ok("qf_api_request", req({{"url", "/x"}, {"method", "GET"}, {"timeoutMs", t}}))["body"], "ok")
            << t.dump();
}

TEST(ApiEnvelope, ReadsTheKeyRelayReplies) {
    // The caller's data type: an object with a string `id`.
    const cloud::DataCheck needs_id = [](const Json& d) {
        // The envelope reader knows nothing of the data's shape; the caller's check rejects it by
        // throwing.
        if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) throw core::DecodeError("missing field `id`");
    };
    // Blanks around the object are allowed. `data` is absent, so the check, which would throw on
    // anything without an `id`, must not be run.
    auto env = cloud::read_api_envelope(R"( {"success":true} )", needs_id);
    EXPECT_TRUE(env.success);
    EXPECT_FALSE(env.data);
    EXPECT_FALSE(env.error);

    // A null `data` counts as absent and is not checked either. Unknown members are skipped at
    // both levels, and an error without a `code` gets an empty one.
    env = cloud::read_api_envelope(
        R"({"error":{"message":"Not yet","extra":1},"success":false,"data":null,"other":[]})", needs_id);
    EXPECT_FALSE(env.success);
    ASSERT_TRUE(env.error);
    EXPECT_EQ(env.error->code, "");
    EXPECT_EQ(env.error->message, "Not yet");

    // `success` does not decide what is kept: data and error are both read when both are present.
    env =
        cloud::read_api_envelope(R"({"success":true,"data":{"id":"k1"},"error":{"code":"C","message":"m"}})", needs_id);
    ASSERT_TRUE(env.data);
    EXPECT_EQ((*env.data)["id"], "k1");
    EXPECT_EQ(env.error->code, "C");

    // In order: `success` missing, null, of the wrong type, given twice; text after the object;
    // then an error whose `code` is null, where leaving it out would be accepted; `message`
    // missing or null; an error that is no object; data failing the caller's check; a top level
    // that is no object.
    const char* unreadable[] = {
        "{}",
        R"({"success":null})",
        R"({"success":"true"})",
        R"({"success":true,"success":false})",
        R"({"success":true} x)",
        R"({"success":false,"error":{"code":null,"message":"m"}})",
        R"({"success":false,"error":{"code":"C"}})",
        R"({"success":false,"error":{"message":null}})",
        R"({"success":false,"error":"boom"})",
        R"({"success":true,"data":{"key":"k1"}})",
        R"([true])",
    };
    // The exception type is left open, since the failures come from the parser, the envelope
    // reader and the caller's check.
    for (const char* text : unreadable) EXPECT_ANY_THROW(cloud::read_api_envelope(text, needs_id)) << text;
}

TEST(FakeCloudService, EndedConnectionsLeaveNoDescriptorBehind) {
    // Counts the entries of /proc/self/fd, which Linux keeps per process. Reading the folder opens
    // a descriptor too, but it does so on each count and cancels out in the comparison.
    auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    FakeCloud cloud;
    // Taken after the service has started, so its own listening socket is part of the base. Client
    // and service share this process, and a descriptor left behind by either side shows up.
    const auto before = open_descriptors();
    cloud::HttpClient client(std::chrono::milliseconds(5000));
    // One descriptor lost per request would leave about 200 more than before, far beyond the
    // margin of 10 allowed below. The 401 is the service's answer to /auth/me without a token.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(client.send({"GET", cloud.url() + "/auth/me", {}, std::nullopt}).status, 401);
    EXPECT_EQ(cloud.requests().size(), 200u);
    // The service closes its side once the client has gone; give its threads a moment to get there.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 20 ms and gives up after 5 seconds; the check that follows counts afresh and
    // decides.
    while (open_descriptors() > before + 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(open_descriptors(), before + 10);
}

// One invitation is followed through creation, listing and cancelling with the owner's token, with
// one attempt to list by an ordinary member in between.
TEST(FakeCloudService, InvitationsAreListedUntilCancelledAndOnlyToManagers) {
    FakeCloud cloud;
    auto account = [](std::string email, std::string first, std::string last) {
        FakeAccountInput in;
        in.email = std::move(email);
        // Built before `first` is moved from in the next line; the other order could leave the
        // name empty. For "Olga" the password is "pw-Olga-1".
        in.password = "pw-" + first + "-1";
        in.first_name = std::move(first);
        in.last_name = std::move(last);
        return in;
    };
    const auto owner = cloud.add_account(account("owner@example.test", "Olga", "Owner"));
    const auto staff = cloud.add_account(account("staff@example.test", "Saul", "Staff"));
    const auto org = cloud.add_organization("Clinic", owner);
    cloud.add_member(org, staff, "member");
    const auto owner_token = "Bearer " + cloud.issue_tokens(owner).access_token;
    const auto staff_token = "Bearer " + cloud.issue_tokens(staff).access_token;
    cloud::HttpClient client(std::chrono::milliseconds(5000));
    // Sends with the given Authorization value and returns status and body text together, so one
    // call can be unpacked into both.
    auto send = [&](const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt) {
        cloud::HttpReply reply = client.send(
            {method, cloud.url() + path, {{"Authorization", token}, {"Content-Type", "application/json"}}, body});
        return std::make_pair(reply.status, reply.text());
    };
    const std::string list_path = "/organizations/" + org + "/invitations";

    auto [status, text] = send("POST", list_path, owner_token, R"({"email":"new@example.test","role":"member"})");
    ASSERT_EQ(status, 201) << text;
    // `auto` without a reference copies the value out of the parsed document, which is a temporary
    // and is gone after this line.
    const auto invitation = core::parse_strict(text)["data"]["invitation"];

    // `std::tie` assigns to the `status` and `text` already declared above instead of declaring
    // new ones.
    std::tie(status, text) = send("GET", list_path, owner_token);
    ASSERT_EQ(status, 200) << text;
    const auto listed = core::parse_strict(text)["data"]["invitations"];
    ASSERT_EQ(listed.size(), 1u);
    // The list must show the same object that creation returned, field for field.
    EXPECT_EQ(listed[0], invitation);
    EXPECT_EQ(listed[0]["status"], "pending");
    // This compares strings, which gives the order in time as long as both stamps have the same
    // fixed-width format.
    EXPECT_GT(listed[0]["expiresAt"].get<std::string>(), listed[0]["createdAt"].get<std::string>());

    // Staff belongs to the organization, so the 403 comes from the "member" role and not from
    // being a stranger to it.
    EXPECT_EQ(send("GET", list_path, staff_token).first, 403);

    EXPECT_EQ(send("DELETE", list_path + "/" + invitation["id"].get<std::string>(), owner_token).first, 200);
    std::tie(status, text) = send("GET", list_path, owner_token);
    ASSERT_EQ(status, 200) << text;
    // A cancelled invitation leaves the list altogether; it does not stay there with another
    // status.
    EXPECT_TRUE(core::parse_strict(text)["data"]["invitations"].empty());
}
