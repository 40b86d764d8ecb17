// The device id and the application's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"
#include "platform/machine_id.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST(DeviceId, IsTheMd5OfTheTrimmedMachineIdentifier) {
    const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    struct Row {
        std::string source;
        std::string hashed;  // the text whose MD5 the device id must be
    };
    const Row rows[] = {
        {id, id},
        {id + "\n", id},
        {"  " + id + " \t\r\n", id},
        {"\u3000" + id + "\u00a0", id},    // Unicode white space counts too
        {"ABC-Def", "ABC-Def"},            // letter case is hashed as it stands
        {" \n\t ", ""},                    // only white space: the empty text, not the fallback
        {"in\u00a0side", "in\u00a0side"},  // white space inside stays
    };
    for (const auto& r : rows) {
        EnvVar v("TALVENORA_MACHINE_ID", r.source.c_str());
        SCOPED_TRACE(r.source);
        EXPECT_EQ(platform::get_device_id(), core::md5_hex(r.hashed));
        EXPECT_EQ(platform::read_machine_guid_hash(), core::md5_hex(r.hashed));
    }
}

TEST(DeviceId, FallsBackToUnknownAndFollowsChangesAtOnce) {
    {
        EnvVar v("TALVENORA_MACHINE_ID", "\xff\xfe not text");
        EXPECT_FALSE(platform::read_machine_guid_hash().has_value());
        EXPECT_EQ(platform::get_device_id(), core::md5_hex("unknown"));
        EXPECT_EQ(platform::get_device_id(), "ad921d60486366258809553a3db49a4a");
    }
    {
        EnvVar v("TALVENORA_MACHINE_ID", "computer-a");
        std::string a = platform::get_device_id();
        EXPECT_EQ(a, platform::get_device_id());
        setenv("TALVENORA_MACHINE_ID", "computer-b", 1);
        EXPECT_NE(platform::get_device_id(), a);  // a new identifier is followed at once
        EXPECT_EQ(platform::get_device_id(), core::md5_hex("computer-b"));
        setenv("TALVENORA_MACHINE_ID", "computer-a", 1);
        EXPECT_EQ(platform::get_device_id(), a);
    }
    {
        // This machine's own identifier: 32 lower-case hexadecimal digits.
        EnvVar v("TALVENORA_MACHINE_ID", nullptr);
        std::string id = platform::get_device_id();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
}

TEST(Paths, FollowTheXdgFoldersAndCreateThem) {
    talvenora::testing::TempHome home;
    EXPECT_EQ(platform::app_data_dir(), home.data_dir() / "com.quill-fen.talvenora");
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "com.quill-fen.talvenora"));
    EXPECT_EQ(platform::log_dir(), home.state_dir() / "com.quill-fen.talvenora" / "logs");
    EXPECT_TRUE(fs::is_directory(platform::log_dir()));
    {
        // A relative XDG value is ignored, as the standard says.
        EnvVar v("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(platform::app_data_dir(), home.root() / "home" / ".local/share/com.quill-fen.talvenora");
    }
    EXPECT_EQ(platform::temp_dir(), home.runtime_dir() / "talvenora");
    EXPECT_EQ(mode_of(platform::temp_dir()), 0700u);
    EXPECT_EQ(platform::temp_attachments_dir(), home.runtime_dir() / "talvenora" / "talvenora-attachments");
}

TEST(Paths, TempDirIsAPrivateFolderOfThisUserOrNothing) {
    talvenora::testing::TempHome home;
    // A runtime folder others can enter is not used; the per-user folder under TMPDIR is.
    fs::permissions(home.runtime_dir(), fs::perms::all, fs::perm_options::replace);
    fs::path expected = home.tmp_dir() / ("talvenora-" + std::to_string(getuid()));
    EXPECT_EQ(platform::temp_dir(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
    EXPECT_EQ(platform::runtime_dir(), expected);

    // An existing folder of ours that is too open is closed.
    fs::permissions(expected, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(platform::temp_dir(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);

    // A symbolic link planted in its place is refused, not followed.
    fs::remove(expected);
    fs::create_directory(home.root() / "elsewhere");
    fs::create_directory_symlink(home.root() / "elsewhere", expected);
    EXPECT_THROW(platform::temp_dir(), platform::PathError);
    fs::remove(expected);

    // So is a folder that belongs to another user.
    fs::create_directory(expected);
    if (getuid() == 0) {
        ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
        EXPECT_THROW(platform::temp_dir(), platform::PathError);
    }
}
