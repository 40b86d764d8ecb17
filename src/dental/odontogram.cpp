/*
 * Charts findings on a patient's teeth and keeps superseded ones as resolved rows. A new finding
 * is validated, inserted, read back and recorded, and then the open findings it replaces are
 * resolved, all in one WriteScope. Deleting a finding and linking it to a treatment item follow
 * the same pattern of check, write and commit. The helpers that take a connection do not commit,
 * so they rely on the caller's scope. Rows read back serve both as the result and as the recorded
 * values.
 */
#include "dental/odontogram.hpp"

#include <algorithm>
#include <array>

#include "access/rows.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// The size must equal the number of entries: a larger one would leave empty entries at the end,
// and one_of would then accept an empty code. The same holds for the statuses below.
constexpr std::array<std::string_view, 12> kCodes = {"caries", "filling", "sealant",  "crown",   "veneer",  "bridge",
                                                     "rct",    "implant", "fracture", "missing", "extract", "other"};
constexpr std::array<std::string_view, 3> kStatuses = {"existing", "planned", "completed"};
constexpr std::string_view kSurfaceLetters = "MODBLFIP";

const char* const kOdontogramSelect =
    "SELECT id, patient_id, tooth_fdi, surface, condition_code, status, appointment_id, detected_at, resolved_at, "
    "note, indication, treatment_item_id FROM dental_conditions ";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives the allowed values for a refusal text, such as "existing, planned, completed". The empty
// test marks the first item, so it relies on the first entry not being empty.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
    std::string out;
    for (auto item : list) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// The last digit is the position in the quadrant: 1 to 8 for numbers from 10 to 49, 1 to 5 from 50
// to 89. So 18 and 55 pass, while 19, 56 and 40 do not. Negative numbers fail both ranges.
bool fdi_tooth(std::int64_t t) {
    const std::int64_t last = t % 10;
    return (t >= 10 && t <= 49 && last >= 1 && last <= 8) || (t >= 50 && t <= 89 && last >= 1 && last <= 5);
}

// Takes one to five of the capital letters above, so "MOD" passes and "mod" does not. The order is
// not normalized: "DOM" passes too and is a different surface wherever surfaces are compared as
// text.
bool tooth_surface(const std::string& s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](char c) { return kSurfaceLetters.find(c) != std::string_view::npos; });
}

// These codes concern the whole tooth: they alone may carry an indication, and charting one
// resolves the tooth's open findings on every surface.
bool loses_tooth(const std::string& code) {
    return code == "missing" || code == "extract";
}

// A NULL tooth number is read as 0, which fdi_tooth rejects, so it cannot be mistaken for a tooth
// charted here.
DentalCondition read_condition(const db::Statement& row) {
    access::RowReader r(row);
    DentalCondition c;
    c.id = r.text("id");
    c.patient_id = r.text("patient_id");
    c.tooth_fdi = r.optional_int64("tooth_fdi").value_or(0);
    c.surface = r.optional_text("surface");
    c.condition_code = r.text("condition_code");
    c.status = r.text("status");
    c.appointment_id = r.optional_text("appointment_id");
    c.detected_at = r.text("detected_at");
    c.resolved_at = r.optional_text("resolved_at");
    c.note = r.optional_text("note");
    c.indication = r.optional_text("indication");
    c.treatment_item_id = r.optional_text("treatment_item_id");
    return c;
}

// Expects the id as the statement's first column. The rows are read to the end before the caller
// starts updating, so no update changes the table under a running read.
std::vector<std::string> ids_of(db::Statement& st) {
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.text(0));
    return ids;
}

// The stored indication after the input rules: only "missing" and "extract"
// keep a non-empty one, which must be "caries" or "other".
std::optional<std::string> checked_indication(const SetDentalConditionInput& in) {
    // This return comes before the value check, so an indication on any other code is dropped, not
    // refused: "filling" with an unknown indication is stored without one.
    if (!loses_tooth(in.condition_code) || !in.indication || in.indication->empty()) return std::nullopt;
    if (*in.indication != "caries" && *in.indication != "other")
        throw core::refusal("ENCOUNTERED_UNEXPECTED_INVALID_DATA_INVALID");
    return in.indication;
}

}  // namespace

Json to_json(const DentalCondition& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["patient_id"] = c.patient_id;
    j["tooth_fdi"] = c.tooth_fdi;
    j["surface"] = opt_json(c.surface);
    j["condition_code"] = c.condition_code;
    j["status"] = c.status;
    j["appointment_id"] = opt_json(c.appointment_id);
    j["detected_at"] = c.detected_at;
    j["resolved_at"] = opt_json(c.resolved_at);
    j["note"] = opt_json(c.note);
    j["indication"] = opt_json(c.indication);
    j["treatment_item_id"] = opt_json(c.treatment_item_id);
    return j;
}

SetDentalConditionInput decode_set_condition_input(const Json& v) {
    core::Fields f(v);
    SetDentalConditionInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.tooth_fdi = f.required<std::int64_t>("tooth_fdi");
    in.surface = f.optional<std::string>("surface");
    in.condition_code = f.required<std::string>("condition_code");
    in.status = f.optional<std::string>("status");
    in.indication = f.optional<std::string>("indication");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.note = f.optional<std::string>("note");
    return in;
}

// Finds deleted and resolved rows too; a caller that needs a live finding must test that itself.
DentalCondition load_dental_condition(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string(kOdontogramSelect) + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read_condition(st);
}

// `surface IS ?` also matches NULL with NULL, which `=` would not, so a finding without a surface
// replaces only others without one. Surfaces match as a whole: "M" does not find "MO".
std::vector<std::string> open_findings_on_surface(db::Connection& conn, const std::string& patient_id,
                                                  std::int64_t tooth_fdi, const std::optional<std::string>& surface,
                                                  const std::string& excluded_id) {
    auto st = conn.prepare(
        "SELECT id FROM dental_conditions WHERE patient_id = ? AND tooth_fdi = ? AND surface IS ? AND "
        "resolved_at IS NULL AND is_deleted = 0 AND id IS NOT ?");
    st.bind(1, patient_id).bind(2, tooth_fdi).bind(3, surface).bind(4, excluded_id);
    return ids_of(st);
}

// Must run inside the caller's write transaction, so that the resolved rows and their change
// records are kept or lost together with the change that caused them.
void resolve_open_findings(db::Connection& conn, const std::vector<std::string>& ids, std::string_view device_id) {
    for (const auto& id : ids) {
        const std::string now = millis_now();
        auto up = conn.prepare(
            "UPDATE dental_conditions SET resolved_at = ?, updated_at = ? WHERE id = ? AND resolved_at IS NULL");
        // No row changed means the finding is already resolved or gone. It is skipped, so its
        // first resolution time stays and no change is recorded.
        if (up.bind(1, now).bind(2, now).bind(3, id).run() == 0) continue;
        // The stored value is read back for the record, which names resolved_at alone because no
        // other charted field changed.
        auto st = conn.prepare("SELECT resolved_at FROM dental_conditions WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        Json values = {{"resolved_at", opt_json(st.optional_text(0))}};
        db::record_row_update(conn, "dental_conditions", id, device_id, values);
        db::log_row_change(conn, "dental_conditions", id, "update", device_id);
    }
}

// All input checks come before the scope is opened, so a refused finding writes nothing. The
// returned finding is the new row, which is never among those it resolves.
DentalCondition set_dental_condition(db::Pool& pool, const SetDentalConditionInput& in) {
    const std::string status = in.status.value_or("existing");
    if (!fdi_tooth(in.tooth_fdi)) throw core::refusal("NOT_FDI_TOOTH_NUMBER", {std::to_string(in.tooth_fdi)});
    if (!one_of(kCodes, in.condition_code))
        throw core::refusal("NOT_CHARTED_CONDITION", {in.condition_code, joined(kCodes)});
    if (!one_of(kStatuses, status)) throw core::refusal("NOT_CONDITION_STATUS", {status, joined(kStatuses)});
    if (in.surface && !tooth_surface(*in.surface)) throw core::refusal("NOT_TOOTH_SURFACE", {*in.surface});
    const std::optional<std::string> indication = checked_indication(in);
    // A note of nothing but white space counts as missing here. The trimmed text serves only this
    // test; the note is stored as given.
    if (in.condition_code == "other" && platform::trim_unicode_space(in.note.value_or("")).empty())
        throw core::refusal("ENCOUNTERED_UNEXPECTED_INVALID_DATA_OTHER");

    const std::string id = core::new_uuid();
    // The insert looks up the tooth's latest detection within its own statement. With now at
    // 10:00:00.000 and the latest at 10:00:00.005, the new row gets 10:00:00.006. When the latest
    // is earlier, or the tooth has no findings, the CASE yields NULL and COALESCE takes now.
    db::WriteScope w(pool);
    // The detection time is now, unless the tooth already holds a finding
    // detected at or after now (deleted and resolved ones included): then
    // 1 ms past the latest, so one tooth's findings stay strictly ordered.
    w.conn()
        .prepare(
            "INSERT INTO dental_conditions (id, patient_id, tooth_fdi, surface, condition_code, status, "
            "appointment_id, note, indication, detected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "COALESCE((SELECT CASE WHEN MAX(detected_at) >= ?10 THEN strftime('%Y-%m-%d %H:%M:%f', "
            "MAX(detected_at), '+0.001 seconds') END FROM dental_conditions WHERE patient_id = ?2 AND "
            "tooth_fdi = ?3), ?10))")
        .bind(1, id)
        .bind(2, in.patient_id)
        .bind(3, in.tooth_fdi)
        .bind(4, in.surface)
        .bind(5, in.condition_code)
        .bind(6, status)
        .bind(7, in.appointment_id)
        .bind(8, in.note)
        .bind(9, indication)
        .bind(10, millis_now())
        .run();
    // detected_at may have been computed by the insert, so the row is read back rather than built
    // from the input.
    DentalCondition stored = load_dental_condition(w.conn(), id);
    w.record_update("dental_conditions", id, to_json(stored));

    // Suppose a tooth has an open filling on "MO" and an open crown without a surface. A new crown
    // without a surface resolves only the old crown, while "missing" resolves both.
    std::vector<std::string> superseded;
    if (loses_tooth(in.condition_code)) {
        // The new row is already in the table, open and on this tooth; without the last condition
        // it would resolve itself.
        auto st = w.conn().prepare(
            "SELECT id FROM dental_conditions WHERE patient_id = ? AND tooth_fdi = ? AND resolved_at IS NULL AND "
            "is_deleted = 0 AND id IS NOT ?");
        st.bind(1, in.patient_id).bind(2, in.tooth_fdi).bind(3, id);
        superseded = ids_of(st);
    } else {
        superseded = open_findings_on_surface(w.conn(), in.patient_id, in.tooth_fdi, in.surface, id);
    }
    resolve_open_findings(w.conn(), superseded, w.device_id());
    w.commit();
    return stored;
}

std::vector<DentalCondition> get_dental_conditions(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    // Resolved findings are listed as well. Within a tooth the newest detection comes first, and
    // the id keeps the order stable when times are equal.
    auto st = conn->prepare(std::string(kOdontogramSelect) +
                            "WHERE patient_id = ? AND is_deleted = 0 ORDER BY tooth_fdi, detected_at DESC, id DESC");
    st.bind(1, patient_id);
    std::vector<DentalCondition> out;
    while (st.step()) out.push_back(read_condition(st));
    return out;
}

std::vector<std::string> get_patients_with_odontograms(db::Pool& pool) {
    auto conn = pool.acquire();
    // A patient whose findings are all resolved still counts; one whose findings are all deleted
    // does not.
    auto st = conn->prepare("SELECT DISTINCT patient_id FROM dental_conditions WHERE is_deleted = 0");
    return ids_of(st);
}

// Deleting an open finding also resolves other open ones on the same tooth and surface, so that
// none of them takes its place as the current finding.
void delete_dental_condition(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    std::optional<DentalCondition> found;
    {
        // Read before the deletion, because the tooth and surface are needed afterwards and this
        // filter would no longer find the row.
        auto st = w.conn().prepare(std::string(kOdontogramSelect) + "WHERE id = ? AND is_deleted = 0");
        st.bind(1, id);
        if (st.step()) found = read_condition(st);
    }
    w.soft_delete("dental_conditions", id);
    // A finding that was already resolved leaves the open ones alone, since it was not the current
    // finding.
    if (found && !found->resolved_at) {
        auto twins = open_findings_on_surface(w.conn(), found->patient_id, found->tooth_fdi, found->surface, id);
        resolve_open_findings(w.conn(), twins, w.device_id());
    }
    w.commit();
}

// Passing no treatment item clears the link; the finding must still be live for that.
DentalCondition link_dental_condition_treatment(db::Pool& pool, const std::string& condition_id,
                                                const std::optional<std::string>& treatment_item_id) {
    // The existence tests run inside the write transaction, so a finding or
    // item deleted meanwhile on this computer is never linked.
    db::WriteScope w(pool);
    std::string patient_id;
    {
        auto st = w.conn().prepare("SELECT patient_id FROM dental_conditions WHERE id = ? AND is_deleted = 0");
        st.bind(1, condition_id);
        if (!st.step()) throw core::refusal("NO_CHARTED_FINDING_WITH_ID", {condition_id});
        patient_id = st.text(0);
    }
    if (treatment_item_id) {
        auto st = w.conn().prepare("SELECT patient_id FROM dental_treatment_items WHERE id = ? AND is_deleted = 0");
        st.bind(1, *treatment_item_id);
        if (!st.step()) throw core::refusal("NO_TREATMENT_ITEM_WITH_ID", {*treatment_item_id});
        // Both rows exist at this point, but a finding may be linked only to an item of the same
        // patient.
        if (st.text(0) != patient_id) throw core::refusal("ENCOUNTERED_UNEXPECTED_INVALID_DATA_FINDING");
    }
    w.conn()
        .prepare("UPDATE dental_conditions SET treatment_item_id = ?, updated_at = ? WHERE id = ?")
        .bind(1, treatment_item_id)
        .bind(2, millis_now())
        .bind(3, condition_id)
        .run();
    // Read back after the update, so the record and the result carry the new link.
    DentalCondition stored = load_dental_condition(w.conn(), condition_id);
    w.record_update("dental_conditions", condition_id, to_json(stored));
    w.commit();
    return stored;
}

}  // namespace talvenora::dental
