// The link queue and the push: appointments written through the real
// commands or as another computer leaves them (plain SQL), links queued and
// marked, and passes of "calendar_sync_now" against the stand-in providers.
#include <atomic>
#include <chrono>
#include <thread>

#include "calendar/events.hpp"
#include "calendar/links.hpp"
#include "calendar/provider.hpp"
#include "calendar/worker.hpp"
#include "core/refusals.hpp"
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

namespace cal = calendar;
using core::Json;

FakeReply status_reply(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeReply r;
    r.status = status;
    r.body = R"({"error":"scripted"})";
    r.headers = std::move(headers);
    return r;
}

// Gives each test a connected Microsoft account and the patient p1, whom appointment() refers to.
// The helpers write rows directly, run a pass and read links back as short strings, so that an
// expectation fits on one line.
class CalendarPush : public CalendarFixture {
protected:
    void SetUp() override {
        // The base class comes first, because the steps after it use the pool and the connection
        // helper inherited from it.
        CalendarFixture::SetUp();
        connect_microsoft_directly();
        pool_->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    }
    void TearDown() override {
        // Hooks may capture the fixture or a test's locals, and the request limit is set through a
        // free function rather than on the fixture. Both are undone before the base class is torn
        // down, so neither reaches the next test.
        calendar_.set_event_hook(nullptr);
        cal::set_calendar_request_limit(std::nullopt);
        CalendarFixture::TearDown();
    }

    // An appointment as any computer leaves it, changed "now".
    void appointment(const std::string& id, const std::string& start = "09:30", const std::string& status = "scheduled",
                     const std::string& notes = "") {
        // The arguments are placed in the SQL text as they are, so they must not contain a single
        // quote. %f writes seconds with three decimals, which gives the change time the
        // milliseconds that edit_elsewhere counts on.
        pool_->execute(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "notes, updated_at) VALUES ('" +
            id + "', 'p1', '2024-05-14', '" + start + "', '10:00', '" + status + "', 'cleaning', '" + notes +
            "', strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'))");
    }
    // The edit another computer made and LAN sync brought in: no queueing here.
    void edit_elsewhere(const std::string& id, const std::string& set) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later millisecond than the push
        // `set` is a list of SQL assignments such as "start_time = '08:00'". The newer updated_at
        // is what distinguishes the row from the state that was pushed, since the link itself is
        // not touched.
        pool_->execute("UPDATE appointments SET " + set +
                       ", updated_at = strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now') WHERE id = '" + id + "'");
    }
    // Unlike appointment() alone, this also queues a link for the provider configured at that
    // moment.
    void booked(const std::string& id, const std::string& start = "09:30") {
        appointment(id, start);
        cal::enqueue_calendar_upsert(*pool_, id);
    }
    std::string text(const std::string& sql) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(sql);
        return st.step() ? (st.is_null(0) ? "<null>" : st.text(0)) : "<none>";
    }
    // Finds the link by its composed id, for example 'cal-a1-microsoft'. `column` can be any SQL
    // expression, which lets a test read several columns joined by '|' in one query.
    std::string link(const std::string& appointment, const std::string& column,
                     const std::string& provider = "microsoft") {
        return text("SELECT " + column + " FROM calendar_sync_links WHERE id = 'cal-" + appointment + "-" + provider +
                    "'");
    }
    // created/updated/deleted/errors/deferred/unlinked
    std::string sync() {
        // For passes that are expected to succeed; those that end in a refusal are run through
        // error("calendar_sync_now") instead.
        Json r = ok("calendar_sync_now");
        return counts(r);
    }
    // One event created and one link deferred read "1/0/0/0/1/0". A count missing from the answer
    // appears as -1, so it cannot be taken for zero.
    static std::string counts(const Json& r) {
        std::string out;
        for (const char* k : {"created", "updated", "deleted", "errors", "deferred", "unlinked"})
            out += (out.empty() ? "" : "/") + std::to_string(r.value(k, -1));
        return out;
    }
    std::vector<FakeCalendar::Event> live(const std::string& provider = "microsoft") {
        std::vector<FakeCalendar::Event> out;
        for (auto& e : calendar_.events(provider))
            if (!e.deleted) out.push_back(e);
        return out;
    }
    // Answers the `nth` event request (1-based, from now) with `reply`.
    void fail_nth(int nth, FakeReply reply) {
        // The counter must outlive this call and be common to all copies of the hook, hence the
        // shared pointer. Requests before and after the nth pass through untouched. A new call
        // replaces the earlier hook and counts from one again.
        auto seen = std::make_shared<std::atomic<int>>(0);
        calendar_.set_event_hook([seen, nth, reply](const RecordedRequest&) -> std::optional<FakeReply> {
            if (++*seen == nth) return reply;
            return std::nullopt;
        });
    }
};

// ---- the link queue ---------------------------------------------------------

TEST_F(CalendarPush, QueueingConvergesOnOneLinkAndRecordsEachChange) {
    cal::enqueue_calendar_upsert(*pool_, "a1");
    cal::enqueue_calendar_upsert(*pool_, "a1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM calendar_sync_links"), "1");
    EXPECT_EQ(link("a1", "sync_status"), "pending");
    EXPECT_EQ(link("a1", "sync_version"), "3");  // created at 1, raised by each recorded change
    EXPECT_NE(link("a1", "last_modified_device"), "<null>");
    // 23 is the length of a time such as "2024-01-01 00:00:00.000"; without the milliseconds it
    // would be 19. The time is later compared to tell whether a link has changed, so the fraction
    // matters.
    EXPECT_EQ(link("a1", "length(updated_at)"), "23") << "milliseconds kept";

    // The link's state before it is queued again, and the status it should have afterwards.
    struct Case {
        std::string before;
        int deleted;
        std::string after;
    };
    // Queueing brings failed, synced and flagged-as-deleted links back to pending. It does not
    // override a waiting removal, nor a link that was unlinked because its event was deleted in
    // the calendar.
    const Case cases[] = {{"error", 0, "pending"},
                          {"synced", 0, "pending"},
                          {"pending_delete", 0, "pending_delete"},
                          {"unlinked", 0, "unlinked"},
                          {"synced", 1, "pending"}};
    for (const auto& c : cases) {
        // No WHERE is needed, as the table holds just this one link so far.
        pool_->execute("UPDATE calendar_sync_links SET sync_status = '" + c.before +
                       "', last_error = 'boom', is_deleted = " + std::to_string(c.deleted) +
                       ", detail_level = 'busy', external_event_id = 'ev9'");
        set("calendar_detail_level", "full");
        // In each case the old error and the deleted flag are cleared, while the event id stays.
        // The link also keeps its own 'busy', although the setting now says 'full'.
        cal::enqueue_calendar_upsert(*pool_, "a1");
        EXPECT_EQ(link("a1",
                       "sync_status || '|' || COALESCE(last_error, '-') || '|' || is_deleted || '|' || "
                       "detail_level || '|' || external_event_id"),
                  c.after + "|-|0|busy|ev9")
            << c.before << " deleted " << c.deleted;
    }
    // The error mark holds only while the link is as the worker read it, and keeps 500 characters.
    const std::string queued_at = link("a1", "updated_at");
    // The time given is not the link's present updated_at, so the mark is refused and the link
    // stays as it was queued.
    EXPECT_FALSE(cal::set_calendar_link_error(*pool_, "cal-a1-microsoft", "2000-01-01 00:00:00.000",
                                              core::refusal("CALENDAR_PUSH_FAILED")));
    EXPECT_TRUE(cal::set_calendar_link_error(*pool_, "cal-a1-microsoft", queued_at,
                                             core::refusal("CALENDAR_ERROR", {std::string(800, 'x')})));
    // The message is cut to 500 characters, but the parameters are kept whole: 800 letters plus
    // the four characters of the JSON array's brackets and quotes make 804.
    EXPECT_EQ(link("a1", "sync_status || length(last_error) || last_error_code || length(last_error_params)"),
              "error500CALENDAR_ERROR804");

    // Only the configured provider's link is queued; a new link takes the detail level of the moment.
    const std::string microsoft_version = link("a1", "sync_version");
    set("calendar_provider", "google");
    cal::enqueue_calendar_upsert(*pool_, "a1");
    // The Google link is new, so it takes 'full' from the setting, unlike the Microsoft link that
    // was made earlier.
    EXPECT_EQ(link("a1", "sync_status || detail_level", "google"), "pendingfull");
    EXPECT_EQ(link("a1", "sync_version"), microsoft_version);
}

// What happens to a link when its appointment goes depends on whether an event was ever made: with
// an event id it waits as pending_delete, without one there is nothing to remove and the row is
// dropped.
TEST_F(CalendarPush, RemovalMarksPushedLinksAndDropsTheOthersWhateverTheSwitch) {
    set("calendar_sync_enabled", "0");
    Json a =
        ok("create_appointment",
           Json{{"input",
                 Json{{"patient_id", "p1"}, {"date", "2024-05-14"}, {"start_time", "09:00"}, {"end_time", "10:00"}}}});
    const std::string id = a["id"];
    EXPECT_EQ(text("SELECT COUNT(*) FROM calendar_sync_links"), "0") << "sync off: nothing queued";
    // Two links for the same appointment, one with an event and one never pushed, so that a single
    // deletion shows both outcomes.
    pool_->execute(
        "INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, external_event_id) VALUES "
        "('cal-" +
        id + "-microsoft', '" + id + "', 'microsoft', 'synced', 'ev1'), ('cal-" + id + "-google', '" + id +
        "', 'google', 'pending', NULL)");
    ok("delete_appointment", Json{{"id", id}});
    // The removal is marked even though sync is off; otherwise the event would stay in the
    // calendar after sync is turned on again. The version goes from its initial 1 to 2, as a
    // recorded change.
    EXPECT_EQ(link(id, "sync_status || '|' || sync_version"), "pending_delete|2");
    EXPECT_EQ(link(id, "id", "google"), "<none>");

    set("calendar_sync_enabled", "1");
    Json b =
        ok("create_appointment",
           Json{{"input",
                 Json{{"patient_id", "p1"}, {"date", "2024-05-14"}, {"start_time", "11:00"}, {"end_time", "12:00"}}}});
    // No test helper queues this link: creating the appointment through the command does it once
    // the switch is on.
    EXPECT_EQ(link(b["id"], "sync_status"), "pending") << "the appointment commands reach the queue";

    // Deleting the patient queues the removal of its open appointments' events.
    pool_->execute(
        "UPDATE calendar_sync_links SET sync_status = 'synced', external_event_id = 'ev2' WHERE appointment_id = '" +
        b["id"].get<std::string>() + "'");
    ok("delete_patient", Json{{"id", "p1"}});
    EXPECT_EQ(link(b["id"], "sync_status"), "pending_delete");
}

// ---- passes ----------------------------------------------------------------

TEST_F(CalendarPush, NothingHappensWhileOffOrUnconnected) {
    // Queued once and left pending throughout, so that each state below has work it could wrongly
    // do.
    booked("a1");
    // Each state takes away one thing a pass needs: the switch, the refresh token or the client
    // id, where an id of blanks counts as missing.
    const std::function<void()> states[] = {
        [&] { set("calendar_sync_enabled", "0"); },
        [&] { platform::keyring_delete(cal::kCalendarService, "ms-refresh-token"); },
        [&] { set("calendar_client_id", "  "); },
    };
    for (const auto& make : states) {
        // Restores what the previous turn took away, so that only one condition is unmet at a
        // time.
        connect_microsoft_directly();
        make();
        calendar_.clear_requests();
        EXPECT_EQ(sync(), "0/0/0/0/0/0");
        EXPECT_TRUE(calendar_.requests().empty());
        // Neither setting is even written. A pass that completes leaves "" and "0" in them, so an
        // absent value shows that no pass took place.
        EXPECT_FALSE(setting("calendar_drain_status"));
        EXPECT_FALSE(setting("calendar_needs_reconnect"));
        EXPECT_EQ(link("a1", "sync_status"), "pending");
    }
}

TEST_F(CalendarPush, AnAppointmentTravelsCreatedMovedAndRemoved) {
    set("calendar_detail_level", "full");
    set("calendar_tz", "Europe/Madrid");
    // The time has seconds and the notes are filled in, so the event checked below shows that both
    // arrive.
    appointment("a1", "09:30:15", "scheduled", "Bring x-rays");
    cal::enqueue_calendar_upsert(*pool_, "a1");
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    auto events = live();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body["subject"], "Ana Ruiz");
    // At full detail the description is the appointment type and the notes, joined by a line
    // break.
    EXPECT_EQ(events[0].body["body"]["content"], "cleaning\nBring x-rays");
    EXPECT_EQ(events[0].body["start"], (Json{{"dateTime", "2024-05-14T09:30:15"}, {"timeZone", "Europe/Madrid"}}));
    // The link stores the event's id and tag after the create. Later passes need the id to address
    // the event and the tag to notice a change made in the calendar.
    EXPECT_EQ(link("a1", "sync_status || '|' || external_event_id || '|' || etag"),
              "synced|" + events[0].id + "|" + events[0].etag);
    EXPECT_EQ(setting("calendar_drain_status"), "");
    EXPECT_EQ(setting("calendar_needs_reconnect"), "0");

    // Moved on another computer: the reconciliation re-queues and the same pass updates.
    edit_elsewhere("a1", "start_time = '08:00'");
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    EXPECT_EQ(live()[0].body["start"]["dateTime"], "2024-05-14T08:00:00");
    // The update brought the link level with the appointment, so another pass finds no difference
    // and does not queue it again.
    EXPECT_EQ(sync(), "0/0/0/0/0/0") << "nothing left to push";

    // Cancelled elsewhere, never queued for removal: the same pass removes it.
    edit_elsewhere("a1", "status = 'cancelled'");
    EXPECT_EQ(sync(), "0/0/1/0/0/0");
    EXPECT_TRUE(live().empty());
    // Once the event is removed, the link row goes too, instead of staying behind as a finished
    // removal.
    EXPECT_EQ(link("a1", "id"), "<none>");
}

// Checks what an event reveals. At 'busy' neither the patient's name nor the type or notes appear.
TEST_F(CalendarPush, EventTextFollowsTheDetailLevel) {
    struct Case {
        std::string detail, first, last, type, notes, title, description;
    };
    // At full detail blank parts are left out together with their separators: "Ana" without a last
    // name gives "Ana" with no space after it, and notes without a type give no leading line
    // break. Without a name the title is the same as at 'busy', and notes of two spaces count as
    // none.
    const Case cases[] = {
        {"busy", "Ana", "Ruiz", "cleaning", "x", "Talvenora", ""},
        {"full", "", "", "", "  ", "Talvenora", ""},
        {"full", "Ana", "", "", "only notes", "Ana", "only notes"},
        {"full", "", "Ruiz", "exam", "", "Ruiz", "exam"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "t" + std::to_string(n++);
        set("calendar_detail_level", c.detail);
        // Each case has its own patient, because the name is part of what varies.
        pool_->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p" + id + "', '" + c.first + "', '" +
                       c.last + "')");
        pool_->execute(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, appointment_type, notes) "
            "VALUES ('" +
            id + "', 'p" + id + "', '2024-05-14', '09:00', '10:00', '" + c.type + "', '" + c.notes + "')");
        cal::enqueue_calendar_upsert(*pool_, id);
        EXPECT_EQ(sync(), "1/0/0/0/0/0");
        auto e = live().back();
        EXPECT_EQ(e.body["subject"], c.title) << c.detail << c.first << c.last;
        EXPECT_EQ(e.body["body"]["content"], c.description) << c.detail << c.type << c.notes;
    }
}

// Stored times are sent in full, an appointment that runs past midnight ends
// on the next day, and one whose time does not read is marked failed without
// a request while the others of the pass are pushed; for both services.
TEST_F(CalendarPush, StoredTimesAreSentAsTheServicesTakeThem) {
    struct Case {
        std::string date, start, end;
        std::string sent_start, sent_end;  // empty: the push fails with `failure`, stored under `code`
        std::string failure, code;
    };
    // An end at or before the start is moved to the next day: 23:30 to 00:15 ends on the 15th, and
    // on 31 December the date runs into the new year. Equal times, "10:00" and "10:00:00",
    // therefore last a full 24 hours. A single-digit hour is padded, while "9:5:" and "25:99" do
    // not read as times at all.
    const Case cases[] = {
        {"2024-05-14", "9:05", "10:00", "2024-05-14T09:05:00", "2024-05-14T10:00:00", "", ""},
        {"2024-05-14", "09:05:30", "9:40", "2024-05-14T09:05:30", "2024-05-14T09:40:00", "", ""},
        {"2024-05-14", "23:30", "00:15", "2024-05-14T23:30:00", "2024-05-15T00:15:00", "", ""},
        {"2024-12-31", "23:30:00", "0:15", "2024-12-31T23:30:00", "2025-01-01T00:15:00", "", ""},
        {"2024-05-14", "10:00", "10:00:00", "2024-05-14T10:00:00", "2024-05-15T10:00:00", "", ""},
        {"2024-05-14", "25:99", "10:00", "", "",
         "appointment start time \"25:99\" is not a time of day (HH:MM or HH:MM:SS)",
         "CALENDAR_APPOINTMENT_START_UNREADABLE"},
        {"2024-05-14", "09:00", "abc", "", "", "appointment end time \"abc\" is not a time of day (HH:MM or HH:MM:SS)",
         "CALENDAR_APPOINTMENT_END_UNREADABLE"},
        {"2024-05-14", "9:5:", "10:00", "", "",
         "appointment start time \"9:5:\" is not a time of day (HH:MM or HH:MM:SS)",
         "CALENDAR_APPOINTMENT_START_UNREADABLE"},
    };
    set("calendar_tz", "America/Mexico_City");
    set("calendar_client_id_google", "g-client");
    // The Google account is prepared next to the Microsoft one from SetUp, so the loop changes
    // provider just by changing the setting.
    store_secret("google-refresh-token", calendar_.issue_refresh_token("google", "g-client"));
    for (const std::string provider : {"microsoft", "google"}) {
        SCOPED_TRACE(provider);
        set("calendar_provider", provider);
        calendar_.clear_requests();
        int n = 0;
        for (const auto& c : cases) {
            // Ids such as "google3" carry the provider and the number of the case, starting at 1.
            // The checks below rebuild them by counting again in the same order.
            const std::string id = provider + std::to_string(++n);
            pool_->execute("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('" + id +
                           "', 'p1', '" + c.date + "', '" + c.start + "', '" + c.end + "')");
            cal::enqueue_calendar_upsert(*pool_, id);
        }
        // Of the eight cases five are readable and three are not. The failures count as errors and
        // do not end the pass.
        EXPECT_EQ(sync(), "5/0/0/3/0/0");
        n = 0;
        for (const auto& c : cases) {
            const std::string id = provider + std::to_string(++n);
            SCOPED_TRACE(c.start + " to " + c.end);
            // An empty expected start marks a case that must fail. Its link has no event id, since
            // nothing was ever created for it.
            if (c.sent_start.empty()) {
                EXPECT_EQ(link(id,
                               "sync_status || '|' || COALESCE(external_event_id, '-') || '|' || last_error || '|' || "
                               "last_error_code",
                               provider),
                          "error|-|" + c.failure + "|" + c.code);
                continue;
            }
            const std::string event_id = link(id, "external_event_id", provider);
            bool found = false;
            // Matched through the id stored in the link and not by position, which also proves
            // that the link points at the right event.
            for (const auto& e : live(provider)) {
                if (e.id != event_id) continue;
                found = true;
                EXPECT_EQ(e.body["start"], (Json{{"dateTime", c.sent_start}, {"timeZone", "America/Mexico_City"}}));
                EXPECT_EQ(e.body["end"], (Json{{"dateTime", c.sent_end}, {"timeZone", "America/Mexico_City"}}));
            }
            EXPECT_TRUE(found) << "no event for " << id;
        }
        int creates = 0;
        // The path is checked as well as the method, so that a POST to some other address is not
        // counted as a create.
        for (const auto& r : calendar_.requests())
            if (r.method == "POST" && r.path.find("/events") != std::string::npos) ++creates;
        EXPECT_EQ(creates, 5) << "the unreadable ones are never sent";
        // Still 3 in the second turn, although the failed Microsoft links are then in the table
        // too: the status counts the links of the configured provider.
        EXPECT_EQ(ok("calendar_status")["error_count"], 3);
    }

    // Edited to an unreadable time after its push, the event is left as it
    // was; mended, it is updated.
    const std::string event_id = link("google3", "external_event_id", "google");
    // Reads the end time the provider holds now. A missing event gives a readable text, so the
    // comparison fails with a clear message instead of a crash.
    auto sent_end = [&] {
        for (const auto& e : live("google"))
            if (e.id == event_id) return e.body["end"]["dateTime"].get<std::string>();
        return std::string("<no event>");
    };
    // "24:00" is refused as a time of day rather than taken as midnight of the next day.
    edit_elsewhere("google3", "end_time = '24:00'");
    EXPECT_EQ(sync(), "0/0/0/1/0/0");
    const std::string refused = "appointment end time \"24:00\" is not a time of day (HH:MM or HH:MM:SS)";
    // The error mark keeps the event id. Without it the mended appointment would be created a
    // second time instead of updated.
    EXPECT_EQ(link("google3", "sync_status || '|' || external_event_id || '|' || last_error", "google"),
              "error|" + event_id + "|" + refused);
    Json status = ok("calendar_status");
    EXPECT_EQ(status["last_error"], refused);
    EXPECT_EQ(status["last_error_code"], "CALENDAR_APPOINTMENT_END_UNREADABLE");
    // The parameter is the time as it was stored, so the interface can quote what has to be
    // mended.
    EXPECT_EQ(status["last_error_params"], Json::array({"24:00"}));
    EXPECT_EQ(sent_end(), "2024-05-15T00:15:00");
    edit_elsewhere("google3", "end_time = '23:59'");
    // The link is in error after the refused pass, and queueing turns it back to pending.
    cal::enqueue_calendar_upsert(*pool_, "google3");
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    // 23:59 lies after the start at 23:30, so the end moves back from the 15th to the 14th.
    EXPECT_EQ(sent_end(), "2024-05-14T23:59:00");
}

TEST_F(CalendarPush, APassTakesTheTwentyFiveOldestLinks) {
    for (int i = 0; i < 30; ++i) {
        // Counting from 100 keeps the ids at three digits, so that their order as text is also
        // their order as numbers.
        std::string id = "a" + std::to_string(100 + i);
        booked(id);
        // Gives the links distinct times from second 10 to second 39, with two digits each so that
        // they sort correctly as text. Links queued in the same millisecond would leave the order
        // open.
        pool_->execute("UPDATE calendar_sync_links SET updated_at = '2024-01-01 00:00:" + std::to_string(10 + i) +
                       ".000' WHERE appointment_id = '" + id + "'");
    }
    EXPECT_EQ(sync(), "25/0/0/0/0/0");
    // The five left over are those with the newest times, which shows that the limit cuts off the
    // end of the queue and that waiting links are not overtaken.
    EXPECT_EQ(text("SELECT group_concat(appointment_id) FROM (SELECT appointment_id FROM calendar_sync_links WHERE "
                   "sync_status = 'pending' ORDER BY appointment_id)"),
              "a125,a126,a127,a128,a129");
    EXPECT_EQ(sync(), "5/0/0/0/0/0");
    EXPECT_EQ(live().size(), 30u);
}

TEST_F(CalendarPush, LinksOfMissingAppointmentsAndEventsGoneOrChangedInTheCalendar) {
    // A link whose appointment row is gone and that never reached the calendar.
    cal::enqueue_calendar_upsert(*pool_, "ghost");
    // An event changed in the calendar since our push: 412, then accepted with its own tag.
    booked("a1");
    // The ghost link counts as one deletion although no event existed for it; the one creation is
    // a1.
    EXPECT_EQ(sync(), "1/0/1/0/0/0");
    // Any tag other than the event's current one makes the provider refuse the first update with
    // 412.
    pool_->execute("UPDATE calendar_sync_links SET etag = 'W/\"stale\"'");
    edit_elsewhere("a1", "start_time = '08:00'");
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    auto e = live()[0];
    // The link ends up with the tag from the accepted update, not the stale one, so the next
    // update starts from the event's present state.
    EXPECT_EQ(link("a1", "etag"), e.etag);
    EXPECT_EQ(e.body["start"]["dateTime"], "2024-05-14T08:00:00");

    // Deleted in the calendar: unlinked, and not pushed again.
    ASSERT_EQ(e.id.find('/'), 4u);
    // Deletes the event directly at the provider, so that neither the appointment nor its link
    // learns of it. The check above makes sure the id contains a slash, so such an id is also
    // tried in a request's path.
    std::string token =
        cal::provider_access_token(cal::CalendarProvider::Microsoft, "ms-client", *secret("ms-refresh-token"))
            .access_token;
    cal::graph_delete_event(token, e.id);
    edit_elsewhere("a1", "start_time = '07:00'");
    // The update finds no event. The link gives up its id and tag, and the appointment is not
    // created again, because somebody removed it from the calendar on purpose or at least by hand.
    EXPECT_EQ(sync(), "0/0/0/0/0/1");
    EXPECT_EQ(link("a1", "sync_status || '|' || COALESCE(external_event_id, '-') || '|' || COALESCE(etag, '-')"),
              "unlinked|-|-");
    // Even an explicit request to queue it does not revive an unlinked link, so the pass has
    // nothing to do.
    cal::enqueue_calendar_upsert(*pool_, "a1");
    EXPECT_EQ(sync(), "0/0/0/0/0/0");
    EXPECT_EQ(link("a1", "sync_status"), "unlinked");
}

// Separates the failures that concern a single link from those that end the whole pass, and checks
// which settings each leaves behind.
TEST_F(CalendarPush, ProviderFailuresEndOrDeferThePass) {
    for (int i = 1; i <= 4; ++i) booked("a" + std::to_string(i));
    // 503 everywhere: every link waits for a later pass.
    calendar_.set_event_hook([](const RecordedRequest&) -> std::optional<FakeReply> { return status_reply(503); });
    // A transient failure does not end the pass: all four links are tried, and each goes back to
    // waiting.
    EXPECT_EQ(sync(), "0/0/0/0/4/0");
    EXPECT_EQ(setting("calendar_drain_status"), "deferred");
    EXPECT_EQ(text("SELECT COUNT(*) FROM calendar_sync_links WHERE sync_status = 'pending'"), "4");

    // 429 on the third link: the pass ends, the first two keep their new state.
    fail_nth(3, status_reply(429, {{"Retry-After", "120"}}));
    EXPECT_EQ(error("calendar_sync_now"), "CALENDAR_RATE_LIMITED: retry in 120s");
    // Two links were created before the limit was hit. The third stays pending and the fourth is
    // not tried, so a later pass can take both up.
    EXPECT_EQ(
        text(
            "SELECT group_concat(sync_status) FROM (SELECT sync_status FROM calendar_sync_links ORDER BY sync_status)"),
        "pending,pending,synced,synced");
    EXPECT_EQ(setting("calendar_drain_status"), "rate_limited");

    // 401: reconnect needed until a pass completes.
    fail_nth(1, status_reply(401));
    EXPECT_EQ(error("calendar_sync_now"), cal::kReconnectRequired);
    EXPECT_EQ(setting("calendar_needs_reconnect"), "1");
    EXPECT_EQ(setting("calendar_drain_status"), "rate_limited") << "a reconnect failure leaves it";
    calendar_.set_event_hook(nullptr);
    // The pass creates the two events still waiting, and completing it clears both the reconnect
    // flag and the rate limit status.
    EXPECT_EQ(sync(), "2/0/0/0/0/0");
    EXPECT_EQ(setting("calendar_needs_reconnect"), "0");
    EXPECT_EQ(setting("calendar_drain_status"), "");

    // A permanent refusal marks the link; a request without an answer defers it.
    edit_elsewhere("a1", "notes = 'x'");
    edit_elsewhere("a2", "notes = 'y'");
    fail_nth(1, status_reply(400));
    // The reply is delayed by 2000 ms against a limit of 300 ms, so the client gives up long
    // before it comes.
    cal::set_calendar_request_limit(std::chrono::milliseconds(300));
    FakeReply slow = status_reply(200);
    slow.delay = std::chrono::milliseconds(2000);
    // The first request is refused for good and the later ones get no answer in time. The counter
    // is held by a shared pointer so that copies of the hook go on from the same number.
    calendar_.set_event_hook([slow, n = std::make_shared<int>(0)](const RecordedRequest&) -> std::optional<FakeReply> {
        if (++*n == 1) return status_reply(400, {});
        return slow;
    });
    // One error and one deferral: a refusal would only be repeated, whereas a request that was
    // never answered may succeed later.
    EXPECT_EQ(sync(), "0/0/0/1/1/0");
    // The parameters are stored as a JSON array in text form, so the quotes inside the body are
    // escaped there but not in last_error.
    EXPECT_EQ(text("SELECT last_error || '|' || last_error_code || '|' || last_error_params FROM "
                   "calendar_sync_links WHERE sync_status = 'error'"),
              "calendar error: 400 Bad Request: {\"error\":\"scripted\"}|CALENDAR_ERROR|"
              "[\"400 Bad Request: {\\\"error\\\":\\\"scripted\\\"}\"]");
    Json status = ok("calendar_status");
    EXPECT_EQ(status["last_error"], "calendar error: 400 Bad Request: {\"error\":\"scripted\"}");
    EXPECT_EQ(status["last_error_code"], "CALENDAR_ERROR");
    EXPECT_EQ(status["last_error_params"], Json::array({"400 Bad Request: {\"error\":\"scripted\"}"}));
}

// What a create's failure does to its link, decided by the reply's status (0:
// no reply within the request's limit). Only Google's 409 is an event already
// made under the link's id, adopted by an update.
TEST_F(CalendarPush, ACreatesOutcomeFollowsTheReplysStatus) {
    struct Case {
        const char* provider;
        int status;
        const char* counts;  // created/updated/deleted/errors/deferred/unlinked
        const char* link;    // sync_status|last_error_code
    };
    // A 409 from Google becomes an update, while the same status from Microsoft is an ordinary
    // error. A 404 on a create is an error as well and does not unlink, as there was no event that
    // could have been deleted.
    const Case cases[] = {
        {"google", 409, "0/1/0/0/0/0", "synced|-"},
        {"google", 400, "0/0/0/1/0/0", "error|CALENDAR_ERROR"},
        {"google", 404, "0/0/0/1/0/0", "error|CALENDAR_EVENT_NOT_FOUND"},
        {"google", 503, "0/0/0/0/1/0", "pending|-"},
        {"google", 0, "0/0/0/0/1/0", "pending|-"},
        {"microsoft", 409, "0/0/0/1/0/0", "error|CALENDAR_ERROR"},
        {"microsoft", 0, "0/0/0/0/1/0", "pending|-"},
    };
    set("calendar_client_id_google", "g-client");
    store_secret("google-refresh-token", calendar_.issue_refresh_token("google", "g-client"));
    cal::set_calendar_request_limit(std::chrono::milliseconds(300));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
        set("calendar_provider", c.provider);
        const std::string id = "s" + std::to_string(++n);
        appointment(id);
        // For Google the event's id is computed from this link id, which is how an event can be
        // planted before the link has been pushed.
        const std::string link_id = cal::calendar_link_id(id, c.provider);
        // The event the adopting update finds (Google addresses it by the link's id).
        if (std::string(c.provider) == "google")
            calendar_.put_event(
                "google", "primary", cal::google_event_id_for_link(link_id),
                cal::google_event_body({"Talvenora", std::nullopt, "2024-05-14", "08:00", "09:00", "UTC"}));
        cal::enqueue_calendar_upsert(*pool_, id);
        // For a case of 0 the reply itself would be a good one, but it comes after the limit and
        // so counts as no reply.
        FakeReply reply = status_reply(c.status == 0 ? 200 : c.status);
        if (c.status == 0) reply.delay = std::chrono::milliseconds(2000);
        fail_nth(1, reply);
        EXPECT_EQ(sync(), c.counts);
        EXPECT_EQ(link(id, "sync_status || '|' || COALESCE(last_error_code, '-')", c.provider), c.link);
        calendar_.set_event_hook(nullptr);
        // Links left pending or in error would be in the table for the next case and could change
        // its counts.
        pool_->execute("DELETE FROM calendar_sync_links");
    }
}

TEST_F(CalendarPush, AppointmentsDeletedWhileTheirEventIsWritten) {
    // During the create: the link without an event goes, so the new event is taken out again.
    booked("a1");
    // The hook runs while the provider is handling the create, so the appointment disappears after
    // the pass has read it and before the result is recorded.
    calendar_.set_event_hook([this](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.method == "POST") ok("delete_appointment", Json{{"id", "a1"}});
        return std::nullopt;
    });
    // Neither the create nor the clean-up that takes it back is counted.
    EXPECT_EQ(sync(), "0/0/0/0/0/0");
    EXPECT_TRUE(live().empty());
    EXPECT_EQ(calendar_.events("microsoft").size(), 1u);

    // During an update: the link becomes a removal, the update is not recorded, the next pass removes.
    calendar_.set_event_hook(nullptr);
    booked("a2");
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    edit_elsewhere("a2", "notes = 'moved'");
    calendar_.set_event_hook([this](const RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.method == "PATCH") ok("delete_appointment", Json{{"id", "a2"}});
        return std::nullopt;
    });
    EXPECT_EQ(sync(), "0/0/0/0/0/0");
    // This link has an event id, so the deletion marks it instead of dropping it. The finishing
    // update must not set it to synced, or the event would never be removed.
    EXPECT_EQ(link("a2", "sync_status"), "pending_delete");
    calendar_.set_event_hook(nullptr);
    EXPECT_EQ(sync(), "0/0/1/0/0/0");
    EXPECT_TRUE(live().empty());
}

TEST_F(CalendarPush, AnEditMadeWhileItsUpdateIsOnTheWayReachesTheCalendar) {
    Json a =
        ok("create_appointment",
           Json{{"input",
                 Json{{"patient_id", "p1"}, {"date", "2024-05-14"}, {"start_time", "09:00"}, {"end_time", "10:00"}}}});
    const std::string id = a["id"];
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    ok("update_appointment", Json{{"id", id}, {"input", Json{{"start_time", "09:15"}}}});
    // The provider holds the update while the front desk moves the appointment again.
    calendar_.set_event_hook([this, id](const RecordedRequest& r) -> std::optional<FakeReply> {
        // The hook removes itself before it edits the appointment, so the second edit happens once
        // and later requests pass straight through.
        if (r.method == "PATCH") {
            calendar_.set_event_hook(nullptr);
            ok("update_appointment", Json{{"id", id}, {"input", Json{{"start_time", "11:45"}}}});
        }
        return std::nullopt;
    });
    EXPECT_EQ(sync(), "0/0/0/0/0/0") << "the older push is not counted";
    // The link changed after the worker had read it, so the worker's result does not mark it as
    // synced. If it did, 11:45 would never be sent and the calendar would stay at 09:15.
    EXPECT_EQ(link(id, "sync_status"), "pending");
    // The older write did change the event, so its new tag has to be stored even though the link
    // stays pending.
    EXPECT_EQ(link(id, "etag"), live()[0].etag) << "the tag of the write that went through is kept";
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    EXPECT_EQ(live()[0].body["start"]["dateTime"], "2024-05-14T11:45:00");
    EXPECT_EQ(link(id, "sync_status"), "synced");
}

TEST_F(CalendarPush, OnlyOneDrainRunsAtATime) {
    booked("a1");
    std::optional<Json> nested;
    calendar_.set_event_hook([this, &nested](const RecordedRequest&) -> std::optional<FakeReply> {
        // Asks for a second pass while the first is in the middle of a request. The guard keeps
        // further requests from starting yet another one.
        if (!nested) nested = ok("calendar_sync_now");
        return std::nullopt;
    });
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    // Makes sure the hook ran at all before its result is read.
    ASSERT_TRUE(nested);
    // The second call returns at once with nothing done; it neither waits for the first pass nor
    // pushes the same link again.
    EXPECT_EQ(counts(*nested), "0/0/0/0/0/0");
}

TEST_F(CalendarPush, TwoComputersPushingOneLinkMakeOneEvent) {
    // Google: the event id comes from the link, so the second create finds the first event.
    set("calendar_provider", "google");
    set("calendar_client_id_google", "g-client");
    store_secret("google-refresh-token", calendar_.issue_refresh_token("google", "g-client"));
    appointment("a1");
    // Plants the event another computer would have made for this link, with a different start so
    // that the update below is visible.
    calendar_.put_event("google", "primary", cal::google_event_id_for_link("cal-a1-google"),
                        cal::google_event_body({"Talvenora", std::nullopt, "2024-05-14", "08:00", "09:00", "UTC"}));
    cal::enqueue_calendar_upsert(*pool_, "a1");
    // Counted as an update: the create is answered with a conflict, and the existing event is then
    // brought to the appointment's values.
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    ASSERT_EQ(live("google").size(), 1u);
    EXPECT_EQ(live("google")[0].body["start"]["dateTime"], "2024-05-14T09:30:00");
    EXPECT_EQ(link("a1", "external_event_id || '|' || external_calendar_id", "google"),
              cal::google_event_id_for_link("cal-a1-google") + "|primary");

    // Graph: the link id is the create's transaction id.
    set("calendar_provider", "microsoft");
    appointment("a2");
    // The planted event bears the link's id as its transaction id, as if another computer's create
    // had gone through first.
    calendar_.put_event("microsoft", "",
                        "AAMk/first+Q==", Json{{"transactionId", "cal-a2-microsoft"}, {"subject", "Talvenora"}});
    cal::enqueue_calendar_upsert(*pool_, "a2");
    sync();
    ASSERT_EQ(live("microsoft").size(), 1u);
    // The link adopts the id of the event that was already there. Its '/', '+' and '=' are stored
    // unchanged.
    EXPECT_EQ(link("a2", "external_event_id"), "AAMk/first+Q==");
}

TEST_F(CalendarPush, APushWhoseOutcomeCannotBeRecordedLeavesNoSecondEvent) {
    // Refuses just the change to 'synced', so other writes to the links still work. This stands
    // for a database failure after the provider has already accepted the event.
    const char* fail_marks =
        "CREATE TRIGGER refuse_mark BEFORE UPDATE OF sync_status ON calendar_sync_links WHEN NEW.sync_status = "
        "'synced' "
        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END";
    // Graph: the event is taken back out and made again by the next pass.
    booked("a1");
    pool_->execute(fail_marks);
    // The push itself worked but could not be recorded, so the link is deferred and nothing counts
    // as created.
    EXPECT_EQ(sync(), "0/0/0/0/1/0");
    // The link has no record of this event's id, so an event left in the calendar could no longer
    // be found through it.
    EXPECT_TRUE(live().empty());
    pool_->execute("DROP TRIGGER refuse_mark");
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    EXPECT_EQ(live().size(), 1u);

    // Google: the event stays under its link's id and the next pass updates it.
    set("calendar_provider", "google");
    set("calendar_client_id_google", "g-client");
    store_secret("google-refresh-token", calendar_.issue_refresh_token("google", "g-client"));
    booked("a2");
    pool_->execute(fail_marks);
    EXPECT_EQ(sync(), "0/0/0/0/1/0");
    // Google's id can be computed again from the link, so the event can be left in place even
    // though the link was never marked.
    EXPECT_EQ(live("google").size(), 1u);
    pool_->execute("DROP TRIGGER refuse_mark");
    // The create meets the event from the failed pass and turns into an update, so there is still
    // just one event.
    EXPECT_EQ(sync(), "0/1/0/0/0/0");
    ASSERT_EQ(live("google").size(), 1u);
    EXPECT_EQ(link("a2", "sync_status || '|' || external_event_id", "google"),
              "synced|" + cal::google_event_id_for_link("cal-a2-google"));
}

TEST_F(CalendarPush, TheWorkerDrainsSoonAfterItStartsAndKeepsGoing) {
    booked("a1");
    // An interval of 100 ms lets the test see several passes without a long wait.
    cal::spawn_calendar_sync_worker(app_->runtime, app_->states, std::chrono::milliseconds(100));
    auto wait_for = [&](const std::string& status, const std::string& appointment) {
        // Checks every 20 ms, up to 200 times, which allows about four seconds. The status is read
        // again at the end, so a failure shows the state the link was stuck in.
        for (int i = 0; i < 200 && link(appointment, "sync_status") != status; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return link(appointment, "sync_status");
    };
    EXPECT_EQ(wait_for("synced", "a1"), "synced");
    // Queued after the first appointment has been synced, so it can only be pushed if the worker
    // goes on past that pass.
    booked("a2");
    EXPECT_EQ(wait_for("synced", "a2"), "synced");
    EXPECT_EQ(live().size(), 2u);
}

}  // namespace
}  // namespace talvenora::testing
