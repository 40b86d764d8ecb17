// Backups and restores on the real executable, in the ways a practice meets
// them: a restore prepared while the interface goes on saving (every save
// answered "ok" survives the restart, in the restored database or in the
// safety copy taken before it, and nothing lifts the refusal of later saves
// before the restart), and a backup killed half way (the next start clears
// what it left).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* kRestorePending = "RESTORE_PENDING: ";

// One run of the core in `home`, keys kept in a folder so that the next run
// opens the same databases.
class Core {
public:
    explicit Core(const TempHome& home)
        : process_({TALVENORA_BIN, "--headless", "--port", "0"},
                   {{"HOME", (home.root() / "home").string()},
                    {"XDG_DATA_HOME", home.data_dir().string()},
                    {"XDG_STATE_HOME", home.state_dir().string()},
                    {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
                    {"TMPDIR", home.tmp_dir().string()},
                    {"TALVENORA_KEYRING_MEMORY", ""},
                    {"TALVENORA_KEYRING_DIR", (home.root() / "keyring").string()},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""}}) {
        const std::string url = process_.wait_for_line("TALVENORA_URL=", 60s);
        std::smatch m;
        if (std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
            host_ = m[1];
            port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
            token_ = m[3];
        }
    }
    bool started() const { return port_ != 0; }

    // The command's answer: {"ok": …} or {"error": "…"}.
    Json call(const std::string& command, const Json& args = Json::object()) const {
        auto r = http_request(port_, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token_}}, args.dump(), host_);
        try {
            return core::parse_strict(r.body);
        } catch (const std::exception&) {
            return Json{{"error", "unreadable answer " + std::to_string(r.status) + ": " + r.body}};
        }
    }
    int stop() {
        process_.terminate();
        return process_.wait(30s);
    }
    void kill_now() {
        ::kill(process_.pid(), SIGKILL);
        process_.wait(30s);
    }

private:
    ChildProcess process_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string token_;
};

Json patient(const std::string& last_name, std::string notes = {}) {
    Json input = {{"first_name", "Writer"}, {"last_name", last_name}};
    if (!notes.empty()) input["notes"] = std::move(notes);
    return Json{{"input", input}};
}

// Text that no page compresses away: each call gives other letters.
std::string filler(std::size_t size, std::uint32_t& seed) {
    std::string s(size, 'a');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>('a' + (seed >> 24) % 26);
    }
    return s;
}

// Fills the practice past 50 MiB: 56 patients with about 0.95 MiB of notes
// each (an answer's body stays under the bridge's 1 MiB).
void fill_practice(const Core& core) {
    std::uint32_t seed = 7;
    for (int i = 0; i < 56; ++i) {
        const Json a = core.call("create_patient", patient("Large" + std::to_string(i), filler(950'000, seed)));
        ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
    }
}

// The temporary files of backups and restores in `folder`.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
}

bool present(const Core& core, const std::string& id) {
    const Json a = core.call("get_patient", {{"id", id}});
    return a.contains("ok") && !a["ok"].is_null();
}

TEST(RestoreWhileSaving, EverySaveAnsweredOkSurvivesAndTheRefusalHoldsUntilTheRestart) {
    TempHome home;
    const fs::path app_data = home.data_dir() / "com.quill-fen.talvenora";
    std::string backup_name;
    std::vector<std::string> answered_ok;  // ids of saves answered "ok", in order
    std::size_t ok_while_preparing = 0, refused = 0;
    {
        Core core(home);
        ASSERT_TRUE(core.started());
        // A practice of more than 50 MiB, so that the preparation takes a
        // while.
        fill_practice(core);
        if (HasFatalFailure()) return;
        const Json made = core.call("create_backup");
        ASSERT_TRUE(made.contains("ok")) << made.dump();
        backup_name = made["ok"]["filename"].get<std::string>();
        ASSERT_GE(fs::file_size(app_data / "backups" / backup_name), 50u << 20);

        // A writer saving every 10 ms from before the preparation until
        // well after it.
        std::atomic<bool> preparing{false}, stop{false};
        std::mutex mutex;
        std::vector<std::string> other_errors;
        std::thread writer([&] {
            for (int i = 0; !stop; ++i) {
                const bool during = preparing.load();
                const Json a = core.call("create_patient", patient("W" + std::to_string(i)));
                std::lock_guard lock(mutex);
                if (a.contains("ok")) {
                    answered_ok.push_back(a["ok"]["id"].get<std::string>());
                    if (during) ++ok_while_preparing;
                } else if (a["error"].get<std::string>().starts_with(kRestorePending)) {
                    ++refused;
                } else {
                    other_errors.push_back(a["error"].get<std::string>());
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        // The writer has saved before the preparation begins.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (!answered_ok.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        preparing = true;
        const Json prepared = core.call("restore_backup", {{"filename", backup_name}});
        preparing = false;
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (refused >= 10) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        stop = true;
        writer.join();
        ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
        EXPECT_TRUE(other_errors.empty()) << other_errors.front();
        EXPECT_GE(refused, 10u);
        // The writer was answered "ok" while the backup was being checked,
        // so the window before the snapshot was exercised.
        EXPECT_GT(ok_while_preparing, 0u);

        // Signing out and in switches the database away and back (a new
        // pool on the file, which may itself be refused what its opening
        // writes); neither opens the file to writers again.
        for (int round = 0; round < 2; ++round) {
            const Json switched = core.call("switch_organization_database");
            ASSERT_TRUE(switched.contains("ok") ||
                        switched["error"].get<std::string>().find(kRestorePending) != std::string::npos)
                << switched.dump();
            const Json a = core.call("create_patient", patient("AfterSwitch"));
            ASSERT_TRUE(a.contains("error")) << a.dump();
            EXPECT_TRUE(a["error"].get<std::string>().starts_with(kRestorePending)) << a.dump();
        }
        EXPECT_EQ(core.stop(), 0);
    }

    // The restart applies the restore: the database is the backup again.
    std::set<std::string> restored;
    std::string safety_name;
    {
        Core core(home);
        ASSERT_TRUE(core.started());
        for (const auto& id : answered_ok)
            if (present(core, id)) restored.insert(id);
        const Json list = core.call("list_backups");
        ASSERT_TRUE(list.contains("ok")) << list.dump();
        for (const auto& b : list["ok"]) {
            const std::string name = b["filename"].get<std::string>();
            if (name.starts_with("pre_restore_")) safety_name = name;
        }
        ASSERT_FALSE(safety_name.empty()) << list.dump();
        // The safety copy is read the way a person reads it: by restoring it.
        const Json undo = core.call("restore_backup", {{"filename", safety_name}});
        ASSERT_TRUE(undo.contains("ok")) << undo.dump();
        EXPECT_EQ(core.stop(), 0);
    }
    {
        Core core(home);
        ASSERT_TRUE(core.started());
        std::vector<std::string> lost;
        for (const auto& id : answered_ok)
            if (!restored.count(id) && !present(core, id)) lost.push_back(id);
        EXPECT_TRUE(lost.empty()) << lost.size() << " of " << answered_ok.size() << " saves answered ok were lost";
        EXPECT_FALSE(answered_ok.empty());
        // After the restart the database takes saves again.
        EXPECT_TRUE(core.call("create_patient", patient("AfterRestart")).contains("ok"));
        EXPECT_EQ(core.stop(), 0);
    }
}

TEST(BackupKilled, TheNextStartClearsWhatItLeft) {
    TempHome home;
    const fs::path backups = home.data_dir() / "com.quill-fen.talvenora" / "backups";
    std::vector<std::string> left;
    {
        Core core(home);
        ASSERT_TRUE(core.started());
        fill_practice(core);
        if (HasFatalFailure()) return;
        // The backup is killed once its copy is under way.
        std::thread backup([&] { core.call("create_backup"); });
        for (int i = 0; i < 60'000 && left.empty(); ++i) {
            left = temporaries(backups);
            if (left.empty()) std::this_thread::sleep_for(1ms);
        }
        core.kill_now();
        backup.join();
        left = temporaries(backups);
    }
    ASSERT_FALSE(left.empty()) << "the backup ended before it could be killed";

    Core core(home);
    ASSERT_TRUE(core.started());
    for (int i = 0; i < 3000 && !temporaries(backups).empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto still = temporaries(backups);
    EXPECT_TRUE(still.empty()) << still.front() << " (of " << left.size() << " left by the killed backup)";
    // The next backup runs as ever.
    EXPECT_TRUE(core.call("create_backup").contains("ok"));
    EXPECT_EQ(core.stop(), 0);
}

}  // namespace
}  // namespace talvenora::testing
