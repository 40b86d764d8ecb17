// The steps every apply of a received change shares (see apply.hpp): the
// failure type's thrower, the registry lookup, binding a JSON value, the one
// BEGIN IMMEDIATE transaction with its capture mark, and the event after the
// commit. Internal to this module.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan::data::detail {

// Throws SyncApplyError(text).
[[noreturn]] void fail(const std::string& text);
// The registry entry of an entity type or table name; fails "Unknown entity type: <name>".
const db::SyncTable& registry_entry(std::string_view entity_type);
// The receiving table's column names as it spells them; fails
// "read receiver columns for <table>: ...".
std::set<std::string> receiver_columns(db::Pool& pool, const std::string& table);
// A JSON value bound by its kind: an unsigned integer beyond the signed range
// as a double, arrays and objects as their compact text.
void bind_json(db::Statement& st, int index, const core::Json& v);
// A negative JSON number (-0.0 is not).
bool is_negative_number(const core::Json& v);

inline constexpr const char* kUpsertStamp =
    "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, field_name) DO UPDATE SET updated_at = excluded.updated_at, "
    "device_id = excluded.device_id, value_hash = excluded.value_hash";

// The apply transaction: one pooled connection in BEGIN IMMEDIATE, rolled
// back when dropped without commit(). A failure to start fails with
// `failure` followed by the error.
class ApplyTransaction {
public:
    ApplyTransaction(db::Pool& pool, const char* failure);
    db::Connection& conn() { return conn_->get(); }
    void commit() { tx_->commit(); }
    // Ends the transaction now; throws the database's error.
    void rollback() { tx_->rollback(); }
    // Ends the transaction now, as dropping it would.
    void rollback_quietly() { tx_.reset(); }

private:
    std::optional<db::PooledConnection> conn_;
    std::optional<db::Transaction> tx_;  // declared last: rolled back before the connection goes back
};

// read_capture_mark; fails "Failed to read the capture mark: ...".
std::int64_t capture_mark(db::Connection& conn);
// discard_captures_after; fails "Failed to clear this apply's captures: ...".
void drop_captures(db::Connection& conn, std::int64_t mark);
// Emits when `events` is given; a failure to emit is ignored.
void emit(core::EventBus* events, const char* name, const core::Json& payload);

}  // namespace talvenora::lan::data::detail
