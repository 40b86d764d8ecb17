// What the dental stores share: refusal texts, JSON of optional values and
// the millisecond time texts of the chart and the periodontal exams.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace talvenora::dental {

// JSON of optional values; a number that is not finite is written as null.
core::Json opt_json(const std::optional<std::string>& v);
core::Json opt_json(const std::optional<std::int64_t>& v);
core::Json real_json(std::optional<double> v);

// UTC "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds truncated).
std::string millis_text(core::TimePoint t);
inline std::string millis_now() {
    return millis_text(core::Clock::now());
}
// Reads "YYYY-MM-DD HH:MM:SS" with an optional "." and 1 to 9 fraction
// digits, as UTC. False for any other layout or an impossible date or time.
bool parse_millis_text(const std::string& text, core::TimePoint& out);

// The per-field update of a template row: for each of `columns` that `values`
// holds, in that order, "UPDATE <table> SET <column> = ? WHERE id = ?" bound
// with the value as it is (text, integer, real or NULL), then updated_at set
// to now. Table and column names are the caller's own fixed names.
void write_fields(db::Connection& conn, const char* table, const std::string& id, const core::Json& values,
                  std::initializer_list<const char*> columns);

// A deferred read transaction on the connection, so that a list and every
// detail read for it see one snapshot of the database. Ended on destruction.
class ReadSnapshot {
public:
    explicit ReadSnapshot(db::Connection& conn);
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot();

private:
    db::Connection& conn_;
};

}  // namespace talvenora::dental
