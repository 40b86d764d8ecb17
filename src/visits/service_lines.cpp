/*
 * Adds services to an appointment and takes them off again, moving the material plan and the stock
 * reservations along. Adding inserts the line, then for each visible material of the service
 * raises or creates a planned row, reserves stock on an open appointment and writes a provenance
 * share that names the line as its source. Removing follows those shares back: legacy lines have
 * theirs zeroed and subtracted by hand, while lines whose id carries the key's prefix depend on
 * the plans being summed again after the soft delete. Reservations are sampled before and after,
 * which gives the quantity released.
 */
#include "visits/service_lines.hpp"

#include <algorithm>
#include <cmath>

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

// A null flag counts as live. The column is unqualified, so this fits only where a single
// is_deleted is in reach; joined queries spell the test out with an alias.
constexpr const char* kLiveLine = "(is_deleted = 0 OR is_deleted IS NULL)";

// Dereferences the lookup directly, so appointment_services must have a natural key defined.
const db::NaturalKey& line_key() {
    return *db::natural_key_of_table("appointment_services");
}

// A missing item and a null reservation both read as 0, which lets the removal compare before and
// after without special cases.
double reserved_of(db::Connection& conn, const std::string& item_id) {
    auto st = conn.prepare("SELECT CAST(COALESCE(reserved_quantity, 0) AS REAL) FROM inventory_items WHERE id = ?");
    st.bind(1, item_id);
    return st.step() ? st.real(0) : 0.0;
}

// One provenance row as it stood before consumption; both loops of consume_legacy_shares work from
// this copy.
struct ServiceShare {
    std::string id;
    std::string appointment_id;
    std::string planned_id;
    std::string item_id;
    double quantity = 0;
};

// Takes a legacy line's shares off their planned rows, releasing what an
// open appointment held; the number of shares consumed.
std::uint64_t consume_legacy_shares(db::Connection& conn, const std::string& owner, const std::string& device_id) {
    std::vector<ServiceShare> shares;
    {
        // The quantity bound leaves out shares that were already zeroed, so they are not
        // subtracted from the plan a second time.
        auto st = conn.prepare(
            std::string("SELECT id, appointment_id, planned_id, item_id, quantity FROM appointment_material_sources "
                        "WHERE source_kind = 'service' AND source_id = ? AND ") +
            kLiveLine + " AND quantity > ? ORDER BY created_at ASC, id ASC");
        st.bind(1, owner).bind(2, kQuantityEpsilon);
        while (st.step()) shares.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.real(4)});
    }
    if (shares.empty()) return 0;
    const std::string now = core::rfc3339_now();
    std::vector<std::string> changed_planned;
    std::vector<std::string> released_items;
    for (const auto& s : shares) {
        const bool closed = appointment_closed(conn, s.appointment_id);
        // The row is read again for each share, so a second share of the same row sees what the
        // first left. With 5 planned and shares of 3 and 4, the first takes 3 and the second only
        // the 2 that remain. If no row comes back, the planned side is skipped, but the share is
        // still zeroed further down.
        auto row = read_planned_row(conn, s.planned_id, true);
        if (!row) continue;
        // Never takes more than the row holds: a share of 3 on a row of 2 takes 2. A NaN row
        // quantity gives the full share, and a negative one ends as 0 in the next step.
        double take = std::isnan(row->quantity_planned) ? s.quantity : std::min(s.quantity, row->quantity_planned);
        take = std::max(take, 0.0);
        // The plans of a closed appointment hold no reservation, so there is nothing to give back.
        // The amount is worked out while the planned row still has its old quantity.
        if (take > 0 && !closed) {
            const double release = reservation_release_amount(conn, s.appointment_id, s.item_id, take);
            if (release > 0) {
                inventory::release_reservation(conn, s.item_id, release);
                released_items.push_back(s.item_id);
            }
        }
        auto lower = conn.prepare(std::string("UPDATE appointment_materials_planned SET quantity_planned = ? WHERE "
                                              "id = ? AND ") +
                                  kLiveLine);
        lower.bind(1, std::max(0.0, row->quantity_planned - take)).bind(2, s.planned_id);
        lower.run();
        // Several shares can sit on one planned row; listing it once gives it a single change
        // record.
        if (std::find(changed_planned.begin(), changed_planned.end(), s.planned_id) == changed_planned.end()) {
            changed_planned.push_back(s.planned_id);
        }
    }
    std::vector<std::string> consumed;
    // Shares are zeroed, not deleted, with a higher sync_version for each change. The statement is
    // prepared once and must be reset before it is bound again.
    auto zero = conn.prepare(
        "UPDATE appointment_material_sources SET quantity = ?, sync_version = COALESCE(sync_version, 0) + 1, "
        "last_modified_device = ?, updated_at = ? WHERE id = ?");
    for (const auto& s : shares) {
        zero.reset();
        zero.bind(1, 0.0).bind(2, device_id).bind(3, now).bind(4, s.id);
        zero.run();
        consumed.push_back(s.id);
    }
    // Recorded only after all the subtractions, so each record carries the row's final quantity
    // and not one in between.
    for (const auto& id : changed_planned) {
        if (auto row = read_planned_row(conn, id, false)) {
            db::record_row_update(conn, "appointment_material_planned", id, device_id, to_json(*row));
        }
    }
    record_material_source_change(conn, consumed, device_id);
    // unique() drops only neighbouring duplicates, hence the sort first; each released item is
    // then recorded once.
    std::sort(released_items.begin(), released_items.end());
    released_items.erase(std::unique(released_items.begin(), released_items.end()), released_items.end());
    for (const auto& item : released_items) inventory::record_item_change(conn, item);
    return consumed.size();
}

}  // namespace

// Returns an empty optional when the service is already live on the appointment. Refusals and that
// early return both come before any plan or reservation is touched.
std::optional<AddedServiceLine> add_appointment_service(db::Pool& pool, const scheduling::NewServiceLine& line) {
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    bool closed = false;
    {
        auto st = conn.prepare("SELECT status FROM appointments WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, line.appointment_id);
        if (!st.step()) throw core::refusal("APPOINTMENT_REMOVED_REFRESH_TRY_AGAIN");
        closed = is_closed_status(st.text(0));
    }
    {
        auto st = conn.prepare("SELECT COALESCE(is_deleted, 0), COALESCE(is_active, 1) FROM services WHERE id = ?");
        st.bind(1, line.service_id);
        // Unlike the deleted flag, is_active must be 1, but the COALESCE lets a null pass as
        // active.
        if (!st.step() || st.int64(0) != 0 || st.int64(1) != 1) {
            throw core::refusal("SERVICE_NO_LONGER_AVAILABLE_REFRESH");
        }
    }
    AddedServiceLine out;
    {
        auto st = conn.prepare(
            std::string("SELECT MAX(order_index) FROM appointment_services WHERE appointment_id = ? AND ") + kLiveLine);
        st.bind(1, line.appointment_id);
        // MAX over no rows still yields one row, holding null, so the null check is what gives the
        // first line index 0. With a highest live index of 4 the new line gets 5. Removed lines
        // are not counted, so an index can be used again.
        out.order_index = st.step() && !st.is_null(0) ? static_cast<std::int32_t>(st.int64(0) + 1) : 0;
    }
    {
        // The duplicate test is part of the INSERT, so no row is written when a live line for this
        // service exists. A removed line does not stand in the way of adding the service again.
        auto st = conn.prepare(
            std::string("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, "
                        "added_at, added_by) SELECT ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                        "appointment_services WHERE appointment_id = ? AND service_id = ? AND ") +
            kLiveLine + ")");
        st.bind(1, line.id).bind(2, line.appointment_id).bind(3, line.service_id).bind(4, line.service_fee);
        st.bind(5, static_cast<std::int64_t>(out.order_index)).bind(6, line.added_at).bind(7, line.added_by);
        st.bind(8, line.appointment_id).bind(9, line.service_id);
        if (st.run() == 0) return std::nullopt;  // the scope rolls back: nothing was written
    }
    struct Material {
        std::string item_id;
        double quantity = 0;
        std::optional<std::string> notes;
    };
    std::vector<Material> materials;
    {
        // Only the visible rows of the service's materials are planned, in id order, and they are
        // all read before the loop starts to write.
        const db::NaturalKey& material_key = *db::natural_key_of_table("service_materials");
        auto st = conn.prepare(
            "SELECT sm.item_id, sm.quantity_needed, sm.notes FROM service_materials sm WHERE "
            "sm.service_id = ? AND " +
            db::natural_key_visible_clause(material_key, "sm") + " ORDER BY sm.id");
        st.bind(1, line.service_id);
        while (st.step()) materials.push_back({st.text(0), st.real(1), st.optional_text(2)});
    }
    const std::string now = core::rfc3339_now();
    for (const auto& m : materials) {
        std::optional<std::string> planned_id;
        {
            // Looked up inside the loop, so a planned row created for an earlier material can be
            // found as well.
            auto st = conn.prepare(std::string("SELECT id FROM appointment_materials_planned WHERE appointment_id = ? "
                                               "AND item_id = ? AND ") +
                                   kLiveLine + " LIMIT 1");
            st.bind(1, line.appointment_id).bind(2, m.item_id);
            if (st.step()) planned_id = st.text(0);
        }
        // An existing row is raised, not replaced, because other causes may share it: a plan of 4
        // and a need of 2 give 6. Its notes are left as they are; the material's notes are used
        // only for a new row.
        if (planned_id) {
            auto st = conn.prepare(std::string("UPDATE appointment_materials_planned SET quantity_planned = "
                                               "quantity_planned + ? WHERE id = ? AND ") +
                                   kLiveLine);
            st.bind(1, m.quantity).bind(2, *planned_id);
            st.run();
        } else {
            planned_id = core::new_uuid();
            auto st = conn.prepare(
                "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, notes, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?)");
            st.bind(1, *planned_id).bind(2, line.appointment_id).bind(3, m.item_id).bind(4, m.quantity);
            st.bind(5, m.notes).bind(6, now);
            st.run();
        }
        // A closed appointment's plans hold no reservation.
        if (!closed) inventory::reserve_material(conn, m.item_id, m.quantity);
        // The share holds this material's quantity alone, not the row's total, and source_id is
        // the line's id. Kind and id together are how a removal finds what the line brought in.
        const std::string source_id = core::new_uuid();
        auto st = conn.prepare(
            "INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, "
            "source_id, quantity, sync_version, is_deleted, last_modified_device, created_at, updated_at) VALUES (?, "
            "?, ?, ?, 'service', ?, ?, 1, 0, ?, ?, ?)");
        st.bind(1, source_id).bind(2, line.appointment_id).bind(3, *planned_id).bind(4, m.item_id).bind(5, line.id);
        st.bind(6, m.quantity).bind(7, w->device_id()).bind(8, now).bind(9, now);
        st.run();
        // Ids are gathered for the change record and also returned to the caller in the result.
        out.planned.emplace_back(*planned_id, m.item_id);
        out.sources.push_back(source_id);
    }
    // Holds the same seven columns as the INSERT above, with a missing added_by written as null.
    Json change = Json::object();
    change["id"] = line.id;
    change["appointment_id"] = line.appointment_id;
    change["service_id"] = line.service_id;
    change["service_fee"] = line.service_fee;
    change["order_index"] = out.order_index;
    change["added_at"] = line.added_at;
    change["added_by"] = line.added_by ? Json(*line.added_by) : Json(nullptr);
    w->record_update("appointment_services", line.id, change);
    record_planned_material_change(conn, out.planned, out.sources, w->device_id());
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    return out;
}

// The order matters: reservations are sampled first, legacy shares are consumed, the rows are soft
// deleted, the plans are summed again, and only then is the released quantity measured.
scheduling::ServiceLineRemoval remove_appointment_service(db::Pool& pool, const std::string& line_id) {
    std::optional<db::WriteScope> w;
    open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    const db::NaturalKey& key = line_key();
    auto twins = db::natural_key_twins(conn, key, line_id);
    if (!twins) {
        throw core::refusal("SERVICE_ALREADY_REMOVED_APPOINTMENT_ANOTHER");
    }
    scheduling::ServiceLineRemoval out;
    {
        auto st = conn.prepare(
            "SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'service' AND source_id = ?");
        // Counts all provenance rows of the line, deleted and zeroed ones included, unlike
        // sources_consumed below, which covers only those with a quantity left. Without a shown id
        // the given line id is used.
        st.bind(1, twins->shown.value_or(line_id));
        out.provenance_rows = st.step() ? static_cast<std::uint64_t>(st.int64(0)) : 0;
    }
    // Reserved quantity of each item concerned, taken before anything below can lower it.
    std::vector<std::pair<std::string, double>> holds;
    std::vector<std::string> holders = twins->ids;
    // The shown id may be missing from the list of ids; it is added so that its items are sampled
    // too.
    if (twins->shown && std::find(holders.begin(), holders.end(), *twins->shown) == holders.end()) {
        holders.push_back(*twins->shown);
    }
    for (const auto& id : holders) {
        auto st = conn.prepare(
            "SELECT DISTINCT s.item_id, CAST(COALESCE(i.reserved_quantity, 0) AS REAL) FROM "
            "appointment_material_sources s JOIN inventory_items i ON i.id = s.item_id WHERE s.source_kind = "
            "'service' AND s.source_id = ?");
        st.bind(1, id);
        while (st.step()) {
            const std::string item = st.text(0);
            // An item reached through several lines is kept once; otherwise its drop would be
            // added to the released quantity more than once.
            auto found = std::find_if(holds.begin(), holds.end(), [&](const auto& h) { return h.first == item; });
            if (found == holds.end()) holds.emplace_back(item, st.real(1));
        }
    }
    if (twins->shown) {
        const std::string& owner = *twins->shown;
        // A starts-with test on the id. Shares of a prefixed line are only counted here, before
        // the soft delete, and their plans are derived again below. Any other line goes through
        // consume_legacy_shares, which changes the plans itself.
        if (owner.rfind(key.prefix, 0) == 0) {
            auto st = conn.prepare(
                std::string("SELECT COUNT(*) FROM appointment_material_sources s WHERE s.source_kind = 'service' AND "
                            "s.source_id = ? AND (s.is_deleted = 0 OR s.is_deleted IS NULL) AND s.quantity > ? AND ") +
                db::material_source_visible_clause());
            st.bind(1, owner).bind(2, kQuantityEpsilon);
            out.sources_consumed = st.step() ? static_cast<std::uint64_t>(st.int64(0)) : 0;
        } else {
            out.sources_consumed = consume_legacy_shares(conn, owner, w->device_id());
        }
    }
    db::soft_delete_natural_key_rows(conn, key, twins->ids, w->device_id(), twins->shown);
    // Must follow the soft delete, since the sums depend on which provenance rows are visible by
    // then.
    rederive_plans_for_source(conn, key, line_id);
    // Adds up the drop per item: 10 reserved before and 7 after give 3. An item whose reservation
    // rose counts as 0 and does not offset the others.
    for (const auto& [item, before] : holds) out.quantity_released += std::max(0.0, before - reserved_of(conn, item));
    commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    return out;
}

// Finds the planned rows that a source row and its twins feed, derives each quantity again, and
// refreshes reservations only for items whose plan really changed. A key without a material source
// kind has no such shares, so nothing is done.
void rederive_plans_for_source(db::Connection& conn, const db::NaturalKey& key, const std::string& line_id) {
    if (!key.material_source_kind) return;
    const std::string table = key.table;
    const std::string first = key.first_column;
    const std::string second = key.second_column;
    std::vector<std::string> planned_ids;
    std::optional<std::pair<std::string, std::string>> key_values;
    {
        // There is no test for deletion here, because the removal calls this after its soft delete
        // and still needs the row's key values.
        auto st = conn.prepare("SELECT " + first + ", " + second + " FROM " + table + " WHERE id = ?");
        st.bind(1, line_id);
        if (st.step()) key_values.emplace(st.text(0), st.text(1));
    }
    // With the key values known, the search covers the shares of every row that has the same pair
    // and a prefixed id, not just the given line. Without the row, only shares that name the id
    // directly can be found.
    if (key_values) {
        auto st = conn.prepare("SELECT DISTINCT s.planned_id FROM appointment_material_sources s JOIN " + table +
                               " j ON j.id = s.source_id WHERE s.source_kind = ? AND j." + first + " = ? AND j." +
                               second + " = ? AND substr(j.id, 1, ?) = ?");
        const std::string prefix = key.prefix;
        st.bind(1, key.material_source_kind).bind(2, key_values->first).bind(3, key_values->second);
        // The prefix is compared by substr and its length; LIKE would treat "_" and "%" as
        // wildcards.
        st.bind(4, static_cast<std::int64_t>(prefix.size())).bind(5, prefix);
        while (st.step()) planned_ids.push_back(st.text(0));
    } else {
        auto st = conn.prepare(
            "SELECT DISTINCT planned_id FROM appointment_material_sources WHERE source_kind = ? AND source_id = ?");
        st.bind(1, key.material_source_kind).bind(2, line_id);
        while (st.step()) planned_ids.push_back(st.text(0));
    }
    std::vector<std::string> items;
    for (const auto& id : planned_ids) {
        // An id comes back only when the stored quantity was changed, so plans that already match
        // cause no further work.
        if (auto item = rederive_planned_quantity(conn, id)) {
            if (std::find(items.begin(), items.end(), *item) == items.end()) items.push_back(*item);
        }
    }
    // Runs after all the plans are settled and once per item, even if several of its planned rows
    // changed.
    for (const auto& item : items) inventory::recompute_reserved_quantity(conn, item);
}

}  // namespace talvenora::visits
