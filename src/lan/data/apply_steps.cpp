#include "lan/data/apply_steps.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "core/events.hpp"
#include "core/log.hpp"
#include "db/field_capture.hpp"
#include "lan/data/apply.hpp"

namespace talvenora::lan::data::detail {

void fail(const std::string& text) {
    throw SyncApplyError(text);
}

std::set<std::string> receiver_columns(db::Pool& pool, const std::string& table) {
    PageBatch* batch = current_batch();
    if (batch) {
        if (auto known = batch->columns().find(table); known != batch->columns().end()) return known->second;
    }
    try {
        Lease conn(pool);
        auto st = conn->prepare("SELECT name FROM pragma_table_info(?)");
        st.bind(1, table);
        std::set<std::string> out;
        while (st.step()) out.insert(st.text(0));
        if (batch) batch->columns()[table] = out;
        return out;
    } catch (const db::DbError& e) {
        fail(fmt::format("read receiver columns for {}: {}", table, e.what()));
    }
}

const db::SyncTable& registry_entry(std::string_view entity_type) {
    const db::SyncTable* t = db::sync_table_by_entity(entity_type);
    if (!t) fail(fmt::format("Unknown entity type: {}", entity_type));
    return *t;
}

bool is_negative_number(const core::Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>() < 0;
    if (v.is_number_float()) return v.get<double>() < 0.0;
    return false;
}

namespace {

thread_local PageBatch* this_thread_batch = nullptr;

// The upsert of `rows` stamps (a power of two up to kStampUpsertRows) in one
// statement; its text is made once per row count.
db::Statement prepare_stamp_upserts(db::Connection& conn, std::size_t rows) {
    static const std::map<std::size_t, std::string> texts = [] {
        std::map<std::size_t, std::string> out;
        const std::string upsert = kUpsertStamp;
        const std::string values = "(?, ?, ?, ?, ?, ?)";
        const std::size_t at = upsert.find(values);
        for (std::size_t n = 1; n <= kStampUpsertRows; n *= 2) {
            std::string list;
            for (std::size_t i = 0; i < n; ++i) list += i ? ", " + values : values;
            out.emplace(n, upsert.substr(0, at) + list + upsert.substr(at + values.size()));
        }
        return out;
    }();
    return conn.prepare_cached(texts.at(rows));
}

}  // namespace

// Groups of kStampUpsertRows, then one group for each power of two in what
// is left, so that few distinct statements are kept prepared. SQLite runs a
// statement's rows in order, so a later row of one field updates the row an
// earlier one inserted, as separate upserts would.
void write_stamps(db::Connection& conn, const std::vector<StampRow>& rows) {
    std::size_t next = 0;
    while (next < rows.size()) {
        std::size_t group = kStampUpsertRows;
        while (group > rows.size() - next) group /= 2;
        auto st = prepare_stamp_upserts(conn, group);
        int i = 1;
        for (std::size_t k = next; k < next + group; ++k) {
            const StampRow& w = rows[k];
            st.bind(i, w.entity_type).bind(i + 1, w.entity_id).bind(i + 2, w.field);
            st.bind(i + 3, w.updated_at).bind(i + 4, w.device_id).bind(i + 5, w.hash);
            i += 6;
        }
        st.run();
        next += group;
    }
}

PageBatch* current_batch() {
    return this_thread_batch;
}

// A batch of received rows commits without waiting for the disk
// (synchronous NORMAL), which in write-ahead-log mode never leaves the file
// inconsistent: a power cut can only lose the latest commits, in order, since
// recovery stops at the first frame of the log that did not reach the disk.
// What such a loss takes back is fetched again: the peer's cursor moves only
// in a later commit on an ordinary connection (synchronous FULL), and that
// commit's wait for the log puts every batch written before it on disk too;
// until it is on disk the next catch-up asks again from the old cursor, and
// rows that did survive merge again as no change. Only in that mode: with a
// rollback journal NORMAL could leave a damaged file.
PageBatch::PageBatch(db::Pool& pool, std::map<std::string, std::set<std::string>>& columns)
    : conn_(pool.acquire()), columns_(columns), outer_(this_thread_batch) {
    if (!conn_->in_transaction() && conn_->prepare("PRAGMA journal_mode").step_text() == "wal") {
        restore_synchronous_ = conn_->prepare("PRAGMA synchronous").step_text();
        conn_->execute("PRAGMA synchronous = NORMAL");
    }
    if (!conn_->in_transaction()) {
        restore_cache_size_ = conn_->prepare("PRAGMA cache_size").step_text();
        conn_->execute("PRAGMA cache_size = " + std::to_string(-kPageBatchCacheKiB));
    }
    try {
        tx_.emplace(conn_.get());
    } catch (...) {
        restore_synchronous();
        throw;
    }
    this_thread_batch = this;
}

PageBatch::~PageBatch() {
    this_thread_batch = outer_;
    tx_.reset();
    restore_synchronous();
}

void PageBatch::restore_synchronous() noexcept {
    if (restore_cache_size_) {
        try {
            conn_->execute("PRAGMA cache_size = " + *restore_cache_size_);
            restore_cache_size_.reset();
        } catch (...) {
            conn_.discard();
            return;
        }
    }
    if (!restore_synchronous_) return;
    try {
        conn_->execute("PRAGMA synchronous = " + *restore_synchronous_);
        restore_synchronous_.reset();
    } catch (...) {
        // Never hand an ordinary writer a connection that skips the wait.
        conn_.discard();
    }
}

void PageBatch::hold_stamps(std::vector<StampRow> rows) {
    for (auto& r : rows) {
        held_rows_.emplace(r.entity_type, r.entity_id);
        held_.push_back(std::move(r));
    }
}

bool PageBatch::holds_stamps_of(std::string_view entity_type, std::string_view entity_id) const {
    return !held_.empty() && held_rows_.count({std::string(entity_type), std::string(entity_id)}) > 0;
}

void PageBatch::write_held_stamps() {
    if (held_.empty()) return;
    write_stamps(conn(), held_);
    held_.clear();
    held_rows_.clear();
}

void PageBatch::drop_held_stamps_after(std::size_t mark) {
    if (mark >= held_.size()) return;
    held_.resize(mark);
    held_rows_.clear();
    for (const auto& r : held_) held_rows_.emplace(r.entity_type, r.entity_id);
}

void PageBatch::commit() {
    try {
        write_held_stamps();
        tx_->commit();
    } catch (...) {
        tx_.reset();
        throw;
    }
}

bool PageBatch::alive() {
    return conn_->in_transaction();
}

Lease::Lease(db::Pool& pool) {
    if (PageBatch* batch = current_batch())
        batch_ = &batch->conn();
    else
        own_.emplace(pool.acquire());
}

ApplyTransaction::ApplyTransaction(db::Pool& pool, const char* failure) {
    try {
        if (PageBatch* batch = current_batch()) {
            batch_ = &batch->conn();
            if (batch->savepoints()) {
                batch_->prepare_cached("SAVEPOINT apply_tx").run();
            } else {
                page_batch_ = batch;
            }
            open_ = true;
            return;
        }
        conn_.emplace(pool.acquire());
        tx_.emplace(conn_->get());
    } catch (const std::exception& e) {
        fail(std::string(failure) + e.what());
    }
}

ApplyTransaction::~ApplyTransaction() {
    rollback_quietly();
}

void ApplyTransaction::commit() {
    if (!batch_) return tx_->commit();
    if (!page_batch_) batch_->prepare_cached("RELEASE apply_tx").run();
    open_ = false;
}

void ApplyTransaction::rollback() {
    if (!batch_) return tx_->rollback();
    if (!open_) return;
    open_ = false;
    if (page_batch_) {
        // Nothing to roll back to: the batch is run again with savepoints.
        page_batch_->spoil();
        return;
    }
    // A failed statement may already have ended the batch's whole transaction.
    if (!batch_->in_transaction()) return;
    batch_->prepare_cached("ROLLBACK TO apply_tx").run();
    batch_->prepare_cached("RELEASE apply_tx").run();
}

void ApplyTransaction::rollback_quietly() {
    if (!batch_) {
        tx_.reset();
        return;
    }
    try {
        rollback();
    } catch (...) {
        // Quiet by name: the caller is already handling the failure that asked for the rollback.
    }
}

std::int64_t capture_mark(db::Connection& conn) {
    try {
        return db::read_capture_mark(conn);
    } catch (const db::DbError& e) {
        fail(std::string("Failed to read the capture mark: ") + e.what());
    }
}

void drop_captures(db::Connection& conn, std::int64_t mark) {
    try {
        db::discard_captures_after(conn, mark);
    } catch (const db::DbError& e) {
        fail(std::string("Failed to clear this apply's captures: ") + e.what());
    }
}

void emit(core::EventBus* events, const char* name, const core::Json& payload) {
    if (!events) return;
    if (PageBatch* batch = current_batch()) {
        batch->events().push_back({events, name, payload});
        return;
    }
    try {
        events->emit(name, payload);
    } catch (...) {
        core::log_warn("[SyncBridge] a listener of {} failed", name);
    }
}

}  // namespace talvenora::lan::data::detail
