// The attachments companion of a restored backup, merged into the live store.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup/files.hpp"
#include "backup/restore.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/pool.hpp"
#include "documents/attachments.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool companion_same_hash(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

void remove_staged(const fs::path& staged) {
    std::error_code ec;
    fs::remove(staged, ec);
    db::remove_sqlite_sidecars(staged);
}

// Runs `work` on the blocking-work pool; an exception leaving it is thrown as
// Failure "<join_text>: <error>". `work` returns its failure text, or "".
template <class F>
std::string blocking(runtime::Runtime& rt, const char* name, const std::string& join_text, F work) {
    auto job = rt.spawn_blocking([name, work = std::move(work)]() mutable -> std::string {
        if (auto& hook = restore_testing::fault_hook()) hook(name);
        return work();
    });
    try {
        return job.get();
    } catch (const std::exception& e) {
        throw Failure(join_text + ": " + e.what());
    }
}

// One companion row as read: every column but `data` as text (none for
// NULL; `byte_size` as its integer), then the bytes of `data`.
struct CompanionRow {
    bool found = false;
    std::vector<std::optional<std::string>> texts;
    std::optional<std::int64_t> byte_size;
    std::optional<std::vector<std::uint8_t>> data;
    // The bytes past `data` of a file stored in pieces, in order of `seq`.
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> pieces;
    std::optional<std::string> error;  // the read failed
};

// Rows read ahead by one thread and taken in order by another, at most
// kReadAhead at a time: the companion's pages are decrypted while the live
// store's are encrypted and written.
class RowChannel {
public:
    static constexpr std::size_t kReadAhead = 16;
    // False once the taker has stopped.
    bool put(CompanionRow row) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return rows_.size() < kReadAhead || stopped_; });
        if (stopped_) return false;
        rows_.push_back(std::move(row));
        ready_.notify_one();
        return true;
    }
    CompanionRow take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !rows_.empty(); });
        CompanionRow row = std::move(rows_.front());
        rows_.pop_front();
        space_.notify_one();
        return row;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        space_.notify_all();
    }

private:
    // Guards `rows_` and `stopped_`; the conditions wait on it.
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<CompanionRow> rows_;
    bool stopped_ = false;
};

// The pieces of a file stored in pieces, read and written beside its row
// (bound by the row's key as parameters 1 and 2).
struct PieceCopy {
    const char* select_sql;  // seq, data
    const char* clear_sql;
    const char* insert_sql;  // key, seq, data
};

// One merge: companion keys the live store lacks, copied in batches of
// kCompanionMergeBatch rows per transaction, each row with its pieces when
// `pieces` says how. A failed batch is rolled back; the batches before it
// stay. Returns the rows added.
template <class Key, class BindKey>
std::size_t merge_rows(db::Connection& companion, db::Connection& live, const std::vector<Key>& keys,
                       const char* select_sql, const char* insert_sql, int columns, BindKey bind_key,
                       const std::string& (*id_of)(const Key&), const std::optional<PieceCopy>& pieces = std::nullopt) {
    if (keys.empty()) return 0;
    auto read = companion.prepare(select_sql);
    auto insert = live.prepare(insert_sql);
    std::optional<db::Statement> read_pieces, clear_pieces, insert_piece;
    if (pieces) {
        read_pieces.emplace(companion.prepare(pieces->select_sql));
        clear_pieces.emplace(live.prepare(pieces->clear_sql));
        insert_piece.emplace(live.prepare(pieces->insert_sql));
    }
    RowChannel channel;
    // The reader is a task of this call's own group: the companion's
    // connection is used by it alone until the group has joined it.
    runtime::TaskGroup reading;
    reading.start("companion restore reader", [&] {
        db::UnboundedReads unbounded;
        for (const Key& key : keys) {
            CompanionRow row;
            try {
                read.reset();
                bind_key(read, key);
                row.found = read.step();
                if (row.found) {
                    for (int c = 0; c + 2 < columns; ++c) row.texts.push_back(read.optional_text(c));
                    row.byte_size = read.optional_int64(columns - 2);
                    if (!read.is_null(columns - 1)) row.data = read.blob(columns - 1);
                    if (read_pieces) {
                        read_pieces->reset();
                        bind_key(*read_pieces, key);
                        while (read_pieces->step())
                            row.pieces.emplace_back(read_pieces->int64(0), read_pieces->blob(1));
                    }
                }
            } catch (const std::exception& e) {
                row.error = e.what();
            }
            const bool failed = row.error.has_value();
            if (!channel.put(std::move(row)) || failed) break;
        }
        try {
            read.reset();
        } catch (const std::exception&) {
            // Every row is handed on already; closing the reader has nothing left to report.
        }
    });
    struct Join {
        RowChannel& channel;
        runtime::TaskGroup& reading;
        ~Join() {
            channel.stop();
            reading.close();
        }
    } join{channel, reading};

    std::size_t added = 0;
    for (std::size_t start = 0; start < keys.size(); start += kCompanionMergeBatch) {
        const std::size_t end = std::min(keys.size(), start + kCompanionMergeBatch);
        db::Transaction tx(live);
        std::size_t batch = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::string& id = id_of(keys[i]);
            CompanionRow row = channel.take();
            if (row.error) throw Failure("failed to read attachment " + id + " from the companion: " + *row.error);
            if (!row.found) continue;
            try {
                insert.reset();
                int c = 1;
                for (const auto& text : row.texts) insert.bind(c++, text);
                insert.bind(c++, row.byte_size);
                if (row.data) {
                    insert.bind_blob_in_place(c, row.data->empty() ? static_cast<const void*>("") : row.data->data(),
                                              row.data->size());
                } else {
                    insert.bind(c, nullptr);
                }
                const std::int64_t added_row = insert.run();
                batch += static_cast<std::size_t>(added_row);
                if (added_row > 0 && insert_piece) {
                    clear_pieces->reset();
                    bind_key(*clear_pieces, keys[i]);
                    clear_pieces->run();
                    for (const auto& [seq, bytes] : row.pieces) {
                        insert_piece->reset();
                        bind_key(*insert_piece, keys[i]);
                        insert_piece->bind(3, seq).bind_blob_in_place(
                            4, bytes.empty() ? static_cast<const void*>("") : bytes.data(), bytes.size());
                        insert_piece->run();
                    }
                }
            } catch (const std::exception& e) {
                throw Failure("failed to write attachment " + id + " into the live store: " + e.what());
            }
        }
        try {
            tx.commit();
        } catch (const std::exception& e) {
            throw Failure(std::string("failed to commit merged attachments into the live store: ") + e.what());
        }
        added += batch;
    }
    return added;
}

const std::string& pair_id(const std::pair<std::string, std::string>& k) {
    return k.second;
}
const std::string& plain_id(const std::string& k) {
    return k;
}

}  // namespace

bool apply_attachments_companion(runtime::Runtime& rt, const fs::path& companion, const fs::path& live_store,
                                 const std::optional<std::string>& expected_sha256,
                                 const std::optional<std::string>& scope) {
    if (!entry_exists(companion)) return false;
    if (expected_sha256) {
        std::string computed, failure;
        failure = blocking(rt, "companion-sha256", "companion SHA-256 task join error", [&]() -> std::string {
            try {
                computed = sha256_file(companion);
                return {};
            } catch (const core::CommandError& e) {
                return e.what();
            }
        });
        if (!failure.empty()) throw Failure(failure);
        if (!companion_same_hash(computed, *expected_sha256))
            throw Failure("attachments companion SHA-256 mismatch (expected " + *expected_sha256 + ", got " + computed +
                          "); refusing to swap it in");
    }

    fs::path staged = live_store;
    staged.replace_extension("restoring");
    remove_staged(staged);
    const std::string copy_failure =
        blocking(rt, "companion-stage", "companion stage task join error", [&]() -> std::string {
            std::error_code ec;
            fs::copy_file(companion, staged, ec);
            return ec ? ec.message() : std::string();
        });
    if (!copy_failure.empty()) {
        remove_staged(staged);
        throw Failure("failed to stage attachments companion: " + copy_failure);
    }
    try {
        db::ensure_database_encrypted(staged);
    } catch (const std::exception& e) {
        remove_staged(staged);
        throw Failure(std::string("could not prepare the attachments companion for this app's encryption: ") +
                      e.what());
    }

    std::shared_ptr<db::Pool> source, live;
    struct Release {
        std::shared_ptr<db::Pool>& live;
        std::shared_ptr<db::Pool>& source;
        const fs::path& staged;
        bool done = false;
        ~Release() {
            if (done) return;
            if (live) live->close();
            if (source) source->close();
            remove_staged(staged);
        }
    } release{live, source, staged};

    db::UnboundedReads unbounded;  // a merge of many images is never cut short
    try {
        source = documents::open_attachment_db(staged);
        live = documents::open_attachment_db(live_store);
        // Nothing else has the live store open while a restore runs, so its
        // one connection may write the merge with a rollback journal: rows
        // appended to the file then need no second copy through the
        // write-ahead log. The next ordinary open puts the log back.
        live->execute("PRAGMA journal_mode = DELETE");
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }

    std::size_t scoped = 0, shared = 0;
    {
        auto from = source->acquire();
        auto into = live->acquire();
        // Organization rows: only those of the restored database's own scope,
        // so an older companion of the whole store brings back no other
        // organization's attachments.
        if (scope) {
            std::set<std::pair<std::string, std::string>> present;
            std::vector<std::pair<std::string, std::string>> missing;
            try {
                auto st = into->prepare("SELECT org_id, id FROM attachments WHERE org_id = ?");
                st.bind(1, *scope);
                while (st.step()) present.emplace(st.text(0), st.text(1));
            } catch (const std::exception& e) {
                throw Failure(std::string("failed to read the live attachments index: ") + e.what());
            }
            try {
                auto st = from->prepare("SELECT org_id, id FROM attachments WHERE org_id = ?");
                st.bind(1, *scope);
                while (st.step()) {
                    std::pair<std::string, std::string> key{st.text(0), st.text(1)};
                    if (!present.count(key)) missing.push_back(std::move(key));
                }
            } catch (const std::exception& e) {
                throw Failure(std::string("failed to read the companion attachments index: ") + e.what());
            }
            scoped = merge_rows(
                *from, *into, missing,
                "SELECT org_id, id, sha256, mime_type, byte_size, data FROM attachments\n"
                "             WHERE org_id = ? AND id = ?",
                "INSERT OR IGNORE INTO attachments (org_id, id, sha256, mime_type, byte_size, data)\n"
                "             VALUES (?, ?, ?, ?, ?, ?)",
                6, [](db::Statement& st, const auto& k) { st.bind(1, k.first).bind(2, k.second); }, pair_id,
                PieceCopy{"SELECT seq, data FROM attachment_pieces WHERE org_id = ? AND id = ? ORDER BY seq",
                          "DELETE FROM attachment_pieces WHERE org_id = ? AND id = ?",
                          "INSERT INTO attachment_pieces (org_id, id, seq, data) VALUES (?, ?, ?, ?)"});
        }

        std::set<std::string> present;
        std::vector<std::string> missing;
        try {
            auto st = into->prepare("SELECT id FROM attachments_shared");
            while (st.step()) present.insert(st.text(0));
        } catch (const std::exception& e) {
            throw Failure(std::string("failed to read the live shared attachments index: ") + e.what());
        }
        try {
            auto st = from->prepare("SELECT id FROM attachments_shared");
            while (st.step()) {
                std::string id = st.text(0);
                if (!present.count(id)) missing.push_back(std::move(id));
            }
        } catch (const std::exception& e) {
            throw Failure(std::string("failed to read the companion shared attachments index: ") + e.what());
        }
        shared = merge_rows(
            *from, *into, missing, "SELECT id, sha256, mime_type, byte_size, data FROM attachments_shared WHERE id = ?",
            "INSERT OR IGNORE INTO attachments_shared (id, sha256, mime_type, byte_size, data)\n"
            "             VALUES (?, ?, ?, ?, ?)",
            5, [](db::Statement& st, const std::string& id) { st.bind(1, id); }, plain_id);
        // Merged shared rows are handed out to the organizations that name
        // them at the store's next opening, which runs while its version is
        // below 2.
        if (shared > 0) {
            try {
                into->execute("PRAGMA user_version = 1");
            } catch (const std::exception& e) {
                throw Failure(e.what());
            }
        }
    }
    live->close();
    source->close();
    release.done = true;
    remove_staged(staged);
    core::log_info(
        "[restore] merged {} attachment(s) from the backup companion into the device attachments store (existing "
        "imaging left in place)",
        scoped + shared);
    return true;
}

}  // namespace talvenora::backup
