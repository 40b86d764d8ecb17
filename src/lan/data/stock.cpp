/*
 * Brings this computer's stock figures in step once a movement row received from another computer
 * has been stored, and tells rows tombstoned by a convergence apart from rows that were deleted. A
 * movement is first offered to the receipt replay, then checked for a visit completion, and
 * otherwise applied as it stands. The second half only reads: it looks the entity type up in a
 * small table of kinds and asks the change log how the row came by its tombstone.
 */
#include "lan/data/stock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/clock.hpp"
#include "inventory/ledger.hpp"
#include "inventory/stock_replay.hpp"
#include "lan/data/apply_steps.hpp"
#include "purchasing/receiving.hpp"
#include "visits/completion_records.hpp"
#include "visits/convergence.hpp"

namespace talvenora::lan::data {

using detail::fail;

namespace {

// Has no table alias because it is used on a query of inventory_transactions alone. The last entry
// of kSetAsideKinds makes the same test with the alias t, so the two must change together.
constexpr const char* kStockCompletionMovement =
    "reference_type = 'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL";

struct SetAsideKind {
    const char* entity;
    const char* table;
    const char* condition;
};
// Each condition is pasted into set_aside_query, where the table's alias is t. "1 = 1" stands
// where no further test is needed, so that the AND before it stays valid SQL.
constexpr SetAsideKind kSetAsideKinds[] = {
    {"visit_completion", "visit_completions", "1 = 1"},
    {"visit_completion_line", "visit_completion_lines", "1 = 1"},
    {"appointment_material_used", "appointment_materials_used", "t.completion_id IS NOT NULL"},
    {"inventory_transaction", "inventory_transactions",
     "t.reference_type = 'appointment' AND t.reference_id IS NOT NULL AND t.completion_id IS NOT NULL"},
};

// The change log may name a row by entity type or by table, hence both in the IN. The highest
// rowid decides: delete then restore means set aside, restore then delete means deleted. A row
// with neither entry counts as set aside. The names are formatted in as text, so they must come
// from constants and not from a peer.
std::string set_aside_query(const char* entity, const char* table, const char* condition) {
    return fmt::format(
        "SELECT 1 FROM {} t WHERE t.id = ? AND COALESCE(t.is_deleted, 0) = 1 AND {} AND COALESCE((SELECT c.operation "
        "FROM sync_changelog c WHERE c.entity_id = t.id AND c.entity_type IN ('{}', '{}') AND c.operation IN "
        "('delete', 'restore') ORDER BY c.rowid DESC LIMIT 1), '') <> 'delete'",
        table, condition, entity, table);
}

}  // namespace

void settle_received_movement(db::Connection& conn, const std::string& movement_id) {
    // True means the receipt replay has settled the movement, so it must not be applied again
    // below.
    if (purchasing::settle_receipt_movement(conn, movement_id)) return;
    std::optional<std::pair<std::string, std::string>> visit;  // (appointment, completion)
    try {
        auto st = conn.prepare(fmt::format(
            "SELECT reference_id, completion_id FROM inventory_transactions WHERE id = ? AND COALESCE(is_deleted, 0) = "
            "0 AND {}",
            kStockCompletionMovement));
        st.bind(1, movement_id);
        if (st.step()) visit.emplace(st.text(0), st.text(1));
    } catch (const db::DbError& e) {
        fail(fmt::format("reading movement {}: {}", movement_id, e.what()));
    }
    // No row was found: the movement belongs to no completion or is tombstoned.
    if (!visit) {
        inventory::apply_inventory_movement(conn, movement_id);
        return;
    }
    const auto& [appointment, completion] = *visit;
    const std::vector<std::string> ids = visits::visit_completion_ids(conn, appointment);
    // The smallest completion id wins, whatever the order of arrival, so computers that hold the
    // same completions choose alike: of "c2" and "c1" it is "c1". When the visit lists none, the
    // movement's own completion wins and the movement is applied.
    const std::string winner = ids.empty() ? completion : *std::min_element(ids.begin(), ids.end());
    if (visits::derive_completed_status(conn, appointment))
        inventory::recompute_planned_reservations(conn, appointment);
    if (completion == winner) {
        // With several completions the replay takes the losers' movements out
        // of a history that leaves this one out; it is then applied on top,
        // being the newest row the item holds.
        if (ids.size() > 1) visits::replay_visit_completion_stock(conn, appointment, winner, movement_id);
        inventory::apply_inventory_movement(conn, movement_id);
        return;
    }
    // A movement of a losing completion never reaches the totals.
    inventory::set_aside_movement(conn, movement_id, core::rfc3339_now());
    visits::replay_visit_completion_stock(conn, appointment, winner, movement_id);
}

namespace {

// Answers a pointer into the constant table, which stays valid, or null for a type that has no
// kind.
const SetAsideKind* set_aside_kind(std::string_view entity_type) {
    const SetAsideKind* kind = nullptr;
    for (const auto& k : kSetAsideKinds) {
        if (entity_type == k.entity || entity_type == k.table) kind = &k;
    }
    return kind;
}

bool is_set_aside_row_of(db::Connection& conn, const SetAsideKind& kind, std::string_view entity_type,
                         std::string_view row_id) {
    // A movement can be set aside for two reasons, so it gets two queries: this one for purchase
    // receipts, then the kind's own condition for visit completions.
    const bool movement = std::string_view(kind.table) == "inventory_transactions";
    if (movement) {
        try {
            auto st = conn.prepare(set_aside_query(
                kind.entity, kind.table,
                "t.reference_type = 'purchase_order' AND t.transaction_type = 'add' AND t.reference_id IS NOT NULL "
                "AND t.receipt_id IS NOT NULL"));
            st.bind(1, row_id);
            if (st.step()) return true;
        } catch (const db::DbError& e) {
            fail(fmt::format("reading movement {}: {}", row_id, e.what()));
        }
    }
    try {
        auto st = conn.prepare(set_aside_query(kind.entity, kind.table, kind.condition));
        st.bind(1, row_id);
        return st.step();
    } catch (const db::DbError& e) {
        fail(fmt::format("reading {} {}: {}", entity_type, row_id, e.what()));
    }
}

}  // namespace

bool is_set_aside_row(db::Pool& pool, std::string_view entity_type, std::string_view row_id) {
    // Looked up before a connection is taken, so that other types never wait for the pool.
    const SetAsideKind* kind = set_aside_kind(entity_type);
    if (!kind) return false;
    std::optional<db::PooledConnection> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to read {} {}: {}", entity_type, row_id, e.what()));
    }
    return is_set_aside_row_of(**conn, *kind, entity_type, row_id);
}

bool is_set_aside_row(db::Connection& conn, std::string_view entity_type, std::string_view row_id) {
    const SetAsideKind* kind = set_aside_kind(entity_type);
    if (!kind) return false;
    return is_set_aside_row_of(conn, *kind, entity_type, row_id);
}

}  // namespace talvenora::lan::data
