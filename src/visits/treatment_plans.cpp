/*
 * Ties appointments to treatment plan templates as numbered sessions and turns a template's
 * materials into planned ones on the visit. Attaching runs either as a command with its own write
 * scope or on the connection of a caller that is creating the appointment. Both ways check the
 * template, settle a session number, insert the link, plan materials unless the appointment is
 * closed, and record the changes on the same connection. The attach command and the list share one
 * SELECT and one row mapper, while patient progress is worked out from completed visits at each
 * call.
 */
#include "visits/treatment_plans.hpp"

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "platform/machine_id.hpp"
#include "visits/ledger.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

using core::CommandError;
using core::Json;

namespace {

constexpr const char* kTemplateGone = "This treatment plan template is no longer available. Refresh and pick another.";

// The column order is a contract with plan_link_json, which reads positions 0 to 9. Callers append
// their own WHERE, so the trailing space matters. The inner join drops a link whose template row
// is absent, but a template that is merely marked deleted still shows with its name.
const char* const kPlanLinkSelect =
    "SELECT atp.id, atp.appointment_id, atp.template_id, tpt.name, atp.session_number, tpt.expected_sessions, "
    "atp.is_final_session, atp.clinician_notes, atp.created_at, atp.updated_at FROM appointment_treatment_plans atp "
    "JOIN treatment_plan_templates tpt ON tpt.id = atp.template_id ";

// Expects a statement already stepped onto a row of kPlanLinkSelect. The final-session flag leaves
// as the stored integer, not as a JSON boolean.
Json plan_link_json(db::Statement& st) {
    Json j = Json::object();
    j["id"] = st.text(0);
    j["appointment_id"] = st.text(1);
    j["template_id"] = st.text(2);
    j["template_name"] = st.text(3);
    j["session_number"] = static_cast<std::int32_t>(st.int64(4));
    j["expected_sessions"] = static_cast<std::int32_t>(st.int64(5));
    j["is_final_session"] = static_cast<std::int32_t>(st.int64(6));
    j["clinician_notes"] = st.is_null(7) ? Json(nullptr) : Json(st.text(7));
    j["created_at"] = st.text(8);
    j["updated_at"] = st.text(9);
    return j;
}

// A NULL is_deleted counts as live, but a NULL is_active counts as inactive, so a template passes
// only with is_active exactly 1.
void require_template_available(db::Connection& conn, const std::string& template_id) {
    auto st = conn.prepare("SELECT COALESCE(is_deleted, 0), is_active FROM treatment_plan_templates WHERE id = ?");
    st.bind(1, template_id);
    // The step comes first in the chain, so the columns are read only when a row exists; an
    // unknown id is refused like a deleted one.
    if (!st.step() || st.int64(0) != 0 || st.is_null(1) || st.int64(1) != 1)
        throw core::refusal("TREATMENT_PLAN_TEMPLATE_NO_LONGER");
}

// Live links of the template on the patient's live appointments, whatever
// their status, plus one.
std::int32_t next_session_number(db::Connection& conn, const std::string& appointment_id,
                                 const std::string& template_id) {
    // The patient is found through the appointment's own row. If that row does not exist, the
    // subquery yields NULL, nothing matches and the result is 1. Links are counted and their
    // stored numbers ignored: a patient with links numbered 1 and 5 gets 3.
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM appointment_treatment_plans atp JOIN appointments a ON a.id = atp.appointment_id WHERE "
        "atp.template_id = ? AND (atp.is_deleted = 0 OR atp.is_deleted IS NULL) AND (a.is_deleted = 0 OR "
        "a.is_deleted IS NULL) AND a.patient_id = (SELECT patient_id FROM appointments WHERE id = ?)");
    st.bind(1, template_id).bind(2, appointment_id);
    return static_cast<std::int32_t>((st.step() ? st.int64(0) : 0) + 1);
}

}  // namespace

// The values fill the struct by position, so their order here has to follow the member order in
// the header.
AttachTreatmentPlanInput decode_attach_treatment_plan_input(const Json& value) {
    core::Fields f(value);
    return {f.required<std::string>("appointment_id"), f.required<std::string>("template_id"),
            f.optional<std::int32_t>("session_number"), f.optional<bool>("is_final_session"),
            f.optional<std::string>("clinician_notes")};
}

// An empty optional means "leave the column as it is" to update_appointment_treatment_plan, which
// is why nothing is required here.
UpdateAppointmentTreatmentPlanInput decode_update_treatment_plan_input(const Json& value) {
    core::Fields f(value);
    return {f.optional<std::int32_t>("session_number"), f.optional<bool>("is_final_session"),
            f.optional<std::string>("clinician_notes")};
}

// Runs on the caller's transaction and does not look at whether the appointment is closed; both
// callers test that first. They also pass the returned changes on to
// record_planned_material_change, as nothing is recorded here.
PlannedChanges plan_treatment_template_materials(db::Connection& conn, const std::string& appointment_id,
                                                 const std::string& template_id, const std::string& device_id) {
    struct Material {
        std::string item_id;
        double quantity = 0;
        std::optional<std::string> notes;
    };
    // The list is read in full, and the SELECT goes out of scope, before plan_template_share
    // starts working on the same connection.
    std::vector<Material> materials;
    {
        auto st = conn.prepare(
            "SELECT inventory_item_id, planned_quantity, notes FROM treatment_template_materials WHERE template_id = ? "
            "AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, template_id);
        while (st.step()) materials.push_back({st.text(0), st.real(1), st.optional_text(2)});
    }
    PlannedChanges changes;
    // All shares carry the template id as their source and add to the same changes object. A
    // template without live materials gives back an empty one, which is not an error.
    for (const auto& m : materials) {
        plan_template_share(conn, appointment_id, m.item_id, m.quantity, m.notes, "treatment_template", template_id,
                            device_id, changes);
    }
    return changes;
}

// A positive session number from the input is taken as given. A missing, zero or negative one is
// replaced by the patient's next number, so an input of 0 with two earlier live links becomes 3.
Json attach_treatment_plan_to_appointment(db::Pool& pool, const AttachTreatmentPlanInput& input) {
    std::int32_t session = 0;
    if (input.session_number && *input.session_number > 0) {
        session = *input.session_number;
    } else {
        // This connection belongs to the else branch and is let go before the write scope below is
        // opened.
        auto conn = pool.acquire();
        session = next_session_number(*conn, input.appointment_id, input.template_id);
    }
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    const int is_final = input.is_final_session.value_or(false) ? 1 : 0;
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        // Both checks come before the first insert, so a refusal here has written nothing.
        require_live_appointment(conn, input.appointment_id);
        require_template_available(conn, input.template_id);
        {
            // Test and insert are one statement: a live link of the same template on this
            // appointment makes the SELECT empty, and zero inserted rows become the refusal. A
            // link marked deleted does not block, so a template can be attached again after
            // removal. The two ids are bound twice, for the new row and for the test.
            auto st = conn.prepare(
                "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
                "is_final_session, clinician_notes, created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT "
                "EXISTS (SELECT 1 FROM appointment_treatment_plans WHERE appointment_id = ? AND template_id = ? AND "
                "(is_deleted = 0 OR is_deleted IS NULL))");
            st.bind(1, id).bind(2, input.appointment_id).bind(3, input.template_id);
            st.bind(4, static_cast<std::int64_t>(session)).bind(5, is_final).bind(6, input.clinician_notes);
            st.bind(7, now).bind(8, now).bind(9, input.appointment_id).bind(10, input.template_id);
            if (st.run() == 0) throw core::refusal("TREATMENT_PLAN_TEMPLATE_ALREADY_ATTACHED");
        }
        PlannedChanges planned;
        // A closed appointment still gets its link; planned just stays empty and is passed on as
        // such.
        if (!appointment_closed(conn, input.appointment_id)) {
            planned = plan_treatment_template_materials(conn, input.appointment_id, input.template_id, w->device_id());
        }
        // Mirrors the inserted row, with the same id and the same timestamp for both dates, so the
        // recorded change and the stored row agree.
        Json values = Json::object();
        values["id"] = id;
        values["appointment_id"] = input.appointment_id;
        values["template_id"] = input.template_id;
        values["session_number"] = session;
        values["is_final_session"] = is_final;
        values["clinician_notes"] = input.clinician_notes ? Json(*input.clinician_notes) : Json(nullptr);
        values["created_at"] = now;
        values["updated_at"] = now;
        w->record_update("appointment_treatment_plans", id, values);
        record_planned_material_change(conn, planned.planned, planned.sources, w->device_id());
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // Read back after the commit because the template's name and expected sessions come from the
    // join, not from the input.
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kPlanLinkSelect) + "WHERE atp.id = ?");
    st.bind(1, id);
    // The link is already committed at this point, so this refusal reports a failed read and
    // undoes nothing.
    if (!st.step()) throw core::refusal("QUERY_RETURNED_NO_ROWS");
    return plan_link_json(st);
}

// Runs one UPDATE per field given, all in one transaction.
void update_appointment_treatment_plan(db::Pool& pool, const std::string& link_id,
                                       const UpdateAppointmentTreatmentPlanInput& input) {
    const std::string now = core::rfc3339_now();
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    if (input.session_number) {
        auto st = conn.prepare("UPDATE appointment_treatment_plans SET session_number = ? WHERE id = ?");
        // Session numbers are stored from 1 upwards: 0 or -3 is written as 1.
        st.bind(1, static_cast<std::int64_t>(std::max(*input.session_number, 1))).bind(2, link_id);
        st.run();
    }
    if (input.is_final_session) {
        auto st = conn.prepare("UPDATE appointment_treatment_plans SET is_final_session = ? WHERE id = ?");
        st.bind(1, *input.is_final_session ? 1 : 0).bind(2, link_id);
        st.run();
    }
    // An empty string overwrites the notes with empty text; this path has no way to set the column
    // back to NULL.
    if (input.clinician_notes) {
        auto st = conn.prepare("UPDATE appointment_treatment_plans SET clinician_notes = ? WHERE id = ?");
        st.bind(1, *input.clinician_notes).bind(2, link_id);
        st.run();
    }
    {
        // Runs even when no field was given, so a call with an empty input still moves updated_at.
        auto st = conn.prepare("UPDATE appointment_treatment_plans SET updated_at = ? WHERE id = ?");
        st.bind(1, now).bind(2, link_id);
        st.run();
    }
    Json values = Json::object();
    values["session_number"] = input.session_number ? Json(*input.session_number) : Json(nullptr);
    values["is_final_session"] = input.is_final_session ? Json(*input.is_final_session) : Json(nullptr);
    values["clinician_notes"] = input.clinician_notes ? Json(*input.clinician_notes) : Json(nullptr);
    w->record_update("appointment_treatment_plans", link_id, values);
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
}

// Oldest link first. The appointment itself is not checked, so an unknown id gives an empty array
// instead of a refusal.
Json list_appointment_treatment_plans(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kPlanLinkSelect) +
                            "WHERE atp.appointment_id = ? AND (atp.is_deleted = 0 OR atp.is_deleted IS NULL) ORDER BY "
                            "atp.created_at ASC");
    st.bind(1, appointment_id);
    Json out = Json::array();
    while (st.step()) out.push_back(plan_link_json(st));
    return out;
}

Json get_patient_treatment_progress(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    // Gives one row per template that has a live link on a live appointment of the patient. Visits
    // that are not completed keep the template in the list but add nothing to the count, the last
    // date or the final flag. The subselect finds the latest completed visit, with the higher id
    // winning on equal dates. ?1 appears twice and is bound once.
    auto st = conn->prepare(
        "SELECT tpt.id, tpt.name, tpt.expected_sessions, SUM(CASE WHEN a.status = 'completed' THEN 1 ELSE 0 END) AS "
        "done, MAX(CASE WHEN a.status = 'completed' THEN a.date END) AS last_date, (SELECT a2.id FROM "
        "appointment_treatment_plans atp2 JOIN appointments a2 ON a2.id = atp2.appointment_id WHERE atp2.template_id "
        "= tpt.id AND a2.patient_id = ?1 AND a2.status = 'completed' AND (atp2.is_deleted = 0 OR atp2.is_deleted IS "
        "NULL) AND (a2.is_deleted = 0 OR a2.is_deleted IS NULL) ORDER BY a2.date DESC, a2.id DESC LIMIT 1), "
        "MAX(CASE WHEN a.status = 'completed' THEN atp.is_final_session ELSE 0 END) FROM appointment_treatment_plans "
        "atp JOIN appointments a ON a.id = atp.appointment_id JOIN treatment_plan_templates tpt ON tpt.id = "
        "atp.template_id WHERE a.patient_id = ?1 AND (atp.is_deleted = 0 OR atp.is_deleted IS NULL) AND "
        "(a.is_deleted = 0 OR a.is_deleted IS NULL) GROUP BY tpt.id, tpt.name, tpt.expected_sessions ORDER BY "
        "last_date DESC NULLS LAST");
    st.bind(1, patient_id);
    Json out = Json::array();
    while (st.step()) {
        const auto expected = static_cast<std::int32_t>(st.int64(2));
        const auto done = static_cast<std::int32_t>(st.int64(3));
        Json j = Json::object();
        j["template_id"] = st.text(0);
        j["template_name"] = st.text(1);
        j["expected_sessions"] = expected;
        j["completed_sessions"] = done;
        // Without a completed visit the MAX runs over NULLs alone, so both "last" fields are null,
        // and such templates sort to the end.
        j["last_session_date"] = st.is_null(4) ? Json(nullptr) : Json(st.text(4));
        j["last_session_appointment_id"] = st.is_null(5) ? Json(nullptr) : Json(st.text(5));
        // A completed session marked final ends the course early: 4 of 6 with the flag is
        // complete, 4 of 6 without it is not, and 6 of 6 is complete either way.
        j["is_complete"] = (st.int64(6) == 1 || done >= expected) ? 1 : 0;
        out.push_back(std::move(j));
    }
    return out;
}

// Neither begins nor commits; a refusal is thrown to the caller, who owns the transaction. The
// appointment row has to be inserted beforehand, because the session number is found through its
// patient.
void attach_treatment_plan_on_create(db::Connection& conn, const std::string& appointment_id,
                                     const std::string& template_id) {
    require_template_available(conn, template_id);
    // Counted before the insert below; afterwards the new link would count itself and a first
    // session would be numbered 2.
    const std::int32_t session = next_session_number(conn, appointment_id, template_id);
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    {
        auto st = conn.prepare(
            "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
            "is_final_session, created_at, updated_at) VALUES (?, ?, ?, ?, 0, ?, ?)");
        st.bind(1, id).bind(2, appointment_id).bind(3, template_id).bind(4, static_cast<std::int64_t>(session));
        st.bind(5, now).bind(6, now);
        st.run();
    }
    // There is no write scope here to supply the device id, so it is fetched directly.
    const std::string device_id = platform::get_device_id();
    PlannedChanges planned;
    // An appointment created already closed holds no reservation.
    if (!appointment_closed(conn, appointment_id)) {
        planned = plan_treatment_template_materials(conn, appointment_id, template_id, device_id);
    }
    Json values = Json::object();
    values["id"] = id;
    values["appointment_id"] = appointment_id;
    values["template_id"] = template_id;
    values["session_number"] = session;
    db::record_row_update(conn, "appointment_treatment_plans", id, device_id, values);
    record_planned_material_change(conn, planned.planned, planned.sources, device_id);
}

}  // namespace talvenora::visits
