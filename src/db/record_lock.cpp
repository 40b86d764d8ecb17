/*
 * Gives one user at a time the right to edit a catalogue row, with the lock kept in the row
 * itself. Taking and releasing are conditional UPDATEs inside a transaction, so the database
 * decides between two users and the count of changed rows tells the outcome. Each change of the
 * lock also raises the row's sync_version and passes through stamp_record_lock before the commit,
 * so lock, field stamps and change log land together or not at all. Checking is a plain read that
 * treats an old lock as free without writing to the row.
 */
#include "db/record_lock.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::db {

namespace {

// The lockable tables; a name from the interface reaches SQL text only after
// matching one of these exactly.
const char* lockable_table(const std::string& name) {
    if (name == "inventory_items") return "inventory_items";
    if (name == "services") return "services";
    throw core::refusal("INVALID_TABLE_NAME", {name});
}

core::Json status(bool locked, const std::optional<std::string>& by, const std::optional<std::string>& name,
                  const std::optional<std::string>& at) {
    auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    core::Json s = core::Json::object();
    s["is_locked"] = locked;
    s["locked_by_user_id"] = opt(by);
    s["locked_by_username"] = opt(name);
    s["locked_at"] = opt(at);
    return s;
}

core::Json unlocked() {
    return status(false, std::nullopt, std::nullopt, std::nullopt);
}

struct LockRow {
    std::optional<std::string> by, at;
};

// The read statement on a pooled connection; none when the row is absent.
std::optional<LockRow> read_lock(Pool& pool, const char* table, const std::string& record_id) {
    try {
        auto conn = pool.acquire();
        Statement st = conn->prepare(std::string("SELECT locked_by, locked_at FROM ") + table + " WHERE id = ?");
        st.bind(1, record_id);
        if (!st.step()) return std::nullopt;
        return LockRow{st.optional_text(0), st.optional_text(1)};
    } catch (const DbError& e) {
        throw db::refusal_behind_code("DATABASE_ERROR", e);
    }
}

// Runs on the caller's connection inside its open transaction. A refusal thrown here skips the
// caller's commit, so the lock columns go back as well.
void stamp_record_lock(Connection& conn, const char* table, const std::string& record_id,
                       const std::optional<std::string>& holder, const std::optional<std::string>& at) {
    const std::string device = platform::get_device_id();
    // A table with no registry entry gets no field stamps, yet its row change is still logged
    // below.
    if (const SyncTable* t = sync_table_by_name(table)) {
        core::Json values = core::Json::object();
        values["locked_by"] = holder ? core::Json(*holder) : core::Json(nullptr);
        values["locked_at"] = at ? core::Json(*at) : core::Json(nullptr);
        try {
            stamp_field_changes(conn, t->entity_type, record_id, values, device);
        } catch (const std::exception& e) {
            throw core::refusal("RECORD_LOCK_STAMP_FAILED", {record_id, e.what()});
        }
    }
    try {
        log_row_change(conn, table, record_id, "update", device);
    } catch (const std::exception& e) {
        throw core::refusal("RECORD_LOCK_LOG_FAILED", {record_id, e.what()});
    }
}

}  // namespace

std::optional<std::string> lock_holder_display_name(Pool& pool, const std::string& user_id) {
    try {
        auto conn = pool.acquire();
        Statement st = conn->prepare("SELECT display_name FROM org_member_mirror WHERE qf_user_id = ?");
        st.bind(1, user_id);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The row and the holder's name are read under two leases, one after the other, so a check never
// waits for a second connection while it holds one.
core::Json check_record_lock(Pool& pool, const std::string& table_name, const std::string& record_id) {
    const char* table = lockable_table(table_name);
    auto row = read_lock(pool, table, record_id);
    if (!row) return unlocked();
    // A missing or unparsable time cannot expire: the row then counts as locked for as long as
    // locked_by is set.
    if (row->at) {
        if (auto t = parse_hlc(*row->at)) {
            // In 128 bits: any year 0000..9999 that locked_at may name fits.
            const __int128 now_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now().time_since_epoch()).count();
            const __int128 at_ns = static_cast<__int128>(t->millis) * 1'000'000 + static_cast<__int128>(t->counter);
            // The division drops the fraction: an age of 299.9 s gives 299 and still locks, 300.0
            // s gives 300 and frees. A time ahead of this clock gives no positive age and stays
            // locked.
            if ((now_ns - at_ns) / 1'000'000'000 >= kRecordLockSeconds) return unlocked();
        }
    }
    if (!row->by) return unlocked();
    return status(true, row->by, lock_holder_display_name(pool, *row->by), row->at);
}

// On success is_locked is false, the caller stands as holder and the name is null; on refusal the
// answer names the current holder.
core::Json acquire_record_lock(Pool& pool, const std::string& table_name, const std::string& record_id,
                               const std::string& user_id) {
    const char* table = lockable_table(table_name);
    const auto now_tp = core::Clock::now();
    const std::string now = core::rfc3339(now_tp);
    const std::string cutoff = core::rfc3339(now_tp - std::chrono::seconds(kRecordLockSeconds));
    const auto fail = [](const DbError& e) { return db::refusal_behind_code("FAILED_ACQUIRE_RECORD_LOCK", e); };
    bool taken = false;
    try {
        auto conn = pool.acquire();
        Transaction tx(*conn);
        // Testing and taking are one statement, so no other writer can slip in between. It matches
        // a free row, the caller's own lock (a renewal) or one older than the cutoff: at 12:05:01
        // the cutoff is 12:00:01, so a lock from 12:00:00 is taken over.
        Statement take = conn->prepare(
            std::string("UPDATE ") + table +
            " SET locked_by = ?, locked_at = ?, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ? WHERE id = ? AND (locked_by IS NULL OR locked_by = ? OR locked_at < ?)");
        take.bind(1, user_id)
            .bind(2, now)
            .bind(3, platform::get_device_id())
            .bind(4, record_id)
            .bind(5, user_id)
            .bind(6, cutoff);
        taken = take.run() == 1;
        if (taken) {
            stamp_record_lock(*conn, table, record_id, user_id, now);
            tx.commit();
        }
    } catch (const DbError& e) {
        throw fail(e);
    }
    if (taken) return status(false, user_id, std::nullopt, now);
    // The first lease ended with its block, so this read takes a fresh one. It tells an unknown id
    // from a row someone else holds, which the UPDATE's zero count cannot.
    auto row = read_lock(pool, table, record_id);
    if (!row) throw core::refusal("RECORD_NOT_FOUND_2", {record_id});
    std::optional<std::string> name = row->by ? lock_holder_display_name(pool, *row->by) : std::nullopt;
    return status(true, row->by, name, row->at);
}

// Releasing a lock that the user does not hold changes no row, writes no stamp and raises no
// error.
void release_record_lock(Pool& pool, const std::string& table_name, const std::string& record_id,
                         const std::string& user_id) {
    const char* table = lockable_table(table_name);
    try {
        auto conn = pool.acquire();
        Transaction tx(*conn);
        Statement give = conn->prepare(std::string("UPDATE ") + table +
                                       " SET locked_by = NULL, locked_at = NULL, sync_version = "
                                       "COALESCE(sync_version, 0) + 1, last_modified_device = ? WHERE id = ? AND "
                                       "locked_by = ?");
        give.bind(1, platform::get_device_id()).bind(2, record_id).bind(3, user_id);
        if (give.run() == 1) stamp_record_lock(*conn, table, record_id, std::nullopt, std::nullopt);
        tx.commit();
    } catch (const DbError& e) {
        throw db::refusal_behind_code("FAILED_RELEASE_RECORD_LOCK", e);
    }
}

}  // namespace talvenora::db
