// The file system calls that callers outside the platform layer word their
// own errors from: each must fail with the system's own error and leave what
// it was not asked to touch alone.
#include "platform/file_calls.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller's next step.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(FileCalls, ANameAlreadyTakenIsNeitherWrittenIntoNorRenamedOnto) {
    talvenora::testing::TempHome home;
    const fs::path from = home.root() / "from", taken = home.root() / "taken";
    write_text(from, "new");
    write_text(taken, "old");

    // False stands only for a name already taken; the end of this test shows that other failures
    // are thrown.
    EXPECT_FALSE(platform::rename_no_replace(from, taken));
    EXPECT_EQ(talvenora::testing::read_file(taken), "old");
    EXPECT_EQ(talvenora::testing::read_file(from), "new");

    // One descriptor serves both copies below, so the refused copy must not use up the source: the
    // second still has to deliver all of "new".
    platform::UniqueFd source = platform::open_for_reading(from);
    ASSERT_GE(source.get(), 0);
    // The copy returns the error number itself, with 0 for success, so there is no need to read
    // errno here.
    EXPECT_EQ(platform::copy_to_new_file(source.get(), taken), EEXIST);
    EXPECT_EQ(talvenora::testing::read_file(taken), "old");

    const fs::path free_name = home.root() / "free";
    EXPECT_EQ(platform::copy_to_new_file(source.get(), free_name), 0);
    EXPECT_EQ(talvenora::testing::read_file(free_name), "new");
    ASSERT_TRUE(platform::rename_no_replace(from, home.root() / "moved"));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(talvenora::testing::read_file(home.root() / "moved"), "new");

    // A missing source is the system's error, not a quiet "taken".
    try {
        platform::rename_no_replace(home.root() / "absent", home.root() / "elsewhere");
        ADD_FAILURE() << "renaming a missing file succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(FileCalls, AFolderListsEveryNameAndAFileGivenAsOneFailsWithTheSystemsError) {
    talvenora::testing::TempHome home;
    const fs::path dir = home.root() / "listed";
    fs::create_directory(dir);
    write_text(dir / "a.db", "12345");
    fs::create_directory(dir / "sub");
    // The link's target is relative and resolves against the folder that holds the link, so it
    // leads to the a.db beside it.
    fs::create_symlink("a.db", dir / "link");

    platform::FolderEntries entries(dir);
    ASSERT_TRUE(entries.ok());
    std::set<std::string> names;
    while (auto name = entries.next()) names.insert(*name);
    // next() gives an empty result at the end, and errno tells that apart from a failure. It has
    // to be checked before another call can change it.
    EXPECT_EQ(errno, 0) << "the end of a listing is not a failure";
    // The listing passes on "." and "..", so a caller that walks folders has to skip them itself.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.db", "sub", "link"}));

    // The last argument says whether a link is followed: with false "link" is reported as a link,
    // with true as the regular file it leads to.
    const auto file = platform::entry_status_at(entries.fd(), "a.db", false);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->regular);
    EXPECT_EQ(file->size, 5u);
    EXPECT_TRUE(platform::entry_status_at(entries.fd(), "sub", false)->folder);
    EXPECT_TRUE(platform::entry_status_at(entries.fd(), "link", false)->link);
    EXPECT_TRUE(platform::entry_status_at(entries.fd(), "link", true)->regular);
    EXPECT_FALSE(platform::entry_status_at(entries.fd(), "absent", false));
    EXPECT_EQ(errno, ENOENT);

    // Opening a regular file for reading works, so this failure comes from listing the descriptor
    // and not from opening the path.
    platform::FolderEntries not_a_folder{platform::open_for_reading(dir / "a.db")};
    EXPECT_FALSE(not_a_folder.ok());
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(FileCalls, AWriteProbeLeavesNothingBehindAndNamesWhyItFailed) {
    talvenora::testing::TempHome home;
    EXPECT_EQ(platform::probe_small_write(home.root() / ".probe"), 0);
    EXPECT_FALSE(fs::exists(home.root() / ".probe"));
    EXPECT_EQ(platform::probe_small_write(home.root() / "missing" / ".probe"), ENOENT);
    // A link planted at the probe's name is not written through.
    write_text(home.root() / "target", "kept");
    fs::create_symlink(home.root() / "target", home.root() / ".linked");
    // ELOOP is what the system answers when an open that must not follow links meets one as the
    // last part of the path.
    EXPECT_EQ(platform::probe_small_write(home.root() / ".linked"), ELOOP);
    EXPECT_EQ(talvenora::testing::read_file(home.root() / "target"), "kept");
}

}  // namespace
