#include "documents/attachments.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/ids.hpp"
#include "documents/attachment_split.hpp"
#include "platform/paths.hpp"
#include "runtime/serialiser.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::documents {

namespace {

// Large values are read in pieces of this size.
constexpr std::size_t kBlobPiece = std::size_t{1} << 20;
// A stored file's bytes are written in rows of at most this many bytes.
constexpr std::size_t kStorePiece = std::size_t{1} << 20;
// SQLite folds a connection's log into its file once the log holds this many
// pages (its own default).
constexpr int kSqliteAutoFoldPages = 1000;
// A file of many pieces is read by up to this many connections at once,
// each taking at least kPiecesPerReader of them (fewer would not repay the
// opening of a connection).
constexpr std::size_t kPieceReaders = 3;
constexpr std::size_t kPiecesPerReader = 8;

// The `data` blob of one row, opened for reading or writing in pieces.
class BlobHandle {
public:
    BlobHandle(db::Connection& conn, std::int64_t rowid, const char* table, bool write = false) : db_(conn.handle()) {
        check(sqlite3_blob_open(db_, "main", table, "data", rowid, write ? 1 : 0, &blob_));
    }
    ~BlobHandle() {
        if (blob_) sqlite3_blob_close(blob_);
    }
    BlobHandle(const BlobHandle&) = delete;
    BlobHandle& operator=(const BlobHandle&) = delete;
    sqlite3_blob* get() const { return blob_; }
    void check(int rc) const {
        if (rc != SQLITE_OK) throw db::DbError(sqlite3_errmsg(db_), rc);
    }

private:
    sqlite3* db_;
    sqlite3_blob* blob_ = nullptr;
};

// Reads `size` bytes of the `data` blob of a row into `out`.
void read_blob_into(db::Connection& conn, const char* table, std::int64_t rowid, std::uint8_t* out, std::size_t size) {
    if (size == 0) return;
    BlobHandle blob(conn, rowid, table);
    if (static_cast<std::size_t>(sqlite3_blob_bytes(blob.get())) != size)
        throw db::DbError(core::refusal("ATTACHMENT_CHANGED_WHILE_READ"));
    for (std::size_t done = 0; done < size; done += kBlobPiece) {
        const std::size_t n = std::min(kBlobPiece, size - done);
        blob.check(sqlite3_blob_read(blob.get(), out + done, static_cast<int>(n), static_cast<int>(done)));
    }
}

// The whole `data` blob of a row, read straight into the one buffer returned
// (SQLite never holds the whole value itself). A NULL value reads as no bytes.
std::vector<std::uint8_t> read_blob(db::Connection& conn, const char* table, std::int64_t rowid) {
    std::size_t size = 0;
    {
        // typeof() and octet_length() read the value's type and size from the
        // row's header, never the value itself.
        auto st =
            conn.prepare(std::string("SELECT typeof(data), octet_length(data) FROM ") + table + " WHERE rowid = ?");
        st.bind(1, rowid);
        if (!st.step() || st.text_view(0) == "null") return {};
        size = static_cast<std::size_t>(st.int64(1));
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.resize(size);
    read_blob_into(conn, table, rowid, out.data(), size);
    return out;
}

// The bytes of a row of `attachments`: its own `data`, followed by those of
// its pieces in `attachment_pieces` in order when it was stored in pieces.
// All are read straight into the one buffer returned.
std::vector<std::uint8_t> read_scoped(db::Connection& conn, std::int64_t rowid, const std::string& org_id,
                                      const std::string& id) {
    struct Part {
        std::int64_t rowid;
        std::size_t size;
    };
    std::vector<Part> pieces;
    std::size_t total = 0;
    {
        auto st = conn.prepare(
            "SELECT rowid, octet_length(data) FROM attachment_pieces WHERE org_id = ? AND id = ? ORDER BY seq");
        st.bind(1, org_id).bind(2, id);
        while (st.step()) {
            pieces.push_back({st.int64(0), static_cast<std::size_t>(st.int64(1))});
            total += pieces.back().size;
        }
    }
    if (pieces.empty()) return read_blob(conn, "attachments", rowid);
    std::size_t head = 0;
    {
        auto st = conn.prepare("SELECT octet_length(data) FROM attachments WHERE rowid = ?");
        st.bind(1, rowid);
        if (st.step() && !st.is_null(0)) head = static_cast<std::size_t>(st.int64(0));
    }
    total += head;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.resize(total);
    read_blob_into(conn, "attachments", rowid, out.data(), head);
    std::vector<std::uint8_t*> at(pieces.size());
    std::size_t done = head;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        at[i] = out.data() + done;
        done += pieces[i].size;
    }
    // Every page read is decrypted and its signature checked, which takes
    // far longer than copying it: a large file's pieces are read on more
    // than one connection at once, each reader taking the next piece not yet
    // taken and reading it into its own place in `out`. A piece is never
    // changed once written, so each reader may take its own snapshot; a row
    // deleted meanwhile fails the read as changed. A helper that cannot be
    // started leaves its pieces to the others.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto read_pieces = [&](db::Connection& c) {
        for (std::size_t i; !stop && (i = next++) < pieces.size();)
            read_blob_into(c, "attachment_pieces", pieces[i].rowid, at[i], pieces[i].size);
    };
    const std::size_t readers = std::min(kPieceReaders, pieces.size() / kPiecesPerReader);
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    std::vector<std::exception_ptr> failed(std::max<std::size_t>(readers, 1));
    db::ConnectOptions options;  // the helpers' own, alive until they are joined
    {
        // The helpers belong to this call: declared after what they read and
        // write, so the group's end joins every one before any of it goes.
        runtime::TaskGroup helpers;
        try {
            if (readers > 1 && file && *file) {
                options = db::db_connect_options("sqlite:" + std::string(file) + "?mode=rw");
                options.create = false;
                for (std::size_t r = 1; r < readers; ++r) {
                    helpers.start("attachment piece reader", [&, r] {
                        std::optional<db::Connection> reader;
                        try {
                            reader.emplace(db::Connection::open(options));
                        } catch (const std::exception& e) {
                            core::log_warn("[attachments] a helper could not open the store to read: {}", e.what());
                            return;
                        }
                        try {
                            read_pieces(*reader);
                        } catch (...) {
                            failed[r] = std::current_exception();
                            stop = true;
                        }
                    });
                }
            }
        } catch (const std::exception& e) {
            core::log_warn("[attachments] reading a file on one connection only: {}", e.what());
        }
        try {
            read_pieces(conn);
        } catch (...) {
            failed[0] = std::current_exception();
            stop = true;
        }
        helpers.close();
    }
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
    return out;
}

// Folds the write-ahead logs of store files into the files themselves in a
// task of its own, after the commits that filled them have answered. A
// commit is durable once its log is on disk (synchronous FULL), so the fold
// only moves bytes that are safe already; done inside a large commit it
// would keep the upload's answer waiting on a second copy of the file and
// its flush. The fold is passive: it never waits for, nor holds up, a reader
// or a writer, and what it leaves behind is folded by the next one (or by
// SQLite itself when the last connection to the file closes).
class LogFolder {
public:
    ~LogFolder() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        tasks_.close();
    }
    // The file's connection options are taken here, on the writer's thread,
    // while the key it wrote with is at hand. Never throws: a fold not made
    // is made by the next, or by the close of the file's last connection.
    void fold_later(const std::string& file) noexcept {
        try {
            db::ConnectOptions options = db::db_connect_options("sqlite:" + file + "?mode=rw");
            options.create = false;
            {
                std::lock_guard lock(mutex_);
                pending_.insert_or_assign(file, std::move(options));
                if (folding_ || stopping_) return;
                folding_ = true;
            }
            if (!tasks_.start("attachment log fold", [this] { run(); })) {
                std::lock_guard lock(mutex_);
                folding_ = false;
            }
        } catch (const std::exception& e) {
            core::log_warn("[attachments] could not fold the log of {}: {}", file, e.what());
            std::lock_guard lock(mutex_);
            folding_ = false;
        }
    }

private:
    // Folds what is pending, one file at a time, and ends once nothing is.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_ && !pending_.empty()) {
            auto next = pending_.extract(pending_.begin());
            lock.unlock();
            fold(next.key(), next.mapped());
            lock.lock();
        }
        folding_ = false;
    }
    static void fold(const std::string& file, const db::ConnectOptions& options) {
        try {
            db::Connection conn = db::Connection::open(options);
            const int rc =
                sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                core::log_warn("[attachments] could not fold the log of {}: {}", file, sqlite3_errmsg(conn.handle()));
        } catch (const std::exception& e) {
            core::log_warn("[attachments] could not fold the log of {}: {}", file, e.what());
        }
    }

    // Guards `pending_`, `folding_` (a fold task is running or starting) and
    // `stopping_`; never held across a fold or a task's start.
    std::mutex mutex_;
    std::map<std::string, db::ConnectOptions> pending_;
    bool folding_ = false;
    bool stopping_ = false;
    runtime::TaskGroup tasks_;  // last: closed before the fields its task uses go
};

LogFolder& log_folder() {
    static LogFolder folder;
    return folder;
}

// Inserts one row of `attachments` (`verb` is "INSERT" or "INSERT OR
// IGNORE") with its bytes, all in one transaction, so that no reader ever
// sees the row without all of its bytes. A file larger than one piece keeps
// its first piece in the row and the rest in `attachment_pieces`, a row a
// piece: each value is bound where it lies in the caller's buffer and its
// pages are written to the file once, so SQLite never holds more than one
// piece and the caller's buffer stays the only full copy. False when OR
// IGNORE kept an existing row.
bool insert_scoped_row(db::Connection& conn, const char* verb, const std::string& org_id, const std::string& id,
                       const std::string& sha256, const std::optional<std::string>& mime_type, std::string_view bytes) {
    // The commit waits for its log on disk and no longer: the log is folded
    // into the file afterwards (LogFolder), not inside this commit nor when
    // this connection closes.
    // The store's connection is shared with every other write, which keep
    // SQLite's own folding: the two settings hold for this insert only.
    sqlite3_wal_autocheckpoint(conn.handle(), 0);
    sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    struct RestoreFolding {
        sqlite3* db;
        ~RestoreFolding() {
            sqlite3_wal_autocheckpoint(db, kSqliteAutoFoldPages);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        }
    } restore_folding{conn.handle()};
    db::Transaction tx(conn);
    auto insert = conn.prepare(std::string(verb) +
                               " INTO attachments (org_id, id, sha256, mime_type, byte_size, data)\n"
                               "         VALUES (?, ?, ?, ?, ?, ?)");
    // An empty blob is still a blob, never NULL: NOT NULL holds for zero bytes.
    const std::string_view head = bytes.substr(0, kStorePiece);
    insert.bind(1, org_id).bind(2, id).bind(3, sha256).bind(4, mime_type);
    insert.bind(5, static_cast<std::int64_t>(bytes.size())).bind_blob_in_place(6, head.data(), head.size());
    if (insert.run() == 0) return false;
    if (bytes.size() > head.size()) {
        // Pieces that a removed row of the same id may have left behind are
        // not this file's.
        conn.prepare("DELETE FROM attachment_pieces WHERE org_id = ? AND id = ?").bind(1, org_id).bind(2, id).run();
        auto piece = conn.prepare("INSERT INTO attachment_pieces (org_id, id, seq, data) VALUES (?, ?, ?, ?)");
        std::int64_t seq = 1;
        for (std::size_t done = head.size(); done < bytes.size(); done += kStorePiece, ++seq) {
            const std::string_view part = bytes.substr(done, kStorePiece);
            piece.reset();
            piece.bind(1, org_id).bind(2, id).bind(3, seq).bind_blob_in_place(4, part.data(), part.size());
            piece.run();
        }
    }
    tx.commit();
    if (const char* file = sqlite3_db_filename(conn.handle(), "main"); file && *file) log_folder().fold_later(file);
    return true;
}

constexpr const char* kCreateShared =
    "CREATE TABLE IF NOT EXISTS attachments_shared (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
    "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')))";
// `data` comes last: a row's bytes can then be written and read in pieces
// (a blob followed by another column is assembled whole in memory first).
constexpr const char* kScopedColumns =
    " (org_id TEXT NOT NULL, id TEXT NOT NULL, sha256 TEXT NOT NULL, mime_type TEXT, byte_size INTEGER NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), data BLOB NOT NULL, PRIMARY KEY (org_id, id))";
const std::string kCreateScoped = std::string("CREATE TABLE IF NOT EXISTS attachments") + kScopedColumns;
// The bytes of a row of `attachments` past its first piece, in order of
// `seq` (1, 2, ...); they go with their row when it is deleted.
constexpr const char* kCreatePieces =
    "CREATE TABLE IF NOT EXISTS attachment_pieces (org_id TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, "
    "data BLOB NOT NULL, PRIMARY KEY (org_id, id, seq))";
constexpr const char* kCreatePiecesFollowRow =
    "CREATE TRIGGER IF NOT EXISTS attachment_pieces_follow_row AFTER DELETE ON attachments BEGIN "
    "DELETE FROM attachment_pieces WHERE org_id = old.org_id AND id = old.id; END";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_attachments_scope_sha ON attachments(org_id, sha256)";
constexpr const char* kHasOrgColumn = "SELECT COUNT(*) FROM pragma_table_info('attachments') WHERE name = 'org_id'";
constexpr const char* kDataIsLast =
    "SELECT COALESCE((SELECT name = 'data' FROM pragma_table_info('attachments') ORDER BY cid DESC LIMIT 1), 0)";

// Files written before `data` was the last column of `attachments` get the
// table rebuilt with the same rows (ids, digests, types, sizes, times and
// bytes) in the new column order. Runs once per file, inside the layout
// upgrade's transaction; the index is made again by the caller.
void move_data_last(db::Connection& conn) {
    conn.execute("DROP TABLE IF EXISTS attachments_reordered");
    conn.execute(std::string("CREATE TABLE attachments_reordered") + kScopedColumns);
    conn.execute(
        "INSERT INTO attachments_reordered (org_id, id, sha256, mime_type, byte_size, created_at, data) "
        "SELECT org_id, id, sha256, mime_type, byte_size, created_at, data FROM attachments");
    conn.execute("DROP TABLE attachments");
    conn.execute("ALTER TABLE attachments_reordered RENAME TO attachments");
}

// Guards `g_seen`, the attachment files whose shared rows this process has
// split; held only to look or add.
std::mutex g_seen_mutex;
std::set<std::filesystem::path> g_seen;
// The first opening of a file splits its shared rows; openings at the same
// time wait for that split rather than start their own.
runtime::Serialiser g_split_turns("splitting an attachment file's shared rows");

bool seen(const std::filesystem::path& path) {
    std::lock_guard lock(g_seen_mutex);
    return g_seen.count(path) > 0;
}

std::int64_t count(db::Connection& conn, const std::string& sql, const std::string& bound) {
    auto st = conn.prepare(sql);
    st.bind(1, bound);
    return st.step() ? st.int64(0) : 0;
}

std::int64_t in_use_count(db::Pool& clinical, const char* sql, const std::string& id,
                          const std::optional<std::string>& except) {
    auto conn = clinical.acquire();
    auto st = conn->prepare(sql);
    st.bind(1, id).bind(2, except);
    return st.step() ? st.int64(0) : 0;
}

}  // namespace

std::shared_ptr<db::Pool> open_attachment_db(const std::filesystem::path& path) {
    db::ensure_database_encrypted(path);
    db::ConnectOptions options = db::db_connect_options("sqlite:" + path.string() + "?mode=rwc");
    db::PoolOptions settings;
    settings.max_connections = 1;
    settings.acquire_timeout = std::chrono::milliseconds(5'000);
    std::shared_ptr<db::Pool> pool;
    try {
        pool = db::Pool::open(std::move(options), settings);
    } catch (const db::DbError& e) {
        throw db::DbError("Failed to open " + path.string() + ": " + e.what(), e.code());
    }
    try {
        auto conn = pool->acquire();
        if (conn->query_int(kHasOrgColumn) > 0 &&
            conn->query_int("SELECT COUNT(*) FROM sqlite_master\n"
                            "          WHERE (type = 'table' AND name = 'attachments_shared')\n"
                            "             OR (type = 'index' AND name = 'idx_attachments_scope_sha')\n"
                            "             OR (type = 'table' AND name = 'attachment_pieces')\n"
                            "             OR (type = 'trigger' AND name = 'attachment_pieces_follow_row')") == 4 &&
            conn->query_int("PRAGMA user_version") > 0 && conn->query_int(kDataIsLast) != 0)
            return pool;
        db::Transaction tx(*conn);
        bool old_table = conn->query_int(
                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                             "'attachments'") > 0;
        if (old_table && conn->query_int(kHasOrgColumn) == 0)
            conn->execute("ALTER TABLE attachments RENAME TO attachments_shared");
        conn->execute(kCreateShared);
        conn->execute(kCreateScoped);
        if (conn->query_int(kDataIsLast) == 0) move_data_last(*conn);
        conn->execute(kCreateIndex);
        conn->execute(kCreatePieces);
        conn->execute(kCreatePiecesFollowRow);
        if (conn->query_int("PRAGMA user_version") <= 0) {
            bool shared_rows = conn->query_int("SELECT COUNT(*) FROM attachments_shared") >= 1;
            conn->execute(shared_rows ? "PRAGMA user_version = 1" : "PRAGMA user_version = 2");
        }
        tx.commit();
    } catch (...) {
        pool->close();
        throw;
    }
    return pool;
}

AttachmentStore open_attachment_store(const std::shared_ptr<db::Pool>& clinical) {
    std::filesystem::path folder;
    std::string main_path;
    try {
        auto conn = clinical->acquire();
        auto st = conn->prepare("PRAGMA database_list");
        while (st.step())
            if (st.text(1) == "main") main_path = st.text(2);
    } catch (const db::DbError& e) {
        throw db::DbError(std::string("could not read the clinical database path: ") + e.what(), e.code());
    }
    std::string name = std::filesystem::path(main_path).filename().string();
    auto scope = db::org_id_from_db_file_name(name);
    if (name.empty() || !scope)
        throw db::DbError("could not tell which organization the open clinical database belongs to");
    try {
        folder = platform::app_data_dir();
    } catch (const platform::PathError& e) {
        throw db::DbError(core::refusal("FAILED_RESOLVE_APP_DATA_FOLDER", {e.what()}));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw db::DbError(core::refusal("BRANDING_APP_DATA_DIR_NOT_CREATED", {ec.message()}));
    AttachmentStore store{*scope, open_attachment_db(folder / "attachments.db"), clinical};
    // The first opening of a file in this process owes the split of its
    // shared rows; other openings wait for it, and a split that failed is
    // owed again by the next opening.
    if (!seen(store.pool->path())) {
        auto turn = g_split_turns.enter();
        if (!seen(store.pool->path())) {
            split_shared_attachments(*store.pool, folder);
            std::lock_guard lock(g_seen_mutex);
            g_seen.insert(store.pool->path());
        }
    }
    return store;
}

bool attachment_store_seen(const std::filesystem::path& path) {
    return seen(path);
}

PutAttachmentResult put_attachment(const AttachmentStore& store, std::string_view bytes,
                                   const std::optional<std::string>& mime_type) {
    return put_attachment(store, bytes, mime_type, core::sha256_hex(bytes));
}

PutAttachmentResult put_attachment(const AttachmentStore& store, std::string_view bytes,
                                   const std::optional<std::string>& mime_type, std::string sha256_hex) {
    PutAttachmentResult out;
    out.sha256 = std::move(sha256_hex);
    auto conn = store.pool->acquire();
    auto found = conn->prepare("SELECT id, byte_size FROM attachments WHERE org_id = ? AND sha256 = ? LIMIT 1");
    found.bind(1, store.org_id).bind(2, out.sha256);
    if (found.step()) {
        out.id = found.text(0);
        out.byte_size = found.int64(1);
        out.reused = true;
        return out;
    }
    out.id = core::new_uuid();
    out.byte_size = static_cast<std::int64_t>(bytes.size());
    insert_scoped_row(*conn, "INSERT", store.org_id, out.id, out.sha256, mime_type, bytes);
    return out;
}

void insert_attachment_with_id(const AttachmentStore& store, const std::string& id, std::string_view bytes,
                               const std::optional<std::string>& mime_type, const std::string& sha256_hex) {
    auto lease = attachment_guard().lock(store.org_id, sha256_hex);
    auto conn = store.pool->acquire();
    insert_scoped_row(*conn, "INSERT OR IGNORE", store.org_id, id, sha256_hex, mime_type, bytes);
}

bool clinical_refers_to(db::Pool& clinical, const std::string& id) {
    try {
        auto conn = clinical.acquire();
        for (const char* table : {"documents", "dental_images", "chat_messages"}) {
            std::string t = table;
            if (count(*conn, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'attachment_id'", t) == 0)
                continue;
            if (count(*conn, "SELECT COUNT(*) FROM " + t + " WHERE attachment_id = ?", id) > 0) return true;
        }
    } catch (const db::DbError&) {
        // Unknown counts as not referred to: nothing shared is read or deleted then.
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> get_attachment_data(const AttachmentStore& store, const std::string& id) {
    {
        auto conn = store.pool->acquire();
        auto st = conn->prepare("SELECT rowid FROM attachments WHERE org_id = ? AND id = ?");
        st.bind(1, store.org_id).bind(2, id);
        if (st.step()) return read_scoped(*conn, st.int64(0), store.org_id, id);
        auto shared = conn->prepare("SELECT COUNT(*) FROM attachments_shared WHERE id = ?");
        shared.bind(1, id);
        if (!shared.step() || shared.int64(0) == 0) return std::nullopt;
    }
    if (!store.clinical || !clinical_refers_to(*store.clinical, id)) return std::nullopt;
    auto conn = store.pool->acquire();
    auto st = conn->prepare("SELECT rowid FROM attachments_shared WHERE id = ?");
    st.bind(1, id);
    if (st.step()) return read_blob(*conn, "attachments_shared", st.int64(0));
    return std::nullopt;
}

void delete_attachment(const AttachmentStore& store, const std::string& id) {
    {
        auto conn = store.pool->acquire();
        auto st = conn->prepare("DELETE FROM attachments WHERE org_id = ? AND id = ?");
        st.bind(1, store.org_id).bind(2, id);
        if (st.run() > 0) return;
        if (conn->query_int("PRAGMA user_version") < 2) return;
    }
    if (!store.clinical || !clinical_refers_to(*store.clinical, id)) return;
    auto conn = store.pool->acquire();
    auto st = conn->prepare("DELETE FROM attachments_shared WHERE id = ?");
    st.bind(1, id);
    st.run();
}

AttachmentGuard::Lease AttachmentGuard::lock(const std::string& scope, const std::string& sha256) {
    std::pair<std::string, std::string> key{scope, sha256};
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_.count(key) == 0; });
    held_.emplace(key, true);
    return Lease(this, std::move(key));
}

void AttachmentGuard::release(const std::pair<std::string, std::string>& key) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(key);
    }
    cv_.notify_all();
}

AttachmentGuard::Lease::~Lease() {
    if (guard_) guard_->release(key_);
}

AttachmentGuard& attachment_guard() {
    static AttachmentGuard guard;
    return guard;
}

std::function<void()>& reclaim_pause_for_tests() {
    static std::function<void()> pause;
    return pause;
}

std::string attachment_guard_digest(const AttachmentStore& store, const std::string& attachment_id,
                                    const std::optional<std::string>& row_sha) {
    try {
        auto conn = store.pool->acquire();
        auto st = conn->prepare("SELECT sha256 FROM attachments WHERE org_id = ? AND id = ?");
        st.bind(1, store.org_id).bind(2, attachment_id);
        if (st.step()) return st.text(0);
        auto shared = conn->prepare("SELECT sha256 FROM attachments_shared WHERE id = ?");
        shared.bind(1, attachment_id);
        if (shared.step()) return shared.text(0);
    } catch (const db::DbError&) {
        // Falls back to the hash the row carries.
    }
    return row_sha.value_or("");
}

void reclaim_if_unused(const AttachmentStore& store, const std::string& attachment_id,
                       const std::optional<std::string>& row_sha, const std::function<bool()>& in_use,
                       const std::function<void(const std::string&)>& on_failure) {
    auto lease = attachment_guard().lock(store.org_id, attachment_guard_digest(store, attachment_id, row_sha));
    if (in_use()) return;
    if (auto& pause = reclaim_pause_for_tests()) pause();
    try {
        delete_attachment(store, attachment_id);
    } catch (const std::exception& e) {
        on_failure(e.what());
    }
}

namespace {

struct UnnamedUploads {
    // Guards `held`.
    std::mutex mutex;
    std::map<std::string, core::TimePoint> held;  // id -> when the hold lapses
};

UnnamedUploads& unnamed_uploads() {
    static UnnamedUploads uploads;
    return uploads;
}

constexpr auto kUnnamedUploadHold = std::chrono::hours(24);

bool unnamed_upload_held(const std::string& attachment_id) {
    auto& u = unnamed_uploads();
    std::lock_guard lock(u.mutex);
    const core::TimePoint now = core::Clock::now();
    std::erase_if(u.held, [&](const auto& entry) { return entry.second <= now; });
    return u.held.count(attachment_id) > 0;
}

}  // namespace

void hold_unnamed_upload(const std::string& attachment_id) {
    auto& u = unnamed_uploads();
    std::lock_guard lock(u.mutex);
    u.held[attachment_id] = core::Clock::now() + kUnnamedUploadHold;
}

void release_unnamed_upload(const std::string& attachment_id) {
    auto& u = unnamed_uploads();
    std::lock_guard lock(u.mutex);
    u.held.erase(attachment_id);
}

bool attachment_in_use(db::Pool& clinical, const std::string& attachment_id,
                       const std::optional<std::string>& except_document) {
    if (unnamed_upload_held(attachment_id)) return true;
    try {
        return in_use_count(clinical,
                            "SELECT\n"
                            "           (SELECT COUNT(*) FROM dental_images\n"
                            "             WHERE attachment_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL))\n"
                            "         + (SELECT COUNT(*) FROM documents\n"
                            "             WHERE attachment_id = ?1 AND id IS NOT ?2\n"
                            "               AND (is_deleted = 0 OR is_deleted IS NULL))\n"
                            "         + (SELECT COUNT(*) FROM chat_messages\n"
                            "             WHERE attachment_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL))",
                            attachment_id, except_document) > 0;
    } catch (const db::DbError&) {
        return true;
    }
}

bool attachment_in_use_by_records(db::Pool& clinical, const std::string& attachment_id,
                                  const std::optional<std::string>& except_document) {
    try {
        return in_use_count(clinical,
                            "SELECT\n"
                            "           (SELECT COUNT(*) FROM dental_images\n"
                            "             WHERE attachment_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL))\n"
                            "         + (SELECT COUNT(*) FROM documents\n"
                            "             WHERE attachment_id = ?1 AND id IS NOT ?2\n"
                            "               AND (is_deleted = 0 OR is_deleted IS NULL))",
                            attachment_id, except_document) > 0;
    } catch (const db::DbError&) {
        return true;
    }
}

bool attachment_was_removed(db::Pool& clinical, const std::string& attachment_id) {
    auto conn = clinical.acquire();
    auto st = conn->prepare(
        "SELECT (?1 IS NOT NULL AND ?1 != ''\n"
        "          AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = ?1\n"
        "                           AND (d.is_deleted = 0 OR d.is_deleted IS NULL))\n"
        "          AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = ?1\n"
        "                           AND (di.is_deleted = 0 OR di.is_deleted IS NULL))\n"
        "          AND (EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = ?1\n"
        "                        AND d.is_deleted = 1)\n"
        "               OR EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = ?1\n"
        "                           AND di.is_deleted = 1)))");
    st.bind(1, attachment_id);
    return st.step() && st.int64(0) != 0;
}

void reclaim_unused_attachment(db::Pool& clinical, const AttachmentStore& store, const PutAttachmentResult& put,
                               const AttachmentGuard::Lease& /*held*/) {
    if (put.reused) return;
    if (attachment_in_use(clinical, put.id)) return;
    try {
        delete_attachment(store, put.id);
    } catch (const db::DbError& e) {
        core::log_warn("[attachments] could not reclaim unused attachment {}: {}", put.id, e.what());
    }
}

}  // namespace talvenora::documents
