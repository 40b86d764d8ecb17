/*
 * Lists, adds and removes the service lines of an appointment, and reports where a line set aside
 * disagrees in price with the visible ones. Reading uses SQL here, with clauses from the table's
 * natural key deciding which rows are visible or set aside. Adding and removing are handed to
 * functions held in services(), which require_service_line_writes checks before either is called.
 * The conflict report first compares fees service by service and looks at invoices when that finds
 * a difference.
 */
#include "scheduling/service_lines.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/ids.hpp"
#include "db/natural_key.hpp"

namespace talvenora::scheduling {

using core::Json;

namespace {

// Fees are doubles, so they are compared with a margin: 100.00 and 100.004 agree, 100.00 and
// 100.01 do not.
constexpr double kFeeTolerance = 0.005;
constexpr const char* kUnknownService = "Unknown Service";

const db::NaturalKey& line_key() {
    return *db::natural_key_of_table("appointment_services");
}

// A service with no row or a null name gets the placeholder, so a line pointing at it can still be
// shown.
std::string service_name(db::Connection& conn, const std::string& service_id) {
    auto st = conn.prepare("SELECT name FROM services WHERE id = ?");
    st.bind(1, service_id);
    if (!st.step() || st.is_null(0)) return kUnknownService;
    return st.text(0);
}

bool fees_agree(double a, double b) {
    return std::fabs(a - b) <= kFeeTolerance;
}

}  // namespace

Json to_json(const AppointmentService& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["appointment_id"] = s.appointment_id;
    j["service_id"] = s.service_id;
    j["service_name"] = s.service_name;
    j["service_fee"] = s.service_fee;
    j["order_index"] = s.order_index;
    j["added_at"] = s.added_at;
    j["added_by"] = s.added_by ? Json(*s.added_by) : Json(nullptr);
    return j;
}

Json to_json(const ServiceLineRemoval& r) {
    Json j = Json::object();
    j["sources_consumed"] = r.sources_consumed;
    j["quantity_released"] = r.quantity_released;
    j["provenance_rows"] = r.provenance_rows;
    return j;
}

// An array is first given the names in kNames by position, then decoded like an object, so the
// order of kNames is part of the input format. Another array length raises DecodeError.
AddServiceToAppointmentInput decode_add_service_input(const Json& value) {
    static const char* const kNames[] = {"appointment_id", "service_id", "service_fee", "added_by"};
    Json object = value;
    if (value.is_array()) {
        if (value.size() != 4) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) +
                                    ", expected struct AddServiceToAppointmentInput with 4 elements");
        }
        object = Json::object();
        for (std::size_t i = 0; i < 4; ++i) object[kNames[i]] = value[i];
    }
    core::Fields f(object);
    return {f.required<std::string>("appointment_id"), f.required<std::string>("service_id"),
            f.required<double>("service_fee"), f.optional<std::string>("added_by")};
}

std::vector<AppointmentService> get_appointment_services(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    std::vector<AppointmentService> out;
    {
        auto st = conn->prepare(
            "SELECT aps.id, aps.appointment_id, aps.service_id, aps.service_fee, aps.order_index, aps.added_at, "
            "aps.added_by FROM appointment_services aps WHERE aps.appointment_id = ? AND " +
            db::natural_key_visible_clause(line_key(), "aps") + " ORDER BY aps.order_index ASC, aps.id ASC");
        st.bind(1, appointment_id);
        while (st.step()) {
            // Covers columns 0 to 5; added_by, column 6, is left out because it may be null.
            for (int c = 0; c < 6; ++c) {
                if (st.is_null(c)) {
                    throw db::DbError("error occurred while decoding column \"" + st.column_name(c) +
                                      "\": unexpected null; try decoding as an `Option`");
                }
            }
            AppointmentService s;
            s.id = st.text(0);
            s.appointment_id = st.text(1);
            s.service_id = st.text(2);
            s.service_fee = st.real(3);
            s.order_index = static_cast<std::int32_t>(st.int64(4));
            s.added_at = st.text(5);
            s.added_by = st.optional_text(6);
            out.push_back(std::move(s));
        }
    }
    // Names are filled in after the block above has closed its statement, with one lookup per line
    // on the same connection.
    for (auto& s : out) s.service_name = service_name(*conn, s.service_id);
    return out;
}

// Both slots must be filled even though each command uses one, so adding and removing become
// available together.
void require_service_line_writes(const char* command) {
    if (!services().add_appointment_service || !services().remove_appointment_service) {
        throw core::refusal("COMMAND_NOT_FOUND", {command});
    }
}

// The id and the time of adding are made here and passed to the slot, which answers with the
// line's order index. The returned record is built from those values rather than read back from
// the table.
AppointmentService add_service_to_appointment(db::Pool& pool, const AddServiceToAppointmentInput& input) {
    require_service_line_writes("add_service_to_appointment");
    const auto& add = services().add_appointment_service;
    NewServiceLine line{db::new_prefixed_id("sk"), input.appointment_id, input.service_id,
                        input.service_fee,         core::rfc3339_now(),  input.added_by};
    std::optional<std::int32_t> order = add(pool, line);
    // No order index means the slot added no line, which is reported as the service already being
    // on the appointment.
    if (!order) throw core::refusal("SERVICE_ALREADY_APPOINTMENT");
    auto conn = pool.acquire();
    return {line.id, line.appointment_id, line.service_id, service_name(*conn, line.service_id), line.service_fee,
            *order,  line.added_at,       line.added_by};
}

ServiceLineRemoval remove_service_from_appointment(db::Pool& pool, const std::string& line_id) {
    require_service_line_writes("remove_service_from_appointment");
    const auto& remove = services().remove_appointment_service;
    return remove(pool, line_id);
}

Json to_json(const ServiceLineConflictReport& r) {
    Json j = Json::object();
    j["invoices_to_review"] = r.invoices_to_review;
    Json items = Json::array();
    for (const auto& c : r.items) {
        Json e = Json::object();
        e["service_id"] = c.service_id;
        e["service_name"] = c.service_name;
        e["kept_fees"] = c.kept_fees;
        e["kept_is_legacy"] = c.kept_is_legacy;
        e["set_aside_line_id"] = c.set_aside_line_id;
        e["set_aside_fee"] = c.set_aside_fee;
        items.push_back(std::move(e));
    }
    j["items"] = std::move(items);
    return j;
}

// Works in two stages on one connection: set-aside lines against visible lines of the same
// service, then invoices against the sum of the visible lines. A line set aside at 120 is reported
// when the visible fee is 100, but not when the visible fees are 100 and 120.
ServiceLineConflictReport get_service_line_conflicts(db::Pool& pool, const std::string& appointment_id) {
    const db::NaturalKey& key = line_key();
    ServiceLineConflictReport report;
    auto conn = pool.acquire();

    struct SetAside {
        std::string id, service_id;
        double fee;
        // Optional because the LEFT JOIN below keeps lines whose service row is missing.
        OptText name;
    };
    std::vector<SetAside> set_aside;
    {
        auto st = conn->prepare(
            "SELECT h.id, h.service_id, h.service_fee, s.name FROM appointment_services h LEFT JOIN services s ON "
            "s.id = h.service_id WHERE h.appointment_id = ? AND " +
            db::natural_key_set_aside_clause(key) + " ORDER BY s.name, h.id");
        st.bind(1, appointment_id);
        while (st.step()) set_aside.push_back({st.text(0), st.text(1), st.real(2), st.optional_text(3)});
    }
    // Prepared once and reset for each set-aside line. Ordering by id matters, since
    // kept_is_legacy is judged from the first row.
    auto visible = conn->prepare(
        "SELECT a.id, a.service_fee FROM appointment_services a WHERE a.appointment_id = ? AND a.service_id = ? AND " +
        db::natural_key_visible_clause(key, "a") + " ORDER BY a.id");
    for (const auto& line : set_aside) {
        visible.reset();
        visible.bind(1, appointment_id).bind(2, line.service_id);
        std::vector<std::pair<std::string, double>> kept;
        while (visible.step()) kept.emplace_back(visible.text(0), visible.real(1));
        // With no visible line of that service there is no fee to compare with, so the line is not
        // reported.
        if (kept.empty()) continue;
        bool agrees = false;
        // One visible line with an agreeing fee is enough to drop the set-aside line from the
        // report.
        for (const auto& k : kept) agrees = agrees || fees_agree(k.second, line.fee);
        if (agrees) continue;
        ServiceLineConflict c;
        c.service_id = line.service_id;
        c.service_name = line.name.value_or(kUnknownService);
        for (const auto& k : kept) c.kept_fees.push_back(k.second);
        // True when the visible line with the lowest id does not begin with the key's prefix.
        c.kept_is_legacy = kept.front().first.rfind(key.prefix, 0) != 0;
        c.set_aside_line_id = line.id;
        c.set_aside_fee = line.fee;
        report.items.push_back(std::move(c));
    }
    // Invoices are checked only when a fee conflict was found; otherwise both lists stay empty.
    if (report.items.empty()) return report;

    double visible_total = 0;
    {
        // The sum covers all visible lines of the appointment, not just the services in conflict.
        // COALESCE turns the null sum of no rows into 0.
        auto st = conn->prepare(
            "SELECT CAST(COALESCE(SUM(a.service_fee), 0) AS REAL) FROM appointment_services a WHERE a.appointment_id "
            "= ? AND " +
            db::natural_key_visible_clause(key, "a"));
        st.bind(1, appointment_id);
        if (st.step()) visible_total = st.real(0);
    }
    std::vector<std::pair<std::string, std::string>> invoices;
    {
        // Takes invoices that are not deleted and are either neither withdrawn nor cancelled or
        // have a payment that is not deleted. An invoice belongs to the appointment through its
        // own appointment_id or through a service item that refers to it. The numbered parameter
        // ?1 lets one bind serve both places.
        auto st = conn->prepare(
            "SELECT inv.id, inv.invoice_number FROM invoices inv WHERE (COALESCE(inv.is_deleted, 0) = 0 AND "
            "((COALESCE(inv.withdrawal, 0) = 0 AND inv.status <> 'cancelled') OR EXISTS (SELECT 1 FROM payments bw_p "
            "WHERE bw_p.invoice_id = inv.id AND COALESCE(bw_p.is_deleted, 0) = 0))) AND (inv.appointment_id = ?1 OR "
            "EXISTS ( SELECT 1 FROM invoice_items ii WHERE ii.invoice_id = inv.id AND ii.item_type = 'service' AND "
            "ii.reference_id = ?1 AND (ii.is_deleted = 0 OR ii.is_deleted IS NULL))) ORDER BY inv.id");
        st.bind(1, appointment_id);
        while (st.step()) invoices.emplace_back(st.text(0), st.text(1));
    }
    // Counts just the service items that refer to this appointment, so other items on a shared
    // invoice do not affect the comparison.
    auto billed = conn->prepare(
        "SELECT CAST(COALESCE(SUM(quantity * unit_price), 0) AS REAL) FROM invoice_items WHERE invoice_id = ? AND "
        "item_type = 'service' AND reference_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    for (const auto& [invoice_id, number] : invoices) {
        billed.reset();
        billed.bind(1, invoice_id).bind(2, appointment_id);
        double total = billed.step() ? billed.real(0) : 0;
        // With visible lines of 100 and 50, an invoice billing 130 is listed and one billing 150
        // is not. An invoice linked by appointment_id without matching service items totals 0, so
        // it is listed when the visible total is above the margin.
        if (!fees_agree(total, visible_total)) report.invoices_to_review.push_back(number);
    }
    return report;
}

}  // namespace talvenora::scheduling
