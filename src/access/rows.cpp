/*
 * Turns the current row of a statement into typed values by column name, and shapes JSON for the
 * stores. A RowReader first maps column names to positions; its getters look a name up there and
 * read straight from the statement, so the statement must outlive the reader and stand on a row.
 * The free functions keep no state: record_object shapes input before it is decoded, while
 * sorted_by_key and json_text_list shape values on their way to storage.
 */
#include "access/rows.hpp"

#include <sqlite3.h>

#include <limits>
#include <map>

#include "core/command.hpp"

namespace talvenora::access {
namespace {

const char* storage_name(int type) {
    switch (type) {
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

[[noreturn]] void mismatch(const char* name, int type, const char* expected) {
    throw db::DbError(std::string("error occurred while decoding column \"") + name + "\": mismatched types; " +
                      expected + " is not compatible with SQL type " + storage_name(type));
}

}  // namespace

RowReader::RowReader(const db::Statement& statement) : statement_(statement) {
    // With two columns of the same name, emplace keeps the position of the first.
    for (int i = 0; i < statement.column_count(); ++i) columns_.emplace(statement.column_name(i), i);
}

int RowReader::index(const char* name) const {
    auto it = columns_.find(name);
    if (it == columns_.end()) throw db::DbError(std::string("no column found for name: ") + name);
    return it->second;
}

std::string RowReader::text(const char* name) const {
    return statement_.text(index(name));
}

std::optional<std::string> RowReader::optional_text(const char* name) const {
    return statement_.optional_text(index(name));
}

std::optional<std::int64_t> RowReader::optional_int64(const char* name) const {
    int i = index(name);
    // The type is checked before the value is read, because SQLite converts silently: the text
    // 'abc' read as an integer gives 0.
    int type = sqlite3_column_type(statement_.handle(), i);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_INTEGER) mismatch(name, type, "i64");
    return statement_.int64(i);
}

std::optional<std::int32_t> RowReader::optional_int32(const char* name) const {
    auto v = optional_int64(name);
    if (!v) return std::nullopt;
    // Checked before the cast, which could not hold the value: 2147483648 is one above the maximum
    // and throws here instead of turning negative.
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        throw db::DbError(std::string("error occurred while decoding column \"") + name +
                          "\": value out of range for i32");
    }
    return static_cast<std::int32_t>(*v);
}

std::optional<double> RowReader::optional_real(const char* name) const {
    int i = index(name);
    int type = sqlite3_column_type(statement_.handle(), i);
    if (type == SQLITE_NULL) return std::nullopt;
    // An integer is accepted too, so a rate stored as 25 reads as 25.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) mismatch(name, type, "f64");
    return statement_.real(i);
}

core::Json record_object(const core::Json& value, const char* type_name, std::initializer_list<const char*> fields) {
    if (value.is_object()) return value;
    if (value.is_array()) {
        if (value.size() != fields.size()) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) + ", expected struct " +
                                    type_name + " with " + std::to_string(fields.size()) + " elements");
        }
        core::Json object = core::Json::object();
        std::size_t i = 0;
        // Values pair with names by position, so the order of the caller's list is part of the
        // input format. A null element still creates its key.
        for (const char* f : fields) object[f] = value[i++];
        return object;
    }
    throw core::DecodeError("invalid type: " + core::describe_value(value) + ", expected struct " + type_name);
}

core::Json sorted_by_key(const core::Json& object) {
    // The map orders by key and holds pointers into object, so each value is copied only once,
    // into out. Nested objects keep their own key order.
    std::map<std::string, const core::Json*> order;
    for (auto it = object.begin(); it != object.end(); ++it) order.emplace(it.key(), &it.value());
    core::Json out = core::Json::object();
    for (const auto& [k, v] : order) out[k] = *v;
    return out;
}

std::string json_text_list(const std::vector<std::string>& items) {
    core::Json list = core::Json::array();
    for (const auto& s : items) list.push_back(s);
    return core::dump_compact(list);
}

}  // namespace talvenora::access
