// The provenance ledger of planned materials: how much of each planned row's
// quantity each cause (a hand entry, a service line, an attached template, a
// prescription's dispensed quantity) holds, so that taking one cause back
// takes back exactly its share.
//
// Every operation runs on the caller's connection inside its write
// transaction and never begins, commits or rolls back; a failure throws
// (db::DbError with the database's text) and the caller abandons its write.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/refusals.hpp"
#include "db/sqlite.hpp"

namespace talvenora::visits {

// Shortest text that reads back to the same value, in plain decimal notation
// (never an exponent): 5, 0.5, -1, 0.0000001.
std::string plain_decimal(double value);
// Passes a finite number above 0 within the quantity bound; otherwise throws
// the refusal `refused` "<label> must be a finite, positive number (got
// <value>).", the value its parameter.
void require_finite_positive(const std::string& label, core::RefusalCodeName refused, double value);

// Adds the quantity to the cause's share of the planned row (id
// "ams-<kind>-<source id>-<planned id>"), creating the share (or replacing a
// soft-deleted one) when it has none. A quantity that is not finite and above
// 0 writes nothing. The provenance ids written (none or one).
std::vector<std::string> upsert_material_source(db::Connection& conn, const std::string& appointment_id,
                                                const std::string& planned_id, const std::string& item_id,
                                                const std::string& source_kind, const std::string& source_id,
                                                const std::string& device_id, double quantity);

// The quantity the cause holds on the planned row (0 when none).
double source_held_quantity(db::Connection& conn, const std::string& planned_id, const std::string& source_kind,
                            const std::string& source_id);

using Cause = std::pair<std::string, std::string>;  // (source kind, source id)
struct SourceRelease {
    std::vector<std::string> ids;  // provenance rows lowered
    double released = 0;
};
// Takes up to `quantity` off the planned row's shares: the named causes
// first, in the order given, then (with the fallback) every other cause
// oldest first, never shares fed by creation-key service lines. A remainder
// at or below epsilon is stored as 0. The planned row is not touched.
SourceRelease release_planned_sources(db::Connection& conn, const std::string& planned_id,
                                      const std::vector<Cause>& causes, double quantity, const std::string& device_id,
                                      bool fallback);

// Records each provenance row's change through the write path (ids with no
// row are skipped).
void record_material_source_change(db::Connection& conn, const std::vector<std::string>& ids,
                                   const std::string& device_id);
// Records each planned row's change and its item's change, then the
// provenance rows'.
void record_planned_material_change(db::Connection& conn,
                                    const std::vector<std::pair<std::string, std::string>>& planned_items,
                                    const std::vector<std::string>& source_ids, const std::string& device_id);

// (planned row id, item id) pairs and provenance ids a planning write
// touched, for record_planned_material_change.
struct PlannedChanges {
    std::vector<std::pair<std::string, std::string>> planned;
    std::vector<std::string> sources;
};
// One template line planned on an open appointment: adds the quantity to the
// appointment's live planned row of the item (a new row with the notes when
// it has none), reserves it with no availability test and records it as the
// cause's share; the rows touched are appended to `changes`.
void plan_template_share(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                         double quantity, const std::optional<std::string>& notes, const std::string& source_kind,
                         const std::string& source_id, const std::string& device_id, PlannedChanges& changes);

// A planned row as it is recorded and returned.
struct PlannedMaterial {
    std::string id;
    std::string appointment_id;
    std::string item_id;
    double quantity_planned = 0;
    std::optional<std::string> notes;
    std::string created_at;
};
core::Json to_json(const PlannedMaterial& p);
// The row by id, whatever its is_deleted (or only live with `live_only`).
std::optional<PlannedMaterial> read_planned_row(db::Connection& conn, const std::string& id, bool live_only);

}  // namespace talvenora::visits
