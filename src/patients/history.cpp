#include "patients/history.hpp"

#include <cmath>
#include <map>
#include <vector>

#include "db/sqlite.hpp"
#include "patients/row_read.hpp"

namespace talvenora::patients {

using core::Json;

namespace {

const char* const kSelection =
    "SELECT a.id AS appointment_id, a.patient_id, (p.first_name || ' ' || p.last_name) AS patient_name, "
    "a.date AS appointment_date, a.start_time AS appointment_time, a.status, a.appointment_type, a.notes, "
    "a.cancellation_reason FROM appointments a JOIN patients p ON p.id = a.patient_id AND "
    "(p.is_deleted = 0 OR p.is_deleted IS NULL)";

// A service line shows once per (appointment, service) when two computers
// added the same service independently: lines with a creation-key id ("sk-")
// give way to an ordinary line or to a smaller creation-key id.
const char* const kServiceVisible =
    "(COALESCE(aps.is_deleted, 0) = 0 AND (NOT substr(aps.id, 1, 3) = 'sk-' OR NOT EXISTS (SELECT 1 FROM "
    "appointment_services nk_o_aps WHERE nk_o_aps.appointment_id = aps.appointment_id AND nk_o_aps.service_id = "
    "aps.service_id AND COALESCE(nk_o_aps.is_deleted, 0) = 0 AND (NOT substr(nk_o_aps.id, 1, 3) = 'sk-' OR "
    "nk_o_aps.id < aps.id))))";

Json opt_text(const db::Statement& r, int c) {
    auto v = row_opt_text(r, c);
    return v ? Json(*v) : Json(nullptr);
}

Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json opt_number(const db::Statement& r, int c) {
    auto v = row_opt_f64(r, c);
    return v ? number(*v) : Json(nullptr);
}

// The six list statements of one history read, each prepared once on one
// connection and reused for every appointment.
class Statements {
public:
    explicit Statements(db::Connection& conn) : conn_(conn) {}
    db::Statement& get(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it == cache_.end()) return cache_.emplace(sql, conn_.prepare(sql)).first->second;
        it->second.reset();
        return it->second;
    }

private:
    db::Connection& conn_;
    std::map<std::string, db::Statement> cache_;
};

template <class RowFn>
Json collect(Statements& statements, const std::string& sql, const std::string& appointment_id, RowFn fn) {
    db::Statement& st = statements.get(sql);
    st.bind(1, appointment_id);
    Json out = Json::array();
    while (st.step()) out.push_back(fn(st));
    return out;
}

// The nine appointment fields of one selected row.
Json read_head(const db::Statement& a) {
    Json j = Json::object();
    j["appointment_id"] = row_text(a, 0);
    j["patient_id"] = row_text(a, 1);
    j["patient_name"] = row_text(a, 2);
    j["appointment_date"] = row_text(a, 3);
    j["appointment_time"] = opt_text(a, 4);
    j["status"] = row_text(a, 5);
    j["appointment_type"] = row_text(a, 6);
    j["notes"] = opt_text(a, 7);
    j["cancellation_reason"] = opt_text(a, 8);
    return j;
}

// Completes one appointment with its six lists, each read by its own statement.
Json load_history_details(Statements& statements, Json j) {
    const std::string id = j["appointment_id"].get<std::string>();
    j["services"] = collect(
        statements,
        std::string("SELECT aps.id, aps.service_id, s.name AS service_name, 1 AS quantity, aps.service_fee AS "
                    "price_at_time FROM appointment_services aps JOIN services s ON s.id = aps.service_id WHERE "
                    "aps.appointment_id = ? AND ") +
            kServiceVisible + " ORDER BY aps.added_at ASC, aps.id ASC",
        id, [](const db::Statement& r) {
            Json s = Json::object();
            s["id"] = row_text(r, 0);
            s["service_id"] = row_text(r, 1);
            s["service_name"] = row_text(r, 2);
            s["quantity"] = row_i32(r, 3);
            s["price_at_time"] = number(row_f64(r, 4));
            return s;
        });
    j["materials_used"] = collect(
        statements,
        "SELECT amu.id, amu.item_id, ii.name AS item_name, ii.unit AS item_unit, amu.quantity_used FROM "
        "appointment_materials_used amu JOIN inventory_items ii ON ii.id = amu.item_id WHERE amu.appointment_id = ? "
        "AND (amu.is_deleted = 0 OR amu.is_deleted IS NULL) ORDER BY amu.created_at ASC",
        id, [](const db::Statement& r) {
            Json m = Json::object();
            m["id"] = row_text(r, 0);
            m["item_id"] = row_text(r, 1);
            m["item_name"] = row_text(r, 2);
            m["item_unit"] = row_text(r, 3);
            m["quantity_used"] = number(row_f64(r, 4));
            return m;
        });
    j["treatment_plans"] = collect(
        statements,
        "SELECT atp.id, atp.template_id, tpt.name AS template_name, atp.session_number, tpt.expected_sessions, "
        "atp.is_final_session, atp.clinician_notes FROM appointment_treatment_plans atp JOIN treatment_plan_templates "
        "tpt ON tpt.id = atp.template_id WHERE atp.appointment_id = ? AND (atp.is_deleted = 0 OR atp.is_deleted IS "
        "NULL) ORDER BY atp.created_at ASC",
        id, [](const db::Statement& r) {
            Json t = Json::object();
            t["id"] = row_text(r, 0);
            t["template_id"] = row_text(r, 1);
            t["template_name"] = row_text(r, 2);
            t["session_number"] = row_i32(r, 3);
            t["expected_sessions"] = row_i32(r, 4);
            t["is_final_session"] = row_i32(r, 5);
            t["clinician_notes"] = opt_text(r, 6);
            return t;
        });
    j["prescriptions"] = collect(
        statements,
        "SELECT ap.id, ap.template_id, pt.name AS template_name, ap.dosage_override, ap.frequency_override, "
        "ap.duration_override, ap.dispensed_quantity, ap.clinician_notes, ap.issued_at FROM appointment_prescriptions "
        "ap JOIN prescription_templates pt ON pt.id = ap.template_id WHERE ap.appointment_id = ? AND (ap.is_deleted = "
        "0 OR ap.is_deleted IS NULL) ORDER BY ap.created_at ASC",
        id, [](const db::Statement& r) {
            Json p = Json::object();
            p["id"] = row_text(r, 0);
            p["template_id"] = row_text(r, 1);
            p["template_name"] = row_text(r, 2);
            p["dosage_override"] = opt_text(r, 3);
            p["frequency_override"] = opt_text(r, 4);
            p["duration_override"] = opt_text(r, 5);
            p["dispensed_quantity"] = opt_number(r, 6);
            p["clinician_notes"] = opt_text(r, 7);
            p["issued_at"] = row_text(r, 8);
            return p;
        });
    j["invoices"] = collect(
        statements,
        "SELECT id, invoice_number, status, total AS total_amount, (total - COALESCE(amount_paid, 0)) AS balance_due, "
        "issue_date AS issued_at, currency FROM invoices WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted "
        "IS NULL) ORDER BY created_at ASC",
        id, [](const db::Statement& r) {
            Json i = Json::object();
            i["id"] = row_text(r, 0);
            i["invoice_number"] = row_text(r, 1);
            i["status"] = row_text(r, 2);
            i["total_amount"] = number(row_f64(r, 3));
            i["balance_due"] = number(row_f64(r, 4));
            i["issued_at"] = opt_text(r, 5);
            i["currency"] = opt_text(r, 6);
            return i;
        });
    j["records"] = collect(
        statements,
        "SELECT id, record_type, title, content, created_at FROM records WHERE appointment_id = ? AND (is_deleted = 0 "
        "OR is_deleted IS NULL) ORDER BY created_at ASC",
        id, [](const db::Statement& r) {
            Json rec = Json::object();
            rec["id"] = row_text(r, 0);
            rec["record_type"] = row_text(r, 1);
            rec["title"] = row_text(r, 2);
            rec["content"] = row_text(r, 3);
            rec["created_at"] = row_text(r, 4);
            return rec;
        });
    return j;
}

// Runs the selection, then completes each appointment in order. The
// selection's rows are read out first so its connection is free again.
Json run_history(db::Pool& pool, const std::string& sql, const std::vector<std::pair<int, Json>>& binds) {
    std::vector<Json> heads;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        for (const auto& [index, value] : binds) {
            if (value.is_string()) {
                st.bind(index, value.get<std::string>());
            } else {
                st.bind(index, value.get<std::int64_t>());
            }
        }
        while (st.step()) heads.push_back(read_head(st));
    }
    Json out = Json::array();
    if (heads.empty()) return out;
    auto conn = pool.acquire();
    Statements statements(*conn);
    for (auto& head : heads) out.push_back(load_history_details(statements, std::move(head)));
    return out;
}

}  // namespace

std::int64_t history_limit(const std::optional<std::int64_t>& requested) {
    if (!requested) return 100;
    if (*requested < 1) return 1;
    if (*requested > 500) return 500;
    return *requested;
}

Json get_patient_history(db::Pool& pool, const std::string& patient_id) {
    return run_history(pool,
                       std::string(kSelection) +
                           " WHERE a.patient_id = ? AND (a.is_deleted = 0 OR a.is_deleted IS NULL) ORDER BY a.date "
                           "DESC, a.start_time DESC",
                       {{1, Json(patient_id)}});
}

Json list_appointment_history(db::Pool& pool, const HistoryFilter& f) {
    std::string sql = std::string(kSelection) + " WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) ";
    std::vector<std::pair<int, Json>> binds;
    int next = 1;
    if (f.patient_id) {
        sql += " AND a.patient_id = ?";
        binds.emplace_back(next++, *f.patient_id);
    }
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
    if (f.date_from) {
        sql += " AND a.date >= ?";
        binds.emplace_back(next++, *f.date_from);
    }
    if (f.date_to) {
        sql += " AND a.date <= ?";
        binds.emplace_back(next++, *f.date_to);
    }
    sql += " ORDER BY a.date DESC, a.start_time DESC LIMIT ?";
    binds.emplace_back(next++, Json(history_limit(f.limit)));
    return run_history(pool, sql, binds);
}

}  // namespace talvenora::patients
