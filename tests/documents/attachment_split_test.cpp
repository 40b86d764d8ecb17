// The one-time split of shared rows into the scopes of the organization
// databases that refer to them, on real encrypted files in the application-
// data folder.
#include "documents/attachment_split.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/text.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "documents/attachments.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using namespace documents;

// Each test lays out database files in the application-data folder, opens the store once, which
// runs the split, and then judges it by the log text, the rows and user_version.
class AttachmentSplit : public CommandFixture {
protected:
    void TearDown() override {
        // The hook outlives the test, and its lambda refers to local variables of the test body
        // that are gone by now. Left in place, the next split would call into them.
        split_chunk_hook_for_tests() = nullptr;
        CommandFixture::TearDown();
    }
    std::filesystem::path folder() { return platform::app_data_dir(); }
    std::filesystem::path store_path() { return folder() / "attachments.db"; }
    std::int64_t store_int(const std::string& sql) { return open_attachment_db(store_path())->query_int(sql); }
    db::Connection open_file(const std::filesystem::path& path) {
        // The mode rwc creates a missing file, so the writers below need no step of their own for
        // that.
        return db::Connection::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
    }
    // A file of the earlier single-table layout holding the ids as shared rows.
    void write_shared(const std::vector<std::string>& ids) {
        // This layout has no org_id column, and user_version is left at SQLite's default of 0.
        auto conn = open_file(store_path());
        conn.execute(
            "CREATE TABLE attachments (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
            "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT "
            "(datetime('now')))");
        for (const auto& id : ids) {
            auto st = conn.prepare("INSERT INTO attachments (id, sha256, byte_size, data) VALUES (?, ?, ?, ?)");
            // The content is made from the id, so every row has its own digest and a test can tell
            // whose bytes it read.
            const std::string data = "bytes of " + id;
            st.bind(1, id).bind(2, core::sha256_hex(data)).bind(3, static_cast<std::int64_t>(data.size()));
            st.bind_blob(4, data.data(), data.size());
            st.run();
        }
    }
    // Another organization's database, with only a documents table.
    void write_org(const std::string& file, const std::vector<std::string>& attachment_ids) {
        auto conn = open_file(folder() / file);
        conn.execute("CREATE TABLE documents (id TEXT PRIMARY KEY, attachment_id TEXT, is_deleted INTEGER)");
        int n = 0;
        for (const auto& a : attachment_ids) {
            auto st = conn.prepare("INSERT INTO documents VALUES (?, ?, 0)");
            st.bind(1, "d" + std::to_string(++n)).bind(2, a);
            st.run();
        }
    }
    void refer_here(const std::string& attachment, int deleted) {
        // The counter is static so that the ids own-1, own-2 and so on do not repeat. The row goes
        // into the open database, whose scope is "personal".
        static int n = 0;
        sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, uploaded_at, is_deleted, "
            "attachment_id) VALUES ('own-" +
            std::to_string(++n) + "', 'f', 'f', 'pdf', 1, '2026-01-01 00:00:00', " + std::to_string(deleted) + ", '" +
            attachment + "')");
    }
    std::string scopes_of(const std::string& id) {
        auto pool = open_attachment_db(store_path());
        auto conn = pool->acquire();
        // The inner query sorts the scopes so that the joined text can be compared. For an
        // unclaimed id the aggregate still returns one row, holding NULL, which reads as empty
        // text.
        auto st = conn->prepare(
            "SELECT group_concat(org_id, ',') FROM (SELECT org_id FROM attachments WHERE id = ? ORDER BY org_id)");
        st.bind(1, id);
        return st.step() ? st.text(0) : "";
    }
    std::string open_and_capture() {
        ::testing::internal::CaptureStderr();
        open_attachment_store(pool_);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(AttachmentSplit, EmptySharedTableNeedsNoSplit) {
    write_shared({});
    std::string log = open_and_capture();
    // With nothing to assign, the file goes straight to layout 2 and no line is logged.
    EXPECT_EQ(store_int("PRAGMA user_version"), 2);
    EXPECT_EQ(log.find("[attachments]"), std::string::npos) << log;
}

TEST_F(AttachmentSplit, EveryReadableOrganizationGetsItsCopies) {
    write_shared({"both", "deleted-ref", "nobody"});
    refer_here("both", 0);
    refer_here("deleted-ref", 1);     // a deleted document still claims its bytes
    write_org("org-b.db", {"both"});  // no chat_messages or dental_images table: read all the same
    std::filesystem::create_directory(folder() / "org-c.db");  // a folder, whatever its name
    std::ofstream(folder() / "notes.txt") << "not a database";
    // A link to org-b.db must not become a scope of its own, or "both" would be copied a third
    // time. The folder and the text file must not count as unreadable databases either.
    std::filesystem::create_symlink(folder() / "org-b.db", folder() / "org-link.db");

    std::string log = open_and_capture();
    // "both" gets a copy for personal and one for org-b, and "deleted-ref" one for personal: 2
    // ids, 3 copies. "nobody" has no claim and stays shared.
    EXPECT_NE(log.find("[attachments] split the shared attachments by organization: 2 assigned as 3 copies, 1 kept "
                       "shared, 0 unreadable database(s)"),
              std::string::npos)
        << log;
    // The scope is the file name without its ending, so org-b.db gives org-b.
    EXPECT_EQ(scopes_of("both"), "org-b,personal");
    EXPECT_EQ(scopes_of("deleted-ref"), "personal");
    EXPECT_EQ(scopes_of("nobody"), "");
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared WHERE id = 'nobody'"), 1);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 1);
    // The split counts as finished although one row stays shared, because every database could be
    // read.
    EXPECT_EQ(store_int("PRAGMA user_version"), 2);

    // The unclaimed row stays readable (and deletable) only where it is referred to.
    AttachmentStore store = open_attachment_store(pool_);
    EXPECT_FALSE(get_attachment_data(store, "nobody"));
    auto bytes = get_attachment_data(store, "both");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "bytes of both");
}

TEST_F(AttachmentSplit, AnUnreadableDatabaseKeepsEverySharedRow) {
    write_shared({"ours", "theirs"});
    refer_here("ours", 0);
    write_org("org-b.db", {"theirs"});
    // The name marks it as an organization database, so failing to read it matters, unlike
    // notes.txt in the test above.
    std::ofstream(folder() / "org-x.db") << "this is not a database of this device";

    std::string log = open_and_capture();
    EXPECT_NE(log.find("[attachments] could not read org-x.db to assign shared attachments; they stay shared for it: "),
              std::string::npos)
        << log;
    // Both ids are copied to the scopes that claim them, but their shared rows stay too, since the
    // unreadable database might refer to either.
    EXPECT_NE(log.find("2 assigned as 2 copies, 2 kept shared, 1 unreadable database(s)"), std::string::npos) << log;
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 2);
    // Version 1 records that the split is unfinished, so a later start takes it up again.
    EXPECT_EQ(store_int("PRAGMA user_version"), 1);

    // A later process finds every database readable: no second copy, the rows leave.
    std::filesystem::remove(folder() / "org-x.db");
    ::testing::internal::CaptureStderr();
    // The split is called directly to act as a new process, because opening the store again in
    // this one would not repeat it.
    split_shared_attachments(*open_attachment_db(store_path()), folder());
    log = ::testing::internal::GetCapturedStderr();
    // The copies of the first run are found and not made again, so 0 are new. With every database
    // readable the shared rows can go.
    EXPECT_NE(log.find("2 assigned as 0 copies, 0 kept shared, 0 unreadable database(s)"), std::string::npos) << log;
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments"), 2);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 0);
    EXPECT_EQ(store_int("PRAGMA user_version"), 2);
}

TEST_F(AttachmentSplit, MovesSixtyFourIdsATransactionAndKeepsWhatCommitted) {
    std::vector<std::string> ids;
    // 130 ids make two full transactions of 64 and a last one of 2.
    for (int i = 0; i < 130; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "id-%03d", i);
        ids.push_back(id);
    }
    write_shared(ids);
    write_org("org-b.db", ids);
    std::vector<std::size_t> chunks;
    split_chunk_hook_for_tests() = [&](std::size_t chunk) {
        chunks.push_back(chunk);
        // Fails in the third transaction, after the first two have committed.
        if (chunk == 2) throw std::runtime_error("disk full");
    };
    std::string log = open_and_capture();
    EXPECT_EQ(chunks, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_NE(log.find("[attachments] could not assign the shared attachments to their organizations; they stay "
                       "shared and readable: disk full"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("split the shared attachments by organization"), std::string::npos) << log;
    // The committed 2 x 64 = 128 rows keep their new scope, and the 2 of the failed transaction
    // are still shared, so no id is lost.
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments WHERE org_id = 'org-b'"), 128);
    EXPECT_EQ(store_int("SELECT COUNT(*) FROM attachments_shared"), 2);
    EXPECT_EQ(store_int("PRAGMA user_version"), 1);

    // Not tried again before the process starts anew.
    chunks.clear();
    open_attachment_store(pool_);
    EXPECT_TRUE(chunks.empty());
}

}  // namespace
}  // namespace talvenora::testing
