// Signing in to a calendar: provider choice, the authorization URL, the
// redirect to the loopback listener, the code exchange and what is kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "calendar/oauth.hpp"
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Most tests here run the `calendar_connect` command from end to end. It opens the browser on the
// loopback listener's start address, the listener sends the browser on to the fake provider, and
// the provider's redirect brings a code and the state back to the listener. The command then
// trades the code for tokens, stores the refresh token and account name as secrets, and writes the
// settings that switch syncing on. Tests steer this through `browser_`, scripted replies and
// injected keyring failures. The ones at the end call the parsing, PKCE and account name functions
// directly.
class SignIn : public CalendarFixture {};

TEST_F(SignIn, MicrosoftIsConnectedByDefaultAndOnlyTheRefreshTokenAndNameAreKept) {
    set("calendar_client_id", "ms-client");
    Json result = ok("calendar_connect");
    EXPECT_EQ(result.dump(), R"({"username":"dr.ramos@contoso.example","provider":"microsoft"})");
    ASSERT_EQ(calendar_.issued_refresh_tokens().size(), 1u);
    EXPECT_EQ(secret("ms-refresh-token"), calendar_.issued_refresh_tokens()[0]);
    EXPECT_EQ(secret("ms-account-username"), "dr.ramos@contoso.example");
    EXPECT_FALSE(secret("google-refresh-token"));
    EXPECT_EQ(setting("calendar_provider"), "microsoft");
    EXPECT_EQ(setting("calendar_sync_enabled"), "1");
    EXPECT_EQ(setting("calendar_needs_reconnect"), "0");
    // An empty text has been written here, which differs from a setting that was never stored:
    // that one reads as no value.
    EXPECT_EQ(setting("calendar_drain_status"), "");

    // The browser was shown the bilingual page of exactly 280 bytes.
    ASSERT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_[0], calendar::signin_done_page());
    // `size()` counts bytes, and the accented ó takes two in UTF-8. A change to the page's wording
    // changes this number too.
    EXPECT_EQ(pages_[0].size(), 280u);
    EXPECT_NE(pages_[0].find("<p lang=\"es\">Puede cerrar esta ventana y volver a la aplicación.</p>"),
              std::string::npos);

    // The code was exchanged with the verifier that matches the challenge
    // (the fake checks S256), the redirect and the client id, and no secret.
    bool exchanged = false;
    // The fake service records other requests as well, so the loop picks out the token calls.
    // `exchanged` makes the test fail when there were none, as the checks inside would then never
    // run.
    for (const auto& r : calendar_.requests()) {
        if (r.path != "/common/oauth2/v2.0/token") continue;
        exchanged = true;
        EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.body.rfind("client_id=ms-client&grant_type=authorization_code&code=", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("&code_verifier="), std::string::npos);
        // Spaces are plus signs in this form body, whereas the authorization URL writes them as
        // %20.
        EXPECT_NE(r.body.find("&scope=openid+profile+offline_access+Calendars.ReadWrite"), std::string::npos);
        EXPECT_EQ(r.body.find("client_secret"), std::string::npos);
    }
    EXPECT_TRUE(exchanged);
}

// The browser is opened on the listener's own start address, since the
// opener's command line can be read by every user of this computer: it holds
// nothing of the sign-in's secrets, and the listener sends the browser on to
// the provider with them once, for this sign-in only.
TEST_F(SignIn, TheBrowserIsOpenedOnAnAddressThatHoldsNoSecret) {
    set("calendar_client_id", "ms-client");
    // Filled in by the browser callback while the command runs, and checked only after it has
    // returned.
    HttpResponse other, first, again;
    browser_ = [&](const std::string& start) {
        UrlParts at = split_url(start);
        // The right port but a start path of its own. It is tried before the real one, so it also
        // shows that a wrong guess does not use up the single visit.
        other = visit("http://127.0.0.1:" + std::to_string(at.port) + "/start/" + core::new_uuid());
        first = visit(start);
        // Has to come before `sign_in_at`: once the sign-in completes the listener is gone, and
        // the visit would find no one to refuse it.
        again = visit(start);
        {
            std::lock_guard lock(mutex_);
            forwarded_.push_back(first.header("location"));
        }
        sign_in_at(first.header("location"));
    };
    EXPECT_EQ(ok("calendar_connect").dump(), R"({"username":"dr.ramos@contoso.example","provider":"microsoft"})");
    ASSERT_EQ(opened_urls_.size(), 1u);
    const std::string& opened = opened_urls_[0];
    const UrlParts start = split_url(opened);
    EXPECT_EQ(start.host, "localhost");
    EXPECT_EQ(start.target.rfind("/start/", 0), 0u) << opened;
    // No query and no fragment, so whatever the address carries is in its path.
    EXPECT_EQ(start.target.find_first_of("?&#"), std::string::npos) << opened;

    // The listener answered the start address with the authorization URL
    // and its state, which the sign-in then completed with.
    EXPECT_EQ(first.status, 302);
    const std::string authorization = first.header("location");
    EXPECT_EQ(authorization.rfind(calendar_.url() + "/common/oauth2/v2.0/authorize?client_id=ms-client&", 0), 0u)
        << authorization;
    // The redirect carries the state and the challenge, so no cache may keep it.
    EXPECT_EQ(first.header("cache-control"), "no-store");
    // 7 is the length of "&state=", and the state is the last parameter, so the rest of the URL is
    // its value. In the next step 16 is the length of "&code_challenge=", whose equals sign keeps
    // it from matching "&code_challenge_method=".
    const std::string state = authorization.substr(authorization.rfind("&state=") + 7);
    const auto challenge_at = authorization.find("&code_challenge=") + 16;
    const std::string challenge =
        authorization.substr(challenge_at, authorization.find('&', challenge_at) - challenge_at);
    // These stop the test when a value was cut out wrongly. An empty one would be found in any
    // text and make the search below meaningless. The state is a UUID of 36 characters, and a
    // SHA-256 digest of 32 bytes takes 43 in unpadded base64url.
    ASSERT_EQ(state.size(), 36u);
    ASSERT_EQ(challenge.size(), 43u);
    // Besides the values, the words "state" and "code" are looked for, so that not even the
    // parameter names show up in the opened address.
    for (const std::string& secret_part :
         {state, challenge, calendar_.issued_refresh_tokens().at(0), std::string("state"), std::string("code")}) {
        EXPECT_EQ(opened.find(secret_part), std::string::npos) << secret_part << " in " << opened;
    }
    ASSERT_EQ(redirects_.size(), 1u);
    EXPECT_NE(redirects_[0].find("&state=" + state), std::string::npos) << redirects_[0];
    EXPECT_EQ(pages_, std::vector<std::string>{calendar::signin_done_page()});
    EXPECT_EQ(secret("ms-refresh-token"), calendar_.issued_refresh_tokens().at(0));

    // Neither a second visit nor another sign-in's start is sent on.
    for (const HttpResponse* refused : {&again, &other}) {
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(refused->header("location"), "");
        EXPECT_EQ(refused->body.find(state), std::string::npos);
    }
}

TEST_F(SignIn, ProviderArgumentIsTrimmedButNotCaseFolded) {
    set("calendar_client_id_google", "g-client");
    EXPECT_EQ(error("calendar_connect", Json{{"provider", "Google"}}), "Unknown calendar provider: Google");
    // The message repeats the argument as it was given, untrimmed: the first of the two spaces
    // after the colon belongs to the message, the second to the argument.
    EXPECT_EQ(error("calendar_connect", Json{{"provider", " outlook "}}), "Unknown calendar provider:  outlook ");
    // An unknown provider is refused before a browser is opened.
    EXPECT_TRUE(opened_urls_.empty());
    Json result = ok("calendar_connect", Json{{"provider", "  google\t"}});
    EXPECT_EQ(result["provider"], "google");
    EXPECT_EQ(result["username"], "dr.ramos@gmail.example");
    EXPECT_EQ(setting("calendar_provider"), "google");
    EXPECT_TRUE(secret("google-refresh-token"));
    // Google's settings carry the suffix "_google", while Microsoft's use the plain name, as in
    // `calendar_needs_reconnect`.
    EXPECT_EQ(setting("calendar_needs_reconnect_google"), "0");
}

TEST_F(SignIn, AuthorizationUrlsCarryEncodedValuesAndGooglesTwoParameters) {
    set("calendar_client_id", "my client/id");
    set("calendar_client_id_google", "g-client");
    // The provider refuses each sign-in: only the URLs matter here.
    for (const char* provider : {"microsoft", "google"}) {
        // The refusal also keeps the first provider from being connected. If it were, the second
        // would be turned away before its URL was built.
        calendar_.set_authorize_error("access_denied");
        error("calendar_connect", Json{{"provider", provider}});
    }
    ASSERT_EQ(forwarded_.size(), 2u);
    const std::string& ms = forwarded_[0];
    const std::string& g = forwarded_[1];

    // The expected text stops at the encoded colon, because the listener's port follows it.
    // Microsoft's redirect names localhost, while Google's below uses 127.0.0.1.
    EXPECT_EQ(ms.rfind(calendar_.url() + "/common/oauth2/v2.0/authorize?client_id=my%20client%2Fid&response_type=code"
                                         "&redirect_uri=http%3A%2F%2Flocalhost%3A",
                       0),
              0u)
        << ms;
    EXPECT_NE(ms.find("&scope=openid%20profile%20offline_access%20Calendars.ReadWrite&code_challenge="),
              std::string::npos);
    EXPECT_NE(ms.find("&code_challenge_method=S256&state="), std::string::npos);
    // Microsoft's URL ends with the state, a 36-character UUID.
    std::string state = ms.substr(ms.rfind("&state=") + 7);
    EXPECT_EQ(state.size(), 36u);

    EXPECT_EQ(g.rfind(calendar_.url() + "/o/oauth2/v2/auth?client_id=g-client&response_type=code"
                                        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                      0),
              0u)
        << g;
    // Google's two calendar scopes are themselves URLs, here under the fake service's address, so
    // their colon and slashes have to be encoded inside the query value.
    std::string api = calendar::percent_encode(calendar_.url());
    EXPECT_NE(g.find("&scope=openid%20email%20" + api + "%2Fauth%2Fcalendar.events%20" + api +
                     "%2Fauth%2Fcalendar.calendarlist.readonly&"),
              std::string::npos)
        << g;
    // Google gives out a refresh token only for offline access, and after an earlier consent only
    // when asked to prompt again. Without these two, signing in a second time could end with no
    // refresh token.
    const std::string tail = "&access_type=offline&prompt=consent";
    EXPECT_EQ(g.substr(g.size() - tail.size()), tail);
}

TEST_F(SignIn, ASecondProviderIsRefusedWhileTheOtherIsConnectedAndTheSameOneIsReplaced) {
    connect_microsoft_directly();
    // An old name is planted so that the end of the test can tell a replaced name from one left in
    // place.
    store_secret("ms-account-username", "old@contoso.example");
    set("calendar_client_id_google", "g-client");
    EXPECT_EQ(error("calendar_connect", Json{{"provider", "google"}}),
              "CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.");
    EXPECT_TRUE(opened_urls_.empty());

    // A copy of the stored token, taken before the second sign-in. The same provider is not
    // refused, and its token and account name are both overwritten.
    std::string before = *secret("ms-refresh-token");
    calendar_.set_account_name("microsoft", "new@contoso.example");
    ok("calendar_connect", Json{{"provider", "microsoft"}});
    EXPECT_NE(secret("ms-refresh-token"), before);
    EXPECT_EQ(secret("ms-refresh-token"), calendar_.issued_refresh_tokens().back());
    EXPECT_EQ(secret("ms-account-username"), "new@contoso.example");
}

TEST_F(SignIn, CredentialStoreFailuresStopTheSignIn) {
    set("calendar_client_id", "ms-client");
    set("calendar_client_id_google", "g-client");
    // The other provider's entry cannot be read: a connection cannot be ruled out.
    platform::keyring_inject_failure(calendar::kCalendarService, "ms-refresh-token", true);
    EXPECT_EQ(error("calendar_connect", Json{{"provider", "google"}}),
              "CALENDAR_KEYCHAIN_UNAVAILABLE: the credential store could not be read, so an existing calendar "
              "connection cannot be ruled out.");
    EXPECT_TRUE(opened_urls_.empty());
    // Has to be cleared first, or the next attempt would stop at this read again and never get as
    // far as writing its token.
    platform::keyring_inject_failure(calendar::kCalendarService, "ms-refresh-token", false);

    // The refresh token cannot be written: nothing is switched on.
    platform::keyring_inject_write_failure(calendar::kCalendarService, "google-refresh-token", true);
    EXPECT_EQ(error("calendar_connect", Json{{"provider", "google"}}),
              "store refresh token in keychain: keyring backend error: injected transient failure");
    // Both settings are absent, not merely "0", because the token is stored before the settings
    // are written. In the other order a failed write would leave syncing on without a token.
    EXPECT_FALSE(setting("calendar_sync_enabled"));
    EXPECT_FALSE(setting("calendar_provider"));
}

TEST_F(SignIn, ProviderWithoutClientIdNeedsSetUp) {
    set("calendar_client_id", "   ");
    // A client id made of spaces counts as none.
    EXPECT_EQ(error("calendar_connect"),
              "CALENDAR_SETUP_REQUIRED: no microsoft client id is configured on this device.");
    EXPECT_EQ(error("calendar_connect", Json{{"provider", "google"}}),
              "CALENDAR_SETUP_REQUIRED: no google client id is configured on this device.");
    EXPECT_TRUE(opened_urls_.empty());
    // The built-in Google client id stands in for an entered one.
    calendar::override_builtin_google_client_id("  built-in.apps.example  ");
    ok("calendar_connect", Json{{"provider", "google"}});
    // The ampersand right after the id shows that the built-in value was trimmed as well.
    // `forwarded_` has this one entry, since the two refused attempts never reached a browser.
    EXPECT_NE(forwarded_.at(0).find("client_id=built-in.apps.example&"), std::string::npos);
}

TEST_F(SignIn, ARefusedSignInStillShowsThePageAndKeepsNothing) {
    set("calendar_client_id", "ms-client");
    calendar_.set_authorize_error("access_denied");
    // The provider's refusal ends the sign-in at once with its own error text, instead of leaving
    // the command to wait for its time limit.
    EXPECT_EQ(error("calendar_connect"), "calendar sign-in returned an error: access_denied");
    ASSERT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_[0], calendar::signin_done_page());
    EXPECT_FALSE(secret("ms-refresh-token"));
    EXPECT_FALSE(setting("calendar_sync_enabled"));
}

// Another local program that reaches the listener first, silent or with a
// line of its own, ends nothing: the sign-in waits for its own redirect.
TEST_F(SignIn, StrayCallersAreRefusedAndTheSignInStillCompletes) {
    set("calendar_client_id", "ms-client");
    // Set by the browser callback from the opened address. `dial` reads it without a check, so it
    // may only be called after that. It is used again once the command has returned.
    std::optional<std::uint16_t> port;
    std::vector<std::string> stray_answers;
    auto dial = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(*port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    // Reads until the other side closes the connection, then closes its own end. It returns only
    // if the listener hangs up after answering, so a caller left open would block the test here.
    auto answer_of = [](int fd) {
        std::string got;
        char buf[512];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return got;
    };
    browser_ = [&](const std::string& url) {
        port = split_url(url).port;
        int silent = dial();  // connects first and holds its connection, saying nothing
        // In turn: a code with a wrong state, a code with no state, an error with a wrong state,
        // and bytes that are not HTTP. The third matters most, because an error accepted without
        // its state would let any local program cancel the sign-in.
        for (const char* line : {"GET /?code=stolen&state=guess HTTP/1.1\r\n\r\n", "GET /?code=c HTTP/1.1\r\n\r\n",
                                 "GET /?error=access_denied&state=other HTTP/1.1\r\n\r\n", "\x16\x03\x01 binary\n"}) {
            int fd = dial();
            ::send(fd, line, std::strlen(line), MSG_NOSIGNAL);
            stray_answers.push_back(answer_of(fd));
        }
        // Follows the real sign-in while `silent` is still connected. A listener that served one
        // caller at a time would be stuck waiting for that one's first line.
        follow_redirect(url);
        ::close(silent);
    };
    EXPECT_EQ(ok("calendar_connect").dump(), R"({"username":"dr.ramos@contoso.example","provider":"microsoft"})");
    EXPECT_TRUE(secret("ms-refresh-token"));
    ASSERT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_[0], calendar::signin_done_page());
    // One answer for each of the four lines. The silent caller is not among them, as nothing is
    // read from it.
    ASSERT_EQ(stray_answers.size(), 4u);
    for (const auto& answer : stray_answers) EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    // The listener is gone with the command.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST_F(SignIn, NoBrowserWithinTheTimeLimitTimesOut) {
    set("calendar_client_id", "ms-client");
    // The start address is still handed over, but nobody visits it.
    browser_ = nullptr;
    calendar::oauth_hooks().signin_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(error("calendar_connect"), "Timed out waiting for the calendar sign-in to complete.");
    // The address was opened, so the error comes from the waiting and not from a failure to start
    // the browser.
    EXPECT_EQ(opened_urls_.size(), 1u);
}

TEST_F(SignIn, TokenEndpointFailuresAreReportedWithTheStartOfTheBody) {
    set("calendar_client_id", "ms-client");
    FakeReply refused;
    refused.status = 400;
    refused.content_type = "text/plain";
    // Of these 1000 characters the error message keeps the first 300, which stops a long error
    // page from filling it.
    refused.body = std::string(1000, 'x');
    calendar_.script("POST", "/common/oauth2/v2.0/token", refused);
    EXPECT_EQ(error("calendar_connect"), "token endpoint 400 Bad Request: " + std::string(300, 'x'));
    EXPECT_FALSE(secret("ms-refresh-token"));

    FakeReply garbled;
    // A reply that is valid JSON but has no access token gets a parse error naming the field.
    garbled.body = R"({"token_type":"Bearer"})";
    calendar_.script("POST", "/common/oauth2/v2.0/token", garbled);
    EXPECT_EQ(error("calendar_connect"), "parse token response: missing field `access_token`");

    // Both scripted replies are used up by now, so the fake provider answers for itself, with an
    // access token but no refresh token. Such a connection could not be renewed, so it is refused
    // and nothing is stored.
    calendar_.set_grant_refresh_token_on_exchange(false);
    EXPECT_EQ(error("calendar_connect"), "The calendar provider returned no refresh token.");
    EXPECT_FALSE(secret("ms-refresh-token"));
    EXPECT_FALSE(setting("calendar_sync_enabled"));
}

TEST_F(SignIn, TheMicrosoftRedirectReachesTheListenerWhenLocalhostIsIpv6) {
    // Only asked whether IPv6 loopback exists. It lives until the end of the test, alongside the
    // listener that the command opens for itself.
    calendar::LoopbackListener probe;
    if (!probe.has_ipv6()) GTEST_SKIP() << "this computer has no IPv6 loopback";
    set("calendar_client_id", "ms-client");
    localhost_address_ = "::1";
    ok("calendar_connect");
    ASSERT_EQ(pages_.size(), 1u);
    EXPECT_EQ(pages_[0], calendar::signin_done_page());
    EXPECT_TRUE(secret("ms-refresh-token"));
}

// ---- the pieces of the exchange ----

TEST(CalendarCallback, QueryValuesAreReadAsTheProviderSentThem) {
    // An absent parameter is nullopt and one without a value is an empty text, and the two must
    // not be mixed up.
    struct Case {
        const char* line;
        std::optional<std::string> code, state;
    };
    // A plus sign stays a plus and is not turned into a space, as the code has to go back exactly
    // as sent. Broken escapes such as %zz and %4 are kept as they are, while %53 becomes "S". Of
    // two states the last wins, so A then B gives "B". A name without an equals sign is skipped.
    // %FF is not valid UTF-8 and becomes the replacement character, bytes EF BF BD.
    const Case cases[] = {
        {"GET /callback?state=S&code=abc%2Fdef HTTP/1.1", "abc/def", "S"},
        {"GET /?code=a+b&state=S HTTP/1.1", "a+b", "S"},
        {"GET /?code=%zz%4&state=%53 HTTP/1.1", "%zz%4", "S"},
        {"GET /x?code=1&state=A&state=B HTTP/1.1", "1", "B"},
        {"GET /?code=%C3%A9&flag&state= HTTP/1.1", "é", ""},
        {"GET /?code=%FF HTTP/1.1", "\xEF\xBF\xBD", std::nullopt},
        {"GET /no-query HTTP/1.1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cb = calendar::parse_oauth_callback(c.line);
        EXPECT_EQ(cb.code, c.code) << c.line;
        EXPECT_EQ(cb.state, c.state) << c.line;
    }
    try {
        // The error wins although a state and a code are there too, and its value is decoded like
        // the others: %5F is an underscore.
        calendar::parse_oauth_callback("GET /?state=S&error=access%5Fdenied&code=c HTTP/1.1");
        ADD_FAILURE() << "an error parameter must end the parse";
    } catch (const core::CommandError& e) {
        EXPECT_STREQ(e.what(), "calendar sign-in returned an error: access_denied");
    }
}

TEST(CalendarCallback, TheStateMustMatchByteForByte) {
    using calendar::OAuthCallback;
    EXPECT_EQ(calendar::check_oauth_callback("S", OAuthCallback{"c", "S"}), "c");
    // Returns the message of a refused callback, or "(accepted)" when nothing was thrown, so that
    // a wrongly accepted one shows up in the comparison.
    auto refusal = [](const OAuthCallback& cb) {
        try {
            calendar::check_oauth_callback("S", cb);
            return std::string("(accepted)");
        } catch (const core::CommandError& e) {
            return std::string(e.what());
        }
    };
    // A missing state is treated as a wrong one. The next case differs only in upper and lower
    // case, and the last has the right state but no code, which gets a message of its own.
    EXPECT_EQ(refusal(OAuthCallback{"c", std::nullopt}), "OAuth state mismatch; sign-in aborted.");
    EXPECT_EQ(refusal(OAuthCallback{"c", "s"}), "OAuth state mismatch; sign-in aborted.");
    EXPECT_EQ(refusal(OAuthCallback{std::nullopt, "S"}), "The calendar sign-in returned no code.");
}

TEST(CalendarTokens, PkcePairIsFreshAndItsChallengeIsTheVerifiersDigest) {
    auto a = calendar::make_pkce_pair();
    auto b = calendar::make_pkce_pair();
    // 86 characters are what 64 bytes take in unpadded base64url, within the 43 to 128 that PKCE
    // allows.
    EXPECT_EQ(a.verifier.size(), 86u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_NE(a.verifier, b.verifier);
    // The digest is taken over the verifier's text as it is sent, not over bytes decoded from it.
    // The provider does the same sum, so any other input would make the exchange fail.
    core::Bytes digest = core::sha256(a.verifier);
    EXPECT_EQ(a.challenge, core::base64url_encode(digest.data(), digest.size()));
}

TEST(CalendarTokens, AccountNamesComeFromTheIdTokenPayload) {
    // Builds the three-part form of an id token with one-letter fillers around the payload, so the
    // expected names can come from the payload alone.
    auto token = [](const std::string& payload) {
        return "h." + core::base64url_encode(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()) +
               ".s";
    };
    struct Case {
        std::string id_token;
        std::string name;
    };
    // The order of preference is preferred_username, email, name, whatever their order in the
    // JSON. An empty or non-text value is passed over, so 7 falls through to "Ana". A payload that
    // cannot be decoded or is not an object gives the general name. The last case cuts off the two
    // characters ".s".
    const Case cases[] = {
        {token(R"({"preferred_username":"","email":"a@example.com","name":"Ana"})"), "a@example.com"},
        {token(R"({"name":"Ana","email":"a@example.com"})"), "a@example.com"},
        {token(R"({"preferred_username":"u@contoso.example"})"), "u@contoso.example"},
        {token(R"({"preferred_username":7,"name":"Ana"})"), "Ana"},
        {token(R"(["not","an","object"])"), "Calendar account"},
        {"h.!!!.s", "Calendar account"},
        {"no-dots", "Calendar account"},
        // Without a second full stop the payload runs to the end.
        {token(R"({"email":"b@example.com"})").substr(0, token(R"({"email":"b@example.com"})").size() - 2),
         "b@example.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(calendar::calendar_account_name(c.id_token), c.name) << c.id_token;
    EXPECT_EQ(calendar::calendar_account_name(std::nullopt), "Calendar account");
}

}  // namespace
}  // namespace talvenora::testing
