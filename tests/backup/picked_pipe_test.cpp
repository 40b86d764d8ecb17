// The backup commands that read a file the person picked, given a named pipe
// in the picked folder: the pipe itself is refused at once with the
// not-a-regular-file refusal, and a pipe where a backup's manifest should be
// is a manifest that does not read. No command waits on a pipe, so none holds
// a worker of the pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "backup/files.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kNotRegularCode = "NOT_A_REGULAR_FILE";
constexpr const char* kNotRegularText =
    "The chosen item is not a regular file (it may be a folder, a pipe or a device), so Talvenora does not read it. "
    "Choose the file itself.";

class PickedPipe : public CommandFixture {
protected:
    void SetUp() override {
        platform::clear_grants();
        CommandFixture::SetUp();
        folder_ = home_.root() / "picked";
        fs::create_directories(folder_);
        platform::grant_path(folder_, platform::GrantKind::Folder);
    }
    void TearDown() override {
        CommandFixture::TearDown();
        platform::clear_grants();
    }

    fs::path make_pipe(const std::string& name) {
        fs::path p = folder_ / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return p;
    }

    // Calls the command on a thread of its own and waits for its answer. The
    // bound is a safety net, not a measure of speed: a call that waits on the
    // pipe forever fails the test instead of hanging it. Once the bound has
    // run out, writers opened and closed on the pipe let each open or read
    // waiting on it go on, until the call ends and the test can end too.
    std::optional<core::Answer> answer_of(const std::string& name, const Json& args, const fs::path& pipe) {
        auto promise = std::make_shared<std::promise<core::Answer>>();
        auto answer = promise->get_future();
        std::thread caller([this, promise, name, args] { promise->set_value(call(name, args)); });
        const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        for (int tries = 0; !answered && answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
             ++tries) {
            if (tries == 1200) {
                ADD_FAILURE() << name << " still waits on the pipe; the test program ends here";
                std::abort();
            }
            int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        caller.join();
        if (!answered) return std::nullopt;
        return answer.get();
    }

    fs::path folder_;
};

TEST_F(PickedPipe, BackupFileCommandsRefuseAPipeAtOnce) {
    const fs::path pipe = make_pipe("backup.db");
    const std::string path = pipe.string();
    const std::pair<const char*, Json> calls[] = {
        {"verify_backup_at_path", {{"path", path}}},
        {"integrity_check_at_path", {{"path", path}}},
        {"restore_backup_from_path", {{"path", path}, {"acknowledgeUnverified", true}}},
        {"import_backup", {{"sourcePath", path}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto answer = answer_of(name, args, pipe);
        if (!answer) {
            ADD_FAILURE() << name << " did not answer: it waits on the pipe";
            continue;
        }
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->code, kNotRegularCode);
        EXPECT_EQ(answer->value, kNotRegularText);
    }
    // Every worker is free: a command that reads the database answers.
    auto patients = answer_of("get_patients", Json::object(), pipe);
    ASSERT_TRUE(patients);
    EXPECT_TRUE(patients->ok) << patients->value;
    EXPECT_FALSE(fs::exists(platform::app_data_dir() / "pending_restore.txt"));
}

TEST_F(PickedPipe, APipeInPlaceOfTheManifestIsAManifestThatDoesNotRead) {
    const std::string name = ok("create_backup")["filename"].get<std::string>();
    const fs::path backup = folder_ / name;
    fs::copy_file(platform::app_data_dir() / "backups" / name, backup);
    const fs::path pipe = make_pipe(name + ".manifest.json");

    auto verify = answer_of("verify_backup_at_path", {{"path", backup.string()}}, pipe);
    ASSERT_TRUE(verify) << "verify_backup_at_path waits on the manifest";
    EXPECT_EQ(verify->value, "Failed to read manifest: not a regular file");

    // The backup opens with this computer's key: no manifest is needed.
    auto integrity = answer_of("integrity_check_at_path", {{"path", backup.string()}}, pipe);
    ASSERT_TRUE(integrity) << "integrity_check_at_path waits on the manifest";
    EXPECT_EQ(integrity->value, true);

    auto restore = answer_of("restore_backup_from_path", {{"path", backup.string()}}, pipe);
    ASSERT_TRUE(restore) << "restore_backup_from_path waits on the manifest";
    EXPECT_EQ(restore->value, "Failed to read manifest: not a regular file");

    // The copy is imported without a manifest, and the answer says why.
    auto imported = answer_of("import_backup", {{"sourcePath", backup.string()}}, pipe);
    ASSERT_TRUE(imported) << "import_backup waits on the manifest";
    ASSERT_TRUE(imported->ok) << imported->value;
    EXPECT_EQ(imported->value["manifest_warning"], "The backup's manifest " + name +
                                                       ".manifest.json could not be read (not a regular file); the "
                                                       "copy carries none.");
    EXPECT_FALSE(fs::exists(platform::app_data_dir() / "backups" /
                            (imported->value["filename"].get<std::string>() + ".manifest.json")));
}

}  // namespace
}  // namespace talvenora::testing
