/*
 * Turns SQLite column values into C++ values or JSON, checking the storage class before the value
 * is fetched. SQLite's own conversions therefore never apply: the text "12" in a number column is
 * an error, not 12. The optional readers hold the checks, and most of the plain ones wrap them and
 * replace an absent value by an empty text or zero.
 */
#include "patients/row_read.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <limits>

#include "core/json_writer.hpp"
#include "db/sqlite.hpp"

namespace talvenora::patients {
namespace {

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Must run before the value is fetched, because SQLite leaves the reported type undefined once a
// read has converted the column.
int column_type(const db::Statement& row, int column) {
    return sqlite3_column_type(row.handle(), column);
}

// Never returns, so callers go straight on to the fetch after their check without an else branch.
[[noreturn]] void mismatch(const db::Statement& row, int column, const char* wanted, int found) {
    throw db::DbError(
        fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}",
                    row.column_name(column), wanted, type_name(found)));
}

}  // namespace

std::optional<std::string> row_opt_text(const db::Statement& row, int column) {
    int t = column_type(row, column);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) mismatch(row, column, "TEXT", t);
    return row.text(column);
}

// The result cannot tell NULL from a stored empty text; row_opt_text can.
std::string row_text(const db::Statement& row, int column) {
    return row_opt_text(row, column).value_or("");
}

std::optional<std::int32_t> row_opt_i32(const db::Statement& row, int column) {
    int t = column_type(row, column);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER) mismatch(row, column, "INTEGER", t);
    // Read at 64 bits first, so that 2147483648 is refused below instead of being cut to a
    // negative number; 2147483647 still passes.
    std::int64_t v = row.int64(column);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        throw db::DbError(fmt::format("error occurred while decoding column \"{}\": integer {} out of range for i32",
                                      row.column_name(column), v));
    }
    return static_cast<std::int32_t>(v);
}

std::int32_t row_i32(const db::Statement& row, int column) {
    return row_opt_i32(row, column).value_or(0);
}

// Does its own check instead of wrapping row_opt_i32, whose range limit would refuse large values.
std::int64_t row_i64(const db::Statement& row, int column) {
    int t = column_type(row, column);
    if (t == SQLITE_NULL) return 0;
    if (t != SQLITE_INTEGER) mismatch(row, column, "INTEGER", t);
    return row.int64(column);
}

std::optional<double> row_opt_f64(const db::Statement& row, int column) {
    int t = column_type(row, column);
    if (t == SQLITE_NULL) return std::nullopt;
    // INTEGER is accepted as well, so a whole number stored as 3 reads as 3.0.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) mismatch(row, column, "REAL", t);
    return row.real(column);
}

double row_f64(const db::Statement& row, int column) {
    return row_opt_f64(row, column).value_or(0.0);
}

void write_row_text(core::JsonWriter& w, const db::Statement& row, int column) {
    int t = column_type(row, column);
    // NULL passes this check and goes to text_view like a text, whereas write_row_opt_text writes
    // a JSON null for it.
    if (t != SQLITE_NULL && t != SQLITE_TEXT) mismatch(row, column, "TEXT", t);
    w.string(row.text_view(column));
}

void write_row_opt_text(core::JsonWriter& w, const db::Statement& row, int column) {
    int t = column_type(row, column);
    if (t == SQLITE_NULL) {
        w.null();
        return;
    }
    if (t != SQLITE_TEXT) mismatch(row, column, "TEXT", t);
    w.string(row.text_view(column));
}

void write_row_opt_i32(core::JsonWriter& w, const db::Statement& row, int column) {
    // The read and its range check finish before the writer is called, so a refused value adds
    // nothing to the JSON.
    w.integer(row_opt_i32(row, column));
}

}  // namespace talvenora::patients
