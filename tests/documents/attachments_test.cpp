// The attachment store on a real encrypted file beside the open database, and
// the reference tests over the real clinical tables.
#include "documents/attachments.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/text.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using namespace documents;

std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

class Attachments : public CommandFixture {
protected:
    std::filesystem::path store_path() { return platform::app_data_dir() / "attachments.db"; }
    std::int64_t store_int(const std::string& sql) { return open_attachment_db(store_path())->query_int(sql); }
    // A file of the earlier single-table layout holding shared rows.
    void write_single_table_file(const std::vector<std::pair<std::string, std::string>>& rows) {
        auto conn = db::Connection::open(db::db_connect_options("sqlite:" + store_path().string() + "?mode=rwc"));
        conn.execute(
            "CREATE TABLE attachments (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
            "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT "
            "(datetime('now')))");
        for (const auto& [id, data] : rows) {
            auto st = conn.prepare("INSERT INTO attachments (id, sha256, byte_size, data) VALUES (?, ?, ?, ?)");
            st.bind(1, id).bind(2, core::sha256_hex(data)).bind(3, static_cast<std::int64_t>(data.size()));
            st.bind_blob(4, data.data(), data.size());
            st.run();
        }
    }
    void add_document(const std::string& id, const std::string& attachment, int deleted) {
        sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, uploaded_at, is_deleted, "
            "attachment_id) VALUES ('" +
            id + "', 'f', 'f', 'pdf', 1, '2026-01-01 00:00:00', " + std::to_string(deleted) + ", '" + attachment +
            "')");
    }
};

TEST_F(Attachments, PutReusesWithinTheScopeAndReadsBack) {
    AttachmentStore store = open_attachment_store(pool_);
    EXPECT_EQ(store.org_id, "personal");
    EXPECT_TRUE(attachment_store_seen(store_path()));
    EXPECT_EQ(store_int("PRAGMA user_version"), 2);
    // Encrypted: the file does not open without the key.
    db::ConnectOptions plain = db::plain_connect_options("sqlite:" + store_path().string() + "?mode=ro");
    EXPECT_THROW(db::Connection::open(plain), db::DbError);

    PutAttachmentResult a = put_attachment(store, "scan bytes", std::string("application/pdf"));
    EXPECT_FALSE(a.reused);
    EXPECT_EQ(a.sha256, core::sha256_hex("scan bytes"));
    EXPECT_EQ(a.byte_size, 10);
    PutAttachmentResult again = put_attachment(store, "scan bytes", std::nullopt);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.id, a.id);
    PutAttachmentResult empty = put_attachment(store, "", std::nullopt);
    EXPECT_EQ(empty.byte_size, 0);
    EXPECT_EQ(text_of(get_attachment_data(store, empty.id)), "");
    EXPECT_EQ(text_of(get_attachment_data(store, a.id)), "scan bytes");

    // Another scope sees nothing of this one and stores its own row.
    AttachmentStore other{"org-b", store.pool, store.clinical};
    EXPECT_FALSE(get_attachment_data(other, a.id));
    delete_attachment(other, a.id);
    EXPECT_EQ(text_of(get_attachment_data(store, a.id)), "scan bytes");
    EXPECT_FALSE(put_attachment(other, "scan bytes", std::nullopt).reused);

    delete_attachment(store, a.id);
    EXPECT_FALSE(get_attachment_data(store, a.id));
    delete_attachment(store, "never-stored");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments"), 2);
}

// Bytes that differ from place to place, so a piece written or read at the
// wrong offset shows.
std::string patterned(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xFF);
    return s;
}

TEST_F(Attachments, LargeContentIsWrittenAndReadInPiecesExactly) {
    AttachmentStore store = open_attachment_store(pool_);
    // Past several pieces, with a short last one; and received under a given id.
    const std::string big = patterned((3u << 20) + 12345, 7);
    PutAttachmentResult put = put_attachment(store, big, std::string("image/tiff"));
    EXPECT_EQ(put.byte_size, static_cast<std::int64_t>(big.size()));
    EXPECT_TRUE(text_of(get_attachment_data(store, put.id)) == big);
    const std::string received = patterned((1u << 20) + 1, 9);
    insert_attachment_with_id(store, "from-peer", received, std::nullopt, core::sha256_hex(received));
    // A row already held under that id is kept as it was, pieces and all.
    const std::string other = patterned((2u << 20) + 5, 3);
    insert_attachment_with_id(store, "from-peer", other, std::nullopt, core::sha256_hex(other));
    EXPECT_TRUE(text_of(get_attachment_data(store, "from-peer")) == received);
    // Exactly one piece's size and one byte under it stay whole in their row.
    for (std::size_t n : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1}) {
        const std::string edge = patterned(n, 11);
        PutAttachmentResult e = put_attachment(store, edge, std::nullopt);
        EXPECT_TRUE(text_of(get_attachment_data(store, e.id)) == edge) << n;
    }

    // A deleted file takes its pieces with it; its id stored again reads
    // as the new bytes alone.
    delete_attachment(store, put.id);
    EXPECT_FALSE(get_attachment_data(store, put.id));
    delete_attachment(store, "from-peer");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachment_pieces"), 0);
    insert_attachment_with_id(store, "from-peer", other, std::nullopt, core::sha256_hex(other));
    EXPECT_TRUE(text_of(get_attachment_data(store, "from-peer")) == other);
}

// A large file stored whole in its row, as every file was before files were
// stored in pieces, still reads back whole and is deleted like any other.
TEST_F(Attachments, FileStoredWholeInItsRowStillReads) {
    AttachmentStore store = open_attachment_store(pool_);
    const std::string whole = patterned((3u << 20) + 77, 5);
    {
        auto conn = store.pool->acquire();
        auto st = conn->prepare(
            "INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES (?, ?, ?, NULL, ?, ?)");
        st.bind(1, store.org_id).bind(2, "whole").bind(3, core::sha256_hex(whole));
        st.bind(4, static_cast<std::int64_t>(whole.size())).bind_blob(5, whole.data(), whole.size());
        st.run();
    }
    EXPECT_TRUE(text_of(get_attachment_data(store, "whole")) == whole);
    EXPECT_TRUE(put_attachment(store, whole, std::nullopt).reused);
    delete_attachment(store, "whole");
    EXPECT_FALSE(get_attachment_data(store, "whole"));
}

// A store written before `data` was the last column: its rows keep every
// value, read back whole, and new bytes go into the rebuilt table.
TEST_F(Attachments, StoreOfTheEarlierColumnOrderStaysReadable) {
    const std::string old_bytes = patterned((2u << 20) + 3, 1);
    {
        auto conn = db::Connection::open(db::db_connect_options("sqlite:" + store_path().string() + "?mode=rwc"));
        conn.execute(
            "CREATE TABLE attachments_shared (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, byte_size "
            "INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
            "CREATE TABLE attachments (org_id TEXT NOT NULL, id TEXT NOT NULL, sha256 TEXT NOT NULL, mime_type TEXT, "
            "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')), "
            "PRIMARY KEY (org_id, id));"
            "CREATE INDEX idx_attachments_scope_sha ON attachments(org_id, sha256);"
            "PRAGMA user_version = 2");
        auto st = conn.prepare(
            "INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data, created_at) VALUES (?, ?, ?, ?, "
            "?, ?, '2025-03-04 05:06:07')");
        st.bind(1, "personal").bind(2, "old-doc").bind(3, core::sha256_hex(old_bytes)).bind(4, "application/pdf");
        st.bind(5, static_cast<std::int64_t>(old_bytes.size())).bind_blob(6, old_bytes.data(), old_bytes.size());
        st.run();
    }
    add_document("doc-old", "old-doc", 0);

    AttachmentStore store = open_attachment_store(pool_);
    EXPECT_EQ(store_int("SELECT cid FROM pragma_table_info('attachments') WHERE name = 'data'"), 6);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments WHERE id = 'old-doc' AND mime_type = 'application/pdf' AND "
                        "created_at = '2025-03-04 05:06:07' AND byte_size = " +
                        std::to_string(old_bytes.size())),
              1);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_attachments_scope_sha'"), 1);
    EXPECT_EQ(store_int("PRAGMA user_version"), 2);
    EXPECT_TRUE(text_of(get_attachment_data(store, "old-doc")) == old_bytes);
    // Content addressing still finds the old row; new bytes get a row of their own.
    EXPECT_TRUE(put_attachment(store, old_bytes, std::nullopt).reused);
    PutAttachmentResult fresh = put_attachment(store, "new bytes", std::nullopt);
    EXPECT_EQ(text_of(get_attachment_data(store, fresh.id)), "new bytes");
    // Opening again finds the layout current and changes nothing.
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments"), 2);
}

TEST_F(Attachments, SharedRowsReachOnlyTheDatabaseThatRefersToThem) {
    write_single_table_file({{"ours", "our bytes"}, {"theirs", "their bytes"}});
    add_document("doc-1", "ours", 1);  // a deleted reference still claims it
    // An organization database this device cannot read keeps the split from
    // finishing, so both rows stay shared.
    std::ofstream(platform::app_data_dir() / "org-b.db") << "not readable here";
    AttachmentStore store = open_attachment_store(pool_);
    EXPECT_EQ(store_int("PRAGMA user_version"), 1);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 2);
    // The split's copy of ours is this scope's own; take it away to read the shared row.
    delete_attachment(store, "ours");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(text_of(get_attachment_data(store, "ours")), "our bytes");
    EXPECT_FALSE(get_attachment_data(store, "theirs"));

    // Below layout 2 a shared row is never deleted; at 2 only a referred one.
    delete_attachment(store, "ours");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 2);
    store.pool->execute("PRAGMA user_version = 2");
    delete_attachment(store, "theirs");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared WHERE id = 'theirs'"), 1);
    delete_attachment(store, "ours");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared WHERE id = 'ours'"), 0);
}

TEST_F(Attachments, StoreOfAnotherKeyIsRefusedAndLeftAlone) {
    {
        auto conn = db::Connection::open(db::plain_connect_options("sqlite:" + store_path().string() + "?mode=rwc"));
        conn.execute("PRAGMA key = \"x'" + std::string(64, '7') + "'\"; CREATE TABLE t (x INTEGER)");
    }
    auto before = std::filesystem::file_size(store_path());
    EXPECT_THROW(open_attachment_store(pool_), db::DbError);
    EXPECT_EQ(std::filesystem::file_size(store_path()), before);
}

TEST_F(Attachments, InUseTestsAndReclaim) {
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id) VALUES ('m1', 'r', 'u', "
        "'file', '2026-01-01', 'chat-only')");
    add_document("live", "one-doc", 0);
    add_document("twin-a", "twins", 0);
    add_document("twin-b", "twins", 0);
    add_document("gone", "deleted-only", 1);
    struct Case {
        const char* id;
        std::optional<std::string> except;
        bool in_use, by_records, removed;
    };
    const std::vector<Case> cases = {
        {"one-doc", "live", false, false, false},
        {"one-doc", std::nullopt, true, true, false},
        {"twins", "twin-a", true, true, false},
        {"chat-only", std::nullopt, true, false, false},
        {"deleted-only", std::nullopt, false, false, true},
        {"nowhere", std::nullopt, false, false, false},
        {"", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attachment_in_use(pool(), c.id, c.except), c.in_use) << c.id;
        EXPECT_EQ(attachment_in_use_by_records(pool(), c.id, c.except), c.by_records) << c.id;
        EXPECT_EQ(attachment_was_removed(pool(), c.id), c.removed) << c.id;
    }

    AttachmentStore store = open_attachment_store(pool_);
    PutAttachmentResult first = put_attachment(store, "x-ray", std::nullopt);
    {
        PutAttachmentResult reused = put_attachment(store, "x-ray", std::nullopt);
        auto lease = attachment_guard().lock(store.org_id, reused.sha256);
        reclaim_unused_attachment(pool(), store, reused, lease);
        EXPECT_TRUE(get_attachment_data(store, first.id)) << "a reused row is someone else's";
        auto lease2 = std::move(lease);
    }
    add_document("holder", first.id, 0);
    {
        auto lease = attachment_guard().lock(store.org_id, first.sha256);
        reclaim_unused_attachment(pool(), store, first, lease);
        EXPECT_TRUE(get_attachment_data(store, first.id)) << "a referenced row stays";
        sql("UPDATE documents SET is_deleted = 1 WHERE id = 'holder'");
        reclaim_unused_attachment(pool(), store, first, lease);
        EXPECT_FALSE(get_attachment_data(store, first.id));
    }

    // A failed test never lets bytes go.
    sql("DROP TABLE chat_messages");
    EXPECT_TRUE(attachment_in_use(pool(), "nowhere"));
}

TEST(AttachmentGuardTest, OneHolderPerScopeAndDigest) {
    AttachmentGuard guard;
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                auto lease = guard.lock("org-a", "same-digest");
                int now = ++inside;
                worst = std::max(worst.load(), now);
                std::this_thread::yield();
                --inside;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(worst.load(), 1);
    // Different keys do not wait for each other.
    auto a = guard.lock("org-a", "d1");
    auto b = guard.lock("org-b", "d1");
    auto c = guard.lock("org-a", "d2");
}

}  // namespace
}  // namespace talvenora::testing
