#include "patients/due_time.hpp"

#include <fmt/format.h>

namespace talvenora::patients {
namespace {

// A text SQLite's date functions read as a point in time, and that starts
// like a calendar date (so bare numbers and words such as 'now' are not
// taken for times).
std::string readable_time(const std::string& x) {
    return fmt::format("({0} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND julianday({0}) IS NOT NULL)", x);
}

}  // namespace

std::string sql_at_or_before(const std::string& a, const std::string& b) {
    return fmt::format("(CASE WHEN {0} AND {1} THEN julianday({2}) <= julianday({3}) ELSE {2} <= {3} END)",
                       readable_time(a), readable_time(b), a, b);
}

std::string sql_same_due(const std::string& a, const std::string& b) {
    return fmt::format("(COALESCE({0}, '') = COALESCE({1}, '') OR ({2} AND {3} AND julianday({0}) = julianday({1})))",
                       a, b, readable_time(a), readable_time(b));
}

std::string sql_due_order(const std::string& x) {
    return fmt::format(
        "({0} IS NOT NULL), (CASE WHEN {1} THEN 0 ELSE 1 END), (CASE WHEN {1} THEN julianday({0}) END), {0}", x,
        readable_time(x));
}

}  // namespace talvenora::patients
