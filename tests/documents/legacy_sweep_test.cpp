// The move of plaintext legacy documents into the store, run by opening the
// database the way the application does.
#include "documents/legacy_sweep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/database.hpp"
#include "document_bytes.hpp"
#include "documents/attachments.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

class LegacySweep : public CommandFixture {
protected:
    std::filesystem::path folder() { return platform::app_data_dir() / "documents"; }
    void file(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / name) << bytes;
    }
    void row(const std::string& id, const std::string& filename, const std::string& uploaded = "2026-01-01") {
        sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, uploaded_at) VALUES ('" +
            id + "', '" + filename + "', 'x', 'pdf', 1, '" + uploaded + "')");
    }
    std::string data(const std::string& id) { return from_array(ok("get_document_data", {{"id", id}})); }
};

TEST_F(LegacySweep, MovesFilesIntoTheStoreAndRemovesThem) {
    file("a_scan.pdf", "alpha");
    file("b_shared.pdf", "shared");
    file("outside_link.pdf", "x");
    std::filesystem::remove(folder() / "outside_link.pdf");
    std::ofstream(platform::app_data_dir() / "secret.txt") << "secret";
    std::filesystem::create_symlink(platform::app_data_dir() / "secret.txt", folder() / "outside_link.pdf");
    row("a", "a_scan.pdf");
    row("b1", "b_shared.pdf", "2026-01-02");
    row("b2", "b_shared.pdf", "2026-01-03");
    row("link", "outside_link.pdf");
    row("unsafe", "../secret.txt");
    row("absent", "absent_file.pdf");

    documents::SweepCounts n = documents::sweep_legacy_documents(platform::app_data_dir(), pool_);
    EXPECT_EQ(n.moved, 3);    // a, b1, b2
    EXPECT_EQ(n.removed, 2);  // a's file; the shared file once b2 no longer needs it
    EXPECT_EQ(n.skipped, 2);  // the link and the unsafe name
    EXPECT_FALSE(std::filesystem::exists(folder() / "a_scan.pdf"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "b_shared.pdf"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder() / "outside_link.pdf"));
    EXPECT_TRUE(std::filesystem::exists(platform::app_data_dir() / "secret.txt"));
    EXPECT_EQ(data("a"), "alpha");
    EXPECT_EQ(data("b2"), "shared");
    EXPECT_EQ(sql_text("SELECT attachment_id FROM documents WHERE id = 'link'"), "");
    EXPECT_TRUE(sql_text("SELECT sha256 FROM documents WHERE id = 'a'").size() == 64);

    // The folder goes once it is empty; opening the database runs the sweep.
    std::filesystem::remove(folder() / "outside_link.pdf");
    row("c", "c_late.pdf");
    file("c_late.pdf", "late");
    pool_->close();
    pool_ = db::open_database(std::nullopt, app_->states, nullptr);
    EXPECT_EQ(data("c"), "late");
    EXPECT_FALSE(std::filesystem::exists(folder()));
}

}  // namespace
}  // namespace talvenora::testing
