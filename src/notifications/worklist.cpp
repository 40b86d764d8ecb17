#include "notifications/worklist.hpp"

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "notifications/appointment_start.hpp"
#include "patients/due_time.hpp"
#include "patients/local_time.hpp"

namespace talvenora::notifications {

namespace chr = std::chrono;

void write_json(core::JsonWriter& w, const ReminderWorklistItem& item) {
    w.begin_object();
    w.key("kind").string(item.kind);
    w.key("id").string(item.id);
    w.key("patient_id").string(item.patient_id);
    w.key("patient_name").string(item.patient_name);
    w.key("patient_phone").string(item.patient_phone);
    w.key("preferred_channel").string(item.preferred_channel);
    w.key("datetime").string(item.datetime);
    w.key("detail").string(item.detail);
    w.key("reminded_at").string(item.reminded_at);
    w.end_object();
}

namespace {

bool blank(const std::optional<std::string>& v) {
    return !v || core::trim(*v).empty();
}

// The columns both queries share, first to sixth: id, patient id, names, phone, e-mail.
ReminderWorklistItem common(const db::Statement& st, const char* kind) {
    ReminderWorklistItem item;
    item.kind = kind;
    item.id = st.text(0);
    item.patient_id = st.text(1);
    item.patient_name = core::trim(st.text(2) + " " + st.text(3));
    item.patient_phone = st.optional_text(4);
    item.preferred_channel = preferred_contact_channel(item.patient_phone, st.optional_text(5));
    return item;
}

}  // namespace

std::string preferred_contact_channel(const std::optional<std::string>& phone,
                                      const std::optional<std::string>& email) {
    if (!blank(phone)) return "whatsapp";
    if (!blank(email)) return "email";
    return "none";
}

std::vector<ReminderWorklistItem> get_reminder_worklist(db::Pool& pool, std::int64_t window_days) {
    const std::int64_t days = std::clamp<std::int64_t>(window_days, 0, 60);
    const core::TimePoint now = core::Clock::now();
    const date::time_zone* zone = patients::local_zone();
    const std::string today = patients::local_date_text(now, zone);
    const std::string last_day = patients::local_date_text(now + chr::seconds(days * 86'400), zone);

    std::vector<ReminderWorklistItem> items;
    auto conn = pool.acquire();
    {
        // The window's rows are taken from the date index and then read in
        // table order: read in date order instead, each encrypted page would
        // be fetched and decrypted once per row on it.
        auto st = conn->prepare(
            "SELECT a.id, a.patient_id, p.first_name, p.last_name, p.phone, p.email, "
            "a.date, a.start_time, a.appointment_type, a.reminded_at "
            "FROM appointments a JOIN patients p ON p.id = a.patient_id "
            "WHERE a.rowid IN (SELECT rowid FROM appointments WHERE date >= ? AND date <= ?) "
            "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) "
            "AND a.status NOT IN ('cancelled', 'no-show', 'completed')");
        st.bind(1, today).bind(2, last_day);
        while (st.step()) {
            // Only appointments still ahead: one that started earlier today
            // and is still marked scheduled is no longer anyone to remind.
            // The start is read as the scans read it (an unreadable time is
            // midnight); a row whose date cannot be read stays listed.
            const auto start = appointment_start(st.text(6), st.text(7), zone);
            if (start && *start <= now) continue;
            ReminderWorklistItem item = common(st, "appointment");
            item.datetime = st.text(6) + "T" + st.text(7);
            item.detail = st.text(8);
            item.reminded_at = st.optional_text(9);
            items.push_back(std::move(item));
        }
    }
    {
        // Due now or earlier: by instant where the due text reads as a time.
        auto st = conn->prepare(
            "SELECT r.id, r.patient_id, p.first_name, p.last_name, p.phone, p.email, "
            "r.recare_type, r.next_due_at, r.reminded_at "
            "FROM patient_recare r JOIN patients p ON p.id = r.patient_id "
            "WHERE r.is_active = 1 AND (r.is_deleted = 0 OR r.is_deleted IS NULL) "
            "AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND r.next_due_at IS NOT NULL AND " +
            patients::sql_at_or_before("r.next_due_at", "?1"));
        st.bind(1, core::sql_datetime(now));
        while (st.step()) {
            ReminderWorklistItem item = common(st, "recare");
            item.datetime = st.text(7);
            item.detail = st.text(6);
            item.reminded_at = st.optional_text(8);
            items.push_back(std::move(item));
        }
    }
    // Sorted through an index of positions, then put in that order in place:
    // a long list is neither moved about by the sort nor copied.
    std::vector<std::uint32_t> order(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return items[a].datetime < items[b].datetime; });
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        // Follow the cycle through `start`: position i takes the item at order[i].
        std::uint32_t i = start;
        while (order[i] != start) {
            std::swap(items[i], items[order[i]]);
            const std::uint32_t next = order[i];
            order[i] = i;
            i = next;
        }
        order[i] = i;
    }
    return items;
}

void mark_reminded(db::Pool& pool, const std::string& kind, const std::string& id) {
    const char* table = nullptr;
    const char* occurrence = nullptr;
    if (kind == "recare") {
        table = "patient_recare";
        occurrence = "COALESCE(next_due_at, '')";
    } else if (kind == "appointment") {
        table = "appointments";
        occurrence = "date || ' ' || start_time";
    } else {
        throw core::refusal("UNKNOWN_REMINDER_KIND", {kind});
    }
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    const std::int64_t changed =
        w.conn()
            .prepare(std::string("UPDATE ") + table + " SET reminded_at = ?, reminded_for = " + occurrence +
                     ", updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)")
            .bind(1, now)
            .bind(2, now)
            .bind(3, id)
            .run();
    if (changed == 0) throw core::refusal("REMINDER_TARGET_NOT_FOUND_ALREADY");
    std::optional<std::string> reminded_for;
    {
        auto st = w.conn().prepare(std::string("SELECT reminded_for FROM ") + table + " WHERE id = ?");
        st.bind(1, id);
        if (st.step()) reminded_for = st.optional_text(0);
    }
    core::Json values = core::Json::object();
    values["reminded_at"] = now;
    values["reminded_for"] = reminded_for ? core::Json(*reminded_for) : core::Json(nullptr);
    w.record_update(table, id, values);
    w.log_change(table, id, "update");
    w.commit();
}

}  // namespace talvenora::notifications
