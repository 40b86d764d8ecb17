/*
 * Writes the rows that make a visit completion durable and answers which completion ids a visit
 * has. Each of the two inserts is followed by a change-log row for the same id on the caller's
 * connection, so both stand or fall with the caller's transaction. The choice of the current
 * completion and the refusal of a second one are both made from the one list of ids read here.
 * Database errors leave as refusals that carry the visit id and, for a line, the used-row id.
 */
#include "visits/completion_records.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/changelog.hpp"
#include "db/db_error.hpp"
#include "db/ids.hpp"

namespace talvenora::visits {

using core::CommandError;

namespace {

// A failing statement as the refusal `code` names, with what it worked on
// and the database's text.
template <class F>
void or_fail(core::RefusalCodeName code, std::vector<std::string> params, F&& body) {
    // Only db::DbError is translated; any other exception from the body passes through unchanged.
    try {
        body();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(code, std::move(params), e);
    }
}

}  // namespace

void record_visit_completion(db::Connection& conn, const std::string& completion_id, const std::string& appointment_id,
                             const std::string& device_id, const std::string& time) {
    or_fail("FAILED_RECORD_VISIT_COMPLETION", {appointment_id}, [&] {
        conn.prepare(
                "INSERT INTO visit_completions (id, appointment_id, created_at, updated_at, sync_version, is_deleted, "
                "last_modified_device) VALUES (?, ?, ?, ?, 1, 0, ?)")
            .bind(1, completion_id)
            .bind(2, appointment_id)
            .bind(3, time)
            .bind(4, time)
            .bind(5, device_id)
            .run();
    });
    // Reached only when the insert went through, since a failed insert has already thrown under
    // its own code.
    or_fail("FAILED_LOG_VISIT_COMPLETION", {appointment_id},
            [&] { db::insert_changelog_row(conn, "visit_completion", completion_id, "create", "{}", 1, device_id); });
}

void record_visit_completion_line(db::Connection& conn, const std::string& completion_id,
                                  const std::string& appointment_id, const std::string& used_id,
                                  const CompletionLineSnapshot& snapshot, bool removed, const std::string& device_id,
                                  const std::string& time) {
    // Made once up front because the line and its change-log row must carry the same id.
    const std::string line_id = db::new_prefixed_id("vcl");
    or_fail("FAILED_RECORD_VISIT_COMPLETION_LINE", {used_id, appointment_id}, [&] {
        conn.prepare(
                "INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, "
                "quantity_used, unit_cost, is_other_expense, other_expense_description, removed, created_at, "
                "updated_at, sync_version, is_deleted, last_modified_device) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, 1, 0, ?)")
            .bind(1, line_id)
            .bind(2, completion_id)
            .bind(3, appointment_id)
            .bind(4, used_id)
            .bind(5, snapshot.item_id)
            .bind(6, snapshot.quantity_used)
            .bind(7, snapshot.unit_cost)
            .bind(8, snapshot.is_other_expense)
            .bind(9, snapshot.other_expense_description)
            .bind(10, removed)
            .bind(11, time)
            .bind(12, time)
            .bind(13, device_id)
            .run();
    });
    or_fail("FAILED_LOG_VISIT_COMPLETION_LINE", {used_id, appointment_id},
            [&] { db::insert_changelog_row(conn, "visit_completion_line", line_id, "create", "{}", 1, device_id); });
}

std::vector<std::string> visit_completion_ids(db::Connection& conn, const std::string& appointment_id) {
    std::vector<std::string> ids;
    or_fail("FAILED_READ_VISIT_COMPLETIONS", {appointment_id}, [&] {
        // UNION without ALL drops duplicates, so a completion found as A, A and B across the
        // tables gives A and B. The numbered ?1 stands in all three selects and is filled by one
        // bind. There is no ORDER BY, so callers must not rely on the order.
        auto st = conn.prepare(
            "SELECT id FROM visit_completions WHERE appointment_id = ?1 UNION SELECT completion_id FROM "
            "appointment_materials_used WHERE appointment_id = ?1 AND completion_id IS NOT NULL UNION SELECT "
            "completion_id FROM inventory_transactions WHERE reference_type = 'appointment' AND reference_id = ?1 "
            "AND completion_id IS NOT NULL");
        st.bind(1, appointment_id);
        while (st.step()) ids.push_back(st.text(0));
    });
    return ids;
}

std::optional<std::string> current_visit_completion_id(db::Connection& conn, const std::string& appointment_id) {
    auto ids = visit_completion_ids(conn, appointment_id);
    // min_element returns end() for an empty list, which must not be dereferenced.
    if (ids.empty()) return std::nullopt;
    // std::string compares bytes as unsigned char: plain byte order.
    return *std::min_element(ids.begin(), ids.end());
}

void ensure_visit_not_completed(db::Connection& conn, const std::string& appointment_id) {
    // The answer holds only as long as the caller's transaction: checking in one and inserting in
    // another would let a completion slip in between.
    if (!visit_completion_ids(conn, appointment_id).empty())
        throw core::refusal("VISIT_ALREADY_COMPLETED_COMPUTER_ANOTHER");
}

}  // namespace talvenora::visits
