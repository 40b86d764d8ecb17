// The event requests of both services against the stand-in providers over
// real sockets: paths and their encoding, bodies, tags, preconditions,
// deletes of events already gone, and failures on the way.
#include <chrono>

#include "calendar/events.hpp"
#include "calendar/provider.hpp"
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

namespace cal = calendar;
using cal::CalendarError;
using core::Json;

// Each test starts with an access token gained from a direct Microsoft sign-in, and passes that
// same token to the Google calls too. The tests call the event functions, which send requests over
// sockets to `calendar_`, and then check both sides: what the function returned or threw, and what
// `calendar_` recorded or now stores.
class CalendarRequests : public CalendarFixture {
protected:
    void SetUp() override {
        CalendarFixture::SetUp();
        std::string rt = connect_microsoft_directly();
        token_ = calendar::provider_access_token(cal::CalendarProvider::Microsoft, "ms-client", rt).access_token;
    }
    void TearDown() override {
        // The request limit is set through a free function, so it outlives the fixture. Without
        // this reset the 300 ms of the last test would also bind tests that run after it in the
        // same process.
        cal::set_calendar_request_limit(std::nullopt);
        CalendarFixture::TearDown();
    }
    // Only the start varies, so one field tells an updated event from an untouched one: 11:00
    // after `body("11:00")`, 09:30 by default.
    Json body(const std::string& start = "09:30") {
        return cal::graph_event_body({"Talvenora", std::nullopt, "2024-05-14", start, "10:00", "Europe/Madrid"});
    }
    Json gbody() { return cal::google_event_body({"Talvenora", std::nullopt, "2024-05-14", "09:30", "10:00", "UTC"}); }
    // Turns the outcome of a call into text, so that success and failure can be compared in the
    // same way: "(ok)" when `f` returns, the message when it throws a CalendarError. Other
    // exceptions pass through and fail the test.
    template <class F>
    std::string failure(F&& f) {
        try {
            f();
            return "(ok)";
        } catch (const CalendarError& e) {
            return e.what();
        }
    }
    // Needs at least one recorded request, since `back()` on an empty list is undefined. Call it
    // right after the request under test, before another one takes its place.
    RecordedRequest last() { return calendar_.requests().back(); }
    std::string token_;
};

TEST_F(CalendarRequests, BodiesCarryTheStoredTimesWithSecondsOnlyWhereMissing) {
    // The start has no seconds and gets ":00", while the end has them and must stay as it is, not
    // become 09:30:15:00.
    Json b = cal::graph_event_body(
        {"Ana Ruiz", std::string("Cleaning\nBring x-rays"), "2024-05-14", "09:30", "09:30:15", "Europe/Madrid"});
    EXPECT_EQ(b["start"], (Json{{"dateTime", "2024-05-14T09:30:00"}, {"timeZone", "Europe/Madrid"}}));
    EXPECT_EQ(b["end"]["dateTime"], "2024-05-14T09:30:15");
    EXPECT_EQ(b["subject"], "Ana Ruiz");
    EXPECT_EQ(b["body"], (Json{{"contentType", "text"}, {"content", "Cleaning\nBring x-rays"}}));
    EXPECT_EQ(b["showAs"], "busy");
    Json g = cal::google_event_body({"Talvenora", std::nullopt, "2024-05-14", "09:30:15", "10:00", "UTC"});
    // A missing description is sent as an empty text, not left out of the body.
    EXPECT_EQ(g["description"], "");
    EXPECT_EQ(g["start"]["dateTime"], "2024-05-14T09:30:15");
    EXPECT_EQ(g["transparency"], "opaque");
    // The id appears only when it is passed as the second argument, as the conflict case further
    // down does.
    EXPECT_FALSE(g.contains("id"));
}

TEST_F(CalendarRequests, GraphIdsOfAnyCharacterReachTheirOwnEvent) {
    // Left raw in a path, a slash would split the segment, `?` would start a query and `#` a
    // fragment. The id with a literal %2F needs its percent sign encoded as well, or it would be
    // read back as a slash.
    for (std::string id : {"AAMk/abc+def==", "ev?x=1", "ev#frag", "a b%2Fc", "plain"}) {
        calendar_.put_event("microsoft", "", id, body());
        // A neighbour whose id merely extends the tested one shows whether an update or a delete
        // touches more than its own event.
        calendar_.put_event("microsoft", "", id + "-other", body());
        cal::CalendarEventRef ref = cal::graph_update_event(token_, id, std::nullopt, body("11:00"));
        EXPECT_EQ(ref.id, id);
        ASSERT_TRUE(ref.etag);
        EXPECT_EQ(last().header("if-match"), "") << "no tag, no If-Match";
        for (const auto& e : calendar_.events("microsoft")) {
            if (e.id == id) {
                EXPECT_EQ(e.body["start"]["dateTime"], "2024-05-14T11:00:00") << id;
            } else if (e.id == id + "-other") {
                EXPECT_EQ(e.body["start"]["dateTime"], "2024-05-14T09:30:00") << e.id;
            }
        }
        // The tag returned by the update is the event's current one, so a caller can keep it
        // without reading the event again.
        EXPECT_EQ(cal::graph_get_event(token_, id).etag, ref.etag);
        cal::graph_delete_event(token_, id);
        EXPECT_EQ(failure([&] { cal::graph_get_event(token_, id); }), "calendar event not found") << id;
        EXPECT_EQ(failure([&] { cal::graph_get_event(token_, id + "-other"); }), "(ok)") << id;
    }
    // Calendar ids are segments too.
    cal::CalendarEventRef made = cal::graph_create_event(token_, std::string("cal/one?x"), body());
    // The recorded path is still encoded: `/` is %2F and `?` is %3F. The next check reads the
    // decoded name, so together they cover both ends.
    EXPECT_EQ(last().path, "/v1.0/me/calendars/cal%2Fone%3Fx/events");
    EXPECT_EQ(calendar_.events("microsoft").back().calendar, "cal/one?x");
    EXPECT_EQ(made.id.find("AAMk/"), 0u);
}

TEST_F(CalendarRequests, GoogleEncodesCalendarAndEventIdsAndDefaultsToPrimary) {
    cal::CalendarEventRef ref = cal::google_create_event(token_, std::nullopt, gbody());
    EXPECT_EQ(last().path, "/calendar/v3/calendars/primary/events");
    ASSERT_TRUE(ref.etag);
    calendar_.put_event("google", "team/a b@group", "ev/1 x", gbody());
    cal::google_update_event(token_, std::string("team/a b@group"), "ev/1 x", std::nullopt, gbody());
    // A space must become %20 here, because a plus sign in a path stands for itself.
    EXPECT_EQ(last().path, "/calendar/v3/calendars/team%2Fa%20b%40group/events/ev%2F1%20x");
    // A tag sent back is checked; a stale one is refused.
    cal::CalendarEventRef fresh = cal::google_get_event(token_, std::string("team/a b@group"), "ev/1 x");
    // This update succeeds and gives the event a new tag, even though the body is the same. That
    // is what makes `fresh.etag` stale for the identical call below.
    cal::google_update_event(token_, std::string("team/a b@group"), "ev/1 x", fresh.etag, gbody());
    EXPECT_EQ(last().header("if-match"), *fresh.etag);
    EXPECT_EQ(failure([&] {
                  cal::google_update_event(token_, std::string("team/a b@group"), "ev/1 x", fresh.etag, gbody());
              }),
              "calendar etag precondition failed");
    // 410 after a delete: success for a delete, NotFound otherwise.
    cal::google_delete_event(token_, std::string("team/a b@group"), "ev/1 x");
    EXPECT_EQ(failure([&] { cal::google_delete_event(token_, std::string("team/a b@group"), "ev/1 x"); }), "(ok)");
    EXPECT_EQ(failure([&] {
                  cal::google_update_event(token_, std::string("team/a b@group"), "ev/1 x", std::nullopt, gbody());
              }),
              "calendar event not found");
    // A client-chosen id that exists already is refused as a conflict.
    Json with_id = cal::google_event_body({"T", std::nullopt, "2024-05-14", "09:30", "10:00", "UTC"},
                                          cal::google_event_id_for_link("cal-a1-google"));
    // The id depends on the link name alone, so both calls give the same one. A create that is
    // sent twice therefore meets its own first event instead of adding a second.
    EXPECT_EQ(cal::google_create_event(token_, std::nullopt, with_id).id,
              cal::google_event_id_for_link("cal-a1-google"));
    // `rfind` with position 0 looks only at the start of the text, so a result of 0 means "begins
    // with". The rest of the message is left open.
    EXPECT_EQ(failure([&] {
                  cal::google_create_event(token_, std::nullopt, with_id);
              }).rfind("calendar error: 409 Conflict: ", 0),
              0u);
}

TEST_F(CalendarRequests, RepliesAndFailuresOnTheWire) {
    // `error` is the expected start of what `failure` returns, and "(ok)" stands for a call that
    // returned normally.
    struct Case {
        const char* method;
        FakeReply reply;
        std::string error;
    };
    auto r = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        FakeReply f;
        f.status = status;
        f.body = std::move(body);
        f.headers = std::move(headers);
        return f;
    };
    // Retry-After counts only as a whole number of seconds, with an optional plus sign. A negative
    // number, a date, an empty value, a missing header or 18446744073709551616, which is 2^64 and
    // one too many for 64 bits, gives 30 seconds. A 403 is a rate limit when its reason says so,
    // in whatever case. 404 and 410 fail an update but satisfy a delete, whose 200 reply may be
    // blank but otherwise has to be JSON.
    const Case cases[] = {
        {"PATCH", r(429, "", {{"Retry-After", "120"}}), "calendar rate limited, retry after 120s"},
        {"PATCH", r(429, "", {{"Retry-After", "+5"}}), "calendar rate limited, retry after 5s"},
        {"PATCH", r(429, "", {{"Retry-After", "-5"}}), "calendar rate limited, retry after 30s"},
        {"PATCH", r(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
         "calendar rate limited, retry after 30s"},
        {"PATCH", r(429, "", {{"Retry-After", ""}}), "calendar rate limited, retry after 30s"},
        {"PATCH", r(429, "", {{"Retry-After", "18446744073709551616"}}), "calendar rate limited, retry after 30s"},
        {"PATCH", r(429, ""), "calendar rate limited, retry after 30s"},
        {"PATCH", r(403, R"({"error":{"errors":[{"reason":"RATELIMITEXCEEDED"}]}})"),
         "calendar rate limited, retry after 30s"},
        {"PATCH", r(404, ""), "calendar event not found"},
        {"PATCH", r(410, ""), "calendar event not found"},
        {"PATCH", r(401, ""), "calendar unauthorized"},
        {"PATCH", r(503, "busy"), "calendar server error (transient): 503 Service Unavailable: busy"},
        {"PATCH", r(200, ""), "calendar error: event response missing id"},
        {"PATCH", r(200, R"({"@odata.etag": 5, "etag": "x"})"), "calendar error: event response missing id"},
        {"DELETE", r(404, ""), "(ok)"},
        {"DELETE", r(410, ""), "(ok)"},
        {"DELETE", r(200, "  "), "(ok)"},
        {"DELETE", r(200, "not json"), "calendar error: parse: "},
        {"DELETE", r(503, ""), "calendar server error (transient): 503 Service Unavailable: "},
    };
    for (const auto& c : cases) {
        // A scripted reply answers one request, so it is set anew for each case, just before the
        // call that uses it up.
        calendar_.script(c.method, "/v1.0/me/events/ev1", c.reply);
        std::string got = failure([&] {
            if (std::string(c.method) == "DELETE")
                cal::graph_delete_event(token_, "ev1");
            else
                cal::graph_update_event(token_, "ev1", std::nullopt, body());
        });
        // Only the expected length is compared, which leaves the JSON parser's own wording after
        // "parse: " open.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.method << " " << c.reply.status << " " << c.reply.body;
    }
    // Tags: "@odata.etag" first, then `etag`; a non-text "@odata.etag" gives none.
    calendar_.script("GET", "/v1.0/me/events/ev1", r(200, R"({"id":"ev1","@odata.etag":"W/\"7\"","etag":"e"})"));
    // The weak mark `W/` and the quotes belong to the tag and are kept, since it has to go back
    // unchanged in If-Match.
    EXPECT_EQ(cal::graph_get_event(token_, "ev1").etag, "W/\"7\"");
    calendar_.script("GET", "/v1.0/me/events/ev1", r(200, R"({"id":"ev1","etag":"\"9\""})"));
    EXPECT_EQ(cal::graph_get_event(token_, "ev1").etag, "\"9\"");
    calendar_.script("GET", "/v1.0/me/events/ev1", r(200, R"({"id":"ev1","@odata.etag":null,"etag":"e"})"));
    // The presence of "@odata.etag" decides, not its value: null still stops the fallback to "e".
    EXPECT_EQ(cal::graph_get_event(token_, "ev1").etag, std::nullopt);

    // No answer within the limit: a request that never reached the service.
    cal::set_calendar_request_limit(std::chrono::milliseconds(300));
    FakeReply slow = r(200, R"({"id":"ev1"})");
    slow.delay = std::chrono::milliseconds(3000);
    calendar_.script("GET", "/v1.0/me/events/ev1", slow);
    EXPECT_EQ(failure([&] { cal::graph_get_event(token_, "ev1"); }).rfind("calendar error: request: ", 0), 0u);
}

}  // namespace
}  // namespace talvenora::testing
