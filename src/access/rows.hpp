// Small helpers this domain's stores share: reading a row by column name,
// reading record inputs, and the texts of common failures.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace talvenora::access {

// Reads the current row of a "SELECT *" statement by column name. A NULL in a
// text read as non-optional gives the empty text; a value of a storage type
// that does not fit a numeric field fails with a DbError naming the column.
class RowReader {
public:
    explicit RowReader(const db::Statement& statement);
    std::string text(const char* name) const;
    std::optional<std::string> optional_text(const char* name) const;
    std::optional<std::int32_t> optional_int32(const char* name) const;
    std::optional<std::int64_t> optional_int64(const char* name) const;
    std::optional<double> optional_real(const char* name) const;

private:
    int index(const char* name) const;
    const db::Statement& statement_;
    std::unordered_map<std::string, int> columns_;
};

// A record input given as an object, or as an array of its field values in
// declared order (read as the object with those names). Anything else, or an
// array of another length, throws core::DecodeError.
core::Json record_object(const core::Json& value, const char* type_name, std::initializer_list<const char*> fields);

// The members of `object` with their keys in byte order: the form of a values
// object handed to the write path.
core::Json sorted_by_key(const core::Json& object);

// Compact JSON text of a list of texts.
std::string json_text_list(const std::vector<std::string>& items);

}  // namespace talvenora::access
