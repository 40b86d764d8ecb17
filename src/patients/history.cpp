/*
 * Writes past appointments as JSON, each with its six lists of services, materials, plans,
 * prescriptions, invoices and records. The public functions build a selection from kSelection plus
 * conditions and hand it to run_history with numbered values; it reads the heads first, then
 * write_visit fills in the lists through statements prepared once per call. SQL text and values
 * are built side by side, so the order in which conditions are added decides the parameter
 * numbers. The paged form first counts over the newest 500 matches and then reads one page from
 * within them.
 */
#include "patients/history.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/json_writer.hpp"
#include "core/refusals.hpp"
#include "db/sqlite.hpp"
#include "patients/row_read.hpp"

namespace talvenora::patients {

using core::Json;

namespace {

// The appointments are read first, each joined to its patient by key: a
// CROSS JOIN keeps that order, so the latest visits come from the date index
// (or one patient's from the patient index) and only as many as the limit
// are read, instead of every live patient's appointments sorted whole.
const char* const kSelection =
    "SELECT a.id AS appointment_id, a.patient_id, (p.first_name || ' ' || p.last_name) AS patient_name, "
    "a.date AS appointment_date, a.start_time AS appointment_time, a.status, a.appointment_type, a.notes, "
    "a.cancellation_reason FROM appointments a CROSS JOIN patients p ON p.id = a.patient_id AND "
    "(p.is_deleted = 0 OR p.is_deleted IS NULL)";

// A service line shows once per (appointment, service) when two computers
// added the same service independently: lines with a creation-key id ("sk-")
// give way to an ordinary line or to a smaller creation-key id.
const char* const kServiceVisible =
    "(COALESCE(aps.is_deleted, 0) = 0 AND (NOT substr(aps.id, 1, 3) = 'sk-' OR NOT EXISTS (SELECT 1 FROM "
    "appointment_services nk_o_aps WHERE nk_o_aps.appointment_id = aps.appointment_id AND nk_o_aps.service_id = "
    "aps.service_id AND COALESCE(nk_o_aps.is_deleted, 0) = 0 AND (NOT substr(nk_o_aps.id, 1, 3) = 'sk-' OR "
    "nk_o_aps.id < aps.id))))";

// How a list's column is read and written; the reads refuse a value of
// another storage type as the patient records do.
enum class Kind { Text, OptText, I32, F64, OptF64 };
// One output field: the JSON key and how to read the value. Its place in the list is also its
// column number in the statement.
struct Column {
    const char* key;
    Kind kind;
};

// c is the zero-based result column. The Kind decides both the check on the stored value and the
// JSON form, so it must fit what the statement selects.
void write_column(core::JsonWriter& w, const db::Statement& r, int c, Kind kind) {
    switch (kind) {
        case Kind::Text:
            write_row_text(w, r, c);
            break;
        case Kind::OptText:
            write_row_opt_text(w, r, c);
            break;
        case Kind::I32:
            w.integer(row_i32(r, c));
            break;
        case Kind::F64:
            w.number(row_f64(r, c));
            break;  // not finite: null
        case Kind::OptF64:
            w.number(row_opt_f64(r, c));
            break;
    }
}

// One of an appointment's six lists: its key, its statement (the appointment's
// id bound to the one parameter) and its columns in record order.
struct DetailList {
    const char* key;
    std::string sql;
    std::vector<Column> columns;
};

// Built on the first call and shared from then on; callers get a reference to unchanging data.
// Each columns list must follow its SELECT order exactly, as write_visit pairs them by position:
// in "invoices", balance_due is entry 4 and reads the computed fifth column, so a total of 120
// with amount_paid NULL gives 120. Each statement also needs exactly one parameter, the
// appointment id.
const std::vector<DetailList>& detail_lists() {
    static const std::vector<DetailList> lists = {
        {"services",
         std::string("SELECT aps.id, aps.service_id, s.name AS service_name, 1 AS quantity, aps.service_fee AS "
                     "price_at_time FROM appointment_services aps JOIN services s ON s.id = aps.service_id WHERE "
                     "aps.appointment_id = ? AND ") +
             kServiceVisible + " ORDER BY aps.added_at ASC, aps.id ASC",
         {{"id", Kind::Text},
          {"service_id", Kind::Text},
          {"service_name", Kind::Text},
          {"quantity", Kind::I32},
          {"price_at_time", Kind::F64}}},
        {"materials_used",
         "SELECT amu.id, amu.item_id, ii.name AS item_name, ii.unit AS item_unit, amu.quantity_used FROM "
         "appointment_materials_used amu JOIN inventory_items ii ON ii.id = amu.item_id WHERE amu.appointment_id = ? "
         "AND (amu.is_deleted = 0 OR amu.is_deleted IS NULL) ORDER BY amu.created_at ASC",
         {{"id", Kind::Text},
          {"item_id", Kind::Text},
          {"item_name", Kind::Text},
          {"item_unit", Kind::Text},
          {"quantity_used", Kind::F64}}},
        {"treatment_plans",
         "SELECT atp.id, atp.template_id, tpt.name AS template_name, atp.session_number, tpt.expected_sessions, "
         "atp.is_final_session, atp.clinician_notes FROM appointment_treatment_plans atp JOIN "
         "treatment_plan_templates tpt ON tpt.id = atp.template_id WHERE atp.appointment_id = ? AND (atp.is_deleted "
         "= 0 OR atp.is_deleted IS NULL) ORDER BY atp.created_at ASC",
         {{"id", Kind::Text},
          {"template_id", Kind::Text},
          {"template_name", Kind::Text},
          {"session_number", Kind::I32},
          {"expected_sessions", Kind::I32},
          {"is_final_session", Kind::I32},
          {"clinician_notes", Kind::OptText}}},
        {"prescriptions",
         "SELECT ap.id, ap.template_id, pt.name AS template_name, ap.dosage_override, ap.frequency_override, "
         "ap.duration_override, ap.dispensed_quantity, ap.clinician_notes, ap.issued_at FROM "
         "appointment_prescriptions ap JOIN prescription_templates pt ON pt.id = ap.template_id WHERE "
         "ap.appointment_id = ? AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) ORDER BY ap.created_at ASC",
         {{"id", Kind::Text},
          {"template_id", Kind::Text},
          {"template_name", Kind::Text},
          {"dosage_override", Kind::OptText},
          {"frequency_override", Kind::OptText},
          {"duration_override", Kind::OptText},
          {"dispensed_quantity", Kind::OptF64},
          {"clinician_notes", Kind::OptText},
          {"issued_at", Kind::Text}}},
        {"invoices",
         "SELECT id, invoice_number, status, total AS total_amount, (total - COALESCE(amount_paid, 0)) AS "
         "balance_due, issue_date AS issued_at, currency FROM invoices WHERE appointment_id = ? AND (is_deleted = 0 "
         "OR is_deleted IS NULL) ORDER BY created_at ASC",
         {{"id", Kind::Text},
          {"invoice_number", Kind::Text},
          {"status", Kind::Text},
          {"total_amount", Kind::F64},
          {"balance_due", Kind::F64},
          {"issued_at", Kind::OptText},
          {"currency", Kind::OptText}}},
        {"records",
         "SELECT id, record_type, title, content, created_at FROM records WHERE appointment_id = ? AND (is_deleted = "
         "0 OR is_deleted IS NULL) ORDER BY created_at ASC",
         {{"id", Kind::Text},
          {"record_type", Kind::Text},
          {"title", Kind::Text},
          {"content", Kind::Text},
          {"created_at", Kind::Text}}},
    };
    return lists;
}

// The six list statements of one history read, each prepared once on one
// connection and reused for every appointment.
class Statements {
public:
    explicit Statements(db::Connection& conn) : conn_(conn) {}
    // The SQL text is the key. A cached statement is reset before it is handed out, since SQLite
    // does not accept new bindings on one that has been stepped and not reset. The reference stays
    // good while others are added, because a map does not move its entries, but asking for the
    // same text again ends the earlier read.
    db::Statement& get(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it == cache_.end()) return cache_.emplace(sql, conn_.prepare(sql)).first->second;
        it->second.reset();
        return it->second;
    }

private:
    // Only borrowed: the connection must outlive this object and the statements it holds.
    db::Connection& conn_;
    std::map<std::string, db::Statement> cache_;
};

// The nine appointment fields of one selected row.
struct Head {
    // Owns its texts, so it stays usable after the selection's statement and connection are gone.
    std::string appointment_id, patient_id, patient_name, appointment_date;
    std::optional<std::string> appointment_time;
    std::string status, appointment_type;
    std::optional<std::string> notes, cancellation_reason;
};

// Positions 0 to 8 follow the columns of kSelection; the two must change together.
Head read_head(const db::Statement& a) {
    Head h;
    h.appointment_id = row_text(a, 0);
    h.patient_id = row_text(a, 1);
    h.patient_name = row_text(a, 2);
    h.appointment_date = row_text(a, 3);
    h.appointment_time = row_opt_text(a, 4);
    h.status = row_text(a, 5);
    h.appointment_type = row_text(a, 6);
    h.notes = row_opt_text(a, 7);
    h.cancellation_reason = row_opt_text(a, 8);
    return h;
}

// One appointment with its six lists, each read by its own statement.
void write_visit(core::JsonWriter& w, Statements& statements, const Head& h) {
    w.begin_object();
    w.key("appointment_id").string(h.appointment_id);
    w.key("patient_id").string(h.patient_id);
    w.key("patient_name").string(h.patient_name);
    w.key("appointment_date").string(h.appointment_date);
    w.key("appointment_time").string(h.appointment_time);
    w.key("status").string(h.status);
    w.key("appointment_type").string(h.appointment_type);
    w.key("notes").string(h.notes);
    w.key("cancellation_reason").string(h.cancellation_reason);
    // Every visit runs all six statements, so 500 visits mean 3,000 runs, but just six prepares. A
    // list without rows is still written, as an empty array.
    for (const DetailList& list : detail_lists()) {
        db::Statement& st = statements.get(list.sql);
        // Replaces the previous visit's id, which a reset alone would leave bound.
        st.bind(1, h.appointment_id);
        w.key(list.key).begin_array();
        while (st.step()) {
            w.begin_object();
            // The loop runs over the described columns, not the statement's, so a selected column
            // without an entry would be left out of the output.
            for (std::size_t c = 0; c < list.columns.size(); ++c) {
                w.key(list.columns[c].key);
                write_column(w, st, static_cast<int>(c), list.columns[c].kind);
            }
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

// Runs the selection, then writes each appointment in order. The selection's
// rows are read out first so its connection is free again.
core::JsonText run_history(db::Pool& pool, const std::string& sql, const std::vector<std::pair<int, Json>>& binds) {
    // The heads are gathered in the selection's order, and the output keeps it. The block gives
    // the connection back before the second one is taken, so this call does not hold two at once.
    std::vector<Head> heads;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        for (const auto& [index, value] : binds) {
            // Values come as JSON so that one list can carry both texts and whole numbers;
            // whatever is not a string is read as a 64-bit integer.
            if (value.is_string()) {
                st.bind(index, value.get<std::string>());
            } else {
                st.bind(index, value.get<std::int64_t>());
            }
        }
        while (st.step()) heads.push_back(read_head(st));
    }
    core::JsonWriter w;
    w.begin_array();
    // With no visits the second connection is not taken and the result is "[]".
    if (!heads.empty()) {
        auto conn = pool.acquire();
        // Declared after conn, so the cached statements are destroyed before the connection goes
        // back to the pool.
        Statements statements(*conn);
        for (const auto& head : heads) write_visit(w, statements, head);
    }
    w.end_array();
    return w.take();
}

}  // namespace

// Brings a request into 1 to 500: absent gives 100, 0 or -5 gives 1, 9000 gives 500. A negative
// number must not reach the SQL, where SQLite takes a negative LIMIT as no limit.
std::int64_t history_limit(const std::optional<std::int64_t>& requested) {
    if (!requested) return 100;
    if (*requested < 1) return 1;
    if (*requested > 500) return 500;
    return *requested;
}

// Takes all live visits of the one patient, newest first; unlike the lists below it sets no limit.
core::JsonText get_patient_history(db::Pool& pool, const std::string& patient_id) {
    return run_history(pool,
                       std::string(kSelection) +
                           " WHERE a.patient_id = ? AND (a.is_deleted = 0 OR a.is_deleted IS NULL) ORDER BY a.date "
                           "DESC, a.start_time DESC",
                       {{1, Json(patient_id)}});
}

namespace {

// The conditions a filter puts on the appointments `a`, with their bound values in order.
std::string history_where(const HistoryFilter& f, std::vector<std::pair<int, Json>>& binds, int& next) {
    // Comes first and is always present, so each later condition can start with AND.
    std::string sql = " (a.is_deleted = 0 OR a.is_deleted IS NULL) ";
    // SQLite numbers a plain "?" one above the highest so far, and next counts along: with a
    // patient and date_from given, they become 1 and 2, and next is left at 3 for the caller. Each
    // "?" added here needs its bind in the same step, or the later values land on the wrong
    // parameters.
    if (f.patient_id) {
        sql += " AND a.patient_id = ?";
        binds.emplace_back(next++, *f.patient_id);
    }
    // EXISTS rather than a join, so that a visit with two matching plans is still selected once.
    if (f.treatment_template_id) {
        sql +=
            " AND EXISTS (SELECT 1 FROM appointment_treatment_plans atp WHERE atp.appointment_id = a.id AND "
            "(atp.is_deleted = 0 OR atp.is_deleted IS NULL) AND atp.template_id = ?) ";
        binds.emplace_back(next++, *f.treatment_template_id);
    }
    if (f.prescription_template_id) {
        sql +=
            " AND EXISTS (SELECT 1 FROM appointment_prescriptions ap WHERE ap.appointment_id = a.id AND "
            "(ap.is_deleted = 0 OR ap.is_deleted IS NULL) AND ap.template_id = ?) ";
        binds.emplace_back(next++, *f.prescription_template_id);
    }
    // Both ends are included: a visit dated exactly date_from or date_to matches.
    if (f.date_from) {
        sql += " AND a.date >= ?";
        binds.emplace_back(next++, *f.date_from);
    }
    if (f.date_to) {
        sql += " AND a.date <= ?";
        binds.emplace_back(next++, *f.date_to);
    }
    return sql;
}

// The search over one visit: its patient's name, its notes, or the title or
// content of one of its live clinical notes holds the folded text (bound
// once, as ?N). The name is looked up among the patients whose name holds
// it, gathered once per statement rather than once per visit.
std::string history_search(int n) {
    // Both sides are folded, and instr looks for the text as it stands, so "%" and "_" in a search
    // have no special meaning as they would with LIKE. The number n appears in four places but is
    // bound once.
    const std::string needle = "casefold(?" + std::to_string(n) + ")";
    // The patient lookup needs no test for deleted patients, because the join in kSelection has
    // already dropped their visits. COALESCE turns missing notes into an empty text, which keeps
    // the comparison from becoming NULL.
    return " AND (a.patient_id IN (SELECT id FROM patients WHERE instr(casefold(first_name || ' ' || last_name), " +
           needle + ") > 0) OR instr(casefold(COALESCE(a.notes, '')), " + needle +
           ") > 0 OR EXISTS (SELECT 1 FROM records r WHERE r.appointment_id = a.id AND (r.is_deleted = 0 OR "
           "r.is_deleted IS NULL) AND (instr(casefold(COALESCE(r.title, '')), " +
           needle + ") > 0 OR instr(casefold(COALESCE(r.content, '')), " + needle + ") > 0)))";
}

void bind_all(db::Statement& st, const std::vector<std::pair<int, Json>>& binds) {
    for (const auto& [index, value] : binds) {
        if (value.is_string()) {
            st.bind(index, value.get<std::string>());
        } else {
            st.bind(index, value.get<std::int64_t>());
        }
    }
}

// The statement must give a row even when nothing matches, as a COUNT(*) without GROUP BY does
// with 0, since column 0 is read without looking at the result of step.
std::int64_t count_of(db::Connection& conn, const std::string& sql, const std::vector<std::pair<int, Json>>& binds) {
    auto st = conn.prepare(sql);
    bind_all(st, binds);
    st.step();
    return st.int64(0);
}

}  // namespace

core::JsonText list_appointment_history(db::Pool& pool, const HistoryFilter& f) {
    std::vector<std::pair<int, Json>> binds;
    int next = 1;
    std::string sql = std::string(kSelection) + " WHERE " + history_where(f, binds, next);
    // This "?" follows the filter's conditions, so it takes the number that next holds now; adding
    // text with a parameter after it would need a further bind in the same order.
    sql += " ORDER BY a.date DESC, a.start_time DESC LIMIT ?";
    binds.emplace_back(next++, Json(history_limit(f.limit)));
    return run_history(pool, sql, binds);
}

core::JsonText list_appointment_history_page(db::Pool& pool, const HistoryFilter& f,
                                             const std::optional<std::string>& search, std::int64_t offset) {
    if (offset < 0) throw core::refusal("PAGE_LIMIT_OFFSET_NEGATIVE");
    std::vector<std::pair<int, Json>> binds;
    int next = 1;
    const std::string where = history_where(f, binds, next);
    // Copied before the search text is added: the count without the search has one parameter fewer
    // and must not be given that value.
    const std::vector<std::pair<int, Json>> unsearched_binds = binds;
    std::string chosen = where;
    // An empty search text counts as no search, so the condition is left out and the unsearched
    // count equals the total.
    const bool searched = search && !search->empty();
    if (searched) {
        chosen += history_search(next);
        binds.emplace_back(next++, *search);
    }

    // The visits a page can show are the newest 500 that match, as the whole
    // list reads at most; the counts cover those, so that they cost the same
    // at any practice's size.
    const std::string newest = std::string(kSelection) + " WHERE ";
    // A request of 500 passes history_limit unchanged, so this follows the same upper bound if
    // that is lowered.
    const std::string order = " ORDER BY a.date DESC, a.start_time DESC LIMIT " + std::to_string(history_limit(500));
    std::int64_t unsearched = 0;
    std::int64_t total = 0;
    std::string statuses;
    std::int64_t services = 0, treatments = 0, prescriptions = 0, notes = 0;
    {
        auto conn = pool.acquire();
        // One statement gives all the counts. MATERIALIZED makes SQLite work out the chosen visits
        // once for the several places that read them. Each count repeats the joins and live-row
        // conditions of the matching list in detail_lists, so that it agrees with the lines shown;
        // a change to one belongs in the other. With 800 matches, total is 500.
        auto st = conn->prepare(
            "WITH chosen AS MATERIALIZED (" + newest + chosen + order +
            ") SELECT (SELECT COUNT(*) FROM chosen), (SELECT json_group_object(status, n) FROM (SELECT status, "
            "COUNT(*) AS n FROM chosen GROUP BY status ORDER BY status)), (SELECT COUNT(*) FROM appointment_services "
            "aps JOIN services s ON s.id = aps.service_id WHERE aps.appointment_id IN (SELECT appointment_id FROM "
            "chosen) AND " +
            kServiceVisible +
            "), (SELECT COUNT(*) FROM appointment_treatment_plans atp JOIN treatment_plan_templates tpt ON tpt.id = "
            "atp.template_id WHERE atp.appointment_id IN (SELECT appointment_id FROM chosen) AND (atp.is_deleted = 0 "
            "OR atp.is_deleted IS NULL)), (SELECT COUNT(*) FROM appointment_prescriptions ap JOIN "
            "prescription_templates pt ON pt.id = ap.template_id WHERE ap.appointment_id IN (SELECT appointment_id "
            "FROM chosen) AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL)), (SELECT COUNT(*) FROM records r WHERE "
            "r.appointment_id IN (SELECT appointment_id FROM chosen) AND (r.is_deleted = 0 OR r.is_deleted IS NULL))");
        bind_all(st, binds);
        // The outer SELECT has no FROM and so gives exactly one row. With no visits the counts are
        // 0 and json_group_object gives "{}", which still reads as a text.
        st.step();
        total = st.int64(0);
        statuses = row_text(st, 1);
        services = st.int64(2);
        treatments = st.int64(3);
        prescriptions = st.int64(4);
        notes = st.int64(5);
        // The number of visits under the same filter without the search, also at most 500, which
        // lets a reader set it against total. It needs a second query only when there was a
        // search.
        unsearched = searched
                         ? count_of(*conn, "SELECT COUNT(*) FROM (" + newest + where + order + ")", unsearched_binds)
                         : total;
    }

    std::vector<std::pair<int, Json>> page_binds = binds;
    // The page may not reach past the newest 500: with total 500, offset 450 and a limit of 100,
    // only 50 are asked for, although older matches exist. A difference of 0 or less is possible
    // here, but the test below then skips the query.
    page_binds.emplace_back(next, Json(std::min(history_limit(f.limit), total - offset)));
    // The search reuses its number, so plain counting in the text would be hard to follow; limit
    // and offset are therefore written with explicit numbers, next and next + 1.
    page_binds.emplace_back(next + 1, Json(offset));
    // An offset at or past the end gives an empty page, not an error: total 40 with offset 40
    // gives "[]", and the counts are still returned. The ordering must stay the same as in the
    // counted selection, or the offset would point into a different list.
    const core::JsonText visits = total == 0 || offset >= total
                                      ? core::JsonText{"[]"}
                                      : run_history(pool,
                                                    std::string(kSelection) + " WHERE " + chosen +
                                                        " ORDER BY a.date DESC, a.start_time DESC LIMIT ?" +
                                                        std::to_string(next) + " OFFSET ?" + std::to_string(next + 1),
                                                    page_binds);

    core::JsonWriter w;
    // The visits are already finished JSON and go in unquoted, as do the statuses below, which
    // SQLite built as an object such as {"done":3}.
    w.begin_object().key("visits").raw(visits.text);
    w.key("total").integer(total).key("offset").integer(offset).key("unsearched").integer(unsearched);
    w.key("counts").begin_object();
    w.key("services").integer(services).key("treatments").integer(treatments);
    w.key("prescriptions").integer(prescriptions).key("notes").integer(notes);
    w.key("statuses").raw(statuses);
    w.end_object().end_object();
    return w.take();
}

}  // namespace talvenora::patients
