/*
 * Attaches prescription templates to appointments, edits and lists those links, and keeps the
 * material plan in step with them. Attaching inserts the link and, on an open appointment, plans
 * each usable template line. Updating reads the stored link first, works out from it how far the
 * plan must move, writes the changed columns and then shifts planned rows and their provenance
 * shares by that difference. Both writers do all this in one write scope and hand their changes to
 * the recording calls before the commit. Replies and lists share one SELECT, whose column order
 * the JSON builder depends on.
 */
#include "visits/prescriptions.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "visits/ledger.hpp"
#include "visits/planned_quantity.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

using core::CommandError;
using core::Json;

namespace {

constexpr const char* kNegative = "dispensed_quantity cannot be negative";
constexpr const char* kNotFound = "prescription not found";

// The link with its template's name and the count of the template's live
// lines, whatever the template's own state.
const char* const kLinkSelect =
    "SELECT ap.id, ap.appointment_id, ap.template_id, pt.name, ap.dosage_override, ap.frequency_override, "
    "ap.duration_override, ap.dispensed_quantity, ap.clinician_notes, ap.issued_at, ap.created_at, ap.updated_at, "
    "(SELECT COUNT(*) FROM prescription_template_items pti WHERE pti.template_id = ap.template_id AND "
    "(pti.is_deleted = 0 OR pti.is_deleted IS NULL)) FROM appointment_prescriptions ap JOIN prescription_templates pt "
    "ON pt.id = ap.template_id ";

// Keeps SQL NULL apart from an empty string: NULL becomes JSON null, while an empty text stays a
// string.
Json optional_text(const db::Statement& st, int i) {
    return st.is_null(i) ? Json(nullptr) : Json(st.text(i));
}

// Reads by position, so the indexes must follow the column order of kLinkSelect; a column added in
// the middle of that SELECT shifts every index after it. The nullable columns go through a null
// check and keep their key with a null value.
Json link_json(const db::Statement& st) {
    Json j = Json::object();
    j["id"] = st.text(0);
    j["appointment_id"] = st.text(1);
    j["template_id"] = st.text(2);
    j["template_name"] = st.text(3);
    j["dosage_override"] = optional_text(st, 4);
    j["frequency_override"] = optional_text(st, 5);
    j["duration_override"] = optional_text(st, 6);
    j["dispensed_quantity"] = st.is_null(7) ? Json(nullptr) : Json(st.real(7));
    j["clinician_notes"] = optional_text(st, 8);
    j["issued_at"] = st.text(9);
    j["created_at"] = st.text(10);
    j["updated_at"] = st.text(11);
    j["item_count"] = st.int64(12);
    return j;
}

// An empty optional becomes an explicit JSON null, so a cleared or unset column still appears in
// the change record instead of being left out.
template <class T>
Json json_of(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Tells an absent key from a null one. An absent key gives an empty outer optional; a key that is
// present gives a filled outer optional, even when the inner one is empty. The update relies on
// this to leave a column alone in the first case and clear it in the second.
template <class T>
FieldChange<T> field_change(const core::Fields& f, const std::string& name) {
    if (!f.has(name)) return std::nullopt;
    return f.optional<T>(name);
}

// Plans one dispense of each of the template's live stock lines on the open
// appointment, as "prescription_template" shares of the template.
PlannedChanges plan_prescription_lines(db::Connection& conn, const std::string& appointment_id,
                                       const std::string& template_id, const std::string& device_id) {
    struct Line {
        std::optional<std::string> item_id;
        double quantity = 0;
        std::optional<std::string> notes;
    };
    // The lines are collected before any planning starts, so the read is finished when the loop
    // below begins to write.
    std::vector<Line> lines;
    {
        auto st = conn.prepare(
            "SELECT inventory_item_id, quantity_per_dispense, instructions FROM prescription_template_items WHERE "
            "template_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, template_id);
        while (st.step()) lines.push_back({st.optional_text(0), st.real(1), st.optional_text(2)});
    }
    // Shared by all the lines: each call adds to it, and the attach passes the result on to be
    // recorded.
    PlannedChanges changes;
    for (const auto& line : lines) {
        // Lines that name no item plan nothing. The negated comparison also skips a NaN quantity,
        // which a test for "<= 0" would let through.
        if (!line.item_id || !(line.quantity > 0)) continue;
        plan_template_share(conn, appointment_id, *line.item_id, line.quantity, line.notes, "prescription_template",
                            template_id, device_id, changes);
    }
    return changes;
}

// The stored state of a link before an update, read ahead of the column writes so that the old
// dispensed quantity is still known.
struct Link {
    std::string appointment_id;
    std::string template_id;
    // Empty when no quantity was stored; dispense_replan then counts the template's own quantity
    // per dispense.
    std::optional<double> dispensed_quantity;
};

// The re-planning a change of the dispensed quantity asks for: only for a
// template with exactly one line, and that line naming an item that is not
// removed; none when the change is within epsilon.
struct Replan {
    std::string item_id;
    // Signed: above zero the plan grows, below zero it shrinks.
    double delta = 0;
};
std::optional<Replan> dispense_replan(db::Connection& conn, const Link& link, const std::optional<double>& given) {
    std::vector<std::pair<std::optional<std::string>, double>> lines;
    // Lines whose item is removed are filtered out before the count, so a template with two live
    // lines, one of them for a removed item, counts as having one. The LEFT JOIN keeps lines
    // without an item, and these do count.
    auto st = conn.prepare(
        "SELECT pti.inventory_item_id, pti.quantity_per_dispense FROM prescription_template_items pti LEFT JOIN "
        "inventory_items ii ON ii.id = pti.inventory_item_id WHERE pti.template_id = ? AND (pti.is_deleted = 0 OR "
        "pti.is_deleted IS NULL) AND (ii.id IS NULL OR ii.is_deleted = 0 OR ii.is_deleted IS NULL)");
    st.bind(1, link.template_id);
    while (st.step() && lines.size() < 2) lines.emplace_back(st.optional_text(0), st.real(1));
    // Reading stops at two lines because a second one already rules out re-planning: a single
    // dispensed quantity cannot be divided among several items.
    if (lines.size() != 1 || !lines[0].first) return std::nullopt;
    const double per_dispense = lines[0].second;
    // An empty quantity on either side stands for one dispense. With 2 per dispense, going from
    // empty to 5 gives 5 - 2 = 3, and clearing that 5 again gives 2 - 5 = -3, which takes the plan
    // back to where it was.
    const double old_quantity = link.dispensed_quantity.value_or(per_dispense);
    const double new_quantity = given.value_or(per_dispense);
    const double delta = new_quantity - old_quantity;
    // Written as a negated "greater than" so that a NaN difference also ends here and never
    // reaches the plan.
    if (!(std::fabs(delta) > kQuantityEpsilon)) return std::nullopt;
    return Replan{*lines[0].first, delta};
}

// Moves the appointment's plan of the item by delta on the row that holds the
// prescription's own shares (else its largest live row): a rise becomes the
// link's "prescription_dispense" share; a drop comes off the link's shares
// first, then off the target row's other causes. The item's reservation is
// then set afresh. The provenance ids changed are appended to `sources`.
void replan_dispense(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                     const std::string& template_id, const std::string& link_id, double delta,
                     const std::string& device_id, std::vector<std::string>& sources) {
    std::vector<std::string> holding;
    {
        // Finds the live planned rows of this item that carry a live share of this link or of its
        // template, the largest total first. The id breaks ties, so the same data gives the same
        // target row.
        auto st = conn.prepare(
            "SELECT p.id, CAST(COALESCE(SUM(s.quantity), 0) AS REAL) AS held FROM appointment_materials_planned p JOIN "
            "appointment_material_sources s ON s.planned_id = p.id WHERE p.appointment_id = ? AND p.item_id = ? AND "
            "COALESCE(p.is_deleted, 0) = 0 AND COALESCE(s.is_deleted, 0) = 0 AND ((s.source_kind = "
            "'prescription_dispense' AND s.source_id = ?) OR (s.source_kind = 'prescription_template' AND "
            "s.source_id = ?)) GROUP BY p.id ORDER BY held DESC, p.id ASC");
        st.bind(1, appointment_id).bind(2, item_id).bind(3, link_id).bind(4, template_id);
        while (st.step()) holding.push_back(st.text(0));
    }
    std::optional<std::string> target;
    // The row with the most of the prescription's own shares is preferred; the search by item
    // alone serves only when no row holds such a share. If that finds nothing either, there is no
    // target and no planned row is touched.
    if (!holding.empty()) {
        target = holding.front();
    } else {
        auto st = conn.prepare(
            "SELECT id FROM appointment_materials_planned WHERE appointment_id = ? AND item_id = ? AND "
            "COALESCE(is_deleted, 0) = 0 ORDER BY quantity_planned DESC, id ASC LIMIT 1");
        st.bind(1, appointment_id).bind(2, item_id);
        if (st.step()) target = st.text(0);
    }
    if (target && delta > 0) {
        // The share and the planned quantity below rise by the same delta, which keeps the row's
        // total in line with its provenance. For a delta of 3, a row planned at 4 goes to 7 and
        // the link's share takes up the 3.
        for (auto& id : upsert_material_source(conn, appointment_id, *target, item_id, "prescription_dispense", link_id,
                                               device_id, delta)) {
            sources.push_back(std::move(id));
        }
        auto st = conn.prepare(
            "UPDATE appointment_materials_planned SET quantity_planned = quantity_planned + ? WHERE id = ?");
        st.bind(1, delta).bind(2, *target);
        st.run();
    } else if (target && delta < 0) {
        const std::vector<Cause> own{{"prescription_dispense", link_id}, {"prescription_template", template_id}};
        // What is still to be taken off, as a positive amount. Each call of take lowers it, so the
        // calls below must stay in their order.
        double remaining = -delta;
        // Releases up to the remaining amount from one row's shares, then lowers that row by what
        // was really released, not by what was asked for. With nothing left to take it does
        // nothing, so later calls are harmless.
        auto take = [&](const std::string& planned_id, const std::vector<Cause>& causes, bool fallback) {
            if (!(remaining > kQuantityEpsilon)) return;
            auto release = release_planned_sources(conn, planned_id, causes, remaining, device_id, fallback);
            for (auto& id : release.ids) sources.push_back(std::move(id));
            if (release.released > 0) {
                // MAX keeps the planned quantity from falling below zero when the row holds less
                // than its shares gave up.
                auto st = conn.prepare(
                    "UPDATE appointment_materials_planned SET quantity_planned = MAX(0, quantity_planned - ?) WHERE "
                    "id = ?");
                st.bind(1, release.released).bind(2, planned_id);
                st.run();
                remaining -= release.released;
            }
        };
        // The prescription's own shares go first, row by row. For a delta of -5 and two rows that
        // release 3 and 1, the remaining amount goes from 5 to 2 to 1.
        for (const auto& planned_id : holding) take(planned_id, own, false);
        // Only what the own shares could not cover, 1 in that case, is asked of the target row's
        // other causes.
        take(*target, {}, true);
    }
    // Runs last, after the planned quantities have settled, and also when no target row was found.
    inventory::recompute_reserved_quantity(conn, item_id);
}

}  // namespace

// The result is filled by position, so the order here must be that of the struct's members.
// Several neighbours have the same type, and swapping two of them would still compile.
AttachPrescriptionInput decode_attach_prescription_input(const Json& value) {
    core::Fields f(value);
    return {f.required<std::string>("appointment_id"),    f.required<std::string>("template_id"),
            f.optional<std::string>("dosage_override"),   f.optional<std::string>("frequency_override"),
            f.optional<std::string>("duration_override"), f.optional<double>("dispensed_quantity"),
            f.optional<std::string>("clinician_notes")};
}

// Filled by position as well; field_change keeps absent and null apart for each member.
UpdateAppointmentPrescriptionInput decode_update_prescription_input(const Json& value) {
    core::Fields f(value);
    return {field_change<std::string>(f, "dosage_override"), field_change<std::string>(f, "frequency_override"),
            field_change<std::string>(f, "duration_override"), field_change<double>(f, "dispensed_quantity"),
            field_change<std::string>(f, "clinician_notes")};
}

// Checks, insert, planning and change records share one write scope, so a refusal on the way to
// the commit leaves nothing behind. Only the quantity check runs before the scope is opened.
Json attach_prescription_to_appointment(db::Pool& pool, const AttachPrescriptionInput& input) {
    if (input.dispensed_quantity && *input.dispensed_quantity < 0)
        throw core::refusal("DISPENSED_QUANTITY_CANNOT_NEGATIVE");
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        require_live_appointment(conn, input.appointment_id);
        {
            auto st =
                conn.prepare("SELECT COALESCE(is_deleted, 0), is_active FROM prescription_templates WHERE id = ?");
            st.bind(1, input.template_id);
            // A template must exist, not be deleted and have is_active equal to 1; a null
            // is_active counts as unavailable.
            if (!st.step() || st.int64(0) != 0 || st.is_null(1) || st.int64(1) != 1) {
                throw core::refusal("PRESCRIPTION_TEMPLATE_NO_LONGER_AVAILABLE");
            }
        }
        {
            // Test and insert are one statement: if a live link for the same appointment and
            // template exists, the SELECT yields no row and run() reports 0. A deleted link does
            // not count, so a detached template can be attached again.
            auto st = conn.prepare(
                "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dosage_override, "
                "frequency_override, duration_override, dispensed_quantity, clinician_notes, issued_at, created_at, "
                "updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                "appointment_prescriptions WHERE appointment_id = ? AND template_id = ? AND (is_deleted = 0 OR "
                "is_deleted IS NULL))");
            st.bind(1, id).bind(2, input.appointment_id).bind(3, input.template_id);
            st.bind(4, input.dosage_override).bind(5, input.frequency_override).bind(6, input.duration_override);
            st.bind(7, input.dispensed_quantity).bind(8, input.clinician_notes);
            st.bind(9, now).bind(10, now).bind(11, now).bind(12, input.appointment_id).bind(13, input.template_id);
            if (st.run() == 0) throw core::refusal("PRESCRIPTION_TEMPLATE_ALREADY_ATTACHED_APPOINTMENT");
        }
        PlannedChanges planned;
        // A closed appointment still gets the link, but no stock is planned for it and the planned
        // lists stay empty.
        if (!appointment_closed(conn, input.appointment_id)) {
            planned = plan_prescription_lines(conn, input.appointment_id, input.template_id, w->device_id());
        }
        // Mirrors the inserted row column by column, unset overrides included as null. A column
        // added to the INSERT has to be added here too, or the change record will lack it.
        Json values = Json::object();
        values["id"] = id;
        values["appointment_id"] = input.appointment_id;
        values["template_id"] = input.template_id;
        values["dosage_override"] = json_of(input.dosage_override);
        values["frequency_override"] = json_of(input.frequency_override);
        values["duration_override"] = json_of(input.duration_override);
        values["dispensed_quantity"] = json_of(input.dispensed_quantity);
        values["clinician_notes"] = json_of(input.clinician_notes);
        values["issued_at"] = now;
        values["created_at"] = now;
        values["updated_at"] = now;
        w->record_update("appointment_prescriptions", id, values);
        record_planned_material_change(conn, planned.planned, planned.sources, w->device_id());
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // The reply is read back after the commit, through the same SELECT as the list, because the
    // template name and the item count are not among the inserted values.
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kLinkSelect) + "WHERE ap.id = ?");
    st.bind(1, id);
    if (!st.step()) throw core::refusal("QUERY_RETURNED_NO_ROWS");
    return link_json(st);
}

void update_appointment_prescription(db::Pool& pool, const std::string& link_id,
                                     const UpdateAppointmentPrescriptionInput& input) {
    // Three steps: the field is present, it is not null, and its value is negative. Clearing the
    // quantity therefore passes.
    if (input.dispensed_quantity && *input.dispensed_quantity && **input.dispensed_quantity < 0) {
        throw core::refusal("DISPENSED_QUANTITY_CANNOT_NEGATIVE");
    }
    const std::string now = core::rfc3339_now();
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    // The link as it stands inside this transaction: a detached link is no
    // longer the visit's prescription, and changing it would re-plan stock
    // for a prescription the visit no longer carries.
    Link link;
    {
        auto st = conn.prepare(
            "SELECT appointment_id, template_id, dispensed_quantity FROM appointment_prescriptions WHERE id = ? AND "
            "COALESCE(is_deleted, 0) = 0");
        st.bind(1, link_id);
        if (!st.step()) throw core::refusal("PRESCRIPTION_NOT_FOUND");
        link = {st.text(0), st.text(1), st.optional_real(2)};
    }
    std::optional<Replan> replan;
    // Needs a present quantity, null included, since clearing it also moves the plan. On a closed
    // appointment the column is still written, but the plan stays as it is.
    if (input.dispensed_quantity && !appointment_closed(conn, link.appointment_id)) {
        replan = dispense_replan(conn, link, *input.dispensed_quantity);
    }
    Json values = Json::object();
    // Writes one column and notes it in values; an absent field does neither, so the change record
    // names only the fields that were given. The column name is joined into the SQL text and must
    // stay a literal from the calls below, while the value is bound.
    auto write = [&](const char* column, const auto& change) {
        if (!change) return;
        auto st = conn.prepare(std::string("UPDATE appointment_prescriptions SET ") + column + " = ? WHERE id = ?");
        st.bind(1, *change).bind(2, link_id);
        st.run();
        values[column] = json_of(*change);
    };
    write("dosage_override", input.dosage_override);
    write("frequency_override", input.frequency_override);
    write("duration_override", input.duration_override);
    write("dispensed_quantity", input.dispensed_quantity);
    write("clinician_notes", input.clinician_notes);
    // Collects the ids of the provenance rows changed by the re-planning; it stays empty when
    // there is none.
    std::vector<std::string> sources;
    if (replan) {
        replan_dispense(conn, link.appointment_id, replan->item_id, link.template_id, link_id, replan->delta,
                        w->device_id(), sources);
    }
    {
        // Runs even when no field was given, so every accepted update stamps the link.
        auto st = conn.prepare("UPDATE appointment_prescriptions SET updated_at = ? WHERE id = ?");
        st.bind(1, now).bind(2, link_id);
        st.run();
    }
    w->record_update("appointment_prescriptions", link_id, values);
    record_material_source_change(conn, sources, w->device_id());
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
}

// An appointment without live links gives an empty array, not a refusal; the id itself is not
// checked.
Json list_appointment_prescriptions(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kLinkSelect) +
                            "WHERE ap.appointment_id = ? AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) ORDER BY "
                            "ap.created_at ASC");
    st.bind(1, appointment_id);
    Json out = Json::array();
    while (st.step()) out.push_back(link_json(st));
    return out;
}

}  // namespace talvenora::visits
