/*
 * Keeps the queue of calendar links in calendar_sync_links and records there what became of each
 * push. The enqueue functions read the settings first, then take one connection and open one
 * transaction, in which they change the rows and hand the new values to db::record_row_update, so
 * that a row and its record are committed together. The mark functions compare the row's status
 * and updated_at with what the worker read before they write, so that a link queued again during a
 * request is not taken for finished. A throw on the way skips the commit. Failures get the text of
 * their step from worded.
 */
#include "calendar/links.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "calendar/provider.hpp"
#include "calendar/settings.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/write_path.hpp"
#include "patients/local_time.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::calendar {

using core::CommandError;
using core::Json;

namespace {

constexpr const char* kTable = "calendar_sync_links";

// Runs `step`. A refusal with a code of its own (a pending restore's, a
// broken constraint's) is passed on as it stands; any other failure is a
// fault, "<prefix><error>": a link is kept for the calendar behind the
// person's back, so its callers log it and no person could act on it.
template <class F>
auto worded(const std::string& prefix, F&& step) {
    // The step runs here rather than in the caller, so one place decides how its failures read.
    // The step's result is passed through unchanged, which is why the callers can take a
    // connection, a list or a row count from it.
    try {
        return step();
    } catch (const CommandError&) {
        throw;
    } catch (const db::DbError& e) {
        // A database error is first asked for the refusal behind it. Without one it becomes plain
        // text: the missing row in stamp_calendar_link reads "read calendar link cal-a1-x for
        // stamping: no such link" when the link id is "cal-a1-x".
        if (auto refusal = db::refusal_of(e)) throw *refusal;
        throw std::runtime_error(prefix + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(prefix + e.what());
    }
}

std::string device_id() {
    return platform::get_device_id();
}

}  // namespace

// The id depends on nothing but its two arguments: appointment "a1" and provider text "x" give
// "cal-a1-x" on any computer. It is used for a newly inserted row; a row that exists already keeps
// the id it has.
std::string calendar_link_id(const std::string& appointment_id, const char* provider) {
    return "cal-" + appointment_id + "-" + provider;
}

// Reads the two columns back from the row instead of taking them as arguments, so it has to run
// after the change it records and on the same connection, where the uncommitted values can be
// seen.
void stamp_calendar_link(db::Connection& conn, const std::string& link_id) {
    const std::string device = device_id();
    Json values = worded("read calendar link " + link_id + " for stamping: ", [&] {
        auto st = conn.prepare("SELECT sync_status, updated_at FROM calendar_sync_links WHERE id = ?");
        st.bind(1, link_id);
        // A link that is not there is an error, not a silent skip: a stamp without its row would
        // record a change that did not happen.
        if (!st.step()) throw db::DbError("no such link");
        Json v = Json::object();
        v["sync_status"] = st.text(0);
        v["updated_at"] = st.text(1);
        return v;
    });
    worded("stamp calendar link " + link_id + ": ",
           [&] { return db::record_row_update(conn, kTable, link_id, device, values); });
}

namespace {

// The upsert of one appointment's link on `conn`, inside the caller's
// transaction: a new 'pending' link, or the existing one revived and queued
// again ('pending_delete' and 'unlinked' keep their status), then stamped.
void upsert_link(db::Connection& conn, const std::string& appointment_id, const char* provider,
                 const std::string& detail) {
    // The conflict is on appointment and provider, not on the id, so an existing row keeps its id,
    // event id, tag, detail level and creation time. A link in 'error' goes back to 'pending' and
    // loses its error texts, while 'unlinked' stays 'unlinked'. updated_at moves in either case,
    // which is how a push already running learns that the link was queued again.
    worded("enqueue calendar upsert: ", [&] {
        conn.prepare(
                std::string("INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, detail_level, "
                            "created_at, updated_at) VALUES (?, ?, ?, 'pending', ?, ") +
                kLinkNow + ", " + kLinkNow +
                ") ON CONFLICT(appointment_id, provider) DO UPDATE SET sync_status = CASE WHEN sync_status IN "
                "('pending_delete', 'unlinked') THEN sync_status ELSE 'pending' END, last_error = NULL, "
                "last_error_code = NULL, last_error_params = NULL, "
                "is_deleted = 0, updated_at = " +
                kLinkNow)
            .bind(1, calendar_link_id(appointment_id, provider))
            .bind(2, appointment_id)
            .bind(3, provider)
            .bind(4, detail)
            .run();
        return 0;
    });
    // The id is looked up rather than computed with calendar_link_id, because after a conflict the
    // row still carries the id it was first inserted with.
    auto live = worded("read calendar link: ", [&] {
        auto st = conn.prepare(
            "SELECT id FROM calendar_sync_links WHERE appointment_id = ? AND provider = ? AND COALESCE(is_deleted, 0) "
            "= 0");
        st.bind(1, appointment_id).bind(2, provider);
        return st.step() ? std::optional<std::string>(st.text(0)) : std::nullopt;
    });
    if (live) stamp_calendar_link(conn, *live);
}

// Anything but "full", a missing setting included, counts as "busy", so the fuller detail has to
// be chosen expressly.
std::string configured_detail(db::Pool& pool) {
    return read_setting_or_none(pool, kDetailLevelKey) == std::optional<std::string>("full") ? "full" : "busy";
}

}  // namespace

// The settings are read through the pool before this function takes a connection of its own, so it
// does not hold one while asking for another.
void enqueue_calendar_upsert(db::Pool& pool, const std::string& appointment_id) {
    const char* name = provider_name(configured_calendar_provider(pool));
    const std::string detail = configured_detail(pool);
    const std::string upsert_error = "enqueue calendar upsert: ";

    auto conn = worded(upsert_error, [&] { return pool.acquire(); });
    // Optional because the transaction is begun inside worded, where a failure gets its prefix,
    // yet has to outlive that lambda. Declared after the connection, it is destroyed before the
    // connection is given back.
    std::optional<db::Transaction> tx;
    worded(upsert_error, [&] {
        tx.emplace(*conn);
        return 0;
    });
    // Not wrapped in worded here: upsert_link words its own failures, and a second wrapping would
    // put the prefix in front twice.
    upsert_link(*conn, appointment_id, name, detail);
    worded(upsert_error, [&] {
        tx->commit();
        return 0;
    });
}

std::int64_t queue_unlinked_appointments(db::Pool& pool) {
    const char* name = provider_name(configured_calendar_provider(pool));
    const std::string detail = configured_detail(pool);
    // The date is compared as text in the query, which works because year, month and day stand in
    // that order with fixed widths: "2024-05-09" sorts before "2024-05-10". An appointment earlier
    // today still counts as coming.
    const std::string today = patients::local_date_text(core::Clock::now(), patients::local_zone());
    const std::string prefix = "queue appointments for the calendar: ";

    auto conn = worded(prefix, [&] { return pool.acquire(); });
    std::optional<db::Transaction> tx;
    auto ids = worded(prefix, [&] {
        tx.emplace(*conn);
        // Read inside the write transaction, so an appointment booked at the
        // same moment is either queued here or by its own command, and the
        // shared link id keeps it to one link either way.
        auto st = conn->prepare(
            "SELECT a.id FROM appointments a WHERE a.date >= ? AND COALESCE(a.is_deleted, 0) = 0 "
            "AND COALESCE(a.status, '') != 'cancelled' AND NOT EXISTS (SELECT 1 FROM calendar_sync_links l "
            "WHERE l.appointment_id = a.id AND l.provider = ? AND COALESCE(l.is_deleted, 0) = 0) "
            "ORDER BY a.date, a.start_time, a.id");
        st.bind(1, today).bind(2, name);
        // The ids are collected in full before the first upsert, so the query is finished before
        // the loop below changes the table its NOT EXISTS looks at.
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
    // The upserts share the transaction opened above: if one of them throws, the commit is not
    // reached and none of the appointments is queued. A link marked is_deleted does not hide its
    // appointment from the query; the upsert then revives that row.
    for (const std::string& id : ids) upsert_link(*conn, id, name, detail);
    worded(prefix, [&] {
        tx->commit();
        return 0;
    });
    return static_cast<std::int64_t>(ids.size());
}

// Does not ask for the configured provider: links left from an earlier provider have to go as
// well, or their events would stay in that calendar.
void enqueue_calendar_delete(db::Pool& pool, const std::string& appointment_id) {
    const std::string delete_error = "enqueue calendar delete: ";
    auto conn = worded(delete_error, [&] { return pool.acquire(); });
    std::optional<db::Transaction> tx;
    worded(delete_error, [&] {
        tx.emplace(*conn);
        return 0;
    });
    struct Link {
        std::string id;
        // True when external_event_id is set, that is, when a push has recorded an event at the
        // provider.
        bool has_event;
    };
    // All links are read into a list first, so no read is open on the table while the loop below
    // deletes and updates its rows.
    auto links = worded("look up calendar link: ", [&] {
        std::vector<Link> out;
        auto st = conn->prepare(
            "SELECT id, external_event_id FROM calendar_sync_links WHERE appointment_id = ? AND COALESCE(is_deleted, "
            "0) = 0");
        st.bind(1, appointment_id);
        while (st.step()) out.push_back(Link{st.text(0), !st.is_null(1)});
        return out;
    });
    for (const Link& link : links) {
        // An 'unlinked' link has lost its event id too, so it is dropped here as well. A push
        // still running for a dropped link finds no row when it wants to record its outcome and
        // gets LinkMark::Gone.
        if (!link.has_event) {
            // Nothing ever reached the calendar: the link simply goes.
            worded("drop unsynced calendar link: ", [&] {
                return conn->prepare("DELETE FROM calendar_sync_links WHERE id = ?").bind(1, link.id).run();
            });
            continue;
        }
        // The row stays until the removal has been carried out, since it holds the event id needed
        // for that. With the status no longer 'pending', the mark functions leave it alone.
        worded(delete_error, [&] {
            return conn
                ->prepare(std::string("UPDATE calendar_sync_links SET sync_status = 'pending_delete', updated_at = ") +
                          kLinkNow + " WHERE id = ?")
                .bind(1, link.id)
                .run();
        });
        // After the update, so that the stamp reads 'pending_delete' and the new time.
        stamp_calendar_link(*conn, link.id);
    }
    worded(delete_error, [&] {
        tx->commit();
        return 0;
    });
}

namespace {

// The link's status and `updated_at` inside the mark's transaction.
std::optional<std::pair<std::string, std::string>> read_state(db::Connection& conn, const std::string& link_id) {
    auto st = conn.prepare("SELECT sync_status, updated_at FROM calendar_sync_links WHERE id = ?");
    st.bind(1, link_id);
    // No value means the row is gone, which the mark functions answer like a link that is no
    // longer 'pending'.
    if (!st.step()) return std::nullopt;
    return std::make_pair(st.text(0), st.text(1));
}

// A missing tag is recorded as an explicit null, so the record says that the link has no tag
// instead of saying nothing about it.
Json links_text_or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The row is read and written in one transaction, so the comparison still holds when the update
// runs. If the worker read "2024-05-10 08:00:00.100" and the row still says so, the link becomes
// 'synced'; if it now says "08:00:00.250", only the event's id, calendar and tag are kept.
LinkMark mark_calendar_link_synced(db::Pool& pool, const std::string& link_id, const std::string& queued_at,
                                   const std::string& event_id, const std::optional<std::string>& calendar_id,
                                   const std::optional<std::string>& etag) {
    const std::string prefix = "mark calendar link synced: ";
    const std::string device = device_id();
    auto conn = worded(prefix, [&] { return pool.acquire(); });
    std::optional<db::Transaction> tx;
    auto state = worded(prefix, [&] {
        tx.emplace(*conn);
        return read_state(*conn, link_id);
    });
    // The status is looked at before the time, so a link turned to 'pending_delete' meanwhile
    // gives Gone, not Superseded. Nothing has been written at this point, so returning without a
    // commit loses nothing.
    if (!state || state->first != "pending") return LinkMark::Gone;
    Json values = Json::object();
    LinkMark mark;
    if (state->second == queued_at) {
        // A calendar id that is not given leaves the stored one in place, but the tag is replaced
        // even by NULL: the old tag belongs to an earlier state of the event.
        worded(prefix, [&] {
            return conn
                ->prepare(
                    std::string("UPDATE calendar_sync_links SET sync_status = 'synced', external_event_id = ?, "
                                "external_calendar_id = COALESCE(?, external_calendar_id), etag = ?, "
                                "last_error = NULL, last_error_code = NULL, last_error_params = NULL, updated_at = ") +
                    kLinkNow + " WHERE id = ?")
                .bind(1, event_id)
                .bind(2, calendar_id)
                .bind(3, etag)
                .bind(4, link_id)
                .run();
        });
        // Set in this branch alone, because the other one leaves the status as it is.
        values["sync_status"] = "synced";
        mark = LinkMark::Recorded;
    } else {
        // Queued again while the request ran: keep what the calendar now
        // holds, so the next push updates this event, and leave the link
        // queued with its newer `updated_at`.
        worded(prefix, [&] {
            return conn
                ->prepare(
                    "UPDATE calendar_sync_links SET external_event_id = ?, "
                    "external_calendar_id = COALESCE(?, external_calendar_id), etag = ? WHERE id = ?")
                .bind(1, event_id)
                .bind(2, calendar_id)
                .bind(3, etag)
                .bind(4, link_id)
                .run();
        });
        mark = LinkMark::Superseded;
    }
    values["external_event_id"] = event_id;
    values["etag"] = links_text_or_null(etag);
    worded("stamp calendar link " + link_id + ": ",
           [&] { return db::record_row_update(*conn, kTable, link_id, device, values); });
    worded(prefix, [&] {
        tx->commit();
        return 0;
    });
    return mark;
}

// Follows the same check as mark_calendar_link_synced, but a link queued again is left untouched
// here, event id included, since there is no new event to remember.
LinkMark mark_calendar_link_unlinked(db::Pool& pool, const std::string& link_id, const std::string& queued_at) {
    const std::string prefix = "unlink calendar event: ";
    const std::string device = device_id();
    auto conn = worded(prefix, [&] { return pool.acquire(); });
    std::optional<db::Transaction> tx;
    auto state = worded(prefix, [&] {
        tx.emplace(*conn);
        return read_state(*conn, link_id);
    });
    if (!state || state->first != "pending") return LinkMark::Gone;
    // Queued again meanwhile: the next pass asks the calendar again.
    if (state->second != queued_at) return LinkMark::Superseded;
    worded(prefix, [&] {
        return conn
            ->prepare(
                std::string(
                    "UPDATE calendar_sync_links SET sync_status = 'unlinked', external_event_id = NULL, "
                    "etag = NULL, last_error = NULL, last_error_code = NULL, last_error_params = NULL, updated_at = ") +
                kLinkNow + " WHERE id = ?")
            .bind(1, link_id)
            .run();
    });
    Json values = Json::object();
    values["sync_status"] = "unlinked";
    // The nulls are recorded expressly, to match the columns the update above has cleared.
    values["external_event_id"] = nullptr;
    values["etag"] = nullptr;
    worded("stamp calendar link " + link_id + ": ",
           [&] { return db::record_row_update(*conn, kTable, link_id, device, values); });
    worded(prefix, [&] {
        tx->commit();
        return 0;
    });
    return LinkMark::Recorded;
}

// The check for a link queued again sits in the WHERE clause, so a single statement does without a
// transaction. No row matches when the link is gone or has a newer updated_at, and the result is
// then false. The status itself is not compared.
bool set_calendar_link_error(db::Pool& pool, const std::string& link_id, const std::string& queued_at,
                             const CommandError& failure) {
    try {
        // The parameters keep their order, because the code's wording refers to them by it; a
        // failure without parameters gives an empty array.
        Json params = Json::array();
        for (const std::string& p : failure.params()) params.push_back(p);
        auto conn = pool.acquire();
        return conn->prepare(std::string("UPDATE calendar_sync_links SET sync_status = 'error', last_error = ?, "
                                         "last_error_code = ?, last_error_params = ?, updated_at = ") +
                             kLinkNow + " WHERE id = ? AND updated_at = ?")
                   .bind(1, first_chars(failure.what(), 500))
                   .bind(2, failure.code())
                   .bind(3, core::dump_compact(params))
                   .bind(4, link_id)
                   .bind(5, queued_at)
                   .run() > 0;
    } catch (const std::exception&) {
        // The caller already has the push failure in hand, so a failure to store it is not raised
        // on top of it. False therefore also stands for a link left unchanged.
        return false;
    }
}

// Deletes by id alone, without regard to status or updated_at, and without a stamp. A failure is
// logged and not passed on, so the row may still be there afterwards.
void remove_calendar_link(db::Pool& pool, const std::string& link_id) {
    try {
        auto conn = pool.acquire();
        conn->prepare("DELETE FROM calendar_sync_links WHERE id = ?").bind(1, link_id).run();
    } catch (const std::exception& e) {
        core::log_warn("[calendar-sync] could not remove calendar link {}: {}", link_id, e.what());
    }
}

}  // namespace talvenora::calendar
