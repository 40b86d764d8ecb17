/*
 * Works out which of several completions of one visit counts and lists the used rows that only the
 * others hold. The completion with the smallest id is kept. Journal lines of the others are folded
 * into one group per used row, where the newest line decides what is shown, and the groups are
 * then sorted for display. The sorted id list serves the choice, the membership test and the final
 * order, so it must stay sorted throughout.
 */
#include "visits/completion_conflict.hpp"

#include <algorithm>
#include <map>

#include "core/command.hpp"
#include "core/refusals.hpp"
#include "visits/completion_records.hpp"

namespace talvenora::visits {

using core::Json;

namespace {

struct JournalLine {
    std::string id;
    std::string completion_id;
    Json element;  // the SetAsideLine it would give
    bool removed = false;
};

// State of one used row: the smallest line id serves only for ordering, while the line with the
// largest id supplies the values and the removed flag.
struct Group {
    std::string first_line_id;
    JournalLine latest;
};

}  // namespace

Json visit_completion_conflict(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    auto ids = visit_completion_ids(*conn, appointment_id);
    if (ids.size() < 2) return Json(nullptr);
    // Sorting makes the choice independent of the order the ids were read in: from b, a, c the
    // kept one is a. The binary searches below rely on it too.
    std::sort(ids.begin(), ids.end());
    const std::string& kept = ids.front();

    std::map<std::string, Group> groups;  // by used_id
    try {
        auto st = conn->prepare(
            "SELECT j.id, j.completion_id, j.used_id, j.item_id, j.quantity_used, j.unit_cost, j.is_other_expense, "
            "j.other_expense_description, j.removed, i.name, i.unit FROM visit_completion_lines j LEFT JOIN "
            "inventory_items i ON i.id = j.item_id WHERE j.appointment_id = ?");
        st.bind(1, appointment_id);
        auto text_or_null = [&](int col) { return st.is_null(col) ? Json(nullptr) : Json(st.text(col)); };
        while (st.step()) {
            JournalLine line;
            line.id = st.text(0);
            line.completion_id = st.text(1);
            // Skips lines of the kept completion and lines whose completion is not among the
            // visit's ids.
            if (line.completion_id == kept || !std::binary_search(ids.begin(), ids.end(), line.completion_id)) continue;
            line.removed = st.int64(8) != 0;
            const bool has_item = !st.is_null(3);
            Json e = Json::object();
            e["used_id"] = st.text(2);
            e["item_id"] = text_or_null(3);
            // The join is a left join, so a line whose item row is gone still appears, with a null
            // name and unit.
            e["item_name"] = has_item ? text_or_null(9) : Json(nullptr);
            e["item_unit"] = has_item ? text_or_null(10) : Json(nullptr);
            e["quantity_used"] = st.real(4);
            e["unit_cost"] = st.real(5);
            e["is_other_expense"] = st.int64(6) != 0;
            e["other_expense_description"] = text_or_null(7);
            line.element = std::move(e);
            auto [it, inserted] = groups.try_emplace(st.text(2));
            Group& g = it->second;
            // The query sets no order, so both ends are found by comparing ids as text. Lines b,
            // a, c give a as first and c as latest. This comparison must precede the next one,
            // which moves the line away.
            if (inserted || line.id < g.first_line_id) g.first_line_id = line.id;
            if (inserted || line.id > g.latest.id) g.latest = std::move(line);
        }
    } catch (const db::DbError& e) {
        throw core::refusal("VISIT_RECORDED_READ_FAILED", {appointment_id, e.what()});
    }

    std::vector<const Group*> shown;
    for (const auto& [used_id, g] : groups) {
        // Only the latest line counts: a row recorded and later removed disappears. The pointers
        // stay valid because the map is not changed again.
        if (!g.latest.removed) shown.push_back(&g);
    }
    // A completion's place in the sorted ids, used as the first sort key.
    auto rank = [&](const Group* g) {
        return std::lower_bound(ids.begin(), ids.end(), g->latest.completion_id) - ids.begin();
    };
    std::sort(shown.begin(), shown.end(), [&](const Group* a, const Group* b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a->first_line_id < b->first_line_id;
    });
    Json set_aside = Json::array();
    for (const auto* g : shown) set_aside.push_back(g->latest.element);
    Json j = Json::object();
    j["kept_completion_id"] = kept;
    j["set_aside"] = std::move(set_aside);
    return j;
}

}  // namespace talvenora::visits
