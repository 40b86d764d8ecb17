// The fixed list of synchronized tables and the rules for their columns.
//
// Everything that must know whether a table, a column or a row travels to the
// practice's other computers asks this registry: the capture triggers, the
// write path (which resolves a table name or an entity type through it), the
// apply path of received changes and the snapshots.
//
// It is also the gate for identifiers placed in SQL text: a table or column
// name that did not come from this program's own fixed texts is only written
// into a statement after `checked_identifier` (or `checked_table`) accepted it,
// and always in its quoted form.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::db {

class Connection;

struct SyncTable {
    const char* table;
    const char* entity_type;
    // When present, only these columns travel for the table.
    const std::vector<std::string_view>* allow_list = nullptr;
    // When present, a snapshot row keeps only these columns.
    const std::vector<std::string_view>* snapshot_columns = nullptr;
    // When present, only rows for which this SQL condition holds are shared.
    const char* predicate = nullptr;
};

// The 53 entries in their fixed order.
const std::vector<SyncTable>& sync_tables();

// Exact (bytewise) lookups. `sync_table_by_entity` matches the entity type or
// the table name of each entry in order.
const SyncTable* sync_table_by_name(std::string_view table);
const SyncTable* sync_table_by_entity(std::string_view name);

// (table, entity type) of a table name (tried first) or an entity type.
struct SyncTarget {
    std::string table;
    std::string entity_type;
};
std::optional<SyncTarget> sync_table_for_entity(std::string_view name);

// 1 to 64 ASCII letters, digits or underscores, not starting with a digit.
bool is_plain_identifier(std::string_view name);
// The name in double quotes with inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// A name for SQL text: quoted when it is a plain identifier; throws DbError
// "invalid SQL identifier: <name>" otherwise. Table names of the registry and
// the program's own fixed names always pass.
std::string checked_identifier(std::string_view name);

// Column rules (names ASCII case-insensitive unless said otherwise).
bool is_syncable_column(std::string_view table, std::string_view column);
// The same for a registry entry already looked up.
bool is_syncable_column(const SyncTable& entry, std::string_view column);
bool is_sync_meta_column(std::string_view column);
bool is_ledger_column(std::string_view table, std::string_view column);
bool is_write_once_column(std::string_view table, std::string_view column);
bool is_non_negative_column(std::string_view table, std::string_view column);
bool is_lot_quantity_column(std::string_view table, std::string_view column);
bool is_applied_quantity_column(std::string_view table, std::string_view column);
bool is_public_key_column(std::string_view column);

enum class DeviceKeyWrite { Write, Delete, Restore };
// True when a received device-key change may not be taken from its sender.
bool is_refused_device_key_write(DeviceKeyWrite operation, std::string_view entity_type, std::string_view entity_id,
                                 std::string_view sender_device_id);

// Whether the row exists and satisfies the entry's predicate (true without a
// query when the entry has none). Throws std::runtime_error with
// "Failed to check whether <table> <id> is shareable: <error>" on a database error.
bool row_matches_predicate(Connection& conn, const SyncTable& entry, std::string_view row_id);
// True when a locally written row must not be shared; a failed check logs one
// line and answers true, so an error never lets a private row out.
bool is_row_withheld(Connection& conn, std::string_view name, std::string_view row_id);

// ASCII case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace talvenora::db
