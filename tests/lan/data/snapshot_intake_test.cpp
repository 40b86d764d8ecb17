// How "local_sync_import_snapshot" takes its file: only one chosen in a file
// dialog, only a regular file, read without a copy of it in memory, and with
// nothing of its content in any refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lan/data/app_fixture.hpp"
#include "lan/data/snapshot_document.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kNotChosen =
    "Could not read the snapshot: it was not chosen in a file dialog, so Talvenora does not open it. Choose the file "
    "again with the file picker.";
constexpr const char* kNotRegular =
    "The chosen item is not a regular file (it may be a folder, a pipe or a device), so Talvenora does not read it. "
    "Choose the file itself.";
constexpr const char* kNotASnapshot =
    "Invalid snapshot payload: this file is not a snapshot of a practice written by Talvenora.";

// The peak of this process's resident memory (VmHWM), in bytes, after it was
// reset to the present size; none where the kernel does not offer it.
std::optional<std::uint64_t> peak_resident() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}
bool reset_peak_resident() {
    return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

class SnapshotIntake : public LanDataFixture {
protected:
    void SetUp() override {
        LanDataFixture::SetUp();
        platform::clear_grants();
        folder_ = platform::app_data_dir() / "picked";
        fs::create_directories(folder_);
    }
    void TearDown() override {
        platform::clear_grants();
        LanDataFixture::TearDown();
    }
    std::string import(const fs::path& p) {
        return error("local_sync_import_snapshot", Json{{"snapshotPath", p.string()}});
    }
    fs::path folder_;
};

TEST_F(SnapshotIntake, RefusesWhatWasNotChosenOrIsNoFile) {
    lan::data::SnapshotData s;
    s.metadata.organization_id = "org-lan";
    const fs::path valid = folder_ / "valid.json";
    std::ofstream(valid) << lan::data::write_snapshot_document(s);
    const fs::path fifo = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Not granted: nothing is opened, whatever the file.
    EXPECT_EQ(import(valid), kNotChosen);
    EXPECT_EQ(import("/etc/shadow"), kNotChosen);
    EXPECT_EQ(import("/etc/passwd"), kNotChosen);

    // Granted, but a pipe with no writer (answered at once, not waited on)
    // or a folder.
    platform::grant_path(folder_, platform::GrantKind::Folder);
    EXPECT_EQ(import(fifo), kNotRegular);
    fs::create_directories(folder_ / "sub");
    EXPECT_EQ(import(folder_ / "sub"), kNotRegular);

    // The chosen snapshot itself is imported.
    EXPECT_EQ(ok("local_sync_import_snapshot", Json{{"snapshotPath", valid.string()}})["organization_id"], "org-lan");
}

TEST_F(SnapshotIntake, RefusalsNeverQuoteTheFile) {
    platform::grant_path(folder_, platform::GrantKind::Folder);
    const std::string secret = "root:$6$s3cr3tHash:19000:0:99999:7:::";
    for (const std::string& content :
         {secret, "{\"metadata\": " + secret, std::string("{\"metadata\":{\"organization_id\":\"") + secret}) {
        SCOPED_TRACE(content);
        const fs::path p = folder_ / "picked.json";
        std::ofstream(p, std::ios::trunc) << content;
        const std::string text = import(p);
        EXPECT_EQ(text, kNotASnapshot);
    }
    const fs::path empty = folder_ / "empty.json";
    std::ofstream(empty).flush();
    EXPECT_EQ(import(empty), kNotASnapshot);
}

// A file of 1 GiB is read where it lies: the import's memory does not grow
// with the file (the earlier reading held a copy of it, and more).
TEST_F(SnapshotIntake, LargeFileIsNotCopiedIntoMemory) {
    platform::grant_path(folder_, platform::GrantKind::Folder);
    const fs::path big = folder_ / "big.json";
    {
        const std::string head = "{\"metadata\":{\"organization_id\":\"org-lan\",\"device_id\":\"";
        std::ofstream(big, std::ios::binary) << head;
        ASSERT_EQ(::truncate(big.c_str(), 1LL << 30), 0);  // the rest reads as zeros, without using the disk
    }
    if (!reset_peak_resident() || !peak_resident()) GTEST_SKIP() << "the kernel offers no resettable peak of memory";
    const std::uint64_t before = *peak_resident();
    EXPECT_EQ(import(big), kNotASnapshot);
    const std::uint64_t grown = *peak_resident() - before;
    EXPECT_LT(grown, 256u << 20) << "the import of a 1 GiB file raised the peak of memory by " << (grown >> 20)
                                 << " MiB";
}

}  // namespace
}  // namespace talvenora::testing
