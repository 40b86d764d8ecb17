/*
 * Compares the practice's present state with one user's open notifications and brings the two into
 * line, one notification type after another. Each generator reads its candidates and returns a
 * list of Wanted entries; publish then inserts those with no open notification and dismisses open
 * ones whose cause has gone. run_notification_generators holds the user's turn for the whole scan,
 * works out the zone and the day, and adds up the counts. Since a list stands for everything that
 * should be open, a generator must return all its candidates, never a part.
 */
#include "notifications/scans.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "inventory/lots.hpp"
#include "notifications/appointment_start.hpp"
#include "notifications/display_date.hpp"
#include "notifications/store.hpp"
#include "patients/due_time.hpp"
#include "patients/local_time.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::notifications {

using core::Json;
namespace chr = std::chrono;

Json to_json(const NotificationScanCounts& c) {
    Json j = Json::object();
    j["low_stock_created"] = c.low_stock_created;
    j["overdue_invoices_created"] = c.overdue_invoices_created;
    j["appointment_reminders_created"] = c.appointment_reminders_created;
    j["followup_reminders_created"] = c.followup_reminders_created;
    j["inventory_shortfalls_created"] = c.inventory_shortfalls_created;
    j["recare_reminders_created"] = c.recare_reminders_created;
    j["expiring_lots_created"] = c.expiring_lots_created;
    j["resolved_dismissed"] = c.resolved_dismissed;
    return j;
}

// 2.5 gives "2" and 3.5 gives "4". An input of -0.4 rounds to negative zero, which compares equal
// to 0 and is replaced, so it prints as "0".
std::string whole_number(double v) {
    double r = std::nearbyint(v);  // the default rounding mode: halves to even
    if (r == 0) r = 0;             // no "-0"
    return fmt::format("{:.0f}", r);
}

// Checks the finished text, because the stray sign shows only after rounding: -0.004 prints as
// "-0.00" and becomes "0.00", while -0.01 keeps its sign.
std::string two_decimals(double v) {
    std::string s = fmt::format("{:.2f}", v);
    return s == "-0.00" ? "0.00" : s;
}

// The appointments still ahead lead, walked in the covering day index (no
// appointment row is read; "+a.status" keeps the status index, which reads
// each row in the table, out of the choice), and each finds its planned
// materials by its id: the scan costs the days ahead, not every material
// ever planned.
const char* const kInventoryShortfallSql =
    "SELECT i.id, i.name, i.unit, CAST(i.quantity_in_stock AS REAL) AS on_hand, "
    "CAST(COALESCE(SUM(amp.quantity_planned), 0) AS REAL) AS required "
    "FROM appointments a CROSS JOIN appointment_materials_planned amp ON a.id = amp.appointment_id "
    "JOIN inventory_items i ON i.id = amp.item_id "
    "WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) AND +a.status IN ('scheduled', 'confirmed') "
    "AND a.date >= ? AND (i.is_deleted = 0 OR i.is_deleted IS NULL) AND i.is_active = 1 "
    "GROUP BY i.id, i.name, i.unit, i.quantity_in_stock "
    "HAVING CAST(COALESCE(SUM(amp.quantity_planned), 0) AS REAL) > CAST(i.quantity_in_stock AS REAL)";

namespace {

// One notification a generator wants open, with the parameters its texts
// were filled with: kept as the notification's metadata {"params": {...}},
// so that the interface shows it in the language its reader uses now.
struct Wanted {
    // Must equal the entity id inside `notification`. publish compares this copy with the ids of
    // the open rows, so with two different ids the next scan would dismiss the row and insert
    // another.
    std::string entity_id;
    NewNotification notification;
    Json params;
};

struct Published {
    std::int64_t created = 0;
    std::int64_t dismissed = 0;
};

// Makes the open notifications of `type` match `wanted`: inserts those whose
// entity has none open, dismisses open ones whose entity is not wanted. The
// check and the inserts share one write transaction, so a producer running at
// the same moment cannot insert the same notification again.
Published publish(db::Pool& pool, const std::string& user_id, const std::string& type,
                  const std::vector<Wanted>& wanted) {
    // An empty `wanted` has a meaning: nothing is inserted and each open notification of this type
    // is dismissed.
    Published out;
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // Taken inside the transaction and before the inserts, so the dismissal pass below works on
    // the rows that were there at the start and cannot close one made in this call.
    const std::vector<OpenNotification> before = open_notifications_with_entity(*conn, user_id, type);
    std::set<std::string> open;
    for (const auto& n : before) open.insert(n.entity_id);
    std::set<std::string> current;
    NotificationInserter inserter(*conn);
    for (const auto& w : wanted) {
        current.insert(w.entity_id);
        // Adding the id to `open` also catches a repeat within `wanted`. With A and C open and A,
        // B, B wanted, A is skipped, the first B is inserted, the second is skipped and C is
        // dismissed. An entity already open keeps the text it was given, even when its figures
        // have changed since.
        if (!open.insert(w.entity_id).second) continue;
        // Stored names may hold bytes that are not valid UTF-8; the replace handler writes a
        // substitute character for them, where the default one would throw and end the scan.
        inserter.insert(w.notification,
                        Json{{"params", w.params}}.dump(-1, ' ', false, Json::error_handler_t::replace));
        ++out.created;
    }
    std::vector<std::string> resolved;
    // Tests against `current`, not `open`: `open` holds the old ids as well, so it would never
    // find anything resolved.
    for (const auto& n : before)
        if (!current.contains(n.entity_id)) resolved.push_back(n.id);
    out.dismissed = dismiss_notifications(*conn, resolved);
    tx.commit();
    return out;
}

// A text for people in English or Spanish, filled in.
template <class... A>
std::string say(bool es, std::string_view english, std::string_view spanish, const A&... args) {
    // The template is picked at run time, so fmt cannot check it while compiling. Both languages
    // must take the same arguments in the same order; a placeholder without an argument throws
    // when the text is built.
    return fmt::format(fmt::runtime(es ? spanish : english), args...);
}

// A unit's name beside a figure: a unit of count known by name (in the words a
// practice stores it, English or Spanish, either number) in the text's language,
// singular for exactly 1 ("1 unit", "0 boxes", "1 unidad"); a symbol or a unit
// the practice named itself as stored.
std::string unit_for(const std::string& unit, const std::string& figure, bool es) {
    struct Names {
        std::initializer_list<std::string_view> stored;
        std::string_view en_one, en_many, es_one, es_many;
    };
    static const Names table[] = {
        {{"unit", "units", "unidad", "unidades"}, "unit", "units", "unidad", "unidades"},
        {{"box", "boxes", "caja", "cajas"}, "box", "boxes", "caja", "cajas"},
        {{"pack", "packs", "paquete", "paquetes"}, "pack", "packs", "paquete", "paquetes"},
        {{"pair", "pairs", "par", "pares"}, "pair", "pairs", "par", "pares"},
        {{"piece", "pieces", "pieza", "piezas"}, "piece", "pieces", "pieza", "piezas"},
        {{"tablet", "tablets", "tableta", "tabletas"}, "tablet", "tablets", "tableta", "tabletas"},
        {{"capsule", "capsules", "cápsula", "cápsulas", "capsula", "capsulas"},
         "capsule",
         "capsules",
         "cápsula",
         "cápsulas"},
        {{"bottle", "bottles", "frasco", "frascos"}, "bottle", "bottles", "frasco", "frascos"},
        {{"roll", "rolls", "rollo", "rollos"}, "roll", "rolls", "rollo", "rollos"},
        {{"dose", "doses", "dosis"}, "dose", "doses", "dosis", "dosis"},
        {{"liter", "liters", "litre", "litres", "litro", "litros"}, "liter", "liters", "litro", "litros"},
    };
    std::string folded;
    // Lower-cases ASCII letters only, since the bytes of an accented letter in UTF-8 must stay as
    // they are. The unsigned type keeps those bytes above 0x7F and so away from tolower. " Cápsula
    // " ends up as "cápsula" once the spaces are cut.
    for (unsigned char c : unit) folded.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    while (!folded.empty() && folded.front() == ' ') folded.erase(folded.begin());
    // Judged by the printed figure and not the quantity behind it, so 1.4, shown as "1", takes the
    // singular.
    const bool one = figure == "1";
    for (const auto& names : table)
        for (auto name : names.stored)
            if (folded == name)
                return std::string(es ? (one ? names.es_one : names.es_many) : (one ? names.en_one : names.en_many));
    return unit;
}

// The values go in by position and are all text, so swapping two would still compile. `type` must
// be the one the scan publishes under, or publish would compare against the open rows of another
// type.
NewNotification make(const std::string& user_id, const char* type, std::string title, std::string message,
                     const char* entity_type, const std::string& entity_id, std::string action_url,
                     const char* priority) {
    return NewNotification{user_id,     type,      std::move(title),      std::move(message),
                           entity_type, entity_id, std::move(action_url), priority};
}

// ---- the seven generators -------------------------------------------------------
// Each reads its candidates whole before anything is written.

std::vector<Wanted> low_stock(db::Pool& pool, const std::string& user, bool es) {
    std::vector<Wanted> out;
    auto conn = pool.acquire();
    // Available means stock less reservations, with a missing reservation taken as 0. An item
    // exactly at its threshold is included; one with no threshold, or a threshold of 0 or less, is
    // left out.
    auto st = conn->prepare(
        "SELECT id, name, unit, quantity_in_stock - COALESCE(reserved_quantity, 0) AS available, min_stock_alert "
        "FROM inventory_items WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) "
        "AND min_stock_alert IS NOT NULL AND min_stock_alert > 0 "
        "AND (quantity_in_stock - COALESCE(reserved_quantity, 0)) <= min_stock_alert");
    while (st.step()) {
        const std::string id = st.text(0), name = st.text(1), unit = st.text(2);
        const double available = st.real(3);
        const double alert = st.optional_real(4).value_or(0);
        const std::string shown = whole_number(std::max(available, 0.0)), threshold = whole_number(alert);
        // Spanish has two templates because "disponible" must agree with the figure. Stock 3 with
        // 5 reserved is -2, shown as "0" with high priority; 0.4 is also shown as "0" but stays
        // normal, since priority looks at the raw value. The parameters keep the unit as stored.
        out.push_back({id,
                       make(user, "low_stock", say(es, "Low stock: {}", "Inventario bajo: {}", name),
                            say(es, "{} {} available (threshold {}).",
                                shown == "1" ? "{} {} disponible (umbral {})." : "{} {} disponibles (umbral {}).",
                                shown, unit_for(unit, shown, es), threshold),
                            "inventory_item", id, "/inventory", available > 0 ? "normal" : "high"),
                       Json{{"name", name}, {"unit", unit}, {"available", shown}, {"threshold", threshold}}});
    }
    return out;
}

std::vector<Wanted> expiring_lots(db::Pool& pool, const std::string& user, bool es) {
    const Json lots = inventory::lots_expiring_within(pool, 30);
    const std::string reference = inventory::expiry_reference_date(pool);
    std::vector<Wanted> out;
    for (const auto& lot : lots) {
        const std::string id = lot["id"].get<std::string>();
        const std::string expiry = lot["expiry_date"].is_string() ? lot["expiry_date"].get<std::string>() : "";
        // Compared as text, which orders year-first dates correctly. A lot is not yet expired on
        // the reference day itself: against 2024-05-10, a lot dated 2024-05-09 is expired and one
        // dated 2024-05-10 is not.
        const bool expired = reference > expiry;
        const std::string item = lot["item_name"].get<std::string>(), number = lot["lot_number"].get<std::string>();
        std::string title = expired ? say(es, "Lot expired: {} {}", "Lote vencido: {} {}", item, number)
                                    : say(es, "Lot expiring: {} {}", "Lote por vencer: {} {}", item, number);
        out.push_back(
            {id,
             make(user, "expiring_lot", std::move(title),
                  say(es, "{} {}, expires {}.", "{} {}, vence {}.", whole_number(lot["quantity"].get<double>()),
                      unit_for("units", whole_number(lot["quantity"].get<double>()), es),
                      format_display_date(expiry, es)),
                  "inventory_lot", id, "/inventory", expired ? "high" : "normal"),
             Json{{"item", item},
                  {"lot", number},
                  {"quantity", whole_number(lot["quantity"].get<double>())},
                  {"expiry", expiry},
                  {"expired", expired}}});
    }
    return out;
}

std::vector<Wanted> overdue_invoices(db::Pool& pool, const std::string& user, bool es, const std::string& today) {
    std::vector<Wanted> out;
    auto conn = pool.acquire();
    // Due dates are compared as text, so an invoice due today is not yet overdue. A null status
    // fails NOT IN in SQL, which leaves that invoice out.
    auto st = conn->prepare(
        "SELECT id, invoice_number, total, amount_paid, due_date FROM invoices "
        "WHERE (is_deleted = 0 OR is_deleted IS NULL) AND status NOT IN ('paid', 'cancelled', 'draft') "
        "AND due_date IS NOT NULL AND due_date != '' AND due_date < ? AND (total - COALESCE(amount_paid, 0)) > 0");
    st.bind(1, today);
    while (st.step()) {
        const std::string id = st.text(0), number = st.text(1), due = st.text(4);
        const double balance = st.real(2) - st.optional_real(3).value_or(0);
        out.push_back({id,
                       make(user, "overdue_invoice", say(es, "Overdue invoice {}", "Factura vencida {}", number),
                            say(es, "Balance {} past due (due {}).", "Saldo {} vencido (vencía {}).",
                                two_decimals(balance), format_display_date(due, es)),
                            "invoice", id, "/billing", "normal"),
                       Json{{"number", number}, {"balance", two_decimals(balance)}, {"due", due}}});
    }
    return out;
}

std::vector<Wanted> appointment_reminders(db::Pool& pool, const std::string& user, bool es, const std::string& today,
                                          const date::time_zone* zone) {
    const core::TimePoint now = core::Clock::now();
    // The seconds make eight days. Appointments dated after that local day are not read, whatever
    // lead they carry.
    const std::string last_day = patients::local_date_text(now + chr::seconds(691'200), zone);
    struct Row {
        std::string id, date, start_time, first_name, last_name;
        std::optional<std::int64_t> minutes_before;
    };
    std::vector<Row> rows;
    {
        // Rows of the window read in table order (see the reminder worklist).
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT a.id, a.date, a.start_time, p.first_name, p.last_name, a.reminder_minutes_before "
            "FROM appointments a JOIN patients p ON p.id = a.patient_id "
            "WHERE a.rowid IN (SELECT rowid FROM appointments WHERE date >= ? AND date <= ?) "
            "AND (a.is_deleted = 0 OR a.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) "
            "AND a.status NOT IN ('cancelled', 'no-show', 'completed')");
        st.bind(1, today).bind(2, last_day);
        while (st.step())
            rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.optional_int64(5)});
    }
    // A lead this long puts the reminder time before any instant the clock
    // holds; such a reminder counts as not due.
    constexpr std::int64_t kLongestLeadMinutes =
        chr::duration_cast<chr::minutes>(core::TimePoint::duration::max()).count() / 2;
    std::vector<Wanted> out;
    for (const auto& r : rows) {
        // One day, unless the appointment has a lead of its own. A null or negative value keeps
        // the day, 0 means no reminder, and 90 means an hour and a half before the start.
        chr::minutes lead{24 * 60};
        if (r.minutes_before) {
            if (*r.minutes_before == 0) continue;
            if (*r.minutes_before > 0) {
                // Comparing two durations first converts both to their common, finer unit; a huge
                // count of minutes could overflow there, so it is turned away before the
                // comparison with the time left.
                if (*r.minutes_before > kLongestLeadMinutes) continue;
                lead = chr::minutes(*r.minutes_before);
            }
        }
        // A date that does not read gives no start. Skipping here, as with the other continues,
        // leaves the appointment out of the list, so an open reminder for it is dismissed.
        const auto start = appointment_start(r.date, r.start_time, zone);
        if (!start) continue;
        // Only an appointment still ahead is upcoming: once its start has
        // passed (an appointment early today still marked scheduled) no
        // reminder is made, and an open one is dismissed with the others.
        if (*start <= now) continue;
        // With a lead of 1440 minutes and a start 25 hours away nothing is made yet; at exactly 24
        // hours the reminder is.
        if (*start - now > lead) continue;  // the reminder time (start - lead) is still ahead
        // The text shows the time as stored, even when appointment_start moved a skipped one on by
        // an hour.
        out.push_back(
            {r.id,
             make(user, "appointment_reminder",
                  say(es, "Upcoming: {} {}", "Próxima cita: {} {}", r.first_name, r.last_name),
                  say(es, "{} at {}", "{} a las {}", format_display_date(r.date, es), r.start_time), "appointment",
                  r.id, "/appointments", "normal"),
             Json{{"first_name", r.first_name}, {"last_name", r.last_name}, {"date", r.date}, {"time", r.start_time}}});
    }
    return out;
}

std::vector<Wanted> followup_reminders(db::Pool& pool, const std::string& user, bool es) {
    std::vector<Wanted> out;
    auto conn = pool.acquire();
    // Due within the next 24 hours, or overdue: compared as instants where the
    // stored due time reads as one.
    auto st = conn->prepare(
        "SELECT f.id, f.patient_id, f.reason, f.due_at, (p.first_name || ' ' || p.last_name) AS patient_name "
        "FROM patient_followups f JOIN patients p ON p.id = f.patient_id "
        "WHERE (f.is_deleted = 0 OR f.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS NULL) "
        "AND f.completed_at IS NULL AND " +
        patients::sql_at_or_before("f.due_at", "?1"));
    // ?1 is a numbered parameter, so one bind serves it however often the condition repeats it.
    st.bind(1, core::rfc3339(core::Clock::now() + chr::hours(24)));
    while (st.step()) {
        const std::string id = st.text(0), patient = st.text(1), reason = st.text(2), due = st.text(3),
                          name = st.text(4);
        out.push_back({id,
                       make(user, "followup_reminder", say(es, "Follow-up: {}", "Seguimiento: {}", name),
                            say(es, "{} (due {})", "{} (vence {})", reason, format_display_date(due, es)),
                            "patient_followup", id, fmt::format("/patients/{}?tab=followups", patient), "normal"),
                       Json{{"patient", name}, {"reason", reason}, {"due", due}}});
    }
    return out;
}

std::vector<Wanted> inventory_shortfalls(db::Pool& pool, const std::string& user, bool es, const std::string& today) {
    std::vector<Wanted> out;
    auto conn = pool.acquire();
    // Planned quantities are summed per item over the appointments from today on, and only a sum
    // above the stock counts: 3 and 4 planned against 6 in stock is a shortfall, against 7 it is
    // not. Reservations play no part here, unlike in low_stock.
    auto st = conn->prepare(kInventoryShortfallSql);
    st.bind(1, today);
    while (st.step()) {
        const std::string id = st.text(0), name = st.text(1), unit = st.text(2);
        const double on_hand = st.real(3), required = st.real(4);
        out.push_back(
            {id,
             make(user, "inventory_shortfall", say(es, "Not enough stock: {}", "Inventario insuficiente: {}", name),
                  say(es, "Upcoming appointments need {} {}, only {} on hand.",
                      "Las próximas citas necesitan {} {}, solo hay {}.", whole_number(required),
                      unit_for(unit, whole_number(required), es), whole_number(on_hand)),
                  "inventory_item", id, "/inventory", "high"),
             Json{{"name", name},
                  {"unit", unit},
                  {"required", whole_number(required)},
                  {"on_hand", whole_number(on_hand)}}});
    }
    return out;
}

// Codes are matched exactly, capitals included; any other type comes back as stored.
std::string recall_label(const std::string& type, bool es) {
    if (type == "hygiene") return es ? "Higiene" : "Hygiene";
    if (type == "perio_maintenance") return es ? "Mantenimiento perio" : "Perio maintenance";
    if (type == "exam") return es ? "Examen" : "Exam";
    return type;
}

std::vector<Wanted> recall_reminders(db::Pool& pool, const std::string& user, bool es) {
    std::vector<Wanted> out;
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT r.id, r.patient_id, r.recare_type, r.next_due_at, (p.first_name || ' ' || p.last_name) AS "
        "patient_name FROM patient_recare r JOIN patients p ON p.id = r.patient_id "
        "WHERE r.is_active = 1 AND (r.is_deleted = 0 OR r.is_deleted IS NULL) "
        "AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND r.next_due_at IS NOT NULL AND " +
        patients::sql_at_or_before("r.next_due_at", "?1"));
    // Bound to the present moment, without the day of lead that follow-ups have, so a recall
    // appears only once it is due.
    st.bind(1, core::sql_datetime(core::Clock::now()));
    while (st.step()) {
        const std::string id = st.text(0), patient = st.text(1), type = st.text(2), due = st.text(3), name = st.text(4);
        out.push_back(
            {id,
             make(user, "recare_reminder", say(es, "Recall due: {}", "Revisión pendiente: {}", name),
                  say(es, "{} (due {})", "{} (vencía {})", recall_label(type, es), format_display_date(due, es)),
                  "patient_recare", id, fmt::format("/odontogram?patient={}", patient), "normal"),
             Json{{"patient", name}, {"recare_type", type}, {"due", due}}});
    }
    return out;
}

// Scans for one user run one at a time: two would each publish the same
// notifications. There is one serialiser per person who scanned here.
runtime::Serialiser& user_scan_turns(const std::string& user_id) {
    // Built once, on first use, even when several threads arrive together. The set outlives each
    // call, so a later scan for the same id finds the same serialiser.
    static runtime::SerialiserSet<std::string> turns("a notification scan");
    return turns[user_id];
}

}  // namespace

NotificationScanCounts run_notification_generators(db::Pool& pool, const std::string& user_id, bool spanish) {
    // Must stay a named variable: a temporary would be destroyed at the end of this statement,
    // before the scan began.
    auto turn = user_scan_turns(user_id).enter();

    NotificationScanCounts counts;
    // Each type is published in its own transaction, so if a later generator throws, the types
    // already committed stay published and no counts are returned.
    auto run = [&](const char* type, const std::vector<Wanted>& wanted, std::int64_t& created) {
        const Published p = publish(pool, user_id, type, wanted);
        created += p.created;
        counts.resolved_dismissed += p.dismissed;
    };
    const date::time_zone* zone = patients::local_zone();
    // The list is complete before the body of `run` starts, so the generator's own connection
    // handle is gone by the time publish acquires one. The type named here must match the one the
    // generator gives to make.
    run("low_stock", low_stock(pool, user_id, spanish), counts.low_stock_created);
    run("expiring_lot", expiring_lots(pool, user_id, spanish), counts.expiring_lots_created);
    // One day text is shared by three generators, so midnight passing in mid-scan cannot give them
    // different days.
    const std::string today = patients::local_date_text(core::Clock::now(), zone);
    run("overdue_invoice", overdue_invoices(pool, user_id, spanish, today), counts.overdue_invoices_created);
    run("appointment_reminder", appointment_reminders(pool, user_id, spanish, today, zone),
        counts.appointment_reminders_created);
    run("followup_reminder", followup_reminders(pool, user_id, spanish), counts.followup_reminders_created);
    run("inventory_shortfall", inventory_shortfalls(pool, user_id, spanish, today),
        counts.inventory_shortfalls_created);
    run("recare_reminder", recall_reminders(pool, user_id, spanish), counts.recare_reminders_created);
    return counts;
}

}  // namespace talvenora::notifications
