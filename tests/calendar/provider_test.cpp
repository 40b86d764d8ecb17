// How a provider's reply is classified, and the loopback listener of the sign-in.
#include "calendar/provider.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "calendar/oauth.hpp"
#include "cloud/http_client.hpp"

namespace talvenora::testing {
namespace {

using calendar::CalendarError;
using calendar::CalendarErrorKind;

// Builds a canned reply in memory, so the classification tests need no server. With the defaults
// it has an empty body and no headers.
cloud::HttpReply reply(long status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    cloud::HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Turns both outcomes into text so that one table can compare them: "(ok)" when the classification
// returns, otherwise the error's what(). An exception of another type is not caught here and fails
// the test.
std::string classify_error(const cloud::HttpReply& r) {
    try {
        calendar::classify_calendar_response(r);
        return "(ok)";
    } catch (const CalendarError& e) {
        return e.what();
    }
}

// Pins the exact wording for each status. On a 429 the retry-after value counts only when it reads
// as whole seconds: "+5" gives 5, while "-5", an HTTP date, an empty value and a lone "+" fall
// back to 30, as a missing header does.
TEST(CalendarReplies, StatusesMapToTheirErrors) {
    struct Case {
        cloud::HttpReply reply;
        std::string error;
    };
    // Places a two-byte character across the cut. The 299 'a's fill bytes 0 to 298 and the
    // character takes bytes 299 and 300, so the first 300 characters are 301 bytes, which is why
    // the expected text uses substr(0, 301). A cut at 300 bytes would split the character.
    const std::string long_body = std::string(299, 'a') + "\xC3\xA9" + std::string(700, 'b');
    // 18446744073709551615 is the largest unsigned 64-bit number and is taken as it stands; one
    // more does not fit and gives 30. A 403 is a rate limit when its body names a quota reason, in
    // any letter case, and its retry-after is not used: 99 still gives 30. Another 403 is a plain
    // error. 408 and the 5xx replies are transient, and a status without a known phrase is still
    // worded.
    const Case cases[] = {
        {reply(401, "ignored"), "calendar unauthorized"},
        {reply(404), "calendar event not found"},
        {reply(410), "calendar event not found"},
        {reply(412), "calendar etag precondition failed"},
        {reply(429, "", {{"retry-after", "120"}}), "calendar rate limited, retry after 120s"},
        {reply(429, "", {{"retry-after", "+5"}}), "calendar rate limited, retry after 5s"},
        {reply(429, "", {{"retry-after", "-5"}}), "calendar rate limited, retry after 30s"},
        {reply(429, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), "calendar rate limited, retry after 30s"},
        {reply(429, "", {{"retry-after", ""}}), "calendar rate limited, retry after 30s"},
        {reply(429, "", {{"retry-after", "+"}}), "calendar rate limited, retry after 30s"},
        {reply(429, "", {{"retry-after", "18446744073709551615"}}),
         "calendar rate limited, retry after 18446744073709551615s"},
        {reply(429, "", {{"retry-after", "18446744073709551616"}}), "calendar rate limited, retry after 30s"},
        {reply(429), "calendar rate limited, retry after 30s"},
        {reply(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})"),
         "calendar rate limited, retry after 30s"},
        {reply(403, "QUOTAEXCEEDED", {{"retry-after", "99"}}), "calendar rate limited, retry after 30s"},
        {reply(403, "no access"), "calendar error: 403 Forbidden: no access"},
        {reply(502, long_body), "calendar server error (transient): 502 Bad Gateway: " + long_body.substr(0, 301)},
        {reply(408, "slow"), "calendar server error (transient): 408 Request Timeout: slow"},
        {reply(599, ""), "calendar server error (transient): 599 <unknown status code>: "},
        {reply(400, "bad"), "calendar error: 400 Bad Request: bad"},
        {reply(302, "moved"), "calendar error: 302 Found: moved"},
        {reply(200, "not json"), "calendar error: parse: "},
    };
    for (const auto& c : cases) {
        std::string got = classify_error(c.reply);
        // The JSON parser's own message follows the prefix and is not pinned. Searching backwards
        // from position 0 can match only at the start, so this tests for the prefix.
        if (c.reply.status == 200)
            EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.error) << c.reply.status;
    }
    // A body of nothing but whitespace counts as empty and gives a null value instead of a parse
    // error.
    EXPECT_TRUE(calendar::classify_calendar_response(reply(204, " \n")).is_null());
    EXPECT_EQ(calendar::classify_calendar_response(reply(200, R"({"value":[]})")).dump(), R"({"value":[]})");
}

TEST(CalendarReplies, ErrorsKeepTheirKindAndRetryTime) {
    try {
        calendar::classify_calendar_response(reply(429, "", {{"retry-after", "7"}}));
        FAIL();
    } catch (const CalendarError& e) {
        EXPECT_EQ(e.kind(), CalendarErrorKind::RateLimited);
        // The wait is also available as a number, so a caller need not read it out of the message.
        EXPECT_EQ(e.retry_after(), 7u);
    }
    try {
        calendar::classify_calendar_response(reply(503, "down"));
        FAIL();
    } catch (const CalendarError& e) {
        EXPECT_EQ(e.kind(), CalendarErrorKind::Transient);
        // text() is the detail alone, without the "calendar server error (transient): " that
        // what() puts before it.
        EXPECT_EQ(e.text(), "503 Service Unavailable: down");
    }
}

// The failures a command answers with carry the codes the interface words
// them by, and the kind and status their callers decide by.
TEST(CalendarReplies, ErrorsCarryTheirRefusalCodesKindsAndStatuses) {
    // The params are the values that go with a code: the seconds as text for a rate limit, the
    // status line and body for the general errors, and nothing where the code says it all.
    struct Case {
        cloud::HttpReply reply;
        const char* code;
        std::vector<std::string> params;
        CalendarErrorKind kind;
    } cases[] = {
        {reply(429, "", {{"retry-after", "7"}}),
         "CALENDAR_RATE_LIMITED_RETRY_AFTER",
         {"7"},
         CalendarErrorKind::RateLimited},
        {reply(403, "quotaExceeded"), "CALENDAR_RATE_LIMITED_RETRY_AFTER", {"30"}, CalendarErrorKind::RateLimited},
        {reply(401, "ignored"), "CALENDAR_UNAUTHORIZED", {}, CalendarErrorKind::Unauthorized},
        {reply(503, "down"),
         "CALENDAR_SERVER_ERROR_TRANSIENT",
         {"503 Service Unavailable: down"},
         CalendarErrorKind::Transient},
        {reply(400, "bad"), "CALENDAR_ERROR", {"400 Bad Request: bad"}, CalendarErrorKind::Other},
        {reply(409, "dup"), "CALENDAR_ERROR", {"409 Conflict: dup"}, CalendarErrorKind::Other},
        {reply(412), "CALENDAR_ETAG_PRECONDITION_FAILED", {}, CalendarErrorKind::PreconditionFailed},
        {reply(410), "CALENDAR_EVENT_NOT_FOUND", {}, CalendarErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        try {
            calendar::classify_calendar_response(c.reply);
            // Records the failure and goes on, so one reply that passes does not hide the results
            // of the rows after it.
            ADD_FAILURE() << c.reply.status << " passed";
        } catch (const CalendarError& e) {
            EXPECT_EQ(e.code(), c.code) << c.reply.status;
            EXPECT_EQ(e.params(), c.params) << c.reply.status;
            EXPECT_EQ(e.kind(), c.kind) << c.reply.status;
            // The status is the reply's own and not one derived from the kind: the quota 403 is
            // RateLimited like the 429, yet still reports 403.
            EXPECT_EQ(e.status(), c.reply.status);
        }
    }
}

// A request that gets no reply is Unanswered, without a status, whatever its
// text; it keeps the words of any other calendar error.
TEST(CalendarReplies, ARequestWithoutAReplyIsUnanswered) {
    // The socket serves only to find a free port. The zeroed address asks for port 0, so the
    // kernel picks one at bind, and getsockname reads back which.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const unsigned port = ntohs(a.sin_port);
    ::close(fd);  // nothing listens on the port now: the connection is refused
    try {
        calendar::calendar_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x", "token");
        ADD_FAILURE() << "answered";
    } catch (const CalendarError& e) {
        EXPECT_EQ(e.kind(), CalendarErrorKind::Unanswered);
        // Zero stands for no HTTP status, since no reply came that could have carried one.
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.code(), "CALENDAR_ERROR");
        // What follows the prefix is the text of the failed connection, which can differ between
        // systems, so only the start is compared.
        EXPECT_EQ(std::string(e.what()).rfind("calendar error: request: ", 0), 0u) << e.what();
    }
}

// ---- the loopback listener ----

int connect_to(int family, unsigned port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // An ASSERT would need a function that returns void, so a failed connect is only recorded. The
    // descriptor is returned either way, and the caller has to close it.
    EXPECT_EQ(rc, 0);
    return fd;
}

// Collects bytes until the other side closes (recv gives 0) or an error occurs (a negative
// result), so it blocks for as long as the listener keeps the connection open.
std::string read_all(int fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The browser's side: sends `pieces` with a pause between them and keeps the answer.
std::thread browser(int family, unsigned port, std::vector<std::string> pieces, std::string& answer,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    // The port, pieces and pause are copied into the thread, but the answer is written through a
    // reference. The caller's string must outlive the thread and may be read only after join().
    return std::thread([=, &answer] {
        int fd = connect_to(family, port);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The pause lets the listener read one piece before the next is sent; without it the
            // kernel could hand over several pieces in one read.
            if (i) std::this_thread::sleep_for(pause);
            ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        }
        answer = read_all(fd);
        ::close(fd);
    });
}

TEST(CalendarListener, AnswersOnBothLoopbackAddressesWithOnePort) {
    // IPv4 comes first, so on a computer without an IPv6 loopback that half has already been
    // checked when the test skips. Each turn opens a listener of its own.
    for (int family : {AF_INET, AF_INET6}) {
        calendar::LoopbackListener listener;
        if (family == AF_INET6 && !listener.has_ipv6()) GTEST_SKIP() << "this computer has no IPv6 loopback";
        std::string answer;
        std::thread t = browser(family, listener.port(), {"GET /?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n"}, answer);
        // The listener is served on the test's thread while the browser's side runs on the other.
        // The deadline keeps a broken exchange from hanging the test here.
        auto line = listener.serve_one(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        t.join();
        // The returned line has neither its line end nor the Host header that followed it.
        EXPECT_EQ(line, "GET /?code=c&state=s HTTP/1.1") << family;
        const std::string& page = calendar::signin_done_page();
        // The length is written out as 280 rather than taken from the page, so a change to the
        // page's text has to be made here too.
        EXPECT_EQ(answer,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 280\r\n"
                  "Connection: close\r\n\r\n" +
                      page);
    }
}

TEST(CalendarListener, ARequestLineSentInPiecesIsReadWhole) {
    calendar::LoopbackListener listener;
    std::string answer;
    // The breaks fall inside the word "state" and between '\r' and '\n', so the line end can be
    // found only in the joined bytes and not within a single read.
    std::thread t =
        browser(AF_INET, listener.port(), {"GET /?code=abc&st", "ate=xyz HTTP/1.1\r", "\nHost: x\r\n\r\n"}, answer);
    auto line = listener.serve_one(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    t.join();
    EXPECT_EQ(line, "GET /?code=abc&state=xyz HTTP/1.1");
    EXPECT_NE(answer.find("200 OK"), std::string::npos);
}

TEST(CalendarListener, ALineWithoutEndIsCutAt4096BytesAndAStalledOneTimesOut) {
    calendar::LoopbackListener listener;
    std::string answer;
    // 11 bytes of request and 5000 of filler make 5011 bytes without a line end, well past the
    // limit of 4096.
    std::string huge = "GET /?code=" + std::string(5000, 'x');
    std::thread t = browser(AF_INET, listener.port(), {huge}, answer);
    auto line = listener.serve_one(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    t.join();
    // The size is read through the optional below, so the test has to stop here if no line came
    // back.
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 4096u);

    calendar::LoopbackListener quiet;
    // Connecting and sending work before serve_one is called because the kernel queues connections
    // for a listening socket.
    int fd = connect_to(AF_INET, quiet.port());
    ::send(fd, "GET /?code=c", 12, MSG_NOSIGNAL);  // and then nothing more
    // An unfinished line is not handed out when the deadline passes: the 12 bytes that arrived are
    // dropped and the result is empty.
    EXPECT_FALSE(quiet.serve_one(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    ::close(fd);
}

}  // namespace
}  // namespace talvenora::testing
