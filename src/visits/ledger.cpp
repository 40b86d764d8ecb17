/*
 * Keeps a per-cause account of each planned row's quantity in appointment_material_sources and
 * writes it in step with the planned rows. plan_template_share raises the planned row, the item's
 * reservation and the cause's share by the same amount, while release_planned_sources later draws
 * shares down and reports how much it took. These writers hand back the ids they touched and
 * record nothing themselves. The caller passes those ids to record_planned_material_change or
 * record_material_source_change after the data is written, because both read the rows back and
 * record what they hold at that moment.
 */
#include "visits/ledger.hpp"

#include <charconv>
#include <cmath>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "db/natural_key.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "visits/planned_quantity.hpp"

namespace talvenora::visits {

using core::Json;

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of the shortest round-trip digits: a subnormal needs
    // several hundred places, the largest doubles about as many.
    char buf[1100];
    // to_chars writes no terminating zero, so the string is cut at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

void require_finite_positive(const std::string& label, core::RefusalCodeName refused, double value) {
    // Both tests are needed: infinity passes the comparison with 0, and only isfinite stops it.
    // The bound in check_quantity is thus applied to finite positive values alone.
    if (std::isfinite(value) && value > 0) {
        core::check_quantity(label, value);
        return;
    }
    throw core::refusal(refused, {plain_decimal(value)});
}

std::vector<std::string> upsert_material_source(db::Connection& conn, const std::string& appointment_id,
                                                const std::string& planned_id, const std::string& item_id,
                                                const std::string& source_kind, const std::string& source_id,
                                                const std::string& device_id, double quantity) {
    if (!std::isfinite(quantity) || quantity <= 0) return {};
    const std::string now = core::rfc3339_now();
    // The id is built from the cause and the planned row, so one cause has at most one share per
    // row: adding 2 and then 3 leaves a single share of 5.
    const std::string id = "ams-" + source_kind + "-" + source_id + "-" + planned_id;
    auto up = conn.prepare(
        "UPDATE appointment_material_sources SET quantity = quantity + ?1, sync_version = COALESCE(sync_version, 0) + "
        "1, last_modified_device = ?2, updated_at = ?3 WHERE id = ?4 AND (is_deleted = 0 OR is_deleted IS NULL)");
    up.bind(1, quantity).bind(2, device_id).bind(3, now).bind(4, id);
    // No row changed means the share is either absent or soft-deleted. A soft-deleted one still
    // occupies this id, so a plain INSERT would collide with it; OR REPLACE puts a fresh live row
    // in its place, holding just the new quantity at sync_version 1.
    if (up.run() == 0) {
        auto ins = conn.prepare(
            "INSERT OR REPLACE INTO appointment_material_sources (id, appointment_id, planned_id, item_id, "
            "source_kind, source_id, quantity, sync_version, is_deleted, last_modified_device, is_sample, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 0, ?8, 0, ?9, ?9)");
        ins.bind(1, id).bind(2, appointment_id).bind(3, planned_id).bind(4, item_id).bind(5, source_kind);
        ins.bind(6, source_id).bind(7, quantity).bind(8, device_id).bind(9, now);
        ins.run();
    }
    return {id};
}

double source_held_quantity(db::Connection& conn, const std::string& planned_id, const std::string& source_kind,
                            const std::string& source_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(SUM(quantity), 0.0) FROM appointment_material_sources WHERE planned_id = ? AND source_kind = "
        "? AND source_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, planned_id).bind(2, source_kind).bind(3, source_id);
    return st.step() ? st.real(0) : 0.0;
}

SourceRelease release_planned_sources(db::Connection& conn, const std::string& planned_id,
                                      const std::vector<Cause>& causes, double quantity, const std::string& device_id,
                                      bool fallback) {
    SourceRelease out;
    if (!std::isfinite(quantity) || quantity <= 0) return out;
    const std::string now = core::rfc3339_now();
    // The causes reach the statement only as bound parameters.
    std::string named = "0";
    std::string rank;
    if (!causes.empty()) {
        named.clear();
        rank = "CASE";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            // ?1 and ?2 are the planned row and epsilon, so cause i takes the pair 2i+3 and 2i+4:
            // the first cause ?3 and ?4, the second ?5 and ?6. The bind loop below must use the
            // same arithmetic.
            const std::string kind = "?" + std::to_string(2 * i + 3);
            const std::string source = "?" + std::to_string(2 * i + 4);
            const std::string cond = "(s.source_kind = " + kind + " AND s.source_id = " + source + ")";
            named += (i ? " OR " : "") + cond;
            rank += " WHEN " + cond + " THEN " + std::to_string(i);
        }
        named = "(" + named + ")";
        // Shares of unnamed causes rank after the last named one; within a rank the oldest share
        // comes first.
        rank += " ELSE " + std::to_string(causes.size()) + " END, ";
    }
    // The creation-key exclusion applies to the fallback only. A share whose cause is named is
    // taken whatever feeds it.
    const std::string others = fallback ? "NOT " + db::material_source_natural_key_clause() : std::string("0");
    auto st = conn.prepare(
        "SELECT s.id, s.quantity FROM appointment_material_sources s WHERE s.planned_id = ?1 AND (s.is_deleted = 0 OR "
        "s.is_deleted IS NULL) AND s.quantity > ?2 AND (" +
        named + " OR " + others + ") ORDER BY " + rank + "s.created_at, s.id");
    st.bind(1, planned_id).bind(2, kQuantityEpsilon);
    for (std::size_t i = 0; i < causes.size(); ++i) {
        st.bind(static_cast<int>(2 * i + 3), causes[i].first).bind(static_cast<int>(2 * i + 4), causes[i].second);
    }
    // The candidates are read out in full before the first UPDATE, so the query does not walk rows
    // that the loop is changing.
    std::vector<std::pair<std::string, double>> candidates;
    while (st.step()) candidates.emplace_back(st.text(0), st.real(1));
    double remaining = quantity;
    auto up = conn.prepare(
        "UPDATE appointment_material_sources SET quantity = ?1, sync_version = COALESCE(sync_version, 0) + 1, "
        "last_modified_device = ?2, updated_at = ?3 WHERE id = ?4");
    for (const auto& [id, held] : candidates) {
        if (remaining <= 0) break;
        // Taking 4 from shares of 2 and 5 empties the first and leaves 3 on the second. Shares of
        // 2 and 1 would both end at 0 with 1 still remaining, so released is 3 and the caller
        // learns that less was held than it asked for.
        const double take = std::min(remaining, held);
        double left = held - take;
        // A rounding residue is cleared here, since the query above would skip it in later
        // releases anyway. It is not counted in released.
        if (left <= kQuantityEpsilon) left = 0;
        up.reset();
        up.bind(1, left).bind(2, device_id).bind(3, now).bind(4, id);
        up.run();
        out.ids.push_back(id);
        remaining -= take;
    }
    out.released = quantity - remaining;
    return out;
}

void record_material_source_change(db::Connection& conn, const std::vector<std::string>& ids,
                                   const std::string& device_id) {
    for (const auto& id : ids) {
        // There is no is_deleted test, so a share is recorded whatever its state, including one
        // just lowered to 0.
        auto st = conn.prepare(
            "SELECT id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, created_at FROM "
            "appointment_material_sources WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) continue;
        Json j = Json::object();
        j["id"] = st.text(0);
        j["appointment_id"] = st.text(1);
        j["planned_id"] = st.text(2);
        j["item_id"] = st.text(3);
        j["source_kind"] = st.text(4);
        j["source_id"] = st.text(5);
        j["quantity"] = st.real(6);
        j["created_at"] = st.text(7);
        // Ends the read before the write path uses the same connection.
        st.reset();
        db::record_row_update(conn, "appointment_material_source", id, device_id, j);
    }
}

void plan_template_share(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                         double quantity, const std::optional<std::string>& notes, const std::string& source_kind,
                         const std::string& source_id, const std::string& device_id, PlannedChanges& changes) {
    std::optional<std::string> planned_id;
    {
        // add_planned_material inserts a new row on every call, so an item may have several live
        // rows here; one of them takes the share.
        auto st = conn.prepare(
            "SELECT id FROM appointment_materials_planned WHERE appointment_id = ? AND item_id = ? AND "
            "(is_deleted = 0 OR is_deleted IS NULL) LIMIT 1");
        st.bind(1, appointment_id).bind(2, item_id);
        if (st.step()) planned_id = st.text(0);
    }
    if (planned_id) {
        // An existing row keeps its own notes; the template's notes are used only for a new row.
        auto st = conn.prepare(
            "UPDATE appointment_materials_planned SET quantity_planned = quantity_planned + ? WHERE id = ? AND "
            "(is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, quantity).bind(2, *planned_id);
        st.run();
    } else {
        planned_id = core::new_uuid();
        auto st = conn.prepare(
            "INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, notes, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?)");
        st.bind(1, *planned_id).bind(2, appointment_id).bind(3, item_id).bind(4, quantity);
        st.bind(5, notes).bind(6, core::rfc3339_now());
        st.run();
    }
    inventory::reserve_material(conn, item_id, quantity);
    for (auto& id : upsert_material_source(conn, appointment_id, *planned_id, item_id, source_kind, source_id,
                                           device_id, quantity)) {
        changes.sources.push_back(std::move(id));
    }
    // Two template lines of the same item append the same pair twice; nothing here merges them.
    changes.planned.emplace_back(*planned_id, item_id);
}

Json to_json(const PlannedMaterial& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["appointment_id"] = p.appointment_id;
    j["item_id"] = p.item_id;
    j["quantity_planned"] = p.quantity_planned;
    j["notes"] = p.notes ? Json(*p.notes) : Json(nullptr);
    j["created_at"] = p.created_at;
    return j;
}

std::optional<PlannedMaterial> read_planned_row(db::Connection& conn, const std::string& id, bool live_only) {
    // live_only serves callers that must refuse a removed row; recording passes false so that a
    // soft-deleted row can still be read.
    auto st = conn.prepare(std::string("SELECT id, appointment_id, item_id, quantity_planned, notes, created_at FROM "
                                       "appointment_materials_planned WHERE id = ?") +
                           (live_only ? " AND (is_deleted = 0 OR is_deleted IS NULL)" : ""));
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return PlannedMaterial{st.text(0), st.text(1), st.text(2), st.real(3), st.optional_text(4), st.text(5)};
}

void record_planned_material_change(db::Connection& conn,
                                    const std::vector<std::pair<std::string, std::string>>& planned_items,
                                    const std::vector<std::string>& source_ids, const std::string& device_id) {
    for (const auto& [planned_id, item_id] : planned_items) {
        if (auto row = read_planned_row(conn, planned_id, false)) {
            db::record_row_update(conn, "appointment_material_planned", planned_id, device_id, to_json(*row));
        }
        // The item is recorded even when the planned row is not found, because its reservation may
        // have changed all the same.
        inventory::record_item_change(conn, item_id);
    }
    record_material_source_change(conn, source_ids, device_id);
}

}  // namespace talvenora::visits
