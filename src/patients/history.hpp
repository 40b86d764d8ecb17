// Patient history: appointment by appointment, what happened at each visit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/pool.hpp"

namespace talvenora::patients {

// One patient's live appointments, latest first, each with its services,
// materials used, treatment-plan sessions, prescriptions, invoices and records,
// written as text straight from the rows.
core::JsonText get_patient_history(db::Pool& pool, const std::string& patient_id);

struct HistoryFilter {
    std::optional<std::string> patient_id;
    std::optional<std::string> treatment_template_id;
    std::optional<std::string> prescription_template_id;
    std::optional<std::string> date_from;  // inclusive, "%Y-%m-%d"
    std::optional<std::string> date_to;    // inclusive
    std::optional<std::int64_t> limit;     // 100 when absent; clamped to 1..500
};
core::JsonText list_appointment_history(db::Pool& pool, const HistoryFilter& filter);

// One page of the same history, newest first, for a list read a page at a
// time: {visits, total, offset, unsearched, counts}. The pages hold the
// newest 500 visits that match, as the whole list holds at most. `search`
// keeps the visits whose patient name, appointment notes or any clinical
// note's title or content holds the text, compared case folded; `total`
// counts the visits of every page, `unsearched` those the filters choose
// before the search (at most 500 too), and `counts` adds up over every page
// what the visits hold: services, treatments, prescriptions, notes and the
// visits of each status. The filter's limit is the page's length (clamped
// as above); an offset past the end gives an empty page.
core::JsonText list_appointment_history_page(db::Pool& pool, const HistoryFilter& filter,
                                             const std::optional<std::string>& search, std::int64_t offset);

// The limit actually applied for a requested one.
std::int64_t history_limit(const std::optional<std::int64_t>& requested);

}  // namespace talvenora::patients
