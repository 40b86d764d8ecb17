// What leaves this computer for a row: the field stamps that may travel, and
// which rows a peer's request for some entity types selects.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Connection;
class Pool;
struct SyncTable;
}  // namespace talvenora::db

namespace talvenora::lan::data {

// The row's stored field stamps, without the stamp of any column outside the
// table's allow-list (a local-only column's stamp never leaves). Throws
// CatchUpError "Failed to read field stamps of <table> <id>: <error>".
wire::FieldTimestamps load_outgoing_field_stamps(db::Connection& conn, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id);
wire::FieldTimestamps load_outgoing_field_stamps(db::Pool& pool, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id);

// Whether a request's `entity_types` keeps a table's rows: no list keeps
// everything, an empty list nothing; otherwise an entry must equal the
// table's name or its entity type ("patients" and "patient" alike).
bool request_selects(const std::optional<std::vector<std::string>>& entity_types, const db::SyncTable& table);

}  // namespace talvenora::lan::data
