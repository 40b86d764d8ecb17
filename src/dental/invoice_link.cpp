/*
 * Builds the SQL text that finds the invoice line billing a treatment item, and copies a selected
 * row into a struct for billing. The text starts as a template: the invoice tests are expanded
 * first, each for its own invoice alias, and the checked item alias is filled in last. No query
 * runs here; the caller embeds the text in its own statement.
 */
#include "dental/invoice_link.hpp"

#include <stdexcept>

#include "access/rows.hpp"
#include "db/sqlite.hpp"

namespace talvenora::dental {

namespace {

// An alias becomes part of the SQL text and cannot be bound as a parameter, so its form is tested:
// "ti2" passes, "2ti" and "t.i" do not.
bool plain_identifier(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop never ends.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Whether the invoice under alias {X} still counts for billing.
std::string invoice_counts(std::string_view x) {
    return replace_all(
        "(COALESCE({X}.is_deleted, 0) = 0 AND ((COALESCE({X}.withdrawal, 0) = 0 AND {X}.status <> 'cancelled') OR "
        "EXISTS (SELECT 1 FROM payments bw_p WHERE bw_p.invoice_id = {X}.id AND COALESCE(bw_p.is_deleted, 0) = 0)))",
        "{X}", x);
}

}  // namespace

std::string invoice_still_counts_clause(std::string_view item_alias) {
    if (!plain_identifier(item_alias))
        throw std::invalid_argument("invoice_still_counts_clause: alias is not an identifier");
    // The LEFT JOINs keep a line whose invoice row is absent. Sorting by julianday compares
    // instants rather than text; the raw text and the id then settle ties, so the choice is
    // repeatable.
    std::string text =
        "COALESCE((SELECT eil_ii.id FROM invoice_items eil_ii LEFT JOIN invoices eil_i ON eil_i.id = eil_ii.invoice_id "
        "WHERE eil_ii.item_type = 'dental_treatment' AND eil_ii.reference_id = {A}.id AND "
        "COALESCE(eil_ii.is_deleted, 0) = 0 AND (eil_i.id IS NULL OR {P1}) "
        "ORDER BY julianday(eil_ii.created_at), eil_ii.created_at, eil_ii.id LIMIT 1), "
        "(SELECT eil_x.id FROM invoice_items eil_x LEFT JOIN invoices eil_xi ON eil_xi.id = eil_x.invoice_id "
        "WHERE eil_x.id = {A}.invoice_item_id AND COALESCE(eil_x.is_deleted, 0) = 0 AND (eil_xi.id IS NULL OR {P2})), "
        "CASE WHEN {A}.invoice_item_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM invoice_items eil_y WHERE eil_y.id = "
        "{A}.invoice_item_id) THEN {A}.invoice_item_id END)";
    text = replace_all(std::move(text), "{P1}", invoice_counts("eil_i"));
    text = replace_all(std::move(text), "{P2}", invoice_counts("eil_xi"));
    return replace_all(std::move(text), "{A}", item_alias);
}

BillableTreatmentItem read_billable_treatment_item(const db::Statement& row) {
    access::RowReader r(row);
    BillableTreatmentItem out;
    out.id = r.text("id");
    out.tooth_fdi = r.optional_int64("tooth_fdi");
    out.cost = r.optional_real("cost");
    out.invoice_item_id = r.optional_text("invoice_item_id");
    out.proc_name = r.optional_text("proc_name");
    out.proc_default_cost = r.optional_real("proc_default_cost");
    return out;
}

}  // namespace talvenora::dental
