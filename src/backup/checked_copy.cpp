#include "backup/checked_copy.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/refusals.hpp"
#include "core/text.hpp"
#include "crypto/backup_restore.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "platform/machine_id.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVfsName = "talvenora-trailing-reader";
// The check's page count is passed on every this many newly checked pages.
constexpr std::uint64_t kReportEvery = 64;

// A file being written by a copy and read by its check, in any order; a
// read of bytes not written yet waits for them, and the copy is told where
// the check waits so that it writes those bytes next.
class Trail {
public:
    explicit Trail(ByteProgress progress) : progress_(std::move(progress)) {}

    // [offset, offset + length) of a file of `total` bytes is final.
    void wrote(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
        {
            std::lock_guard lock(mutex_);
            size_ = total;
            std::uint64_t end = offset + length;
            auto it = written_.upper_bound(offset);
            if (it != written_.begin() && std::prev(it)->second >= offset) {
                it = std::prev(it);
                offset = it->first;
                end = std::max(end, it->second);
                it = written_.erase(it);
            }
            while (it != written_.end() && it->first <= end) {
                end = std::max(end, it->second);
                it = written_.erase(it);
            }
            written_.emplace(offset, end);
        }
        moved_.notify_all();
    }
    // Where the check waits now, if it does (the lowest offset, when both
    // of its connections wait).
    std::optional<std::uint64_t> wanted() {
        std::lock_guard lock(mutex_);
        if (waiting_at_.empty()) return std::nullopt;
        return *waiting_at_.begin();
    }
    // The file is whole at `total` bytes.
    void finish(std::uint64_t total) {
        {
            std::lock_guard lock(mutex_);
            size_ = total;
            finished_ = true;
        }
        moved_.notify_all();
    }
    // The writer gave up: reads that would wait fail instead.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        moved_.notify_all();
    }
    // The copy's header is as it stays (a copy of a file in write-ahead-log
    // mode has it rewritten by the check first), or the check gave up.
    void header_settled() {
        {
            std::lock_guard lock(mutex_);
            header_settled_ = true;
        }
        moved_.notify_all();
    }
    void wait_header_settled() {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return header_settled_; });
    }
    // Waits until [offset, offset + amount) is written, or as far as the
    // file goes once it is whole. False when the writer gave up first.
    bool wait_for(std::uint64_t offset, std::uint64_t amount) {
        std::unique_lock lock(mutex_);
        auto written = [&] {
            if (finished_) return true;
            auto it = written_.upper_bound(offset);
            return it != written_.begin() && std::prev(it)->second >= offset + amount;
        };
        if (written()) return true;
        const auto waiting = waiting_at_.insert(offset);
        moved_.wait(lock, [&] { return abandoned_ || written(); });
        waiting_at_.erase(waiting);
        return written();
    }
    std::uint64_t size() {
        std::lock_guard lock(mutex_);
        return size_;
    }

    // Known once the file is open: pages are counted from then on. The
    // figure is of pages the check has reached, each once: the check reads
    // many pages again (its page cache is small, and every index entry is
    // looked up), so a count of reads reaches the file's size long before
    // the check ends.
    void start_counting(std::uint64_t page_size) {
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t pages = page_size ? size_ / page_size : 0;
            seen_ = std::make_unique<std::atomic<std::uint64_t>[]>(pages / 64 + 1);
            seen_words_ = pages / 64 + 1;
        }
        page_size_.store(page_size);
        report(0);
    }
    void counted(std::uint64_t offset, std::uint64_t bytes) {
        const std::uint64_t page = page_size_.load();
        if (page == 0 || bytes < page) return;
        std::uint64_t fresh = 0;
        for (std::uint64_t n = offset / page, end = (offset + bytes) / page; n < end; ++n) {
            if (n / 64 >= seen_words_) break;
            const std::uint64_t bit = std::uint64_t{1} << (n % 64);
            if (!(seen_[n / 64].fetch_or(bit, std::memory_order_relaxed) & bit)) ++fresh;
        }
        if (fresh == 0) return;
        const std::uint64_t before = pages_checked_.fetch_add(fresh);
        if ((before + fresh) / kReportEvery != before / kReportEvery) {
            {
                std::lock_guard lock(pulse_mutex_);
                pulse_due_ = true;
            }
            pulse_woken_.notify_all();
        }
    }
    // While the check runs, one thread passes the figure on: whenever it has
    // grown by kReportEvery pages, and twice a second whether or not it grew
    // (the check also works for seconds on pages it holds, looking each
    // row's index entries up, or waits on the disk). One thread, so the
    // figures it passes on never go back.
    void pulse_until_stopped() {
        std::unique_lock lock(pulse_mutex_);
        while (!pulse_stop_) {
            pulse_woken_.wait_for(lock, std::chrono::milliseconds(500), [&] { return pulse_stop_ || pulse_due_; });
            if (pulse_stop_) break;
            pulse_due_ = false;
            lock.unlock();
            report(pages_checked_.load());
            lock.lock();
        }
    }
    void stop_pulse() {
        {
            std::lock_guard lock(pulse_mutex_);
            pulse_stop_ = true;
        }
        pulse_woken_.notify_all();
    }
    // A check that passed has checked every page.
    void passed() {
        if (!progress_ || page_size_.load() == 0) return;
        const std::uint64_t total = total_pages();
        progress_(total, total);
    }

private:
    std::uint64_t total_pages() { return page_size_.load() ? size() / page_size_.load() : 0; }
    // Short of the total until the check has passed: every page may have
    // been reached long before the check of the indexes ends.
    void report(std::uint64_t pages) {
        if (!progress_) return;
        const std::uint64_t total = total_pages();
        progress_(std::min(pages, total > 0 ? total - 1 : 0), total);
    }

    ByteProgress progress_;
    // Guards the fields below; `moved_` waits on it.
    std::mutex mutex_;
    std::condition_variable moved_;
    std::map<std::uint64_t, std::uint64_t> written_;  // start -> end, apart and merged
    std::multiset<std::uint64_t> waiting_at_;
    std::uint64_t size_ = 0;
    bool finished_ = false, abandoned_ = false, header_settled_ = false;
    std::atomic<std::uint64_t> page_size_{0}, pages_checked_{0};
    // One bit a page: set when the check first reads it. Sized before
    // counting starts and never after, so reads need no lock.
    std::unique_ptr<std::atomic<std::uint64_t>[]> seen_;
    std::uint64_t seen_words_ = 0;
    std::mutex pulse_mutex_;
    std::condition_variable pulse_woken_;
    bool pulse_due_ = false, pulse_stop_ = false;
};

// ---------------------------------------------------------------------------
// A file-system layer over the default one. The main database file of a
// connection opened through it on a thread that names a Trail reads through
// that Trail; every other file is the default layer's own, untouched.

thread_local Trail* opening_trail = nullptr;

struct TrailFile {
    sqlite3_file base;
    Trail* trail;
    sqlite3_file* real;
};

constexpr std::size_t kRealOffset =
    (sizeof(TrailFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* default_vfs = nullptr;

TrailFile* as_trail(sqlite3_file* f) {
    return reinterpret_cast<TrailFile*>(f);
}
sqlite3_file* real_of(sqlite3_file* f) {
    return as_trail(f)->real;
}

int trail_close(sqlite3_file* f) {
    sqlite3_file* real = real_of(f);
    int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}
int trail_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    TrailFile* t = as_trail(f);
    if (!t->trail->wait_for(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(amount)))
        return SQLITE_IOERR_READ;
    int rc = t->real->pMethods->xRead(t->real, buf, amount, offset);
    if (rc == SQLITE_OK) t->trail->counted(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(amount));
    return rc;
}
int trail_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, offset);
}
int trail_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int trail_sync(sqlite3_file* f, int flags) {
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
// The size the file will have: the reader must not take the part written so
// far for the whole database.
int trail_file_size(sqlite3_file* f, sqlite3_int64* size) {
    *size = static_cast<sqlite3_int64>(as_trail(f)->trail->size());
    return SQLITE_OK;
}
int trail_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int trail_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int trail_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int trail_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int trail_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int trail_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// The shared memory of a copy opened in write-ahead-log mode (to put it in
// rollback-journal mode) is the file's own.
int trail_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, p);
}
int trail_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void trail_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int trail_shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
// No memory mapping, so every page goes through trail_read.
int trail_fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
}
int trail_unfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

const sqlite3_io_methods kTrailMethods = {
    3,
    trail_close,
    trail_read,
    trail_write,
    trail_truncate,
    trail_sync,
    trail_file_size,
    trail_lock,
    trail_unlock,
    trail_check_reserved,
    trail_file_control,
    trail_sector_size,
    trail_device,
    trail_shm_map,
    trail_shm_lock,
    trail_shm_barrier,
    trail_shm_unmap,
    trail_fetch,
    trail_unfetch,
};

int trail_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    Trail* trail = (flags & SQLITE_OPEN_MAIN_DB) ? opening_trail : nullptr;
    if (!trail) return default_vfs->xOpen(default_vfs, name, f, flags, out_flags);
    auto* t = new (f) TrailFile{};
    t->base.pMethods = nullptr;
    t->trail = trail;
    t->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
    int rc = default_vfs->xOpen(default_vfs, name, t->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    t->base.pMethods = &kTrailMethods;
    return SQLITE_OK;
}

int trail_delete(sqlite3_vfs*, const char* name, int sync) {
    return default_vfs->xDelete(default_vfs, name, sync);
}
int trail_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return default_vfs->xAccess(default_vfs, name, flags, out);
}
int trail_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return default_vfs->xFullPathname(default_vfs, name, n, out);
}
void* trail_dl_open(sqlite3_vfs*, const char* name) {
    return default_vfs->xDlOpen(default_vfs, name);
}
void trail_dl_error(sqlite3_vfs*, int n, char* out) {
    default_vfs->xDlError(default_vfs, n, out);
}
void (*trail_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
    return default_vfs->xDlSym(default_vfs, h, sym);
}
void trail_dl_close(sqlite3_vfs*, void* h) {
    default_vfs->xDlClose(default_vfs, h);
}
int trail_randomness(sqlite3_vfs*, int n, char* out) {
    return default_vfs->xRandomness(default_vfs, n, out);
}
int trail_sleep(sqlite3_vfs*, int us) {
    return default_vfs->xSleep(default_vfs, us);
}
int trail_current_time(sqlite3_vfs*, double* out) {
    return default_vfs->xCurrentTime(default_vfs, out);
}
int trail_last_error(sqlite3_vfs*, int n, char* out) {
    return default_vfs->xGetLastError ? default_vfs->xGetLastError(default_vfs, n, out) : 0;
}
int trail_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (default_vfs->iVersion >= 2 && default_vfs->xCurrentTimeInt64)
        return default_vfs->xCurrentTimeInt64(default_vfs, out);
    double days = 0;
    int rc = default_vfs->xCurrentTime(default_vfs, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

// Registered once, never as the default layer.
const char* trailing_vfs() {
    static std::once_flag once;
    static sqlite3_vfs vfs{};
    static int registered = SQLITE_ERROR;
    std::call_once(once, [] {
        default_vfs = sqlite3_vfs_find(nullptr);
        if (!default_vfs) return;
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(kRealOffset) + default_vfs->szOsFile;
        vfs.mxPathname = default_vfs->mxPathname;
        vfs.zName = kVfsName;
        vfs.xOpen = trail_open;
        vfs.xDelete = trail_delete;
        vfs.xAccess = trail_access;
        vfs.xFullPathname = trail_full_pathname;
        vfs.xDlOpen = trail_dl_open;
        vfs.xDlError = trail_dl_error;
        vfs.xDlSym = trail_dl_sym;
        vfs.xDlClose = trail_dl_close;
        vfs.xRandomness = trail_randomness;
        vfs.xSleep = trail_sleep;
        vfs.xCurrentTime = trail_current_time;
        vfs.xGetLastError = trail_last_error;
        vfs.xCurrentTimeInt64 = trail_current_time_int64;
        registered = sqlite3_vfs_register(&vfs, 0);
    });
    if (registered != SQLITE_OK) throw core::refusal("INTEGRITY_CHECK_NO_FILE_LAYER");
    return kVfsName;
}

// The file as a URI naming the trailing layer. Every byte of the path but
// letters, digits and "/._-" is percent-encoded, so no character of a folder
// name ('#', '?', '%', quotes) is taken for a part of the URI.
std::string through_trailing_vfs(const fs::path& file) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : fs::absolute(file).string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?vfs=" + trailing_vfs();
}

// The thread that passes the check's figure on, while it lives.
class Pulse {
public:
    explicit Pulse(Trail& trail) : trail_(trail), thread_([&trail] { trail.pulse_until_stopped(); }) {}
    ~Pulse() {
        trail_.stop_pulse();
        thread_.join();
    }
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

private:
    Trail& trail_;
    std::thread thread_;
};

// The check's page caches. Every page a connection reads is decrypted and
// its checksum verified, which costs more than the check's own work on it,
// so the caches are sized to read each page as few times as they can.
//
// The connection that walks the whole file does so twice over: the walk of
// every b-tree first, then the rows of every table, each table's pages read
// again after all the others have gone by. Unless its cache holds the whole
// file, the second pass reads nearly every page of the tables again; with it,
// each page is decrypted once, and every part that connection takes after
// the walk finds its pages decrypted already. It gets the whole file as long
// as that is at most an eighth of the computer's memory, for the seconds the
// check lasts. A larger file gets the other connection's size: a cache short
// of the whole file reads the tables again all the same, so more of it would
// buy little. The pages are taken as they are read and go with the
// connection.
//
// The other connection checks tables (each row's index entries looked up)
// from a cache of a quarter of the file, between SQLite's default and
// 256 MiB: the pages of a large table and its indexes, which its check reads
// again for every row.
constexpr std::uint64_t kCheckCacheMin = std::uint64_t{2} * 1024 * 1024;
constexpr std::uint64_t kTableCacheMax = std::uint64_t{256} * 1024 * 1024;

std::uint64_t table_cache(std::uint64_t file) {
    return std::clamp<std::uint64_t>(file / 4, kCheckCacheMin, kTableCacheMax);
}

std::uint64_t whole_walk_cache(std::uint64_t file) {
    // The cache counts each page's own bookkeeping too: an eighth more.
    const std::uint64_t wanted = file + file / 8;
    if (wanted > platform::physical_memory_bytes() / 8) return table_cache(file);
    return std::max(kCheckCacheMin, wanted);
}

// The whole check as parts that two connections can run side by side, each
// part a check of SQLite's own. "PRAGMA quick_check" is the whole check but
// for two things: it walks every b-tree of the file and accounts for every
// page (none used twice, none lost, the free list sound) and checks each
// row's NOT NULL and CHECK constraints, but it does not compare an index's
// entries with its table's rows nor check UNIQUE constraints. A table's
// "PRAGMA integrity_check(table)" does exactly those for the table and its
// indexes (and runs a virtual table's own check). Together, one quick_check
// and the check of every table cover all the full check covers, and no
// part needs another's result. A table with no index (UNIQUE makes one)
// has nothing the quick check leaves out, so it gets no part of its own.
constexpr const char* kWholeFileWalk = "PRAGMA main.quick_check";

// The tables' parts, longest first, so that the two connections end close
// together instead of one starting a long table as the other runs out. A
// table's check looks up each row in each of its indexes, so its length is
// taken as its rows (its largest rowid, read from one path down its b-tree)
// times its indexes and itself. A table without rowids or a virtual one
// counts as short.
std::vector<std::string> table_parts(db::Connection& conn) {
    struct Part {
        std::string pragma;
        double weight;
    };
    std::vector<Part> parts;
    auto st = conn.prepare(
        "SELECT t.name, t.rootpage = 0, (SELECT count(*) FROM main.sqlite_schema i WHERE i.type = 'index' AND "
        "i.tbl_name = t.name) AS indexes FROM main.sqlite_schema t WHERE t.type = 'table' AND (t.rootpage = 0 OR "
        "indexes > 0) ORDER BY t.name");
    while (st.step()) {
        std::string quoted = "\"";
        for (char c : st.text(0)) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        double weight = 0;
        if (st.int64(1) == 0) {
            try {
                weight = static_cast<double>(conn.query_int("SELECT coalesce(max(rowid), 0) FROM main." + quoted)) *
                         static_cast<double>(st.int64(2) + 1);
            } catch (const db::DbError&) {
                weight = 0;  // no rowid: its check decides its own length
            }
        }
        parts.push_back({"PRAGMA main.integrity_check(" + quoted + ")", weight});
    }
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.weight > b.weight; });
    std::vector<std::string> pragmas;
    pragmas.reserve(parts.size());
    for (auto& part : parts) pragmas.push_back(std::move(part.pragma));
    return pragmas;
}

// The parts still to run, handed out one at a time; after a failure none.
class PartQueue {
public:
    explicit PartQueue(std::vector<std::string> parts) : parts_(std::move(parts)) {}
    std::optional<std::string> next() {
        std::lock_guard lock(mutex_);
        if (failure_ || next_ >= parts_.size()) return std::nullopt;
        return parts_[next_++];
    }
    // The first failure is the one reported; the others stop at their part.
    void failed(core::CommandError refusal) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_.emplace(std::move(refusal));
    }
    std::optional<core::CommandError> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> parts_;
    std::size_t next_ = 0;
    std::optional<core::CommandError> failure_;
};

void run_part(db::Connection& conn, PartQueue& queue, const std::string& part) {
    try {
        check_integrity(conn, part);
    } catch (const std::exception& e) {
        queue.failed(db::refusal_behind_code("INTEGRITY_CHECK_QUERY_FAILED", e));
    }
}

// Runs parts from `queue` on `conn` until none is left.
void run_parts(db::Connection& conn, PartQueue& queue) {
    while (auto part = queue.next()) run_part(conn, queue, *part);
}

// Opens `file` through `trail` and runs the integrity check on it, on two
// connections side by side: the check weighs on the processor (each page
// decrypted, each index entry looked up), and one connection runs on one
// processor only. The first walks the whole file, then takes tables' parts
// from its warm cache; the second takes tables' parts from the start. A copy
// of a file in write-ahead-log mode is first put in rollback-journal mode
// (only its header changes), so that it opens read-only alone.
void check_through(const fs::path& file, Trail& trail, bool wal_header) {
    std::optional<db::Connection> conn;
    db::ConnectOptions options;
    std::vector<std::string> parts;
    struct Settled {
        Trail& trail;
        ~Settled() { trail.header_settled(); }
    };
    auto open_checking = [&](std::uint64_t cache) {
        opening_trail = &trail;
        struct Clear {
            ~Clear() { opening_trail = nullptr; }
        } clear;
        db::Connection c = db::Connection::open(options);
        c.execute("PRAGMA cache_size = -" + std::to_string(cache / 1024));
        return c;
    };
    try {
        Settled settled{trail};
        options.path = through_trailing_vfs(file);
        // A copy has its source's bytes: a plaintext source (never one of this
        // program's own databases) gives a plaintext copy.
        if (!crypto::is_plaintext_sqlite_file(file)) options.key = db::get_or_create_db_key();
        options.create = false;
        options.read_only = true;
        options.foreign_keys = false;
        if (wal_header) {
            db::ConnectOptions writable = options;
            writable.read_only = false;
            opening_trail = &trail;
            struct Clear {
                ~Clear() { opening_trail = nullptr; }
            } clear;
            db::Connection::open(writable).execute("PRAGMA journal_mode = DELETE");
        }
        conn.emplace(open_checking(whole_walk_cache(trail.size())));
        trail.start_counting(static_cast<std::uint64_t>(conn->query_int("PRAGMA main.page_size")));
        parts = table_parts(*conn);
    } catch (const core::CommandError& e) {
        throw IntegrityFailure(e);
    } catch (const std::exception& e) {
        throw IntegrityFailure(core::refusal("INTEGRITY_CHECK_QUERY_FAILED", {e.what()}));
    }
    PartQueue queue(std::move(parts));
    {
        Pulse pulse(trail);
        runtime::TaskGroup beside;
        beside.start("backup integrity check", [&] {
            db::UnboundedReads unbounded;  // a whole-file check is never cut short
            try {
                db::Connection second = open_checking(table_cache(trail.size()));
                run_parts(second, queue);
            } catch (const std::exception& e) {
                queue.failed(db::refusal_behind_code("INTEGRITY_CHECK_QUERY_FAILED", e));
            }
        });
        run_part(*conn, queue, kWholeFileWalk);
        run_parts(*conn, queue);
        beside.close();
    }
    if (auto failure = queue.failure()) throw IntegrityFailure(*failure);
    trail.passed();
}

bool in_wal_mode(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("PRAGMA main.journal_mode");
        if (!st.step()) return false;
        std::string mode = st.text(0);
        for (auto& c : mode)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return mode == "wal";
    } catch (const std::exception&) {
        return false;  // the copy itself will say what is wrong
    }
}

}  // namespace

void check_file_integrity(const fs::path& file, const ByteProgress& check_progress) {
    Trail trail(check_progress);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) throw IntegrityFailure(core::refusal("INTEGRITY_CHECK_QUERY_FAILED", {ec.message()}));
    trail.finish(size);
    check_through(file, trail, false);
}

CopyResult export_checked_copy(db::Pool& pool, const fs::path& destination, const ByteProgress& copy_progress,
                               const ByteProgress& check_progress) {
    Trail trail(check_progress);
    const bool wal = in_wal_mode(pool);
    std::optional<core::CommandError> check_failure;
    // The checker is a task of this call's own group, so it never outlives
    // the call, however it ends.
    runtime::TaskGroup checking;
    bool checker_started = false;
    auto start_checker = [&] {
        checker_started = true;
        checking.start("backup integrity check", [&] {
            try {
                check_through(destination, trail, wal);
            } catch (const std::exception& e) {
                check_failure = db::refusal_or_fault("[backup] the copy's integrity check", e);
            }
        });
    };
    struct Join {
        Trail& trail;
        runtime::TaskGroup& checking;
        ~Join() {
            trail.abandon();
            checking.close();
        }
    } join{trail, checking};

    // The check may start with the copy's first chunk, the header; the copy
    // then writes the rest in the order in which the check wants it. A
    // copy in write-ahead-log mode has its header put in rollback-journal
    // mode by the check, before it checks.
    CopyFollower follower;
    follower.out_of_order = true;
    follower.leaves_wal_header = wal;
    follower.wanted = [&] { return trail.wanted(); };
    follower.wrote = [&](std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
        trail.wrote(offset, length, total);
        if (!checker_started) start_checker();
    };
    // The caller hears of the bytes before the check may read them.
    CopyResult copy = export_database_copy(pool, destination, copy_progress, follower);
    std::error_code ec;
    const auto size = fs::file_size(destination, ec);
    if (ec) throw core::refusal("EXPORT_ENCRYPTED_BACKUP_FAILED", {ec.message()});
    trail.finish(size);
    if (!checker_started) start_checker();
    // The manifest's hash is of the bytes on the destination, read while
    // the check goes on.
    std::optional<std::string> hash_failure;
    if (!copy.sha256) {
        trail.wait_header_settled();
        try {
            copy.sha256 = sha256_file(destination);
        } catch (const std::exception& e) {
            hash_failure = e.what();
        }
    }
    checking.close();
    if (check_failure) throw IntegrityFailure(*check_failure);
    if (hash_failure) throw core::refusal("EXPORT_ENCRYPTED_BACKUP_FAILED", {*hash_failure});
    return copy;
}

}  // namespace talvenora::backup
