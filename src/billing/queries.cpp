/*
 * Reads invoices with their details, and the completed visits still to be billed. A single invoice
 * and a list share one writer, which takes its data either from prepared statements run per
 * invoice or from maps that the list filled beforehand. Both sources must give the same answers,
 * so a change to a statement in the reader also belongs in its counterpart in the list. The list
 * variants differ in the condition they pass on, and all details are read over the reader's one
 * connection. Pending visits are assembled from three queries joined in memory by appointment id.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "billing/derivation.hpp"
#include "billing/invoices.hpp"
#include "billing/ledger.hpp"
#include "billing/money.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/natural_key.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// What a list reads for all its invoices at once (one statement each) in
// place of one statement per invoice; the answers are the same.
struct Prefetched {
    // Keyed by patient id, unlike the maps below, which are keyed by invoice id.
    std::unordered_map<std::string, std::string> names;
    std::unordered_map<std::string, std::vector<InvoiceItem>> lines;
    std::unordered_map<std::string, std::vector<Payment>> payments;
    // The sum of the payments not deleted. An invoice without such payments has no entry and is
    // read as 0.
    std::unordered_map<std::string, double> held;
    // Holds an entry just for invoices below the current derivation level whose legacy payments
    // are marked incomplete. Its presence matters as well as its value: where it exists it
    // replaces the held sum as the collected amount, even when it is 0.
    std::unordered_map<std::string, double> recorded;
};

// The statements of the invoice details, prepared once per command on one
// connection and reset for every invoice of a list.
class DetailsReader {
public:
    // Prepares the statements once, on the connection acquired first. The alias "inv" handed to
    // the predicate has to match the one in the FROM clause.
    explicit DetailsReader(db::Pool& pool)
        : conn_(pool.acquire()),
          name_(conn_->prepare("SELECT first_name || ' ' || last_name FROM patients WHERE id = ?")),
          lines_(conn_->prepare("SELECT * FROM invoice_items WHERE invoice_id = ? AND (is_deleted = 0 OR is_deleted "
                                "IS NULL)")),
          payments_(conn_->prepare("SELECT * FROM payments WHERE invoice_id = ? AND (is_deleted = 0 OR is_deleted IS "
                                   "NULL) ORDER BY payment_date DESC")),
          counts_(conn_->prepare("SELECT " + invoice_counts_predicate("inv") + " FROM invoices inv WHERE inv.id = ?")),
          held_(conn_->prepare("SELECT CAST(COALESCE(SUM(p.amount), 0) AS REAL) FROM payments p WHERE p.invoice_id = "
                               "? AND COALESCE(p.is_deleted, 0) = 0")),
          recorded_(conn_->prepare(
              "SELECT CAST(COALESCE(i.amount_paid, 0) AS REAL) FROM invoices i WHERE i.id = ? AND "
              "COALESCE(i.derivation, 0) < " +
              std::to_string(kCurrentDerivationLevel) +
              " AND EXISTS ( SELECT 1 FROM legacy_invoice_rows r WHERE r.invoice_id = i.id AND r.payments_complete = "
              "0)")),
          materials_(*conn_) {}

    // Lets callers read the invoices over the same connection as their details, without taking a
    // second one from the pool.
    db::Connection& conn() { return *conn_; }

    // The invoice's details written into `w`; from `pre` for what a list read
    // for all its invoices at once.
    void write_details(core::JsonWriter& w, const Invoice& inv, const Prefetched* pre = nullptr) {
        w.begin_object();
        w.key("invoice");
        write_json(w, inv);
        // Stands when the patient has no row. A deleted patient keeps the real name, since neither
        // source filters on deletion.
        std::string name = "Unknown Patient";
        if (pre) {
            if (auto it = pre->names.find(inv.patient_id); it != pre->names.end()) name = it->second;
        } else {
            run(name_, inv.patient_id, [&] { name = name_.text(0); });
        }
        w.key("patient_name").string(name);
        w.key("items").begin_array();
        if (pre) {
            if (auto it = pre->lines.find(inv.id); it != pre->lines.end())
                for (const auto& item : it->second) write_json(w, item);
        } else {
            // Rows go to the writer as they are stepped, without being collected first; the final
            // true asks for all rows instead of the first.
            run(
                lines_, inv.id, [&] { write_json(w, read_invoice_item(lines_)); }, true);
        }
        w.end_array();
        w.key("payments").begin_array();
        if (pre) {
            if (auto it = pre->payments.find(inv.id); it != pre->payments.end())
                for (const auto& p : it->second) write_json(w, p);
        } else {
            run(
                payments_, inv.id, [&] { write_json(w, read_payment(payments_)); }, true);
        }
        w.end_array();
        w.key("balance_due").number(balance_due(inv.total, inv.amount_paid));
        bool diverged = false;
        // An invoice without an appointment has no visit to compare with and is reported as not
        // diverged. This part has no prefetched form, so it runs its queries per invoice in a list
        // as well.
        if (inv.appointment_id) {
            bool counts = false;
            try {
                run(counts_, inv.id, [&] { counts = counts_.int64(0) != 0; });
            } catch (const db::DbError& e) {
                // A failed read ends the command with a refusal naming the invoice; otherwise the
                // default false would pass for a real answer.
                throw core::refusal("READING_INVOICE_BILLS_WORK_FAILED", {inv.id, e.what()});
            }
            if (counts) {
                const auto [recorded, invoiced] = materials_.read(inv.id, *inv.appointment_id);
                // Half a cent separates noise from a difference: 12.50 against 12.51 is diverged,
                // a gap of 0.000001 is not.
                diverged = std::fabs(recorded - invoiced) >= 0.005;
            }
        }
        w.key("materials_diverged").boolean(diverged);
        double held = 0;
        double collected = 0;
        if (pre) {
            if (auto it = pre->held.find(inv.id); it != pre->held.end()) held = it->second;
            // Collected equals held unless a recorded figure exists. A legacy invoice with 100
            // noted as paid but payment rows for 60 shows collected 100 and held_cash 60.
            collected = held;
            if (auto it = pre->recorded.find(inv.id); it != pre->recorded.end()) collected = it->second;
        } else {
            run(held_, inv.id, [&] { held = held_.real(0); });
            collected = held;
            run(recorded_, inv.id, [&] { collected = recorded_.real(0); });
        }
        w.key("collected").number(round_cents(collected));
        w.key("held_cash").number(round_cents(held));
        w.end_object();
    }

private:
    template <class F>
    static void run(db::Statement& st, const std::string& key, F&& on_row, bool all = false) {
        // Has to come before the bind, as SQLite refuses to bind to a statement that is in
        // mid-run, and the break below leaves it in that state. The last row stays open until the
        // next run or the end of the reader.
        st.reset();
        st.bind(1, key);
        while (st.step()) {
            on_row();
            if (!all) break;
        }
    }

    // Must stay declared before the statements: members are built in this order, so the connection
    // exists when they are prepared, and destroyed in reverse, so it goes last.
    db::PooledConnection conn_;
    db::Statement name_, lines_, payments_, counts_, held_, recorded_;
    MaterialTotalsReader materials_;
};

}  // namespace

core::JsonText get_invoice(db::Pool& pool, const std::string& id) {
    // The reader is set up before the invoice is known to exist, so that one connection serves
    // both the lookup and the details.
    DetailsReader reader(pool);
    auto inv = find_live_invoice(reader.conn(), id);
    if (!inv) throw core::refusal("INVOICE_NOT_FOUND");
    core::JsonWriter w;
    reader.write_details(w, *inv);
    return w.take();
}

namespace {

// The details of the invoices `where` picks (its ?1 bound to `key` when
// `keyed`), newest first, or in the order of `order` when given.
core::JsonText write_invoice_list(db::Pool& pool, const std::string& where, bool keyed, const std::string& key,
                                  const std::vector<std::string>* order = nullptr) {
    const char* live = "(is_deleted = 0 OR is_deleted IS NULL)";
    // The condition is repeated inside each statement as a subquery, so it may name columns of
    // invoices without an alias. Its text becomes part of the SQL; a caller's value has to travel
    // through ?1.
    const std::string listed = "(SELECT id FROM invoices WHERE " + where + ")";
    DetailsReader reader(pool);
    auto each = [&](const std::string& sql, const auto& on_row) {
        auto st = reader.conn().prepare(sql);
        // Bound just when the condition contains ?1, since binding a parameter that a statement
        // does not have is an error in SQLite.
        if (keyed) st.bind(1, key);
        while (st.step()) on_row(st);
    };
    std::vector<Invoice> invoices;
    each("SELECT * FROM invoices WHERE " + where + " ORDER BY created_at DESC",
         [&](const db::Statement& st) { invoices.push_back(read_invoice(st)); });
    if (order) {
        std::unordered_map<std::string, std::size_t> rank;
        // emplace keeps the first position of a repeated id: for b, a, b the ranks are b 0 and a
        // 1. The invoice itself appears once, as the condition selects rows and not mentions.
        for (std::size_t i = 0; i < order->size(); ++i) rank.emplace((*order)[i], i);
        std::stable_sort(invoices.begin(), invoices.end(),
                         [&](const Invoice& a, const Invoice& b) { return rank[a.id] < rank[b.id]; });
    }
    Prefetched pre;
    each("SELECT id, first_name || ' ' || last_name FROM patients WHERE id IN (SELECT patient_id FROM invoices WHERE " +
             where + ")",
         [&](const db::Statement& st) { pre.names[st.text(0)] = st.text(1); });
    each("SELECT * FROM invoice_items WHERE invoice_id IN " + listed + " AND " + live, [&](const db::Statement& st) {
        InvoiceItem item = read_invoice_item(st);
        // The slot is found through item.invoice_id before the item is moved into it.
        auto& lines = pre.lines[item.invoice_id];
        lines.push_back(std::move(item));
    });
    // The date order of the whole result carries over to each invoice's own list, because rows are
    // appended as they come. It has to match the order of the reader's statement for a single
    // invoice.
    each("SELECT * FROM payments WHERE invoice_id IN " + listed + " AND " + live + " ORDER BY payment_date DESC",
         [&](const db::Statement& st) {
             Payment p = read_payment(st);
             auto& payments = pre.payments[p.invoice_id];
             payments.push_back(std::move(p));
         });
    // Grouping yields no row for an invoice without live payments, where the reader's ungrouped
    // sum yields 0; the default in write_details evens this out.
    each("SELECT p.invoice_id, CAST(COALESCE(SUM(p.amount), 0) AS REAL) FROM payments p WHERE p.invoice_id IN " +
             listed + " AND COALESCE(p.is_deleted, 0) = 0 GROUP BY p.invoice_id",
         [&](const db::Statement& st) { pre.held[st.text(0)] = st.real(1); });
    // The same conditions as in the reader's recorded statement. If the two drift apart, one
    // invoice would show different collected amounts alone and in a list.
    each("SELECT i.id, CAST(COALESCE(i.amount_paid, 0) AS REAL) FROM invoices i WHERE i.id IN " + listed +
             " AND COALESCE(i.derivation, 0) < " + std::to_string(kCurrentDerivationLevel) +
             " AND EXISTS ( SELECT 1 FROM legacy_invoice_rows r WHERE r.invoice_id = i.id AND r.payments_complete = 0)",
         [&](const db::Statement& st) { pre.recorded[st.text(0)] = st.real(1); });
    core::JsonWriter w;
    w.begin_array();
    for (const auto& inv : invoices) reader.write_details(w, inv, &pre);
    w.end_array();
    return w.take();
}

}  // namespace

core::JsonText list_invoices_by_ids(db::Pool& pool, const std::vector<std::string>& ids) {
    // All ids travel as one JSON text in a single parameter, which json_each unfolds into rows, so
    // the statement does not depend on their number. Ids that are unknown or belong to deleted
    // invoices drop out silently, and an empty input gives an empty list.
    core::Json list = core::Json::array();
    for (const auto& id : ids) list.push_back(id);
    return write_invoice_list(pool,
                              "id IN (SELECT value FROM json_each(?1)) AND (is_deleted = 0 OR is_deleted IS NULL)",
                              true, list.dump(), &ids);
}

core::JsonText list_invoices(db::Pool& pool, InvoiceList which, const std::string& key) {
    const char* live = "(is_deleted = 0 OR is_deleted IS NULL)";
    std::string where;
    // All leaves out the invoices of deleted patients, which DeletedPatients lists. The selections
    // by status and by patient do not look at whether the patient is deleted.
    switch (which) {
        case InvoiceList::All:
            where = std::string(live) + " AND patient_id NOT IN (SELECT id FROM patients WHERE is_deleted = 1)";
            break;
        case InvoiceList::ByStatus:
            where = std::string("status = ?1 AND ") + live;
            break;
        case InvoiceList::ByPatient:
            where = std::string("patient_id = ?1 AND ") + live;
            break;
        case InvoiceList::DeletedPatients:
            where = std::string(live) + " AND patient_id IN (SELECT id FROM patients WHERE is_deleted = 1)";
            break;
    }
    // Has to name exactly the cases whose condition above contains ?1.
    const bool keyed = which == InvoiceList::ByStatus || which == InvoiceList::ByPatient;
    return write_invoice_list(pool, where, keyed, key);
}

Json get_pending_billing_for_patient(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    const db::NaturalKey* key = db::natural_key_of_table("appointment_services");
    // One visibility condition serves both the fee sum and the service lines below, so that the
    // fee and its breakdown rest on the same rows. It refers to the alias aps, which both queries
    // must use.
    const std::string visible =
        key ? db::natural_key_visible_clause(*key, "aps") : std::string("COALESCE(aps.is_deleted, 0) = 0");
    // The fee is the sum of the visible service lines; with no fee among them the sum is NULL and
    // the visit's own fee applies, then 0. Lines that add up to 0 do give 0. A visit is left out
    // once a counting invoice names it, either directly or through a service item that refers to
    // it, so an invoice cancelled without live payments makes it billable again.
    auto st = conn->prepare(
        "SELECT a.id, a.date, a.appointment_type, s.name, CAST(COALESCE((SELECT SUM(aps.service_fee) FROM "
        "appointment_services aps WHERE aps.appointment_id = a.id AND " +
        visible +
        "), a.service_fee, 0) AS REAL) FROM appointments a LEFT JOIN services s ON a.service_id = s.id WHERE "
        "a.patient_id = ? AND a.status = 'completed' AND (a.is_deleted = 0 OR a.is_deleted IS NULL) AND NOT EXISTS "
        "(SELECT 1 FROM invoices inv WHERE " +
        invoice_counts_predicate("inv") +
        " AND (inv.appointment_id = a.id OR EXISTS (SELECT 1 FROM invoice_items ii WHERE ii.invoice_id = inv.id AND "
        "ii.item_type = 'service' AND ii.reference_id = a.id AND (ii.is_deleted = 0 OR ii.is_deleted IS NULL)))) "
        "ORDER BY a.date DESC, a.start_time DESC");
    st.bind(1, patient_id);
    Json rows = Json::array();
    while (st.step()) {
        Json r = Json::object();
        r["appointment_id"] = st.text(0);
        r["date"] = st.text(1);
        r["appointment_type"] = st.text(2);
        r["service_name"] = st.is_null(3) ? Json(nullptr) : Json(st.text(3));
        r["service_fee"] = st.real(4);
        // Remains for visits without materials; the others are overwritten in the last loop.
        r["materials_total"] = 0.0;
        rows.push_back(std::move(r));
    }
    // Covers all visits of the patient, pending or not; sums whose visit has no row are never
    // looked up. Each line is rounded up to the cent before adding, as line_total does: 3 at 0.335
    // adds 1.01, not 1.005.
    std::unordered_map<std::string, double> by_visit;
    auto m = conn->prepare(
        "SELECT u.appointment_id, CAST(COALESCE(u.quantity_used, 0) AS REAL), CAST(COALESCE(u.unit_cost, 0) AS REAL) "
        "FROM appointment_materials_used u JOIN appointments a ON a.id = u.appointment_id WHERE a.patient_id = ? AND "
        "(u.is_deleted = 0 OR u.is_deleted IS NULL)");
    m.bind(1, patient_id);
    while (m.step()) by_visit[m.text(0)] += line_total(m.real(1), m.real(2));
    // The visit's service lines, so that an invoice can name what was done:
    // the services chosen at booking or added at the visit, each with its fee,
    // in the order the visit lists them. One pass for all the patient's visits.
    std::unordered_map<std::string, Json> lines_by_visit;
    auto l = conn->prepare(
        "SELECT aps.appointment_id, aps.service_id, s.name, CAST(COALESCE(aps.service_fee, 0) AS REAL) FROM "
        "appointment_services aps JOIN appointments a ON a.id = aps.appointment_id LEFT JOIN services s ON s.id = "
        "aps.service_id WHERE a.patient_id = ? AND " +
        visible + " ORDER BY aps.order_index ASC, aps.added_at ASC, aps.id ASC");
    l.bind(1, patient_id);
    while (l.step()) {
        Json line = Json::object();
        line["service_id"] = l.text(1);
        line["service_name"] = l.is_null(2) ? Json(nullptr) : Json(l.text(2));
        line["service_fee"] = l.real(3);
        auto& list = lines_by_visit[l.text(0)];
        // The first line of a visit finds the null value that the map has just created, and turns
        // it into an array.
        if (list.is_null()) list = Json::array();
        list.push_back(std::move(line));
    }
    for (auto& r : rows) {
        const std::string id = r["appointment_id"].get<std::string>();
        auto it = by_visit.find(id);
        // The addends are cents already; this rounding removes the drift of adding them as
        // doubles.
        if (it != by_visit.end()) r["materials_total"] = round_cents(it->second);
        auto lines = lines_by_visit.find(id);
        // The array is moved out of the map, so it can be taken once per visit. A visit without
        // service lines gets an empty array rather than a missing key.
        r["service_lines"] = lines != lines_by_visit.end() ? std::move(lines->second) : Json::array();
    }
    return rows;
}

}  // namespace talvenora::billing
