// Material lines of a service. The pair (service, item) is a natural key:
// lines added on two computers while apart both survive, the lists show one
// per key and the others are set aside (db/natural_key.hpp).
#include <cmath>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/ids.hpp"
#include "db/natural_key.hpp"
#include "inventory/scope.hpp"
#include "services/store.hpp"

namespace talvenora::services {

using core::CommandError;
using core::Json;

namespace {

// Passed to begin_write and commit_write by the writes below, so a failure to start can be told
// from a failure to commit.
constexpr const char* kStartCode = "FAILED_BEGIN_TRANSACTION";
constexpr const char* kCommitCode = "FAILED_COMMIT_TRANSACTION";

// The reads and writes below take the key from here, so they share one definition of which line is
// shown and which are set aside.
const db::NaturalKey& material_key() {
    return *db::natural_key_of_table("service_materials");
}

// Missing, empty and blank notes all become "", so they compare as equal. For " a b " the first
// kept index is 1 and the last is 3, giving a length of 3 and the text "a b"; inner spaces stay.
std::string trimmed(const OptText& text) {
    const std::string s = text.value_or("");
    const auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

}  // namespace

// Returns the lines the lists show, leaving set-aside twins out so that cost and capacity count an
// item once per key. Creation time, then id, keeps the order stable when two lines share a
// timestamp.
std::vector<ServiceMaterialWithItem> load_service_materials(db::Pool& pool, const std::string& service_id) {
    // The item of each line is joined in the same query: a line whose item is
    // soft-deleted or missing drops out exactly as a per-line lookup would.
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT sm.id, sm.service_id, sm.item_id, sm.quantity_needed, sm.notes, i.name, i.unit, i.cost_per_unit, "
        "i.quantity_in_stock, i.reserved_quantity FROM service_materials sm JOIN inventory_items i ON i.id = "
        "sm.item_id AND (i.is_deleted = 0 OR i.is_deleted IS NULL) WHERE sm.service_id = ? AND " +
        db::natural_key_visible_clause(material_key(), "sm") + " ORDER BY sm.created_at, sm.id");
    st.bind(1, service_id);
    std::vector<ServiceMaterialWithItem> out;
    while (st.step()) {
        ServiceMaterialWithItem l;
        l.id = st.text(0);
        l.service_id = st.text(1);
        l.item_id = st.text(2);
        l.quantity_needed = st.real(3);
        l.notes = st.optional_text(4);
        l.item_name = st.text(5);
        l.item_unit = st.text(6);
        l.item_cost_per_unit = st.real(7);
        l.item_quantity_in_stock = st.real(8);
        // A null reservation counts as nothing reserved, so the whole stock is free.
        l.item_reserved_quantity = st.optional_real(9).value_or(0.0);
        // Computed on each read from the item's current cost and not stored: 4 units at 2.5 give
        // 10. Finite factors can still overflow, which to_json turns into null.
        l.line_cost = l.item_cost_per_unit * l.quantity_needed;
        out.push_back(std::move(l));
    }
    return out;
}

// Adds an item to a service unless a live line for the pair exists. The quantity is checked before
// the write begins.
ServiceMaterial add_service_material(db::Pool& pool, const AddServiceMaterialInput& in) {
    ServiceMaterial m;
    m.id = db::new_prefixed_id("sk");
    validate_quantity_needed(in.quantity_needed);
    m.service_id = in.service_id;
    m.item_id = in.item_id;
    m.quantity_needed = in.quantity_needed;
    m.notes = in.notes;
    m.created_at = core::rfc3339_now();
    auto w = inventory::begin_write(pool, kStartCode);
    // Guard and insert are one statement, so no other write can slip between them; service and
    // item are bound twice, once for the new row and once for the guard. A count of 0 rows means
    // the guard found a live line, possibly one the lists do not show.
    const std::int64_t inserted =
        w->conn()
            .prepare(
                "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, notes, created_at) "
                "SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM service_materials WHERE service_id = ? "
                "AND item_id = ? AND COALESCE(is_deleted, 0) = 0 /* natural-key: every live row - the add "
                "guard must see hidden rows */)")
            .bind(1, m.id)
            .bind(2, m.service_id)
            .bind(3, m.item_id)
            .bind(4, m.quantity_needed)
            .bind(5, m.notes)
            .bind(6, m.created_at)
            .bind(7, m.service_id)
            .bind(8, m.item_id)
            .run();
    if (inserted == 0) throw core::refusal("ITEM_ALREADY_ADDED_SERVICE");
    w->record_update("service_materials", m.id, to_json(m));
    inventory::commit_write(*w, kCommitCode);
    return m;
}

// Changes quantity and notes only; service and item form the key and stay as they are. Both
// lookups happen inside the write scope, so the line cannot change between the checks and the
// update.
ServiceMaterial update_service_material(db::Pool& pool, const std::string& id, const UpdateServiceMaterialInput& in) {
    auto w = inventory::begin_write(pool, kStartCode);
    std::optional<ServiceMaterial> stored;
    {
        auto st = w->conn().prepare(std::string("SELECT ") + kMaterialColumns +
                                    " FROM service_materials WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, id);
        if (st.step()) stored = read_material(st);
    }
    if (!stored) throw core::refusal("SERVICE_MATERIAL_NOT_FOUND");
    {
        // A line set aside in favour of a twin is refused, since editing it would change nothing
        // the lists show. This runs after the existence check, so an unknown id gets the not-found
        // refusal.
        auto st = w->conn().prepare("SELECT 1 FROM service_materials h WHERE h.id = ? AND " +
                                    db::natural_key_set_aside_clause(material_key()));
        st.bind(1, id);
        if (st.step()) throw core::refusal("ITEM_ALSO_ADDED_SERVICE_ANOTHER");
    }
    ServiceMaterial m = *stored;
    if (in.quantity_needed) m.quantity_needed = *in.quantity_needed;
    // Notes have no clearing state here: a missing value keeps the stored text, while an empty
    // string replaces it.
    if (in.notes) m.notes = in.notes;
    // Runs on the merged quantity, so a change of notes alone is refused too if the stored
    // quantity is not valid.
    validate_quantity_needed(m.quantity_needed);
    w->conn()
        .prepare("UPDATE service_materials SET quantity_needed = ?, notes = ? WHERE id = ?")
        .bind(1, m.quantity_needed)
        .bind(2, m.notes)
        .bind(3, id)
        .run();
    w->record_update("service_materials", id, to_json(m));
    inventory::commit_write(*w, kCommitCode);
    return m;
}

// Removes all the live lines that share this line's key. Retiring only the shown one would let a
// set-aside twin take its place, and the item would seem to come back.
void remove_service_material(db::Pool& pool, const std::string& id) {
    auto w = inventory::begin_write(pool, kStartCode);
    const auto twins = db::natural_key_twins(w->conn(), material_key(), id);
    if (!twins) return;  // not a live line: nothing to remove
    db::soft_delete_natural_key_rows(w->conn(), material_key(), twins->ids, w->device_id(), twins->shown);
    inventory::commit_write(*w, kCommitCode);
}

// Lists set-aside lines that differ from what is shown for the same item, so that a user can see
// what was dropped. One statement walks the set-aside lines; for each, a second one reads the
// shown lines of that key.
Json get_service_material_conflicts(db::Pool& pool, const std::string& service_id) {
    auto conn = pool.acquire();
    auto set_aside = conn->prepare(
        "SELECT h.id, h.item_id, h.quantity_needed, h.notes, i.name FROM service_materials h LEFT JOIN "
        "inventory_items i ON i.id = h.item_id WHERE h.service_id = ? AND " +
        db::natural_key_set_aside_clause(material_key()) + " ORDER BY i.name, h.id");
    set_aside.bind(1, service_id);
    auto shown = conn->prepare(
        "SELECT a.id, a.quantity_needed, a.notes FROM service_materials a WHERE a.service_id = "
        "? AND a.item_id = ? AND " +
        db::natural_key_visible_clause(material_key(), "a") + " ORDER BY a.id");
    Json out = Json::array();
    while (set_aside.step()) {
        const std::string item_id = set_aside.text(1);
        const double quantity = set_aside.real(2);
        const std::string notes = trimmed(set_aside.optional_text(3));
        // SQLite does not accept new bindings on a statement that has been stepped until it is
        // reset, so the second pass would fail without this.
        shown.reset();
        shown.bind(1, service_id).bind(2, item_id);
        Json kept = Json::array();
        std::optional<std::string> first_kept;
        bool same_quantity = false;
        bool same_notes = false;
        while (shown.step()) {
            if (!first_kept) first_kept = shown.text(0);
            const double q = shown.real(1);
            kept.push_back(q);
            // Compared within a tolerance, because equal amounts can differ in their last digits
            // after arithmetic in doubles.
            if (std::fabs(q - quantity) <= inventory::kQuantityTolerance) same_quantity = true;
            if (trimmed(shown.optional_text(2)) == notes) same_notes = true;
        }
        // Skipped when there is no shown line to compare with, or when nothing was lost. Kept 2
        // and set aside 2 with equal notes give no entry; kept 2 and set aside 3 give one, and so
        // do equal quantities with different notes.
        if (!first_kept || (same_quantity && same_notes)) continue;
        Json entry = Json::object();
        entry["item_id"] = item_id;
        entry["item_name"] = set_aside.text(4);
        entry["kept_quantities"] = std::move(kept);
        // add_service_material makes its ids with the "sk" prefix, so an id without it came from
        // elsewhere. With several shown lines, the first by id decides.
        entry["kept_is_legacy"] = !first_kept->starts_with("sk-");
        entry["set_aside_id"] = set_aside.text(0);
        entry["set_aside_quantity"] = quantity;
        entry["notes_differ"] = !same_notes;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace talvenora::services
