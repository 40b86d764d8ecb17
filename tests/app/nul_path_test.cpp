// Path arguments holding a NUL character, through the real dispatcher (and
// once through the bridge). The system reads a path only up to its first NUL,
// so "<granted>/ok.txt\0/../../outside/secret.txt" would pass the grant check
// as one file and be opened as another: every command that takes a path
// refuses it with one code, and reads, writes or stages nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/bridge.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/http_client.hpp"

namespace talvenora::testing {
namespace nul_paths {

namespace fs = std::filesystem;
using core::Json;

// Every file below the folder, with its contents.
std::map<std::string, std::string> contents_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

class NulPaths : public CommandFixture {
protected:
    void SetUp() override {
        platform::clear_grants();
        CommandFixture::SetUp();
        granted_ = home_.root() / "granted";
        outside_ = home_.root() / "outside";
        fs::create_directories(granted_);
        fs::create_directories(outside_);
        std::ofstream(granted_ / "ok.txt") << "granted text";
        std::ofstream(outside_ / "secret.txt") << "secret text";
        platform::grant_path(granted_, platform::GrantKind::Folder);
    }
    void TearDown() override {
        CommandFixture::TearDown();
        platform::clear_grants();
    }

    // A path below the granted folder that, cut at its NUL, stays there.
    std::string with_nul(const std::string& before, const std::string& after) const {
        return (granted_ / before).string() + std::string(1, '\0') + after;
    }

    fs::path granted_;
    fs::path outside_;
};

TEST_F(NulPaths, EveryCommandTakingAPathRefusesOneHoldingANul) {
    const std::string escape = "/../../outside/secret.txt";
    const Json backup_settings = {{"enabled", true},          {"destination_path", with_nul("", "/../../outside")},
                                  {"schedule_kind", "daily"}, {"schedule_hour", 2},
                                  {"schedule_minute", 0},     {"retention_count", 3}};
    struct Case {
        const char* command;
        Json args;
    } cases[] = {
        {"read_picked_file", {{"path", with_nul("ok.txt", escape)}}},
        {"read_picked_file", {{"path", with_nul("ok.txt", "")}}},
        {"write_text_file_to_path", {{"path", with_nul("ok.txt", "/../../outside/new.txt")}, {"contents", "x"}}},
        {"list_acquisition_images", {{"folder", with_nul("", "/../../outside")}}},
        {"list_backups_at_path", {{"path", with_nul("", "/../../outside")}}},
        {"import_backup", {{"sourcePath", with_nul("ok.txt", "/../../outside/b.db")}}},
        {"integrity_check_at_path", {{"path", with_nul("ok.txt", "/../../outside/b.db")}}},
        {"verify_backup_at_path", {{"path", with_nul("ok.txt", "/../../outside/b.db")}}},
        {"restore_backup_from_path", {{"path", with_nul("ok.txt", "/../../outside/b.db")}}},
        {"export_backup", {{"destinationPath", with_nul("", "/../../outside")}}},
        {"local_sync_import_snapshot", {{"snapshotPath", with_nul("ok.txt", "/../../outside/s.json")}}},
        {"set_backup_settings", {{"input", backup_settings}}},
        {"save_branding", {{"branding", {{"acquisition_folder", with_nul("", "/../../outside")}}}}},
    };
    const auto granted_before = contents_below(granted_);
    const auto outside_before = contents_below(outside_);
    const fs::path backups = platform::app_data_dir() / "backups";
    const auto backups_before = contents_below(backups);
    for (const auto& c : cases) {
        const core::Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " answered " << a.value.dump();
        EXPECT_EQ(a.code, platform::kPathHoldsNulCode) << c.command << ": " << a.value.dump();
        EXPECT_EQ(a.value, Json(platform::kPathHoldsNulText)) << c.command;
    }
    // The desktop's opener reads its target only up to the NUL as well.
    app_->install_plugins({});
    core::Payload open;
    open.value = {{"path", (platform::temp_attachments_dir() / "a.pdf").string() + std::string(1, '\0') + escape}};
    const auto opened = app_->call_plugin("plugin:shell|open", open);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->code, platform::kPathHoldsNulCode) << opened->value.dump();

    EXPECT_EQ(contents_below(granted_), granted_before);
    EXPECT_EQ(contents_below(outside_), outside_before);
    EXPECT_EQ(contents_below(backups), backups_before) << "a backup was written or staged";
    EXPECT_FALSE(fs::exists(platform::app_data_dir() / "pending_restore.txt")) << "a restore was prepared";
    // The grant itself stands: the same file, named without the NUL, is read.
    const Json read = ok("read_picked_file", {{"path", (granted_ / "ok.txt").string()}});
    EXPECT_EQ(read["file_name"], "ok.txt");
}

// The road the interface takes: "\u0000" in the JSON body.
TEST_F(NulPaths, TheBridgeAnswersTheRefusalWithItsCode) {
    app::Bridge bridge(app_->dispatcher, app_->events, app::BridgeOptions{});
    bridge.start();
    const std::string url = bridge.launch_url();
    const std::string body = R"({"path":")" + (granted_ / "ok.txt").string() + R"(\u0000/../../outside/secret.txt"})";
    const auto r = http_request(bridge.port(), "POST", "/ipc/read_picked_file",
                                {{"X-Talvenora-Token", url.substr(url.find("token=") + 6)}}, body);
    EXPECT_EQ(r.body,
              R"({"error":")" + std::string(platform::kPathHoldsNulText) + R"(","code":"PATH_HOLDS_NUL_CHARACTER"})");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    bridge.stop();
}

}  // namespace nul_paths
}  // namespace talvenora::testing
