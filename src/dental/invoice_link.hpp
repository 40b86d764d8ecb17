// Which invoice line bills a dental treatment item, as billing and the
// treatment list both need to know it.
//
// An item is billed while the expression below yields a line: billing links
// the item to its line, and the link lapses by itself when the invoice is
// cancelled or withdrawn without a live payment, or when the invoice or the
// line is deleted. Nothing else is stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenora::db {
class Statement;
}

namespace talvenora::dental {

// SQL expression text yielding, for the dental_treatment_items row under
// `item_alias`, the id of the invoice line that bills it now, or NULL:
//   1. the earliest live "dental_treatment" line whose reference_id is the
//      item and whose invoice still counts (or is not on this computer);
//   2. else the line the item's stored invoice_item_id names, when it is live
//      and its invoice still counts (or is not on this computer);
//   3. else the stored invoice_item_id when no line of that id exists at all
//      (a line not yet received keeps the item billed);
//   4. else NULL.
// An invoice still counts when it is not deleted and is neither withdrawn
// nor cancelled, or holds a live payment. The expression uses the aliases
// eil_ii, eil_i, eil_x, eil_xi, eil_y and bw_p; the caller's must differ.
// Throws std::invalid_argument when `item_alias` is not a plain identifier.
std::string invoice_still_counts_clause(std::string_view item_alias);

// One treatment item as billing selects it for a new invoice.
struct BillableTreatmentItem {
    std::string id;
    std::optional<std::int64_t> tooth_fdi;
    std::optional<double> cost;
    // The value of invoice_still_counts_clause for the item: set means billed.
    std::optional<std::string> invoice_item_id;
    std::optional<std::string> proc_name;  // the procedure's name, retired ones included
    std::optional<double> proc_default_cost;
};

// Reads the current row of a statement by column name (id, tooth_fdi, cost,
// invoice_item_id, proc_name, proc_default_cost). Throws db::DbError naming a
// missing column or a value of an unfitting storage type.
BillableTreatmentItem read_billable_treatment_item(const db::Statement& row);

}  // namespace talvenora::dental
