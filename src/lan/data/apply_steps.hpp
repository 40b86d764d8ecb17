// The steps every apply of a received change shares (see apply.hpp): the
// failure type's thrower, the registry lookup, binding a JSON value, the one
// BEGIN IMMEDIATE transaction with its capture mark, and the event after the
// commit. Internal to this module.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"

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
// JSON values are bound as the write path binds them.
using db::bind_json;
// A negative JSON number (-0.0 is not).
bool is_negative_number(const core::Json& v);

inline constexpr const char* kUpsertStamp =
    "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, field_name) DO UPDATE SET updated_at = excluded.updated_at, "
    "device_id = excluded.device_id, value_hash = excluded.value_hash";
// The most stamps one upsert statement writes.
inline constexpr std::size_t kStampUpsertRows = 256;

// One field stamp to write, with the hash of the value it stamps.
struct StampRow {
    std::string entity_type;
    std::string entity_id;
    std::string field;
    std::string updated_at;
    std::string device_id;
    std::optional<std::string> hash;
};
// Upserts `rows` in their order, up to kStampUpsertRows to a statement. Each
// row lands as its own single-row upsert would, a later row of the same
// field replacing an earlier one. Throws db::DbError.
void write_stamps(db::Connection& conn, const std::vector<StampRow>& rows);

// A catch-up page applied in batches: one pooled connection in one
// BEGIN IMMEDIATE transaction that many entries share. While a batch is open
// on a thread, this module's reads and apply transactions on that thread run
// on its connection (an apply transaction becomes a savepoint inside it, so
// each entry stays all-or-nothing and sees what earlier entries wrote), the
// receiving tables' columns are read once per page, and events wait until the
// batch commits.
//
// The field stamps of received rows whose apply touches no other row are
// held and written together before the commit, many to a statement. No
// reader misses them: the batch holds the database's write lock, only the
// row's own apply reads its stamps, and before any apply that reads or
// writes other rows' stamps, or that meets a row with held stamps again,
// the held stamps are written (write_held_stamps).
// The page cache of a batch's connection while the batch is open, in KiB: a
// batch rewrites the same rows' pages (the row, its stamps, the change log,
// the search tables) entry after entry, and pages dropped from a small cache
// are decrypted again on the next read.
inline constexpr int kPageBatchCacheKiB = 32 * 1024;

class PageBatch {
public:
    // Opens the batch and makes it this thread's; throws db::DbError.
    PageBatch(db::Pool& pool, std::map<std::string, std::set<std::string>>& columns);
    ~PageBatch();  // rolls back when not committed; the thread's batch ends
    PageBatch(const PageBatch&) = delete;
    PageBatch& operator=(const PageBatch&) = delete;

    db::Connection& conn() { return conn_.get(); }
    // Commits; throws db::DbError (the batch is then rolled back whole).
    // Events queued meanwhile are sent afterwards by the caller.
    void commit();
    // False once the database ended the transaction on its own (a failed
    // statement that rolls back the whole transaction).
    bool alive();

    std::map<std::string, std::set<std::string>>& columns() { return columns_; }
    struct Event {
        core::EventBus* bus;
        std::string name;
        core::Json payload;
    };
    std::vector<Event>& events() { return events_; }

    // Holds one row's stamps until write_held_stamps or the commit.
    void hold_stamps(std::vector<StampRow> rows);
    bool holds_stamps_of(std::string_view entity_type, std::string_view entity_id) const;
    // Writes every held stamp; throws db::DbError.
    void write_held_stamps();
    // How many stamps are held, and forgetting those held after `mark`
    // (the stamps of an entry rolled back to its savepoint).
    std::size_t held_stamps() const { return held_.size(); }
    void drop_held_stamps_after(std::size_t mark);

    // Whether each apply transaction inside the batch is a savepoint. A
    // batch whose entries are expected to land runs them without (a
    // savepoint makes the search's trigram index write out what it holds,
    // a small segment for every entry); an apply that would have rolled its
    // savepoint back then spoils the batch instead, and the caller rolls the
    // whole batch back and runs it again with savepoints.
    bool savepoints() const { return savepoints_; }
    void set_savepoints(bool on) { savepoints_ = on; }
    bool spoiled() const { return spoiled_; }
    void spoil() { spoiled_ = true; }

private:
    void restore_synchronous() noexcept;
    db::PooledConnection conn_;
    // The connection's own setting, put back before it returns to the pool.
    std::optional<std::string> restore_synchronous_;
    std::optional<std::string> restore_cache_size_;
    std::optional<db::Transaction> tx_;
    std::map<std::string, std::set<std::string>>& columns_;
    std::vector<Event> events_;
    std::vector<StampRow> held_;
    std::set<std::pair<std::string, std::string>> held_rows_;  // (entity type, id) of held_
    bool savepoints_ = true;
    bool spoiled_ = false;
    PageBatch* outer_;
};
// This thread's open batch, or null.
PageBatch* current_batch();

// A connection for one step: the thread's open batch's, else a pooled lease.
class Lease {
public:
    explicit Lease(db::Pool& pool);
    db::Connection& get() { return batch_ ? *batch_ : own_->get(); }
    db::Connection& operator*() { return get(); }
    db::Connection* operator->() { return &get(); }

private:
    db::Connection* batch_ = nullptr;
    std::optional<db::PooledConnection> own_;
};

// The apply transaction: one pooled connection in BEGIN IMMEDIATE, rolled
// back when dropped without commit(); inside an open batch, a savepoint of
// the batch's connection instead. A failure to start fails with `failure`
// followed by the error.
class ApplyTransaction {
public:
    ApplyTransaction(db::Pool& pool, const char* failure);
    ~ApplyTransaction();
    ApplyTransaction(const ApplyTransaction&) = delete;
    ApplyTransaction& operator=(const ApplyTransaction&) = delete;
    db::Connection& conn() { return batch_ ? *batch_ : conn_->get(); }
    void commit();
    // Ends the transaction now; throws the database's error.
    void rollback();
    // Ends the transaction now, as dropping it would.
    void rollback_quietly();

private:
    db::Connection* batch_ = nullptr;
    PageBatch* page_batch_ = nullptr;
    bool open_ = false;  // the savepoint (or, in a batch without savepoints, the apply), inside a batch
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
