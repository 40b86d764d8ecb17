// What leaves this computer for a row: the row as it is sent, the field
// stamps that may travel, what a removal carries, and which rows a peer's
// request for some entity types selects.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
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

// A row as it is sent: only the columns the table shares (its allow-list and
// a lot's quantity; every column without an allow-list), a lot's quantity as
// its base quantity (what it held before its live movements), blobs as null.
struct OutgoingRow {
    core::Json row;
    bool tombstoned = false;  // is_deleted holds a non-zero integer
    std::int64_t sync_version = 0;
};

// The row and its version in one read; none for a type outside the registry
// or a missing row. Throws CatchUpError: the row's read failure, "Failed to
// read the movements of batch <lot>: <error>", or "Failed to read the
// version of <table> <id>: <error>".
std::optional<OutgoingRow> read_outgoing_row(db::Connection& conn, std::string_view entity_type,
                                             std::string_view entity_id);
std::optional<OutgoingRow> read_outgoing_row(db::Pool& pool, std::string_view entity_type, std::string_view entity_id);

// What is sent for a changed row: a live row, or a tombstoned row that a
// convergence set aside (it travels with is_deleted = 1). None for a missing
// row and for a row removed by a recorded deletion, which travels as a
// deletion. Throws CatchUpError (or the set-aside check's error).
struct OutgoingChange {
    core::Json data;
    std::int64_t sync_version = 0;
};
std::optional<OutgoingChange> resolve_outgoing_change(db::Connection& conn, std::string_view entity_type,
                                                      std::string_view entity_id);
std::optional<OutgoingChange> resolve_outgoing_change(db::Pool& pool, std::string_view entity_type,
                                                      std::string_view entity_id);

// What a deletion carries: the deleted row and its outgoing stamps. None for
// a type outside the registry, a row its table's predicate withholds, a
// missing row or a live one. Throws CatchUpError.
std::optional<wire::EntityDeleteBody> build_removal_body(db::Connection& conn, std::string_view entity_type,
                                                         std::string_view entity_id);
std::optional<wire::EntityDeleteBody> build_removal_body(db::Pool& pool, std::string_view entity_type,
                                                         std::string_view entity_id);

// The reads above on one connection, each statement prepared once per table
// and reused, for a caller that reads many rows (a catch-up page).
class OutgoingReader {
public:
    explicit OutgoingReader(db::Connection& conn);
    ~OutgoingReader();
    OutgoingReader(const OutgoingReader&) = delete;
    OutgoingReader& operator=(const OutgoingReader&) = delete;

    db::Connection& connection();
    std::optional<OutgoingRow> row(const db::SyncTable& table, std::string_view entity_id);
    std::optional<OutgoingChange> change(const db::SyncTable& table, std::string_view entity_id);
    wire::FieldTimestamps stamps(const db::SyncTable& table, std::string_view entity_id);
    std::optional<wire::EntityDeleteBody> removal_body(const db::SyncTable& table, std::string_view entity_id);
    // The table's row predicate on the stored row (true without a query when
    // it has none; false for a missing row). Throws CatchUpError.
    bool shareable(const db::SyncTable& table, std::string_view entity_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::lan::data
