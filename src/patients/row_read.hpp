// Typed column reads that refuse a value of another storage type, as the
// patient-domain records require: a NULL in a required text reads as "", a
// NULL in a required number as 0; an INTEGER where text is expected (or text
// where a number is expected) fails with db::DbError naming the column.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace talvenora::core {
class JsonWriter;
}
namespace talvenora::db {
class Statement;
}

namespace talvenora::patients {

std::string row_text(const db::Statement& row, int column);
std::optional<std::string> row_opt_text(const db::Statement& row, int column);
std::optional<std::int32_t> row_opt_i32(const db::Statement& row, int column);
std::int32_t row_i32(const db::Statement& row, int column);
std::int64_t row_i64(const db::Statement& row, int column);
// A REAL or INTEGER column as a double; NULL reads as 0 / none.
double row_f64(const db::Statement& row, int column);
std::optional<double> row_opt_f64(const db::Statement& row, int column);

// The same reads written straight to JSON, with the same refusals: a text
// (NULL as "" / null) and a 32-bit integer (NULL as null).
void write_row_text(core::JsonWriter& w, const db::Statement& row, int column);
void write_row_opt_text(core::JsonWriter& w, const db::Statement& row, int column);
void write_row_opt_i32(core::JsonWriter& w, const db::Statement& row, int column);

}  // namespace talvenora::patients
