// The durable record of a completed visit: one visit_completions row that
// names the completion, and a journal of visit_completion_lines rows that
// snapshot the used-material rows attributed to it. Lines only ever grow: a
// later removal of a used row is a further line with `removed` set.
//
// A visit counts as completed as soon as any completion id of it is on file,
// in the completion rows, the used-material rows or the appointment's stock
// movements, deleted rows included: a completion that another computer made
// and whose rows arrive piecemeal still refuses a second one here.
//
// Everything runs on the caller's connection inside its write transaction;
// failures throw core::CommandError with the texts below and the caller
// abandons its write.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::visits {

inline constexpr const char* kVisitAlreadyCompleted =
    "This visit was already completed on this computer or on another one.";

// What a journal line records of one used-material row.
struct CompletionLineSnapshot {
    std::optional<std::string> item_id;
    double quantity_used = 0;
    double unit_cost = 0;
    bool is_other_expense = false;
    std::optional<std::string> other_expense_description;
};

// The visit_completions row (version 1, live) and its "create" change-log row.
void record_visit_completion(db::Connection& conn, const std::string& completion_id, const std::string& appointment_id,
                             const std::string& device_id, const std::string& time);
// A journal line with a new "vcl" id and its "create" change-log row.
void record_visit_completion_line(db::Connection& conn, const std::string& completion_id,
                                  const std::string& appointment_id, const std::string& used_id,
                                  const CompletionLineSnapshot& snapshot, bool removed, const std::string& device_id,
                                  const std::string& time);

// Every completion id of the visit, each once, from all three places.
std::vector<std::string> visit_completion_ids(db::Connection& conn, const std::string& appointment_id);
// The completion that counts: the smallest id in byte order; none without evidence.
std::optional<std::string> current_visit_completion_id(db::Connection& conn, const std::string& appointment_id);
// Refuses a visit with any completion evidence with kVisitAlreadyCompleted.
void ensure_visit_not_completed(db::Connection& conn, const std::string& appointment_id);

}  // namespace talvenora::visits
