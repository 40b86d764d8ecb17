// Intent levels: integer columns that only ever rise (the withdrawal and
// derivation of an invoice, the withdrawal of a purchase order), so that a
// decision survives concurrent edits on other computers whatever order the
// writes arrive in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"

namespace talvenora::db {

struct IntentColumn {
    const char* table;
    const char* column;
    std::int64_t highest_level;
};

// A failure of the operations below; what() is the text for people.
struct IntentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The intent columns of a target's table (entity type or table name), in table order.
std::vector<IntentColumn> intent_columns_of(std::string_view target);
// The same for a registry entry already looked up.
std::vector<IntentColumn> intent_columns_of(const SyncTable& entry);
// The name equals one of the target's intent columns, ignoring ASCII case.
bool is_intent_column(std::string_view target, std::string_view column);
// The row's member named like the column (ASCII case ignored); none when absent.
std::optional<core::Json> intent_level_of(const core::Json& row, std::string_view column);
// A value read as a level: texts as trimmed decimal integers, numbers by
// their integer part, booleans 1/0, anything else 0; limited to 0..highest.
std::int64_t clamp_intent_level(const std::optional<core::Json>& value, std::int64_t highest_level);

// Writes the level only when the stored one is lower; rows changed (0 or 1).
std::int64_t raise_intent_column(Connection& conn, const IntentColumn& column, std::string_view row_id,
                                 std::int64_t level);
// Throws IntentError "<target> has no intent column <column>" (exact name).
std::int64_t raise_intent(Connection& conn, std::string_view target, std::string_view row_id, std::string_view column,
                          std::int64_t level);
// Raises every intent column of the target to the received row's level.
std::int64_t raise_intents_from_row(Connection& conn, std::string_view target, std::string_view row_id,
                                    const core::Json& row);
// Whether the received row carries a level above the local row's (false when
// the local row does not exist).
bool incoming_raises_intent(Connection& conn, std::string_view target, std::string_view row_id, const core::Json& row);
// The same with the target's intent columns already known (intent_columns_of).
bool incoming_raises_intent(Connection& conn, const std::vector<IntentColumn>& columns, std::string_view row_id,
                            const core::Json& row);

}  // namespace talvenora::db
