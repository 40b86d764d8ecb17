#include "calendar/worker.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "calendar/events.hpp"
#include "calendar/links.hpp"
#include "calendar/oauth.hpp"
#include "calendar/provider.hpp"
#include "calendar/settings.hpp"
#include "cloud/org_name.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::calendar {

using core::CommandError;
using core::Json;

Json to_json(const CalendarSyncResult& r) {
    Json j = Json::object();
    j["created"] = r.created;
    j["updated"] = r.updated;
    j["deleted"] = r.deleted;
    j["errors"] = r.errors;
    j["deferred"] = r.deferred;
    j["unlinked"] = r.unlinked;
    return j;
}

std::vector<CalendarQueueRow> read_calendar_queue(db::Pool& pool, const char* provider) {
    std::vector<CalendarQueueRow> rows;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT l.id, l.sync_status, l.updated_at, l.external_event_id, l.external_calendar_id, l.etag, a.date, "
            "a.start_time, a.end_time, a.appointment_type, a.notes, a.is_deleted AS appt_deleted, a.status AS "
            "appt_status, "
            "p.first_name, p.last_name FROM calendar_sync_links l LEFT JOIN appointments a ON a.id = l.appointment_id "
            "LEFT JOIN patients p ON p.id = a.patient_id WHERE l.sync_status IN ('pending', 'pending_delete') AND "
            "l.provider = ? AND COALESCE(l.is_deleted, 0) = 0 ORDER BY l.updated_at LIMIT 25");
        st.bind(1, provider);
        while (st.step()) {
            CalendarQueueRow r;
            r.id = st.text(0);
            r.sync_status = st.text(1);
            r.updated_at = st.text(2);
            r.external_event_id = st.optional_text(3);
            r.external_calendar_id = st.optional_text(4);
            r.etag = st.optional_text(5);
            r.date = st.optional_text(6);
            r.start_time = st.optional_text(7);
            r.end_time = st.optional_text(8);
            r.appointment_type = st.optional_text(9);
            r.notes = st.optional_text(10);
            r.appt_deleted = st.optional_int64(11);
            r.appt_status = st.optional_text(12);
            r.first_name = st.optional_text(13);
            r.last_name = st.optional_text(14);
            rows.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_READ_CALENDAR_QUEUE", e);
    }
    return rows;
}

namespace {

using QueueRow = CalendarQueueRow;

// Both reconciliations read every synced link of the provider with its
// appointment in one scan, then re-queue the few links found, each only while
// it is still synced:
//  - edited: the appointment exists, is live and was changed after the link
//    (on another computer, or here without a queueing); the two times are
//    compared as instants (julianday reads both the appointment's RFC 3339
//    text and the link's "YYYY-MM-DD HH:MM:SS.SSS"), without building texts;
//  - removed: no live appointment that is not cancelled, and no removal queued.
void reconcile_synced_links(db::Pool& pool, const char* provider) {
    std::vector<std::string> edited, removed;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT l.id, CASE WHEN a.id IS NULL OR COALESCE(a.is_deleted, 0) <> 0 OR COALESCE(a.status, '') = "
            "'cancelled' THEN 1 ELSE 0 END FROM calendar_sync_links l LEFT JOIN appointments a ON a.id = "
            "l.appointment_id "
            "WHERE l.provider = ? AND l.sync_status = 'synced' AND l.external_event_id IS NOT NULL AND "
            "COALESCE(l.is_deleted, 0) = 0 AND (a.id IS NULL OR COALESCE(a.is_deleted, 0) <> 0 OR "
            "COALESCE(a.status, '') = 'cancelled' OR julianday(a.updated_at) > julianday(l.updated_at))");
        st.bind(1, provider);
        while (st.step()) (st.int64(1) ? removed : edited).push_back(st.text(0));
    } catch (const std::exception& e) {
        core::log_error("[calendar-sync] edit reconciliation failed, drain continues: {}", e.what());
        core::log_error("[calendar-sync] removal reconciliation failed, drain continues: {}", e.what());
        return;
    }
    auto requeue = [&](const std::vector<std::string>& ids, fmt::format_string<std::int64_t&> done_line,
                       fmt::format_string<const char*> failed_line) {
        if (ids.empty()) return;
        try {
            auto conn = pool.acquire();
            db::Transaction tx(*conn);
            auto st =
                conn->prepare(std::string("UPDATE calendar_sync_links SET sync_status = 'pending', updated_at = ") +
                              kLinkNow + " WHERE id = ? AND sync_status = 'synced'");
            std::int64_t n = 0;
            for (const auto& id : ids) {
                st.reset();
                n += st.bind(1, id).run();
            }
            tx.commit();
            if (n > 0) core::log_info(done_line, n);
        } catch (const std::exception& e) {
            core::log_error(failed_line, e.what());
        }
    };
    requeue(edited, "[calendar-sync] re-queued {} event(s) whose appointment changed since the last push",
            "[calendar-sync] edit reconciliation failed, drain continues: {}");
    requeue(removed, "[calendar-sync] re-queued {} removal(s) that were never queued",
            "[calendar-sync] removal reconciliation failed, drain continues: {}");
}

bool has_visible_text(const std::optional<std::string>& s) {
    return s && !core::trim(*s).empty();
}

struct EventText {
    std::string title;
    std::optional<std::string> description;
};

EventText build_event_text(const QueueRow& row, bool full) {
    EventText t{"Talvenora", std::nullopt};
    if (!full) return t;
    std::string name = core::trim(row.first_name.value_or("") + " " + row.last_name.value_or(""));
    if (!name.empty()) t.title = name;
    std::string description = row.appointment_type.value_or("");
    if (has_visible_text(row.notes)) {
        if (!description.empty()) description += "\n";
        description += *row.notes;
    }
    if (!description.empty()) t.description = description;
    return t;
}

// What differs between the two services.
struct Service {
    CalendarProvider provider;
    std::string token;
    std::optional<std::string> configured_calendar;  // none: the default calendar

    bool google() const { return provider == CalendarProvider::Google; }
    // The calendar updates, fetches and deletes address (Google only).
    std::optional<std::string> link_calendar(const QueueRow& row) const {
        if (row.external_calendar_id) return row.external_calendar_id;
        if (configured_calendar) return configured_calendar;
        return google() ? std::optional<std::string>("primary") : std::nullopt;
    }
    std::optional<std::string> create_calendar() const {
        if (configured_calendar || !google()) return configured_calendar;
        return std::string("primary");
    }
    // `own_id` (creates): Google's event id, or Graph's transaction id.
    Json body(const QueueRow& row, const EventText& text, const std::string& zone,
              const std::optional<std::string>& own_id) const {
        EventContent c{text.title, text.description, *row.date, *row.start_time, *row.end_time, zone};
        return google() ? google_event_body(c, own_id) : graph_event_body(c, own_id);
    }
    CalendarEventRef create(const std::optional<std::string>& calendar, const Json& body) const {
        return google() ? google_create_event(token, calendar, body) : graph_create_event(token, calendar, body);
    }
    CalendarEventRef update(const QueueRow& row, const std::string& event_id, const std::optional<std::string>& etag,
                            const Json& body) const {
        return google() ? google_update_event(token, link_calendar(row), event_id, etag, body)
                        : graph_update_event(token, event_id, etag, body);
    }
    CalendarEventRef fetch(const QueueRow& row, const std::string& event_id) const {
        return google() ? google_get_event(token, link_calendar(row), event_id) : graph_get_event(token, event_id);
    }
    void remove(const std::optional<std::string>& calendar, const std::string& event_id) const {
        if (google())
            google_delete_event(token, calendar, event_id);
        else
            graph_delete_event(token, event_id);
    }
};

void delete_quietly(const Service& s, const std::optional<std::string>& calendar, const std::string& event_id) {
    try {
        s.remove(calendar, event_id);
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not delete calendar event {}: {}", event_id, e.what());
    }
}

class Pass {
public:
    Pass(db::Pool& pool, Service service, std::string zone, bool full)
        : pool_(pool), s_(std::move(service)), zone_(std::move(zone)), full_(full) {}

    void handle(const QueueRow& row) {
        const bool removal = row.is_removal();
        const bool creating = !removal && !row.external_event_id;
        try {
            if (removal)
                remove(row);
            else
                upsert(row);
        } catch (const CalendarError& e) {
            failed(row, e, removal, creating);
        } catch (const UnreadableEventTime& e) {
            // Nothing was sent; the link keeps the reason until its appointment is queued again.
            if (set_calendar_link_error(pool_, row.id, row.updated_at, e)) ++result.errors;
        }
    }

    CalendarSyncResult result;

private:
    void remove(const QueueRow& row) {
        if (!row.external_event_id) {
            remove_calendar_link(pool_, row.id);
            ++result.deleted;
            return;
        }
        s_.remove(s_.link_calendar(row), *row.external_event_id);
        remove_calendar_link(pool_, row.id);
        ++result.deleted;
    }

    void upsert(const QueueRow& row) {
        if (!row.start_time || !row.end_time) {
            if (set_calendar_link_error(pool_, row.id, row.updated_at,
                                        core::refusal("CALENDAR_APPOINTMENT_TIME_MISSING")))
                ++result.errors;
            return;
        }
        const EventText text = build_event_text(row, full_);
        if (!row.external_event_id) {
            create(row, text);
            return;
        }
        const Json body = s_.body(row, text, zone_, std::nullopt);
        CalendarEventRef ref;
        try {
            ref = s_.update(row, *row.external_event_id, row.etag, body);
        } catch (const CalendarError& e) {
            if (e.kind() != CalendarErrorKind::PreconditionFailed) throw;
            // Changed in the calendar since our last write: take its tag and write once more.
            CalendarEventRef current = s_.fetch(row, *row.external_event_id);
            ref = s_.update(row, *row.external_event_id, current.etag, body);
        }
        record(row, ref, s_.google() ? s_.link_calendar(row) : std::nullopt, false, false);
    }

    void create(const QueueRow& row, const EventText& text) {
        const std::optional<std::string> calendar = s_.create_calendar();
        // Google takes an id chosen by us: derived from the link, it is the
        // same on every computer of the practice, so a second computer that
        // pushes the same link finds the event instead of making another.
        // Graph gets the link id as transaction id for the same purpose.
        const std::optional<std::string> own_id = s_.google()
                                                      ? std::optional<std::string>(google_event_id_for_link(row.id))
                                                      : std::optional<std::string>(row.id);
        const Json body = s_.body(row, text, zone_, own_id);
        CalendarEventRef ref;
        bool adopted = false;
        try {
            ref = s_.create(calendar, body);
        } catch (const CalendarError& e) {
            // Google answers a create under an id it already holds with 409 Conflict.
            if (!(s_.google() && e.kind() == CalendarErrorKind::Other && e.status() == 409)) throw;
            // Already created (by another computer, or by a push whose outcome was lost): update it.
            QueueRow same = row;
            same.external_calendar_id = calendar;
            ref = s_.update(same, *own_id, std::nullopt, body);
            adopted = true;
        }
        record(row, ref, calendar, true, adopted);
    }

    void record(const QueueRow& row, const CalendarEventRef& ref, const std::optional<std::string>& calendar,
                bool created, bool adopted) {
        LinkMark mark;
        try {
            mark = mark_calendar_link_synced(pool_, row.id, row.updated_at, ref.id, calendar, ref.etag);
        } catch (const std::exception& e) {
            core::log_error("[calendar-sync] could not record the pushed event: {}", e.what());
            // A Graph event is taken back out so the next push does not add a
            // second one. A Google event keeps the id derived from its link,
            // which Google never hands out again once deleted: it stays, and
            // the next push finds it under that id and updates it.
            if (created && !adopted && !s_.google()) delete_quietly(s_, calendar, ref.id);
            ++result.deferred;
            return;
        }
        switch (mark) {
            case LinkMark::Recorded:
                if (created && !adopted)
                    ++result.created;
                else
                    ++result.updated;
                break;
            case LinkMark::Superseded:
                break;  // a newer version is queued: the next pass pushes it to this event
            case LinkMark::Gone:
                // The appointment went while the event was being made: take it back out.
                if (created) delete_quietly(s_, calendar, ref.id);
                break;
        }
    }

    void failed(const QueueRow& row, const CalendarError& e, bool removal, bool creating) {
        switch (e.kind()) {
            case CalendarErrorKind::RateLimited:
                throw core::refusal("CALENDAR_RATE_LIMITED", {std::to_string(e.retry_after())});
            case CalendarErrorKind::Unauthorized:
                throw core::refusal("CALENDAR_RECONNECT_REQUIRED_2");
            case CalendarErrorKind::Transient:
                ++result.deferred;
                return;
            case CalendarErrorKind::NotFound:
                if (!removal && !creating) {
                    LinkMark mark;
                    try {
                        mark = mark_calendar_link_unlinked(pool_, row.id, row.updated_at);
                    } catch (const std::exception& x) {
                        core::log_error("[calendar-sync] could not record the removed event: {}", x.what());
                        ++result.deferred;
                        return;
                    }
                    if (mark == LinkMark::Recorded) ++result.unlinked;
                    return;
                }
                break;
            case CalendarErrorKind::Unanswered:
                // Whether the calendar took the change is unknown: the next pass sends it again.
                ++result.deferred;
                return;
            case CalendarErrorKind::Other:
                break;
            case CalendarErrorKind::PreconditionFailed:
                break;
        }
        if (set_calendar_link_error(pool_, row.id, row.updated_at, e)) ++result.errors;
    }

    db::Pool& pool_;
    Service s_;
    std::string zone_;
    bool full_;
};

CalendarSyncResult run_pass(db::Pool& pool, CalendarProvider provider, const std::string& client_id,
                            const std::string& refresh_token) {
    const char* name = provider_name(provider);
    Service service{provider, {}, std::nullopt};
    // A refusal keeps its code; any other failure is a fault of the pass.
    service.token = provider_access_token(provider, client_id, refresh_token).access_token;
    const std::string zone = resolve_calendar_time_zone(pool);
    reconcile_synced_links(pool, name);
    auto calendar = read_calendar_setting(pool, kCalendarIdKey, provider);
    if (calendar && !calendar->empty()) service.configured_calendar = calendar;
    const bool full = read_setting_or_none(pool, kDetailLevelKey) == std::optional<std::string>("full");
    const std::vector<QueueRow> rows = read_calendar_queue(pool, name);
    Pass pass(pool, std::move(service), zone, full);
    for (const QueueRow& row : rows) pass.handle(row);
    return pass.result;
}

// A pass that failed for a reason no person can act on: its words go to the
// log, and the outcome keeps the fault's sentence under the fault's code, as
// the dispatcher answers any fault.
CommandError fault_of_pass(const std::exception& e) {
    core::log_error("[calendar-sync] the pass failed: {}", e.what());
    return CommandError(std::string(core::kFaultCode), std::string(core::kFaultText));
}

// A database failure with a refusal of its own (a pending restore's) is that
// refusal; any other is a fault.
CommandError refusal_or_fault(const db::DbError& e) {
    if (auto refusal = db::refusal_of(e)) return *refusal;
    return fault_of_pass(e);
}

// The codes that say the calendar's sign-in no longer holds.
bool asks_to_reconnect(const std::string& code) {
    return code == "CALENDAR_RECONNECT_REQUIRED" || code == "CALENDAR_RECONNECT_REQUIRED_2" ||
           code == "CALENDAR_RECONNECT_REQUIRED_3";
}

void write_quietly(db::Pool& pool, const std::string& key, const std::string& value) {
    try {
        cloud::write_device_setting(pool, key, value);
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not write the setting {}: {}", key, e.what());
    }
}

}  // namespace

CalendarSyncResult push_graph_pass(db::Pool& pool, const std::string& client_id, const std::string& refresh_token) {
    return run_pass(pool, CalendarProvider::Microsoft, client_id, refresh_token);
}

CalendarSyncResult push_google_pass(db::Pool& pool, const std::string& client_id, const std::string& refresh_token) {
    return run_pass(pool, CalendarProvider::Google, client_id, refresh_token);
}

DrainOutcome drain_calendar_queue(db::Pool& pool, CalendarSyncState& state) {
    DrainOutcome out;
    if (!is_calendar_sync_enabled(pool)) return out;
    const CalendarProvider provider = configured_calendar_provider(pool);
    CalendarSecret token = read_calendar_secret(refresh_token_account(provider));
    if (!token.present()) return out;
    auto client_id = resolve_calendar_client_id(pool, provider);
    if (!client_id) return out;
    bool expected = false;
    if (!state.drain_running.compare_exchange_strong(expected, true)) return out;
    {
        // Released however the pass ends, before the settings are written.
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{state.drain_running};
        try {
            out.result = provider == CalendarProvider::Google ? push_google_pass(pool, *client_id, token.text)
                                                              : push_graph_pass(pool, *client_id, token.text);
        } catch (const CommandError& e) {
            out.error = CommandError(e);
        } catch (const db::DbError& e) {
            out.error = refusal_or_fault(e);
        } catch (const std::exception& e) {
            out.error = fault_of_pass(e);
        } catch (...) {
            out.error = core::refusal("CALENDAR_PUSH_FAILED");
        }
    }

    const std::string reconnect_key = calendar_setting_key(kNeedsReconnectKey, provider);
    const std::string status_key = calendar_setting_key(kDrainStatusKey, provider);
    if (out.result) {
        write_quietly(pool, reconnect_key, "0");
        write_quietly(pool, status_key, out.result->deferred > 0 ? "deferred" : "");
    } else if (asks_to_reconnect(out.error->code())) {
        write_quietly(pool, reconnect_key, "1");
    } else {
        write_quietly(pool, status_key, out.error->code() == "CALENDAR_RATE_LIMITED" ? "rate_limited" : "deferred");
    }
    return out;
}

std::chrono::milliseconds calendar_worker_period() {
    if (const char* v = std::getenv("TALVENORA_CALENDAR_SYNC_MS"); v && *v) {
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        if (end && !*end && n > 0) return std::chrono::milliseconds(n);
    }
    return std::chrono::milliseconds(60'000);
}

namespace {

constexpr std::chrono::milliseconds kFirstDrainPause{5000};

struct WorkerTask : std::enable_shared_from_this<WorkerTask> {
    WorkerTask(runtime::Runtime& rt, core::SharedStates& s, std::chrono::milliseconds p)
        : runtime(rt), states(s), period(p), timer(rt.io()) {}
    runtime::Runtime& runtime;
    core::SharedStates& states;
    std::chrono::milliseconds period;
    boost::asio::steady_timer timer;

    void tick_at(std::chrono::steady_clock::time_point when) {
        timer.expires_at(when);
        timer.async_wait([self = shared_from_this(), when](const boost::system::error_code& ec) {
            if (ec) return;  // the runtime is stopping
            self->runtime.spawn_work(
                [self, when] {
                    self->tick();
                    // One period after this tick; a tick that ran late moves the next one.
                    auto next = when + self->period;
                    auto now = std::chrono::steady_clock::now();
                    self->tick_at(next < now ? now : next);
                },
                "calendar-sync");
        });
    }

    void tick() {
        try {
            auto state = states.try_get<CalendarSyncState>();
            auto pool = db::current_pool(states);
            if (!state || !pool) return;
            DrainOutcome outcome = drain_calendar_queue(*pool, *state);
            if (outcome.error) core::log_error("[calendar-sync] drain failed: {}", outcome.error->what());
        } catch (const std::exception& e) {
            core::log_error("[calendar-sync] drain failed: {}", e.what());
        }
    }
};

}  // namespace

void spawn_calendar_sync_worker(runtime::Runtime& runtime, core::SharedStates& states,
                                std::chrono::milliseconds period) {
    auto task = std::make_shared<WorkerTask>(runtime, states, period);
    // The first drain waits until the window has had its first pages: the
    // provider's answers never compete with the start for the database.
    task->tick_at(std::chrono::steady_clock::now() + std::min(period, kFirstDrainPause));
}

}  // namespace talvenora::calendar
