// The copy with its integrity check beside it: the check reads the copy's own
// file while the copy is written, and counts its pages as it goes.
#include "backup/checked_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backup/files.hpp"
#include "db/db_key.hpp"
#include "keyed_options.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using Figure = std::pair<std::uint64_t, std::uint64_t>;

// About 6 MiB of 4 KiB pages: several of the copy's 1 MiB chunks.
std::shared_ptr<db::Pool> clinic(const fs::path& file, const char* journal_mode) {
    {
        auto c = db::Connection::open(keyed_options(file, true));
        c.execute(std::string("PRAGMA journal_mode = ") + journal_mode);
        c.execute(
            "CREATE TABLE notes (id INTEGER PRIMARY KEY, body BLOB NOT NULL, k TEXT); CREATE INDEX notes_k ON notes(k);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
            "INSERT INTO notes (body, k) SELECT randomblob(3000), hex(randomblob(8)) FROM n");
    }
    return db::Pool::open(keyed_options(file, false));
}

class CheckedCopy : public ::testing::TestWithParam<const char*> {};

// The check opens the copy after its first chunk and before its second (a
// copy of a file in write-ahead-log mode is put in rollback-journal mode
// then): the copy is held there until the check has said so. The figures
// only grow, all have the copy's page count as total, pass through the
// middle, and reach that total only at the end.
TEST_P(CheckedCopy, ReportsTheCopysPagesAsTheyAreChecked) {
    TempHome home;
    const bool wal = std::string(GetParam()) == "WAL";
    auto pool = clinic(home.root() / "clinic.db", GetParam());
    const fs::path copy = home.root() / "copy.db";

    std::mutex m;
    std::condition_variable reported;
    std::vector<Figure> figures;
    int chunks = 0;
    bool check_began_mid_copy = false;
    auto on_copy = [&](std::uint64_t, std::uint64_t) {
        if (++chunks != 2) return;
        std::unique_lock lock(m);
        check_began_mid_copy = reported.wait_for(lock, std::chrono::seconds(30), [&] { return !figures.empty(); });
    };
    auto on_check = [&](std::uint64_t done, std::uint64_t total) {
        {
            std::lock_guard lock(m);
            figures.emplace_back(done, total);
        }
        reported.notify_all();
    };
    backup::CopyResult result = backup::export_checked_copy(*pool, copy, on_copy, on_check);

    ASSERT_GT(chunks, 2);
    EXPECT_EQ(result.sha256, backup::sha256_file(copy));
    EXPECT_TRUE(check_began_mid_copy);
    if (!wal) {
        // Written out of order, the copy still has the source's bytes.
        EXPECT_EQ(result.sha256, backup::sha256_file(home.root() / "clinic.db"));
    } else {
        // It opens alone, read-only, in rollback-journal mode.
        auto options = keyed_options(copy, false);
        options.read_only = true;
        auto c = db::Connection::open(options);
        EXPECT_EQ(c.prepare("PRAGMA journal_mode").step_text(), "delete");
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM notes"), 1500);
        c.close();
        EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
        EXPECT_FALSE(fs::exists(copy.string() + "-shm"));
    }
    const std::uint64_t pages = fs::file_size(copy) / 4096;
    EXPECT_EQ(result.size_bytes, fs::file_size(copy));
    ASSERT_GE(figures.size(), 3u);
    EXPECT_EQ(figures.front(), Figure(0, pages));
    EXPECT_EQ(figures.back(), Figure(pages, pages));
    bool middle = false;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        EXPECT_EQ(figures[i].second, pages) << i;
        if (i > 0) {
            EXPECT_GE(figures[i].first, figures[i - 1].first) << i;
        }
        // Only a check that passed reaches the total.
        if (i + 1 < figures.size()) {
            EXPECT_LT(figures[i].first, pages) << i;
        }
        middle = middle || (figures[i].first > 0 && figures[i].first < pages);
    }
    EXPECT_TRUE(middle);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CheckedCopy, ::testing::Values("DELETE", "WAL"));

// The figure is of pages the check reached, each once, not of reads: the
// check looks every index entry up again, far past its small page cache, so
// reads outnumber the pages many times over. Half the file is free pages,
// which the check never reads but for the few trunk pages that list them: no
// figure before the last may pass the pages in use and those trunks, and the
// figures still come near them.
TEST(CheckedCopyFigure, CountsEachPageTheCheckReachesOnce) {
    TempHome home;
    const fs::path file = home.root() / "indexed.db";
    {
        auto c = db::Connection::open(keyed_options(file, true));
        c.execute(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT, pad BLOB); CREATE INDEX t_a ON t(a);"
            "CREATE INDEX t_b ON t(b);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
            "INSERT INTO t (a, b, pad) SELECT hex(randomblob(16)), hex(randomblob(16)), randomblob(100) FROM n;"
            "CREATE TABLE spare (x BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
            "INSERT INTO spare SELECT randomblob(4000) FROM n; DROP TABLE spare;");
    }
    auto c = db::Connection::open(keyed_options(file, false));
    const auto pages = static_cast<std::uint64_t>(c.query_int("PRAGMA page_count"));
    const auto free = static_cast<std::uint64_t>(c.query_int("PRAGMA freelist_count"));
    const auto page_size = static_cast<std::uint64_t>(c.query_int("PRAGMA page_size"));
    const auto in_use = pages - free;
    // At most this many trunk pages: each lists the numbers of at least
    // (page size / 4 - 102) free pages, whatever the cipher reserves at a
    // page's end (under 400 bytes).
    const auto trunks = (free + page_size / 4 - 103) / (page_size / 4 - 102);
    c.close();
    ASSERT_LT(in_use, pages * 3 / 4);

    std::vector<Figure> figures;
    backup::check_file_integrity(file,
                                 [&](std::uint64_t done, std::uint64_t total) { figures.emplace_back(done, total); });
    ASSERT_GE(figures.size(), 2u);
    EXPECT_EQ(figures.back(), Figure(pages, pages));
    std::uint64_t highest = 0;
    for (std::size_t i = 0; i + 1 < figures.size(); ++i) highest = std::max(highest, figures[i].first);
    EXPECT_LE(highest, in_use + trunks);
    EXPECT_GE(highest, in_use * 9 / 10);
}

// The check proves the bytes of the destination, not those of the source:
// a page of the copy spoiled after it was written, before the check may read
// it, fails the check while the source stays sound.
TEST(CheckedCopySpoiled, ACopySpoiledOnItsWayFailsTheCheck) {
    TempHome home;
    auto pool = clinic(home.root() / "clinic.db", "DELETE");
    const fs::path copy = home.root() / "copy.db";
    int calls = 0;
    auto spoil_first_chunk = [&](std::uint64_t, std::uint64_t) {
        if (++calls != 1) return;
        int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::vector<char> junk(512, '\x5a');
        EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(5 * 4096 + 200)), 512);
        ::close(fd);
    };
    try {
        backup::export_checked_copy(*pool, copy, spoil_first_chunk);
        FAIL() << "a spoiled copy passed its check";
    } catch (const backup::IntegrityFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("integrity_check", 0), 0u) << e.what();
    }
    EXPECT_NO_THROW(backup::check_integrity(*pool));
    EXPECT_NO_THROW(backup::check_file_integrity(home.root() / "clinic.db"));
}

// The check of a file runs as parts side by side; each kind of damage only
// some part finds still fails it. The file is plain (no key), so its header
// can be changed byte for byte; the same damage also fails SQLite's own
// whole check, so the fixture is known to be damaged.
struct Damage {
    const char* name;
    // SQL run with the schema writable, or none.
    const char* sql;
    // Header bytes: the free list's first trunk page (32) and its length (36).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> free_list;
};

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, FailsTheCheck) {
    TempHome home;
    const fs::path file = home.root() / "plain.db";
    db::ConnectOptions plain;
    plain.path = file;
    plain.create = true;
    plain.foreign_keys = false;
    std::uint32_t free_pages = 0;
    {
        auto c = db::Connection::open(plain);
        c.execute(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT NOT NULL, b TEXT); CREATE INDEX t_a ON t(a);"
            "CREATE TABLE other (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX other_v ON other(v);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO t (a, b) SELECT 'a' || (i % 50), 'b' || i FROM n;"
            "INSERT INTO other (v) SELECT b FROM t;"
            "CREATE TABLE spare (x BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO spare SELECT randomblob(3000) FROM n; DROP TABLE spare;");
        free_pages = static_cast<std::uint32_t>(c.query_int("PRAGMA freelist_count"));
        ASSERT_GT(free_pages, 10u);
        if (GetParam().sql) {
            sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
            c.execute("PRAGMA writable_schema = ON");
            c.execute(GetParam().sql);
            c.execute("PRAGMA writable_schema = OFF");
        }
    }
    if (auto free_list = GetParam().free_list) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto big_endian = [](std::uint32_t v) {
            return std::vector<unsigned char>{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        };
        auto bytes = big_endian(free_list->first);
        const auto length = big_endian(free_list->second == UINT32_MAX ? free_pages + 7 : free_list->second);
        bytes.insert(bytes.end(), length.begin(), length.end());
        if (free_list->first == UINT32_MAX) {
            // The trunk stays as it is; only the length is wrong.
            EXPECT_EQ(::pwrite(fd, length.data(), 4, 36), 4);
        } else {
            EXPECT_EQ(::pwrite(fd, bytes.data(), 8, 32), 8);
        }
        ::close(fd);
    }
    {
        plain.create = false;
        auto c = db::Connection::open(plain);
        EXPECT_THROW(backup::check_integrity(c), backup::DamagedDatabase) << "the fixture is not damaged";
    }
    try {
        backup::check_file_integrity(file);
        FAIL() << GetParam().name << " passed the check";
    } catch (const backup::IntegrityFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("integrity_check", 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedFile,
    ::testing::Values(
        // An index's entries and its table's rows differ: found by the table's check.
        Damage{"index_out_of_step", "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_a ON t(b)' WHERE name = 't_a'",
               std::nullopt},
        // Duplicates under a unique index: found by the table's check.
        Damage{"unique_broken", "UPDATE sqlite_schema SET sql = 'CREATE UNIQUE INDEX t_a ON t(a)' WHERE name = 't_a'",
               std::nullopt},
        // The same in a table without rowids, whose length the order of the
        // parts cannot read: its check still runs.
        Damage{"index_out_of_step_without_rowid",
               "CREATE TABLE w (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID; CREATE INDEX w_v ON w(v);"
               "INSERT INTO w SELECT 'k' || id, 'v' || (id % 7) FROM t;"
               "UPDATE sqlite_schema SET sql = 'CREATE INDEX w_v ON w(k)' WHERE name = 'w_v'",
               std::nullopt},
        // The free pages belong to nothing: found by the accounting of every page.
        Damage{"free_pages_lost", nullptr, std::pair<std::uint32_t, std::uint32_t>{0, 0}},
        // The free list's length is not what it holds: found by the free list's check.
        Damage{"free_list_length_wrong", nullptr, std::pair<std::uint32_t, std::uint32_t>{UINT32_MAX, UINT32_MAX}}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvenora::testing
