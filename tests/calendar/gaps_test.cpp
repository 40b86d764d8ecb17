// No silent gaps in the calendar: appointments booked before it was
// connected, while it was disconnected, or for another provider or calendar
// are queued when sync is switched on or reconnected and when the provider or
// calendar changes; past ones stay out, and each reaches the calendar once.
#include <chrono>
#include <map>

#include "core/clock.hpp"
#include "fixture.hpp"
#include "patients/local_time.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class CalendarGaps : public CalendarFixture {
protected:
    void SetUp() override {
        CalendarFixture::SetUp();
        set("calendar_client_id", "ms-client");
        set("calendar_client_id_google", "g-client");
        pool_->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    }

    // This computer's calendar date `days` from today.
    static std::string day(int days) {
        return patients::local_date_text(core::Clock::now() + std::chrono::hours(24 * days), patients::local_zone());
    }
    // Books through the real command, as the front desk does; returns the id.
    std::string book(const std::string& name, int days, const std::string& start = "09:00") {
        Json a =
            ok("create_appointment",
               Json{{"input",
                     Json{{"patient_id", "p1"}, {"date", day(days)}, {"start_time", start}, {"end_time", "23:00"}}}});
        ids_[name] = a["id"].get<std::string>();
        return ids_[name];
    }
    // The appointments of `names` that have a live link of `provider` in `status`, in the order given.
    std::string linked(const std::vector<std::string>& names, const std::string& status,
                       const std::string& provider = "microsoft") {
        std::string out;
        for (const auto& name : names) {
            if (!ids_.contains(name)) continue;  // not booked yet
            auto conn = pool_->acquire();
            auto st = conn->prepare(
                "SELECT COUNT(*) FROM calendar_sync_links WHERE appointment_id = ? AND provider = ? AND sync_status = "
                "? "
                "AND COALESCE(is_deleted, 0) = 0");
            st.bind(1, ids_.at(name)).bind(2, provider).bind(3, status);
            if (st.step() && st.int64(0) == 1) out += (out.empty() ? "" : ",") + name;
        }
        return out;
    }
    std::int64_t pending() { return ok("calendar_status")["pending_count"].get<std::int64_t>(); }
    std::string sync() {
        Json r = ok("calendar_sync_now");
        std::string out;
        for (const char* k : {"created", "updated", "deleted", "errors", "deferred", "unlinked"})
            out += (out.empty() ? "" : "/") + std::to_string(r.value(k, -1));
        return out;
    }
    // The live events of a provider as "date calendar" per event, counted.
    std::map<std::string, int> events(const std::string& provider = "microsoft") {
        std::map<std::string, int> out;
        for (const auto& e : calendar_.events(provider))
            if (!e.deleted) ++out[e.body["start"]["dateTime"].get<std::string>().substr(0, 10) + " " + e.calendar];
        return out;
    }

    std::map<std::string, std::string> ids_;
};

TEST_F(CalendarGaps, BookedBeforeConnectingAndWhileDisconnectedArePushedOnceAfterConnecting) {
    const std::vector<std::string> all{"yesterday", "today-early", "tomorrow",
                                       "cancelled", "connected",   "disconnected"};
    book("yesterday", -1);
    book("today-early", 0, "00:05");  // today's are all queued, whatever the hour
    book("tomorrow", 1);
    book("cancelled", 2);
    ok("cancel_appointment", Json{{"id", ids_["cancelled"]}});
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(linked(all, "pending"), "") << "sync off: booking queues nothing";

    ok("calendar_connect");
    EXPECT_EQ(linked(all, "pending"), "today-early,tomorrow");
    EXPECT_EQ(pending(), 2) << "the status counts them until they are pushed";

    book("connected", 3);
    ok("calendar_disconnect");
    book("disconnected", 4);
    EXPECT_EQ(linked(all, "pending"), "today-early,tomorrow,connected");
    EXPECT_EQ(sync(), "0/0/0/0/0/0") << "nothing is pushed while disconnected";

    ok("calendar_connect");  // reconnected
    EXPECT_EQ(linked(all, "pending"), "today-early,tomorrow,connected,disconnected");
    EXPECT_EQ(pending(), 4);
    EXPECT_EQ(sync(), "4/0/0/0/0/0");
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(linked(all, "synced"), "today-early,tomorrow,connected,disconnected");
    EXPECT_EQ(events(),
              (std::map<std::string, int>{{day(0) + " ", 1}, {day(1) + " ", 1}, {day(3) + " ", 1}, {day(4) + " ", 1}}));

    // Connecting again finds every coming appointment linked: nothing is
    // queued twice and the calendar gets no second event.
    ok("calendar_connect");
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(sync(), "0/0/0/0/0/0");
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(CalendarGaps, AnotherProviderOrCalendarGetsTheComingAppointmentsItLacks) {
    const std::vector<std::string> all{"past", "first", "second", "elsewhere"};
    book("past", -3);
    book("first", 1);
    ok("calendar_connect");
    EXPECT_EQ(sync(), "1/0/0/0/0/0");

    // Google instead of Microsoft: its links are its own, so every coming
    // appointment is queued for it.
    ok("calendar_disconnect");
    book("second", 2);
    ok("calendar_connect", Json{{"provider", "google"}});
    EXPECT_EQ(linked(all, "pending", "google"), "first,second");
    EXPECT_EQ(pending(), 2);
    EXPECT_EQ(sync(), "2/0/0/0/0/0");
    EXPECT_EQ(events("google"), (std::map<std::string, int>{{day(1) + " primary", 1}, {day(2) + " primary", 1}}));

    // An appointment that arrived from another computer without a link, then
    // another calendar chosen: it is queued for the new calendar; those
    // already linked stay where they are.
    pool_->execute(
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('lan-1', 'p1', '" +
        day(5) + "', '08:00', '08:30', 'scheduled')");
    ids_["elsewhere"] = "lan-1";
    ok("calendar_set_config", Json{{"input", Json{{"calendar_id", "cal-practice"}}}});
    EXPECT_EQ(linked(all, "pending", "google"), "elsewhere");
    EXPECT_EQ(sync(), "1/0/0/0/0/0");
    EXPECT_EQ(events("google"),
              (std::map<std::string, int>{
                  {day(1) + " primary", 1}, {day(2) + " primary", 1}, {day(5) + " cal-practice", 1}}));

    // Setting the same calendar again queues nothing.
    ok("calendar_set_config", Json{{"input", Json{{"calendar_id", "cal-practice"}}}});
    EXPECT_EQ(pending(), 0);
}

}  // namespace
}  // namespace talvenora::testing
